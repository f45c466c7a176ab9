// The grey conversion written once with Highway and compiled for each of its targets: every pixel
// gets the float32 products, sums and truncation of grey_levels ((R wR + G wG) + B wB, each
// product and each sum rounded on its own: no fused multiply-add).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sweepview/fast/hwy/pixels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "base/image.hpp"
#include "core/targets.hpp"

HWY_BEFORE_NAMESPACE();
namespace lumiscope::fast::highway::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#include "sweepview/fast/hwy/lookups.inl"  // NOLINT(build/include)

#if HWY_TARGET != HWY_SCALAR
// Channel c of the four pixels of a 128-bit block (its bytes 0-11) in the low byte of each
// 32-bit lane, the other bytes zero.
template <class D8>
HWY_INLINE hn::Vec<D8> channel_bytes(D8 d8, int c) {
  alignas(16) std::uint8_t mask[16];
  for (int k = 0; k < 4; ++k) {
    mask[4 * k] = static_cast<std::uint8_t>(3 * k + c);
    mask[4 * k + 1] = mask[4 * k + 2] = mask[4 * k + 3] = 0x80;
  }
  return hn::LoadDup128(d8, mask);
}
#endif

// A vector of 32-bit lanes per step, four pixels in each 128-bit block: the step's bytes loaded
// as words, and block b given words 3b .. 3b + 3, its four pixels and four bytes after them. The
// load reaches a vector's bytes from the step's first pixel, so the steps stop where that would
// pass the last pixel, and the portable kernel converts the pixels after them.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3 || \
    HWY_TARGET == HWY_NEON || HWY_TARGET == HWY_WASM
#define LUMISCOPE_GREY_IN_PAIRS 1
// The vectors of 128 or 256 bits whose narrowing of two vectors of 32-bit lanes to one of 16-bit
// lanes packs each 128-bit block of the first and then the same block of the second (x86's packs,
// and the one block of NEON and WebAssembly): the grey levels of two vectors of pixels at a time,
// stored at once. Vector a's block k holds pixels 8k .. 8k + 3 of the step, vector b's block k the
// four after them, so that the packed levels come out in pixel order; each block is loaded from its
// pixels (bytes 24k and 24k + 12 of the step). A level (0 .. 255.00002) is truncated by truncate().
// The integer parts of levels in 0 .. 255.00002. On x86 the conversion instruction alone: no lane
// is out of its range, and Highway's ConvertTo adds a fix-up for lanes that are (five more
// instructions, or three for a floor plus 2^23 whose low byte is the integer: 1.17 times the
// conversion's time in bench/highway.cpp). NEON's conversion is ConvertTo itself.
template <class DI, class VF>
HWY_INLINE hn::Vec<DI> truncate(DI di, VF level) {
#if HWY_TARGET == HWY_AVX2
  (void)di;
  return hn::Vec<DI>{_mm256_cvttps_epi32(level.raw)};
#elif HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3
  (void)di;
  return hn::Vec<DI>{_mm_cvttps_epi32(level.raw)};
#else
  return hn::ConvertTo(di, level);
#endif
}

template <class D8>
HWY_INLINE hn::Vec<D8> load_blocks(D8 d8, const std::uint8_t *p) {
#if HWY_TARGET == HWY_AVX2
  const hn::Half<D8> dhalf;
  return hn::Combine(d8, hn::LoadU(dhalf, p + 24), hn::LoadU(dhalf, p));
#else
  return hn::LoadU(d8, p);
#endif
}

void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  const hn::ScalableTag<std::uint32_t> du;
  const hn::RebindToSigned<decltype(du)> di;
  const hn::RebindToFloat<decltype(du)> df;
  const hn::Repartition<std::uint8_t, decltype(du)> dbytes;
  const hn::Repartition<std::int16_t, decltype(du)> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t lanes = hn::Lanes(du);
  const auto red = channel_bytes(dbytes, 0), green = channel_bytes(dbytes, 1);
  const auto blue = channel_bytes(dbytes, 2);
  const auto weight_red = hn::Set(df, grey_weight_red);
  const auto weight_green = hn::Set(df, grey_weight_green);
  const auto weight_blue = hn::Set(df, grey_weight_blue);
  const auto levels = [&](hn::Vec<decltype(dbytes)> bytes) {
    const auto channel = [&](hn::Vec<decltype(dbytes)> mask, hn::Vec<decltype(df)> weight) {
      return hn::Mul(hn::ConvertTo(df, hn::BitCast(di, lookup_bytes_or0(bytes, mask))), weight);
    };
    const auto level = hn::Add(hn::Add(channel(red, weight_red), channel(green, weight_green)),
                               channel(blue, weight_blue));
    return truncate(di, level);
  };
  std::size_t i = 0;
  // A step reads 4 bytes past its 6 x lanes.
  for (; 3 * i + 6 * lanes + 4 <= 3 * count; i += 2 * lanes) {
    const std::uint8_t *p = rgb + 3 * i;
    const auto a = levels(load_blocks(dbytes, p));
    const auto b = levels(load_blocks(dbytes, p + 12));
    hn::StoreU(hn::DemoteTo(d8, hn::ReorderDemote2To(d16, a, b)), d8, out + i);
  }
  portable::grey(rgb + 3 * i, count - i, out + i);
}
#endif

#if !defined(LUMISCOPE_GREY_IN_PAIRS)
void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint32_t> du;
  const hn::RebindToSigned<decltype(du)> di;
  const hn::RebindToFloat<decltype(du)> df;
  const hn::Repartition<std::uint8_t, decltype(du)> dbytes;
  const hn::Rebind<std::uint8_t, decltype(du)> d8;
  const std::size_t lanes = hn::Lanes(du);
  const auto lane = hn::Iota(du, 0);
  const auto blocks = hn::IndicesFromVec(
      du,
      hn::Add(hn::Mul(hn::ShiftRight<2>(lane), hn::Set(du, 3u)), hn::And(lane, hn::Set(du, 3u))));
  const auto red = channel_bytes(dbytes, 0), green = channel_bytes(dbytes, 1);
  const auto blue = channel_bytes(dbytes, 2);
  const auto weight_red = hn::Set(df, grey_weight_red);
  const auto weight_green = hn::Set(df, grey_weight_green);
  const auto weight_blue = hn::Set(df, grey_weight_blue);
  const auto channel = [&](hn::Vec<decltype(dbytes)> bytes, hn::Vec<decltype(dbytes)> mask,
                           hn::Vec<decltype(df)> weight) {
    return hn::Mul(hn::ConvertTo(df, hn::BitCast(di, lookup_bytes_or0(bytes, mask))), weight);
  };
  for (; 3 * i + 4 * lanes <= 3 * count; i += lanes) {
    const auto words = hn::BitCast(du, hn::LoadU(dbytes, rgb + 3 * i));
    const auto bytes = hn::BitCast(dbytes, lookup_lanes(words, blocks));
    const auto level =
        hn::Add(hn::Add(channel(bytes, red, weight_red), channel(bytes, green, weight_green)),
                channel(bytes, blue, weight_blue));
    // Levels lie in 0 .. 255.00002: truncated, they are saturating_cast's byte.
    hn::StoreU(hn::U8FromU32(hn::BitCast(du, hn::ConvertTo(di, level))), d8, out + i);
  }
#endif
  portable::grey(rgb + 3 * i, count - i, out + i);
}
#endif
#undef LUMISCOPE_GREY_IN_PAIRS

}  // namespace lumiscope::fast::highway::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumiscope::fast::highway {

HWY_EXPORT(grey);

void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  HWY_DYNAMIC_DISPATCH(grey)(rgb, count, out);
}

}  // namespace lumiscope::fast::highway
#endif  // HWY_ONCE
