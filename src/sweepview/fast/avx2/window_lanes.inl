// Part of the AVX2 window kernel (window_kernel.cpp, which alone includes it, inside its own
// translation unit): the lanes of a group of windows. The vector widths a group is evaluated with
// (Wide, Narrow, Pair), how it draws into the planes (Long, Short), the 16-bit lanes of short
// weak classifiers (Lanes16), and the loads and stores they share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/avx2.hpp"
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

// Four float64 lanes from four 32-bit integer lanes.
LUMISCOPE_AVX2 inline __m256d to_doubles(__m128i v) { return _mm256_cvtepi32_pd(v); }

// The lanes of a float64 compare as bits.
LUMISCOPE_AVX2 inline unsigned bits_of(__m256d compare) {
  return static_cast<unsigned>(_mm256_movemask_pd(compare));
}

}  // namespace
}  // namespace lumiscope::fast::avx2
