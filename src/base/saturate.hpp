// Float-to-integer conversion that is defined for every input: values beyond the target's range
// saturate at its limits and NaN becomes 0 (a plain cast is undefined behaviour there).
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace lumiscope {

template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  if (std::isnan(value)) return 0;
  constexpr To lo = std::numeric_limits<To>::min();
  constexpr To hi = std::numeric_limits<To>::max();
  // Compare in the floating type: lo is exactly representable (0 or a power of two), and a value
  // at or above 2^digits of To does not fit.
  if (value <= static_cast<From>(lo)) return lo;
  if (value >= std::ldexp(From(1), std::numeric_limits<To>::digits)) return hi;
  return static_cast<To>(value);
}

}  // namespace lumiscope
