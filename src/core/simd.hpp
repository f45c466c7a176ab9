// Which kernels a scan may use: the portable ones alone (the tests' and benchmarks' reference), or
// the vector ones, written once with Highway, each of which chooses the best target the processor
// has at each call. A build without vector kernels (-DLUMISCOPE_SIMD=OFF) has the portable ones
// alone.
#pragma once

namespace lumiscope {

// Ordered: a level includes the ones before it.
enum class SimdLevel { Portable = 0, Vector = 1 };

// The best level this build offers.
SimdLevel detected_simd_level();

// The requested level, lowered to what this build offers.
inline SimdLevel usable_simd_level(SimdLevel requested) {
  const SimdLevel detected = detected_simd_level();
  return requested < detected ? requested : detected;
}

}  // namespace lumiscope
