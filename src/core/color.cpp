#include "core/color.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/kernels.hpp"
#include "core/workers.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {

RgbImage color_fast(const Heatmap &heatmap, GreyImage grey, SimdLevel level, unsigned threads) {
  const std::size_t pixels = std::size_t{grey.width} * grey.height;
  std::size_t bytes = 0;
  fast::ColorTable table;
  // A table without an entry for every level, a buffer of another size or an output size that
  // overflows: convert_image tells which.
  if (!fast::color_table(heatmap, table) || grey.pixels.size() != pixels ||
      __builtin_mul_overflow(pixels, std::size_t{3}, &bytes)) {
    return heatmap.convert_image(std::move(grey));
  }
  RgbImage out{grey.width, grey.height, std::vector<std::uint8_t>(bytes)};
  fast::color_into(table, grey.pixels.data(), pixels, out.pixels.data(), level, threads);
  return out;
}

bool fast::color_table(const Heatmap &heatmap, ColorTable &table) {
  if (heatmap.lut.size() <= UINT8_MAX) return false;
  // Each entry's three bytes, then one byte that the next pixel's store overwrites.
  for (std::size_t v = 0; v < table.size(); ++v) {
    const Rgb &c = heatmap.lut[v];
    table[v] = std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16;
  }
  return true;
}

void fast::color_into(const ColorTable &table, const std::uint8_t *levels, std::size_t pixels,
                      std::uint8_t *out, SimdLevel level, unsigned threads) {
  const fast::Kernels &kernels = fast::kernels(level);
  // Pieces end with a pixel of three bytes, so that no store reaches into the next piece.
  fast::run_in_pieces(threads, pixels, fast::pixels_per_piece(threads, pixels),
                      [&](std::size_t begin, std::size_t end) {
                        kernels.color(table.data(), levels + begin, end - begin, out + 3 * begin);
                      });
}

void fast::levels_into(const std::uint32_t *drawing, std::size_t pixels, std::int32_t max,
                       std::int32_t min, std::uint8_t *out, SimdLevel level, unsigned threads) {
  const fast::Kernels &kernels = fast::kernels(level);
  const double divisor = static_cast<double>(scan_detail::level_divisor(max, min));
  fast::run_in_pieces(threads, pixels, fast::pixels_per_piece(threads, pixels),
                      [&](std::size_t begin, std::size_t end) {
                        kernels.levels(drawing + begin, end - begin,
                                       static_cast<std::uint32_t>(min), divisor, out + begin);
                      });
}

}  // namespace lumiscope
