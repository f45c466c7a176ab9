// The portable per-pixel steps: grey conversion and colouring.
#include <cstring>

#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::portable {

void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  grey_levels(rgb, count, out);
}

// Four-byte stores, each past the end of the previous pixel's three; the last pixel has no
// fourth byte.
void color(const std::uint32_t *table, const std::uint8_t *levels, std::size_t pixels,
           std::uint8_t *out) {
  if (pixels == 0) return;
  for (std::size_t i = 0; i + 1 < pixels; ++i) std::memcpy(out + 3 * i, &table[levels[i]], 4);
  std::memcpy(out + 3 * (pixels - 1), &table[levels[pixels - 1]], 3);
}

}  // namespace lumiscope::fast::portable
