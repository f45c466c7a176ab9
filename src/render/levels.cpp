#include "render/levels.hpp"

#include <algorithm>
#include <cmath>

namespace lumiscope::render {
namespace {

// b - a for a <= b, exact over the whole 64-bit range.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// x * m for m below 2^32, as the bits from 32 up and the low 32 bits: 96 bits without a 128-bit
// type, which 32-bit targets lack.
struct Product {
  std::uint64_t high;
  std::uint32_t low;
};

Product times(std::uint64_t x, std::uint32_t m) {
  const std::uint64_t low = (x & 0xFFFFFFFFu) * m;
  return {(x >> 32) * m + (low >> 32), static_cast<std::uint32_t>(low)};
}

bool not_above(const Product &a, const Product &b) {
  return a.high < b.high || (a.high == b.high && a.low <= b.low);
}

}  // namespace

int drawing_level(std::int64_t v, const ValueRange &range) {
  // The divisor in double, as the library's normalisation computes it (level_divisor).
  const double q = static_cast<double>(distance(range.min, range.max)) * 0.00390625;
  const std::uint64_t divisor = q > 1.0 ? static_cast<std::uint64_t>(std::ceil(q)) : 1;
  const std::uint64_t level = distance(range.min, std::clamp(v, range.min, range.max)) / divisor;
  return static_cast<int>(std::min<std::uint64_t>(level, 255));
}

int linear_level(std::int64_t v, const ValueRange &range) {
  if (range.max <= range.min) return 0;
  const std::uint64_t offset = distance(range.min, std::clamp(v, range.min, range.max));
  const std::uint64_t span = distance(range.min, range.max);
  // The largest level whose multiple of the span is not above 255 * offset (offset <= span, so at
  // most 255), found bit by bit.
  const Product scaled = times(offset, 255);
  int level = 0;
  for (int bit = 128; bit > 0; bit >>= 1) {
    if (not_above(times(span, static_cast<std::uint32_t>(level + bit)), scaled)) level += bit;
  }
  return level;
}

}  // namespace lumiscope::render
