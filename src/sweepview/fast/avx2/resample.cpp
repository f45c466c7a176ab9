// The AVX2 resampling passes: the vertical one in strips of columns over a ring of source rows
// as floats, the horizontal one eight rows and eight output columns at a time. Every output value
// is summed from 0.0f over its taps in increasing input index with the float32 products of
// resample::make_filter's weights, as in the line-by-line resampler.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/avx2.hpp"
#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::avx2 {
namespace {

using resample::Filter;
using resample::Taps;
using resample::to_level;

// The rows of one block of the horizontal pass, and its output columns computed together.
constexpr std::size_t kBlockRows = 8;
constexpr std::size_t kGroupColumns = 8;

// Eight levels from eight sums as 32-bit lanes: t / weight sum, NaN and negatives to 0, at most
// 255, truncated. max_ps returns its second operand when the first is NaN, which sends NaN to 0
// as saturating_cast does.
LUMISCOPE_AVX2 inline __m256i level_lanes(__m256 t, __m256 weight_sum) {
  __m256 q = _mm256_div_ps(t, weight_sum);
  q = _mm256_max_ps(q, _mm256_setzero_ps());
  q = _mm256_min_ps(q, _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(q);
}

// Eight levels from eight sums, as the bytes of the result.
LUMISCOPE_AVX2 inline std::uint64_t levels8(__m256 t, __m256 weight_sum) {
  const __m256i n = level_lanes(t, weight_sum);
  const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(words, words)));
}

// 32 levels from four vectors of sums, stored at dst. The in-lane packs leave the groups of four
// levels in the order 0 lo, 1 lo, 2 lo, 3 lo | 0 hi, 1 hi, 2 hi, 3 hi; one permutation sorts them.
LUMISCOPE_AVX2 inline void store_levels32(__m256 t0, __m256 t1, __m256 t2, __m256 t3,
                                          __m256 weight_sum, std::uint8_t *dst) {
  const __m256i words01 =
      _mm256_packus_epi32(level_lanes(t0, weight_sum), level_lanes(t1, weight_sum));
  const __m256i words23 =
      _mm256_packus_epi32(level_lanes(t2, weight_sum), level_lanes(t3, weight_sum));
  const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words01, words23),
                                                    _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), bytes);
}

// Eight pixels as floats.
LUMISCOPE_AVX2 inline __m256 floats8(const std::uint8_t *p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// The vertical pass holds the source rows under the output rows' taps as floats in a ring of
// about this many bytes, the size of the first-level data cache: with many taps it works on
// fewer columns at a time. (Half of it gave 5 to 10% more time on Zen 3, twice as much 20%.)
constexpr std::size_t kRingBytes = 32 * 1024;
// How far ahead of the row it converts the vertical pass asks for source rows.
constexpr std::size_t kPrefetchRows = 16;

// p rounded up to a multiple of 32 bytes.
float *align32(float *p) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<float *>((address + 31) & ~std::uintptr_t{31});
}

// Asks for the cache lines of the count bytes at p.
LUMISCOPE_AVX2 void prefetch(const std::uint8_t *p, std::size_t count) {
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p + count);
  for (std::uintptr_t line = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63}; line < end;
       line += 64) {
    _mm_prefetch(reinterpret_cast<const char *>(line), _MM_HINT_T0);
  }
}

// count pixels as floats into out, which is 32-byte aligned.
LUMISCOPE_AVX2 void convert_row(const std::uint8_t *row, std::size_t count, float *out) {
  std::size_t x = 0;
  for (; x + 8 <= count; x += 8) _mm256_store_ps(out + x, floats8(row + x));
  for (; x < count; ++x) out[x] = static_cast<float>(row[x]);
}

// One output row of the vertical pass as the kernels below see it: its weights, and its first
// tap's row in the window (the ring's rows under a group of output rows, from the group's first
// tap on).
struct OutputRow {
  const float *weights;
  std::size_t offset;  // in the window
  std::uint32_t count;
  float weight_sum;
  std::uint8_t *dst;
};

// Rows output rows, 64 / Rows columns from x: 8 / Rows vectors of sums per row, 8 chains of
// additions in all, so that the adds' latency does not hold the loop up. Each sum takes its taps
// in increasing order from 0.0f. The rows' tap counts may differ: the taps all rows have run
// together, the rest row by row.
template <std::size_t Rows>
LUMISCOPE_AVX2 __attribute__((always_inline)) inline void vertical_block(const float *const *window,
                                                                         const OutputRow *rows,
                                                                         std::size_t x) {
  constexpr std::size_t kVectors = 8 / Rows;
  __m256 t[Rows][kVectors];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; ++v) t[r][v] = _mm256_setzero_ps();
  }
  std::uint32_t common = rows[0].count;
#pragma GCC unroll 8
  for (std::size_t r = 1; r < Rows; ++r) common = std::min(common, rows[r].count);
  for (std::uint32_t k = 0; k < common; ++k) {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256 w = _mm256_broadcast_ss(rows[r].weights + k);
      const float *p = window[rows[r].offset + k] + x;
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        t[r][v] = _mm256_add_ps(t[r][v], _mm256_mul_ps(w, _mm256_load_ps(p + 8 * v)));
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::uint32_t k = common; k < rows[r].count; ++k) {
      const __m256 w = _mm256_broadcast_ss(rows[r].weights + k);
      const float *p = window[rows[r].offset + k] + x;
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) {
        t[r][v] = _mm256_add_ps(t[r][v], _mm256_mul_ps(w, _mm256_load_ps(p + 8 * v)));
      }
    }
    const __m256 weight_sum = _mm256_set1_ps(rows[r].weight_sum);
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; v += 4) {
      store_levels32(t[r][v], t[r][v + 1], t[r][v + 2], t[r][v + 3], weight_sum,
                     rows[r].dst + x + 8 * v);
    }
  }
}

// The columns of one output row from x on that no block took: eight at a time, then one by one.
LUMISCOPE_AVX2 void vertical_rest(const float *const *window, const OutputRow &row, std::size_t x,
                                  std::size_t columns) {
  const __m256 weight_sum = _mm256_set1_ps(row.weight_sum);
  const float *const *taps = window + row.offset;
  for (; x + 8 <= columns; x += 8) {
    __m256 t = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < row.count; ++k) {
      t = _mm256_add_ps(t,
                        _mm256_mul_ps(_mm256_set1_ps(row.weights[k]), _mm256_load_ps(taps[k] + x)));
    }
    const std::uint64_t levels = levels8(t, weight_sum);
    std::memcpy(row.dst + x, &levels, 8);
  }
  for (; x < columns; ++x) {
    float t = 0.0f;
    for (std::uint32_t k = 0; k < row.count; ++k) t += row.weights[k] * taps[k][x];
    row.dst[x] = to_level(t, row.weight_sum);
  }
}

// A group of Rows output rows over `columns` columns of the window: blocks of 64 / Rows columns,
// then the rest of each row.
template <std::size_t Rows>
LUMISCOPE_AVX2 void vertical_rows(const float *const *window, const OutputRow *rows,
                                  std::size_t columns) {
  constexpr std::size_t kBlock = 64 / Rows;
  std::size_t x = 0;
  for (; x + kBlock <= columns; x += kBlock) vertical_block<Rows>(window, rows, x);
  for (std::size_t r = 0; r < Rows; ++r) vertical_rest(window, rows[r], x, columns);
}

}  // namespace

// The vertical pass of resample::vertical_pass (output rows first_row .. first_row +
// out.height - 1 of the filter, source columns first_column .. first_column + out.width - 1).
// The columns are taken in strips narrow enough that the source rows under a group of output
// rows fit the ring as floats. Within a strip, source row y sits in slot y % capacity of the
// ring, capacity being the most rows any group's taps span; groups come in increasing order and
// their windows only move down, so each source row is converted once as it enters a window and
// stays until the window has left it. Output rows go one at a time over blocks of 64 columns
// while a row's taps fit the ring 64 columns wide, else two at a time over blocks of 32.
LUMISCOPE_AVX2 void resample_vertical(const GreyImage &in, const Filter &filter,
                                      ResampleScratch &scratch, GreyImage &out,
                                      std::size_t first_column, std::size_t first_row) {
  std::vector<float> &ring = scratch.rows;
  std::vector<const float *> &window = scratch.window;
  const std::size_t width = out.width;
  const std::size_t height = out.height;
  const Taps *taps = filter.taps.data() + first_row;
  const auto span = [&](std::size_t o, std::size_t rows) {
    const std::size_t last = std::min(o + rows, height) - 1;
    return std::size_t{taps[last].left} + taps[last].count - taps[o].left;
  };
  std::size_t widest = 0;
  for (std::size_t o = 0; o < height; ++o) widest = std::max(widest, span(o, 1));
  const std::size_t group = widest * 64 * sizeof(float) <= kRingBytes ? 1 : 2;
  std::size_t capacity = 0;
  for (std::size_t o = 0; o < height; o += group) capacity = std::max(capacity, span(o, group));
  // A multiple of the block's columns, or the whole width.
  const std::size_t block = 64 / group;
  const std::size_t fit = kRingBytes / sizeof(float) / capacity / block * block;
  const std::size_t strip = std::min(width, std::max(fit, block));
  const std::size_t stride = (strip + 7) / 8 * 8;
  ring.resize(capacity * stride + 7);
  float *const slots = align32(ring.data());
  float *const ring_end = slots + capacity * stride;
  // The slots in ring order twice over, so that the rows of any window follow each other from
  // its first row's slot on.
  window.resize(2 * capacity);
  for (std::size_t k = 0; k < 2 * capacity; ++k) window[k] = slots + k % capacity * stride;
  for (std::size_t x0 = 0; x0 < width; x0 += strip) {
    const std::size_t columns = std::min(strip, width - x0);
    const std::uint8_t *source = in.pixels.data() + first_column + x0;
    std::size_t next = 0;  // the first row not in the ring
    for (std::size_t o = 0; o < height; o += group) {
      const std::size_t rows = std::min(group, height - o);
      const std::size_t top = taps[o].left;
      const std::size_t bottom = top + span(o, rows);
      // Rows above the ring's reach have been overwritten, rows between next and the window are
      // not needed.
      if (next < top || next - top > capacity) next = top;
      if (next < bottom) {
        float *slot = slots + next % capacity * stride;
        const std::uint8_t *row = source + next * in.width;
        for (; next < bottom; ++next, row += in.width) {
          if (next + kPrefetchRows < in.height) prefetch(row + kPrefetchRows * in.width, columns);
          convert_row(row, columns, slot);
          slot += stride;
          if (slot == ring_end) slot = slots;
        }
      }
      OutputRow output[2];
      for (std::size_t r = 0; r < rows; ++r) {
        const Taps &t = taps[o + r];
        output[r] = OutputRow{filter.weights.data() + t.first, t.left - top, t.count, t.weight_sum,
                              out.pixels.data() + (o + r) * width + x0};
      }
      if (rows == 2) {
        vertical_rows<2>(window.data() + top % capacity, output, columns);
      } else {
        vertical_rows<1>(window.data() + top % capacity, output, columns);
      }
    }
  }
}

namespace {

// gather_block with the 8 x 8 byte blocks transposed in registers, except that the rows past the
// last row of the image repeat it: every lane of the horizontal pass is one row, so the lanes of
// rows that are not there only give levels that are not stored.
LUMISCOPE_AVX2 void gather_block_avx2(const GreyImage &in, std::size_t y0,
                                      std::vector<float> &columns) {
  const std::size_t width = in.width;
  const std::size_t rows = std::min<std::size_t>(kBlockRows, in.height - y0);
  columns.resize(width * kBlockRows);
  const std::uint8_t *row[kBlockRows];
  for (std::size_t r = 0; r < kBlockRows; ++r) {
    row[r] = in.pixels.data() + (y0 + std::min(r, rows - 1)) * width;
  }
  const auto load8 = [](const std::uint8_t *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  };
  float *out = columns.data();
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8, out += 64) {
    const __m128i a0 = _mm_unpacklo_epi8(load8(row[0] + x), load8(row[1] + x));
    const __m128i a1 = _mm_unpacklo_epi8(load8(row[2] + x), load8(row[3] + x));
    const __m128i a2 = _mm_unpacklo_epi8(load8(row[4] + x), load8(row[5] + x));
    const __m128i a3 = _mm_unpacklo_epi8(load8(row[6] + x), load8(row[7] + x));
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    // Two columns of eight rows each.
    const __m128i pairs[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                              _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
    for (std::size_t p = 0; p < 4; ++p) {
      _mm256_storeu_ps(out + 16 * p, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(pairs[p])));
      _mm256_storeu_ps(
          out + 16 * p + 8,
          _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(pairs[p], pairs[p]))));
    }
  }
  for (; x < width; ++x, out += 8) {
    for (std::size_t r = 0; r < kBlockRows; ++r) out[r] = static_cast<float>(row[r][x]);
  }
}

// Stores the levels of eight columns of a block (lane r of nj is row r of column j) as the first
// `rows` rows at dst. The packs give, per 128-bit lane, four bytes of rows 0-3 (low lane) or 4-7
// (high lane) for each of four columns; a byte shuffle turns each 4 x 4 block around and the
// 32-bit unpacks join the halves of the rows.
LUMISCOPE_AVX2 __attribute__((always_inline)) inline void store_block8(
    __m256i n0, __m256i n1, __m256i n2, __m256i n3, __m256i n4, __m256i n5, __m256i n6, __m256i n7,
    std::size_t rows, std::size_t stride, std::uint8_t *dst) {
  const __m256i turn = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                        8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i low = _mm256_shuffle_epi8(
      _mm256_packus_epi16(_mm256_packus_epi32(n0, n1), _mm256_packus_epi32(n2, n3)), turn);
  const __m256i high = _mm256_shuffle_epi8(
      _mm256_packus_epi16(_mm256_packus_epi32(n4, n5), _mm256_packus_epi32(n6, n7)), turn);
  // Rows 0, 1 | 4, 5 and rows 2, 3 | 6, 7.
  const __m256i even = _mm256_unpacklo_epi32(low, high);
  const __m256i odd = _mm256_unpackhi_epi32(low, high);
  const __m128i pairs[4] = {_mm256_castsi256_si128(even), _mm256_castsi256_si128(odd),
                            _mm256_extracti128_si256(even, 1), _mm256_extracti128_si256(odd, 1)};
  if (rows == kBlockRows) {
    for (std::size_t p = 0; p < 4; ++p) {
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + 2 * p * stride), pairs[p]);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (2 * p + 1) * stride),
                       _mm_unpackhi_epi64(pairs[p], pairs[p]));
    }
    return;
  }
  std::uint8_t bytes[64];
  for (std::size_t p = 0; p < 4; ++p) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + 16 * p), pairs[p]);
  }
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(dst + r * stride, bytes + 8 * r, 8);
}

}  // namespace

// Output columns eight at a time, each group's sums in eight registers, then the columns past the
// last full group one by one.
LUMISCOPE_AVX2 void resample_horizontal(const GreyImage &in, const Filter &filter,
                                        const ColumnGroups &groups, ResampleScratch &scratch,
                                        GreyImage &out) {
  std::vector<float> &columns = scratch.columns;
  const std::size_t new_width = out.width;
  const std::size_t grouped = groups.count.size() * kGroupColumns;
  std::uint8_t *pixels = out.pixels.data();
  for (std::size_t y0 = 0; y0 < in.height; y0 += kBlockRows) {
    const std::size_t rows = std::min<std::size_t>(kBlockRows, in.height - y0);
    gather_block_avx2(in, y0, columns);
    const float *block = columns.data();
    std::uint8_t *dst = pixels + y0 * new_width;
    for (std::size_t g = 0; g < groups.count.size(); ++g) {
      const std::uint32_t *left = groups.left.data() + g * kGroupColumns;
      const float *p0 = block + left[0] * kBlockRows, *p1 = block + left[1] * kBlockRows;
      const float *p2 = block + left[2] * kBlockRows, *p3 = block + left[3] * kBlockRows;
      const float *p4 = block + left[4] * kBlockRows, *p5 = block + left[5] * kBlockRows;
      const float *p6 = block + left[6] * kBlockRows, *p7 = block + left[7] * kBlockRows;
      const float *w = groups.weights.data() + groups.first[g];
      // Named rather than an array, which the compiler would keep in memory.
      __m256 t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps(), t2 = _mm256_setzero_ps(),
             t3 = _mm256_setzero_ps(), t4 = _mm256_setzero_ps(), t5 = _mm256_setzero_ps(),
             t6 = _mm256_setzero_ps(), t7 = _mm256_setzero_ps();
      const std::size_t end = std::size_t{groups.count[g]} * kBlockRows;
      for (std::size_t k = 0; k < end; k += kBlockRows, w += kGroupColumns) {
        t0 = _mm256_add_ps(t0, _mm256_mul_ps(_mm256_set1_ps(w[0]), _mm256_loadu_ps(p0 + k)));
        t1 = _mm256_add_ps(t1, _mm256_mul_ps(_mm256_set1_ps(w[1]), _mm256_loadu_ps(p1 + k)));
        t2 = _mm256_add_ps(t2, _mm256_mul_ps(_mm256_set1_ps(w[2]), _mm256_loadu_ps(p2 + k)));
        t3 = _mm256_add_ps(t3, _mm256_mul_ps(_mm256_set1_ps(w[3]), _mm256_loadu_ps(p3 + k)));
        t4 = _mm256_add_ps(t4, _mm256_mul_ps(_mm256_set1_ps(w[4]), _mm256_loadu_ps(p4 + k)));
        t5 = _mm256_add_ps(t5, _mm256_mul_ps(_mm256_set1_ps(w[5]), _mm256_loadu_ps(p5 + k)));
        t6 = _mm256_add_ps(t6, _mm256_mul_ps(_mm256_set1_ps(w[6]), _mm256_loadu_ps(p6 + k)));
        t7 = _mm256_add_ps(t7, _mm256_mul_ps(_mm256_set1_ps(w[7]), _mm256_loadu_ps(p7 + k)));
      }
      const Taps *taps = filter.taps.data() + g * kGroupColumns;
      const auto level = [taps](__m256 t, std::size_t j) LUMISCOPE_AVX2 {
        return level_lanes(t, _mm256_set1_ps(taps[j].weight_sum));
      };
      store_block8(level(t0, 0), level(t1, 1), level(t2, 2), level(t3, 3), level(t4, 4),
                   level(t5, 5), level(t6, 6), level(t7, 7), rows, new_width,
                   dst + g * kGroupColumns);
    }
    for (std::size_t o = grouped; o < new_width; ++o) {
      const Taps &taps = filter.taps[o];
      const float *weights = filter.weights.data() + taps.first;
      const float *v = block + taps.left * kBlockRows;
      __m256 t = _mm256_setzero_ps();
      for (std::uint32_t k = 0; k < taps.count; ++k, v += kBlockRows) {
        t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_set1_ps(weights[k]), _mm256_loadu_ps(v)));
      }
      const std::uint64_t levels = levels8(t, _mm256_set1_ps(taps.weight_sum));
      for (std::size_t r = 0; r < rows; ++r) {
        dst[r * new_width + o] = static_cast<std::uint8_t>(levels >> (8 * r));
      }
    }
  }
}

}  // namespace lumiscope::fast::avx2
