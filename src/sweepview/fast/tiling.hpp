// How the fast scan cuts a pass into pieces of bounded size.
#pragma once

#include <cstddef>

namespace lumiscope::fast {

// How the fast evaluator cuts a pass so that what it holds at once stays bounded, whatever the
// pass's size: into strips of window columns, each evaluated in bands of window rows from the
// top. A band holds the integral image, the difference array and the planes of its rows and of
// the model-height rows below them that its windows reach, and the resampled rows they come
// from. The cut does not change a byte of the result (see FastEvaluator).
struct Tiling {
  std::size_t columns = 0;  // window columns per strip; 0: as many as the budget allows
  std::size_t rows = 0;     // window rows per band; 0: as many as the budget allows
  std::size_t budget = std::size_t{16} << 20;  // bytes a band may hold
  // Bytes of the planes per column: 4 x 64 / 8 whatever their lanes (PassView).
  std::size_t plane_lane_bytes = 4;
};

struct TilePlan {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

// Bytes held per row of a band `strip_width` pass columns wide whose resampling reads
// `source_columns` columns of the frame.
std::size_t held_row_bytes(std::size_t strip_width, std::size_t source_columns,
                           std::size_t plane_lane_bytes);

// The strips and bands of a pass with window positions (pass_width > model_width, pass_height >
// model_height): the widest strips (multiples of 8 columns) whose bands of at least the model's
// height (or 32 rows) fit the budget, then the highest bands that do; both as even as they
// divide. Explicit sizes in `tiling` win (for tests).
TilePlan plan_tiles(std::size_t pass_width, std::size_t pass_height, std::size_t model_width,
                    std::size_t model_height, std::size_t frame_width, const Tiling &tiling);

}  // namespace lumiscope::fast
