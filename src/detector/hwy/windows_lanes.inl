// A group of detector windows in one vector: the lane masks, a feature's value loaded from
// adjacent or gathered table entries, one stage of the cascade for the lanes still in it, and the
// queues of windows waiting for a stage. Included by windows.cpp alone, once per Highway target
// (inside its namespace lumiscope::detector::fast::highway::HWY_NAMESPACE).

// The most lanes of any target (AVX3's 16 floats): the size of the per-lane arrays.
constexpr std::size_t kMaxLanes = 16;
// A vector's lanes: the windows of a group. Known when compiling, as the targets built here have
// vectors of a fixed size.
#if HWY_HAVE_SCALABLE
#error "the detector kernel needs vectors of a size known when compiling"
#endif
constexpr int kLanes = static_cast<int>(hn::MaxLanes(DF()));
static_assert(kLanes <= int(kMaxLanes));

// Lane l's bit, l = 0 .. kMaxLanes - 1.
alignas(64) constexpr std::uint32_t kLaneBits[kMaxLanes] = {
    1u << 0, 1u << 1, 1u << 2,  1u << 3,  1u << 4,  1u << 5,  1u << 6,  1u << 7,
    1u << 8, 1u << 9, 1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15};

// The lanes of a bit mask (lane l at bit l) as a vector mask, and back.
HWY_INLINE hn::Mask<DU> lane_mask(std::uint32_t bits) {
  const DU du;
  return hn::TestBit(hn::Set(du, bits), hn::Load(du, kLaneBits));
}
template <class D>
HWY_INLINE std::uint32_t bits_of(D d, hn::Mask<D> mask) {
  std::uint8_t bytes[8] = {};
  hn::StoreMaskBits(d, mask, bytes);
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8;
}

// Half a group's lanes as float64 (D64::V) for the normalisation and the stage sums, and their
// masks (D64::M): Highway's operations, or on WebAssembly, where Highway 1.0.3's SIMD128 target
// has no float64 arithmetic, conversions or compares, WebAssembly's own f64x2 operations (each
// product, quotient and sum rounded on its own, no fused multiply-add; compares ordered, false on
// NaN, as Highway's are).
#if HWY_TARGET == HWY_WASM
struct D64 {
  struct V {
    v128_t raw;
  };
  struct M {
    v128_t raw;
  };
  static HWY_INLINE V zero() { return {wasm_f64x2_splat(0.0)}; }
  static HWY_INLINE V set(double x) { return {wasm_f64x2_splat(x)}; }
  static HWY_INLINE V add(V a, V b) { return {wasm_f64x2_add(a.raw, b.raw)}; }
  static HWY_INLINE V sub(V a, V b) { return {wasm_f64x2_sub(a.raw, b.raw)}; }
  static HWY_INLINE V mul(V a, V b) { return {wasm_f64x2_mul(a.raw, b.raw)}; }
  static HWY_INLINE V div(V a, V b) { return {wasm_f64x2_div(a.raw, b.raw)}; }
  static HWY_INLINE V sqrt(V a) { return {wasm_f64x2_sqrt(a.raw)}; }
  static HWY_INLINE M lt(V a, V b) { return {wasm_f64x2_lt(a.raw, b.raw)}; }
  static HWY_INLINE M gt(V a, V b) { return {wasm_f64x2_gt(a.raw, b.raw)}; }
  // Half a group's lanes (the low two of the vector), exactly.
  static HWY_INLINE V from_i32(hn::Vec<DHI> v) { return {wasm_f64x2_convert_low_i32x4(v.raw)}; }
  static HWY_INLINE V from_f32(hn::Vec<DH> v) { return {wasm_f64x2_promote_low_f32x4(v.raw)}; }
  // Rounded to float, as DemoteTo rounds.
  static HWY_INLINE hn::Vec<DH> to_f32(V v) {
    return hn::Vec<DH>{wasm_f32x4_demote_f64x2_zero(v.raw)};
  }
  static HWY_INLINE void storeu(double *p, V v) { wasm_v128_store(p, v.raw); }
  static HWY_INLINE std::uint32_t bits(M m) { return wasm_i64x2_bitmask(m.raw); }
  static constexpr std::size_t kLanes = 2;
};
#else
struct D64 {
  using V = hn::Vec<DD>;
  using M = hn::Mask<DD>;
  static HWY_INLINE V zero() { return hn::Zero(DD()); }
  static HWY_INLINE V set(double x) { return hn::Set(DD(), x); }
  static HWY_INLINE V add(V a, V b) { return hn::Add(a, b); }
  static HWY_INLINE V sub(V a, V b) { return hn::Sub(a, b); }
  static HWY_INLINE V mul(V a, V b) { return hn::Mul(a, b); }
  static HWY_INLINE V div(V a, V b) { return hn::Div(a, b); }
  static HWY_INLINE V sqrt(V a) { return hn::Sqrt(a); }
  static HWY_INLINE M lt(V a, V b) { return hn::Lt(a, b); }
  static HWY_INLINE M gt(V a, V b) { return hn::Gt(a, b); }
  static HWY_INLINE V from_i32(hn::Vec<DHI> v) { return hn::PromoteTo(DD(), v); }
  static HWY_INLINE V from_f32(hn::Vec<DH> v) { return hn::PromoteTo(DD(), v); }
  static HWY_INLINE hn::Vec<DH> to_f32(V v) { return hn::DemoteTo(DH(), v); }
  static HWY_INLINE void storeu(double *p, V v) { hn::StoreU(v, DD(), p); }
  static HWY_INLINE std::uint32_t bits(M m) { return bits_of(DD(), m); }
  static constexpr std::size_t kLanes = hn::MaxLanes(DD());
};
#endif

// Adjacent windows: lane l reads the entries at base + l.
struct Adjacent {
  std::int32_t base;
  HWY_INLINE VU operator()(const std::uint32_t *table, std::int32_t offset) const {
    return hn::LoadU(DU(), table + base + offset);
  }
};

// Windows anywhere: lane l reads the entry at bases[l] (an aligned array of a vector's lanes).
struct Gathered {
  const std::int32_t *bases;
  HWY_INLINE VU operator()(const std::uint32_t *table, std::int32_t offset) const {
    return hn::GatherIndex(DU(), table + offset, hn::Load(DI(), bases));
  }
};

template <class Load>
HWY_INLINE VU corner_sum(const std::uint32_t *table, const std::int32_t *c, const Load &load) {
  return hn::Add(hn::Sub(hn::Sub(load(table, c[0]), load(table, c[1])), load(table, c[2])),
                 load(table, c[3]));
}

// The feature's value times the window's normalisation: (w0 r0 + w1 r1) [+ w2 r2], times norm.
template <class Load>
HWY_INLINE VF feature_value(const CompiledFeature &f, const Load &load, VF norm) {
  const DF df;
  const DI di;
  const auto rect = [&](int r) {
    return hn::Mul(hn::Set(df, f.weights[r]),
                   hn::ConvertTo(df, hn::BitCast(di, corner_sum(f.table, f.corners[r], load))));
  };
  VF v = hn::Add(rect(0), rect(1));
  if (f.third) v = hn::Add(v, rect(2));
  return hn::Mul(v, norm);
}

// One stage for the lanes of `active`: calls visit(feature, node, lanes where it fired) for every
// node evaluated (node: its index among the stage's nodes, tree by tree), leaves the stage sums in
// `sums` and returns the lanes that pass (sum not below the threshold).
template <class Load, class Visit>
HWY_INLINE std::uint32_t evaluate_stage(const CompiledLevel &level, std::uint32_t s,
                                        const Load &load, VF norm, std::uint32_t active,
                                        double *sums, Visit &&visit) {
  const DF df;
  const DH dh;
  const Cascade &cascade = *level.cascade;
  const Stage &stage = cascade.stages[s];
  auto low = D64::zero(), high = D64::zero();
  const Tree *tree = cascade.trees.data() + stage.first_tree;
  const bool stumps = cascade.max_nodes_per_tree == 1;
  std::uint32_t first = 0;  // the tree's first node among the stage's
  for (std::uint32_t t = 0; t < stage.tree_count; first += tree->node_count, ++t, ++tree) {
    const float *leaves = cascade.leaves.data() + tree->first_leaf;
    VF leaf;
    if (stumps) {
      const Node &node = cascade.nodes[tree->first_node];
      const auto below = hn::Lt(feature_value(level.features[node.feature], load, norm),
                                hn::Set(df, node.threshold));
      visit(node.feature, first, active & ~bits_of(df, below));
      leaf = hn::IfThenElse(below, hn::Set(df, leaves[0]), hn::Set(df, leaves[1]));
    } else {
      // Nodes in index order (children come after their parents): the lanes at each node.
      std::uint32_t at[kMaxNodes];
      at[0] = active;
      std::fill(at + 1, at + tree->node_count, 0u);
      leaf = hn::Zero(df);
      for (std::uint32_t j = 0; j < tree->node_count; ++j) {
        if (at[j] == 0) continue;
        const Node &node = cascade.nodes[tree->first_node + j];
        const VF v = feature_value(level.features[node.feature], load, norm);
        const std::uint32_t below = bits_of(df, hn::Lt(v, hn::Set(df, node.threshold))) & at[j];
        const std::uint32_t above = at[j] & ~below;
        visit(node.feature, first + j, above);
        for (const auto &[child, lanes] : {std::pair{node.left, below}, {node.right, above}}) {
          if (child > 0) {
            at[child] |= lanes;
          } else if (lanes != 0) {
            leaf = hn::IfThenElse(hn::RebindMask(df, lane_mask(lanes)), hn::Set(df, leaves[-child]),
                                  leaf);
          }
        }
      }
    }
    low = D64::add(low, D64::from_f32(hn::LowerHalf(dh, leaf)));
    high = D64::add(high, D64::from_f32(hn::UpperHalf(dh, leaf)));
  }
  constexpr std::size_t half = D64::kLanes;
  D64::storeu(sums, low);
  D64::storeu(sums + half, high);
  const auto threshold = D64::set(static_cast<double>(stage.threshold));
  const std::uint32_t fail =
      D64::bits(D64::lt(low, threshold)) | D64::bits(D64::lt(high, threshold)) << half;
  return active & ~fail;
}

// The windows waiting for one stage.
struct Queue {
  static constexpr int kSize = 2 * kMaxLanes;
  std::int32_t base[kSize];
  float norm[kSize];
  std::uint32_t cell[kSize];
  std::int32_t drawn[kSize];
  int count = 0;
  void push(std::int32_t b, float n, std::uint32_t c, std::int32_t d) {
    base[count] = b, norm[count] = n, cell[count] = c, drawn[count] = d;
    ++count;
  }
};

// The bytes of an 8-bit lane mask: 0xff for each lane set, lane 0 first.
constexpr std::array<std::uint64_t, 256> kLaneBytes = [] {
  std::array<std::uint64_t, 256> out{};
  for (unsigned m = 0; m < 256; ++m) {
    for (unsigned l = 0; l < 8; ++l) {
      if (m >> l & 1u) out[m] |= std::uint64_t{0xff} << (8 * l);
    }
  }
  return out;
}();
