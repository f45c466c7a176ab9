// The AVX2 drawing steps: the planes added into a band's difference array, the frame's drawing from
// its difference array with its extremes, and the grey levels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/avx2.hpp"
#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::avx2 {
namespace {

// min(v / d, 255) truncated, of four 32-bit unsigned values v given with their top bit flipped:
// as doubles, the signed values plus 2^31, which is exact, times `reciprocal`, the double just
// above 1 / d. That product is at least v / d, so a whole quotient is not truncated below itself,
// and exceeds v / d by less than 2^-41 while the quotient is at most 256, whereas a quotient that
// is not whole lies at least 1 / d >= 2^-24 below the next integer (d <= 2^24: level_divisor).
// Truncated, the product is therefore v / d's integer part, and quotients past 255 stay past it.
LUMISCOPE_AVX2 inline __m128i quotients(__m128i biased, __m256d reciprocal) {
  const __m256d v = _mm256_add_pd(_mm256_cvtepi32_pd(biased), _mm256_set1_pd(2147483648.0));
  return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_mul_pd(v, reciprocal), _mm256_set1_pd(255.0)));
}

}  // namespace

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

LUMISCOPE_AVX2 void levels(const std::uint32_t *drawing, std::size_t count, std::uint32_t min,
                           double divisor, std::uint8_t *out) {
  const __m256i shift = _mm256_set1_epi32(static_cast<int>(min));
  std::size_t k = 0;
  if (divisor == 1.0) {
    const __m256i top = _mm256_set1_epi32(255);
    for (; k + 8 <= count; k += 8) {
      const __m256i v = _mm256_min_epu32(_mm256_sub_epi32(load(drawing + k), shift), top);
      const __m128i words =
          _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + k), _mm_packus_epi16(words, words));
    }
  } else {
    const __m256i bias = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
    const __m256d reciprocal = _mm256_set1_pd(std::nextafter(1.0 / divisor, 2.0));
    for (; k + 8 <= count; k += 8) {
      const __m256i v = _mm256_xor_si256(_mm256_sub_epi32(load(drawing + k), shift), bias);
      const __m128i low = quotients(_mm256_castsi256_si128(v), reciprocal);
      const __m128i high = quotients(_mm256_extracti128_si256(v, 1), reciprocal);
      const __m128i words = _mm_packus_epi32(low, high);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + k), _mm_packus_epi16(words, words));
    }
  }
  portable::levels(drawing + k, count - k, min, divisor, out + k);
}

LUMISCOPE_AVX2 void finish(const std::uint32_t *difference, std::size_t width, std::size_t height,
                           std::uint32_t *drawing, std::int32_t &max, std::int32_t &min) {
  const std::size_t stride = width + 1;
  const __m256i last = _mm256_set1_epi32(7);
  const __m256i fourth = _mm256_set1_epi32(3);
  const __m256i high_half = _mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1);
  __m256i vmax = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
  __m256i vmin = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::max());
  std::int32_t smax = std::numeric_limits<std::int32_t>::min();
  std::int32_t smin = std::numeric_limits<std::int32_t>::max();
  for (std::size_t j = 0; j < height; ++j) {
    const std::uint32_t *d = difference + j * stride;
    std::uint32_t *out = drawing + j * width;
    const std::uint32_t *above = j == 0 ? nullptr : out - width;
    __m256i carry = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= width; i += 8) {
      // The running sum of the row, eight entries at a time (wrapping additions): the eight
      // entries' own running sums, plus the sum of the row before them. That sum grows by the
      // eighth own sum, so that one addition per eight entries is all that waits on the entries
      // before.
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
      x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
      x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
      x = _mm256_add_epi32(x, _mm256_and_si256(_mm256_permutevar8x32_epi32(x, fourth), high_half));
      const __m256i own_total = _mm256_permutevar8x32_epi32(x, last);
      x = _mm256_add_epi32(x, carry);
      carry = _mm256_add_epi32(carry, own_total);
      if (above) x = _mm256_add_epi32(x, load(above + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), x);
      vmax = _mm256_max_epi32(vmax, x);
      vmin = _mm256_min_epi32(vmin, x);
    }
    std::uint32_t run = static_cast<std::uint32_t>(_mm256_extract_epi32(carry, 7));
    for (; i < width; ++i) {
      run += d[i];
      out[i] = above ? above[i] + run : run;
      const std::int32_t v = static_cast<std::int32_t>(out[i]);
      smax = std::max(smax, v);
      smin = std::min(smin, v);
    }
  }
  alignas(32) std::int32_t lanes_max[8], lanes_min[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes_max), vmax);
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes_min), vmin);
  for (int l = 0; l < 8; ++l) {
    smax = std::max(smax, lanes_max[l]);
    smin = std::min(smin, lanes_min[l]);
  }
  max = smax;
  min = smin;
}

}  // namespace lumiscope::fast::avx2
