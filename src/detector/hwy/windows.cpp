// Detector mode's window kernel written once with Highway and compiled for each of its targets:
// a vector of windows at a time (8 on AVX2, 4 on SSE4, SSSE3, NEON and WebAssembly, 16 on AVX3),
// each lane a window with the portable kernel's arithmetic in the same order (float feature values,
// double normalisation and stage sums; no fused multiply-add).
//
// It stands where a hand-written AVX2 kernel stood, and works as that did. A row is evaluated in
// groups of adjacent windows (adjacent table entries in the level's layout) up to the end of the
// first stage; the stepping rule (a window after one the first stage rejects is stepped over) is
// then resolved lane by lane, and only the windows really evaluated keep their outcomes and their
// drawing. A group goes on through the stages while two or more of its windows remain; a window
// left alone waits in its next stage's queue, whose windows (of any rows) are evaluated a vector at
// a time with gathers. Trees whose nodes point only forward are evaluated node by node with lane
// masks. The scalar target, a single lane, runs the portable kernel itself. A group's lane count is
// known when compiling (kLanes below), which SVE's scalable vectors do not allow: on aarch64 this
// kernel is built for NEON alone, which SVE processors run too.
#if defined(__aarch64__) && !defined(HWY_DISABLED_TARGETS)
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "detector/hwy/windows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/targets.hpp"
#include "detector/fast.hpp"

HWY_BEFORE_NAMESPACE();
namespace lumiscope::detector::fast::highway::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Targets with float64 lanes, and WebAssembly's SIMD128, whose float64 parts (which Highway 1.0.3
// lacks there) take WebAssembly's own operations (D64 in windows_lanes.inl); Highway's scalar form
// runs the portable kernel.
#define LUMISCOPE_DETECTOR_LANES \
  (HWY_TARGET != HWY_SCALAR && (HWY_HAVE_FLOAT64 || HWY_TARGET == HWY_WASM))
#if LUMISCOPE_DETECTOR_LANES

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using DH = hn::Half<DF>;                 // half the lanes, as floats
using DHI = hn::RebindToSigned<DH>;      // ... as 32-bit integers
using DD = hn::Rebind<double, DH>;       // ... as doubles
using D8 = hn::Rebind<std::int8_t, DI>;  // a byte per lane
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

// Lane masks, feature values, one stage, the queues (once per target, so no include guard).
#include "detector/hwy/windows_lanes.inl"  // NOLINT(build/include)

class Rows {
 public:
  Rows(const CompiledLevel &level, RowSink &sink)
      : level_(level),
        sink_(sink),
        stage_count_(static_cast<std::uint32_t>(level.cascade->stages.size())),
        queues_(stage_count_) {
    std::size_t most = 0;
    for (const Stage &stage : level.cascade->stages) {
      std::size_t nodes = 0;
      for (std::uint32_t t = 0; t < stage.tree_count; ++t) {
        nodes += level.cascade->trees[stage.first_tree + t].node_count;
      }
      most = std::max(most, nodes);
    }
    fired_.resize(most);
    // The first stage's drawing, row by row: its nodes' features, and per node a byte per window
    // of the row (0xff where the node fired), groups of a vector's lanes rounded up.
    if (sink.draws(0)) {
      const Stage &first = level.cascade->stages[0];
      for (std::uint32_t t = 0; t < first.tree_count; ++t) {
        const Tree &tree = level.cascade->trees[first.first_tree + t];
        for (std::uint32_t j = 0; j < tree.node_count; ++j) {
          first_features_.push_back(level.cascade->nodes[tree.first_node + j].feature);
        }
      }
      const std::size_t lanes = std::size_t(kLanes);
      row_stride_ = (std::size_t(level.level.grid_columns()) + lanes - 1) / lanes * lanes;
      row_fired_.assign(first_features_.size() * row_stride_, 0);
      group_fired_.assign(first_features_.size(), 0);
    }
  }

  bool run(int y_begin, int y_end) {
    const int step = level_.level.step, columns = level_.level.grid_columns();
    for (int y = y_begin; y < y_end; y += step) {
      if (sink_.row && !sink_.row(sink_.context, sink_.evaluated)) return false;
      const std::size_t row_cell = std::size_t(y / step) * columns;
      bool evaluated = false, rejected = false;
      std::fill(row_fired_.begin(), row_fired_.end(), std::uint8_t{0});
      for (int i0 = 0; i0 < columns; i0 += kLanes) {
        first_stage(y, row_cell, i0, std::min(kLanes, columns - i0), evaluated, rejected);
      }
      if (!row_fired_.empty()) draw_first_stage((y - sink_.first_row) * level_.layout.stride);
    }
    // The windows still waiting, stage by stage.
    for (std::uint32_t s = 1; s < stage_count_; ++s) {
      while (queues_[s].count > 0) later_stage(s, std::min(queues_[s].count, kLanes));
    }
    return true;
  }

 private:
  // The normalisation of the adjacent windows at `load`, as the portable kernel computes it in
  // double; the lanes it normalises (positive variance, small enough a factor).
  VF normalisation(const Adjacent &load, std::uint32_t &normalised) const {
    const DF df;
    const DI di;
    const DH dh;
    const DHI dhi;
    const std::int32_t *n = level_.norm;
    const auto sum = hn::BitCast(di, corner_sum(level_.sum, n, load));
    // The squares' sum is unsigned: flipped to a signed value, converted, 2^31 added back.
    const auto squares =
        hn::BitCast(di, hn::Xor(corner_sum(level_.squares, n, load), hn::Set(DU(), 0x80000000u)));
    const auto area = D64::set(level_.area);
    const auto two31 = D64::set(2147483648.0);
    constexpr std::size_t half = D64::kLanes;
    std::uint32_t positive = 0;
    const auto inverse = [&](hn::Vec<DHI> s4, hn::Vec<DHI> q4, int h) {
      const auto s = D64::from_i32(s4);
      const auto q = D64::add(D64::from_i32(q4), two31);
      const auto nf = D64::sub(D64::mul(area, q), D64::mul(s, s));
      positive |= D64::bits(D64::gt(nf, D64::zero())) << (h * half);
      return D64::to_f32(D64::div(D64::set(1.0), D64::sqrt(nf)));
    };
    const auto low = inverse(hn::LowerHalf(dhi, sum), hn::LowerHalf(dhi, squares), 0);
    const auto high = inverse(hn::UpperHalf(dhi, sum), hn::UpperHalf(dhi, squares), 1);
    const VF norm = hn::IfThenElse(hn::RebindMask(df, lane_mask(positive)),
                                   hn::Combine(df, high, low), hn::Set(df, 1.0f));
    const auto limit = D64::set(1e-1);
    const std::uint32_t small =
        D64::bits(D64::lt(D64::mul(area, D64::from_f32(hn::LowerHalf(dh, norm))), limit)) |
        D64::bits(D64::lt(D64::mul(area, D64::from_f32(hn::UpperHalf(dh, norm))), limit)) << half;
    normalised = positive & small;
    return norm;
  }

  void first_stage(int y, std::size_t row_cell, int i0, int count, bool &evaluated,
                   bool &rejected) {
    const Layout &layout = level_.layout;
    // Window i of the row starts at entry y * stride + i in either layout.
    const std::int32_t base = y * layout.stride + i0;
    const std::int32_t drawn = (y - sink_.first_row) * layout.stride + i0;
    const Adjacent load{base};
    const std::uint32_t valid = (1u << count) - 1;
    std::uint32_t normalised = 0;
    const VF norm = normalisation(load, normalised);
    const std::uint32_t active = normalised & valid;

    HWY_ALIGN double sums[kMaxLanes] = {};
    std::uint32_t passed = 0;
    const bool draws = sink_.draws(0);
    if (active != 0) {
      std::fill(group_fired_.begin(), group_fired_.end(), 0u);
      passed = evaluate_stage(level_, 0, load, norm, active, sums,
                              [&](int, std::uint32_t node, std::uint32_t fired) {
                                if (draws) group_fired_[node] = fired;
                              });
    }
    // The stepping rule, lane by lane.
    std::uint32_t taken = 0;
    for (int l = 0; l < count; ++l) {
      if (evaluated && rejected) {
        evaluated = false;
        continue;
      }
      evaluated = true;
      taken |= 1u << l;
      rejected = (active >> l & 1u) && !(passed >> l & 1u);
    }
    sink_.evaluated += unsigned(std::popcount(taken));
    const std::uint32_t cell = static_cast<std::uint32_t>(row_cell + i0);
    for (std::uint32_t m = taken & ~passed; m != 0; m &= m - 1) {
      const int l = std::countr_zero(m);
      if (active >> l & 1u) {
        finish(cell + l, 0, sums[l]);
      } else {
        // Not normalised: nothing evaluated.
        sink_.stages[cell + l] = 0;
        sink_.scores[cell + l] = 0.0;
        sink_.weak[cell + l] = 0;
      }
    }
    if (draws && active != 0) {
      for (std::size_t k = 0; k < group_fired_.size(); ++k) {
        const std::uint32_t fired = group_fired_[k] & taken;
        std::uint8_t *at = row_fired_.data() + k * row_stride_ + i0;
        for (int l = 0; l < kLanes; l += 8) {
          const std::uint64_t bytes = kLaneBytes[fired >> l & 0xffu];
          std::memcpy(at + l, &bytes, std::size_t(std::min(8, kLanes - l)));
        }
      }
    }
    const std::uint32_t alive = taken & passed;
    if (alive != 0) {
      HWY_ALIGN float norms[kMaxLanes];
      hn::Store(norm, DF(), norms);
      adjacent_stages(base, drawn, cell, norm, norms, alive, sums);
    }
  }

  // The stages after the first for the adjacent windows `alive` of a group.
  void adjacent_stages(std::int32_t base, std::int32_t drawn, std::uint32_t cell, VF norm,
                       const float *norms, std::uint32_t alive, double *sums) {
    const Adjacent load{base};
    for (std::uint32_t s = 1;; ++s) {
      if (s == stage_count_ || std::popcount(alive) < 2) {
        for (std::uint32_t m = alive; m != 0; m &= m - 1) {
          const int l = std::countr_zero(m);
          pass(s, base + l, norms[l], cell + l, drawn + l, sums[l]);
        }
        return;
      }
      const bool draws = sink_.draws(s);
      const std::uint32_t passed = evaluate_stage(
          level_, s, load, norm, alive, sums, [&](int feature, std::uint32_t, std::uint32_t fired) {
            if (draws) keep_fired(feature, fired);
          });
      if (draws) draw_adjacent(drawn, alive);
      for (std::uint32_t m = alive & ~passed; m != 0; m &= m - 1) {
        const int l = std::countr_zero(m);
        finish(cell + l, s, sums[l]);
      }
      alive = passed;
    }
  }

  void later_stage(std::uint32_t s, int count) {
    Queue &q = queues_[s];
    HWY_ALIGN std::int32_t bases[kMaxLanes];
    HWY_ALIGN float norms[kMaxLanes];
    for (int l = 0; l < kLanes; ++l) {
      const int from = l < count ? l : 0;  // spare lanes read the first window's entries
      bases[l] = q.base[from];
      norms[l] = q.norm[from];
    }
    const Gathered load{bases};
    const std::uint32_t active = (1u << count) - 1;
    HWY_ALIGN double sums[kMaxLanes];
    const bool draws = sink_.draws(s);
    const std::uint32_t passed =
        evaluate_stage(level_, s, load, hn::Load(DF(), norms), active, sums,
                       [&](int feature, std::uint32_t, std::uint32_t fired) {
                         if (draws) keep_fired(feature, fired);
                       });
    if (draws) draw_fired(q.drawn, active);
    // Take the windows out of the queue before passing any on (a later stage's queue may fill).
    Queue taken = q;
    std::copy(q.base + count, q.base + q.count, q.base);
    std::copy(q.norm + count, q.norm + q.count, q.norm);
    std::copy(q.cell + count, q.cell + q.count, q.cell);
    std::copy(q.drawn + count, q.drawn + q.count, q.drawn);
    q.count -= count;
    for (int l = 0; l < count; ++l) {
      if (passed >> l & 1u) {
        pass(s + 1, taken.base[l], taken.norm[l], taken.cell[l], taken.drawn[l], sums[l]);
      } else {
        finish(taken.cell[l], s, sums[l]);
      }
    }
  }

  // A window's outcome: it passed `stages` stages, the last one evaluated summing to `score`.
  void finish(std::uint32_t cell, std::uint32_t stages, double score) {
    sink_.stages[cell] = stages;
    sink_.scores[cell] = score;
    sink_.weak[cell] = level_.weak_before[std::min(stages + 1, stage_count_)];
    if (stages == stage_count_) sink_.accepted.push_back(cell);
  }
  // A window that passed stage s - 1: on to stage s, or accepted after the last.
  void pass(std::uint32_t s, std::int32_t base, float norm, std::uint32_t cell, std::int32_t drawn,
            double score) {
    if (s == stage_count_) {
      finish(cell, s, score);
      return;
    }
    Queue &q = queues_[s];
    q.push(base, norm, cell, drawn);
    if (q.count == kLanes) later_stage(s, kLanes);
  }

  // Keeps a node that fired in some lanes, for draw_fired or draw_adjacent.
  void keep_fired(int feature, std::uint32_t lanes) { fired_[fired_count_++] = {feature, lanes}; }
  // Draws the nodes kept in fired_ for the lanes of `lanes`, lane l at bases[l], and forgets them.
  void draw_fired(const std::int32_t *bases, std::uint32_t lanes) {
    for (std::size_t k = 0; k < fired_count_; ++k) {
      for (std::uint32_t m = fired_[k].lanes & lanes; m != 0; m &= m - 1) {
        sink_.draw(level_, fired_[k].feature, bases[std::countr_zero(m)]);
      }
    }
    fired_count_ = 0;
  }
  // draw_fired for adjacent windows, lane l at drawn + l: each corner added to a vector of
  // entries under the lanes' mask.
  void draw_adjacent(std::int32_t drawn, std::uint32_t lanes) {
    const DU du;
    for (std::size_t k = 0; k < fired_count_; ++k) {
      const std::uint32_t m = fired_[k].lanes & lanes;
      if (m == 0) continue;
      const auto mask = lane_mask(m);
      const CompiledFeature &f = level_.features[fired_[k].feature];
      const DrawCorner *c = level_.draws.data() + f.first_draw;
      std::uint32_t *const d = sink_.drawing + drawn;
      for (std::uint32_t e = 0; e < f.draw_count; ++e) {
        std::uint32_t *at = d + c[e].offset;
        const VU value = hn::IfThenElseZero(mask, hn::Set(du, c[e].value));
        hn::StoreU(hn::Add(hn::LoadU(du, at), value), du, at);
      }
    }
    fired_count_ = 0;
  }
  // Draws the first stage's nodes kept in row_fired_ for the row whose window 0 draws at
  // `drawn`: each corner of each node's feature added along the whole row at once, under the
  // node's bytes (the stores of one corner's pass never overlap each other).
  void draw_first_stage(std::int32_t drawn) {
    const DU du;
    const DI di;
    const D8 d8;
    for (std::size_t k = 0; k < first_features_.size(); ++k) {
      const std::int8_t *fired =
          reinterpret_cast<const std::int8_t *>(row_fired_.data() + k * row_stride_);
      const CompiledFeature &f = level_.features[first_features_[k]];
      const DrawCorner *c = level_.draws.data() + f.first_draw;
      for (std::uint32_t e = 0; e < f.draw_count; ++e) {
        std::uint32_t *d = sink_.drawing + drawn + c[e].offset;
        const VU value = hn::Set(du, c[e].value);
        for (std::size_t x = 0; x < row_stride_; x += std::size_t(kLanes)) {
          const VU on = hn::BitCast(du, hn::PromoteTo(di, hn::LoadU(d8, fired + x)));
          hn::StoreU(hn::Add(hn::LoadU(du, d + x), hn::And(on, value)), du, d + x);
        }
      }
    }
  }

  const CompiledLevel &level_;
  RowSink &sink_;
  std::uint32_t stage_count_;
  std::vector<Queue> queues_;
  // The nodes of the stage just evaluated and the lanes where they fired, drawn after the stage.
  struct Fired {
    int feature;
    std::uint32_t lanes;
  };
  std::vector<Fired> fired_;
  std::size_t fired_count_ = 0;
  // The first stage's drawing (when drawn): node k's feature, its fired lanes in the group being
  // evaluated, and its bytes for the row at k * row_stride_.
  std::vector<int> first_features_;
  std::vector<std::uint32_t> group_fired_;
  std::vector<std::uint8_t> row_fired_;
  std::size_t row_stride_ = 0;
};

#endif  // LUMISCOPE_DETECTOR_LANES

bool evaluate_rows(const CompiledLevel &level, int y_begin, int y_end, RowSink &sink) {
#if !LUMISCOPE_DETECTOR_LANES
  return detector::fast::evaluate_rows(level, y_begin, y_end, sink);
#else
  Rows rows(level, sink);
  return rows.run(y_begin, y_end);
#endif
}

// The target this table entry runs, for the tests.
std::int64_t target() { return HWY_TARGET; }

}  // namespace lumiscope::detector::fast::highway::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumiscope::detector::fast::highway {

HWY_EXPORT(evaluate_rows);
HWY_EXPORT(target);

bool handles(const CompiledLevel &level) {
  const Cascade &c = *level.cascade;
  // 32-bit entry indices, with room for the offsets and the spare lanes.
  const std::size_t entries = std::size_t(level.layout.stride) * (level.level.height + 1);
  if (entries + std::size_t(level.layout.stride) * 4 + kPadding > std::size_t(INT32_MAX)) {
    return false;
  }
  if (c.max_nodes_per_tree == 1) return true;
  for (const Tree &t : c.trees) {
    if (t.node_count > kMaxNodes) return false;
    for (std::uint32_t j = 0; j < t.node_count; ++j) {
      const Node &n = c.nodes[t.first_node + j];
      for (const int child : {n.left, n.right}) {
        if (child > 0 && std::uint32_t(child) <= j) return false;
      }
    }
  }
  return true;
}

bool evaluate_rows(const CompiledLevel &level, int y_begin, int y_end, RowSink &sink) {
  return HWY_DYNAMIC_DISPATCH(evaluate_rows)(level, y_begin, y_end, sink);
}

std::int64_t dispatched_target() { return HWY_DYNAMIC_DISPATCH(target)(); }

std::int64_t compiled_targets() { return HWY_TARGETS; }

}  // namespace lumiscope::detector::fast::highway
#endif  // HWY_ONCE
