// Detector mode's fast form, per level: the cascade's shapes (independent of the frame), a
// level's tables rearranged into the split layout, and the level's compiled form.
#include <algorithm>
#include <array>

#include "detector/fast.hpp"

namespace lumiscope::detector::fast {

// Permutes each row in place. position must map 0 to stride - 1 one to one onto the same range, or
// entries would be lost, and a second call on the same table would permute it again.
void split_rows(std::vector<std::uint32_t> &table, const Layout &layout, int rows,
                std::vector<std::uint32_t> &row) {
  // The tilted table is empty when integrals was not asked for it.
  if (table.empty()) return;
  row.resize(layout.stride);
  for (int y = 0; y < rows; ++y) {
    std::uint32_t *t = table.data() + std::size_t(y) * layout.stride;
    // The row is copied out first because the permuted writes would overwrite entries not yet
    // read.
    std::copy_n(t, layout.stride, row.data());
    for (std::int32_t u = 0; u < layout.stride; ++u) t[layout.position(u)] = row[u];
  }
}

CascadeShapes cascade_shapes(const Cascade &cascade) {
  CascadeShapes out;
  out.sums.reserve(cascade.features.size());
  out.first_draw.reserve(cascade.features.size() + 1);
  for (const Feature &f : cascade.features) {
    std::array<Corner, 12> &k = out.sums.emplace_back();
    // Unused rectangles get corners too: all four fall on (0, 0) and cancel.
    for (int r = 0; r < 3; ++r) {
      const Rect &q = f.rects[r];
      Corner *c = k.data() + 4 * r;
      if (f.tilted) {
        // The corner order makes the sum c0 - c1 - c2 + c3 in both branches. A tilted rectangle at
        // (4, 1), 3 wide and 2 high, gives (4, 1), (2, 3), (7, 4) and (5, 6).
        c[0] = {q.x, q.y};
        c[1] = {q.x - q.height, q.y + q.height};
        c[2] = {q.x + q.width, q.y + q.width};
        c[3] = {q.x + q.width - q.height, q.y + q.width + q.height};
      } else {
        c[0] = {q.x, q.y};
        c[1] = {q.x + q.width, q.y};
        c[2] = {q.x, q.y + q.height};
        c[3] = {q.x + q.width, q.y + q.height};
      }
    }
    const std::size_t first = out.draws.size();
    out.first_draw.push_back(static_cast<std::uint32_t>(first));
    // Merges corners that coincide within this feature, with sums modulo 2^32. Two boxes of equal
    // weight side by side cancel along their shared edge, and the zero entries are erased below.
    const auto add = [&](std::int32_t u, std::int32_t v, std::uint32_t value) {
      for (std::size_t d = first; d < out.draws.size(); ++d) {
        if (out.draws[d].at.u == u && out.draws[d].at.v == v) {
          out.draws[d].value += value;
          return;
        }
      }
      out.draws.push_back({{u, v}, value});
    };
    for (int r = 0; r < f.rect_count; ++r) {
      const Rect &q = f.rects[r];
      // A tilted rectangle is drawn as its upright bounding box: (4, 1), 3 wide and 2 high, spans
      // x 2 to 7 and y 1 to 6. The signs w, -w, -w, w make a running sum over both axes equal w
      // inside the box and 0 outside.
      const std::int32_t x0 = f.tilted ? q.x - q.height : q.x, x1 = q.x + q.width;
      const std::int32_t y0 = q.y, y1 = f.tilted ? q.y + q.width + q.height : q.y + q.height;
      const std::uint32_t w = drawn_weight(f.weights[r]);
      add(x0, y0, w);
      add(x1, y0, 0u - w);
      add(x0, y1, 0u - w);
      add(x1, y1, w);
    }
    out.draws.erase(std::remove_if(out.draws.begin() + first, out.draws.end(),
                                   [](const DrawnCorner &d) { return d.value == 0; }),
                    out.draws.end());
  }
  // The extra end entry lets the draw count of the last feature be taken as a difference like the
  // others.
  out.first_draw.push_back(static_cast<std::uint32_t>(out.draws.size()));
  return out;
}

// The result points into the cascade and the integral tables, so both must outlive it and the
// tables must not be reallocated. Resizing instead of rebuilding lets one CompiledLevel be reused
// from level to level.
void compile_level(const Cascade &cascade, const CascadeShapes &shapes, const Level &level,
                   const Integrals &ii, bool drawing, CompiledLevel &out) {
  out.cascade = &cascade;
  out.level = level;
  out.layout = {ii.width, level.step == 2};
  const Layout &l = out.layout;
  out.sum = ii.sum.data();
  out.squares = ii.squares.data();
  // Normalisation uses the window less a one-pixel border: for a 24 x 24 model the corners lie at
  // 1 and 23 and the area is 22 * 22 = 484.
  const int nw = cascade.width - 2, nh = cascade.height - 2;
  out.norm[0] = l.offset(1, 1);
  out.norm[1] = l.offset(1 + nw, 1);
  out.norm[2] = l.offset(1, 1 + nh);
  out.norm[3] = l.offset(1 + nw, 1 + nh);
  out.area = static_cast<double>(nw * nh);
  out.features.resize(cascade.features.size());
  for (std::size_t i = 0; i < cascade.features.size(); ++i) {
    const Feature &f = cascade.features[i];
    CompiledFeature &c = out.features[i];
    c.table = f.tilted ? ii.tilted.data() : ii.sum.data();
    for (int r = 0; r < 3; ++r) {
      c.weights[r] = f.weights[r];
      for (int k = 0; k < 4; ++k) {
        const Corner &at = shapes.sums[i][4 * r + k];
        c.corners[r][k] = l.offset(at.u, at.v);
      }
    }
    // Tests the weight and not rect_count, since a zero weight adds nothing whether or not the
    // slot was filled.
    c.third = f.weights[2] != 0.0f;
    c.first_draw = shapes.first_draw[i];
    c.draw_count = shapes.first_draw[i + 1] - shapes.first_draw[i];
  }
  // Without drawing the list is empty although the features still carry their draw ranges, so
  // those ranges must not be followed then.
  out.draws.resize(drawing ? shapes.draws.size() : 0);
  for (std::size_t d = 0; d < out.draws.size(); ++d) {
    out.draws[d] = {l.offset(shapes.draws[d].at.u, shapes.draws[d].at.v), shapes.draws[d].value};
  }
  // Running totals of trees before each stage: stages of 3 and 5 trees give 0, 3, 8.
  out.weak_before.assign(1, 0);
  for (const Stage &s : cascade.stages)
    out.weak_before.push_back(out.weak_before.back() + s.tree_count);
}

}  // namespace lumiscope::detector::fast
