// Which vector instructions the running processor offers, for the code paths that dispatch at run
// time. On x86-64 everything builds for the baseline; the vector kernels (Highway's) choose their
// own target at each call. Other processors (aarch64) detect Portable.
#pragma once

namespace lumiscope {

// Ordered: a level includes the ones before it.
enum class SimdLevel { Portable = 0, Avx2 = 1 };

// The best level this processor and operating system support.
SimdLevel detected_simd_level();

// The requested level, lowered to what the processor supports.
inline SimdLevel usable_simd_level(SimdLevel requested) {
  const SimdLevel detected = detected_simd_level();
  return requested < detected ? requested : detected;
}

}  // namespace lumiscope
