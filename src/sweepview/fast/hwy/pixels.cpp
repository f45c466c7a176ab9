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
    return hn::Mul(hn::ConvertTo(df, hn::BitCast(di, hn::TableLookupBytesOr0(bytes, mask))),
                   weight);
  };
  for (; 3 * i + 4 * lanes <= 3 * count; i += lanes) {
    const auto words = hn::BitCast(du, hn::LoadU(dbytes, rgb + 3 * i));
    const auto bytes = hn::BitCast(dbytes, hn::TableLookupLanes(words, blocks));
    const auto level =
        hn::Add(hn::Add(channel(bytes, red, weight_red), channel(bytes, green, weight_green)),
                channel(bytes, blue, weight_blue));
    // Levels lie in 0 .. 255.00002: truncated, they are saturating_cast's byte.
    hn::StoreU(hn::U8FromU32(hn::BitCast(du, hn::ConvertTo(di, level))), d8, out + i);
  }
#endif
  portable::grey(rgb + 3 * i, count - i, out + i);
}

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
