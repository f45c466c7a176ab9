// The AVX2 grey conversion, sixteen pixels at a time: every pixel gets the float32 products, sums
// and truncation of grey_levels.
#include <array>
#include <cstddef>
#include <cstdint>

#include "sweepview/fast/avx2/avx2.hpp"
#include "sweepview/fast/targets.hpp"

namespace lumiscope::fast::avx2 {
namespace {

constexpr float kWeightRed = grey_weight_red;
constexpr float kWeightGreen = grey_weight_green;
constexpr float kWeightBlue = grey_weight_blue;

// Byte shuffles that gather channel c of sixteen interleaved pixels (48 bytes, three 16-byte
// blocks) from block k: lane l takes byte 3l + c - 16k when it lies in block k, else nothing.
using Shuffles = std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3>;  // [c][k][lane]
constexpr Shuffles make_shuffles() {
  Shuffles s{};
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 3; ++k) {
      for (int l = 0; l < 16; ++l) {
        const int byte = 3 * l + c - 16 * k;
        s[c][k][l] = byte >= 0 && byte < 16 ? static_cast<std::uint8_t>(byte) : 0x80;
      }
    }
  }
  return s;
}
alignas(16) constexpr Shuffles kShuffles = make_shuffles();

LUMISCOPE_AVX2 __m128i channel(const __m128i block[3], int c) {
  const auto mask = [&](int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(kShuffles[c][k].data()));
  };
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(block[0], mask(0)), _mm_shuffle_epi8(block[1], mask(1))),
      _mm_shuffle_epi8(block[2], mask(2)));
}

// Eight levels from eight bytes of each channel: (R wR + G wG) + B wB, truncated.
LUMISCOPE_AVX2 __m256i levels8(__m128i r, __m128i g, __m128i b) {
  const __m256 red =
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(r)), _mm256_set1_ps(kWeightRed));
  const __m256 green =
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(g)), _mm256_set1_ps(kWeightGreen));
  const __m256 blue =
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), _mm256_set1_ps(kWeightBlue));
  // Levels lie in 0 .. 255.00002: truncation and the saturating packs below give
  // saturating_cast's byte.
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(red, green), blue));
}

}  // namespace

LUMISCOPE_AVX2 void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16, rgb += 48) {
    const __m128i block[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i *>(rgb)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgb + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgb + 32))};
    const __m128i r = channel(block, 0), g = channel(block, 1), b = channel(block, 2);
    const __m256i low = levels8(r, g, b);
    const __m256i high = levels8(_mm_srli_si128(r, 8), _mm_srli_si128(g, 8), _mm_srli_si128(b, 8));
    const __m128i low_words =
        _mm_packus_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
    const __m128i high_words =
        _mm_packus_epi32(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(low_words, high_words));
  }
  portable::grey(rgb, count - i, out + i);
}

}  // namespace lumiscope::fast::avx2
