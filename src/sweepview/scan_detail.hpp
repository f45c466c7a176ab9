// Pieces of the scan driver, shared with the fast evaluation path and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sweepview/cascade.hpp"

namespace lumiscope::scan_detail {

// The smallest first window size the scan uses.
inline constexpr std::uint32_t min_window_size = 5;

// s -> trunc(s * 1.2) in float32.
std::uint32_t next_window_size(std::uint32_t s);

// The scale factor f = (s - 1) / model width and the resampled size trunc(W / f + 1) x
// trunc(H / f + 1) of one pass.
struct PassGeometry {
  double f = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PassGeometry pass_geometry(std::uint32_t s, std::uint8_t model_width, std::uint32_t width,
                           std::uint32_t height);

// For every frame index i < length, the pass index trunc(i / f) (below pass_length).
std::vector<std::size_t> fold_map(std::uint32_t length, double f, std::size_t pass_length);

// Adds scaled[trunc(j / f)][trunc(i / f)] to every drawing[j][i].
void fold_back(const Drawing &scaled, double f, Drawing &drawing);

// Grey levels of the drawing: (v - min) / ceil((max - min) / 256) when that exceeds 1, at most 255.
GreyImage normalise(const Drawing &drawing, std::int32_t max, std::int32_t min);

}  // namespace lumiscope::scan_detail
