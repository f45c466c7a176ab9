// How a scan case must end, the runs that tell it (the scanner in-process, the C export on a
// handle loaded from the cascade written as a file) and the checks that judge them. Shared by the
// scan fuzz target (fuzz/scan_fuzz.cpp) and the replay of its saved inputs
// (tests/fuzz_regression_test.cpp), so that both judge an input the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fatal.hpp"
#include "fuzz/cascade_xml.hpp"
#include "fuzz/scan_budget.hpp"
#include "fuzz/scan_case.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "sweepview/cascade.hpp"

namespace lumiscope::fuzzing {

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

// --- The export ---------------------------------------------------------------------------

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
