// The AVX2 window kernel: eight horizontally adjacent windows per register, one lane each.
//
// Per lane the arithmetic is that of the portable kernel: 32-bit corner sums for exact features,
// the float64 formula otherwise, `value < threshold` as an ordered compare (false on NaN: the
// second leaf, drawn), leaf values added into a float64 stage sum in weak-classifier order, and
// `threshold > sum` as an ordered compare (false on NaN: the stage passes). A lane is live from
// its first stage until a stage rejects it; only live lanes draw and count. A group of windows
// stops at the first stage after which no lane is live, and goes on with four-lane vectors once
// its live lanes are all in one half of it. With 16-bit planes, two neighbouring groups are
// evaluated as a pair while both have live lanes, and draw their sixteen lanes with one addition
// per corner: the stores of the drawing bound the kernel. Weak classifiers whose value always
// fits 16 bits read a 16-bit copy of the integral image, sixteen windows per load (shaped_run16).
// The masks of `below` are stored as 16-bit lanes.
//
// The lanes are in window_lanes.inl, the runs of weak classifiers in window_runs.inl; here the
// stages of a group and the order of the groups of a pass.
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/avx2.hpp"
#include "core/targets.hpp"
#include "sweepview/fast/avx2/window_lanes.inl"
#include "sweepview/fast/avx2/window_runs.inl"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::avx2 {
namespace {

// How far each lane of a group got, for the pass's record: the stages it passed (32-bit lanes)
// and the sum of the last stage evaluated on it (float64, lanes 0-3 low, 4-7 high). stage_rejects
// leaves each stage's sums in sums_low and sums_high (a half group's four lanes in sums_low).
struct LaneRecord {
  __m256i stages;
  __m256d scores_low, scores_high;
  __m256d sums_low, sums_high;

  LUMISCOPE_AVX2 LaneRecord()
      : stages(_mm256_setzero_si256()),
        scores_low(_mm256_setzero_pd()),
        scores_high(_mm256_setzero_pd()),
        sums_low(_mm256_setzero_pd()),
        sums_high(_mm256_setzero_pd()) {}

  // After a stage of the whole group, evaluated on the lanes `before`, of which `after` passed.
  LUMISCOPE_AVX2 void note(unsigned before, unsigned after) {
    stages = _mm256_sub_epi32(stages, lane_mask(after));  // all ones is -1
    const __m256i b = lane_mask(before);
    scores_low =
        _mm256_blendv_pd(scores_low, sums_low,
                         _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(b))));
    scores_high = _mm256_blendv_pd(
        scores_high, sums_high,
        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(b, 1))));
  }

  // After a stage of the half from lane `half` (0 or 4), with its lanes' bits from there.
  LUMISCOPE_AVX2 void note_half(unsigned before, unsigned after, unsigned half) {
    stages = _mm256_sub_epi32(stages, lane_mask(after << half));
    const __m256d b =
        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(lane_mask(before))));
    if (half == 0) {
      scores_low = _mm256_blendv_pd(scores_low, sums_low, b);
    } else {
      scores_high = _mm256_blendv_pd(scores_high, sums_low, b);
    }
  }

  // The first `lanes` lanes' stages and scores.
  LUMISCOPE_AVX2 void store(unsigned lanes, std::uint32_t *out_stages, double *out_scores) const {
    if (lanes == 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out_stages), stages);
      if (out_scores) {
        _mm256_storeu_pd(out_scores, scores_low);
        _mm256_storeu_pd(out_scores + 4, scores_high);
      }
      return;
    }
    alignas(32) std::uint32_t s[8];
    alignas(32) double d[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(s), stages);
    _mm256_store_pd(d, scores_low);
    _mm256_store_pd(d + 4, scores_high);
    std::copy(s, s + lanes, out_stages);
    if (out_scores) std::copy(d, d + lanes, out_scores);
  }
};

// One stage for a group: its runs, then the leaf values in stage order. Gives the lanes the stage
// sum rejects, as bits, and with Record the lanes' stage sums in `record` (a pair's second group's
// in `record_high`).
template <class W, class P, bool Record>
LUMISCOPE_AVX2 inline unsigned stage_rejects(const CompiledCascade &cascade, const PassView &pass,
                                             const CompiledCascade::Stage &stage,
                                             const Group<W> &group, char *masks, LaneRecord &record,
                                             LaneRecord &record_high) {
  const CompiledCascade::Run *runs = cascade.runs().data() + stage.first_run;
  for (std::uint32_t r = 0; r < stage.run_count; ++r) {
    dispatch_run<W, P>(std::make_integer_sequence<std::uint32_t, kWidestExactRun>{}, cascade, pass,
                       runs[r], group, masks);
  }
  const CompiledCascade::Leaves *leaves = cascade.leaves().data() + stage.first_weak;
  constexpr unsigned quarters = W::kLanes / 4;
  __m256d sums[quarters];
  for (unsigned q = 0; q < quarters; ++q) sums[q] = _mm256_setzero_pd();
  // Per quarter of the lanes, the leaf values added in stage order (the quarters' chains of
  // additions side by side).
  const char *mask = masks;
  for (std::uint32_t k = 0; k < stage.weak_count; ++k, mask += W::kMaskBytes) {
    const __m256d leaf_above = _mm256_set1_pd(leaves[k].above);
    const __m256d leaf_below = _mm256_set1_pd(leaves[k].below);
#pragma GCC unroll 4
    for (unsigned q = 0; q < quarters; ++q) {
      const __m256d below = _mm256_castsi256_pd(
          _mm256_cvtepi16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(mask + 8 * q))));
      sums[q] = _mm256_add_pd(sums[q], _mm256_blendv_pd(leaf_above, leaf_below, below));
    }
  }
  if constexpr (Record) {
    // Quarter q holds lanes kQuarterLane[q] on.
    record.sums_low = sums[0];
    if constexpr (quarters == 2) record.sums_high = sums[1];
    if constexpr (quarters == 4) {
      record.sums_high = sums[2];
      record_high.sums_low = sums[1];
      record_high.sums_high = sums[3];
    }
  }
  const __m256d threshold = _mm256_set1_pd(stage.threshold);
  unsigned rejecting = 0;
#pragma GCC unroll 4
  for (unsigned q = 0; q < quarters; ++q) {
    rejecting |= bits_of(_mm256_cmp_pd(threshold, sums[q], _CMP_GT_OQ)) << W::kQuarterLane[q];
  }
  return rejecting;
}

// Rows of groups per band: the planes a band's columns draw into stay in the second-level cache
// while the next columns add to the same blocks.
constexpr std::size_t kBandRows = 64;

// The stages from s on for a group of eight windows whose `live` lanes are live: all eight lanes
// while live lanes are in both halves, then the half that has them. Gives the lanes that passed
// every stage. Lanes of stages that are not drawn draw nothing (their drawn mask is zero).
template <template <class> class P, bool Record>
LUMISCOPE_AVX2 inline unsigned evaluate_group(const CompiledCascade &cascade, const PassView &pass,
                                              std::size_t s, unsigned live, Group<Wide> group,
                                              LaneRecord &record, std::uint64_t &weak_evaluations) {
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  const std::size_t first_drawn = pass.first_drawn, drawn_end = pass.drawn_end;
  for (; s < stage_count && (live & 0x0Fu) != 0 && (live & 0xF0u) != 0; ++s) {
    weak_evaluations += std::uint64_t{stages[s].weak_count} * std::popcount(live);
    group.live = s >= first_drawn && s < drawn_end ? lane_mask(live) : Wide::zero();
    const unsigned before = live;
    live &= ~stage_rejects<Wide, P<Wide>, Record>(
        cascade, pass, stages[s], group, reinterpret_cast<char *>(pass.masks), record, record);
    if constexpr (Record) record.note(before, live);
  }
  if (s < stage_count && live != 0) {
    const unsigned half = (live & 0x0Fu) != 0 ? 0 : 4;
    Group<Narrow> narrow{group.ii + half,
                         group.ii16 ? group.ii16 + half : nullptr,
                         group.planes + half * P<Wide>::kLaneBytes,
                         {}};
    unsigned narrow_live = live >> half;
    for (; s < stage_count && narrow_live != 0; ++s) {
      weak_evaluations += std::uint64_t{stages[s].weak_count} * std::popcount(narrow_live);
      narrow.live =
          s >= first_drawn && s < drawn_end ? Narrow::lane_mask(narrow_live) : Narrow::zero();
      const unsigned before = narrow_live;
      narrow_live &= ~stage_rejects<Narrow, P<Narrow>, Record>(
          cascade, pass, stages[s], narrow, reinterpret_cast<char *>(pass.masks), record, record);
      if constexpr (Record) record.note_half(before, narrow_live, half);
    }
    live = narrow_live << half;
  }
  return live;
}

// The evaluation of a pass with the planes' lanes Short or Long, with Record also noting how far
// each window got. With Short planes the groups go in pairs (x a multiple of 16): both groups'
// stages as one while both have live lanes, then the one that still has them on its own.
template <template <class> class P, bool Record>
LUMISCOPE_AVX2 void evaluate_with(const CompiledCascade &cascade, const PassView &pass,
                                  Tally &tally) {
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  std::uint64_t weak_evaluations = 0;
  std::uint32_t accepted = 0, rejected = 0;
  constexpr std::size_t lane_bytes = P<Wide>::kLaneBytes;
  constexpr bool pairs = lane_bytes == 2;
  constexpr std::size_t step = pairs ? 16 : 8;
  char *const planes = reinterpret_cast<char *>(pass.planes);
  const std::size_t first_drawn = pass.first_drawn, drawn_end = pass.drawn_end;

  // In bands of rows, down one column of groups after the other: the group's reads and drawing
  // stay within a few blocks of each row.
  for (std::size_t y0 = 0; y0 < pass.rows; y0 += kBandRows) {
    const std::size_t y1 = std::min(pass.rows, y0 + kBandRows);
    for (std::size_t x = 0; x < pass.columns; x += step) {
      const unsigned lanes = static_cast<unsigned>(std::min<std::size_t>(step, pass.columns - x));
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint32_t *ii = pass.integral + y * pass.stride + x;
        const std::uint16_t *ii16 =
            pass.integral16 ? pass.integral16 + y * pass.stride + x : nullptr;
        // Both layouts take 32 bytes of a row of the planes per column (see PassView).
        char *group_planes = planes + (y * pass.plane_blocks * 8 + x) * 32;
        unsigned live = (1u << lanes) - 1;
        LaneRecord record, record_high;
        if constexpr (pairs) {
          Group<Pair> pair{ii, ii16, group_planes, {}};
          std::size_t s = 0;
          for (; s < stage_count && (live & 0xFFu) != 0 && (live & 0xFF00u) != 0; ++s) {
            weak_evaluations += std::uint64_t{stages[s].weak_count} * std::popcount(live);
            pair.live = s >= first_drawn && s < drawn_end ? Pair::lane_mask(live) : Pair::zero();
            const unsigned before = live;
            live &= ~stage_rejects<Pair, P<Pair>, Record>(cascade, pass, stages[s], pair,
                                                          reinterpret_cast<char *>(pass.masks),
                                                          record, record_high);
            if constexpr (Record) {
              record.note(before & 0xFFu, live & 0xFFu);
              record_high.note(before >> 8, live >> 8);
            }
          }
          if (s < stage_count && live != 0) {
            // The second group's lanes are the upper half of the same blocks.
            const unsigned h = (live & 0xFFu) != 0 ? 0 : 8;
            live = evaluate_group<P, Record>(
                       cascade, pass, s, live >> h,
                       Group<Wide>{
                           ii + h, ii16 ? ii16 + h : nullptr, group_planes + h * lane_bytes, {}},
                       h == 0 ? record : record_high, weak_evaluations)
                   << h;
          }
        } else {
          live = evaluate_group<P, Record>(cascade, pass, 0, live,
                                           Group<Wide>{ii, ii16, group_planes, {}}, record,
                                           weak_evaluations);
        }
        const unsigned passed = static_cast<unsigned>(std::popcount(live));
        accepted += passed;
        rejected += lanes - passed;
        if constexpr (Record) {
          const std::size_t at = y * pass.record_stride + x;
          const unsigned low = std::min(lanes, 8u);
          record.store(low, pass.record_stages + at,
                       pass.record_scores ? pass.record_scores + at : nullptr);
          if (lanes > 8) {
            record_high.store(lanes - 8, pass.record_stages + at + 8,
                              pass.record_scores ? pass.record_scores + at + 8 : nullptr);
          }
        }
      }
    }
  }
  tally.accepted += accepted;
  tally.rejected += rejected;
  tally.weak_evaluations += weak_evaluations;
}

}  // namespace

LUMISCOPE_AVX2 void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  if (pass.record_stages) {
    if (pass.short_planes) {
      evaluate_with<Short, true>(cascade, pass, tally);
    } else {
      evaluate_with<Long, true>(cascade, pass, tally);
    }
  } else if (pass.short_planes) {
    evaluate_with<Short, false>(cascade, pass, tally);
  } else {
    evaluate_with<Long, false>(cascade, pass, tally);
  }
}

}  // namespace lumiscope::fast::avx2
