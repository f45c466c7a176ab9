// The portable per-pixel steps: grey conversion and colouring.
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::portable {

void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  grey_levels(rgb, count, out);
}

// Eight pixels at a time: their 24 bytes put together in three 64-bit words from the table's
// entries (a level's three bytes in the low 24 bits, the rest 0) and stored whole, the words'
// bytes in memory order (little-endian). Then four-byte stores, each past the end of the previous
// pixel's three; the last pixel has no fourth byte. Pixel i takes the entry at index(i).
static_assert(std::endian::native == std::endian::little, "the stores write words' bytes in order");
namespace {
template <class Index>
void color_entries(const std::uint32_t *table, std::size_t pixels, std::uint8_t *out, Index index) {
  if (pixels == 0) return;
  std::size_t i = 0;
  for (; i + 8 <= pixels; i += 8, out += 24) {
    const std::uint64_t p0 = table[index(i)], p1 = table[index(i + 1)];
    const std::uint64_t p2 = table[index(i + 2)], p3 = table[index(i + 3)];
    const std::uint64_t p4 = table[index(i + 4)], p5 = table[index(i + 5)];
    const std::uint64_t p6 = table[index(i + 6)], p7 = table[index(i + 7)];
    const std::uint64_t w0 = p0 | p1 << 24 | p2 << 48;
    const std::uint64_t w1 = p2 >> 16 | p3 << 8 | p4 << 32 | p5 << 56;
    const std::uint64_t w2 = p5 >> 8 | p6 << 16 | p7 << 40;
    // Word by word: stored together through memory, the words would be read back as a vector
    // before their stores reach it.
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &w1, 8);
    std::memcpy(out + 16, &w2, 8);
  }
  if (i == pixels) return;
  for (; i + 1 < pixels; ++i, out += 3) std::memcpy(out, &table[index(i)], 4);
  std::memcpy(out, &table[index(i)], 3);
}
}  // namespace

void color(const std::uint32_t *table, const std::uint8_t *levels, std::size_t pixels,
           std::uint8_t *out) {
  color_entries(table, pixels, out, [levels](std::size_t i) { return levels[i]; });
}

void color_values(const std::uint32_t *table, const std::uint32_t *values, std::uint32_t min,
                  std::size_t pixels, std::uint8_t *out) {
  color_entries(table, pixels, out, [values, min](std::size_t i) { return values[i] - min; });
}

}  // namespace lumiscope::fast::portable
