// The AVX2 window kernel: eight horizontally adjacent windows per register, one lane each. Only
// the functions marked with the avx2 target use AVX2, so that nothing else in the library (and no
// inline function shared with other units) is compiled for it; the caller checks the processor.
//
// Per lane the arithmetic is that of the portable kernel: 32-bit corner sums for exact features,
// the float64 formula otherwise, `value < threshold` as an ordered compare (false on NaN: the
// second leaf, drawn), leaf values added into a float64 stage sum in weak-classifier order, and
// `threshold > sum` as an ordered compare (false on NaN: the stage passes). A lane is live from
// its first stage until a stage rejects it; only live lanes draw and count. A group of windows
// stops at the first stage after which no lane is live.
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "sweepview/kernel_detail.hpp"

namespace lumiscope::kernel_detail {
namespace {

#define LUMISCOPE_AVX2 __attribute__((target("avx2")))

// The lanes whose bit is set in `bits`, as all-ones 32-bit lanes.
LUMISCOPE_AVX2 inline __m256i lane_mask(unsigned bits) {
  const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lane_bits),
                            lane_bits);
}

LUMISCOPE_AVX2 inline __m256i load(const std::uint32_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

}  // namespace

LUMISCOPE_AVX2 void evaluate_avx2(const CompiledCascade &cascade, const PassView &pass,
                                  Tally &tally) {
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  const CompiledCascade::Weak *weaks = cascade.weaks().data();
  const CompiledCascade::Corner *corners = cascade.corners().data();
  const CompiledCascade::Rect *rects = cascade.rects().data();
  std::uint64_t weak_evaluations = 0;
  std::uint32_t accepted = 0, rejected = 0;

  for (std::size_t y = 0; y < pass.rows; ++y) {
    for (std::size_t x = 0; x < pass.columns; x += 8) {
      const unsigned lanes = static_cast<unsigned>(std::min<std::size_t>(8, pass.columns - x));
      const std::uint32_t *ii = pass.integral + y * pass.stride + x;
      std::uint32_t *planes = pass.planes + (y * pass.plane_blocks + x / 8) * 64;
      unsigned live = (1u << lanes) - 1;
      for (std::size_t s = 0; s < stage_count; ++s) {
        const CompiledCascade::Stage &stage = stages[s];
        weak_evaluations += std::uint64_t{stage.weak_count} * std::popcount(live);
        const __m256i live_mask = lane_mask(live);
        __m256d sum_low = _mm256_setzero_pd(), sum_high = _mm256_setzero_pd();
        const CompiledCascade::Weak *end = weaks + stage.first_weak + stage.weak_count;
        for (const CompiledCascade::Weak *weak = weaks + stage.first_weak; weak != end; ++weak) {
          const CompiledCascade::Corner *weak_corners = corners + weak->first_corner;
          const std::ptrdiff_t *offsets = pass.corner_offsets + weak->first_corner;
          __m256i below;
          __m256d below_low, below_high;
          if (weak->exact) {
            __m256i value = _mm256_setzero_si256();
            for (std::uint32_t c = 0; c < weak->corner_count; ++c) {
              const __m256i coefficient =
                  _mm256_set1_epi32(static_cast<int>(weak_corners[c].coefficient));
              value =
                  _mm256_add_epi32(value, _mm256_mullo_epi32(load(ii + offsets[c]), coefficient));
            }
            below = _mm256_cmpgt_epi32(_mm256_set1_epi32(weak->exact_threshold), value);
            below_low = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(below)));
            below_high =
                _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(below, 1)));
          } else {
            __m256d value_low = _mm256_setzero_pd(), value_high = _mm256_setzero_pd();
            for (std::uint32_t r = 0; r < weak->rect_count; ++r) {
              const std::ptrdiff_t *o = pass.rect_offsets + 4 * (weak->first_rect + r);
              const __m256i rect_sum = _mm256_sub_epi32(
                  _mm256_sub_epi32(_mm256_add_epi32(load(ii + o[0]), load(ii + o[1])),
                                   load(ii + o[2])),
                  load(ii + o[3]));
              // Rectangle sums of live lanes are below 2^24, so the signed conversion is exact.
              const __m256d weight = _mm256_set1_pd(rects[weak->first_rect + r].weight);
              value_low = _mm256_add_pd(
                  value_low,
                  _mm256_mul_pd(weight, _mm256_cvtepi32_pd(_mm256_castsi256_si128(rect_sum))));
              value_high = _mm256_add_pd(
                  value_high,
                  _mm256_mul_pd(weight, _mm256_cvtepi32_pd(_mm256_extracti128_si256(rect_sum, 1))));
            }
            const __m256d threshold = _mm256_set1_pd(weak->threshold);
            below_low = _mm256_cmp_pd(value_low, threshold, _CMP_LT_OQ);
            below_high = _mm256_cmp_pd(value_high, threshold, _CMP_LT_OQ);
            below = lane_mask(static_cast<unsigned>(_mm256_movemask_pd(below_low)) |
                              static_cast<unsigned>(_mm256_movemask_pd(below_high)) << 4);
          }
          const __m256d leaf_above = _mm256_set1_pd(weak->above);
          const __m256d leaf_below = _mm256_set1_pd(weak->below);
          sum_low = _mm256_add_pd(sum_low, _mm256_blendv_pd(leaf_above, leaf_below, below_low));
          sum_high = _mm256_add_pd(sum_high, _mm256_blendv_pd(leaf_above, leaf_below, below_high));
          // Live lanes whose value is not below the threshold draw the feature. Every slot adds,
          // also when no lane draws and for the padding (coefficient 0, sent to blocks of its
          // own by the caller): a fixed-length loop without branches on the lanes is faster here
          // than skipping the additions.
          const __m256i drawn = _mm256_andnot_si256(below, live_mask);
          {
            const std::ptrdiff_t *blocks = pass.plane_offsets + weak->first_corner;
#pragma GCC unroll 8
            for (std::uint32_t c = 0; c < weak->corner_slots; ++c) {
              __m256i *block = reinterpret_cast<__m256i *>(planes + blocks[c]);
              const __m256i add = _mm256_and_si256(
                  drawn, _mm256_set1_epi32(static_cast<int>(weak_corners[c].coefficient)));
              _mm256_store_si256(block, _mm256_add_epi32(_mm256_load_si256(block), add));
            }
          }
        }
        const __m256d threshold = _mm256_set1_pd(stage.threshold);
        const unsigned rejecting =
            static_cast<unsigned>(
                _mm256_movemask_pd(_mm256_cmp_pd(threshold, sum_low, _CMP_GT_OQ))) |
            static_cast<unsigned>(
                _mm256_movemask_pd(_mm256_cmp_pd(threshold, sum_high, _CMP_GT_OQ)))
                << 4;
        live &= ~rejecting;
        if (live == 0) break;
      }
      const unsigned passed = static_cast<unsigned>(std::popcount(live));
      accepted += passed;
      rejected += lanes - passed;
    }
  }
  tally.accepted += accepted;
  tally.rejected += rejected;
  tally.weak_evaluations += weak_evaluations;
}

LUMISCOPE_AVX2 void merge_planes_avx2(const PassView &pass, std::size_t rows) {
  for (std::size_t a = 0; a < rows; ++a) {
    const std::uint32_t *planes = pass.planes + a * pass.plane_blocks * 64;
    std::uint32_t *difference = pass.difference + a * pass.difference_stride;
    // One plane at a time, so that consecutive additions go to disjoint columns.
    for (std::size_t r = 0; r < 8; ++r) {
      for (std::size_t b = 0; b < pass.plane_blocks; ++b) {
        __m256i *target = reinterpret_cast<__m256i *>(difference + 8 * b + r);
        _mm256_storeu_si256(
            target, _mm256_add_epi32(_mm256_loadu_si256(target), load(planes + (b * 8 + r) * 8)));
      }
    }
  }
}

}  // namespace lumiscope::kernel_detail
