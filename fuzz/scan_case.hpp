// The scan fuzz target's input, decoded from arbitrary bytes into a small frame, a small cascade
// and the arguments of a scan, with the outcome the scan must have and the checks that tell it.
// Shared by the fuzz target (fuzz/scan_fuzz.cpp) and the replay of its saved inputs
// (tests/fuzz_regression_test.cpp), so that both decode and judge an input the same way.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/fatal.hpp"
#include "fuzz/memory_file.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::fuzzing {

// Reads the input front to back; past its end every read gives zeros.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Little-endian; the reads are sequenced, so that every compiler decodes the same case.
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u16()) << 16;
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | static_cast<std::uint64_t>(u32()) << 32;
  }

  // Mostly the magnitudes that feature values and leaf values have, sometimes the extremes.
  double number() {
    static constexpr double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         0.0,
                                         -0.0,
                                         std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::lowest(),
                                         std::numeric_limits<double>::denorm_min()};
    switch (byte() % 8) {
      case 0:
      case 1:
      case 2:
        return static_cast<std::int8_t>(byte()) / 4.0;
      case 3:
        return special[byte() % std::size(special)];
      case 4:
        return std::bit_cast<double>(u64());
      default:
        return static_cast<std::int16_t>(u16());
    }
  }

  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct ScanCase {
  HaarClassifier cascade;
  RgbImage frame;
  // The C export's arguments: the frame size (its low 32 bits are the frame's), the readable
  // length (possibly one byte short) and the factor (the scanner gets its low 32 bits).
  std::uint64_t width_argument = 0;
  std::uint64_t height_argument = 0;
  std::uint64_t length = 0;
  std::uint64_t min_face_factor = 0;

  std::uint32_t scanner_factor() const { return static_cast<std::uint32_t>(min_face_factor); }
  std::uint64_t frame_bytes() const { return frame.pixels.size(); }
};

inline HaarClassifierFeatureRect decode_rect(ByteReader &in, const HaarClassifier &c) {
  HaarClassifierFeatureRect r;
  const std::uint8_t how = in.byte();
  if (how & 0x80) {
    // Anywhere, usually reaching outside the model window.
    r.tl_x = in.byte();
    r.tl_y = in.byte();
    r.width = in.byte();
    r.height = in.byte();
  } else {
    r.tl_x = static_cast<std::uint8_t>(in.byte() % (c.width + 1));
    r.tl_y = static_cast<std::uint8_t>(in.byte() % (c.height + 1));
    r.width = static_cast<std::uint8_t>(in.byte() % (c.width - r.tl_x + 1));
    r.height = static_cast<std::uint8_t>(in.byte() % (c.height - r.tl_y + 1));
  }
  r.weight = (how & 0x40) ? static_cast<std::int16_t>(in.u16())
                          : static_cast<std::int16_t>(static_cast<std::int8_t>(in.byte()) % 4);
  return r;
}

inline HaarClassifier decode_cascade(ByteReader &in) {
  HaarClassifier c;
  c.width = in.byte();
  c.height = in.byte();
  c.stage_max_weak_count = in.byte();
  c.feature_max_cat_count = in.byte();
  const int stages = in.byte() % 5;
  for (int s = 0; s < stages; ++s) {
    HaarClassifierStage stage;
    stage.treshold = in.number();
    const int weak_count = in.byte() % 5;
    stage.max_weak_count = (in.byte() & 1) ? in.u64() : static_cast<std::size_t>(weak_count);
    for (int k = 0; k < weak_count; ++k) {
      HaarClassifierStageClassifier weak;
      weak.left = static_cast<float>(static_cast<std::int8_t>(in.byte()));
      weak.right = static_cast<float>(static_cast<std::int8_t>(in.byte()));
      const std::uint8_t feature_choice = in.byte();
      if ((feature_choice & 1) && !c.features.empty()) {
        weak.feature = c.features[(feature_choice >> 1) % c.features.size()];
      } else {
        const int rects = in.byte() % 4;
        for (int r = 0; r < rects; ++r) weak.feature.rects.push_back(decode_rect(in, c));
        c.features.push_back(weak.feature);
      }
      weak.threshold = in.number();
      static constexpr int leaf_counts[] = {2, 2, 2, 2, 2, 0, 1, 3};
      const int leaves = leaf_counts[in.byte() % 8];
      for (int l = 0; l < leaves; ++l) weak.leaf_values.push_back(in.number());
      stage.weak_classifiers.push_back(std::move(weak));
    }
    c.stages.push_back(std::move(stage));
  }
  // The child nodes of "stages" as write_cascade_xml lays them out: a line break before every
  // stage and one before the closing tag.
  c.stage_num = 2 * c.stages.size() + 1;
  return c;
}

inline ScanCase decode_scan_case(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  ScanCase sc;
  sc.cascade = decode_cascade(in);
  const std::uint32_t width = in.byte() % 41, height = in.byte() % 41;
  const std::uint8_t high = in.byte();
  sc.width_argument = width | (high & 1 ? (std::uint64_t{in.byte()} + 1) << 32 : 0);
  sc.height_argument = height | (high & 2 ? (std::uint64_t{in.byte()} + 1) << 32 : 0);
  const std::uint64_t factor = in.byte();
  switch (in.byte() % 4) {
    case 0:
      sc.min_face_factor = factor;
      break;
    case 1:
      sc.min_face_factor = (std::uint64_t{1} << 32) + factor;
      break;  // 2^32 + factor
    case 2:
      sc.min_face_factor = factor * 257;
      break;
    default:
      sc.min_face_factor = in.u32();
      break;
  }
  const std::uint64_t frame_bytes = std::uint64_t{width} * height * 3;
  switch (in.byte() % 4) {
    case 0:
      sc.length = frame_bytes;
      break;
    case 1:
      sc.length = frame_bytes == 0 ? 0 : frame_bytes - 1;
      break;
    default:
      sc.length = frame_bytes + in.byte();
      break;
  }
  // The rest of the input, repeated, is the frame's pixels.
  sc.frame = RgbImage{width, height, std::vector<std::uint8_t>(frame_bytes, 0)};
  const std::span<const std::uint8_t> pixels = in.rest();
  if (!pixels.empty()) {
    for (std::size_t i = 0; i < frame_bytes; ++i) sc.frame.pixels[i] = pixels[i % pixels.size()];
  }
  return sc;
}

// Whether the scan of this case is cheap enough to fuzz: the resampled images of all passes and
// the number of rectangle evaluations are bounded. Large passes are the intended result
// of tiny windows on wide models, not faults; they only cost time.
struct ScanCost {
  std::uint64_t pass_pixels = 0;       // of the resampled images of all passes
  std::uint64_t window_positions = 0;  // over all passes
  std::uint64_t evaluations = 0;       // window positions x (weak classifiers + rectangles)
};

inline ScanCost scan_cost(const ScanCase &sc) {
  ScanCost cost;
  const std::uint32_t factor = sc.scanner_factor();
  const std::uint32_t w = sc.frame.width, h = sc.frame.height;
  if (factor == 0 || w == 0 || h == 0) return cost;
  std::uint64_t per_window = 1;
  for (const HaarClassifierStage &stage : sc.cascade.stages) {
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      per_window += 1 + weak.feature.rects.size();
    }
  }
  for (const scan_detail::Pass &p : scan_detail::scan_passes(w, h, sc.cascade.width, factor)) {
    const scan_detail::PassGeometry &g = p.geometry;
    cost.pass_pixels += std::uint64_t{g.width} * g.height;
    if (g.width > sc.cascade.width && g.height > sc.cascade.height) {
      cost.window_positions +=
          std::uint64_t{g.width - sc.cascade.width} * (g.height - sc.cascade.height);
    }
  }
  cost.evaluations = cost.window_positions * per_window;
  return cost;
}

inline bool within_budget(const ScanCost &cost) {
  return cost.pass_pixels <= (1u << 15) && cost.evaluations <= (1u << 17);
}

// --- What must happen ---------------------------------------------------------------------

enum class Expected {
  Completes,        // a heatmap of the frame's size
  MayBeOutOfRange,  // completes, or ends with an index error while evaluating a window
  DivideByZero,     // the factor's low 32 bits are 0
  EmptyDrawing,     // the frame has no pixels: the drawing has no largest value
};

inline Expected expected_scan(const ScanCase &sc) {
  if (sc.scanner_factor() == 0) return Expected::DivideByZero;
  if (sc.frame.width == 0 || sc.frame.height == 0) return Expected::EmptyDrawing;
  if (sc.cascade.find_scan_fault()) return Expected::MayBeOutOfRange;
  return Expected::Completes;
}

// The C export refuses a length shorter than the frame before it does anything else.
inline bool export_refuses_length(const ScanCase &sc) { return sc.length < sc.frame_bytes(); }

// Whether any rectangle of the cascade can change the drawing.
inline bool cascade_can_draw(const HaarClassifier &c) {
  for (const HaarClassifierStage &stage : c.stages) {
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      for (const HaarClassifierFeatureRect &r : weak.feature.rects) {
        if (r.width != 0 && r.height != 0 && r.weight != 0) return true;
      }
    }
  }
  return false;
}

// One scan's result: the heatmap, or the fatal error it ended with (fuzz builds only: elsewhere
// fatal() ends the process).
struct ScanRun {
  std::optional<RgbImage> image;
  std::optional<FatalError> fatal;
};

inline ScanRun run_scanner(const ScanCase &sc) {
  static const Heatmap plasma(ColorMaps::Plasma);
  ScanRun run;
  try {
    Outcome outcome = sc.cascade.scan_image(sc.frame, &plasma, sc.scanner_factor());
    run.image = std::get<RgbImage>(std::move(outcome.dynamic_img));
  } catch (FatalError &error) {
    run.fatal = std::move(error);
  }
  return run;
}

inline bool starts_with(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

// "" when the run is what `expected` allows, else what is wrong.
inline std::string check_scan_run(const ScanCase &sc, const ScanRun &run) {
  const Expected expected = expected_scan(sc);
  if (run.fatal) {
    const std::string &message = run.fatal->message;
    const std::string file = run.fatal->location.file_name();
    const bool allowed =
        (expected == Expected::DivideByZero && message == "attempt to divide by zero" &&
         starts_with(file, "src/sweepview/")) ||
        (expected == Expected::EmptyDrawing && starts_with(message, "missing value") &&
         starts_with(file, "src/sweepview/")) ||
        (expected == Expected::MayBeOutOfRange && starts_with(message, "index out of bounds") &&
         starts_with(file, "src/sweepview/"));
    if (!allowed) return "unexpected fatal error: " + message + " at " + file;
    return "";
  }
  if (expected == Expected::DivideByZero || expected == Expected::EmptyDrawing) {
    return "the scan completed where it must end with a fatal error";
  }
  if (!run.image) return "no result";
  const RgbImage &image = *run.image;
  if (image.width != sc.frame.width || image.height != sc.frame.height ||
      image.pixels.size() != sc.frame.pixels.size()) {
    return "the heatmap is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
           " with " + std::to_string(image.pixels.size()) + " bytes";
  }
  static const Lut lut = Heatmap(ColorMaps::Plasma).lut;
  static const std::vector<bool> in_map = [] {
    std::vector<bool> colors(1 << 24, false);
    for (const Rgb &entry : lut) colors[entry.r << 16 | entry.g << 8 | entry.b] = true;
    return colors;
  }();
  const bool all_first = !cascade_can_draw(sc.cascade) || scan_cost(sc).window_positions == 0;
  bool has_first = false;
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    const Rgb pixel{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    if (!in_map[pixel.r << 16 | pixel.g << 8 | pixel.b])
      return "pixel " + std::to_string(i / 3) + " has no colour of the map";
    has_first = has_first || pixel == lut[0];
    if (all_first && !(pixel == lut[0])) {
      return "pixel " + std::to_string(i / 3) + " is coloured though nothing can be drawn";
    }
  }
  // The smallest drawing value always becomes grey level 0.
  if (!has_first) return "no pixel has the colour of grey level 0";
  return "";
}

// --- The cascade as a file ----------------------------------------------------------------

inline std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The cascade in the trainer's layout: the entries of c.features in order, then the features of
// weak classifiers that c.features lacks.
inline std::string write_cascade_xml(const HaarClassifier &c) {
  std::vector<HaarClassifierFeature> features = c.features;
  for (const HaarClassifierStage &stage : c.stages) {
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      if (std::find(features.begin(), features.end(), weak.feature) == features.end()) {
        features.push_back(weak.feature);
      }
    }
  }
  std::string xml = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n";
  xml += "<height>" + std::to_string(c.height) + "</height>\n";
  xml += "<width>" + std::to_string(c.width) + "</width>\n";
  xml += "<stageParams><maxWeakCount>" + std::to_string(c.stage_max_weak_count) +
         "</maxWeakCount></stageParams>\n";
  xml += "<featureParams><maxCatCount>" + std::to_string(c.feature_max_cat_count) +
         "</maxCatCount></featureParams>\n";
  xml += "<stages>";
  for (const HaarClassifierStage &stage : c.stages) {
    xml += "\n<_><maxWeakCount>" + std::to_string(stage.max_weak_count) + "</maxWeakCount>";
    xml += "<stageThreshold>" + number_text(stage.treshold) + "</stageThreshold><weakClassifiers>";
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      std::size_t index = 0;
      while (!(features[index] == weak.feature)) ++index;
      xml += "<_><internalNodes>" + number_text(weak.left) + " " + number_text(weak.right) + " " +
             std::to_string(index) + " " + number_text(weak.threshold) + "</internalNodes>";
      xml += "<leafValues>";
      for (double leaf : weak.leaf_values) xml += " " + number_text(leaf);
      xml += " </leafValues></_>";
    }
    xml += "</weakClassifiers></_>";
  }
  xml += "\n</stages>\n<features>";
  for (const HaarClassifierFeature &feature : features) {
    xml += "<_><rects>";
    for (const HaarClassifierFeatureRect &r : feature.rects) {
      xml += "<_>" + std::to_string(r.tl_x) + " " + std::to_string(r.tl_y) + " " +
             std::to_string(r.width) + " " + std::to_string(r.height) + " " +
             std::to_string(r.weight) + "</_>";
    }
    xml += "</rects></_>";
  }
  xml += "</features>\n</cascade>\n</opencv_storage>\n";
  return xml;
}

// Equal values, NaN equal to NaN, zeros told apart by sign.
inline bool same_number(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

inline bool same_cascade(const HaarClassifier &a, const HaarClassifier &b) {
  if (a.height != b.height || a.width != b.width ||
      a.stage_max_weak_count != b.stage_max_weak_count ||
      a.feature_max_cat_count != b.feature_max_cat_count || a.stage_num != b.stage_num ||
      a.features != b.features || a.stages.size() != b.stages.size()) {
    return false;
  }
  for (std::size_t s = 0; s < a.stages.size(); ++s) {
    const HaarClassifierStage &x = a.stages[s], &y = b.stages[s];
    if (x.max_weak_count != y.max_weak_count || !same_number(x.treshold, y.treshold) ||
        x.weak_classifiers.size() != y.weak_classifiers.size()) {
      return false;
    }
    for (std::size_t k = 0; k < x.weak_classifiers.size(); ++k) {
      const HaarClassifierStageClassifier &p = x.weak_classifiers[k], &q = y.weak_classifiers[k];
      if (!same_number(p.left, q.left) || !same_number(p.right, q.right) ||
          !(p.feature == q.feature) || !same_number(p.threshold, q.threshold) ||
          p.leaf_values.size() != q.leaf_values.size()) {
        return false;
      }
      for (std::size_t l = 0; l < p.leaf_values.size(); ++l) {
        if (!same_number(p.leaf_values[l], q.leaf_values[l])) return false;
      }
    }
  }
  return true;
}

// The cascade written out reads back as the same cascade, and the host loader refuses it
// exactly when it holds something a scan would end on. `path` holds write_cascade_xml's text.
inline std::string check_cascade_file(const ScanCase &sc, const std::string &path) {
  auto loaded = HaarClassifier::from_xml(path, /*print_syntax_error=*/false);
  if (auto *error = std::get_if<CascadeError>(&loaded)) {
    return "the written cascade does not load: " + error->message;
  }
  if (!same_cascade(std::get<HaarClassifier>(loaded), sc.cascade)) {
    return "the written cascade reads back differently";
  }
  char message[512];
  ::HaarClassifier *handle = lumiscope_classifier_load(path.c_str(), message, sizeof message);
  const bool refused = handle == nullptr;
  lumiscope_classifier_free(handle);
  if (refused != sc.cascade.find_scan_fault().has_value()) {
    return std::string("the host loader ") + (refused ? "refuses" : "accepts") + " it: " + message;
  }
  return "";
}

// The same scan through the C export, on a handle loaded from `path`. The output buffer has
// guard bytes after the frame, which must stay untouched.
struct ExportRun {
  ScanRun run;
  bool guard_intact = true;
};

inline ExportRun run_export(const ScanCase &sc, const std::string &path) {
  constexpr std::size_t guard = 16;
  std::vector<std::uint8_t> input(std::max<std::uint64_t>(sc.length, sc.frame_bytes()) + 1, 0);
  std::copy(sc.frame.pixels.begin(), sc.frame.pixels.end(), input.begin());
  std::vector<std::uint8_t> output(sc.frame_bytes() + guard, 0xAB);
  ExportRun result;
  ::HaarClassifier *handle = classifier_new(path.c_str());
  try {
    scan_image(handle, sc.width_argument, sc.height_argument, input.data(), output.data(),
               sc.length, sc.min_face_factor, 0);
    result.run.image = RgbImage{sc.frame.width, sc.frame.height,
                                std::vector<std::uint8_t>(output.begin(), output.end() - guard)};
  } catch (FatalError &error) {
    result.run.fatal = std::move(error);
  }
  lumiscope_classifier_free(handle);
  for (std::size_t i = sc.frame_bytes(); i < output.size(); ++i) {
    result.guard_intact = result.guard_intact && output[i] == 0xAB;
  }
  return result;
}

// The export gives the scanner's result byte for byte, or refuses a short length first.
inline std::string check_export_run(const ScanCase &sc, const ScanRun &scanner,
                                    const ExportRun &exported) {
  if (!exported.guard_intact) return "the export wrote beyond the frame";
  if (export_refuses_length(sc)) {
    if (!exported.run.fatal || !starts_with(exported.run.fatal->message, "missing value") ||
        std::string(exported.run.fatal->location.file_name()) != "src/lib.cpp") {
      return "a short length was not refused";
    }
    return "";
  }
  if (scanner.fatal || exported.run.fatal) {
    if (!scanner.fatal || !exported.run.fatal ||
        scanner.fatal->message != exported.run.fatal->message) {
      return "the export and the scanner end differently";
    }
    return "";
  }
  if (!(scanner.image == exported.run.image)) return "the export's heatmap differs";
  return "";
}

}  // namespace lumiscope::fuzzing
