/*
 * Turns a pass's grid of stage counts into a plane with one value per frame pixel. The work is
 * split in two: a cover function works out, for each direction separately, which run of frame
 * pixels each cell spans, and a shared step spreads the counts over those runs, keeping the
 * maximum. Two entry points, one per evaluation, choose the cover function and derive the window's
 * size from the pass. Both answer an empty grid with a plane of zeros.
 */
#include "render/stages_plane.hpp"

#include <algorithm>
#include <cmath>

#include "lumiscope.h"

namespace lumiscope::render {

// Tabulates the fold of each frame pixel, then finds both ends of a cell's run by binary search,
// which works because the table is sorted. With 6 frame pixels, 4 resampled ones and scale 1.5 the
// table is 0 0 1 2 2 3; cell 1 of a 2 pixel model covers [2, 5).
std::vector<Cover> folded_covers(std::size_t cells, std::size_t model, std::size_t resampled,
                                 std::size_t frame, double scale) {
  std::vector<std::size_t> fold(frame);
  for (std::size_t i = 0; i < frame; ++i) {
    // The cap matters when the resampled size was rounded down: at scale 1.5, frame pixel 6 gives
    // 4, which is past the end of 4 resampled pixels and becomes 3.
    fold[i] = std::min(static_cast<std::size_t>(static_cast<double>(i) / scale), resampled - 1);
  }
  std::vector<Cover> covers(cells);
  for (std::size_t k = 0; k < cells; ++k) {
    covers[k] = {
        static_cast<std::size_t>(std::lower_bound(fold.begin(), fold.end(), k) - fold.begin()),
        static_cast<std::size_t>(std::lower_bound(fold.begin(), fold.end(), k + model) -
                                 fold.begin())};
  }
  return covers;
}

std::vector<Cover> detector_covers(std::size_t cells, std::size_t step, std::size_t window,
                                   std::size_t frame, float scale) {
  std::vector<Cover> covers(cells);
  for (std::size_t k = 0; k < cells; ++k) {
    const long first = std::lrintf(static_cast<float>(k * step) * scale);
    // Start and end are both held to the frame, so a window starting beyond it gets an empty run.
    // With step 2, scale 1.5, window 30 and frame 40, cell 5 starts at 15 and ends at 40, not 45.
    const std::size_t start = std::min(static_cast<std::size_t>(std::max(first, 0L)), frame);
    covers[k] = {start, std::min(start + window, frame)};
  }
  return covers;
}

// Each cell is spread along one row only, and the finished row is then copied down, which is far
// cheaper than filling every cell's whole rectangle. The covers must number at least the grid's
// columns and rows and end within width and height, since nothing here checks the indices.
std::vector<std::uint32_t> most_stages(const StagesGrid &grid, const std::vector<Cover> &across,
                                       const std::vector<Cover> &down, std::size_t width,
                                       std::size_t height, std::uint32_t skipped) {
  std::vector<std::uint32_t> most(width * height, 0);
  // Per window row, the most along each frame column of the cells covering it; then the same
  // down the frame rows.
  std::vector<std::uint32_t> row_most(width);
  for (std::size_t y = 0; y < grid.rows; ++y) {
    std::fill(row_most.begin(), row_most.end(), 0);
    for (std::size_t x = 0; x < grid.columns; ++x) {
      const std::uint32_t s = grid.stages[y * grid.columns + x];
      if (s == skipped) continue;
      for (std::size_t i = across[x].first; i < across[x].end; ++i) {
        row_most[i] = std::max(row_most[i], s);
      }
    }
    // Window rows overlap on the frame, so a row is merged by maximum; assigning would lose the
    // counts of earlier rows.
    for (std::size_t j = down[y].first; j < down[y].end; ++j) {
      std::uint32_t *target = most.data() + j * width;
      for (std::size_t i = 0; i < width; ++i) target[i] = std::max(target[i], row_most[i]);
    }
  }
  return most;
}

std::vector<std::uint32_t> folded_most_stages(const StagesGrid &grid, std::uint32_t resampled_width,
                                              std::uint32_t resampled_height, std::uint32_t width,
                                              std::uint32_t height) {
  if (grid.columns == 0 || grid.rows == 0 || !grid.stages) {
    return std::vector<std::uint32_t>(std::size_t{width} * height, 0);
  }
  const std::vector<Cover> across = folded_covers(grid.columns, resampled_width - grid.columns,
                                                  resampled_width, width, grid.scale);
  const std::vector<Cover> down =
      folded_covers(grid.rows, resampled_height - grid.rows, resampled_height, height, grid.scale);
  // Every default-mode cell is a window: no stage count marks one as stepped over.
  return most_stages(grid, across, down, width, height, LUMISCOPE_WINDOW_SKIPPED);
}

std::vector<std::uint32_t> detector_most_stages(const StagesGrid &grid, std::uint32_t window_width,
                                                std::uint32_t model_height, std::uint32_t width,
                                                std::uint32_t height) {
  if (grid.columns == 0 || grid.rows == 0 || !grid.stages || model_height == 0) {
    return std::vector<std::uint32_t>(std::size_t{width} * height, 0);
  }
  const std::size_t step = grid.scale < 2 ? 2 : 1;
  const auto scale = static_cast<float>(grid.scale);
  // Only the height is derived here, as the pass already carries its width in frame pixels: a
  // model 24 high at scale 1.5 gives 36.
  const auto window_height =
      static_cast<std::size_t>(std::lrintf(static_cast<float>(model_height) * scale));
  const std::vector<Cover> across = detector_covers(grid.columns, step, window_width, width, scale);
  const std::vector<Cover> down = detector_covers(grid.rows, step, window_height, height, scale);
  return most_stages(grid, across, down, width, height, LUMISCOPE_WINDOW_SKIPPED);
}

}  // namespace lumiscope::render
