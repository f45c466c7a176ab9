#include "render/levels.hpp"

#include <algorithm>
#include <cmath>

namespace lumiscope::render {
namespace {

// b - a for a <= b, exact over the whole 64-bit range.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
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
  using Wide = unsigned __int128;
  const Wide offset = distance(range.min, std::clamp(v, range.min, range.max));
  const Wide span = distance(range.min, range.max);
  return static_cast<int>(offset * 255 / span);
}

}  // namespace lumiscope::render
