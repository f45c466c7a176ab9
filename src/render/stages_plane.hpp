// The stages view: per frame pixel, the most stages passed by a window of the first window size
// scanned that covers it. The two evaluations place their windows differently on the frame, so
// each has its own form; both take the first pass's grid of stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumiscope::render {

// One pass's grid of window cells: stages[y * columns + x] for the cell (x, y).
struct StagesGrid {
  const std::uint32_t *stages = nullptr;
  std::uint32_t columns = 0, rows = 0;
  double scale = 1.0;  // frame pixels per resampled pixel
};

// The frame pixels [first, end) along one direction that a window cell covers.
struct Cover {
  std::size_t first = 0, end = 0;
};

// Default evaluation: cell k is the window at resampled position k over `model` resampled
// pixels; frame pixel i folds back from resampled pixel min(trunc(i / scale), resampled - 1) (as
// the drawing folds), a non-decreasing map, so the frame pixels folding into k .. k + model - 1
// are one run.
std::vector<Cover> folded_covers(std::size_t cells, std::size_t model, std::size_t resampled,
                                 std::size_t frame, double scale);

// Detector mode: cell k is the window at k * step of the resized image, whose rectangle in the
// frame starts at round(k * step * scale) (in float) and is `window` frame pixels long, clipped.
std::vector<Cover> detector_covers(std::size_t cells, std::size_t step, std::size_t window,
                                   std::size_t frame, float scale);

// The plane (width x height, row-major) from a grid and its cells' covers along each direction:
// the most stages of the cells covering each pixel, 0 where none does; a cell holding `skipped`
// is no window and covers nothing.
std::vector<std::uint32_t> most_stages(const StagesGrid &grid, const std::vector<Cover> &across,
                                       const std::vector<Cover> &down, std::size_t width,
                                       std::size_t height, std::uint32_t skipped);

// The default evaluation's plane of a pass with window positions: resampled_* is the pass's
// resampled image, whose size less the grid's is the model window.
std::vector<std::uint32_t> folded_most_stages(const StagesGrid &grid, std::uint32_t resampled_width,
                                              std::uint32_t resampled_height, std::uint32_t width,
                                              std::uint32_t height);

// Detector mode's plane of a scale: its windows are window_width frame pixels wide and
// round(model_height * scale) tall, 2 resized pixels apart below scale 2, else 1.
std::vector<std::uint32_t> detector_most_stages(const StagesGrid &grid, std::uint32_t window_width,
                                                std::uint32_t model_height, std::uint32_t width,
                                                std::uint32_t height);

}  // namespace lumiscope::render
