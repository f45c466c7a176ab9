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
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/avx2.hpp"
#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::avx2 {
namespace {

// The lanes whose bit is set in `bits`, as all-ones 32-bit lanes.
LUMISCOPE_AVX2 inline __m256i lane_mask(unsigned bits) {
  const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lane_bits),
                            lane_bits);
}

// The vector width a group is evaluated with: all eight lanes (Wide), or the four lanes of one
// half of the group (Narrow), once every live lane is in that half. A half reads and draws half
// of each block, at the same offsets from its first window.
struct Wide {
  using V = __m256i;
  static constexpr unsigned kLanes = 8;
  // The masks of a weak classifier: one 16-bit entry per lane, kMaskBytes per weak classifier,
  // the lanes of its quarters (four entries each) from kQuarterLane.
  static constexpr std::size_t kMaskBytes = 16;
  static constexpr unsigned kQuarterLane[] = {0, 4};
  LUMISCOPE_AVX2 static void store_mask(char *masks, V below) {
    _mm_store_si128(
        reinterpret_cast<__m128i *>(masks),
        _mm_packs_epi32(_mm256_castsi256_si128(below), _mm256_extracti128_si256(below, 1)));
  }
  LUMISCOPE_AVX2 static V loadu(const void *p) {
    return _mm256_loadu_si256(static_cast<const V *>(p));
  }
  LUMISCOPE_AVX2 static V load(const void *p) {
    return _mm256_load_si256(static_cast<const V *>(p));
  }
  LUMISCOPE_AVX2 static void store(void *p, V v) { _mm256_store_si256(static_cast<V *>(p), v); }
  LUMISCOPE_AVX2 static V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  LUMISCOPE_AVX2 static V zero() { return _mm256_setzero_si256(); }
  LUMISCOPE_AVX2 static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  LUMISCOPE_AVX2 static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  LUMISCOPE_AVX2 static V mullo(V a, V b) { return _mm256_mullo_epi32(a, b); }
  LUMISCOPE_AVX2 static V cmpgt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  LUMISCOPE_AVX2 static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  LUMISCOPE_AVX2 static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
  LUMISCOPE_AVX2 static V lane_mask(unsigned bits) { return avx2::lane_mask(bits); }
};

struct Narrow {
  using V = __m128i;
  static constexpr unsigned kLanes = 4;
  static constexpr std::size_t kMaskBytes = 8;
  static constexpr unsigned kQuarterLane[] = {0};
  LUMISCOPE_AVX2 static void store_mask(char *masks, V below) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(masks), _mm_packs_epi32(below, below));
  }
  LUMISCOPE_AVX2 static V loadu(const void *p) {
    return _mm_loadu_si128(static_cast<const V *>(p));
  }
  LUMISCOPE_AVX2 static V load(const void *p) { return _mm_load_si128(static_cast<const V *>(p)); }
  LUMISCOPE_AVX2 static void store(void *p, V v) { _mm_store_si128(static_cast<V *>(p), v); }
  LUMISCOPE_AVX2 static V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  LUMISCOPE_AVX2 static V zero() { return _mm_setzero_si128(); }
  LUMISCOPE_AVX2 static V add(V a, V b) { return _mm_add_epi32(a, b); }
  LUMISCOPE_AVX2 static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
  LUMISCOPE_AVX2 static V mullo(V a, V b) { return _mm_mullo_epi32(a, b); }
  LUMISCOPE_AVX2 static V cmpgt(V a, V b) { return _mm_cmpgt_epi32(a, b); }
  LUMISCOPE_AVX2 static V and_(V a, V b) { return _mm_and_si128(a, b); }
  LUMISCOPE_AVX2 static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }
  LUMISCOPE_AVX2 static V lane_mask(unsigned bits) {
    return _mm256_castsi256_si128(avx2::lane_mask(bits));
  }
};

// Two neighbouring groups as one: sixteen lanes in two vectors, the first group's lanes in `low`.
struct Pair {
  struct V {
    __m256i low, high;
  };
  static constexpr unsigned kLanes = 16;
  // Packed within 128-bit halves: lanes 0-3, 8-11, 4-7, 12-15.
  static constexpr std::size_t kMaskBytes = 32;
  static constexpr unsigned kQuarterLane[] = {0, 8, 4, 12};
  LUMISCOPE_AVX2 static void store_mask(char *masks, V below) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(masks),
                       _mm256_packs_epi32(below.low, below.high));
  }
  LUMISCOPE_AVX2 static V loadu(const void *p) {
    return {Wide::loadu(p), Wide::loadu(static_cast<const __m256i *>(p) + 1)};
  }
  LUMISCOPE_AVX2 static V load(const void *p) {
    return {Wide::load(p), Wide::load(static_cast<const __m256i *>(p) + 1)};
  }
  LUMISCOPE_AVX2 static void store(void *p, V v) {
    Wide::store(p, v.low);
    Wide::store(static_cast<__m256i *>(p) + 1, v.high);
  }
  LUMISCOPE_AVX2 static V set1(std::uint32_t x) { return {Wide::set1(x), Wide::set1(x)}; }
  LUMISCOPE_AVX2 static V zero() { return {Wide::zero(), Wide::zero()}; }
  // Wide's operation F on both vectors.
  template <__m256i (*F)(__m256i, __m256i)>
  LUMISCOPE_AVX2 static V both(V a, V b) {
    return {F(a.low, b.low), F(a.high, b.high)};
  }
  LUMISCOPE_AVX2 static V add(V a, V b) { return both<Wide::add>(a, b); }
  LUMISCOPE_AVX2 static V sub(V a, V b) { return both<Wide::sub>(a, b); }
  LUMISCOPE_AVX2 static V mullo(V a, V b) { return both<Wide::mullo>(a, b); }
  LUMISCOPE_AVX2 static V cmpgt(V a, V b) { return both<Wide::cmpgt>(a, b); }
  LUMISCOPE_AVX2 static V and_(V a, V b) { return both<Wide::and_>(a, b); }
  LUMISCOPE_AVX2 static V andnot(V a, V b) { return both<Wide::andnot>(a, b); }
  LUMISCOPE_AVX2 static V lane_mask(unsigned bits) {
    return {avx2::lane_mask(bits & 0xFFu), avx2::lane_mask(bits >> 8)};
  }
};

// How a group draws into the planes: with 32-bit lanes, its own vectors (Long), or with 16-bit
// lanes (Short, PassView::short_planes), sixteen of them (a pair) in 32 bytes, eight in 16 or four
// in 8. D holds the lanes of one block; kScale is the planes' byte offset of a corner per byte of
// its offset in the integral image (8 for both layouts, see PassView), kLaneBytes the bytes of
// one lane.
template <class W>
struct Long {
  using D = typename W::V;
  static constexpr std::ptrdiff_t kScale = 8;
  static constexpr std::size_t kLaneBytes = 4;
  LUMISCOPE_AVX2 static D convert(typename W::V drawn) { return drawn; }
  LUMISCOPE_AVX2 static D load(const void *p) { return W::load(p); }
  LUMISCOPE_AVX2 static void store(void *p, D v) { W::store(p, v); }
  LUMISCOPE_AVX2 static D set1(std::uint32_t x) { return W::set1(x); }
  LUMISCOPE_AVX2 static D add(D a, D b) { return W::add(a, b); }
  LUMISCOPE_AVX2 static D sub(D a, D b) { return W::sub(a, b); }
  LUMISCOPE_AVX2 static D and_(D a, D b) { return W::and_(a, b); }
};

template <class W>
struct Short;

// Arithmetic on 16-bit lanes (modulo 2^16), shared by both widths.
struct ShortLanes {
  using D = __m128i;
  static constexpr std::ptrdiff_t kScale = 8;
  static constexpr std::size_t kLaneBytes = 2;
  LUMISCOPE_AVX2 static D set1(std::uint32_t x) {
    return _mm_set1_epi16(static_cast<short>(static_cast<std::uint16_t>(x)));
  }
  LUMISCOPE_AVX2 static D add(D a, D b) { return _mm_add_epi16(a, b); }
  LUMISCOPE_AVX2 static D sub(D a, D b) { return _mm_sub_epi16(a, b); }
  LUMISCOPE_AVX2 static D and_(D a, D b) { return _mm_and_si128(a, b); }
};

template <>
struct Short<Wide> : ShortLanes {
  // Lane masks (0 or -1) keep their value when packed.
  LUMISCOPE_AVX2 static D convert(__m256i drawn) {
    return _mm_packs_epi32(_mm256_castsi256_si128(drawn), _mm256_extracti128_si256(drawn, 1));
  }
  LUMISCOPE_AVX2 static D load(const void *p) { return _mm_load_si128(static_cast<const D *>(p)); }
  LUMISCOPE_AVX2 static void store(void *p, D v) { _mm_store_si128(static_cast<D *>(p), v); }
};

template <>
struct Short<Pair> {
  using D = __m256i;
  static constexpr std::ptrdiff_t kScale = 8;
  static constexpr std::size_t kLaneBytes = 2;
  // Packing works within 128-bit halves: lanes 0-3 of low, 0-3 of high, 4-7 of low, 4-7 of high,
  // put back in order by 64-bit quarters.
  LUMISCOPE_AVX2 static D convert(Pair::V drawn) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(drawn.low, drawn.high), 0xD8);
  }
  LUMISCOPE_AVX2 static D load(const void *p) {
    return _mm256_load_si256(static_cast<const D *>(p));
  }
  LUMISCOPE_AVX2 static void store(void *p, D v) { _mm256_store_si256(static_cast<D *>(p), v); }
  LUMISCOPE_AVX2 static D set1(std::uint32_t x) {
    return _mm256_set1_epi16(static_cast<short>(static_cast<std::uint16_t>(x)));
  }
  LUMISCOPE_AVX2 static D add(D a, D b) { return _mm256_add_epi16(a, b); }
  LUMISCOPE_AVX2 static D sub(D a, D b) { return _mm256_sub_epi16(a, b); }
  LUMISCOPE_AVX2 static D and_(D a, D b) { return _mm256_and_si256(a, b); }
};

template <>
struct Short<Narrow> : ShortLanes {
  // The four lanes in the low eight bytes.
  LUMISCOPE_AVX2 static D convert(__m128i drawn) { return _mm_packs_epi32(drawn, drawn); }
  LUMISCOPE_AVX2 static D load(const void *p) { return _mm_loadl_epi64(static_cast<const D *>(p)); }
  LUMISCOPE_AVX2 static void store(void *p, D v) { _mm_storel_epi64(static_cast<D *>(p), v); }
};

// A group of windows as one width evaluates it: where its first window's integral entries and
// its lanes of the planes start, and its live lanes.
template <class W>
struct Group {
  const std::uint32_t *ii;
  const std::uint16_t *ii16;  // the same entry of PassView::integral16, or null
  char *planes;
  typename W::V live;
};

// The integral entries at a byte offset from the group's first one.
template <class W>
LUMISCOPE_AVX2 inline typename W::V load_at(const std::uint32_t *ii, std::ptrdiff_t bytes) {
  return W::loadu(reinterpret_cast<const char *>(ii) + bytes);
}

// The block of the planes for a corner at a byte offset in the integral image.
template <class P>
LUMISCOPE_AVX2 inline char *block_at(char *planes, std::ptrdiff_t bytes) {
  return planes + P::kScale * bytes;
}

// Adds the coefficient of each corner to the lanes of `drawn` in the corner's block.
template <class P, std::uint32_t N>
LUMISCOPE_AVX2 inline void draw(char *planes, const std::ptrdiff_t *bytes,
                                const std::uint32_t *coefficients, typename P::D drawn) {
#pragma GCC unroll 16
  for (std::uint32_t c = 0; c < N; ++c) {
    char *block = block_at<P>(planes, bytes[c]);
    P::store(block, P::add(P::load(block), P::and_(drawn, P::set1(coefficients[c]))));
  }
}

// A run of exact weak classifiers of N corners each: their `below` masks into masks (by the weak
// classifier's place in its stage), their drawing into the planes.
template <class W, class P, std::uint32_t N>
LUMISCOPE_AVX2 void exact_run(const CompiledCascade &cascade, const PassView &pass,
                              const CompiledCascade::Run &run, const Group<W> &group, char *masks) {
  using V = typename W::V;
  const CompiledCascade::Step *steps = cascade.steps().data() + run.first;
  const std::int32_t *bytes = pass.corner_bytes + run.first_corner;
  const CompiledCascade::Corner *corners = cascade.corners().data() + run.first_corner;
  // Locals, so that the stores below need not be assumed to change them.
  const std::uint32_t *const ii = group.ii;
  char *const planes = group.planes;
  const V live = group.live;
  const std::uint32_t count = run.count;
  for (std::uint32_t j = 0; j < count; ++j, bytes += N, corners += N) {
    std::uint32_t coefficients[N];
    std::ptrdiff_t at[N];
    V value = W::zero();
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c < N; ++c) {
      at[c] = bytes[c];
      coefficients[c] = corners[c].coefficient;
      value = W::add(value, W::mullo(load_at<W>(ii, at[c]), W::set1(coefficients[c])));
    }
    const V below = W::cmpgt(W::set1(static_cast<std::uint32_t>(steps[j].exact_threshold)), value);
    W::store_mask(masks + W::kMaskBytes * steps[j].slot, below);
    // Live lanes whose value is not below the threshold draw the feature. Every corner adds, also
    // when no lane draws: whether one does is too irregular to branch on.
    draw<P, N>(planes, at, coefficients, P::convert(W::andnot(below, live)));
  }
}

// The sum of the entries v[B .. E).
template <class W, std::uint32_t B, std::uint32_t E>
LUMISCOPE_AVX2 inline typename W::V sum_of(const typename W::V *v) {
  if constexpr (B == E) {
    return W::zero();
  } else if constexpr (E - B == 1) {
    return v[B];
  } else {
    constexpr std::uint32_t middle = B + (E - B) / 2;
    return W::add(sum_of<W, B, middle>(v), sum_of<W, middle, E>(v));
  }
}

// Adds `add` to (with Minus, subtracts it from) the block of the planes for each of the corners
// bytes[B .. E).
template <class P, bool Minus, std::uint32_t B, std::uint32_t E>
LUMISCOPE_AVX2 inline void draw_same(char *planes, const std::ptrdiff_t *bytes, typename P::D add) {
#pragma GCC unroll 16
  for (std::uint32_t c = B; c < E; ++c) {
    char *block = block_at<P>(planes, bytes[c]);
    const typename P::D old = P::load(block);
    P::store(block, Minus ? P::sub(old, add) : P::add(old, add));
  }
}

// Draws a weak classifier of a shape's corners at[0 .. N) with its lanes `drawn` (all ones,
// -1: adding +1 is subtracting it) and the multiplier m: -drawn at the +1 corners, +drawn at the
// -1 ones, m times that at the +-m ones and 2m times at the +-2m ones.
template <class P, std::uint32_t UP, std::uint32_t UM, std::uint32_t MP, std::uint32_t MM,
          std::uint32_t DP, std::uint32_t DM>
LUMISCOPE_AVX2 inline void draw_shaped(char *planes, const std::ptrdiff_t *at, typename P::D drawn,
                                       std::uint32_t multiplier) {
  constexpr std::uint32_t N = UP + UM + MP + MM + DP + DM;
  constexpr std::uint32_t unit_minus = UP, multiple_plus = unit_minus + UM,
                          multiple_minus = multiple_plus + MP, double_plus = multiple_minus + MM,
                          double_minus = double_plus + DP;
  draw_same<P, true, 0, unit_minus>(planes, at, drawn);
  draw_same<P, false, unit_minus, multiple_plus>(planes, at, drawn);
  const typename P::D drawn_m = P::and_(drawn, P::set1(multiplier));
  draw_same<P, false, multiple_plus, multiple_minus>(planes, at, drawn_m);
  draw_same<P, true, multiple_minus, double_plus>(planes, at, drawn_m);
  if constexpr (DP + DM > 0) {
    const typename P::D drawn_2m = P::add(drawn_m, drawn_m);
    draw_same<P, false, double_plus, double_minus>(planes, at, drawn_2m);
    draw_same<P, true, double_minus, N>(planes, at, drawn_2m);
  }
}

// A run of exact weak classifiers of one shape (CompiledCascade::Shape): as exact_run, with one
// multiplication per weak classifier, and drawn with the coefficients the shape implies, not
// loaded (a drawn lane is all ones, -1: adding +1 is subtracting it).
template <class W, class P, std::uint32_t UP, std::uint32_t UM, std::uint32_t MP, std::uint32_t MM,
          std::uint32_t DP, std::uint32_t DM>
LUMISCOPE_AVX2 void shaped_run(const CompiledCascade &cascade, const PassView &pass,
                               const CompiledCascade::Run &run, const Group<W> &group,
                               char *masks) {
  using V = typename W::V;
  constexpr std::uint32_t N = UP + UM + MP + MM + DP + DM;
  constexpr std::uint32_t unit_minus = UP, multiple_plus = unit_minus + UM,
                          multiple_minus = multiple_plus + MP, double_plus = multiple_minus + MM,
                          double_minus = double_plus + DP;
  const CompiledCascade::Step *steps = cascade.steps().data() + run.first;
  const std::int32_t *bytes = pass.corner_bytes + run.first_corner;
  const std::uint32_t *const ii = group.ii;
  char *const planes = group.planes;
  const V live = group.live;
  const std::uint32_t count = run.count;
  for (std::uint32_t j = 0; j < count; ++j, bytes += N) {
    std::ptrdiff_t at[N];
    V v[N];
    // The offsets two at a time.
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c + 1 < N; c += 2) {
      std::uint64_t pair;
      std::memcpy(&pair, bytes + c, sizeof pair);
      at[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pair));
      at[c + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pair >> 32));
    }
    if constexpr (N % 2 == 1) at[N - 1] = bytes[N - 1];
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c < N; ++c) v[c] = load_at<W>(ii, at[c]);
    const V m = W::set1(steps[j].multiplier);
    const V unit = W::sub(sum_of<W, 0, unit_minus>(v), sum_of<W, unit_minus, multiple_plus>(v));
    V multiple = W::sub(sum_of<W, multiple_plus, multiple_minus>(v),
                        sum_of<W, multiple_minus, double_plus>(v));
    if constexpr (DP + DM > 0) {
      const V twice =
          W::sub(sum_of<W, double_plus, double_minus>(v), sum_of<W, double_minus, N>(v));
      multiple = W::add(multiple, W::add(twice, twice));
    }
    const V value = W::add(unit, W::mullo(multiple, m));
    const V below = W::cmpgt(W::set1(static_cast<std::uint32_t>(steps[j].exact_threshold)), value);
    W::store_mask(masks + W::kMaskBytes * steps[j].slot, below);
    draw_shaped<P, UP, UM, MP, MM, DP, DM>(planes, at, P::convert(W::andnot(below, live)),
                                           steps[j].multiplier);
  }
}

// Values of short weak classifiers (CompiledCascade::Weak::short_value) in 16-bit lanes, from
// PassView::integral16: one lane per window of a width W, laid out as the lanes of its Short<W>
// blocks, so that a lane mask is its drawn mask as it is.
template <class W>
struct Lanes16;

// The 16-bit arithmetic of 256-bit and of 128-bit vectors.
struct Ops256 {
  using V = __m256i;
  LUMISCOPE_AVX2 static V zero() { return _mm256_setzero_si256(); }
  LUMISCOPE_AVX2 static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  LUMISCOPE_AVX2 static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  LUMISCOPE_AVX2 static V mullo(V a, V b) { return _mm256_mullo_epi16(a, b); }
  LUMISCOPE_AVX2 static V cmpgt(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  LUMISCOPE_AVX2 static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
};

struct Ops128 {
  using V = __m128i;
  LUMISCOPE_AVX2 static V zero() { return _mm_setzero_si128(); }
  LUMISCOPE_AVX2 static V add(V a, V b) { return _mm_add_epi16(a, b); }
  LUMISCOPE_AVX2 static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  LUMISCOPE_AVX2 static V mullo(V a, V b) { return _mm_mullo_epi16(a, b); }
  LUMISCOPE_AVX2 static V cmpgt(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  LUMISCOPE_AVX2 static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }
};

template <>
struct Lanes16<Pair> : Ops256 {
  LUMISCOPE_AVX2 static V loadu(const char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const V *>(p));
  }
  LUMISCOPE_AVX2 static V set1(std::uint32_t x) {
    return _mm256_set1_epi16(static_cast<short>(static_cast<std::uint16_t>(x)));
  }
  // In Pair's mask order: the lanes' quarters 0, 2, 1, 3 (Pair::kQuarterLane).
  LUMISCOPE_AVX2 static void store_mask(char *masks, V below) {
    _mm256_store_si256(reinterpret_cast<V *>(masks), _mm256_permute4x64_epi64(below, 0xD8));
  }
};

template <>
struct Lanes16<Wide> : Ops128 {
  LUMISCOPE_AVX2 static V loadu(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const V *>(p));
  }
  LUMISCOPE_AVX2 static V set1(std::uint32_t x) {
    return _mm_set1_epi16(static_cast<short>(static_cast<std::uint16_t>(x)));
  }
  LUMISCOPE_AVX2 static void store_mask(char *masks, V below) {
    _mm_store_si128(reinterpret_cast<V *>(masks), below);
  }
};

// Four lanes in the low eight bytes; the upper ones are neither stored nor drawn.
template <>
struct Lanes16<Narrow> : Lanes16<Wide> {
  LUMISCOPE_AVX2 static V loadu(const char *p) {
    return _mm_loadl_epi64(reinterpret_cast<const V *>(p));
  }
  LUMISCOPE_AVX2 static void store_mask(char *masks, V below) {
    _mm_storel_epi64(reinterpret_cast<V *>(masks), below);
  }
};

// shaped_run for a run of short weak classifiers with short planes: the same steps in 16-bit
// lanes, which the corner sums fill twice as densely. The corner sums are those of the 32-bit
// integral image modulo 2^16, so the value of each window, in [-32768, 32766], is exact, as is its
// comparison with the threshold clamped to 16 bits (CompiledCascade::Step).
template <class W, class P, std::uint32_t UP, std::uint32_t UM, std::uint32_t MP, std::uint32_t MM,
          std::uint32_t DP, std::uint32_t DM>
LUMISCOPE_AVX2 void shaped_run16(const CompiledCascade &cascade, const PassView &pass,
                                 const CompiledCascade::Run &run, const Group<W> &group,
                                 char *masks) {
  using L = Lanes16<W>;
  using V = typename L::V;
  constexpr std::uint32_t N = UP + UM + MP + MM + DP + DM;
  constexpr std::uint32_t unit_minus = UP, multiple_plus = unit_minus + UM,
                          multiple_minus = multiple_plus + MP, double_plus = multiple_minus + MM,
                          double_minus = double_plus + DP;
  const CompiledCascade::Step *steps = cascade.steps().data() + run.first;
  const std::int32_t *bytes = pass.corner_bytes + run.first_corner;
  const char *const ii = reinterpret_cast<const char *>(group.ii16);
  char *const planes = group.planes;
  const V live = P::convert(group.live);
  const std::uint32_t count = run.count;
  for (std::uint32_t j = 0; j < count; ++j, bytes += N) {
    std::ptrdiff_t at[N];
    V v[N];
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c < N; ++c) {
      at[c] = bytes[c];
      // Two bytes an entry here, four in the 32-bit image.
      v[c] = L::loadu(ii + (at[c] >> 1));
    }
    const V unit = L::sub(sum_of<L, 0, unit_minus>(v), sum_of<L, unit_minus, multiple_plus>(v));
    V multiple = L::sub(sum_of<L, multiple_plus, multiple_minus>(v),
                        sum_of<L, multiple_minus, double_plus>(v));
    if constexpr (DP + DM > 0) {
      const V twice =
          L::sub(sum_of<L, double_plus, double_minus>(v), sum_of<L, double_minus, N>(v));
      multiple = L::add(multiple, L::add(twice, twice));
    }
    const V value = L::add(unit, L::mullo(multiple, L::set1(steps[j].multiplier)));
    const V below = L::cmpgt(L::set1(static_cast<std::uint32_t>(steps[j].exact_threshold)), value);
    L::store_mask(masks + W::kMaskBytes * steps[j].slot, below);
    draw_shaped<P, UP, UM, MP, MM, DP, DM>(planes, at, L::andnot(below, live), steps[j].multiplier);
  }
}

// Four float64 lanes from four 32-bit integer lanes.
LUMISCOPE_AVX2 inline __m256d to_doubles(__m128i v) { return _mm256_cvtepi32_pd(v); }

// The lanes of a float64 compare as bits.
LUMISCOPE_AVX2 inline unsigned bits_of(__m256d compare) {
  return static_cast<unsigned>(_mm256_movemask_pd(compare));
}

// The rectangle form in float64, lanes whose value is below the threshold as bits.
template <class W>
LUMISCOPE_AVX2 unsigned float_below(const CompiledCascade &cascade, const PassView &pass,
                                    const CompiledCascade::Weak &weak, const std::uint32_t *ii) {
  if constexpr (W::kLanes == 16) {
    return float_below<Wide>(cascade, pass, weak, ii) |
           float_below<Wide>(cascade, pass, weak, ii + 8) << 8;
  } else {
    using V = typename W::V;
    const CompiledCascade::Rect *rects = cascade.rects().data();
    __m256d value_low = _mm256_setzero_pd(), value_high = _mm256_setzero_pd();
    for (std::uint32_t r = 0; r < weak.rect_count; ++r) {
      const std::ptrdiff_t *o = pass.rect_offsets + 4 * (weak.first_rect + r);
      const V rect_sum =
          W::sub(W::sub(W::add(W::loadu(ii + o[0]), W::loadu(ii + o[1])), W::loadu(ii + o[2])),
                 W::loadu(ii + o[3]));
      // Rectangle sums of live lanes are below 2^24, so the signed conversion is exact.
      const __m256d weight = _mm256_set1_pd(rects[weak.first_rect + r].weight);
      if constexpr (W::kLanes == 8) {
        value_low = _mm256_add_pd(
            value_low, _mm256_mul_pd(weight, to_doubles(_mm256_castsi256_si128(rect_sum))));
        value_high = _mm256_add_pd(
            value_high, _mm256_mul_pd(weight, to_doubles(_mm256_extracti128_si256(rect_sum, 1))));
      } else {
        value_low = _mm256_add_pd(value_low, _mm256_mul_pd(weight, to_doubles(rect_sum)));
      }
    }
    const __m256d threshold = _mm256_set1_pd(weak.threshold);
    unsigned below = bits_of(_mm256_cmp_pd(value_low, threshold, _CMP_LT_OQ));
    if constexpr (W::kLanes == 8)
      below |= bits_of(_mm256_cmp_pd(value_high, threshold, _CMP_LT_OQ)) << 4;
    return below;
  }
}

// Any other run: exact weak classifiers of many corners, or those that take the float64 formula.
template <class W, class P>
LUMISCOPE_AVX2 void general_run(const CompiledCascade &cascade, const PassView &pass,
                                const CompiledCascade::Run &run, const Group<W> &group,
                                char *masks) {
  using V = typename W::V;
  const CompiledCascade::Weak *weaks = cascade.weaks().data();
  for (std::uint32_t j = 0; j < run.count; ++j) {
    const CompiledCascade::Weak &weak = weaks[cascade.order()[run.first + j]];
    const std::uint32_t slot = cascade.steps()[run.first + j].slot;
    const CompiledCascade::Corner *corners = cascade.corners().data() + weak.first_corner;
    V below;
    if (weak.exact) {
      const std::ptrdiff_t *offsets = pass.corner_offsets + weak.first_corner;
      V value = W::zero();
      for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
        value = W::add(value,
                       W::mullo(W::loadu(group.ii + offsets[c]), W::set1(corners[c].coefficient)));
      }
      below = W::cmpgt(W::set1(static_cast<std::uint32_t>(weak.exact_threshold)), value);
    } else {
      below = W::lane_mask(float_below<W>(cascade, pass, weak, group.ii));
    }
    W::store_mask(masks + W::kMaskBytes * slot, below);
    const typename P::D drawn = P::convert(W::andnot(below, group.live));
    for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
      char *block = block_at<P>(group.planes, pass.corner_bytes[weak.first_corner + c]);
      P::store(block, P::add(P::load(block), P::and_(drawn, P::set1(corners[c].coefficient))));
    }
  }
}

// The widest exact run with its own loop: stock cascades have 6, 8 or 9 corners per weak
// classifier (two or three rectangles, merged where they meet).
constexpr std::uint32_t kWidestExactRun = 12;

template <class W, class P, std::uint32_t... N>
LUMISCOPE_AVX2 inline void dispatch_run(std::integer_sequence<std::uint32_t, N...>,
                                        const CompiledCascade &cascade, const PassView &pass,
                                        const CompiledCascade::Run &run, const Group<W> &group,
                                        char *masks) {
  using RunFunction = void (*)(const CompiledCascade &, const PassView &,
                               const CompiledCascade::Run &, const Group<W> &, char *);
  if (run.shape != 0) {
    if constexpr (std::is_same_v<P, Short<W>>) {
      if (run.short_value && group.ii16 != nullptr) {
        static constexpr RunFunction shaped16[] = {
#define LUMISCOPE_SHAPED16(k)                                                                     \
  shaped_run16<W, P, CompiledCascade::kShapes[k].unit_plus,                                       \
               CompiledCascade::kShapes[k].unit_minus, CompiledCascade::kShapes[k].multiple_plus, \
               CompiledCascade::kShapes[k].multiple_minus,                                        \
               CompiledCascade::kShapes[k].double_plus, CompiledCascade::kShapes[k].double_minus>
            LUMISCOPE_SHAPED16(0),
            LUMISCOPE_SHAPED16(1),
            LUMISCOPE_SHAPED16(2),
            LUMISCOPE_SHAPED16(3),
#undef LUMISCOPE_SHAPED16
        };
        shaped16[run.shape - 1](cascade, pass, run, group, masks);
        return;
      }
    }
    static constexpr RunFunction shaped[] = {
#define LUMISCOPE_SHAPED(k)                                                                       \
  shaped_run<W, P, CompiledCascade::kShapes[k].unit_plus, CompiledCascade::kShapes[k].unit_minus, \
             CompiledCascade::kShapes[k].multiple_plus,                                           \
             CompiledCascade::kShapes[k].multiple_minus, CompiledCascade::kShapes[k].double_plus, \
             CompiledCascade::kShapes[k].double_minus>
        LUMISCOPE_SHAPED(0),
        LUMISCOPE_SHAPED(1),
        LUMISCOPE_SHAPED(2),
        LUMISCOPE_SHAPED(3),
#undef LUMISCOPE_SHAPED
    };
    static_assert(std::size(shaped) == std::size(CompiledCascade::kShapes));
    shaped[run.shape - 1](cascade, pass, run, group, masks);
    return;
  }
  if (!run.exact || run.corner_count > kWidestExactRun || run.corner_count == 0) {
    general_run<W, P>(cascade, pass, run, group, masks);
    return;
  }
  static constexpr RunFunction table[] = {exact_run<W, P, N + 1>...};
  table[run.corner_count - 1](cascade, pass, run, group, masks);
}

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
