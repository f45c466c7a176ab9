// What both engines take and give: a frame read where it is, a read-only scan request, and the scan
// record they fill. The default mode's engine (sweepview/engine.hpp) and detector mode's
// (detector/engine.hpp) each have a straightforward form and a fast twin behind this one
// interface; lumiscope_scan turns a record into its result whichever engine filled it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/image.hpp"
#include "core/progress.hpp"
#include "core/simd.hpp"
#include "lumiscope.h"

namespace lumiscope {
struct Heatmap;
}

namespace lumiscope::engines {

// Which form of an engine runs: the literal statement of the scan, or its fast twin, which gives
// the same bytes.
enum class Form { Straightforward, Fast };

// A frame of packed RGB pixels (width x height x 3 bytes at rgb), read where it is; `bytes` is
// the size of the buffer at rgb, which a scan checks against the frame's size.
struct FrameView {
  std::uint32_t width = 0, height = 0;
  const std::uint8_t *rgb = nullptr;
  std::size_t bytes = 0;
};
inline FrameView view_of(const RgbImage &image) {
  return {image.width, image.height, image.pixels.data(), image.pixels.size()};
}

// What a scan is asked for. Only read by the engines.
struct ScanRequest {
  // The views asked for (LUMISCOPE_VIEW_*); LUMISCOPE_VIEW_HEATMAP needs `heatmap`.
  std::uint32_t views = LUMISCOPE_VIEW_HEATMAP;
  const Heatmap *heatmap = nullptr;
  // Only the firing features of stages first_drawn_stage <= s < drawn_stage_end are drawn; every
  // window still runs through every stage it reaches.
  std::uint32_t first_drawn_stage = 0;
  std::uint32_t drawn_stage_end = std::numeric_limits<std::uint32_t>::max();
  // The default mode: the first window size is height / min_face_factor, and only the passes of
  // window sizes min_window <= s <= max_window run.
  std::uint32_t min_face_factor = LUMISCOPE_DEFAULT_MIN_FACE_FACTOR;
  std::uint32_t min_window = 0;
  std::uint32_t max_window = std::numeric_limits<std::uint32_t>::max();
  // Detector mode: detectMultiScale's scale factor and window sizes (0: min_size is height /
  // min_face_factor, max_size the frame).
  double scale_factor = 1.2;
  std::uint32_t min_size = 0, max_size = 0;
  // Threads (at least one), the most vector instructions the fast form uses, and progress and
  // cancellation (null: nothing to report to).
  unsigned threads = 1;
  SimdLevel simd = SimdLevel::Vector;
  ScanControl *control = nullptr;

  bool wants(std::uint32_t view) const { return (views & view) != 0; }
};

// The windows of one window size (a pass of the default mode, a level of detector mode): cell
// [y * columns + x] is the window at position (x, y) of the grid.
struct Grid {
  std::uint32_t window_size = 0;  // in frame pixels
  double scale = 0;               // frame pixels per resampled pixel
  std::uint32_t resampled_width = 0, resampled_height = 0;
  std::size_t columns = 0, rows = 0;
  // Per cell, when the views need them: the stages the window passed, and (with the windows
  // view) its score, the sum of the last stage evaluated on it.
  std::vector<std::uint32_t> stages;
  std::vector<double> scores;
  // The grid's windows by their answer and the weak classifiers they evaluated, where the engine
  // counts them.
  std::uint32_t accepted = 0, rejected = 0;
  std::uint64_t weak_evaluations = 0;
};

// An accepted window in frame pixels, and the grid it is in. neighbours is the number of windows
// grouped into it (0 for a raw window of the default mode, 1 of detector mode).
struct Window {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t pass = 0;
  std::uint32_t neighbours = 0;
  bool operator==(const Window &) const = default;
};

// The frame drawing's largest and smallest value.
struct Extremes {
  std::int32_t max = 0;
  std::int32_t min = 0;
};

// What a scan gives back. A cancelled scan sets `cancelled` and nothing else.
struct ScanRecord {
  bool cancelled = false;
  std::uint32_t width = 0, height = 0;  // the frame's
  std::uint32_t stage_count = 0;
  std::uint32_t model_height = 0;
  // Detector mode's: its accepted windows are grouped unclipped and clipped after, and the stages
  // view folds its grid as its windows are placed.
  bool detector = false;
  std::vector<Grid> grids;
  std::int32_t accepted = 0, rejected = 0;  // the frame's windows, wrapping at 32 bits
  std::optional<Extremes> extremes;         // with a drawing of at least one pixel
  // The views asked for: the heatmap, the drawing's grey levels, the drawing itself, the work per
  // frame pixel, every accepted window in scan order.
  RgbImage heatmap;
  GreyImage levels;
  std::vector<std::int32_t> drawing;
  std::vector<std::uint64_t> work;
  std::vector<Window> windows;
};

}  // namespace lumiscope::engines
