// Part of the Highway window kernel (window_kernel.cpp, which alone includes it, once per target
// that takes groups, inside lumiscope::fast::highway::HWY_NAMESPACE): the lanes of a group of
// windows. The widths a group is evaluated with (Wide, Narrow, Pair), how it draws into the planes
// (Long, Short), the 16-bit lanes of short weak classifiers (Lanes16), and the loads and stores
// they share. No include guard: each target includes it once.

// A group: as many windows as a vector has 32-bit lanes (8 on AVX2, 4 on SSE4, SSSE3 and NEON).
using D32 = hn::ScalableTag<std::int32_t>;
using DH32 = hn::Half<D32>;           // half a group
using DF = hn::Rebind<double, DH32>;  // half a group as float64 lanes: a full vector
using DI64 = hn::RebindToSigned<DF>;  // ... as 64-bit integers
constexpr unsigned kLanes = static_cast<unsigned>(hn::MaxLanes(D32()));
constexpr unsigned kHalfLanes = kLanes / 2;
static_assert(kLanes == 4 || kLanes == 8);
static_assert(hn::MaxLanes(DF()) == kHalfLanes);
// The planes' layout for a group of kLanes (see PassView): with 32-bit lanes, kLanes planes of
// kLanes lanes in blocks of kLanes columns, 4 x kLanes bytes per column; with 16-bit lanes, twice
// as many planes of twice as many lanes, the same bytes per column. A corner's byte offset in the
// planes is then kLanes times its byte offset in the integral image. 16-bit planes only with eight
// lanes: CompiledCascade::short_planes bounds the sums of planes that are column offsets modulo
// 16, and with four lanes they would be modulo 8.
constexpr bool kShortPlanes = kLanes == 8;

// Lane l's bit.
alignas(64) constexpr std::int32_t kLaneBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};

// The lanes whose bit is set in `bits`, as all-ones 32-bit lanes.
template <class D>
HWY_INLINE hn::Vec<D> mask_of_bits(D d, unsigned bits) {
  const auto lane_bits = hn::Load(d, kLaneBits);
  return hn::VecFromMask(
      d, hn::Eq(hn::And(hn::Set(d, static_cast<std::int32_t>(bits)), lane_bits), lane_bits));
}

// Chunk q of a group's 32-bit lanes as float64 lanes' worth of 32-bit lanes.
HWY_INLINE hn::Vec<DH32> chunk(hn::Vec<D32> v, unsigned q) {
  return q == 0 ? hn::LowerHalf(DH32(), v) : hn::UpperHalf(DH32(), v);
}
HWY_INLINE hn::Vec<DH32> chunk(hn::Vec<DH32> v, unsigned) { return v; }

// Half a group's lanes as float64 (F64::V) for the formula, the stage sums and the scores, and
// their masks (F64::M): Highway's operations, or on WebAssembly, where Highway 1.0.3's SIMD128
// target has no float64 arithmetic or compares, WebAssembly's own f64x2 operations (each product
// and sum rounded on its own: WebAssembly has no fused multiply-add; its compares are ordered,
// false on NaN, as Highway's are).
#if HWY_TARGET == HWY_WASM
struct F64 {
  struct V {
    v128_t raw;
  };
  struct M {
    v128_t raw;
  };
  static HWY_INLINE V zero() { return {wasm_f64x2_splat(0.0)}; }
  static HWY_INLINE V set(double x) { return {wasm_f64x2_splat(x)}; }
  static HWY_INLINE V add(V a, V b) { return {wasm_f64x2_add(a.raw, b.raw)}; }
  static HWY_INLINE V mul(V a, V b) { return {wasm_f64x2_mul(a.raw, b.raw)}; }
  static HWY_INLINE V select(M m, V yes, V no) {
    return {wasm_v128_bitselect(yes.raw, no.raw, m.raw)};
  }
  static HWY_INLINE M lt(V a, V b) { return {wasm_f64x2_lt(a.raw, b.raw)}; }
  static HWY_INLINE M gt(V a, V b) { return {wasm_f64x2_gt(a.raw, b.raw)}; }
  // The signed 32-bit lanes of half a group (the low two of the vector), exactly.
  static HWY_INLINE V from_i32(hn::Vec<DH32> v) { return {wasm_f64x2_convert_low_i32x4(v.raw)}; }
  static HWY_INLINE void store(double *p, V v) { wasm_v128_store(p, v.raw); }
  static HWY_INLINE void storeu(double *p, V v) { wasm_v128_store(p, v.raw); }
  // Half a group's 32-bit lane masks (0 or -1) as float64 lane masks.
  static HWY_INLINE M wide_mask(hn::Vec<DH32> m) { return {wasm_i64x2_extend_low_i32x4(m.raw)}; }
  // Two masks of `below` (16-bit lanes, 0 or -1), four bytes read.
  static HWY_INLINE M mask_of_below(const std::int16_t *p) {
    return {wasm_i64x2_extend_low_i32x4(wasm_i32x4_extend_low_i16x8(wasm_v128_load32_zero(p)))};
  }
  static HWY_INLINE unsigned bits_of(M m) { return wasm_i64x2_bitmask(m.raw); }
};
#else
struct F64 {
  using V = hn::Vec<DF>;
  using M = hn::Mask<DF>;
  static HWY_INLINE V zero() { return hn::Zero(DF()); }
  static HWY_INLINE V set(double x) { return hn::Set(DF(), x); }
  static HWY_INLINE V add(V a, V b) { return hn::Add(a, b); }
  static HWY_INLINE V mul(V a, V b) { return hn::Mul(a, b); }
  static HWY_INLINE V select(M m, V yes, V no) { return hn::IfThenElse(m, yes, no); }
  static HWY_INLINE M lt(V a, V b) { return hn::Lt(a, b); }
  static HWY_INLINE M gt(V a, V b) { return hn::Gt(a, b); }
  static HWY_INLINE V from_i32(hn::Vec<DH32> v) { return hn::PromoteTo(DF(), v); }
  static HWY_INLINE void store(double *p, V v) { hn::Store(v, DF(), p); }
  static HWY_INLINE void storeu(double *p, V v) { hn::StoreU(v, DF(), p); }

  // Half a group's 32-bit lane masks (0 or -1) as float64 lane masks.
  static HWY_INLINE M wide_mask(hn::Vec<DH32> m) {
    return hn::MaskFromVec(hn::BitCast(DF(), hn::PromoteTo(DI64(), m)));
  }

  // Half a group's masks of `below` as the weak classifiers' runs store them (16-bit lanes, 0 or
  // -1) as float64 lane masks. On AVX2 one sign extension from memory, which Highway 1.0.3 has no
  // operation for (its PromoteTo from 16-bit lanes goes to 32 bits, twice the instructions here).
  static HWY_INLINE M mask_of_below(const std::int16_t *p) {
#if HWY_TARGET == HWY_AVX2
    const hn::Vec<DI64> m{
        _mm256_cvtepi16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)))};
    return hn::MaskFromVec(hn::BitCast(DF(), m));
#else
    return wide_mask(hn::PromoteTo(DH32(), hn::LoadU(hn::Rebind<std::int16_t, DH32>(), p)));
#endif
  }

  // The lanes of a float64 compare as bits.
  static HWY_INLINE unsigned bits_of(M m) {
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(DF(), m, bits);
    return bits[0];
  }
};
#endif

// One vector of a group's lanes: all of them (Wide) or the half that has every live lane
// (Narrow). A half reads and draws half of each block, at the same offsets from its first window.
// The masks of `below` of a weak classifier: one 16-bit entry per lane (0 or -1), kLanes per weak
// classifier, float64 chunk q of the lanes (lanes q x kHalfLanes on) from kChunkAt[q].
template <class D>
struct Single {
  using Tag = D;
  using V = hn::Vec<D>;
  static constexpr unsigned kLanes = static_cast<unsigned>(hn::MaxLanes(D()));
  static constexpr unsigned kChunks = kLanes / kHalfLanes;
  static constexpr unsigned kChunkAt[] = {0, kHalfLanes};
  static HWY_INLINE void store_mask(std::int16_t *masks, V below) {
    const hn::Rebind<std::int16_t, D> d16;
    hn::Store(hn::DemoteTo(d16, below), d16, masks);
  }
  static HWY_INLINE V loadu(const void *p) {
    return hn::LoadU(D(), static_cast<const std::int32_t *>(p));
  }
  static HWY_INLINE V load(const void *p) {
    return hn::Load(D(), static_cast<const std::int32_t *>(p));
  }
  static HWY_INLINE void store(void *p, V v) { hn::Store(v, D(), static_cast<std::int32_t *>(p)); }
  static HWY_INLINE V set1(std::uint32_t x) { return hn::Set(D(), static_cast<std::int32_t>(x)); }
  static HWY_INLINE V zero() { return hn::Zero(D()); }
  static HWY_INLINE V add(V a, V b) { return hn::Add(a, b); }
  static HWY_INLINE V sub(V a, V b) { return hn::Sub(a, b); }
  static HWY_INLINE V mullo(V a, V b) { return hn::Mul(a, b); }
  static HWY_INLINE V cmpgt(V a, V b) { return hn::VecFromMask(D(), hn::Gt(a, b)); }
  static HWY_INLINE V and_(V a, V b) { return hn::And(a, b); }
  static HWY_INLINE V andnot(V a, V b) { return hn::AndNot(a, b); }
  static HWY_INLINE V lane_mask(unsigned bits) { return mask_of_bits(D(), bits); }
  static HWY_INLINE hn::Vec<DH32> chunk_of(V v, unsigned q) { return chunk(v, q); }
};

using Wide = Single<D32>;
using Narrow = Single<DH32>;

// Two neighbouring groups as one: twice kLanes lanes in two vectors, the first group's in `low`.
struct Pair {
  struct V {
    hn::Vec<D32> low, high;
  };
  static constexpr unsigned kLanes = 2 * Wide::kLanes;
  static constexpr unsigned kChunks = 4;
  // Narrowed two vectors at once, the masks are packed within 128-bit blocks: the first group's
  // lanes 0-3, the second's 0-3, the first's 4-7, the second's 4-7 (pairs are for eight lanes).
  static constexpr unsigned kChunkAt[] = {0, 8, 4, 12};
  static HWY_INLINE void store_mask(std::int16_t *masks, V below) {
    const hn::Repartition<std::int16_t, D32> d16;
    hn::Store(hn::ReorderDemote2To(d16, below.low, below.high), d16, masks);
  }
  static HWY_INLINE V loadu(const void *p) {
    return {Wide::loadu(p), Wide::loadu(static_cast<const std::int32_t *>(p) + Wide::kLanes)};
  }
  static HWY_INLINE V set1(std::uint32_t x) { return {Wide::set1(x), Wide::set1(x)}; }
  static HWY_INLINE V zero() { return {Wide::zero(), Wide::zero()}; }
  static HWY_INLINE V add(V a, V b) { return {hn::Add(a.low, b.low), hn::Add(a.high, b.high)}; }
  static HWY_INLINE V sub(V a, V b) { return {hn::Sub(a.low, b.low), hn::Sub(a.high, b.high)}; }
  static HWY_INLINE V mullo(V a, V b) { return {hn::Mul(a.low, b.low), hn::Mul(a.high, b.high)}; }
  static HWY_INLINE V cmpgt(V a, V b) {
    return {Wide::cmpgt(a.low, b.low), Wide::cmpgt(a.high, b.high)};
  }
  static HWY_INLINE V and_(V a, V b) { return {hn::And(a.low, b.low), hn::And(a.high, b.high)}; }
  static HWY_INLINE V andnot(V a, V b) {
    return {hn::AndNot(a.low, b.low), hn::AndNot(a.high, b.high)};
  }
  static HWY_INLINE V lane_mask(unsigned bits) {
    return {Wide::lane_mask(bits & ((1u << Wide::kLanes) - 1)),
            Wide::lane_mask(bits >> Wide::kLanes)};
  }
  static HWY_INLINE hn::Vec<DH32> chunk_of(V v, unsigned q) {
    return chunk(q < 2 ? v.low : v.high, q & 1);
  }
};

// How a group draws into the planes: with 32-bit lanes, its own vectors (Long), or with 16-bit
// lanes (Short, PassView::short_planes): a pair's lanes in one block, a group's in half of it, a
// half group's in a quarter. D holds the lanes of one block; kScale is the planes' byte offset of a
// corner per byte of its offset in the integral image, kLaneBytes the bytes of one lane.
template <class W>
struct Long {
  using D = typename W::V;
  static constexpr std::ptrdiff_t kScale = kLanes;
  static constexpr std::size_t kLaneBytes = 4;
  static HWY_INLINE D convert(typename W::V drawn) { return drawn; }
  static HWY_INLINE D load(const void *p) { return W::load(p); }
  static HWY_INLINE void store(void *p, D v) { W::store(p, v); }
  static HWY_INLINE D set1(std::uint32_t x) { return W::set1(x); }
  static HWY_INLINE D add(D a, D b) { return W::add(a, b); }
  static HWY_INLINE D sub(D a, D b) { return W::sub(a, b); }
  static HWY_INLINE D and_(D a, D b) { return W::and_(a, b); }
};

// Arithmetic on 16-bit lanes (modulo 2^16) of the descriptor D16.
template <class D16>
struct ShortLanes {
  using Tag = D16;
  using D = hn::Vec<D16>;
  static constexpr std::ptrdiff_t kScale = kLanes;
  static constexpr std::size_t kLaneBytes = 2;
  static HWY_INLINE D load(const void *p) {
    return hn::Load(D16(), static_cast<const std::int16_t *>(p));
  }
  static HWY_INLINE void store(void *p, D v) {
    hn::Store(v, D16(), static_cast<std::int16_t *>(p));
  }
  static HWY_INLINE D set1(std::uint32_t x) {
    return hn::Set(D16(), static_cast<std::int16_t>(static_cast<std::uint16_t>(x)));
  }
  static HWY_INLINE D add(D a, D b) { return hn::Add(a, b); }
  static HWY_INLINE D sub(D a, D b) { return hn::Sub(a, b); }
  static HWY_INLINE D and_(D a, D b) { return hn::And(a, b); }
};

template <class W>
struct Short;

// A group's or a half group's lanes, narrowed in order. Lane masks (0 or -1) keep their value.
template <class D>
struct Short<Single<D>> : ShortLanes<hn::Rebind<std::int16_t, D>> {
  static HWY_INLINE hn::Vec<hn::Rebind<std::int16_t, D>> convert(hn::Vec<D> drawn) {
    return hn::DemoteTo(hn::Rebind<std::int16_t, D>(), drawn);
  }
};

// A pair's lanes in a full vector of 16-bit lanes. Narrowing two vectors at once packs within
// 128-bit blocks (the first group's lanes 0-3, the second's 0-3, the first's 4-7, the second's
// 4-7); the 64-bit quarters are then put in order.
// The 64-bit quarters 0, 2, 1, 3 of a vector of a pair's 16-bit lanes: from the order of a
// narrowing of two vectors at once to lane order, and back. (Pairs are for eight lanes, vectors
// of four quarters; other targets compile them, but never evaluate pairs.)
template <class D16>
HWY_INLINE hn::Vec<D16> swap_middle_quarters(D16 d16, hn::Vec<D16> v) {
  if constexpr (hn::MaxLanes(D16()) == 16) {
    alignas(32) static constexpr std::int32_t kOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    return hn::BitCast(
        d16, hn::TableLookupLanes(hn::BitCast(D32(), v), hn::SetTableIndices(D32(), kOrder)));
  } else {
    return v;
  }
}

template <>
struct Short<Pair> : ShortLanes<hn::Repartition<std::int16_t, D32>> {
  static HWY_INLINE D convert(Pair::V drawn) {
    const hn::Repartition<std::int16_t, D32> d16;
    return swap_middle_quarters(d16, hn::ReorderDemote2To(d16, drawn.low, drawn.high));
  }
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
HWY_INLINE typename W::V load_at(const std::uint32_t *ii, std::ptrdiff_t bytes) {
  return W::loadu(reinterpret_cast<const char *>(ii) + bytes);
}

// The block of the planes for a corner at a byte offset in the integral image.
template <class P>
HWY_INLINE char *block_at(char *planes, std::ptrdiff_t bytes) {
  return planes + P::kScale * bytes;
}

// Adds the coefficient of each corner to the lanes of `drawn` in the corner's block.
template <class P, std::uint32_t N>
HWY_INLINE void draw(char *planes, const std::ptrdiff_t *bytes, const std::uint32_t *coefficients,
                     typename P::D drawn) {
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

template <class D16>
struct Ops16 {
  using V = hn::Vec<D16>;
  static HWY_INLINE V zero() { return hn::Zero(D16()); }
  static HWY_INLINE V add(V a, V b) { return hn::Add(a, b); }
  static HWY_INLINE V sub(V a, V b) { return hn::Sub(a, b); }
  static HWY_INLINE V mullo(V a, V b) { return hn::Mul(a, b); }
  static HWY_INLINE V cmpgt(V a, V b) { return hn::VecFromMask(D16(), hn::Gt(a, b)); }
  static HWY_INLINE V andnot(V a, V b) { return hn::AndNot(a, b); }
  static HWY_INLINE V loadu(const char *p) {
    return hn::LoadU(D16(), reinterpret_cast<const std::int16_t *>(p));
  }
  static HWY_INLINE V set1(std::uint32_t x) {
    return hn::Set(D16(), static_cast<std::int16_t>(static_cast<std::uint16_t>(x)));
  }
};

template <class D>
struct Lanes16<Single<D>> : Ops16<hn::Rebind<std::int16_t, D>> {
  static HWY_INLINE void store_mask(std::int16_t *masks,
                                    hn::Vec<hn::Rebind<std::int16_t, D>> below) {
    hn::Store(below, hn::Rebind<std::int16_t, D>(), masks);
  }
};

// In Pair's mask order (Pair::kChunkAt).
template <>
struct Lanes16<Pair> : Ops16<hn::Repartition<std::int16_t, D32>> {
  static HWY_INLINE void store_mask(std::int16_t *masks, V below) {
    const hn::Repartition<std::int16_t, D32> d16;
    hn::Store(swap_middle_quarters(d16, below), d16, masks);
  }
};
