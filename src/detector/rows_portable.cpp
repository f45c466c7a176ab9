// Detector mode's portable kernel (an entry of the kernel table, core/kernels.hpp).
#include <cmath>

#include "core/targets.hpp"
#include "detector/fast.hpp"

namespace lumiscope::detector::fast {

// The portable kernel: one window at a time, the straightforward arithmetic on compiled offsets.
bool evaluate_rows(const CompiledLevel &level, int y_begin, int y_end, RowSink &sink) {
  const Cascade &cascade = *level.cascade;
  const Layout &layout = level.layout;
  const int step = level.level.step, columns = level.level.grid_columns();
  const bool stumps = cascade.max_nodes_per_tree == 1;
  const auto value = [&](int feature, std::int32_t base, float norm) {
    const CompiledFeature &c = level.features[feature];
    const std::uint32_t *t = c.table + base;
    const auto rect = [&](int r) {
      const std::int32_t *k = c.corners[r];
      // Table entries are unsigned and may wrap, so the corners are combined modulo 2^32 and only
      // then read as signed: 5 - 4294967295 - 0 + 0 gives 6.
      return static_cast<float>(static_cast<std::int32_t>(t[k[0]] - t[k[1]] - t[k[2]] + t[k[3]]));
    };
    float v = c.weights[0] * rect(0) + c.weights[1] * rect(1);
    if (c.third) v += c.weights[2] * rect(2);
    return v * norm;
  };
  for (int y = y_begin; y < y_end; y += step) {
    // Asked before each row with the count so far; a false answer leaves the remaining rows
    // unwritten.
    if (sink.row && !sink.row(sink.context, sink.evaluated)) return false;
    const std::size_t row_cell = std::size_t(y / step) * columns;
    for (int x = 0; x < level.level.columns; x += step) {
      ++sink.evaluated;
      const std::int32_t base = layout.offset(x, y);
      const std::int32_t drawn = layout.offset(x, y - sink.first_row);
      const std::size_t cell = row_cell + x / step;
      const std::uint32_t *s = level.sum + base, *q = level.squares + base;
      const std::int32_t *n = level.norm;
      const std::int32_t sum = static_cast<std::int32_t>(s[n[0]] - s[n[1]] - s[n[2]] + s[n[3]]);
      const std::uint32_t squares = q[n[0]] - q[n[1]] - q[n[2]] + q[n[3]];
      // Area squared times the variance, in double so that the products cannot overflow 32 bits. A
      // flat window of four pixels of value 3 gives 4 * 36 - 12 * 12 = 0, keeps norm at 1 and is
      // not evaluated.
      double nf = level.area * static_cast<double>(squares) - static_cast<double>(sum) * sum;
      float norm = 1.0f;
      bool normalised = false;
      if (nf > 0.0) {
        nf = std::sqrt(nf);
        norm = static_cast<float>(1.0 / nf);
        normalised = level.area * static_cast<double>(norm) < 1e-1;
      }
      // Written before the test so that a window without normalisation has an outcome too; the
      // continue also bypasses the stepping rule below, so the next window is still visited.
      sink.stages[cell] = 0;
      sink.scores[cell] = 0.0;
      sink.weak[cell] = 0;
      if (!normalised) continue;
      const std::uint32_t stage_count = static_cast<std::uint32_t>(cascade.stages.size());
      std::uint32_t st = 0;
      double stage_sum = 0.0;
      for (; st < stage_count; ++st) {
        const Stage &stage = cascade.stages[st];
        const bool draws = sink.draws(st);
        stage_sum = 0.0;
        const Tree *tree = cascade.trees.data() + stage.first_tree;
        for (std::uint32_t t = 0; t < stage.tree_count; ++t, ++tree) {
          int idx = 0;
          for (;;) {
            const Node &node = cascade.nodes[tree->first_node + idx];
            const bool below = value(node.feature, base, norm) < node.threshold;
            if (draws && !below) sink.draw(level, node.feature, drawn);
            if (stumps) {
              // A stump goes straight to a leaf: 0 when below, otherwise -1, negated to leaf 1.
              idx = below ? 0 : -1;
              break;
            }
            idx = below ? node.left : node.right;
            // A positive index is another node of this tree; zero or less is a negated leaf index,
            // so 0 means leaf 0 and not the root.
            if (idx <= 0) break;
          }
          stage_sum += cascade.leaves[tree->first_leaf + static_cast<std::uint32_t>(-idx)];
        }
        if (stage_sum < stage.threshold) break;
      }
      sink.stages[cell] = st;
      sink.scores[cell] = stage_sum;
      // The index takes in the stage that failed, hence st + 1; an accepted window has no further
      // stage, so it stops at stage_count.
      sink.weak[cell] = level.weak_before[std::min(st + 1, stage_count)];
      if (st == stage_count) sink.accepted.push_back(static_cast<std::uint32_t>(cell));
      // Added to the loop's own step: with step 2, a rejection at x = 4 leads to x = 8, and the
      // cell of x = 6 is not written.
      if (st == 0) x += step;  // rejected by the first stage: the next window is stepped over
    }
  }
  return true;
}

}  // namespace lumiscope::detector::fast
