#include "heatmap/colour_fast.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lumiscope {

RgbImage colour_fast(const Heatmap &heatmap, GreyImage grey) {
  const std::size_t pixels = std::size_t{grey.width} * grey.height;
  std::size_t bytes = 0;
  // A table without an entry for every level, a buffer of another size or an output size that
  // overflows: convert_image tells which.
  if (heatmap.lut.size() <= UINT8_MAX || grey.pixels.size() != pixels ||
      __builtin_mul_overflow(pixels, std::size_t{3}, &bytes)) {
    return heatmap.convert_image(std::move(grey));
  }
  RgbImage out{grey.width, grey.height, std::vector<std::uint8_t>(bytes)};
  if (pixels == 0) return out;
  // Each entry's three bytes, then one byte that the next pixel's store overwrites.
  std::array<std::uint32_t, 256> table{};
  for (std::size_t v = 0; v < table.size(); ++v) {
    const Rgb &c = heatmap.lut[v];
    table[v] = std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16;
  }
  const std::uint8_t *levels = grey.pixels.data();
  std::uint8_t *dst = out.pixels.data();
  // Four-byte stores, each past the end of the previous pixel's three; the last pixel has no
  // fourth byte.
  for (std::size_t i = 0; i + 1 < pixels; ++i) std::memcpy(dst + 3 * i, &table[levels[i]], 4);
  std::memcpy(dst + 3 * (pixels - 1), &table[levels[pixels - 1]], 3);
  return out;
}

}  // namespace lumiscope
