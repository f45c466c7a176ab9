#include "sweepview/fast/tiling.hpp"

#include <algorithm>
#include <cstdint>

#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast {

std::size_t held_row_bytes(std::size_t strip_width, std::size_t source_columns,
                           std::size_t plane_lane_bytes) {
  // With 16-bit planes, also the 16-bit copy of the integral image (PassView::integral16).
  const std::size_t integral16 =
      plane_lane_bytes == 2 ? integral_stride(strip_width) * sizeof(std::uint16_t) : 0;
  return (integral_stride(strip_width) + difference_stride(strip_width)) * sizeof(std::uint32_t) +
         integral16 + plane_blocks(strip_width) * 64 * plane_lane_bytes + strip_width +
         source_columns;
}

TilePlan plan_tiles(std::size_t pass_width, std::size_t pass_height, std::size_t model_width,
                    std::size_t model_height, std::size_t frame_width, const Tiling &tiling) {
  const std::size_t window_columns = pass_width - model_width;
  const std::size_t window_rows = pass_height - model_height;
  // At most the source columns a strip's resampling reads: its share of the frame's width, and
  // the filter's reach of two input pixels (two output pixels when shrinking) on either side.
  const auto source_columns = [&](std::size_t columns) {
    const std::size_t width = columns + model_width;
    return std::min(frame_width, (width * frame_width + pass_width - 1) / pass_width +
                                     4 * (frame_width / pass_width + 1) + 3);
  };
  const auto bytes = [&](std::size_t columns, std::size_t rows) {
    return held_row_bytes(columns + model_width, source_columns(columns), tiling.plane_lane_bytes) *
           (rows + model_height);
  };
  // Divides `total` into the fewest parts of at most `most`, as even as they come: multiples of
  // `unit` (but for the last) where that keeps them within `most`.
  const auto even = [](std::size_t total, std::size_t most, std::size_t unit) {
    const std::size_t parts = (total + most - 1) / most;
    const std::size_t share = ((total + parts - 1) / parts + unit - 1) / unit * unit;
    return std::min({total, most, share});
  };
  TilePlan plan;
  // Bands at least as high as the model, so that the rows carried from band to band are at most
  // half of what a band holds.
  const std::size_t least_rows = std::min(window_rows, std::max<std::size_t>(32, model_height));
  if (tiling.columns > 0) {
    plan.columns = std::min(tiling.columns, window_columns);
  } else {
    plan.columns = window_columns;
    while (plan.columns > 8 && bytes(plan.columns, least_rows) > tiling.budget) {
      plan.columns = std::max<std::size_t>(8, (plan.columns / 2 + 7) / 8 * 8);
    }
    plan.columns = even(window_columns, plan.columns, 8);
  }
  if (tiling.rows > 0) {
    plan.rows = std::min(tiling.rows, window_rows);
  } else {
    const std::size_t fit =
        tiling.budget / held_row_bytes(plan.columns + model_width, source_columns(plan.columns),
                                       tiling.plane_lane_bytes);
    plan.rows = fit > model_height ? fit - model_height : 0;
    plan.rows = even(window_rows, std::clamp(plan.rows, least_rows, window_rows), 1);
  }
  return plan;
}

}  // namespace lumiscope::fast
