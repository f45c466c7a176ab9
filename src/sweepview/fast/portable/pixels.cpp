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
// pixel's three; the last pixel has no fourth byte.
static_assert(std::endian::native == std::endian::little, "the stores write words' bytes in order");
void color(const std::uint32_t *table, const std::uint8_t *levels, std::size_t pixels,
           std::uint8_t *out) {
  if (pixels == 0) return;
  std::size_t i = 0;
  for (; i + 8 <= pixels; i += 8, out += 24) {
    const std::uint8_t *l = levels + i;
    const std::uint64_t p0 = table[l[0]], p1 = table[l[1]], p2 = table[l[2]], p3 = table[l[3]];
    const std::uint64_t p4 = table[l[4]], p5 = table[l[5]], p6 = table[l[6]], p7 = table[l[7]];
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
  for (; i + 1 < pixels; ++i, out += 3) std::memcpy(out, &table[levels[i]], 4);
  std::memcpy(out, &table[levels[i]], 3);
}

}  // namespace lumiscope::fast::portable
