// The lanes of detector mode's AVX2 kernel (windows_avx2.cpp, which alone includes it, inside its
// own translation unit): how eight windows' entries are read (adjacent, or gathered from a
// queue), the lane masks, and a weak classifier's tree and a stage's sum for eight windows at once.
#pragma once

#include <cstdint>

#include "core/avx2.hpp"
#include "detector/fast.hpp"

namespace lumiscope::detector::fast::avx2 {
namespace {

// Adjacent windows: lane l reads the entries at base + l.
struct Adjacent {
  std::int32_t base;
  LUMISCOPE_AVX2 __m256i operator()(const std::uint32_t *table, std::int32_t offset) const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(table + base + offset));
  }
};

// Windows anywhere: lane l reads the entry at bases[l].
struct Gathered {
  __m256i bases;
  LUMISCOPE_AVX2 __m256i operator()(const std::uint32_t *table, std::int32_t offset) const {
    return _mm256_i32gather_epi32(reinterpret_cast<const int *>(table + offset), bases, 4);
  }
};

// The lanes of an 8-bit mask as a vector mask.
LUMISCOPE_AVX2 inline __m256 lane_mask(unsigned bits) {
  const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i set = _mm256_and_si256(_mm256_set1_epi32(int(bits)), lanes);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, lanes));
}

template <class Load>
LUMISCOPE_AVX2 inline __attribute__((always_inline)) __m256i corner_sum(const std::uint32_t *table,
                                                                        const std::int32_t *c,
                                                                        const Load &load) {
  const __m256i a = load(table, c[0]), b = load(table, c[1]), d = load(table, c[2]),
                e = load(table, c[3]);
  return _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(a, b), d), e);
}

// The feature's value times the window's normalisation: (w0 r0 + w1 r1) [+ w2 r2], times norm.
template <class Load>
LUMISCOPE_AVX2 inline __attribute__((always_inline)) __m256 feature_value(const CompiledFeature &f,
                                                                          const Load &load,
                                                                          __m256 norm) {
  const auto rect = [&](int r) LUMISCOPE_AVX2 {
    return _mm256_mul_ps(_mm256_set1_ps(f.weights[r]),
                         _mm256_cvtepi32_ps(corner_sum(f.table, f.corners[r], load)));
  };
  __m256 v = _mm256_add_ps(rect(0), rect(1));
  if (f.third) v = _mm256_add_ps(v, rect(2));
  return _mm256_mul_ps(v, norm);
}

// One stage for the lanes of `active`: calls visit(feature, node, lanes at the node, lanes where
// it fired) for every node evaluated (node: its index among the stage's nodes, tree by tree),
// leaves the stage sums in `sums` and returns the lanes that pass (sum not below the threshold).
template <class Load, class Visit>
LUMISCOPE_AVX2 unsigned evaluate_stage(const CompiledLevel &level, std::uint32_t s,
                                       const Load &load, __m256 norm, unsigned active, double *sums,
                                       Visit &&visit) {
  const Cascade &cascade = *level.cascade;
  const Stage &stage = cascade.stages[s];
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  const Tree *tree = cascade.trees.data() + stage.first_tree;
  const bool stumps = cascade.max_nodes_per_tree == 1;
  std::uint32_t first = 0;  // the tree's first node among the stage's
  for (std::uint32_t t = 0; t < stage.tree_count; first += tree->node_count, ++t, ++tree) {
    const float *leaves = cascade.leaves.data() + tree->first_leaf;
    __m256 leaf;
    if (stumps) {
      const Node &node = cascade.nodes[tree->first_node];
      const __m256 below = _mm256_cmp_ps(feature_value(level.features[node.feature], load, norm),
                                         _mm256_set1_ps(node.threshold), _CMP_LT_OQ);
      visit(node.feature, first, active, active & ~unsigned(_mm256_movemask_ps(below)));
      leaf = _mm256_blendv_ps(_mm256_set1_ps(leaves[1]), _mm256_set1_ps(leaves[0]), below);
    } else {
      // Nodes in index order (children come after their parents): the lanes at each node.
      unsigned at[kMaxNodes];
      at[0] = active;
      std::fill(at + 1, at + tree->node_count, 0u);
      leaf = _mm256_setzero_ps();
      for (std::uint32_t j = 0; j < tree->node_count; ++j) {
        if (at[j] == 0) continue;
        const Node &node = cascade.nodes[tree->first_node + j];
        const __m256 v = feature_value(level.features[node.feature], load, norm);
        const unsigned below = unsigned(_mm256_movemask_ps(
                                   _mm256_cmp_ps(v, _mm256_set1_ps(node.threshold), _CMP_LT_OQ))) &
                               at[j];
        const unsigned above = at[j] & ~below;
        visit(node.feature, first + j, at[j], above);
        for (const auto &[child, lanes] : {std::pair{node.left, below}, {node.right, above}}) {
          if (child > 0) {
            at[child] |= lanes;
          } else if (lanes != 0) {
            leaf = _mm256_blendv_ps(leaf, _mm256_set1_ps(leaves[-child]), lane_mask(lanes));
          }
        }
      }
    }
    low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(leaf)));
    high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(leaf, 1)));
  }
  _mm256_storeu_pd(sums, low);
  _mm256_storeu_pd(sums + 4, high);
  const __m256d threshold = _mm256_set1_pd(static_cast<double>(stage.threshold));
  const unsigned fail = unsigned(_mm256_movemask_pd(_mm256_cmp_pd(low, threshold, _CMP_LT_OQ))) |
                        unsigned(_mm256_movemask_pd(_mm256_cmp_pd(high, threshold, _CMP_LT_OQ)))
                            << 4;
  return active & ~fail;
}

}  // namespace
}  // namespace lumiscope::detector::fast::avx2
