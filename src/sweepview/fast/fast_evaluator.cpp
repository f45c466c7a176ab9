// The fast evaluator on one thread: the passes one after the other, each in bands that carry the
// rows below them to the next; a band resampled, summed, evaluated and folded; and the entry
// points of the fast scan.
#include "sweepview/fast/fast_evaluator.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/saturate.hpp"
#include "base/timer.hpp"
#include "sweepview/fast/block_resampler.hpp"
#include "sweepview/fast/grey.hpp"
#include "sweepview/fast/pass_buffers.hpp"

namespace lumiscope::fast_evaluation {

// The grey pixels must be complete before the loop at the end hands the image to the main worker
// and the pooled ones, because their later resampling reads it. The work after the second timer
// starts is counted in start_ns and in resample_ns alike.
void FastEvaluator::start(const engines::FrameView &frame) {
  PhaseTimer whole(stats_ ? &stats_->start_ns : nullptr);
  const std::size_t count = std::size_t{frame.width} * frame.height;
  // to_grey reports a buffer of the wrong size.
  if (frame.bytes != count * 3) to_grey(frame.rgb, frame.bytes, frame.width, frame.height);
  GreyImage &grey = buffers_.grey;
  grey.width = frame.width;
  grey.height = frame.height;
  // The image lives in the pooled buffers, so a frame no larger than an earlier one reuses the
  // storage.
  grey.pixels.resize(count);
  grey_into(frame.rgb, count, grey.pixels.data(), kernels_.level, threads_);
  grey_ = &grey;
  frame_width_ = grey.width;
  frame_height_ = grey.height;
  // Bands fold from several threads at once only when there are several.
  frame_.start(frame_width_, frame_height_, threads_ > 1, threads_);
  // Offsets of the width classes of frames seen before stay, but not without end.
  if (offsets_.size() > kKeptOffsetClasses) offsets_.clear();
  PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
  main_.start(*grey_, kernels_.level);
  for (const std::unique_ptr<Worker> &worker : buffers_.workers) {
    worker->start(*grey_, kernels_.level);
  }
}

// Works on the geometry that prepare stored last. The tally reaches counts only after the last
// band, so a scan stopped by advance leaves counts as they were.
void FastEvaluator::evaluate(scan_detail::WindowCounts &counts) {
  if (!has_windows(geometry_)) return;
  const std::size_t model_height = compiled_.height();
  // has_windows has ruled out a pass no larger than the model, so neither subtraction can wrap. A
  // pass 100 wide with a model 24 wide has 76 columns, at 0 to 75.
  const std::size_t window_columns = geometry_.width - compiled_.width();
  const std::size_t window_rows = geometry_.height - model_height;
  const fast::TilePlan plan = plan_pass(geometry_, tiling_);
  {
    PhaseTimer timer(stats_ ? &stats_->fold_ns : nullptr);
    targets_.resize(1);
    targets_[0] = fold_targets(geometry_);
  }
  // The worker outlives the pass, and the kernel adds to its tally.
  main_.tally = {};
  scan_detail::PassRecord *record = record_of(pass_);
  for (std::size_t x0 = 0; x0 < window_columns; x0 += plan.columns) {
    const std::size_t columns = std::min(plan.columns, window_columns - x0);
    // Carried rows hold the columns of one strip, so a new strip starts with none.
    std::size_t carried = 0;  // rows the band before left for this one
    for (std::size_t y0 = 0; y0 < window_rows; y0 += plan.rows) {
      // With 100 window rows and 40 to a band, the bands start at 0, 40 and 80 and have 40, 40 and
      // 20 rows; only the third is last.
      const Band band{0, x0, columns, y0, std::min(plan.rows, window_rows - y0)};
      const bool last = y0 + band.rows == window_rows;
      carried = evaluate_band(main_, geometry_, targets_[0], band, carried, last, stats_, record);
      if (!advance(band.columns * band.rows)) return;
    }
  }
  add_tally(main_.tally, counts);
  if (stats_) {
    stats_->windows += window_columns * window_rows;
    stats_->weak_evaluations += main_.tally.weak_evaluations;
  }
}

std::size_t FastEvaluator::evaluate_band(Worker &worker, const scan_detail::PassGeometry &g,
                                         const FoldTargets &targets, const Band &band,
                                         std::size_t carried, bool last, ScanStats *stats,
                                         scan_detail::PassRecord *record) {
  // The last window column plus a corner offset of the full model width lands on entry width - 1,
  // so the strip needs this many columns; held follows the same rule for rows.
  const std::size_t width = band.columns + compiled_.width();
  const std::size_t held = band.rows + compiled_.height();
  const GreyImage *resampled;
  {
    PhaseTimer timer(stats ? &stats->resample_ns : nullptr);
    // The worker keeps its plan and strip between bands. A new pass size makes the old column
    // selection useless, and SIZE_MAX, which no strip starts at, forces the selection below.
    if (worker.pass.f != g.f || worker.pass.width != g.width || worker.pass.height != g.height) {
      worker.resampler.plan(g.width, g.height);
      worker.pass = g;
      worker.strip_x0 = SIZE_MAX;
    }
    if (worker.strip_x0 != band.x0 || worker.buffers.width() != width) {
      worker.resampler.select_columns(static_cast<std::uint32_t>(band.x0),
                                      static_cast<std::uint32_t>(band.x0 + width));
      worker.buffers.start_strip(compiled_, offsets_for(width), width,
                                 kernels_.merge_planes != nullptr);
      worker.strip_x0 = band.x0;
    }
    // Rows already carried are not resampled again. With a model 24 high, a band of 40 rows at 0
    // holds rows 0 to 63 and carries 24; the next, at 40, asks for rows 64 to 103.
    resampled = &worker.resampler.resize_rows(static_cast<std::uint32_t>(band.y0 + carried),
                                              static_cast<std::uint32_t>(band.y0 + held));
  }
  {
    PhaseTimer timer(stats ? &stats->integral_ns : nullptr);
    worker.buffers.add_integral_rows(*resampled, carried, held);
  }
  {
    PhaseTimer timer(stats ? &stats->evaluate_ns : nullptr);
    fast::PassView view = worker.buffers.band(band.columns, band.rows);
    view.first_drawn = first_drawn_stage();
    view.drawn_end = drawn_stage_end();
    if (record) {
      // The record covers the whole pass, row by row: with 76 columns, a band at row 40 and column
      // 32 starts at entry 40 x 76 + 32 = 3072. The stride then skips the other strips' columns.
      const std::size_t first = band.y0 * record->columns + band.x0;
      view.record_stages = record->stages.data() + first;
      view.record_scores = record->scores.empty() ? nullptr : record->scores.data() + first;
      view.record_stride = record->columns;
    }
    kernels_.evaluate(compiled_, view, worker.tally);
    // Kernels that draw into planes need them merged over all held rows before the fold, which
    // reads the difference rows.
    if (kernels_.merge_planes) {
      kernels_.merge_planes(view, held);
      worker.buffers.planes_merged();
    }
  }
  {
    PhaseTimer timer(stats ? &stats->fold_ns : nullptr);
    // Windows of the next band still draw on the rows below band.rows, so these wait unless the
    // band is last.
    fold_band(worker.buffers, targets, band, last ? held : band.rows);
  }
  PhaseTimer timer(stats ? &stats->integral_ns : nullptr);
  // The same row count as the fold's, so that a held row is either folded now or carried, never
  // both.
  return worker.buffers.carry(last ? held : band.rows);
}

void FastEvaluator::fold_band(const fast::PassBuffers &buffers, const FoldTargets &targets,
                              const Band &band, std::size_t rows) {
  const std::size_t *target_column = targets.columns.data() + band.x0;
  fast::FrameDifference::Adder adder(frame_);
  for (std::size_t a = 0; a < rows; ++a) {
    // With f = 1.5 and 10 frame rows, pass row 3 folds from frame row 5, the first j with trunc(j
    // / 1.5) >= 3. Pass row 7 has no such row, since 9 / 1.5 is 6, and gets the frame height.
    const std::size_t row = targets.rows[band.y0 + a];
    if (row == frame_height_) break;  // and so are the rows after it
    adder.add(row, target_column, buffers.difference_row(a), buffers.width());
  }
}

const fast::CornerOffsets &FastEvaluator::offsets_for(std::size_t width) {
  // Widths with the same block count share one entry. Adding to a std::map leaves references to
  // its other entries valid, so those handed out earlier still hold.
  const std::size_t key = fast::plane_blocks(width);
  auto found = offsets_.find(key);
  if (found == offsets_.end())
    found = offsets_.emplace(key, fast::CornerOffsets(compiled_, width)).first;
  return found->second;
}

bool FastEvaluator::has_windows(const scan_detail::PassGeometry &g) const {
  return g.width > compiled_.width() && g.height > compiled_.height() && frame_width_ > 0 &&
         frame_height_ > 0;
}

fast::TilePlan FastEvaluator::plan_pass(const scan_detail::PassGeometry &g,
                                        const fast::Tiling &tiling) const {
  return fast::plan_tiles(g.width, g.height, compiled_.width(), compiled_.height(), frame_width_,
                          tiling);
}

FoldTargets FastEvaluator::fold_targets(const scan_detail::PassGeometry &g) const {
  return FoldTargets{
      scan_detail::fold_starts(static_cast<std::uint32_t>(frame_height_), g.f, g.height),
      scan_detail::fold_starts(static_cast<std::uint32_t>(frame_width_), g.f, g.width)};
}

void FastEvaluator::add_tally(const fast::Tally &tally, scan_detail::WindowCounts &counts) {
  // Totals wrap modulo 2^32 instead of overflowing a signed number: 2147483647 plus 1 becomes
  // -2147483648.
  counts.accepted = wrapping_add(counts.accepted, static_cast<std::int32_t>(tally.accepted));
  counts.rejected = wrapping_add(counts.rejected, static_cast<std::int32_t>(tally.rejected));
}

}  // namespace lumiscope::fast_evaluation

namespace lumiscope {

Outcome scan_fast(const Classifier &classifier, const engines::FrameView &frame,
                  const engines::ScanRequest &request, const FastSettings &settings,
                  engines::ScanRecord *record) {
  const CompiledCascade &compiled = classifier.compiled();
  if (!compiled.usable()) {
    Outcome outcome =
        scan_detail::scan_straightforward(classifier.cascade(), frame, request, record);
    // The outcome may hold something other than an RGB image, and then settings.out is left
    // untouched. Otherwise it must have room for all the image's bytes.
    const auto *colored = std::get_if<RgbImage>(&outcome.dynamic_img);
    if (settings.out && colored && !colored->pixels.empty()) {
      std::memcpy(settings.out, colored->pixels.data(), colored->pixels.size());
    }
    return outcome;
  }
  // Declared before the evaluator, which keeps references into these buffers, so they are released
  // after it is destroyed.
  const fast::PooledBuffers buffers(classifier.buffers());
  // Kernels given in the settings take precedence over the request's SIMD level.
  const fast::Kernels &kernels = settings.kernels ? *settings.kernels : fast::kernels(request.simd);
  fast_evaluation::FastEvaluator evaluator(compiled, kernels, settings.stats, settings.tiling,
                                           request.threads, *buffers, settings.out);
  return scan_detail::run_scan(classifier.cascade(), frame, evaluator, request, record);
}

}  // namespace lumiscope
