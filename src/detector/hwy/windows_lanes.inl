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
  const DD dd;
  const Cascade &cascade = *level.cascade;
  const Stage &stage = cascade.stages[s];
  auto low = hn::Zero(dd), high = hn::Zero(dd);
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
    low = hn::Add(low, hn::PromoteTo(dd, hn::LowerHalf(dh, leaf)));
    high = hn::Add(high, hn::PromoteTo(dd, hn::UpperHalf(dh, leaf)));
  }
  const std::size_t half = hn::Lanes(dd);
  hn::StoreU(low, dd, sums);
  hn::StoreU(high, dd, sums + half);
  const auto threshold = hn::Set(dd, static_cast<double>(stage.threshold));
  const std::uint32_t fail =
      bits_of(dd, hn::Lt(low, threshold)) | bits_of(dd, hn::Lt(high, threshold)) << half;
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
