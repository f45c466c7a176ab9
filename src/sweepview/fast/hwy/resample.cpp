// The two resampling passes written once with Highway and compiled for each of its targets. Every
// output value is summed from 0.0f over its taps in increasing input index with the float32
// products of resample::make_filter's weights (a product, then a sum: no fused multiply-add), and
// turned into a byte as resample::to_level does, so every target gives the portable kernels'
// bytes (portable/resample.cpp).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sweepview/fast/hwy/resample.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/targets.hpp"

HWY_BEFORE_NAMESPACE();
namespace lumiscope::fast::highway::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using resample::Filter;
using resample::Taps;
using resample::to_level;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes are packed into words");

// Levels and packing, rows as floats, byte lookups (once per target, so no include guard).
#include "sweepview/fast/hwy/lookups.inl"          // NOLINT(build/include)
#include "sweepview/fast/hwy/resample_levels.inl"  // NOLINT(build/include)

// The vertical pass holds the source rows under an output row's taps as floats in a ring of about
// this many bytes, the size of the first-level data cache: with many taps it works on fewer
// columns at a time.
constexpr std::size_t kRingBytes = 32 * 1024;
// How far ahead of the row it converts the vertical pass asks for source rows.
constexpr std::size_t kPrefetchRows = 16;
// The ring's rows start on multiples of this many bytes.
constexpr std::size_t kRingAlign = 64;

// One output row of the vertical pass over `columns` columns of the window (the ring's rows under
// it, its first tap's row first, in convert_row_for_packing's order): two runs of four vectors at
// a time, eight chains of additions, so that the adds' latency does not hold the loop up; then a
// run; then the columns after the last run, a vector at a time and one by one.
template <bool kNaN>
HWY_INLINE void vertical_row(const float *const *taps, const float *weights, std::uint32_t count,
                             float weight_sum, std::size_t columns, std::uint8_t *dst) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const std::size_t lanes = hn::Lanes(df);
  const auto store_run = [&](hn::Vec<decltype(du)> packed, std::uint8_t *at) {
#if HWY_TARGET == HWY_SCALAR
    std::uint32_t word;
    hn::StoreU(packed, du, &word);
    std::memcpy(at, &word, sizeof word);
#else
    const hn::Repartition<std::uint8_t, decltype(du)> dbytes;
    hn::StoreU(hn::BitCast(dbytes, packed), dbytes, at);
#endif
  };
  std::size_t x = 0;
  for (; x + 8 * lanes <= columns; x += 8 * lanes) {
    auto t0 = hn::Zero(df), t1 = hn::Zero(df), t2 = hn::Zero(df), t3 = hn::Zero(df);
    auto t4 = hn::Zero(df), t5 = hn::Zero(df), t6 = hn::Zero(df), t7 = hn::Zero(df);
    for (std::uint32_t k = 0; k < count; ++k) {
      const auto w = hn::Set(df, weights[k]);
      const float *p = taps[k] + x;
      t0 = hn::Add(t0, hn::Mul(w, hn::LoadU(df, p)));
      t1 = hn::Add(t1, hn::Mul(w, hn::LoadU(df, p + lanes)));
      t2 = hn::Add(t2, hn::Mul(w, hn::LoadU(df, p + 2 * lanes)));
      t3 = hn::Add(t3, hn::Mul(w, hn::LoadU(df, p + 3 * lanes)));
      t4 = hn::Add(t4, hn::Mul(w, hn::LoadU(df, p + 4 * lanes)));
      t5 = hn::Add(t5, hn::Mul(w, hn::LoadU(df, p + 5 * lanes)));
      t6 = hn::Add(t6, hn::Mul(w, hn::LoadU(df, p + 6 * lanes)));
      t7 = hn::Add(t7, hn::Mul(w, hn::LoadU(df, p + 7 * lanes)));
    }
    store_run(pack4(level_lanes<kNaN>(df, t0, weight_sum), level_lanes<kNaN>(df, t1, weight_sum),
                    level_lanes<kNaN>(df, t2, weight_sum), level_lanes<kNaN>(df, t3, weight_sum)),
              dst + x);
    store_run(pack4(level_lanes<kNaN>(df, t4, weight_sum), level_lanes<kNaN>(df, t5, weight_sum),
                    level_lanes<kNaN>(df, t6, weight_sum), level_lanes<kNaN>(df, t7, weight_sum)),
              dst + x + 4 * lanes);
  }
  if (x + 4 * lanes <= columns) {
    auto t0 = hn::Zero(df), t1 = hn::Zero(df), t2 = hn::Zero(df), t3 = hn::Zero(df);
    for (std::uint32_t k = 0; k < count; ++k) {
      const auto w = hn::Set(df, weights[k]);
      const float *p = taps[k] + x;
      t0 = hn::Add(t0, hn::Mul(w, hn::LoadU(df, p)));
      t1 = hn::Add(t1, hn::Mul(w, hn::LoadU(df, p + lanes)));
      t2 = hn::Add(t2, hn::Mul(w, hn::LoadU(df, p + 2 * lanes)));
      t3 = hn::Add(t3, hn::Mul(w, hn::LoadU(df, p + 3 * lanes)));
    }
    store_run(pack4(level_lanes<kNaN>(df, t0, weight_sum), level_lanes<kNaN>(df, t1, weight_sum),
                    level_lanes<kNaN>(df, t2, weight_sum), level_lanes<kNaN>(df, t3, weight_sum)),
              dst + x);
    x += 4 * lanes;
  }
  for (; x + lanes <= columns; x += lanes) {
    auto t = hn::Zero(df);
    for (std::uint32_t k = 0; k < count; ++k) {
      t = hn::Add(t, hn::Mul(hn::Set(df, weights[k]), hn::LoadU(df, taps[k] + x)));
    }
    store_levels<kNaN>(df, t, weight_sum, dst + x);
  }
  for (; x < columns; ++x) {
    float t = 0.0f;
    for (std::uint32_t k = 0; k < count; ++k) t += weights[k] * taps[k][x];
    dst[x] = to_level(t, weight_sum);
  }
}

// The vertical pass of resample::vertical_pass (output rows first_row .. first_row +
// out.height - 1 of the filter, source columns first_column .. first_column + out.width - 1).
// The columns are taken in strips narrow enough that the source rows under an output row fit the
// ring as floats. Within a strip, source row y sits in slot y % capacity of the ring, capacity
// being the most taps any row has; rows come in increasing order and their windows only move
// down, so each source row is converted once as it enters a window and stays until the window
// has left it.
void resample_vertical(const GreyImage &in, const Filter &filter, ResampleScratch &scratch,
                       GreyImage &out, std::size_t first_column, std::size_t first_row) {
  const hn::ScalableTag<float> df;
  const std::size_t lanes = hn::Lanes(df);
  std::vector<float> &ring = scratch.rows;
  std::vector<const float *> &window = scratch.window;
  const std::size_t width = out.width;
  const std::size_t height = out.height;
  if (width == 0 || height == 0) return;
  const Taps *taps = filter.taps.data() + first_row;
  const bool numbers = sums_are_numbers(filter, first_row, height);
  std::size_t capacity = 0;
  for (std::size_t o = 0; o < height; ++o)
    capacity = std::max<std::size_t>(capacity, taps[o].count);
  // A multiple of the block's columns, or the whole width.
  const std::size_t block = 8 * lanes;
  const std::size_t fit = kRingBytes / sizeof(float) / capacity / block * block;
  const std::size_t strip = std::min(width, std::max(fit, block));
  constexpr std::size_t kAlignFloats = kRingAlign / sizeof(float);
  const std::size_t stride = (strip + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
  ring.resize(capacity * stride + kAlignFloats);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(ring.data());
  float *const slots =
      ring.data() + ((kRingAlign - address % kRingAlign) % kRingAlign) / sizeof(float);
  float *const ring_end = slots + capacity * stride;
  // The slots in ring order twice over, so that the rows of any window follow each other from
  // its first row's slot on.
  window.resize(2 * capacity);
  for (std::size_t k = 0; k < 2 * capacity; ++k) window[k] = slots + k % capacity * stride;
  for (std::size_t x0 = 0; x0 < width; x0 += strip) {
    const std::size_t columns = std::min(strip, width - x0);
    const std::uint8_t *source = in.pixels.data() + first_column + x0;
    std::size_t next = 0;  // the first row not in the ring
    for (std::size_t o = 0; o < height; ++o) {
      const Taps &t = taps[o];
      const std::size_t top = t.left;
      const std::size_t bottom = top + t.count;
      // Rows above the ring's reach have been overwritten, rows between next and the window are
      // not needed.
      if (next < top || next - top > capacity) next = top;
      if (next < bottom) {
        float *slot = slots + next % capacity * stride;
        const std::uint8_t *row = source + next * in.width;
        for (; next < bottom; ++next, row += in.width) {
          if (next + kPrefetchRows < in.height) {
            const std::uint8_t *ahead = row + kPrefetchRows * in.width;
            for (std::size_t c = 0; c < columns; c += 64) hwy::Prefetch(ahead + c);
          }
          convert_row_for_packing(row, columns, slot);
          slot += stride;
          if (slot == ring_end) slot = slots;
        }
      }
      const float *const *rows = window.data() + top % capacity;
      const float *weights = filter.weights.data() + t.first;
      std::uint8_t *dst = out.pixels.data() + o * width + x0;
      if (numbers) {
        vertical_row<false>(rows, weights, t.count, t.weight_sum, columns, dst);
      } else {
        vertical_row<true>(rows, weights, t.count, t.weight_sum, columns, dst);
      }
    }
  }
}

// The rows y0 .. y0 + lanes - 1 of the image as floats, column by column: columns[x * lanes + r]
// is pixel x of row y0 + r; rows past the last row of the image repeat it (every lane of the
// horizontal pass is one row, so the lanes of rows that are not there only give levels that are
// not stored). The bytes of a column's rows are packed into one 32-bit lane (four rows) or a
// pair of them (eight), stored in column order, and converted to floats in that order.
template <class DF>
HWY_INLINE void gather_block(DF df, const GreyImage &in, std::size_t y0,
                             std::vector<float> &columns) {
  const std::size_t lanes = hn::Lanes(df);
  const std::size_t width = in.width;
  const std::size_t rows = std::min<std::size_t>(lanes, in.height - y0);
  columns.resize(width * lanes);
  const std::uint8_t *row[8];
  for (std::size_t r = 0; r < 8; ++r) {
    row[r] = in.pixels.data() + (y0 + std::min(r, rows - 1)) * width;
  }
  float *out = columns.data();
  if (lanes == 1) {
    convert_row(row[0], width, out);
    return;
  }
  std::size_t x = 0;
  if (lanes == 4 || lanes == 8) {
    const hn::ScalableTag<std::uint32_t> du;
    const hn::Rebind<std::uint8_t, decltype(du)> d8;
    const hn::RebindToFloat<decltype(du)> df32;
    const hn::RebindToSigned<decltype(du)> di32;
    const std::size_t step = hn::Lanes(du);
    const auto pack = [&](const std::uint8_t *const *four, std::size_t at) {
      const auto b0 = hn::PromoteTo(du, hn::LoadU(d8, four[0] + at));
      const auto b1 = hn::ShiftLeft<8>(hn::PromoteTo(du, hn::LoadU(d8, four[1] + at)));
      const auto b2 = hn::ShiftLeft<16>(hn::PromoteTo(du, hn::LoadU(d8, four[2] + at)));
      const auto b3 = hn::ShiftLeft<24>(hn::PromoteTo(du, hn::LoadU(d8, four[3] + at)));
      return hn::Or(hn::Or(b0, b1), hn::Or(b2, b3));
    };
    // The bytes of `step` columns, then the same as floats.
    alignas(64) std::uint8_t bytes[2 * HWY_MAX_BYTES];
    for (; x + step <= width; x += step, out += step * lanes) {
#if HWY_TARGET == HWY_WASM
      // Here the compiler makes the conversion of four bytes to floats below one lane at a time:
      // each column's four bytes (one 32-bit lane of the packed rows) are spread to the low
      // bytes of 32-bit lanes by one byte lookup instead, and converted as a vector.
      if (lanes == 4 && step == 4) {
        const hn::Repartition<std::uint8_t, decltype(du)> d16x8;
        alignas(16) static constexpr std::uint8_t kSpread[4][16] = {
            {0, 0x80, 0x80, 0x80, 1, 0x80, 0x80, 0x80, 2, 0x80, 0x80, 0x80, 3, 0x80, 0x80, 0x80},
            {4, 0x80, 0x80, 0x80, 5, 0x80, 0x80, 0x80, 6, 0x80, 0x80, 0x80, 7, 0x80, 0x80, 0x80},
            {8, 0x80, 0x80, 0x80, 9, 0x80, 0x80, 0x80, 10, 0x80, 0x80, 0x80, 11, 0x80, 0x80, 0x80},
            {12, 0x80, 0x80, 0x80, 13, 0x80, 0x80, 0x80, 14, 0x80, 0x80, 0x80, 15, 0x80, 0x80,
             0x80}};
        const auto packed = hn::BitCast(d16x8, pack(row, x));
        for (std::size_t c = 0; c < 4; ++c) {
          const auto spread = lookup_bytes_or0(packed, hn::Load(d16x8, kSpread[c]));
          hn::StoreU(hn::ConvertTo(df32, hn::BitCast(di32, spread)), df32, out + 4 * c);
        }
        continue;
      }
#endif
      if (lanes == 8) {
        hn::StoreInterleaved2(pack(row, x), pack(row + 4, x), du,
                              reinterpret_cast<std::uint32_t *>(bytes));
      } else {
        hn::StoreU(pack(row, x), du, reinterpret_cast<std::uint32_t *>(bytes));
      }
      // step * lanes bytes: whole vectors of floats.
      for (std::size_t b = 0; b < step * lanes; b += step) {
        hn::StoreU(hn::ConvertTo(df32, hn::PromoteTo(di32, hn::LoadU(d8, bytes + b))), df32,
                   out + b);
      }
    }
  }
  for (; x < width; ++x, out += lanes) {
    for (std::size_t r = 0; r < lanes; ++r) out[r] = static_cast<float>(row[r][x]);
  }
}

// Rows: in.width x height becomes out.width x height, a block of rows (one a lane, at most
// eight) at a time. Output columns come eight at a time (ColumnGroups), each group's sums in
// eight vectors whose lanes are the block's rows; their levels, packed four columns to a 32-bit
// lane and the two halves interleaved, are each row's eight bytes. The columns past the last full
// group go one by one.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || \
    HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_NEON ||   \
    HWY_TARGET == HWY_WASM
#define LUMISCOPE_ROWS_FROM_BLOCKS 1
// The eight bytes of each of a block's rows (lanes of 32 bits, four or eight of them: row r's are
// lane r of low, then of high) stored at `at`, one row every `stride` bytes, straight from the
// registers: a row's eight bytes are one 64-bit half of a 128-bit block of low and high
// interleaved (which interleaves within blocks on these targets), so that no row is read back
// from memory (a store of a whole vector read back in pieces waits on the store).
template <class DU, class VU>
HWY_INLINE void store_rows(DU du, VU low, VU high, std::uint8_t *at, std::size_t stride) {
  const hn::Full128<std::uint8_t> dblock;
  const hn::Full64<std::uint8_t> drow;
  const auto pair = [&](hn::Vec<decltype(dblock)> rows, std::uint8_t *p) {
    hn::StoreU(hn::LowerHalf(drow, rows), drow, p);
    hn::StoreU(hn::UpperHalf(drow, rows), drow, p + stride);
  };
  const auto even = hn::InterleaveLower(du, low, high);  // rows 0, 1 (and 4, 5)
  const auto odd = hn::InterleaveUpper(du, low, high);   // rows 2, 3 (and 6, 7)
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  const hn::Full128<std::uint32_t> dhalf;
  pair(hn::BitCast(dblock, hn::LowerHalf(dhalf, even)), at);
  pair(hn::BitCast(dblock, hn::LowerHalf(dhalf, odd)), at + 2 * stride);
  pair(hn::BitCast(dblock, hn::UpperHalf(dhalf, even)), at + 4 * stride);
  pair(hn::BitCast(dblock, hn::UpperHalf(dhalf, odd)), at + 6 * stride);
#else
  pair(hn::BitCast(dblock, even), at);
  pair(hn::BitCast(dblock, odd), at + 2 * stride);
#endif
}
#endif

template <bool kNaN>
void horizontal_pass(const GreyImage &in, const Filter &filter, const ColumnGroups &groups,
                     ResampleScratch &scratch, GreyImage &out) {
  const hn::CappedTag<float, 8> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const std::size_t lanes = hn::Lanes(df);
  constexpr std::size_t kGroupColumns = 8;
  std::vector<float> &columns = scratch.columns;
  const std::size_t new_width = out.width;
  const std::size_t grouped = groups.count.size() * kGroupColumns;
  std::uint8_t *pixels = out.pixels.data();
  alignas(64) std::uint8_t bytes[8 * kGroupColumns];
  for (std::size_t y0 = 0; y0 < in.height; y0 += lanes) {
    const std::size_t rows = std::min<std::size_t>(lanes, in.height - y0);
    gather_block(df, in, y0, columns);
    const float *block = columns.data();
    std::uint8_t *dst = pixels + y0 * new_width;
    for (std::size_t g = 0; g < groups.count.size(); ++g) {
      const std::uint32_t *left = groups.left.data() + g * kGroupColumns;
      const float *p0 = block + left[0] * lanes, *p1 = block + left[1] * lanes;
      const float *p2 = block + left[2] * lanes, *p3 = block + left[3] * lanes;
      const float *p4 = block + left[4] * lanes, *p5 = block + left[5] * lanes;
      const float *p6 = block + left[6] * lanes, *p7 = block + left[7] * lanes;
      const float *w = groups.weights.data() + groups.first[g];
      auto t0 = hn::Zero(df), t1 = hn::Zero(df), t2 = hn::Zero(df), t3 = hn::Zero(df);
      auto t4 = hn::Zero(df), t5 = hn::Zero(df), t6 = hn::Zero(df), t7 = hn::Zero(df);
      const std::size_t end = std::size_t{groups.count[g]} * lanes;
      for (std::size_t k = 0; k < end; k += lanes, w += kGroupColumns) {
        t0 = hn::Add(t0, hn::Mul(hn::Set(df, w[0]), hn::LoadU(df, p0 + k)));
        t1 = hn::Add(t1, hn::Mul(hn::Set(df, w[1]), hn::LoadU(df, p1 + k)));
        t2 = hn::Add(t2, hn::Mul(hn::Set(df, w[2]), hn::LoadU(df, p2 + k)));
        t3 = hn::Add(t3, hn::Mul(hn::Set(df, w[3]), hn::LoadU(df, p3 + k)));
        t4 = hn::Add(t4, hn::Mul(hn::Set(df, w[4]), hn::LoadU(df, p4 + k)));
        t5 = hn::Add(t5, hn::Mul(hn::Set(df, w[5]), hn::LoadU(df, p5 + k)));
        t6 = hn::Add(t6, hn::Mul(hn::Set(df, w[6]), hn::LoadU(df, p6 + k)));
        t7 = hn::Add(t7, hn::Mul(hn::Set(df, w[7]), hn::LoadU(df, p7 + k)));
      }
      const Taps *taps = filter.taps.data() + g * kGroupColumns;
      const auto l0 = level_lanes<kNaN>(df, t0, taps[0].weight_sum);
      const auto l1 = level_lanes<kNaN>(df, t1, taps[1].weight_sum);
      const auto l2 = level_lanes<kNaN>(df, t2, taps[2].weight_sum);
      const auto l3 = level_lanes<kNaN>(df, t3, taps[3].weight_sum);
      const auto l4 = level_lanes<kNaN>(df, t4, taps[4].weight_sum);
      const auto l5 = level_lanes<kNaN>(df, t5, taps[5].weight_sum);
      const auto l6 = level_lanes<kNaN>(df, t6, taps[6].weight_sum);
      const auto l7 = level_lanes<kNaN>(df, t7, taps[7].weight_sum);
      const auto low = pack4(l0, l1, l2, l3), high = pack4(l4, l5, l6, l7);
      std::uint8_t *at = dst + g * kGroupColumns;
#if defined(LUMISCOPE_ROWS_FROM_BLOCKS)
      if (rows == lanes) {
        store_rows(du, low, high, at, new_width);
        continue;
      }
#endif
      hn::StoreInterleaved2(low, high, du, reinterpret_cast<std::uint32_t *>(bytes));
      for (std::size_t r = 0; r < rows; ++r) {
        std::memcpy(at + r * new_width, bytes + kGroupColumns * r, kGroupColumns);
      }
    }
    for (std::size_t o = grouped; o < new_width; ++o) {
      const Taps &taps = filter.taps[o];
      const float *weights = filter.weights.data() + taps.first;
      const float *v = block + taps.left * lanes;
      auto t = hn::Zero(df);
      for (std::uint32_t k = 0; k < taps.count; ++k, v += lanes) {
        t = hn::Add(t, hn::Mul(hn::Set(df, weights[k]), hn::LoadU(df, v)));
      }
      store_levels<kNaN>(df, t, taps.weight_sum, bytes);
      for (std::size_t r = 0; r < rows; ++r) dst[r * new_width + o] = bytes[r];
    }
  }
}

#undef LUMISCOPE_ROWS_FROM_BLOCKS

void resample_horizontal(const GreyImage &in, const Filter &filter, const ColumnGroups &groups,
                         ResampleScratch &scratch, GreyImage &out) {
  if (sums_are_numbers(filter, 0, filter.taps.size())) {
    horizontal_pass<false>(in, filter, groups, scratch, out);
  } else {
    horizontal_pass<true>(in, filter, groups, scratch, out);
  }
}

}  // namespace lumiscope::fast::highway::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumiscope::fast::highway {

HWY_EXPORT(resample_vertical);
HWY_EXPORT(resample_horizontal);

void resample_vertical(const GreyImage &in, const resample::Filter &filter,
                       ResampleScratch &scratch, GreyImage &out, std::size_t first_column,
                       std::size_t first_row) {
  HWY_DYNAMIC_DISPATCH(resample_vertical)(in, filter, scratch, out, first_column, first_row);
}

void resample_horizontal(const GreyImage &in, const resample::Filter &filter,
                         const ColumnGroups &groups, ResampleScratch &scratch, GreyImage &out) {
  HWY_DYNAMIC_DISPATCH(resample_horizontal)(in, filter, groups, scratch, out);
}

}  // namespace lumiscope::fast::highway
#endif  // HWY_ONCE
