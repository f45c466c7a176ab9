// Detector mode's window evaluation and scan loop (included by detector/detector.hpp).
#pragma once

#include <cmath>
#include <cstddef>

namespace lumiscope::detector {

namespace window_detail {

// A rectangle sum from four entries of a table, modulo 2^32, read as OpenCV's int.
inline std::int32_t corner_sum(const std::vector<std::uint32_t> &table, std::size_t p0,
                               std::size_t p1, std::size_t p2, std::size_t p3) {
  return static_cast<std::int32_t>(table[p0] - table[p1] - table[p2] + table[p3]);
}

inline std::int32_t rect_sum(const Integrals &ii, const Feature &f, int r, int x, int y) {
  const Rect &q = f.rects[r];
  const int rx = x + q.x, ry = y + q.y;
  if (!f.tilted) {
    return corner_sum(ii.sum, ii.index(rx, ry), ii.index(rx + q.width, ry),
                      ii.index(rx, ry + q.height), ii.index(rx + q.width, ry + q.height));
  }
  // The corners of a rectangle turned by 45 degrees: its top, left, right and bottom.
  return corner_sum(ii.tilted, ii.index(rx, ry), ii.index(rx - q.height, ry + q.height),
                    ii.index(rx + q.width, ry + q.width),
                    ii.index(rx + q.width - q.height, ry + q.width + q.height));
}

// The feature's weighted sum in float: (w0 s0 + w1 s1) + w2 s2, the third term only when its
// weight is not zero.
inline float feature_sum(const Integrals &ii, const Feature &f, int x, int y) {
  float value = f.weights[0] * static_cast<float>(rect_sum(ii, f, 0, x, y)) +
                f.weights[1] * static_cast<float>(rect_sum(ii, f, 1, x, y));
  if (f.weights[2] != 0.0f) value += f.weights[2] * static_cast<float>(rect_sum(ii, f, 2, x, y));
  return value;
}

}  // namespace window_detail

template <class Visit>
WindowOutcome evaluate_window(const Cascade &cascade, const Integrals &ii, int x, int y,
                              Visit &&visit) {
  using window_detail::corner_sum;
  WindowOutcome out;
  // The normalisation rectangle: the model window without its one-pixel border.
  const int nx = x + 1, ny = y + 1, nw = cascade.width - 2, nh = cascade.height - 2;
  const std::size_t p0 = ii.index(nx, ny), p1 = ii.index(nx + nw, ny), p2 = ii.index(nx, ny + nh),
                    p3 = ii.index(nx + nw, ny + nh);
  const std::int32_t sum = corner_sum(ii.sum, p0, p1, p2, p3);
  const std::uint32_t squares = static_cast<std::uint32_t>(corner_sum(ii.squares, p0, p1, p2, p3));
  const double area = static_cast<double>(nw * nh);
  double nf = area * static_cast<double>(squares) - static_cast<double>(sum) * sum;
  float norm = 1.0f;
  if (nf > 0.0) {
    nf = std::sqrt(nf);
    norm = static_cast<float>(1.0 / nf);
    out.normalised = area * static_cast<double>(norm) < 1e-1;
  }
  if (!out.normalised) return out;  // result -1, nothing evaluated

  for (std::uint32_t s = 0; s < cascade.stages.size(); ++s) {
    const Stage &stage = cascade.stages[s];
    double stage_sum = 0.0;
    for (std::uint32_t t = 0; t < stage.tree_count; ++t) {
      const Tree &tree = cascade.trees[stage.first_tree + t];
      ++out.weak_evaluations;
      if (cascade.max_nodes_per_tree == 1) {
        // OpenCV's stump form: the first leaf below the threshold, the second from it on.
        const Node &node = cascade.nodes[tree.first_node];
        const double value =
            window_detail::feature_sum(ii, cascade.features[node.feature], x, y) * norm;
        const bool below = value < node.threshold;
        visit(s, node.feature, !below);
        stage_sum += cascade.leaves[tree.first_leaf + (below ? 0 : 1)];
        continue;
      }
      int idx = 0;
      do {
        const Node &node = cascade.nodes[tree.first_node + idx];
        const double value =
            window_detail::feature_sum(ii, cascade.features[node.feature], x, y) * norm;
        const bool below = value < node.threshold;
        visit(s, node.feature, !below);
        idx = below ? node.left : node.right;
      } while (idx > 0);
      stage_sum += cascade.leaves[tree.first_leaf + static_cast<std::uint32_t>(-idx)];
    }
    out.score = stage_sum;
    if (stage_sum < stage.threshold) {
      out.result = -static_cast<int>(s);
      out.stages = s;
      return out;
    }
  }
  out.result = 1;
  out.stages = static_cast<std::uint32_t>(cascade.stages.size());
  return out;
}

// The integrals of one level (defined in detector.cpp).
Integrals level_integrals(const Plane &grey, const Level &level, bool tilted);

template <class Observer>
Scan scan(const Cascade &cascade, const Plane &grey, const ScanOptions &options,
          Observer &observer) {
  Scan out;
  out.levels = levels(grey.width, grey.height, cascade, options.scale_factor, options.min_size,
                      options.max_size);
  for (std::uint32_t k = 0; k < out.levels.size(); ++k) {
    const Level &level = out.levels[k];
    LevelRecord record;
    record.columns = level.grid_columns();
    record.rows = level.grid_rows();
    const std::size_t cells = std::size_t(record.columns) * record.rows;
    record.stages.assign(cells, kSkipped);
    record.scores.assign(cells, 0.0);
    record.weak.assign(cells, 0);
    if (cells != 0) {
      const Integrals ii = level_integrals(grey, level, cascade.has_tilted);
      for (int y = 0; y < level.row_end; y += level.step) {
        if (!observer.row(k, y)) {
          out.cancelled = true;
          return out;
        }
        for (int x = 0; x < level.columns; x += level.step) {
          observer.window(k, x, y);
          const WindowOutcome w = evaluate_window(cascade, ii, x, y, observer);
          const std::size_t cell = std::size_t(y / level.step) * record.columns + x / level.step;
          record.stages[cell] = w.stages;
          record.scores[cell] = w.score;
          record.weak[cell] = w.weak_evaluations;
          if (w.result > 0) out.candidates.push_back({window_rect(level, x, y), k, w.score});
          if (w.result == 0) x += level.step;  // rejected by the first stage
        }
      }
    }
    out.records.push_back(std::move(record));
  }
  return out;
}

}  // namespace lumiscope::detector
