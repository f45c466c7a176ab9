// The grey levels of a drawing and the colouring of Heatmap::convert_image, through the fast
// kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/simd.hpp"
#include "heatmap/heatmap.hpp"

namespace lumiscope {

// heatmap.convert_image(grey): the same bytes, and fatal on the same inputs with the same message.
RgbImage color_fast(const Heatmap &heatmap, GreyImage grey, SimdLevel level = SimdLevel::Vector,
                    unsigned threads = 1);

namespace fast {

// A heatmap's colours as the colouring kernels read them: each level's three bytes in the low 24
// bits of its entry.
using ColorTable = std::array<std::uint32_t, 256>;

// The table of `heatmap`; false when its colour map has no entry for some level (convert_image
// then says which).
bool color_table(const Heatmap &heatmap, ColorTable &table);

// The colours of `pixels` grey levels into the pixels x 3 bytes at `out`, as color_fast gives
// them, with the kernels of `level` at most on up to `threads` threads.
void color_into(const ColorTable &table, const std::uint8_t *levels, std::size_t pixels,
                std::uint8_t *out, SimdLevel level, unsigned threads = 1);

// The grey levels of `pixels` drawing values (32-bit, with their extremes max and min) into `out`,
// as scan_detail::normalise gives them, with the kernels of `level` at most on up to `threads`
// threads.
void levels_into(const std::uint32_t *drawing, std::size_t pixels, std::int32_t max,
                 std::int32_t min, std::uint8_t *out, SimdLevel level, unsigned threads = 1);

}  // namespace fast
}  // namespace lumiscope
