// The AVX2 window kernel's planes added into a band's difference array (the frame's drawing, its
// extremes and levels are the Highway kernels', sweepview/fast/hwy/drawing.cpp).
#include <algorithm>

#include "core/avx2.hpp"
#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::avx2 {

LUMISCOPE_AVX2 void merge_planes(const PassView &pass, std::size_t rows) {
  for (std::size_t a = 0; a < rows; ++a) {
    std::uint32_t *difference = pass.difference + a * pass.difference_stride;
    if (pass.short_planes) {
      // Sixteen planes of sixteen 16-bit lanes per block of 16 columns; the lanes hold their sums
      // exactly as signed values.
      const __m256i *row =
          reinterpret_cast<const __m256i *>(pass.planes) + a * pass.plane_blocks * 8;
      for (std::size_t r = 0; r < 16; ++r) {
        for (std::size_t b = 0; b < pass.plane_blocks / 2; ++b) {
          const __m256i lanes = _mm256_load_si256(row + b * 16 + r);
          __m256i *target = reinterpret_cast<__m256i *>(difference + 16 * b + r);
          _mm256_storeu_si256(
              target, _mm256_add_epi32(_mm256_loadu_si256(target),
                                       _mm256_cvtepi16_epi32(_mm256_castsi256_si128(lanes))));
          _mm256_storeu_si256(
              target + 1,
              _mm256_add_epi32(_mm256_loadu_si256(target + 1),
                               _mm256_cvtepi16_epi32(_mm256_extracti128_si256(lanes, 1))));
        }
      }
      continue;
    }
    // One plane at a time, so that consecutive additions go to disjoint columns.
    for (std::size_t r = 0; r < 8; ++r) {
      for (std::size_t b = 0; b < pass.plane_blocks; ++b) {
        __m256i *target = reinterpret_cast<__m256i *>(difference + 8 * b + r);
        const std::size_t block = (a * pass.plane_blocks + b) * 8 + r;
        _mm256_storeu_si256(
            target, _mm256_add_epi32(_mm256_loadu_si256(target), load(pass.planes + block * 8)));
      }
    }
  }
}

}  // namespace lumiscope::fast::avx2
