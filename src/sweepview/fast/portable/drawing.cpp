// The portable drawing steps: the frame's drawing from its difference array with its extremes,
// and its grey levels.
#include <algorithm>

#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::portable {

void finish(const std::uint32_t *difference, std::size_t width, std::size_t height,
            std::uint32_t *drawing, std::int32_t &max, std::int32_t &min) {
  const std::size_t stride = width + 1;
  std::uint32_t *out = drawing;
  for (std::size_t j = 0; j < height; ++j, out += width) {
    const std::uint32_t *d = difference + j * stride;
    std::uint32_t run = 0;
    for (std::size_t i = 0; i < width; ++i) {
      run += d[i];
      out[i] = j == 0 ? run : (out - width)[i] + run;
      const std::int32_t v = static_cast<std::int32_t>(out[i]);
      max = std::max(max, v);
      min = std::min(min, v);
    }
  }
}

// The quotients lie in 0 .. 256 and the divisor is below 2^25, so the float64 quotient of two
// integers below 2^32 never rounds across an integer: truncating it is the integer division.
void levels(const std::uint32_t *drawing, std::size_t count, std::uint32_t min, double divisor,
            std::uint8_t *out) {
  if (divisor == 1.0) {
    for (std::size_t k = 0; k < count; ++k) {
      out[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(drawing[k] - min, 255));
    }
    return;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const double v = static_cast<double>(drawing[k] - min) / divisor;
    out[k] = static_cast<std::uint8_t>(std::min(v, 255.0));
  }
}

}  // namespace lumiscope::fast::portable
