// The window kernel written once with Highway and compiled for each of its targets.
//
// Per lane the arithmetic is that of the portable kernel (portable/window_kernel.cpp): 32-bit
// corner sums for exact features, compared as signed values with the integer threshold; the
// float64 formula otherwise, each rectangle's product and sum rounded on their own (no fused
// multiply-add), `value < threshold` as an ordered compare (false on NaN: the second leaf,
// drawn); leaf values added into a float64 stage sum in weak-classifier order, and
// `threshold > sum` as an ordered compare (false on NaN: the stage passes). A lane is live from
// its first stage until a stage rejects it; only live lanes draw, count and move their record.
//
// Targets with vectors of a size known when compiling and float64 lanes (AVX2, SSE4, SSSE3,
// NEON), and WebAssembly's SIMD128, take groups of windows: as many horizontally adjacent windows
// as a vector has 32-bit lanes (8 on AVX2, 4 on the others), their float64 lanes in two halves. A
// group stops at the first stage after which no lane is live, and goes on with half vectors once
// its live lanes are all in one half of it. It draws into the planes (PassView), which merge_planes
// then adds into the difference array. With eight lanes and 16-bit planes, two neighbouring groups
// are evaluated as a pair while both have live lanes, and draw their sixteen lanes with one
// addition per corner: the stores of the drawing bound the kernel. Weak classifiers whose value
// always fits 16 bits read a 16-bit copy of the integral image, sixteen windows per load
// (shaped_run16). The masks of `below` are stored as 16-bit lanes. The lanes are in
// window_lanes.inl, the runs of weak classifiers in window_runs.inl, the simple form (below) in
// window_simple.inl; here the stages of a group, the order of the groups of a pass and the merge
// of the planes.
//
// SVE's vectors have no size known when compiling (and cannot be kept in a group's structs): on
// aarch64 this kernel is built for NEON alone, which SVE processors run too, and whose groups of
// four windows are several times as fast as as many windows as a vector has float64 lanes (SSE4's
// groups of four against the simple form: bench/highway_window.cpp). Highway's scalar form
// (one lane) takes the simple form: as many windows as a vector has float64 lanes, drawing
// straight into the difference array (its merge_planes does nothing). WebAssembly's SIMD128 has
// no float64 operations in Highway 1.0.3: its groups of four do their float64 parts with
// WebAssembly's own f64x2 operations (F64 in window_lanes.inl). Targets with neither run the
// portable kernel.
#if defined(__aarch64__) && !defined(HWY_DISABLED_TARGETS)
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sweepview/fast/hwy/window_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

HWY_BEFORE_NAMESPACE();
namespace lumiscope::fast::highway::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Targets whose vectors have a size known when compiling, of 32 bytes at most, with float64
// lanes, take groups (the planes' layout has room for groups of eight windows at most).
#define LUMISCOPE_WINDOW_GROUPS                                          \
  ((HWY_HAVE_FLOAT64 || HWY_TARGET == HWY_WASM) && !HWY_HAVE_SCALABLE && \
   HWY_TARGET != HWY_SCALAR && HWY_MAX_BYTES <= 32)

#if LUMISCOPE_WINDOW_GROUPS

namespace {

// Widths, planes, loads and stores; the runs of weak classifiers (once per target, so no include
// guard).
#include "sweepview/fast/hwy/window_lanes.inl"  // NOLINT(build/include)
#include "sweepview/fast/hwy/window_runs.inl"   // NOLINT(build/include)

// How far each lane of a group got, for the pass's record: the stages it passed (32-bit lanes)
// and the sum of the last stage evaluated on it (float64, the group's halves in scores_low and
// scores_high). stage_rejects leaves each stage's sums in sums_low and sums_high (a half group's
// lanes in sums_low).
struct LaneRecord {
  hn::Vec<D32> stages;
  F64::V scores_low, scores_high;
  F64::V sums_low, sums_high;

  // Written out: an implicit constructor would not be compiled for the target.
  HWY_INLINE LaneRecord()
      : stages(hn::Zero(D32())),
        scores_low(F64::zero()),
        scores_high(F64::zero()),
        sums_low(F64::zero()),
        sums_high(F64::zero()) {}

  // After a stage of the whole group, evaluated on the lanes `before`, of which `after` passed.
  HWY_INLINE void note(unsigned before, unsigned after) {
    stages = hn::Sub(stages, Wide::lane_mask(after));  // all ones is -1
    const hn::Vec<D32> b = Wide::lane_mask(before);
    scores_low = F64::select(F64::wide_mask(chunk(b, 0)), sums_low, scores_low);
    scores_high = F64::select(F64::wide_mask(chunk(b, 1)), sums_high, scores_high);
  }

  // After a stage of the half from lane `half` (0 or kHalfLanes), with its lanes' bits from
  // there.
  HWY_INLINE void note_half(unsigned before, unsigned after, unsigned half) {
    stages = hn::Sub(stages, Wide::lane_mask(after << half));
    const F64::M b = F64::wide_mask(Narrow::lane_mask(before));
    if (half == 0) {
      scores_low = F64::select(b, sums_low, scores_low);
    } else {
      scores_high = F64::select(b, sums_low, scores_high);
    }
  }

  // The first `lanes` lanes' stages and scores.
  HWY_INLINE void store(unsigned lanes, std::uint32_t *out_stages, double *out_scores) const {
    if (lanes == kLanes) {
      hn::StoreU(stages, D32(), reinterpret_cast<std::int32_t *>(out_stages));
      if (out_scores) {
        F64::storeu(out_scores, scores_low);
        F64::storeu(out_scores + kHalfLanes, scores_high);
      }
      return;
    }
    HWY_ALIGN std::uint32_t s[kLanes];
    HWY_ALIGN double d[kLanes];
    hn::Store(stages, D32(), reinterpret_cast<std::int32_t *>(s));
    F64::store(d, scores_low);
    F64::store(d + kHalfLanes, scores_high);
    std::copy(s, s + lanes, out_stages);
    if (out_scores) std::copy(d, d + lanes, out_scores);
  }
};

// One stage for a group: its runs, then the leaf values in stage order. Gives the lanes the stage
// sum rejects, as bits, and with Record the lanes' stage sums in `record` (a pair's second group's
// in `record_high`).
template <class W, class P, bool Record>
HWY_INLINE unsigned stage_rejects(const CompiledCascade &cascade, const PassView &pass,
                                  const CompiledCascade::Stage &stage, const Group<W> &group,
                                  std::int16_t *masks, LaneRecord &record,
                                  LaneRecord &record_high) {
  const CompiledCascade::Run *runs = cascade.runs().data() + stage.first_run;
  for (std::uint32_t r = 0; r < stage.run_count; ++r) {
    dispatch_run<W, P>(std::make_integer_sequence<std::uint32_t, kWidestExactRun>{}, cascade, pass,
                       runs[r], group, masks);
  }
  const CompiledCascade::Leaves *leaves = cascade.leaves().data() + stage.first_weak;
  constexpr unsigned chunks = W::kChunks;
  F64::V sums[chunks];
  for (unsigned q = 0; q < chunks; ++q) sums[q] = F64::zero();
  // Per chunk of the lanes, the leaf values added in stage order (the chunks' chains of
  // additions side by side).
  const std::int16_t *mask = masks;
  for (std::uint32_t k = 0; k < stage.weak_count; ++k, mask += W::kLanes) {
    const F64::V leaf_above = F64::set(leaves[k].above);
    const F64::V leaf_below = F64::set(leaves[k].below);
#pragma GCC unroll 4
    for (unsigned q = 0; q < chunks; ++q) {
      const F64::M below = F64::mask_of_below(mask + W::kChunkAt[q]);
      sums[q] = F64::add(sums[q], F64::select(below, leaf_below, leaf_above));
    }
  }
  if constexpr (Record) {
    record.sums_low = sums[0];
    if constexpr (chunks >= 2) record.sums_high = sums[1];
    if constexpr (chunks == 4) {
      record_high.sums_low = sums[2];
      record_high.sums_high = sums[3];
    }
  }
  const F64::V threshold = F64::set(stage.threshold);
  unsigned rejecting = 0;
#pragma GCC unroll 4
  for (unsigned q = 0; q < chunks; ++q) {
    rejecting |= F64::bits_of(F64::gt(threshold, sums[q])) << (kHalfLanes * q);
  }
  return rejecting;
}

// Rows of groups per band: the planes a band's columns draw into stay in the second-level cache
// while the next columns add to the same blocks.
constexpr std::size_t kBandRows = 64;

constexpr unsigned kLowHalf = (1u << kHalfLanes) - 1;
constexpr unsigned kGroupBits = (1u << kLanes) - 1;

// The stages from s on for a group whose `live` lanes are live: all lanes while live lanes are in
// both halves, then the half that has them. Gives the lanes that passed every stage. Lanes of
// stages that are not drawn draw nothing (their drawn mask is zero).
template <template <class> class P, bool Record>
HWY_INLINE unsigned evaluate_group(const CompiledCascade &cascade, const PassView &pass,
                                   std::size_t s, unsigned live, Group<Wide> group,
                                   LaneRecord &record, std::uint64_t &weak_evaluations) {
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  const std::size_t first_drawn = pass.first_drawn, drawn_end = pass.drawn_end;
  std::int16_t *const masks = reinterpret_cast<std::int16_t *>(pass.masks);
  for (; s < stage_count && (live & kLowHalf) != 0 && (live >> kHalfLanes) != 0; ++s) {
    weak_evaluations += std::uint64_t{stages[s].weak_count} * std::popcount(live);
    group.live = s >= first_drawn && s < drawn_end ? Wide::lane_mask(live) : Wide::zero();
    const unsigned before = live;
    live &= ~stage_rejects<Wide, P<Wide>, Record>(cascade, pass, stages[s], group, masks, record,
                                                  record);
    if constexpr (Record) record.note(before, live);
  }
  if (s < stage_count && live != 0) {
    const unsigned half = (live & kLowHalf) != 0 ? 0 : kHalfLanes;
    Group<Narrow> narrow{group.ii + half, group.ii16 ? group.ii16 + half : nullptr,
                         group.planes + half * P<Wide>::kLaneBytes, Narrow::zero()};
    unsigned narrow_live = live >> half;
    for (; s < stage_count && narrow_live != 0; ++s) {
      weak_evaluations += std::uint64_t{stages[s].weak_count} * std::popcount(narrow_live);
      narrow.live =
          s >= first_drawn && s < drawn_end ? Narrow::lane_mask(narrow_live) : Narrow::zero();
      const unsigned before = narrow_live;
      narrow_live &= ~stage_rejects<Narrow, P<Narrow>, Record>(cascade, pass, stages[s], narrow,
                                                               masks, record, record);
      if constexpr (Record) record.note_half(before, narrow_live, half);
    }
    live = narrow_live << half;
  }
  return live;
}

// The evaluation of a pass with the planes' lanes Short or Long, with Record also noting how far
// each window got. With Short planes the groups go in pairs (x a multiple of 2 x kLanes): both
// groups' stages as one while both have live lanes, then the one that still has them on its own.
template <template <class> class P, bool Record>
void evaluate_with(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  std::uint64_t weak_evaluations = 0;
  std::uint32_t accepted = 0, rejected = 0;
  constexpr std::size_t lane_bytes = P<Wide>::kLaneBytes;
  constexpr bool pairs = lane_bytes == 2;
  constexpr std::size_t step = pairs ? 2 * kLanes : kLanes;
  char *const planes = reinterpret_cast<char *>(pass.planes);
  std::int16_t *const masks = reinterpret_cast<std::int16_t *>(pass.masks);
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
        // Both layouts take 4 x kLanes bytes of a row of the planes per column.
        char *group_planes = planes + (y * pass.stride + x) * (4 * kLanes);
        unsigned live = (1u << lanes) - 1;
        LaneRecord record, record_high;
        if constexpr (pairs) {
          Group<Pair> pair{ii, ii16, group_planes, Pair::zero()};
          std::size_t s = 0;
          for (; s < stage_count && (live & kGroupBits) != 0 && (live >> kLanes) != 0; ++s) {
            weak_evaluations += std::uint64_t{stages[s].weak_count} * std::popcount(live);
            pair.live = s >= first_drawn && s < drawn_end ? Pair::lane_mask(live) : Pair::zero();
            const unsigned before = live;
            live &= ~stage_rejects<Pair, P<Pair>, Record>(cascade, pass, stages[s], pair, masks,
                                                          record, record_high);
            if constexpr (Record) {
              record.note(before & kGroupBits, live & kGroupBits);
              record_high.note(before >> kLanes, live >> kLanes);
            }
          }
          if (s < stage_count && live != 0) {
            // The second group's lanes are the upper half of the same blocks.
            const unsigned h = (live & kGroupBits) != 0 ? 0 : kLanes;
            live =
                evaluate_group<P, Record>(cascade, pass, s, live >> h,
                                          Group<Wide>{ii + h, ii16 ? ii16 + h : nullptr,
                                                      group_planes + h * lane_bytes, Wide::zero()},
                                          h == 0 ? record : record_high, weak_evaluations)
                << h;
          }
        } else {
          live = evaluate_group<P, Record>(cascade, pass, 0, live,
                                           Group<Wide>{ii, ii16, group_planes, Wide::zero()},
                                           record, weak_evaluations);
        }
        const unsigned passed = static_cast<unsigned>(std::popcount(live));
        accepted += passed;
        rejected += lanes - passed;
        if constexpr (Record) {
          const std::size_t at = y * pass.record_stride + x;
          const unsigned low = std::min(lanes, kLanes);
          record.store(low, pass.record_stages + at,
                       pass.record_scores ? pass.record_scores + at : nullptr);
          if (lanes > kLanes) {
            record_high.store(lanes - kLanes, pass.record_stages + at + kLanes,
                              pass.record_scores ? pass.record_scores + at + kLanes : nullptr);
          }
        }
      }
    }
  }
  tally.accepted += accepted;
  tally.rejected += rejected;
  tally.weak_evaluations += weak_evaluations;
}

// Whether the planes of a pass have 16-bit lanes here.
bool short_planes(const PassView &pass) { return kShortPlanes && pass.short_planes; }

}  // namespace

void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  if constexpr (kShortPlanes) {
    if (short_planes(pass)) {
      if (pass.record_stages) {
        evaluate_with<Short, true>(cascade, pass, tally);
      } else {
        evaluate_with<Short, false>(cascade, pass, tally);
      }
      return;
    }
  }
  if (pass.record_stages) {
    evaluate_with<Long, true>(cascade, pass, tally);
  } else {
    evaluate_with<Long, false>(cascade, pass, tally);
  }
}

void merge_planes(const PassView &pass, std::size_t rows) {
  const D32 d;
  // Locals, so that the stores below need not be assumed to change them.
  const std::size_t stride = pass.stride, difference_stride = pass.difference_stride;
  std::uint32_t *const differences = pass.difference;
  char *const planes = reinterpret_cast<char *>(pass.planes);
  const bool short_lanes = short_planes(pass);
  for (std::size_t a = 0; a < rows; ++a) {
    std::int32_t *difference =
        reinterpret_cast<std::int32_t *>(differences + a * difference_stride);
    // A row of the planes: 4 x kLanes bytes per column of the integral image's row.
    char *row = planes + a * stride * 4 * kLanes;
    if (short_lanes) {
      // Twice kLanes planes of twice kLanes 16-bit lanes per block of as many columns; the lanes
      // hold their sums exactly as signed values.
      const hn::Repartition<std::int16_t, D32> d16;
      const hn::Half<decltype(d16)> dh16;
      constexpr std::size_t width = 2 * kLanes;
      const std::size_t blocks = stride / width;
      auto *lanes16 = reinterpret_cast<std::int16_t *>(row);
      for (std::size_t r = 0; r < width; ++r) {
        for (std::size_t b = 0; b < blocks; ++b) {
          std::int16_t *at = lanes16 + (b * width + r) * width;
          const auto lanes = hn::Load(d16, at);
          hn::Store(hn::Zero(d16), d16, at);
          std::int32_t *target = difference + width * b + r;
          hn::StoreU(hn::Add(hn::LoadU(d, target), hn::PromoteTo(d, hn::LowerHalf(dh16, lanes))), d,
                     target);
          hn::StoreU(
              hn::Add(hn::LoadU(d, target + kLanes), hn::PromoteTo(d, hn::UpperHalf(dh16, lanes))),
              d, target + kLanes);
        }
      }
      continue;
    }
    // One plane at a time, so that consecutive additions go to disjoint columns.
    const std::size_t blocks = stride / kLanes;
    auto *lanes32 = reinterpret_cast<std::int32_t *>(row);
    for (std::size_t r = 0; r < kLanes; ++r) {
      for (std::size_t b = 0; b < blocks; ++b) {
        std::int32_t *target = difference + kLanes * b + r;
        std::int32_t *at = lanes32 + (b * kLanes + r) * kLanes;
        const auto lanes = hn::Load(d, at);
        hn::Store(hn::Zero(d), d, at);
        hn::StoreU(hn::Add(hn::LoadU(d, target), lanes), d, target);
      }
    }
  }
}

#elif HWY_HAVE_FLOAT64

// The simple form, one window per float64 lane.
#include "sweepview/fast/hwy/window_simple.inl"  // NOLINT(build/include)

#else  // no float64 lanes on this target: the stage sums one window at a time

void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  portable::evaluate(cascade, pass, tally);
}

void merge_planes(const PassView &, std::size_t) {}

#endif
#undef LUMISCOPE_WINDOW_GROUPS

// The target this unit's dispatch chose, for the tests.
std::int64_t window_target() { return HWY_TARGET; }

}  // namespace lumiscope::fast::highway::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumiscope::fast::highway {

HWY_EXPORT(evaluate);
HWY_EXPORT(merge_planes);
HWY_EXPORT(window_target);

void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  HWY_DYNAMIC_DISPATCH(evaluate)(cascade, pass, tally);
}

void merge_planes(const PassView &pass, std::size_t rows) {
  HWY_DYNAMIC_DISPATCH(merge_planes)(pass, rows);
}

std::int64_t window_dispatched_target() { return HWY_DYNAMIC_DISPATCH(window_target)(); }

std::int64_t window_compiled_targets() { return HWY_TARGETS; }

}  // namespace lumiscope::fast::highway
#endif  // HWY_ONCE
