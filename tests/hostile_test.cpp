// Hostile inputs: broken and extreme cascade files, degenerate frames, NaN and infinite numbers,
// rectangles far outside the model window, extreme factors. Each must end in its own outcome: a
// cascade or a returned error value from the reader, a heatmap from the scan, or the library's
// fatal error for that condition (death tests only at the C boundary). No other signal, no hang,
// and no allocation beyond what the frame needs: this suite counts the live bytes of every
// allocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/memory_file.hpp"
#include "fuzz/reader_check.hpp"
#include "fuzz/scan_case.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

// --- Allocation accounting: every operator new of the process, the library's included --------

namespace {
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void *counted(void *p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void *p) noexcept {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

void *aligned(std::size_t n, std::align_val_t a) {
  const std::size_t alignment = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment));
}
}  // namespace

void *operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void *operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void *operator new(std::size_t n, std::align_val_t a) { return aligned(n ? n : 1, a); }
void *operator new[](std::size_t n, std::align_val_t a) { return aligned(n ? n : 1, a); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return counted(std::malloc(n ? n : 1));
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
void operator delete(void *p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::size_t) noexcept { uncounted(p); }
void operator delete(void *p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { uncounted(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { uncounted(p); }

namespace lumiscope {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// The most bytes held at once, beyond what was held before, while the scope lives.
class PeakAllocation {
 public:
  PeakAllocation() : base_(live_bytes.load()) { peak_bytes = base_; }
  std::size_t bytes() const { return peak_bytes.load() - base_; }

 private:
  std::size_t base_;
};

// --- The reader ------------------------------------------------------------------------------

// One stage, one weak classifier, one feature, in the trainer's layout.
const std::string small_cascade = R"(<?xml version="1.0"?>
<opencv_storage>
<cascade>
  <height>24</height>
  <width>20</width>
  <stageParams><maxWeakCount>1</maxWeakCount></stageParams>
  <featureParams><maxCatCount>0</maxCatCount></featureParams>
  <stages>
    <_>
      <maxWeakCount>1</maxWeakCount>
      <stageThreshold>-1.5</stageThreshold>
      <weakClassifiers>
        <_>
          <internalNodes>0 -1 0 -3.5e-01</internalNodes>
          <leafValues>0.5 -0.25</leafValues></_></weakClassifiers></_></stages>
  <features>
    <_>
      <rects>
        <_>1 2 3 4 -1.</_></rects></_></features></cascade>
</opencv_storage>
)";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class HostileReader : public ::testing::Test {
 protected:
  std::variant<HaarClassifier, CascadeError> load(const std::string &text) {
    return HaarClassifier::from_xml(file_.write(text), /*print_syntax_error=*/false);
  }
  fuzzing::MemoryFile file_;
};

std::string outcome(const std::variant<HaarClassifier, CascadeError> &result) {
  if (const auto *error = std::get_if<CascadeError>(&result)) {
    switch (error->kind) {
      case CascadeErrorKind::Xml:
        return "Xml";
      case CascadeErrorKind::Int:
        return "Int";
      case CascadeErrorKind::Float:
        return "Float";
      case CascadeErrorKind::Io:
        return "Io";
      case CascadeErrorKind::MissingValue:
        return "MissingValue";
      case CascadeErrorKind::TokenCount:
        return "TokenCount";
      case CascadeErrorKind::IndexOutOfRange:
        return "IndexOutOfRange";
      case CascadeErrorKind::BadNumber:
        return "BadNumber";
    }
  }
  return "ok";
}

// Cut anywhere before the end of the document element, a real cascade is a syntax error; cut
// after it, it loads as the whole file does.
TEST_F(HostileReader, TruncatedRealCascadesAreSyntaxErrors) {
  for (const char *name : {"haarcascade_eye.xml", "haarcascade_smile.xml"}) {
    SCOPED_TRACE(name);
    const std::string text = testing::read_text_file(testing::cascade_path(name));
    const std::size_t root_end = text.rfind("</opencv_storage>") + 17;
    ASSERT_GT(root_end, 17u);
    const auto whole = load(text);
    ASSERT_EQ(outcome(whole), "ok");
    std::vector<std::size_t> cuts = {0, 1, 5, 22, root_end - 1, root_end, text.size() - 1};
    for (std::size_t k = 1; k < 48; ++k) cuts.push_back(text.size() * k / 48);
    // Inside a number: just after the sign of the first leaf value.
    cuts.push_back(text.find("<leafValues>") + 12 + 14);
    for (std::size_t cut : cuts) {
      const auto result = load(text.substr(0, cut));
      if (cut < root_end) {
        EXPECT_EQ(outcome(result), "Xml") << "cut at " << cut;
      } else {
        ASSERT_EQ(outcome(result), "ok") << "cut at " << cut;
        EXPECT_EQ(std::get<HaarClassifier>(result), std::get<HaarClassifier>(whole));
      }
    }
  }
}

TEST_F(HostileReader, MutatedRealCascadesEndInTheirKind) {
  const std::string eye = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  struct Case {
    const char *name;
    std::string from, to;
    const char *kind;
  } cases[] = {
      {"closing tag gone", "</weakClassifiers>", "", "Xml"},
      {"stray less-than", "<leafValues>", "<leafValues><", "Xml"},
      {"NUL byte in a number", "<stageThreshold>-1.4562760591506958e+00",
       std::string("<stageThreshold>-1.45") + '\0' + "62760591506958e+00", "Xml"},
      {"invalid UTF-8", "<featureType>", "<featureType>\xC3\x28", "Io"},
      {"overlong UTF-8", "<featureType>", "<featureType>\xC0\xAF", "Io"},
      {"model height 2000", "<height>20</height>", "<height>2000</height>", "Int"},
      {"lower-case nan weight", " -1.</_>", " nan</_>", "Float"},
      {"feature index far beyond", "0 -1 0 ", "0 -1 99999999999 ", "IndexOutOfRange"},
      {"feature index beyond 64 bits", "0 -1 0 ", "0 -1 18446744073709551616 ", "BadNumber"},
      {"hexadecimal leaf", "<leafValues>\n            ", "<leafValues>\n            0x1p3 ",
       "BadNumber"},
      {"rect with six numbers", " -1.</_>", " -1. 7</_>", "TokenCount"},
      {"stages tag mismatched", "<stages>", "<stagez>", "Xml"},
      {"rects tag mismatched", "<rects>", "<rectz>", "Xml"},
      {"rect coordinates far outside", "<_>\n          0 8 20 12 -1.</_>",
       "<_>\n          255 255 255 255 -1.</_>", "ok"},
  };
  for (const Case &c : cases) {
    std::string text = eye;
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    const auto result = load(text);
    EXPECT_EQ(outcome(result), c.kind) << c.name;
    const std::span bytes(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    EXPECT_EQ(fuzzing::check_reader_result(bytes, result), "") << c.name;
  }
  // Random damage: whatever the reader makes of it, it is a cascade or one of its own errors.
  std::mt19937 random(20240601);
  for (int n = 0; n < 60; ++n) {
    std::string text = eye;
    for (int edits = 1 + n % 4; edits > 0; --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = static_cast<char>(random());
          break;
        case 1:
          text.erase(at, 1 + random() % 64);
          break;
        default:
          text.insert(at, text.substr(random() % text.size(), 1 + random() % 64));
          break;
      }
    }
    const auto result = load(text);
    const std::span bytes(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    EXPECT_EQ(fuzzing::check_reader_result(bytes, result), "") << "mutant " << n;
  }
}

std::string repeated(const std::string &unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST_F(HostileReader, DeepNestingIsWalkedNoDeeperThanTheLayout) {
  constexpr std::size_t depth = 200000;
  const std::string open = repeated("<a>", depth), close = repeated("</a>", depth);
  struct Case {
    const char *name;
    std::string from, to;
    const char *kind;
  } cases[] = {
      {"inside an element nothing reads", "<cascade>",
       "<cascade><stageType>" + open + close + "</stageType>", "ok"},
      {"inside a rectangle entry", "<_>1 2 3 4 -1.</_>", "<_>" + open + close + "1 2 3 4 -1.</_>",
       "MissingValue"},
      {"around the whole cascade", "<cascade>", open + "<cascade>", "Xml"},
      {"a feature entry made of nesting", "<features>", "<features><_>" + open + close + "</_>",
       "MissingValue"},
      {"closed around the cascade", "<cascade>", "<wrap>" + open + close + "</wrap><cascade>",
       "MissingValue"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(outcome(load(replaced(small_cascade, c.from, c.to))), c.kind) << c.name;
  }
}

TEST_F(HostileReader, VeryLargeFilesLoadInFull) {
  const std::string empty_stage =
      "<_><maxWeakCount>0</maxWeakCount><stageThreshold>0</stageThreshold><weakClassifiers/></_>";
  auto many_stages =
      load(replaced(small_cascade, "<stages>", "<stages>" + repeated(empty_stage, 200000)));
  ASSERT_EQ(outcome(many_stages), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(many_stages).stages.size(), 200001u);

  auto many_leaves = load(replaced(small_cascade, "0.5 -0.25", repeated("0.5 -0.25 ", 500000)));
  ASSERT_EQ(outcome(many_leaves), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(many_leaves).stages[0].weak_classifiers[0].leaf_values.size(),
            1000000u);

  // Numbers of a million digits: the nearest value, or the range's end.
  const std::string digits = repeated("0", 1000000);
  auto huge =
      load(replaced(small_cascade, "-1.5</stageThreshold>", "1" + digits + "</stageThreshold>"));
  ASSERT_EQ(outcome(huge), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(huge).stages[0].treshold, INFINITY);
  auto tiny =
      load(replaced(small_cascade, "-1.5</stageThreshold>", "0." + digits + "1</stageThreshold>"));
  ASSERT_EQ(outcome(tiny), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(tiny).stages[0].treshold, 0.0);
  auto padded =
      load(replaced(small_cascade, "<height>24</height>", "<height>" + digits + "24</height>"));
  ASSERT_EQ(outcome(padded), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(padded).height, 24);

  auto commented =
      load(replaced(small_cascade, "<stages>", "<!--" + repeated("x", 20 << 20) + "--><stages>"));
  EXPECT_EQ(outcome(commented), "ok");

  // The stage list is reserved for every child node of "stages": a million tiny ones cost
  // memory in proportion to the file, no more.
  const std::string crowded =
      replaced(small_cascade, "<stages>", "<stages>" + repeated("<!---->", 1000000));
  PeakAllocation peak;
  auto many_nodes = load(crowded);
  const std::size_t held = peak.bytes();
  ASSERT_EQ(outcome(many_nodes), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(many_nodes).stage_num, 1000000u + 2);
  EXPECT_LE(held, 16 * crowded.size());
}

// Every numeric field at the end of its range and one beyond.
TEST_F(HostileReader, NumbersAtAndBeyondEveryFieldsRange) {
  const std::string u64_max = "18446744073709551615", u64_over = "18446744073709551616";
  struct Case {
    const char *name;
    std::string from, to;
    const char *kind;
  } cases[] = {
      {"height 255", "<height>24</height>", "<height>255</height>", "ok"},
      {"height 256", "<height>24</height>", "<height>256</height>", "Int"},
      {"width 255", "<width>20</width>", "<width>255</width>", "ok"},
      {"width 256", "<width>20</width>", "<width>256</width>", "Int"},
      {"maxCatCount 255", "<maxCatCount>0", "<maxCatCount>255", "ok"},
      {"maxCatCount 256", "<maxCatCount>0", "<maxCatCount>256", "Int"},
      {"cascade maxWeakCount 2^64-1", "<maxWeakCount>1</maxWeakCount></stageParams>",
       "<maxWeakCount>" + u64_max + "</maxWeakCount></stageParams>", "ok"},
      {"cascade maxWeakCount 2^64", "<maxWeakCount>1</maxWeakCount></stageParams>",
       "<maxWeakCount>" + u64_over + "</maxWeakCount></stageParams>", "Int"},
      {"stage maxWeakCount 2^64-1", "<maxWeakCount>1</maxWeakCount>\n",
       "<maxWeakCount>" + u64_max + "</maxWeakCount>\n", "ok"},
      {"stage maxWeakCount 2^64", "<maxWeakCount>1</maxWeakCount>\n",
       "<maxWeakCount>" + u64_over + "</maxWeakCount>\n", "Int"},
      {"rect x 255", "1 2 3 4 -1.", "255 2 3 4 -1.", "ok"},
      {"rect x 256", "1 2 3 4 -1.", "256 2 3 4 -1.", "Int"},
      {"rect y 256", "1 2 3 4 -1.", "1 256 3 4 -1.", "Int"},
      {"rect width 256", "1 2 3 4 -1.", "1 2 256 4 -1.", "Int"},
      {"rect height 255", "1 2 3 4 -1.", "1 2 3 255 -1.", "ok"},
      {"rect height 256", "1 2 3 4 -1.", "1 2 3 256 -1.", "Int"},
      {"feature index 2^64-1", "0 -1 0 -3.5e-01", "0 -1 " + u64_max + " -3.5e-01",
       "IndexOutOfRange"},
      {"feature index 2^64", "0 -1 0 -3.5e-01", "0 -1 " + u64_over + " -3.5e-01", "BadNumber"},
      {"stage threshold beyond float64", "-1.5</stageThreshold>", "-1e309</stageThreshold>", "ok"},
      {"left beyond float32", "0 -1 0 -3.5e-01", "3.5e38 -1 0 -3.5e-01", "ok"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(outcome(load(replaced(small_cascade, c.from, c.to))), c.kind) << c.name;
  }
  // What the extremes become.
  auto values = [&](const std::string &from, const std::string &to) {
    return std::get<HaarClassifier>(load(replaced(small_cascade, from, to)));
  };
  EXPECT_EQ(values("-1.5</stageThreshold>", "-1e309</stageThreshold>").stages[0].treshold,
            -INFINITY);
  EXPECT_EQ(
      values("0 -1 0 -3.5e-01", "3.5e38 -1e-50 0 -3.5e-01").stages[0].weak_classifiers[0].left,
      INFINITY);
  EXPECT_EQ(
      values("0 -1 0 -3.5e-01", "3.5e38 -1e-50 0 -3.5e-01").stages[0].weak_classifiers[0].right,
      0.0f);
  // Rectangle weights beyond 16 bits saturate; NaN becomes 0.
  for (auto [text, weight] :
       {std::pair{"1e9", 32767}, std::pair{"-1e9", -32768}, std::pair{"inf", 32767},
        std::pair{"-inf", -32768}, std::pair{"NaN", 0}, std::pair{"32767.9", 32767},
        std::pair{"-32768.9", -32768}}) {
    EXPECT_EQ(values("1 2 3 4 -1.", std::string("1 2 3 4 ") + text).features[0].rects[0].weight,
              weight)
        << text;
  }
}

// --- The scan ----------------------------------------------------------------------------------

const Rgb &color_zero() {
  static const Rgb first = Heatmap(ColorMaps::Plasma).lut[0];
  return first;
}

bool all_color_zero(const std::vector<std::uint8_t> &rgb) {
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (!(Rgb{rgb[i], rgb[i + 1], rgb[i + 2]} == color_zero())) return false;
  }
  return true;
}

RgbImage gradient_frame(std::uint32_t width, std::uint32_t height) {
  RgbImage frame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t *p = &frame.pixels[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<std::uint8_t>(x * x + y);
      p[2] = static_cast<std::uint8_t>(y * 11);
    }
  }
  return frame;
}

// A 4 x 4 model with one stage of one weak classifier on a 2 x 2 rectangle of weight 1.
HaarClassifier one_rect_cascade(double threshold, std::vector<double> leaves,
                                double stage_threshold,
                                HaarClassifierFeatureRect rect = {1, 1, 2, 2, 1}) {
  HaarClassifier c;
  c.width = 4;
  c.height = 4;
  HaarClassifierFeature feature{{rect}, false};
  c.features.push_back(feature);
  c.stages.push_back({1, stage_threshold, {{0, -1, feature, threshold, std::move(leaves)}}});
  c.stage_num = 3;
  return c;
}

// What a scan may hold at once, by the sizes its arithmetic gives: per frame pixel the frame's
// copies, grey image, drawings, levels and heatmap; per pixel of the largest pass (or of its
// intermediate, frame-wide image) the resampled image, integral image, column sums and drawing.
std::size_t scan_memory_bound(const HaarClassifier &c, const RgbImage &frame,
                              std::uint32_t factor) {
  if (factor == 0) return std::numeric_limits<std::size_t>::max();
  const std::size_t w = frame.width, h = frame.height;
  std::size_t largest = 0;
  for (const scan_detail::Pass &p :
       scan_detail::scan_passes(frame.width, frame.height, c.width, factor)) {
    const scan_detail::PassGeometry &g = p.geometry;
    largest = std::max({largest, std::size_t{g.width} * g.height, w * g.height});
  }
  return 64 * w * h + 64 * largest + (1 << 20);
}

struct ScanResult {
  RgbImage image;
  std::string counts;  // the "Count accepted/rejected windows" record
};

// The scanner in-process, with its window counts and the peak of what it allocated.
ScanResult scan(const HaarClassifier &c, const RgbImage &frame, std::uint32_t factor) {
  static const Heatmap plasma(ColorMaps::Plasma);
  testing::LogCapture capture;
  PeakAllocation peak;
  Outcome outcome = c.scan_image(frame, &plasma, factor);
  const std::size_t held = peak.bytes();
  EXPECT_LE(held, scan_memory_bound(c, frame, factor));
  const std::vector<std::string> counts =
      capture.messages_starting("Count accepted/rejected windows: ");
  EXPECT_EQ(counts.size(), 1u);
  return {std::get<RgbImage>(std::move(outcome.dynamic_img)),
          counts.empty() ? "" : counts[0].substr(33)};
}

// A handle on the cascade through the C boundary, from the cascade written as a file.
class Handle {
 public:
  explicit Handle(const HaarClassifier &c)
      : path_(dir_.write("cascade.xml", fuzzing::write_cascade_xml(c))),
        handle_(classifier_new(path_.c_str())) {}
  ~Handle() { lumiscope_classifier_free(handle_); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  // scan_image with an output buffer that has guard bytes after the frame.
  std::vector<std::uint8_t> scan(std::uint64_t width, std::uint64_t height, const RgbImage &frame,
                                 std::uint64_t factor) const {
    // One byte more than the frame, so that even an empty frame is not a null pointer.
    std::vector<std::uint8_t> input(frame.pixels.size() + 1, 0),
        output(frame.pixels.size() + 8, 0xAB);
    std::copy(frame.pixels.begin(), frame.pixels.end(), input.begin());
    PeakAllocation peak;
    scan_image(handle_, width, height, input.data(), output.data(), frame.pixels.size(), factor, 0);
    const std::size_t held = peak.bytes();
    EXPECT_LE(held, scan_memory_bound(cascade(), frame, static_cast<std::uint32_t>(factor)));
    EXPECT_EQ(std::vector<std::uint8_t>(output.end() - 8, output.end()),
              std::vector<std::uint8_t>(8, 0xAB));
    output.resize(frame.pixels.size());
    return output;
  }
  std::vector<std::uint8_t> scan(const RgbImage &frame, std::uint64_t factor) const {
    return scan(frame.width, frame.height, frame, factor);
  }
  const HaarClassifier &cascade() const {
    if (!loaded_) loaded_ = std::get<HaarClassifier>(HaarClassifier::from_xml(path_, false));
    return *loaded_;
  }
  const std::string &path() const { return path_; }
  ::HaarClassifier *handle() const { return handle_; }

 private:
  TempDir dir_;
  std::string path_;
  ::HaarClassifier *handle_;
  mutable std::optional<HaarClassifier> loaded_;
};

TEST(HostileScan, NanAndInfiniteThresholdsAndLeafValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    double threshold;
    std::vector<double> leaves;
    double stage_threshold;
    bool accepted, drawn;
  } cases[] = {
      {"NaN threshold takes the second leaf", nan, {-1, 1}, 0, true, true},
      {"infinite threshold is never reached", inf, {-1, 1}, -1, true, false},
      {"negative infinite threshold is always reached", -inf, {-1, 1}, 2, false, true},
      {"NaN leaf sums pass every stage", inf, {nan, 1}, 5, true, false},
      {"infinite sum meets infinite stage threshold", -inf, {0, inf}, inf, true, true},
      {"negative infinite sum meets its like", inf, {-inf, 0}, -inf, true, false},
      {"negative infinite sum is rejected", inf, {-inf, 0}, 0, false, false},
      {"NaN stage threshold passes", inf, {-1, 1}, nan, true, false},
      {"infinite stage threshold rejects", -inf, {-1, 1}, inf, false, true},
  };
  const RgbImage frame = gradient_frame(40, 30);
  for (const Case &c : cases) {
    const ScanResult result =
        scan(one_rect_cascade(c.threshold, c.leaves, c.stage_threshold), frame, 4);
    const std::size_t slash = result.counts.find('/');
    ASSERT_NE(slash, std::string::npos) << c.name;
    const long accepted = std::stol(result.counts.substr(0, slash));
    const long rejected = std::stol(result.counts.substr(slash + 1));
    EXPECT_GT(accepted + rejected, 0) << c.name;
    EXPECT_EQ(rejected, c.accepted ? 0 : accepted + rejected) << c.name;
    EXPECT_EQ(all_color_zero(result.image.pixels), !c.drawn) << c.name;
  }
}

TEST(HostileScan, EmptyStagesAndNoStages) {
  const RgbImage frame = gradient_frame(40, 30);
  HaarClassifier no_stages = one_rect_cascade(0, {0, 1}, 0);
  no_stages.stages.clear();
  HaarClassifier empty_passes = no_stages, empty_rejects = no_stages;
  empty_passes.stages.push_back({0, 0.0, {}});
  empty_rejects.stages.push_back({0, 0.5, {}});
  // An empty stage that rejects keeps a drawing stage behind it from being reached.
  HaarClassifier guarded = empty_rejects;
  guarded.stages.push_back(one_rect_cascade(-INFINITY, {0, 1}, 0).stages[0]);
  struct Case {
    const char *name;
    const HaarClassifier &cascade;
    bool accepted;
  } cases[] = {{"no stages", no_stages, true},
               {"an empty stage with threshold 0", empty_passes, true},
               {"an empty stage with threshold 0.5", empty_rejects, false},
               {"a drawing stage behind a rejecting empty one", guarded, false}};
  for (const Case &c : cases) {
    const ScanResult result = scan(c.cascade, frame, 4);
    EXPECT_THAT(result.counts,
                ::testing::MatchesRegex(c.accepted ? "[1-9][0-9]*/0" : "0/[1-9][0-9]*"))
        << c.name;
    EXPECT_TRUE(all_color_zero(result.image.pixels)) << c.name;
  }
}

// Rectangles reaching outside the model window end the scan when a window evaluates them, and
// only then; the host loader refuses them up front.
TEST(HostileScanDeathTest, RectanglesFarOutsideTheModelWindow) {
  const RgbImage frame = gradient_frame(100, 60);
  for (HaarClassifierFeatureRect rect : {HaarClassifierFeatureRect{255, 0, 255, 1, 1},
                                         {0, 200, 1, 55, 1},
                                         {255, 255, 255, 255, -1},
                                         {3, 0, 2, 1, 1} /* one past */}) {
    SCOPED_TRACE(std::to_string(rect.tl_x) + " " + std::to_string(rect.tl_y) + " " +
                 std::to_string(rect.width) + " " + std::to_string(rect.height));
    const Handle handle(one_rect_cascade(0, {0, 1}, 0, rect));
    EXPECT_DEATH(handle.scan(frame, 4), "index out of bounds.* at src/sweepview/");
    // No pass at factor 1: nothing is evaluated, nothing ends.
    EXPECT_TRUE(all_color_zero(handle.scan(frame, 1)));
    char message[256];
    EXPECT_EQ(lumiscope_classifier_load(handle.path().c_str(), message, sizeof message), nullptr);
    EXPECT_THAT(message, HasSubstr("outside the 4 x 4 model window"));
  }
  // Behind a stage that rejects every window, such a rectangle is never reached.
  HaarClassifier unreachable = one_rect_cascade(0, {0, 0}, INFINITY);
  unreachable.stages.push_back(one_rect_cascade(0, {0, 1}, 0, {255, 255, 255, 255, 1}).stages[0]);
  const Handle handle(unreachable);
  EXPECT_EQ(handle.scan(frame, 4), scan(unreachable, frame, 4).image.pixels);
}

TEST(HostileScanDeathTest, WeakClassifiersWithZeroOrOneLeafValues) {
  const RgbImage frame = gradient_frame(40, 30);
  // The first leaf suffices while no feature value reaches its threshold.
  const Handle below(one_rect_cascade(INFINITY, {0.5}, 0));
  EXPECT_TRUE(all_color_zero(below.scan(frame, 4)));
  struct Case {
    double threshold;
    std::vector<double> leaves;
    const char *message;
  } cases[] = {
      {-INFINITY, {0.5}, "the len is 1 but the index is 1"},
      {INFINITY, {}, "the len is 0 but the index is 0"},
      {-INFINITY, {}, "the len is 0 but the index is 1"},
  };
  for (const Case &c : cases) {
    const Handle handle(one_rect_cascade(c.threshold, c.leaves, 0));
    EXPECT_DEATH(handle.scan(frame, 4),
                 std::string("index out of bounds: ") + c.message + " at src/sweepview/");
  }
}

TEST(HostileScanDeathTest, DegenerateFrames) {
  const Handle eye(std::get<HaarClassifier>(
      HaarClassifier::from_xml(testing::cascade_path("haarcascade_eye.xml"), false)));
  // Too small for any window: the heatmap of an untouched drawing, every pixel written.
  for (auto [w, h] :
       {std::pair{1u, 1u}, std::pair{1u, 50u}, std::pair{50u, 1u}, std::pair{5u, 5u}}) {
    const RgbImage frame = gradient_frame(w, h);
    const std::vector<std::uint8_t> heatmap = eye.scan(frame, 4);
    EXPECT_TRUE(all_color_zero(heatmap)) << w << " x " << h;
  }
  // No pixels: the drawing has no largest value.
  for (auto [w, h] : {std::pair{0u, 50u}, std::pair{50u, 0u}, std::pair{0u, 0u}}) {
    EXPECT_DEATH(eye.scan(gradient_frame(w, h), 4), "missing value.* at src/sweepview/")
        << w << " x " << h;
  }
}

// The first window size is height / factor (low 32 bits of the factor), at least 5.
TEST(HostileScanDeathTest, MinFaceFactorExtremes) {
  const RgbImage frame = gradient_frame(100, 60);
  const Handle handle(one_rect_cascade(300, {0, 1}, 0));
  const std::vector<std::uint8_t> none = handle.scan(frame, 1);  // 60 / 1 is not below 60
  EXPECT_TRUE(all_color_zero(none));
  const std::vector<std::uint8_t> fifth = handle.scan(frame, 12);  // 60 / 12 = 5
  EXPECT_FALSE(all_color_zero(fifth));
  const std::uint64_t two32 = std::uint64_t{1} << 32;
  struct Case {
    std::uint64_t factor;
    const std::vector<std::uint8_t> &same_as;
  } cases[] = {{13, fifth},       {30, fifth},         {60, fifth},
               {61, fifth},       {1000, fifth},       {4294967295u, fifth},
               {two32 + 1, none}, {two32 + 12, fifth}, {two32 + 61, fifth}};
  for (const Case &c : cases) EXPECT_EQ(handle.scan(frame, c.factor), c.same_as) << c.factor;
  EXPECT_DEATH(handle.scan(frame, two32), "attempt to divide by zero at src/sweepview/");
  EXPECT_DEATH(handle.scan(frame, 0), "attempt to divide by zero at src/sweepview/");
  // The scanner itself agrees with the export.
  EXPECT_EQ(scan(handle.cascade(), frame, 12).image.pixels, fifth);
}

// The smallest window on the widest model resamples a frame to 64 times its size each way: what
// the arithmetic asks for, and no more.
TEST(HostileScan, TinyWindowsOnAWideModelAllocateOnlyWhatThePassNeeds) {
  HaarClassifier wide = one_rect_cascade(0, {0, 1}, 0, {200, 100, 3, 4, 1});
  wide.width = 255;
  wide.height = 255;
  const RgbImage frame = gradient_frame(12, 12);
  const ScanResult result = scan(wide, frame, 3);  // window 5: f = 4 / 255, 766 x 766 pixels
  EXPECT_EQ(result.image.pixels.size(), frame.pixels.size());
  EXPECT_FALSE(all_color_zero(result.image.pixels));
  const Handle handle(wide);
  EXPECT_EQ(handle.scan(frame, 3), result.image.pixels);
}

// The same model on a frame whose first pass, held whole, would take far more than the frame:
// the fast scan holds it a piece at a time, and the export's bytes are the scanner's.
TEST(HostileScan, PassesAnySizeOfTheFrameAreHeldAPieceAtATime) {
  HaarClassifier wide = one_rect_cascade(0, {0, 1}, 0, {250, 250, 5, 5, 1});
  wide.width = 255;
  wide.height = 255;
  const RgbImage frame = gradient_frame(64, 48);
  const std::uint32_t factor = 9;  // window 5
  const scan_detail::PassGeometry first = scan_detail::pass_geometry(5, 255, 64, 48);
  const std::size_t bound = (std::size_t{32} << 20) + 24 * frame.pixels.size() / 3;
  // The resampled image, its integral image and the pass's drawing alone.
  ASSERT_GT(std::size_t{first.width} * first.height * 9, 3 * bound / 2);
  const Handle handle(wide);
  std::vector<std::uint8_t> output(frame.pixels.size());
  PeakAllocation peak;
  scan_image(handle.handle(), frame.width, frame.height, frame.pixels.data(), output.data(),
             frame.pixels.size(), factor, 0);
  EXPECT_LE(peak.bytes(), bound);
  EXPECT_FALSE(all_color_zero(output));
  EXPECT_EQ(output, scan(wide, frame, factor).image.pixels);
}

}  // namespace
}  // namespace lumiscope
