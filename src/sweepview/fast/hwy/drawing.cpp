// The drawing steps written once with Highway and compiled for each of its targets: the frame's
// drawing from its difference array with its extremes, and the drawing's levels. Every target
// gives the bytes of the portable kernels (portable/drawing.cpp): the sums wrap modulo 2^32 in
// any order, and the levels take the same quotients.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sweepview/fast/hwy/drawing.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/targets.hpp"

HWY_BEFORE_NAMESPACE();
namespace lumiscope::fast::highway::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#include "sweepview/fast/hwy/lookups.inl"  // NOLINT(build/include)

// x plus, in each lane i, lane span - 1 of x's group of 2 x span lanes where i lies in the upper
// half of the group, else 0: if x's groups of span lanes hold their running sums, the result's
// groups of 2 x span lanes hold theirs. The lane indices and the mask are made where they are used
// (constants once the vector length is known), not kept: SVE's vectors cannot be members.
template <class D, class V>
HWY_INLINE V carry_up(D d, V x, std::size_t span) {
  const hn::RebindToSigned<D> di;
  const auto lane = hn::Iota(di, 0);
  const auto group = hn::Set(di, static_cast<std::int32_t>(2 * span - 1));
  const auto before = hn::Set(di, static_cast<std::int32_t>(span - 1));
  const auto indices = hn::IndicesFromVec(d, hn::Add(hn::AndNot(group, lane), before));
  const auto upper = hn::RebindMask(d, hn::Gt(hn::And(lane, group), before));
  return hn::Add(x, hn::IfThenElseZero(upper, lookup_lanes(x, indices)));
}

// The running sums of the lanes of x, wrapping. Within a 128-bit block, lane shifts; across
// blocks, carry_up with spans of 4, 8, ... lanes, `steps` of them.
template <class D, class V>
HWY_INLINE V running_sums(D d, V x, std::size_t steps) {
#if HWY_TARGET != HWY_SCALAR
  x = hn::Add(x, hn::ShiftLeftLanes<1>(d, x));
  x = hn::Add(x, hn::ShiftLeftLanes<2>(d, x));
#endif
  for (std::size_t s = 0; s < steps; ++s) x = carry_up(d, x, std::size_t{4} << s);
  return x;
}

void finish(const std::uint32_t *difference, std::size_t width, std::size_t height,
            std::uint32_t *drawing, std::int32_t &max, std::int32_t &min) {
  hn::ScalableTag<std::uint32_t> du;
  const hn::RebindToSigned<decltype(du)> di;
  using VU = hn::Vec<decltype(du)>;
  const std::size_t lanes = hn::Lanes(du);
  // The blocks of four lanes joined two, four, ... at a time (none on 128-bit vectors).
  std::size_t steps = 0;
  for (std::size_t s = 4; s < lanes; s *= 2) ++steps;
  const auto broadcast_last = hn::IndicesFromVec(du, hn::Set(du, std::uint32_t(lanes - 1)));
  auto vmax = hn::Set(di, std::numeric_limits<std::int32_t>::min());
  auto vmin = hn::Set(di, std::numeric_limits<std::int32_t>::max());
  std::int32_t smax = std::numeric_limits<std::int32_t>::min();
  std::int32_t smin = std::numeric_limits<std::int32_t>::max();
  const std::size_t stride = width + 1;
  for (std::size_t j = 0; j < height; ++j) {
    const std::uint32_t *d = difference + j * stride;
    std::uint32_t *out = drawing + j * width;
    const std::uint32_t *above = j == 0 ? nullptr : out - width;
    // The sum of the row before the lanes: it grows by each vector's own total, so that one
    // addition per vector waits on the vectors before.
    VU carry = hn::Zero(du);
    std::size_t i = 0;
    for (; i + lanes <= width; i += lanes) {
      VU x = running_sums(du, hn::LoadU(du, d + i), steps);
      const VU own_total = lookup_lanes(x, broadcast_last);
      x = hn::Add(x, carry);
      carry = hn::Add(carry, own_total);
      if (above) x = hn::Add(x, hn::LoadU(du, above + i));
      hn::StoreU(x, du, out + i);
      vmax = hn::Max(vmax, hn::BitCast(di, x));
      vmin = hn::Min(vmin, hn::BitCast(di, x));
    }
    std::uint32_t run = hn::GetLane(carry);
    for (; i < width; ++i) {
      run += d[i];
      out[i] = above ? above[i] + run : run;
      const std::int32_t v = static_cast<std::int32_t>(out[i]);
      smax = std::max(smax, v);
      smin = std::min(smin, v);
    }
  }
  max = std::max(smax, hn::GetLane(hn::MaxOfLanes(di, vmax)));
  min = std::min(smin, hn::GetLane(hn::MinOfLanes(di, vmin)));
}

// min((v - shift) / divisor, 255) truncated, with the division replaced as in the AVX2 kernel:
// the difference, a 32-bit unsigned value, becomes a double exactly (its top bit flipped, as a
// signed value, plus 2^31), times `reciprocal`, the double just above 1 / divisor. That product is
// at least the quotient, so a whole quotient is not truncated below itself, and exceeds it by less
// than 2^-41 while the quotient is at most 256, whereas a quotient that is not whole lies at least
// 1 / divisor >= 2^-24 below the next integer (divisor <= 2^24: level_divisor). Truncated, the
// product is therefore the quotient's integer part, and quotients past 255 stay past it.
void levels(const std::uint32_t *drawing, std::size_t count, std::uint32_t min, double divisor,
            std::uint8_t *out) {
  std::size_t k = 0;
  if (divisor == 1.0) {
    const hn::ScalableTag<std::uint32_t> du;
    const hn::Rebind<std::uint8_t, decltype(du)> d8;
    const std::size_t lanes = hn::Lanes(du);
    const auto shift = hn::Set(du, min);
    const auto top = hn::Set(du, 255u);
    for (; k + lanes <= count; k += lanes) {
      const auto v = hn::Min(hn::Sub(hn::LoadU(du, drawing + k), shift), top);
      hn::StoreU(hn::U8FromU32(v), d8, out + k);
    }
  } else {
#if HWY_HAVE_FLOAT64
    const hn::ScalableTag<double> df;
    const hn::Rebind<std::uint32_t, decltype(df)> du;
    const hn::Rebind<std::int32_t, decltype(df)> di;
    const std::size_t lanes = hn::Lanes(df);
    const auto shift = hn::Set(du, min);
    const auto flip = hn::Set(du, 0x80000000u);
    const auto half_range = hn::Set(df, 2147483648.0);
    const auto reciprocal = hn::Set(df, std::nextafter(1.0 / divisor, 2.0));
    // Quotients past 255 become 255 as they are narrowed: each narrowing saturates.
    const auto quotients = [&](const std::uint32_t *p) {
      const auto v = hn::BitCast(di, hn::Xor(hn::Sub(hn::LoadU(du, p), shift), flip));
      return hn::DemoteTo(di, hn::Mul(hn::Add(hn::PromoteTo(df, v), half_range), reciprocal));
    };
#if HWY_TARGET == HWY_SCALAR
    const hn::Rebind<std::uint8_t, decltype(df)> d8;
    for (; k + lanes <= count; k += lanes) {
      hn::StoreU(hn::DemoteTo(d8, quotients(drawing + k)), d8, out + k);
    }
#else
    // Two vectors of quotients narrowed to 16 bits, joined, and narrowed to bytes: one store
    // takes both.
    const hn::Rebind<std::int16_t, decltype(di)> d16;
    const hn::Twice<decltype(d16)> d16x2;
    const hn::Rebind<std::uint8_t, decltype(d16x2)> d8;
#if HWY_TARGET == HWY_AVX2
    // Where the quotients are whole 128-bit vectors, x86's packs narrow both at once, the first
    // vector's lanes first.
    const hn::Repartition<std::int16_t, decltype(di)> dpair;
    for (; k + 2 * lanes <= count; k += 2 * lanes) {
      const auto pair =
          hn::ReorderDemote2To(dpair, quotients(drawing + k), quotients(drawing + k + lanes));
      hn::StoreU(hn::DemoteTo(d8, pair), d8, out + k);
    }
#else
    for (; k + 2 * lanes <= count; k += 2 * lanes) {
      const auto low = hn::DemoteTo(d16, quotients(drawing + k));
      const auto high = hn::DemoteTo(d16, quotients(drawing + k + lanes));
      hn::StoreU(hn::DemoteTo(d8, hn::Combine(d16x2, high, low)), d8, out + k);
    }
#endif
#endif
#elif HWY_TARGET == HWY_WASM
    // Highway 1.0.3 has no float64 lanes here: WebAssembly's own f64x2 operations. The difference
    // becomes a double as the unsigned value it is, and the truncation saturates at 2^31 - 1, as
    // the demotion above does.
    const v128_t shift = wasm_i32x4_splat(static_cast<std::int32_t>(min));
    const v128_t reciprocal = wasm_f64x2_splat(std::nextafter(1.0 / divisor, 2.0));
    const auto quotients = [&](const std::uint32_t *p) {
      const v128_t v = wasm_i32x4_sub(wasm_v128_load(p), shift);
      const v128_t low = wasm_i32x4_trunc_sat_f64x2_zero(
          wasm_f64x2_mul(wasm_f64x2_convert_low_u32x4(v), reciprocal));
      const v128_t high = wasm_i32x4_trunc_sat_f64x2_zero(wasm_f64x2_mul(
          wasm_f64x2_convert_low_u32x4(wasm_i32x4_shuffle(v, v, 2, 3, 0, 1)), reciprocal));
      return wasm_i32x4_shuffle(low, high, 0, 1, 4, 5);
    };
    // Sixteen quotients narrowed with saturation to 16 bits and then to bytes: one store.
    for (; k + 16 <= count; k += 16) {
      const v128_t a = wasm_i16x8_narrow_i32x4(quotients(drawing + k), quotients(drawing + k + 4));
      const v128_t b =
          wasm_i16x8_narrow_i32x4(quotients(drawing + k + 8), quotients(drawing + k + 12));
      wasm_v128_store(out + k, wasm_u8x16_narrow_i16x8(a, b));
    }
#endif
  }
  portable::levels(drawing + k, count - k, min, divisor, out + k);
}

// The target this table entry runs, for the tests.
std::int64_t target() { return HWY_TARGET; }

}  // namespace lumiscope::fast::highway::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumiscope::fast::highway {

HWY_EXPORT(finish);
HWY_EXPORT(levels);
HWY_EXPORT(target);

void finish(const std::uint32_t *difference, std::size_t width, std::size_t height,
            std::uint32_t *drawing, std::int32_t &max, std::int32_t &min) {
  HWY_DYNAMIC_DISPATCH(finish)(difference, width, height, drawing, max, min);
}

void levels(const std::uint32_t *drawing, std::size_t count, std::uint32_t min, double divisor,
            std::uint8_t *out) {
  HWY_DYNAMIC_DISPATCH(levels)(drawing, count, min, divisor, out);
}

std::int64_t dispatched_target() { return HWY_DYNAMIC_DISPATCH(target)(); }

std::int64_t compiled_targets() { return HWY_TARGETS; }

}  // namespace lumiscope::fast::highway
#endif  // HWY_ONCE
