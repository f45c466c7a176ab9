// The fast path: compiling the cascade, the portable window kernel, and the pass evaluator that
// the scan driver runs with it (blocked resampling, integral image and fold-back into reused
// buffers, drawing through difference arrays).
#include "sweepview/kernel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/grey_fast.hpp"
#include "base/resample_fast.hpp"
#include "base/saturate.hpp"
#include "heatmap/colour_fast.hpp"
#include "sweepview/kernel_detail.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {

// Exactness of the integer feature value. In the float64 formula every product weight x S is
// exact: |weight| <= 2^15 and a rectangle sum S is the true sum of at most 255 x 255 bytes (the
// difference of four integral entries modulo 2^32 is exact because the true sum is below 2^32,
// whatever the integral image's own wrap-around), so S <= 255 x 255 x 255 < 2^24 and
// |weight x S| < 2^39. Let B be the sum of |weight| x 255 x area over the feature's rectangles.
// Every partial sum of the formula then has a magnitude of at most B; while B < 2^53 each is
// exactly representable, so the formula yields the exact integer value v. The corner sum is
// congruent to v modulo 2^32 and, when B <= 2^31 - 2, equals v as a signed 32-bit number. So for
// B <= 2^31 - 2 the 32-bit corner sum is the float64 value, and for an integer v,
// v < t  <=>  v < ceil(t), with ceil(t) saturated to 32 bits (|v| <= B leaves room on both sides)
// and a NaN threshold, which no value is below, mapped to INT32_MIN. Larger B uses the float64
// formula itself.
namespace {

// The group of a corner coefficient in a shape with multiplier m (see CompiledCascade::Shape):
// 0 for +1, 1 for -1, 2 for +m, 3 for -m, 4 for +2m, 5 for -2m; -1 for any other.
int shape_group(std::int64_t coefficient, std::int64_t m) {
  const std::int64_t values[] = {1, -1, m, -m, 2 * m, -2 * m};
  for (int g = 0; g < 6; ++g) {
    if (coefficient == values[g]) return g;
  }
  return -1;
}

}  // namespace

// Gives an exact weak classifier the shape its merged corners have, if any, and puts the corners
// in the shape's order (row by row within a group).
void CompiledCascade::find_shape(Weak &weak, std::vector<Corner> &corners) {
  std::int64_t m = 0;
  for (const Corner &c : corners) {
    const std::int64_t magnitude = std::abs(std::int64_t{static_cast<std::int32_t>(c.coefficient)});
    if (magnitude != 1 && (m == 0 || magnitude < m)) m = magnitude;
  }
  if (m < 2) return;
  std::uint8_t counts[6] = {};
  for (const Corner &c : corners) {
    const int g = shape_group(static_cast<std::int32_t>(c.coefficient), m);
    if (g < 0) return;
    ++counts[g];
  }
  for (std::size_t k = 0; k < std::size(kShapes); ++k) {
    const Shape &shape = kShapes[k];
    const std::uint8_t wanted[6] = {shape.unit_plus,      shape.unit_minus,  shape.multiple_plus,
                                    shape.multiple_minus, shape.double_plus, shape.double_minus};
    if (!std::equal(std::begin(counts), std::end(counts), std::begin(wanted))) continue;
    weak.shape = static_cast<std::uint32_t>(k + 1);
    weak.multiplier = static_cast<std::uint32_t>(m);
    std::stable_sort(corners.begin(), corners.end(), [m](const Corner &a, const Corner &b) {
      return shape_group(static_cast<std::int32_t>(a.coefficient), m) <
             shape_group(static_cast<std::int32_t>(b.coefficient), m);
    });
    return;
  }
}

CompiledCascade::CompiledCascade(const HaarClassifier &cascade)
    : width_(cascade.width), height_(cascade.height) {
  if (cascade.find_scan_fault()) return;
  usable_ = true;
  constexpr std::uint64_t exact_bound = (std::uint64_t{1} << 31) - 2;
  std::vector<std::vector<Corner>> stage_corners;  // per weak classifier of the stage
  for (const HaarClassifierStage &stage : cascade.stages) {
    Stage compiled_stage;
    compiled_stage.first_weak = static_cast<std::uint32_t>(weaks_.size());
    compiled_stage.weak_count = static_cast<std::uint32_t>(stage.weak_classifiers.size());
    compiled_stage.threshold = stage.treshold;
    widest_stage_ = std::max(widest_stage_, compiled_stage.weak_count);
    stage_corners.clear();
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      Weak w;
      w.threshold = weak.threshold;
      w.below = weak.leaf_values[0];
      w.above = weak.leaf_values[1];
      w.first_rect = static_cast<std::uint32_t>(rects_.size());
      w.rect_count = static_cast<std::uint32_t>(weak.feature.rects.size());
      std::vector<Corner> merged;
      auto add_corner = [&merged](std::uint8_t dx, std::uint8_t dy, std::uint32_t coefficient) {
        for (Corner &c : merged) {
          if (c.dx == dx && c.dy == dy) {
            c.coefficient += coefficient;
            return;
          }
        }
        merged.push_back(Corner{dx, dy, coefficient});
      };
      std::uint64_t bound = 0;
      for (const HaarClassifierFeatureRect &r : weak.feature.rects) {
        const std::uint8_t x1 = static_cast<std::uint8_t>(r.tl_x + r.width);
        const std::uint8_t y1 = static_cast<std::uint8_t>(r.tl_y + r.height);
        rects_.push_back(Rect{r.tl_x, r.tl_y, x1, y1, static_cast<double>(r.weight)});
        const std::uint64_t magnitude = static_cast<std::uint64_t>(std::abs(int{r.weight}));
        bound = std::min(bound + magnitude * 255 * r.width * r.height, exact_bound + 1);
        const std::uint32_t plus = static_cast<std::uint32_t>(std::int32_t{r.weight});
        const std::uint32_t minus = 0u - plus;
        add_corner(r.tl_x, r.tl_y, plus);
        add_corner(x1, y1, plus);
        add_corner(x1, r.tl_y, minus);
        add_corner(r.tl_x, y1, minus);
      }
      std::erase_if(merged, [](const Corner &c) { return c.coefficient == 0; });
      // Row by row, for the locality of the reads.
      std::sort(merged.begin(), merged.end(), [](const Corner &a, const Corner &b) {
        return a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx;
      });
      w.corner_count = static_cast<std::uint32_t>(merged.size());
      w.exact = bound <= exact_bound;
      if (w.exact) find_shape(w, merged);
      w.exact_threshold = std::isnan(weak.threshold)
                              ? std::numeric_limits<std::int32_t>::min()
                              : saturating_cast<std::int32_t>(std::ceil(weak.threshold));
      weaks_.push_back(w);
      leaves_.push_back(Leaves{w.below, w.above});
      stage_corners.push_back(std::move(merged));
    }
    // The runs: exact weak classifiers first, by shape and number of corners, stage order within
    // a run.
    const std::size_t order_start = order_.size();
    for (std::uint32_t k = 0; k < compiled_stage.weak_count; ++k) {
      order_.push_back(compiled_stage.first_weak + k);
    }
    std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(order_start), order_.end(),
                     [this](std::uint32_t a, std::uint32_t b) {
                       const Weak &wa = weaks_[a], &wb = weaks_[b];
                       if (wa.exact != wb.exact) return wa.exact;
                       if (wa.shape != wb.shape) return wa.shape < wb.shape;
                       return wa.corner_count < wb.corner_count;
                     });
    compiled_stage.first_run = static_cast<std::uint32_t>(runs_.size());
    for (std::size_t i = order_start; i < order_.size(); ++i) {
      Weak &w = weaks_[order_[i]];
      w.first_corner = static_cast<std::uint32_t>(corners_.size());
      const std::vector<Corner> &merged = stage_corners[order_[i] - compiled_stage.first_weak];
      corners_.insert(corners_.end(), merged.begin(), merged.end());
      if (i == order_start || runs_.back().exact != w.exact || runs_.back().shape != w.shape ||
          runs_.back().corner_count != w.corner_count) {
        runs_.push_back(Run{static_cast<std::uint32_t>(i), 0, w.corner_count, w.exact, w.shape});
      }
      ++runs_.back().count;
      steps_.push_back(
          Step{w.exact_threshold, order_[i] - compiled_stage.first_weak, w.multiplier});
    }
    compiled_stage.run_count = static_cast<std::uint32_t>(runs_.size()) - compiled_stage.first_run;
    stages_.push_back(compiled_stage);
  }
  // Per residue of the column offset modulo 8, the sums of the positive and of the negative
  // coefficients.
  std::int64_t positive[8] = {}, negative[8] = {};
  for (const Corner &c : corners_) {
    const std::int64_t coefficient = static_cast<std::int32_t>(c.coefficient);
    (coefficient > 0 ? positive : negative)[c.dx % 8] += coefficient;
  }
  short_planes_ = *std::max_element(std::begin(positive), std::end(positive)) <=
                      std::numeric_limits<std::int16_t>::max() &&
                  *std::min_element(std::begin(negative), std::end(negative)) >=
                      std::numeric_limits<std::int16_t>::min();
}

namespace kernel_detail {

void evaluate_portable(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  const CompiledCascade::Weak *weaks = cascade.weaks().data();
  const CompiledCascade::Corner *corners = cascade.corners().data();
  const CompiledCascade::Rect *rects = cascade.rects().data();
  for (std::size_t y = 0; y < pass.rows; ++y) {
    for (std::size_t x = 0; x < pass.columns; ++x) {
      const std::uint32_t *ii = pass.integral + y * pass.stride + x;
      std::uint32_t *difference = pass.difference + y * pass.difference_stride + x;
      bool accepted = true;
      for (std::size_t s = 0; s < stage_count && accepted; ++s) {
        const CompiledCascade::Stage &stage = stages[s];
        tally.weak_evaluations += stage.weak_count;
        double sum = 0.0;
        for (std::uint32_t k = stage.first_weak; k < stage.first_weak + stage.weak_count; ++k) {
          const CompiledCascade::Weak &weak = weaks[k];
          const std::ptrdiff_t *offsets = pass.corner_offsets + weak.first_corner;
          bool below;
          if (weak.exact) {
            std::uint32_t value = 0;
            for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
              value += corners[weak.first_corner + c].coefficient * ii[offsets[c]];
            }
            below = static_cast<std::int32_t>(value) < weak.exact_threshold;
          } else {
            double value = 0.0;
            for (std::uint32_t r = 0; r < weak.rect_count; ++r) {
              const std::ptrdiff_t *o = pass.rect_offsets + 4 * (weak.first_rect + r);
              const std::uint32_t rect_sum = ii[o[0]] + ii[o[1]] - ii[o[2]] - ii[o[3]];
              value = value + rects[weak.first_rect + r].weight * static_cast<double>(rect_sum);
            }
            below = value < weak.threshold;
          }
          if (below) {
            sum += weak.below;
          } else {
            const std::ptrdiff_t *draw = pass.draw_offsets + weak.first_corner;
            for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
              difference[draw[c]] += corners[weak.first_corner + c].coefficient;
            }
            sum += weak.above;
          }
        }
        if (stage.threshold > sum) accepted = false;
      }
      if (accepted) {
        ++tally.accepted;
      } else {
        ++tally.rejected;
      }
    }
  }
}

}  // namespace kernel_detail

namespace kernel_detail {

std::size_t held_row_bytes(std::size_t strip_width, std::size_t source_columns,
                           std::size_t plane_lane_bytes) {
  return (integral_stride(strip_width) + difference_stride(strip_width)) * sizeof(std::uint32_t) +
         plane_blocks(strip_width) * 64 * plane_lane_bytes + strip_width + source_columns;
}

TilePlan plan_tiles(std::size_t pass_width, std::size_t pass_height, std::size_t model_width,
                    std::size_t model_height, std::size_t frame_width, const Tiling &tiling) {
  const std::size_t window_columns = pass_width - model_width;
  const std::size_t window_rows = pass_height - model_height;
  // At most the source columns a strip's resampling reads: its share of the frame's width, and
  // the filter's reach of two input pixels (two output pixels when shrinking) on either side.
  const auto source_columns = [&](std::size_t columns) {
    const std::size_t width = columns + model_width;
    return std::min(frame_width, (width * frame_width + pass_width - 1) / pass_width +
                                     4 * (frame_width / pass_width + 1) + 3);
  };
  const auto bytes = [&](std::size_t columns, std::size_t rows) {
    return held_row_bytes(columns + model_width, source_columns(columns), tiling.plane_lane_bytes) *
           (rows + model_height);
  };
  // Divides `total` into the fewest parts of at most `most`, as even as they come: multiples of
  // `unit` (but for the last) where that keeps them within `most`.
  const auto even = [](std::size_t total, std::size_t most, std::size_t unit) {
    const std::size_t parts = (total + most - 1) / most;
    const std::size_t share = ((total + parts - 1) / parts + unit - 1) / unit * unit;
    return std::min({total, most, share});
  };
  TilePlan plan;
  // Bands at least as high as the model, so that the rows carried from band to band are at most
  // half of what a band holds.
  const std::size_t least_rows = std::min(window_rows, std::max<std::size_t>(32, model_height));
  if (tiling.columns > 0) {
    plan.columns = std::min(tiling.columns, window_columns);
  } else {
    plan.columns = window_columns;
    while (plan.columns > 8 && bytes(plan.columns, least_rows) > tiling.budget) {
      plan.columns = std::max<std::size_t>(8, (plan.columns / 2 + 7) / 8 * 8);
    }
    plan.columns = even(window_columns, plan.columns, 8);
  }
  if (tiling.rows > 0) {
    plan.rows = std::min(tiling.rows, window_rows);
  } else {
    const std::size_t fit =
        tiling.budget / held_row_bytes(plan.columns + model_width, source_columns(plan.columns),
                                       tiling.plane_lane_bytes);
    plan.rows = fit > model_height ? fit - model_height : 0;
    plan.rows = even(window_rows, std::clamp(plan.rows, least_rows, window_rows), 1);
  }
  return plan;
}

}  // namespace kernel_detail

namespace {

using kernel_detail::kPadding;

class PhaseTimer {
 public:
  explicit PhaseTimer(std::int64_t *total) : total_(total) {
    if (total_) start_ = std::chrono::steady_clock::now();
  }
  ~PhaseTimer() {
    if (total_) {
      *total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
    }
  }
  PhaseTimer(const PhaseTimer &) = delete;
  PhaseTimer &operator=(const PhaseTimer &) = delete;

 private:
  std::int64_t *total_;
  std::chrono::steady_clock::time_point start_;
};

// The first 32-byte boundary at or after p, in a buffer with 8 entries to spare.
std::uint32_t *align32(std::uint32_t *p) {
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(p) % 32 / sizeof(std::uint32_t);
  return p + (misalignment == 0 ? 0 : 8 - misalignment);
}

// For a non-decreasing map from `length` indices onto 0 .. targets - 1, the first index mapped
// at or beyond each target (length when there is none).
void first_at_or_beyond(const std::vector<std::size_t> &map, std::size_t targets,
                        std::vector<std::size_t> &first) {
  first.resize(targets);
  std::size_t i = 0;
  for (std::size_t t = 0; t < targets; ++t) {
    while (i < map.size() && map[i] < t) ++i;
    first[t] = i;
  }
}

// The frame's drawing is kept as a difference array too, of (H + 1) x (W + 1) entries: a pass
// drawing is the prefix sum of its difference array D, and the fold-back reads it at
// (trunc(j / f), trunc(i / f)); both maps are non-decreasing, so entry D[a][b] reaches exactly the
// frame pixels j >= J(a), i >= I(b), with J(a) the first frame row mapped at or beyond a (and I
// likewise). Adding D[a][b] at frame entry (J(a), I(b)) therefore folds the pass in without
// forming its drawing; one prefix sum at the end of the scan gives the frame's drawing. All
// arithmetic is modulo 2^32, as the drawings' additions are.
class FastEvaluator final : public scan_detail::PassEvaluator {
 public:
  FastEvaluator(const CompiledCascade &compiled, SimdLevel level, ScanStats *stats,
                const kernel_detail::Tiling &tiling)
      : compiled_(compiled), level_(usable_simd_level(level)), stats_(stats), tiling_(tiling) {}

  GreyImage grey(const RgbImage &frame) override { return to_grey_fast(frame, level_); }

  RgbImage colour(const Heatmap &heatmap, GreyImage levels) override {
    return colour_fast(heatmap, std::move(levels));
  }

  void start(const GreyImage &grey) override {
    grey_ = &grey;
    frame_width_ = grey.width;
    frame_height_ = grey.height;
    frame_difference_.assign((frame_width_ + 1) * (frame_height_ + 1), 0);
    PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
    resampler_.set_source(grey, level_);
  }

  void prepare(const scan_detail::PassGeometry &g) override {
    pass_width_ = g.width;
    pass_height_ = g.height;
    f_ = g.f;
  }

  // The pass in tiles (kernel_detail::plan_tiles): for each strip of window columns, bands of
  // window rows from the top. A band resamples only the rows and columns its windows read, builds
  // their integral image, evaluates the windows, and folds into the frame's difference array the
  // pass rows that no later window of the strip draws on. A pass without window positions
  // resamples nothing: it would draw nothing.
  void evaluate(scan_detail::WindowCounts &counts) override {
    const std::size_t model_width = compiled_.width(), model_height = compiled_.height();
    if (pass_width_ <= model_width || pass_height_ <= model_height) return;
    if (frame_width_ == 0 || frame_height_ == 0) return;
    const std::size_t window_columns = pass_width_ - model_width;
    const std::size_t window_rows = pass_height_ - model_height;
    const kernel_detail::TilePlan plan = kernel_detail::plan_tiles(
        pass_width_, pass_height_, model_width, model_height, frame_width_, tiling_);
    {
      PhaseTimer timer(stats_ ? &stats_->fold_ns : nullptr);
      const std::vector<std::size_t> rows =
          scan_detail::fold_map(static_cast<std::uint32_t>(frame_height_), f_, pass_height_);
      const std::vector<std::size_t> columns =
          scan_detail::fold_map(static_cast<std::uint32_t>(frame_width_), f_, pass_width_);
      first_at_or_beyond(rows, pass_height_, first_row_);
      first_at_or_beyond(columns, pass_width_, first_column_);
    }
    {
      PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
      resampler_.plan(static_cast<std::uint32_t>(pass_width_),
                      static_cast<std::uint32_t>(pass_height_));
    }
    kernel_detail::Tally tally;
    for (std::size_t x0 = 0; x0 < window_columns; x0 += plan.columns) {
      const std::size_t columns = std::min(plan.columns, window_columns - x0);
      start_strip(x0, columns);
      // Integral and difference rows held from the band before: the rows its last windows reach
      // below it.
      std::size_t carried = 0;
      for (std::size_t y0 = 0; y0 < window_rows; y0 += plan.rows) {
        const std::size_t rows = std::min(plan.rows, window_rows - y0);
        build_band(y0, carried, rows + model_height);
        evaluate_band(columns, rows, tally);
        const bool last = y0 + rows == window_rows;
        fold_band(x0, y0, last ? rows + model_height : rows);
        carried = carry_band(last ? band_rows_ : rows);
      }
    }
    counts.accepted = wrapping_add(counts.accepted, static_cast<std::int32_t>(tally.accepted));
    counts.rejected = wrapping_add(counts.rejected, static_cast<std::int32_t>(tally.rejected));
    if (stats_) {
      stats_->windows += window_columns * window_rows;
      stats_->weak_evaluations += tally.weak_evaluations;
    }
  }

  // Folded band by band in evaluate.
  void fold(const scan_detail::PassGeometry &) override {}

  std::optional<scan_detail::Extremes> finish() override {
    if (frame_width_ == 0 || frame_height_ == 0) return std::nullopt;
    PhaseTimer timer(stats_ ? &stats_->finish_ns : nullptr);
    drawing_.resize(frame_width_ * frame_height_);
    const std::size_t frame_stride = frame_width_ + 1;
    std::int32_t max = std::numeric_limits<std::int32_t>::min();
    std::int32_t min = std::numeric_limits<std::int32_t>::max();
    if (level_ == SimdLevel::Avx2) {
      kernel_detail::finish_avx2(frame_difference_.data(), frame_width_, frame_height_,
                                 drawing_.data(), max, min);
      return scan_detail::Extremes{max, min};
    }
    std::uint32_t *out = drawing_.data();
    for (std::size_t j = 0; j < frame_height_; ++j, out += frame_width_) {
      const std::uint32_t *difference = frame_difference_.data() + j * frame_stride;
      std::uint32_t run = 0;
      for (std::size_t i = 0; i < frame_width_; ++i) {
        run += difference[i];
        out[i] = j == 0 ? run : (out - frame_width_)[i] + run;
        const std::int32_t v = static_cast<std::int32_t>(out[i]);
        max = std::max(max, v);
        min = std::min(min, v);
      }
    }
    return scan_detail::Extremes{max, min};
  }

  GreyImage levels(const scan_detail::Extremes &extremes) override {
    PhaseTimer timer(stats_ ? &stats_->levels_ns : nullptr);
    // As scan_detail::normalise: (v - min) / ceil((max - min) / 256) when that exceeds 1, at most
    // 255. The quotients lie in 0 .. 256 and the divisor is below 2^25, so the float64 quotient of
    // two integers below 2^32 never rounds across an integer: truncating it is the integer
    // division.
    const std::int64_t range = std::int64_t{extremes.max} - extremes.min;
    const double q = static_cast<double>(range) * 0.00390625;
    const std::int64_t divisor = q > 1.0 ? static_cast<std::int64_t>(std::ceil(q)) : 1;
    GreyImage grey;
    grey.width = static_cast<std::uint32_t>(frame_width_);
    grey.height = static_cast<std::uint32_t>(frame_height_);
    grey.pixels.resize(drawing_.size());
    const std::uint32_t min = static_cast<std::uint32_t>(extremes.min);
    if (divisor == 1) {
      for (std::size_t k = 0; k < drawing_.size(); ++k) {
        grey.pixels[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(drawing_[k] - min, 255));
      }
    } else {
      const double d = static_cast<double>(divisor);
      if (level_ == SimdLevel::Avx2) {
        kernel_detail::levels_avx2(drawing_.data(), drawing_.size(), min, d, grey.pixels.data());
        return grey;
      }
      for (std::size_t k = 0; k < drawing_.size(); ++k) {
        const double v = static_cast<double>(drawing_[k] - min) / d;
        grey.pixels[k] = static_cast<std::uint8_t>(std::min(v, 255.0));
      }
    }
    return grey;
  }

  // A strip of `columns` window columns from window column x0: the pass columns it reads
  // (x0 .. x0 + columns + model width), its buffers and the corner offsets in them.
  void start_strip(std::size_t x0, std::size_t columns) {
    strip_width_ = columns + compiled_.width();
    {
      PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
      resampler_.select_columns(static_cast<std::uint32_t>(x0),
                                static_cast<std::uint32_t>(x0 + strip_width_));
    }
    integral_stride_ = kernel_detail::integral_stride(strip_width_);
    difference_stride_ = kernel_detail::difference_stride(strip_width_);
    plane_blocks_ = kernel_detail::plane_blocks(strip_width_);
    vector_ = level_ == SimdLevel::Avx2;
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(integral_stride_);
    const std::ptrdiff_t draw_stride = static_cast<std::ptrdiff_t>(difference_stride_);
    corner_offsets_.clear();
    corner_bytes_.clear();
    draw_offsets_.clear();
    for (const CompiledCascade::Corner &c : compiled_.corners()) {
      corner_offsets_.push_back(c.dy * stride + c.dx);
      draw_offsets_.push_back(c.dy * draw_stride + c.dx);
      // Below 2^31: a strip's stride is bounded by plan_tiles.
      const std::ptrdiff_t bytes = corner_offsets_.back() * std::ptrdiff_t{sizeof(std::uint32_t)};
      corner_bytes_.push_back(static_cast<std::int32_t>(bytes));
    }
    rect_offsets_.clear();
    for (const CompiledCascade::Rect &r : compiled_.rects()) {
      rect_offsets_.insert(rect_offsets_.end(), {r.y0 * stride + r.x0, r.y1 * stride + r.x1,
                                                 r.y0 * stride + r.x1, r.y1 * stride + r.x0});
    }
  }

  // Integral rows [carried, rows) of the band whose first window row is y0: the strip's pass
  // rows y0 + carried .. y0 + rows - 1, resampled and summed on from the row above. Each row's
  // sums start at the strip's first column, which leaves every rectangle sum as it is: the four
  // corners of a rectangle subtract the columns left of the strip out of each other, modulo 2^32.
  void build_band(std::size_t y0, std::size_t carried, std::size_t rows) {
    const GreyImage *resampled;
    {
      PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
      resampled = &resampler_.resize_rows(static_cast<std::uint32_t>(y0 + carried),
                                          static_cast<std::uint32_t>(y0 + rows));
    }
    PhaseTimer timer(stats_ ? &stats_->integral_ns : nullptr);
    const std::size_t width = strip_width_;
    // Rows of integral_stride_ entries, the columns past the strip's width 0, and padding.
    const std::size_t entries = integral_stride_ * rows + kPadding;
    if (integral_.size() < entries) integral_.resize(entries);
    std::fill(integral_.begin() + static_cast<std::ptrdiff_t>(integral_stride_ * rows),
              integral_.begin() + static_cast<std::ptrdiff_t>(entries), 0);
    const std::uint8_t *pixels = resampled->pixels.data();
    std::uint32_t *out = integral_.data() + carried * integral_stride_;
    for (std::size_t y = carried; y < rows; ++y, pixels += width, out += integral_stride_) {
      // The row above: in the buffer, or kept from the band before when no row was carried.
      const std::uint32_t *above = y > 0    ? out - integral_stride_
                                   : y0 > 0 ? above_.data()
                                            : nullptr;
      std::uint32_t left = 0;
      if (above == nullptr) {
        for (std::size_t x = 0; x < width; ++x) out[x] = left += pixels[x];
      } else {
        for (std::size_t x = 0; x < width; ++x) out[x] = above[x] + (left += pixels[x]);
      }
      std::fill(out + width, out + integral_stride_, 0);
    }
    band_rows_ = rows;
    if (rows > 0 && compiled_.height() == 0) {
      above_.assign(integral_.data() + (rows - 1) * integral_stride_,
                    integral_.data() + (rows - 1) * integral_stride_ + width);
    }
  }

  // The windows of the band (rows x columns), drawn into its difference array, which holds what
  // the band before drew below it in its first rows.
  void evaluate_band(std::size_t columns, std::size_t rows, kernel_detail::Tally &tally) {
    PhaseTimer timer(stats_ ? &stats_->evaluate_ns : nullptr);
    const std::size_t drawn_rows = band_rows_;
    const std::size_t difference_entries = difference_stride_ * drawn_rows;
    if (difference_.size() < difference_entries) difference_.resize(difference_entries, 0);
    if (vector_) {
      // Corners reach the band's last row at most. Eight more entries to start on a 32-byte
      // boundary; the planes are all zero when a band starts.
      const std::size_t plane_entries = drawn_rows * plane_blocks_ * 64;
      const std::size_t wanted = (compiled_.short_planes() ? plane_entries / 2 : plane_entries) + 8;
      if (planes_buffer_.size() < wanted) {
        planes_buffer_.assign(wanted, 0);
        planes_ = align32(planes_buffer_.data());
      }
      masks_buffer_.resize(std::size_t{compiled_.widest_stage()} * 8 + 8);
      masks_ = align32(masks_buffer_.data());
    }
    kernel_detail::PassView view;
    view.integral = integral_.data();
    view.difference = difference_.data();
    view.difference_stride = difference_stride_;
    view.stride = integral_stride_;
    view.columns = columns;
    view.rows = rows;
    view.corner_offsets = corner_offsets_.data();
    view.draw_offsets = draw_offsets_.data();
    view.planes = planes_;
    view.short_planes = compiled_.short_planes();
    view.plane_blocks = plane_blocks_;
    view.corner_bytes = corner_bytes_.data();
    view.masks = masks_;
    view.rect_offsets = rect_offsets_.data();
    if (vector_) {
      kernel_detail::evaluate_avx2(compiled_, view, tally);
      kernel_detail::merge_planes_avx2(view, drawn_rows);
    } else {
      kernel_detail::evaluate_portable(compiled_, view, tally);
    }
  }

  // Adds the first `rows` rows of the band's difference array (pass rows y0 ..., the strip's
  // columns from x0) at the frame entries they fold to.
  void fold_band(std::size_t x0, std::size_t y0, std::size_t rows) {
    PhaseTimer timer(stats_ ? &stats_->fold_ns : nullptr);
    const std::size_t frame_stride = frame_width_ + 1;
    const std::size_t *target_column = first_column_.data() + x0;
    for (std::size_t a = 0; a < rows; ++a) {
      if (first_row_[y0 + a] == frame_height_) break;  // and so are the rows after it
      std::uint32_t *target = frame_difference_.data() + first_row_[y0 + a] * frame_stride;
      const std::uint32_t *source = difference_.data() + a * difference_stride_;
      for (std::size_t b = 0; b < strip_width_; ++b) target[target_column[b]] += source[b];
    }
  }

  // After a band of `rows` window rows: its last model-height integral and difference rows
  // become the first rows of the next band, the rest of the difference array and the planes
  // zero (all of them after the last band of a strip, when rows is the band's height). Returns
  // the number of rows carried.
  std::size_t carry_band(std::size_t rows) {
    PhaseTimer timer(stats_ ? &stats_->integral_ns : nullptr);
    const std::size_t carried = band_rows_ - rows;
    std::memmove(integral_.data(), integral_.data() + rows * integral_stride_,
                 carried * integral_stride_ * sizeof(std::uint32_t));
    std::memmove(difference_.data(), difference_.data() + rows * difference_stride_,
                 carried * difference_stride_ * sizeof(std::uint32_t));
    std::fill(difference_.begin() + static_cast<std::ptrdiff_t>(carried * difference_stride_),
              difference_.begin() + static_cast<std::ptrdiff_t>(band_rows_ * difference_stride_),
              0);
    if (vector_) {
      const std::size_t plane_entries = band_rows_ * plane_blocks_ * 64;
      std::fill(planes_, planes_ + (compiled_.short_planes() ? plane_entries / 2 : plane_entries),
                0);
    }
    return carried;
  }

 private:
  const CompiledCascade &compiled_;
  const SimdLevel level_;
  ScanStats *stats_;
  const GreyImage *grey_ = nullptr;
  std::size_t frame_width_ = 0, frame_height_ = 0;
  const kernel_detail::Tiling tiling_;
  std::size_t pass_width_ = 0, pass_height_ = 0;
  double f_ = 0;
  // The strip being evaluated: its width in pass columns and the strides of its buffers.
  std::size_t strip_width_ = 0;
  std::size_t integral_stride_ = 0, plane_blocks_ = 0;
  bool vector_ = false;
  std::size_t band_rows_ = 0;         // integral and difference rows of the band
  std::vector<std::uint32_t> above_;  // the last integral row of a band, for a model 0 rows high
  BlockResampler resampler_;
  std::vector<std::uint32_t> integral_;
  std::vector<std::uint32_t> difference_;
  std::size_t difference_stride_ = 0;
  std::vector<std::uint32_t> planes_buffer_;
  std::uint32_t *planes_ = nullptr;  // in planes_buffer_, 32-byte aligned
  std::vector<std::uint32_t> masks_buffer_;
  std::uint32_t *masks_ = nullptr;  // in masks_buffer_, 32-byte aligned
  std::vector<std::uint32_t> frame_difference_;
  std::vector<std::uint32_t> drawing_;  // the frame's drawing, modulo 2^32
  std::vector<std::ptrdiff_t> corner_offsets_, draw_offsets_, rect_offsets_;
  std::vector<std::int32_t> corner_bytes_;
  std::vector<std::size_t> first_row_, first_column_;
};

}  // namespace

Outcome scan_image_fast(const HaarClassifier &cascade, const CompiledCascade &compiled,
                        RgbImage frame, const Heatmap *heatmap, std::uint32_t min_face_factor,
                        SimdLevel level, ScanStats *stats, const kernel_detail::Tiling &tiling) {
  if (!compiled.usable()) return cascade.scan_image(std::move(frame), heatmap, min_face_factor);
  kernel_detail::Tiling plan = tiling;
  plan.plane_lane_bytes = compiled.short_planes() ? 2 : 4;
  FastEvaluator evaluator(compiled, level, stats, plan);
  return scan_detail::run_scan(cascade, std::move(frame), heatmap, min_face_factor, evaluator);
}

Outcome scan_image_fast(const HaarClassifier &cascade, const CompiledCascade &compiled,
                        RgbImage frame, const Heatmap *heatmap, std::uint32_t min_face_factor,
                        SimdLevel level, ScanStats *stats) {
  return scan_image_fast(cascade, compiled, std::move(frame), heatmap, min_face_factor, level,
                         stats, kernel_detail::Tiling{});
}

}  // namespace lumiscope
