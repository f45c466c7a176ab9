// The fast pass evaluator: the order of the work over a pass's strips and bands, the fold of each
// band into the frame's difference array, and the frame's drawing, levels and colours at the end.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/saturate.hpp"
#include "base/timer.hpp"
#include "sweepview/fast/block_resampler.hpp"
#include "sweepview/fast/color.hpp"
#include "sweepview/fast/fast_scan.hpp"
#include "sweepview/fast/grey.hpp"
#include "sweepview/fast/kernels.hpp"
#include "sweepview/fast/pass_buffers.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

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
// arithmetic is modulo 2^32, as the drawings' additions are, so the order in which bands and
// strips are folded does not matter.
class FastEvaluator final : public scan_detail::PassEvaluator {
 public:
  FastEvaluator(const CompiledCascade &compiled, SimdLevel level, ScanStats *stats,
                const fast::Tiling &tiling)
      : compiled_(compiled), kernels_(fast::kernels(level)), stats_(stats), tiling_(tiling) {}

  GreyImage grey(const RgbImage &frame) override { return to_grey_fast(frame, kernels_.level); }

  RgbImage color(const Heatmap &heatmap, GreyImage levels) override {
    return color_fast(heatmap, std::move(levels), kernels_.level);
  }

  void start(const GreyImage &grey) override {
    frame_width_ = grey.width;
    frame_height_ = grey.height;
    frame_difference_.assign((frame_width_ + 1) * (frame_height_ + 1), 0);
    PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
    resampler_.set_source(grey, kernels_.level);
  }

  void prepare(const scan_detail::PassGeometry &g) override {
    pass_width_ = g.width;
    pass_height_ = g.height;
    f_ = g.f;
  }

  // The pass in pieces (fast::plan_tiles): for each strip of window columns, bands of window rows
  // from the top. A band resamples only the rows and columns its windows read, builds their
  // integral image, evaluates the windows, and folds into the frame's difference array the pass
  // rows that no later window of the strip draws on. A pass without window positions resamples
  // nothing: it would draw nothing.
  void evaluate(scan_detail::WindowCounts &counts) override {
    const std::size_t model_width = compiled_.width(), model_height = compiled_.height();
    if (pass_width_ <= model_width || pass_height_ <= model_height) return;
    if (frame_width_ == 0 || frame_height_ == 0) return;
    const std::size_t window_columns = pass_width_ - model_width;
    const std::size_t window_rows = pass_height_ - model_height;
    const fast::TilePlan plan = fast::plan_tiles(pass_width_, pass_height_, model_width,
                                                 model_height, frame_width_, tiling_);
    {
      PhaseTimer timer(stats_ ? &stats_->fold_ns : nullptr);
      first_at_or_beyond(
          scan_detail::fold_map(static_cast<std::uint32_t>(frame_height_), f_, pass_height_),
          pass_height_, first_row_);
      first_at_or_beyond(
          scan_detail::fold_map(static_cast<std::uint32_t>(frame_width_), f_, pass_width_),
          pass_width_, first_column_);
    }
    {
      PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
      resampler_.plan(static_cast<std::uint32_t>(pass_width_),
                      static_cast<std::uint32_t>(pass_height_));
    }
    fast::Tally tally;
    for (std::size_t x0 = 0; x0 < window_columns; x0 += plan.columns) {
      const std::size_t columns = std::min(plan.columns, window_columns - x0);
      const std::size_t width = columns + model_width;
      {
        PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
        resampler_.select_columns(static_cast<std::uint32_t>(x0),
                                  static_cast<std::uint32_t>(x0 + width));
      }
      buffers_.start_strip(compiled_, width, kernels_.merge_planes != nullptr);
      std::size_t carried = 0;  // rows the band before left for this one
      for (std::size_t y0 = 0; y0 < window_rows; y0 += plan.rows) {
        const std::size_t rows = std::min(plan.rows, window_rows - y0);
        const std::size_t held = rows + model_height;
        const GreyImage *resampled;
        {
          PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
          resampled = &resampler_.resize_rows(static_cast<std::uint32_t>(y0 + carried),
                                              static_cast<std::uint32_t>(y0 + held));
        }
        {
          PhaseTimer timer(stats_ ? &stats_->integral_ns : nullptr);
          buffers_.add_integral_rows(*resampled, carried, held, y0 == 0);
        }
        {
          PhaseTimer timer(stats_ ? &stats_->evaluate_ns : nullptr);
          const fast::PassView view = buffers_.band(columns, rows);
          kernels_.evaluate(compiled_, view, tally);
          if (kernels_.merge_planes) kernels_.merge_planes(view, held);
        }
        const bool last = y0 + rows == window_rows;
        fold_band(x0, y0, last ? held : rows);
        PhaseTimer timer(stats_ ? &stats_->integral_ns : nullptr);
        carried = buffers_.carry(last ? held : rows);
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
    std::int32_t max = std::numeric_limits<std::int32_t>::min();
    std::int32_t min = std::numeric_limits<std::int32_t>::max();
    kernels_.finish(frame_difference_.data(), frame_width_, frame_height_, drawing_.data(), max,
                    min);
    return scan_detail::Extremes{max, min};
  }

  GreyImage levels(const scan_detail::Extremes &extremes) override {
    PhaseTimer timer(stats_ ? &stats_->levels_ns : nullptr);
    GreyImage grey;
    grey.width = static_cast<std::uint32_t>(frame_width_);
    grey.height = static_cast<std::uint32_t>(frame_height_);
    grey.pixels.resize(drawing_.size());
    const double divisor =
        static_cast<double>(scan_detail::level_divisor(extremes.max, extremes.min));
    kernels_.levels(drawing_.data(), drawing_.size(), static_cast<std::uint32_t>(extremes.min),
                    divisor, grey.pixels.data());
    return grey;
  }

 private:
  // Adds the first `rows` rows of the band's difference array (pass rows y0 ..., the strip's
  // columns from x0) at the frame entries they fold to.
  void fold_band(std::size_t x0, std::size_t y0, std::size_t rows) {
    PhaseTimer timer(stats_ ? &stats_->fold_ns : nullptr);
    const std::size_t frame_stride = frame_width_ + 1;
    const std::size_t *target_column = first_column_.data() + x0;
    for (std::size_t a = 0; a < rows; ++a) {
      if (first_row_[y0 + a] == frame_height_) break;  // and so are the rows after it
      std::uint32_t *target = frame_difference_.data() + first_row_[y0 + a] * frame_stride;
      const std::uint32_t *source = buffers_.difference_row(a);
      for (std::size_t b = 0; b < buffers_.width(); ++b) target[target_column[b]] += source[b];
    }
  }

  const CompiledCascade &compiled_;
  const fast::Kernels &kernels_;
  ScanStats *stats_;
  const fast::Tiling tiling_;
  std::size_t frame_width_ = 0, frame_height_ = 0;
  std::size_t pass_width_ = 0, pass_height_ = 0;
  double f_ = 0;
  BlockResampler resampler_;
  fast::PassBuffers buffers_;
  std::vector<std::uint32_t> frame_difference_;
  std::vector<std::uint32_t> drawing_;  // the frame's drawing, modulo 2^32
  std::vector<std::size_t> first_row_, first_column_;
};

}  // namespace

Outcome scan_image_fast(const Classifier &classifier, RgbImage frame, const Heatmap *heatmap,
                        std::uint32_t min_face_factor, SimdLevel level, ScanStats *stats,
                        const fast::Tiling &tiling) {
  const HaarClassifier &cascade = classifier.cascade();
  const CompiledCascade &compiled = classifier.compiled();
  if (!compiled.usable()) return cascade.scan_image(std::move(frame), heatmap, min_face_factor);
  fast::Tiling plan = tiling;
  plan.plane_lane_bytes = compiled.short_planes() ? 2 : 4;
  FastEvaluator evaluator(compiled, level, stats, plan);
  return scan_detail::run_scan(cascade, std::move(frame), heatmap, min_face_factor, evaluator);
}

Outcome scan_image_fast(const Classifier &classifier, RgbImage frame, const Heatmap *heatmap,
                        std::uint32_t min_face_factor, SimdLevel level, ScanStats *stats) {
  return scan_image_fast(classifier, std::move(frame), heatmap, min_face_factor, level, stats,
                         fast::Tiling{});
}

}  // namespace lumiscope
