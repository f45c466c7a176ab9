// What the AVX2 kernels share. Only functions marked LUMISCOPE_AVX2 are compiled for AVX2, so that
// nothing else in the library (and no inline function shared with other units) uses it; the
// kernel table (fast/kernels.cpp) hands them out only on processors that have it.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define LUMISCOPE_AVX2 __attribute__((target("avx2")))

namespace lumiscope::fast::avx2 {

LUMISCOPE_AVX2 inline __m256i load(const std::uint32_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

}  // namespace lumiscope::fast::avx2
