// Hostile scans: degenerate frames, NaN and infinite numbers, rectangles far outside the model
// window, weak classifiers without their leaf values, extreme factors, wide models. Each must end
// in its own outcome: a heatmap from the scan, or the library's fatal error for that condition
// (death tests only at the C boundary). No other signal, no hang, and no allocation beyond what
// the frame needs: this suite counts the live bytes of every allocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/cascade_xml.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "support/counting_allocator.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

using ::testing::HasSubstr;
using testing::PeakAllocation;
using testing::TempDir;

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
