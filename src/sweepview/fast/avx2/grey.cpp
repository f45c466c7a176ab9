// The AVX2 grey conversion, sixteen pixels at a time: every pixel gets the float32 products, sums
// and truncation of grey_levels.
#include <cstddef>
#include <cstdint>

#include "core/avx2.hpp"
#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::avx2 {
namespace {

constexpr float kWeightRed = grey_weight_red;
constexpr float kWeightGreen = grey_weight_green;
constexpr float kWeightBlue = grey_weight_blue;

// Eight pixels as one register: pixels 0-3 (bytes 0-11) in the low lane, pixels 4-7 (bytes
// 12-23) in the high one, whose 16 bytes start at byte 12. Byte shuffles then take channel c of
// each pixel into the low byte of a 32-bit lane: lane k of a 128-bit half reads byte 3k + c.
LUMISCOPE_AVX2 inline __m256i channel_mask(int c) {
  const auto b = [c](int k) { return static_cast<char>(3 * k + c); };
  constexpr char z = static_cast<char>(0x80);
  return _mm256_setr_epi8(b(0), z, z, z, b(1), z, z, z, b(2), z, z, z, b(3), z, z, z,  //
                          b(0), z, z, z, b(1), z, z, z, b(2), z, z, z, b(3), z, z, z);
}

// Eight levels from eight pixels (their channels as 32-bit lanes): (R wR + G wG) + B wB,
// truncated.
LUMISCOPE_AVX2 inline __m256i levels8(__m256i pixels, __m256i red_mask, __m256i green_mask,
                                      __m256i blue_mask) {
  const auto weighted = [&](__m256i mask, float weight) LUMISCOPE_AVX2 {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixels, mask)),
                         _mm256_set1_ps(weight));
  };
  const __m256 red = weighted(red_mask, kWeightRed);
  const __m256 green = weighted(green_mask, kWeightGreen);
  const __m256 blue = weighted(blue_mask, kWeightBlue);
  // Levels lie in 0 .. 255.00002: truncation and the saturating packs below give
  // saturating_cast's byte.
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(red, green), blue));
}

LUMISCOPE_AVX2 inline __m256i load_pixels8(const std::uint8_t *rgb) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(rgb + 12),
                             reinterpret_cast<const __m128i *>(rgb));
}

}  // namespace

// Sixteen pixels a step; the loads of a step reach 4 bytes past its 48, so the steps stop where
// that would pass the last pixel, and the portable kernel converts the pixels after them.
LUMISCOPE_AVX2 void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  const __m256i red = channel_mask(0), green = channel_mask(1), blue = channel_mask(2);
  std::size_t i = 0;
  for (; 3 * i + 52 <= 3 * count; i += 16, rgb += 48) {
    const __m256i low = levels8(load_pixels8(rgb), red, green, blue);
    const __m256i high = levels8(load_pixels8(rgb + 24), red, green, blue);
    // Words of levels 0-3, 8-11 | 4-7, 12-15, then bytes in the same order; one permutation of
    // 32-bit groups sorts them.
    const __m256i words = _mm256_packus_epi32(low, high);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i sorted =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm256_castsi256_si128(sorted));
  }
  portable::grey(rgb, count - i, out + i);
}

}  // namespace lumiscope::fast::avx2
