// Detector mode's AVX2 kernel: eight windows per register, each lane a window with the portable
// kernel's arithmetic in the same order (float feature values, double stage sums).
//
// A row is evaluated in groups of eight adjacent windows (adjacent table entries in the level's
// layout) up to the end of the first stage. The stepping rule (a window after one the first stage
// rejects is stepped over) is then resolved lane by lane from the first stage's outcomes, and only
// the windows really evaluated keep their outcomes and their drawing. The windows that pass the
// first stage wait in one queue per stage and are evaluated eight at a time by gathering their
// entries, so that the later stages, which few windows reach, still fill the lanes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/avx2.hpp"
#include "core/targets.hpp"
#include "detector/fast.hpp"
#include "detector/windows_avx2_lanes.inl"

namespace lumiscope::detector::fast::avx2 {

namespace {

// The windows waiting for one stage.
struct Queue {
  static constexpr int kSize = 16;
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
    // of the row (0xff where the node fired), groups of eight rounded up.
    if (sink.draws(0)) {
      const Stage &first = level.cascade->stages[0];
      for (std::uint32_t t = 0; t < first.tree_count; ++t) {
        const Tree &tree = level.cascade->trees[first.first_tree + t];
        for (std::uint32_t j = 0; j < tree.node_count; ++j) {
          first_features_.push_back(level.cascade->nodes[tree.first_node + j].feature);
        }
      }
      row_stride_ = (std::size_t(level.level.grid_columns()) + 7) / 8 * 8;
      row_fired_.assign(first_features_.size() * row_stride_, 0);
      group_fired_.assign(first_features_.size(), 0);
    }
  }

  LUMISCOPE_AVX2 bool run(int y_begin, int y_end);

 private:
  LUMISCOPE_AVX2 void first_stage(int y, std::size_t row_cell, int i0, int count, bool &evaluated,
                                  bool &rejected);
  LUMISCOPE_AVX2 void adjacent_stages(std::int32_t base, const std::int32_t *drawn,
                                      std::uint32_t cell, __m256 norm, const float *norms,
                                      unsigned alive, double *sums);
  // Draws the nodes kept in fired_ for the lanes of `lanes`, lane l at bases[l], and forgets them.
  void draw_fired(const std::int32_t *bases, unsigned lanes) {
    for (std::size_t k = 0; k < fired_count_; ++k) {
      for (unsigned m = fired_[k].lanes & lanes; m != 0; m &= m - 1) {
        sink_.draw(level_, fired_[k].feature, bases[std::countr_zero(m)]);
      }
    }
    fired_count_ = 0;
  }
  // Draws the first stage's nodes kept in row_fired_ for the row whose window 0 draws at `drawn`.
  LUMISCOPE_AVX2 void draw_first_stage(std::int32_t drawn);
  // draw_fired for adjacent windows, lane l at drawn + l: each corner added to eight entries.
  LUMISCOPE_AVX2 void draw_adjacent(std::int32_t drawn, unsigned lanes) {
    for (std::size_t k = 0; k < fired_count_; ++k) {
      const unsigned m = fired_[k].lanes & lanes;
      if (m == 0) continue;
      const __m256i mask = _mm256_castps_si256(lane_mask(m));
      const CompiledFeature &f = level_.features[fired_[k].feature];
      const DrawCorner *c = level_.draws.data() + f.first_draw;
      std::uint32_t *const d = sink_.drawing + drawn;
      for (std::uint32_t e = 0; e < f.draw_count; ++e) {
        auto *at = reinterpret_cast<__m256i *>(d + c[e].offset);
        const __m256i value = _mm256_and_si256(mask, _mm256_set1_epi32(int(c[e].value)));
        _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), value));
      }
    }
    fired_count_ = 0;
  }
  // Keeps a node that fired in some lanes, for draw_fired.
  void keep_fired(int feature, unsigned lanes) { fired_[fired_count_++] = {feature, lanes}; }
  LUMISCOPE_AVX2 void later_stage(std::uint32_t s, int count);
  // A window's outcome: it passed `stages` stages, the last one evaluated summing to `score`.
  void finish(std::uint32_t cell, std::uint32_t stages, double score) {
    sink_.stages[cell] = stages;
    sink_.scores[cell] = score;
    sink_.weak[cell] = level_.weak_before[std::min(stages + 1, stage_count_)];
    if (stages == stage_count_) sink_.accepted.push_back(cell);
  }
  // A window that passed stage s - 1: on to stage s, or accepted after the last.
  LUMISCOPE_AVX2 void pass(std::uint32_t s, std::int32_t base, float norm, std::uint32_t cell,
                           std::int32_t drawn, double score) {
    if (s == stage_count_) {
      finish(cell, s, score);
      return;
    }
    Queue &q = queues_[s];
    q.push(base, norm, cell, drawn);
    if (q.count == 8) later_stage(s, 8);
  }

  const CompiledLevel &level_;
  RowSink &sink_;
  std::uint32_t stage_count_;
  std::vector<Queue> queues_;
  // The nodes of the stage just evaluated and the lanes where they fired, drawn after the stage
  // (no call in the middle of its vector work).
  struct Fired {
    int feature;
    unsigned lanes;
  };
  std::vector<Fired> fired_;
  std::size_t fired_count_ = 0;
  // The first stage's drawing (when drawn): node k's feature, its fired lanes in the group being
  // evaluated, and its bytes for the row at k * row_stride_.
  std::vector<int> first_features_;
  std::vector<unsigned> group_fired_;
  std::vector<std::uint8_t> row_fired_;
  std::size_t row_stride_ = 0;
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

// Each corner of each node's feature is added along the whole row at once, under the node's
// bytes: the stores of one corner's pass never overlap each other.
LUMISCOPE_AVX2 void Rows::draw_first_stage(std::int32_t drawn) {
  for (std::size_t k = 0; k < first_features_.size(); ++k) {
    const std::uint8_t *fired = row_fired_.data() + k * row_stride_;
    const CompiledFeature &f = level_.features[first_features_[k]];
    const DrawCorner *c = level_.draws.data() + f.first_draw;
    for (std::uint32_t e = 0; e < f.draw_count; ++e) {
      std::uint32_t *d = sink_.drawing + drawn + c[e].offset;
      const __m256i value = _mm256_set1_epi32(static_cast<int>(c[e].value));
      for (std::size_t x = 0; x < row_stride_; x += 8) {
        const __m256i lanes =
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(fired + x)));
        auto *at = reinterpret_cast<__m256i *>(d + x);
        _mm256_storeu_si256(
            at, _mm256_add_epi32(_mm256_loadu_si256(at), _mm256_and_si256(lanes, value)));
      }
    }
  }
}

LUMISCOPE_AVX2 void Rows::first_stage(int y, std::size_t row_cell, int i0, int count,
                                      bool &evaluated, bool &rejected) {
  const Layout &layout = level_.layout;
  // Window i of the row starts at entry y * stride + i in either layout.
  const std::int32_t base = y * layout.stride + i0;
  const std::int32_t drawn = (y - sink_.first_row) * layout.stride + i0;
  const Adjacent load{base};
  const unsigned valid = count >= 8 ? 0xffu : (1u << count) - 1;

  // The normalisation of each window, as the portable kernel computes it, in double.
  const std::int32_t *n = level_.norm;
  const __m256i sum = corner_sum(level_.sum, n, load);
  const __m256i squares = corner_sum(level_.squares, n, load);
  const __m256d area = _mm256_set1_pd(level_.area);
  const __m256d two31 = _mm256_set1_pd(2147483648.0);
  const __m256i flip = _mm256_set1_epi32(INT32_MIN);
  const __m256i squares_flipped = _mm256_xor_si256(squares, flip);
  __m128 raw[2];
  unsigned positive = 0;
  for (int h = 0; h < 2; ++h) {
    const __m128i s4 = h == 0 ? _mm256_castsi256_si128(sum) : _mm256_extracti128_si256(sum, 1);
    const __m128i q4 = h == 0 ? _mm256_castsi256_si128(squares_flipped)
                              : _mm256_extracti128_si256(squares_flipped, 1);
    const __m256d s = _mm256_cvtepi32_pd(s4);
    const __m256d q = _mm256_add_pd(_mm256_cvtepi32_pd(q4), two31);
    const __m256d nf = _mm256_sub_pd(_mm256_mul_pd(area, q), _mm256_mul_pd(s, s));
    positive |= unsigned(_mm256_movemask_pd(_mm256_cmp_pd(nf, _mm256_setzero_pd(), _CMP_GT_OQ)))
                << (4 * h);
    raw[h] = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_set1_pd(1.0), _mm256_sqrt_pd(nf)));
  }
  const __m256 norm =
      _mm256_blendv_ps(_mm256_set1_ps(1.0f), _mm256_set_m128(raw[1], raw[0]), lane_mask(positive));
  unsigned small = 0;
  for (int h = 0; h < 2; ++h) {
    const __m128 n4 = h == 0 ? _mm256_castps256_ps128(norm) : _mm256_extractf128_ps(norm, 1);
    small |= unsigned(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_mul_pd(area, _mm256_cvtps_pd(n4)),
                                                       _mm256_set1_pd(1e-1), _CMP_LT_OQ)))
             << (4 * h);
  }
  const unsigned normalised = positive & small;
  const unsigned active = normalised & valid;

  alignas(32) double sums[8] = {};
  unsigned passed = 0;
  const bool draws = sink_.draws(0);
  if (active != 0) {
    std::fill(group_fired_.begin(), group_fired_.end(), 0u);
    passed = evaluate_stage(level_, 0, load, norm, active, sums,
                            [&](int, std::uint32_t node, unsigned, unsigned fired) {
                              if (draws) group_fired_[node] = fired;
                            });
  }
  // The stepping rule, lane by lane.
  unsigned taken = 0;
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
  for (unsigned m = taken & ~passed; m != 0; m &= m - 1) {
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
      const std::uint64_t bytes = kLaneBytes[group_fired_[k] & taken];
      std::memcpy(row_fired_.data() + k * row_stride_ + i0, &bytes, sizeof bytes);
    }
  }
  alignas(32) std::int32_t bases[8];
  for (int l = 0; l < 8; ++l) bases[l] = drawn + l;
  const unsigned alive = taken & passed;
  if (alive != 0) {
    alignas(32) float norms[8];
    _mm256_store_ps(norms, norm);
    adjacent_stages(base, bases, cell, norm, norms, alive, sums);
  }
}

// The stages after the first for the adjacent windows `alive` of a group.
LUMISCOPE_AVX2 void Rows::adjacent_stages(std::int32_t base, const std::int32_t *drawn,
                                          std::uint32_t cell, __m256 norm, const float *norms,
                                          unsigned alive, double *sums) {
  const Adjacent load{base};
  for (std::uint32_t s = 1;; ++s) {
    if (s == stage_count_ || std::popcount(alive) < 2) {
      for (unsigned m = alive; m != 0; m &= m - 1) {
        const int l = std::countr_zero(m);
        pass(s, base + l, norms[l], cell + l, drawn[l], sums[l]);
      }
      return;
    }
    const bool draws = sink_.draws(s);
    const unsigned passed =
        evaluate_stage(level_, s, load, norm, alive, sums,
                       [&](int feature, std::uint32_t, unsigned, unsigned fired) {
                         if (draws) keep_fired(feature, fired);
                       });
    if (draws) draw_adjacent(drawn[0], alive);
    for (unsigned m = alive & ~passed; m != 0; m &= m - 1) {
      const int l = std::countr_zero(m);
      finish(cell + l, s, sums[l]);
    }
    alive = passed;
  }
}

LUMISCOPE_AVX2 void Rows::later_stage(std::uint32_t s, int count) {
  Queue &q = queues_[s];
  alignas(32) std::int32_t bases[8];
  alignas(32) float norms[8];
  for (int l = 0; l < 8; ++l) {
    const int from = l < count ? l : 0;  // spare lanes read the first window's entries
    bases[l] = q.base[from];
    norms[l] = q.norm[from];
  }
  const Gathered load{_mm256_load_si256(reinterpret_cast<const __m256i *>(bases))};
  const unsigned active = (1u << count) - 1;
  alignas(32) double sums[8];
  const bool draws = sink_.draws(s);
  const unsigned passed = evaluate_stage(level_, s, load, _mm256_load_ps(norms), active, sums,
                                         [&](int feature, std::uint32_t, unsigned, unsigned fired) {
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

LUMISCOPE_AVX2 bool Rows::run(int y_begin, int y_end) {
  const int step = level_.level.step, columns = level_.level.grid_columns();
  for (int y = y_begin; y < y_end; y += step) {
    if (sink_.row && !sink_.row(sink_.context, sink_.evaluated)) return false;
    const std::size_t row_cell = std::size_t(y / step) * columns;
    bool evaluated = false, rejected = false;
    std::fill(row_fired_.begin(), row_fired_.end(), std::uint8_t{0});
    for (int i0 = 0; i0 < columns; i0 += 8) {
      first_stage(y, row_cell, i0, std::min(8, columns - i0), evaluated, rejected);
    }
    if (!row_fired_.empty()) draw_first_stage((y - sink_.first_row) * level_.layout.stride);
  }
  // The windows still waiting, stage by stage.
  for (std::uint32_t s = 1; s < stage_count_; ++s) {
    while (queues_[s].count > 0) later_stage(s, std::min(queues_[s].count, 8));
  }
  return true;
}

}  // namespace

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
  Rows rows(level, sink);
  return rows.run(y_begin, y_end);
}

}  // namespace lumiscope::detector::fast::avx2
