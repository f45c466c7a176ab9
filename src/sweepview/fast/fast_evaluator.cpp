// The fast pass evaluator: the order of the work over a pass's strips and bands, the fold of each
// band into the frame's difference array, and the frame's drawing, levels and colours at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/saturate.hpp"
#include "base/timer.hpp"
#include "core/color.hpp"
#include "core/frame_difference.hpp"
#include "core/kernels.hpp"
#include "core/workers.hpp"
#include "sweepview/fast/block_resampler.hpp"
#include "sweepview/fast/fast_scan.hpp"
#include "sweepview/fast/grey.hpp"
#include "sweepview/fast/pass_buffers.hpp"
#include "sweepview/fast/scan_buffers.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

// The frame's drawing is kept as a difference array too (core/frame_difference.hpp): the
// fold-back reads a pass drawing at (trunc(j / f), trunc(i / f)), so entry D[a][b] of the pass's
// difference array is added at frame entry (J(a), I(b)), J(a) the first frame row mapped at or
// beyond a (fold_starts), I likewise.
using fast::Worker;

// One band to evaluate in a scan on several threads: window rows [y0, y0 + rows) of the strip of
// window columns [x0, x0 + columns) of a pass.
struct Band {
  std::size_t pass = 0;
  std::size_t x0 = 0, columns = 0;
  std::size_t y0 = 0, rows = 0;
};

// The fold maps of a pass: for each pass row and column, the first frame row and column that
// folds from it.
struct FoldTargets {
  std::vector<std::size_t> rows, columns;
};

// Where a scan reads its frame and writes its colours, when not the driver's own images.
struct FrameIo {
  const std::uint8_t *rgb = nullptr;  // the frame's pixels, read in place of the driver's frame's
  std::uint8_t *out = nullptr;        // where the colours go, in place of a new image
  const Heatmap *heatmap = nullptr;   // what the driver colours the levels with, if it does
};

// The fast evaluator works in buffers of the classifier's pool (fast::ScanBuffers), which it
// keeps rather than hands to the driver: the grey image it returns to the driver and the levels it
// returns on the way to colouring hold their size only (their pixels are in the buffers), and the
// colours go straight to FrameIo::out where there is one (the image returned then holds its size
// only too). With FrameIo::rgb the driver's frame holds its size only, and the pixels are read
// from there.
class FastEvaluator final : public scan_detail::PassEvaluator {
 public:
  FastEvaluator(const CompiledCascade &compiled, SimdLevel level, ScanStats *stats,
                const fast::Tiling &tiling, unsigned threads, fast::ScanBuffers &buffers,
                FrameIo io = {})
      : compiled_(compiled),
        kernels_(fast::kernels(level)),
        stats_(stats),
        tiling_(tiling),
        threads_(std::max(threads, 1u)),
        buffers_(buffers),
        io_(io),
        main_(buffers.main),
        offsets_(buffers.offsets),
        frame_(buffers.difference) {}

  GreyImage grey(const RgbImage &frame) override {
    const std::size_t count = std::size_t{frame.width} * frame.height;
    // to_grey reports a buffer of the wrong size.
    if (io_.rgb == nullptr && frame.pixels.size() != count * 3) return to_grey(frame);
    GreyImage &grey = buffers_.grey;
    grey.width = frame.width;
    grey.height = frame.height;
    grey.pixels.resize(count);
    grey_into(io_.rgb ? io_.rgb : frame.pixels.data(), count, grey.pixels.data(), kernels_.level,
              threads_);
    grey_in_buffers_ = true;
    return GreyImage{frame.width, frame.height, {}};
  }

  RgbImage color(const Heatmap &heatmap, GreyImage levels) override {
    if (pending_levels_) return levels_and_colors(levels.width, levels.height);
    // A colour map without an entry for every level: convert_image says which.
    RgbImage colored = color_fast(heatmap, std::move(levels), kernels_.level, threads_);
    if (io_.out != nullptr && !colored.pixels.empty()) {
      std::memcpy(io_.out, colored.pixels.data(), colored.pixels.size());
    }
    return colored;
  }

  void start(const GreyImage &grey) override {
    // The driver's grey image holds its size only when grey() made it in the buffers.
    grey_ = grey_in_buffers_ ? &buffers_.grey : &grey;
    frame_width_ = grey.width;
    frame_height_ = grey.height;
    // Bands fold from several threads at once only when there are several.
    frame_.start(frame_width_, frame_height_, threads_ > 1);
    // Offsets of the width classes of frames seen before stay, but not without end.
    if (offsets_.size() > kKeptOffsetClasses) offsets_.clear();
    PhaseTimer timer(stats_ ? &stats_->resample_ns : nullptr);
    main_.start(*grey_, kernels_.level);
    for (const std::unique_ptr<Worker> &worker : buffers_.workers) {
      worker->start(*grey_, kernels_.level);
    }
  }

  // One thread: the passes one after the other, each in bands that carry the rows below them to
  // the next. Several: every band of every pass is a task of its own (evaluate_passes).
  bool evaluates_all_passes() const override { return threads_ > 1; }

  void prepare(const scan_detail::PassGeometry &g) override { geometry_ = g; }

  // The pass in pieces (fast::plan_tiles): for each strip of window columns, bands of window rows
  // from the top. A band resamples only the rows and columns its windows read, builds their
  // integral image, evaluates the windows, and folds into the frame's difference array the pass
  // rows that no later window of the strip draws on. A pass without window positions resamples
  // nothing: it would draw nothing.
  void evaluate(scan_detail::WindowCounts &counts) override {
    if (!has_windows(geometry_)) return;
    const std::size_t model_height = compiled_.height();
    const std::size_t window_columns = geometry_.width - compiled_.width();
    const std::size_t window_rows = geometry_.height - model_height;
    const fast::TilePlan plan = plan_pass(geometry_, tiling_);
    {
      PhaseTimer timer(stats_ ? &stats_->fold_ns : nullptr);
      targets_.resize(1);
      targets_[0] = fold_targets(geometry_);
    }
    main_.tally = {};
    scan_detail::PassRecord *record = request_ ? record_of(request_->current_pass) : nullptr;
    for (std::size_t x0 = 0; x0 < window_columns; x0 += plan.columns) {
      const std::size_t columns = std::min(plan.columns, window_columns - x0);
      std::size_t carried = 0;  // rows the band before left for this one
      for (std::size_t y0 = 0; y0 < window_rows; y0 += plan.rows) {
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

  // Folded band by band in evaluate.
  void fold(const scan_detail::PassGeometry &) override {}

  // Every band of every pass as a task, on threads_ threads. A band then holds its own rows and
  // the model-height rows below them, and folds all of them: difference arrays add, and the
  // frame's difference array takes the bands in any order, since its additions are modulo 2^32
  // and so commute. Rows of the frame's difference array are folded into under a lock per stripe
  // of rows. Each pass's time is the sum of its bands' times.
  std::vector<std::int64_t> evaluate_passes(const std::vector<scan_detail::Pass> &passes,
                                            scan_detail::WindowCounts &counts) override {
    std::vector<Band> bands;
    targets_.assign(passes.size(), {});
    fast::Tiling tiling = tiling_;
    tiling.budget = std::max<std::size_t>(tiling.budget / threads_, std::size_t{2} << 20);
    for (std::size_t k = 0; k < passes.size(); ++k) {
      const scan_detail::PassGeometry &g = passes[k].geometry;
      if (!has_windows(g)) continue;
      const std::size_t window_columns = g.width - compiled_.width();
      const std::size_t window_rows = g.height - compiled_.height();
      fast::TilePlan plan = plan_pass(g, tiling);
      // Bands that share a pass among the threads, two or more each, as high as the model (and
      // 32 rows) at least: the model-height rows below a band are resampled and summed again by
      // the band below it.
      if (tiling.rows == 0) {
        const std::size_t share = (window_rows + 2 * threads_ - 1) / (2 * threads_);
        plan.rows = std::min(plan.rows, std::max<std::size_t>({32, compiled_.height(), share}));
      }
      targets_[k] = fold_targets(g);
      for (std::size_t x0 = 0; x0 < window_columns; x0 += plan.columns) {
        for (std::size_t y0 = 0; y0 < window_rows; y0 += plan.rows) {
          bands.push_back(Band{k, x0, std::min(plan.columns, window_columns - x0), y0,
                               std::min(plan.rows, window_rows - y0)});
        }
      }
    }
    // The offsets of every width class not yet made (one width stands for its class), made on
    // the threads too; the bands then only read them.
    std::map<std::size_t, std::size_t> missing;  // plane_blocks -> a width of that class
    for (const Band &band : bands) {
      const std::size_t width = band.columns + compiled_.width();
      if (!offsets_.contains(fast::plane_blocks(width)))
        missing.emplace(fast::plane_blocks(width), width);
    }
    const std::vector<std::pair<std::size_t, std::size_t>> classes(missing.begin(), missing.end());
    std::vector<std::optional<fast::CornerOffsets>> made(classes.size());
    fast::run_tasks(threads_, classes.size(),
                    [&](std::size_t k) { made[k].emplace(compiled_, classes[k].second); });
    for (std::size_t k = 0; k < classes.size(); ++k) {
      offsets_.emplace(classes[k].first, std::move(*made[k]));
    }
    std::vector<std::atomic<std::int64_t>> pass_ns(passes.size());
    std::mutex idle_mutex;
    std::vector<std::unique_ptr<Worker>> &idle = buffers_.workers;
    const auto bands_start = std::chrono::steady_clock::now();
    fast::run_tasks(threads_, bands.size(), [&](std::size_t i) {
      if (cancelled()) return;
      const auto start = std::chrono::steady_clock::now();
      std::unique_ptr<Worker> worker;
      {
        const std::lock_guard<std::mutex> lock(idle_mutex);
        if (!idle.empty()) {
          worker = std::move(idle.back());
          idle.pop_back();
        }
      }
      if (!worker) {
        worker = std::make_unique<Worker>();
        worker->resampler.set_source(*grey_, kernels_.level);
      }
      const Band &band = bands[i];
      evaluate_band(*worker, passes[band.pass].geometry, targets_[band.pass], band, 0, true,
                    nullptr, record_of(band.pass));
      advance(band.columns * band.rows);
      pass_ns[band.pass].fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count(),
                                   std::memory_order_relaxed);
      const std::lock_guard<std::mutex> lock(idle_mutex);
      idle.push_back(std::move(worker));
    });
    fast::Tally tally;
    for (const std::unique_ptr<Worker> &worker : idle) {
      tally.accepted += worker->tally.accepted;
      tally.rejected += worker->tally.rejected;
      tally.weak_evaluations += worker->tally.weak_evaluations;
    }
    add_tally(tally, counts);
    if (stats_) {
      for (const Band &band : bands) stats_->windows += band.columns * band.rows;
      stats_->weak_evaluations += tally.weak_evaluations;
    }
    std::vector<std::int64_t> took;
    for (const std::atomic<std::int64_t> &ns : pass_ns) took.push_back(ns.load() / 1000000);
    if (stats_) {
      stats_->bands_wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - bands_start)
                                   .count();
      for (const std::atomic<std::int64_t> &ns : pass_ns) stats_->bands_busy_ns += ns.load();
    }
    return took;
  }

  std::optional<scan_detail::Extremes> finish() override {
    if (frame_width_ == 0 || frame_height_ == 0) return std::nullopt;
    PhaseTimer timer(stats_ ? &stats_->finish_ns : nullptr);
    std::int32_t max, min;
    frame_.finish(kernels_, max, min);
    return scan_detail::Extremes{max, min};
  }

  void copy_drawing(std::int32_t *out) const override {
    // finish() put the drawing in the difference array's first width x height entries.
    const std::uint32_t *drawing = frame_.drawing();
    fast::run_in_pieces(threads_, frame_width_ * frame_height_, fast::kPixelsPerPiece,
                        [&](std::size_t begin, std::size_t end) {
                          for (std::size_t k = begin; k < end; ++k)
                            out[k] = static_cast<std::int32_t>(drawing[k]);
                        });
  }

  std::vector<std::uint64_t> work(const HaarClassifier &cascade,
                                  const std::vector<scan_detail::Pass> &passes,
                                  const std::vector<scan_detail::PassRecord> &records,
                                  std::uint32_t width, std::uint32_t height) override {
    return scan_detail::work_by_corners(cascade, passes, records, width, height);
  }

  GreyImage levels(const scan_detail::Extremes &extremes) override {
    GreyImage grey{
        static_cast<std::uint32_t>(frame_width_), static_cast<std::uint32_t>(frame_height_), {}};
    // Coloured next: the levels and colours in one sweep (levels_and_colors), unless the levels
    // themselves are asked for.
    if (io_.heatmap != nullptr && !(request_ && request_->want_levels) &&
        fast::color_table(*io_.heatmap, table_)) {
      pending_levels_ = extremes;
      return grey;
    }
    PhaseTimer timer(stats_ ? &stats_->levels_ns : nullptr);
    const std::size_t count = frame_width_ * frame_height_;
    const std::uint32_t *drawing = frame_.drawing();  // finish() put it there
    grey.pixels.resize(count);
    fast::levels_into(drawing, count, extremes.max, extremes.min, grey.pixels.data(),
                      kernels_.level, threads_);
    return grey;
  }

 private:
  // Pixels of one step of levels_and_colors: their levels stay in the first-level cache.
  static constexpr std::size_t kLevelsPerStep = 2048;

  // The levels of the pending extremes and their colours (table_) in one sweep over the drawing,
  // a few thousand pixels at a time: the levels kernel into a small buffer, the colour kernel
  // from it, with the bytes of the two steps one after the other. Into FrameIo::out, or a new
  // image.
  RgbImage levels_and_colors(std::uint32_t width, std::uint32_t height) {
    PhaseTimer timer(stats_ ? &stats_->levels_ns : nullptr);
    const scan_detail::Extremes extremes = *pending_levels_;
    const std::size_t count = frame_width_ * frame_height_;
    RgbImage colored{width, height, {}};
    std::uint8_t *out = io_.out;
    if (out == nullptr) {
      colored.pixels.resize(3 * count);
      out = colored.pixels.data();
    }
    const std::uint32_t *drawing = frame_.drawing();  // finish() put it there
    const double divisor =
        static_cast<double>(scan_detail::level_divisor(extremes.max, extremes.min));
    const std::uint32_t min = static_cast<std::uint32_t>(extremes.min);
    fast::run_in_pieces(threads_, count, fast::kPixelsPerPiece,
                        [&](std::size_t begin, std::size_t end) {
                          std::uint8_t levels[kLevelsPerStep];
                          for (std::size_t at = begin; at < end; at += kLevelsPerStep) {
                            const std::size_t n = std::min(kLevelsPerStep, end - at);
                            kernels_.levels(drawing + at, n, min, divisor, levels);
                            kernels_.color(table_.data(), levels, n, out + 3 * at);
                          }
                        });
    return colored;
  }
  // Width classes whose corner offsets a pooled buffer set keeps from one scan to the next (a
  // frame's passes have a few dozen at most).
  static constexpr std::size_t kKeptOffsetClasses = 64;

  // The offsets for strips `width` columns wide: made once per width class and scan. On several
  // threads they are all made before the bands start (prepare_offsets), and only read.
  const fast::CornerOffsets &offsets_for(std::size_t width) {
    const std::size_t key = fast::plane_blocks(width);
    auto found = offsets_.find(key);
    if (found == offsets_.end())
      found = offsets_.emplace(key, fast::CornerOffsets(compiled_, width)).first;
    return found->second;
  }

  bool has_windows(const scan_detail::PassGeometry &g) const {
    return g.width > compiled_.width() && g.height > compiled_.height() && frame_width_ > 0 &&
           frame_height_ > 0;
  }

  fast::TilePlan plan_pass(const scan_detail::PassGeometry &g, const fast::Tiling &tiling) const {
    return fast::plan_tiles(g.width, g.height, compiled_.width(), compiled_.height(), frame_width_,
                            tiling);
  }

  FoldTargets fold_targets(const scan_detail::PassGeometry &g) const {
    return FoldTargets{
        scan_detail::fold_starts(static_cast<std::uint32_t>(frame_height_), g.f, g.height),
        scan_detail::fold_starts(static_cast<std::uint32_t>(frame_width_), g.f, g.width)};
  }

  static void add_tally(const fast::Tally &tally, scan_detail::WindowCounts &counts) {
    counts.accepted = wrapping_add(counts.accepted, static_cast<std::int32_t>(tally.accepted));
    counts.rejected = wrapping_add(counts.rejected, static_cast<std::int32_t>(tally.rejected));
  }

  // Resamples, sums, evaluates and folds one band of pass `g`, whose first `carried` integral and
  // difference rows the band before left in the worker's buffers. The last band of a strip folds
  // every row it holds. Returns the rows carried to the next band. Phase times go to `stats` when
  // it is not null.
  std::size_t evaluate_band(Worker &worker, const scan_detail::PassGeometry &g,
                            const FoldTargets &targets, const Band &band, std::size_t carried,
                            bool last, ScanStats *stats, scan_detail::PassRecord *record) {
    const std::size_t width = band.columns + compiled_.width();
    const std::size_t held = band.rows + compiled_.height();
    const GreyImage *resampled;
    {
      PhaseTimer timer(stats ? &stats->resample_ns : nullptr);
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
      if (request_) {
        view.first_drawn = request_->first_drawn_stage;
        view.drawn_end = request_->drawn_stage_end;
      }
      if (record) {
        const std::size_t first = band.y0 * record->columns + band.x0;
        view.record_stages = record->stages.data() + first;
        view.record_scores = record->scores.empty() ? nullptr : record->scores.data() + first;
        view.record_stride = record->columns;
      }
      kernels_.evaluate(compiled_, view, worker.tally);
      if (kernels_.merge_planes) kernels_.merge_planes(view, held);
    }
    {
      PhaseTimer timer(stats ? &stats->fold_ns : nullptr);
      fold_band(worker.buffers, targets, band, last ? held : band.rows);
    }
    PhaseTimer timer(stats ? &stats->integral_ns : nullptr);
    return worker.buffers.carry(last ? held : band.rows);
  }

  // Adds the first `rows` rows of the band's difference array (pass rows y0 ..., the strip's
  // columns from x0) at the frame entries they fold to.
  void fold_band(const fast::PassBuffers &buffers, const FoldTargets &targets, const Band &band,
                 std::size_t rows) {
    const std::size_t *target_column = targets.columns.data() + band.x0;
    fast::FrameDifference::Adder adder(frame_);
    for (std::size_t a = 0; a < rows; ++a) {
      const std::size_t row = targets.rows[band.y0 + a];
      if (row == frame_height_) break;  // and so are the rows after it
      adder.add(row, target_column, buffers.difference_row(a), buffers.width());
    }
  }

  const CompiledCascade &compiled_;
  const fast::Kernels &kernels_;
  ScanStats *stats_;
  const fast::Tiling tiling_;
  const unsigned threads_;
  fast::ScanBuffers &buffers_;
  const FrameIo io_;
  const GreyImage *grey_ = nullptr;
  bool grey_in_buffers_ = false;
  std::optional<scan_detail::Extremes> pending_levels_;  // levels left for colouring to make
  fast::ColorTable table_;
  std::size_t frame_width_ = 0, frame_height_ = 0;
  scan_detail::PassGeometry geometry_;
  Worker &main_;  // the caller's thread's, on one thread
  std::vector<FoldTargets> targets_;
  std::map<std::size_t, fast::CornerOffsets> &offsets_;  // by plane_blocks
  // The frame's difference array; after finish(), the frame's drawing (modulo 2^32).
  fast::FrameDifference frame_;
};

}  // namespace

Outcome scan_image_fast(const Classifier &classifier, RgbImage frame, const Heatmap *heatmap,
                        std::uint32_t min_face_factor, SimdLevel level, ScanStats *stats,
                        const fast::Tiling &tiling, unsigned threads,
                        scan_detail::ScanRequest *request) {
  const HaarClassifier &cascade = classifier.cascade();
  const CompiledCascade &compiled = classifier.compiled();
  if (!compiled.usable()) {
    return scan_detail::scan_straightforward(cascade, std::move(frame), heatmap, min_face_factor,
                                             request);
  }
  fast::Tiling plan = tiling;
  const fast::PooledBuffers buffers(classifier.buffers());
  FastEvaluator evaluator(compiled, level, stats, plan, threads, *buffers,
                          FrameIo{nullptr, nullptr, heatmap});
  return scan_detail::run_scan(cascade, std::move(frame), heatmap, min_face_factor, evaluator,
                               request);
}

void scan_image_into(const Classifier &classifier, std::uint32_t width, std::uint32_t height,
                     const std::uint8_t *rgb, std::uint8_t *out, const Heatmap &heatmap,
                     std::uint32_t min_face_factor, SimdLevel level, ScanStats *stats,
                     const fast::Tiling &tiling, unsigned threads) {
  const std::size_t bytes = std::size_t{width} * height * 3;
  const CompiledCascade &compiled = classifier.compiled();
  if (!compiled.usable()) {
    RgbImage frame{width, height, std::vector<std::uint8_t>(rgb, rgb + bytes)};
    const Outcome outcome =
        classifier.cascade().scan_image(std::move(frame), &heatmap, min_face_factor);
    const RgbImage &colored = std::get<RgbImage>(outcome.dynamic_img);
    if (!colored.pixels.empty()) std::memcpy(out, colored.pixels.data(), colored.pixels.size());
    return;
  }
  fast::Tiling plan = tiling;
  const fast::PooledBuffers buffers(classifier.buffers());
  FastEvaluator evaluator(compiled, level, stats, plan, threads, *buffers,
                          FrameIo{rgb, out, &heatmap});
  scan_detail::run_scan(classifier.cascade(), RgbImage{width, height, {}}, &heatmap,
                        min_face_factor, evaluator);
}

Outcome scan_image_in_place(const Classifier &classifier, std::uint32_t width, std::uint32_t height,
                            const std::uint8_t *rgb, const Heatmap *heatmap,
                            std::uint32_t min_face_factor, SimdLevel level, ScanStats *stats,
                            const fast::Tiling &tiling, unsigned threads,
                            scan_detail::ScanRequest *request) {
  const CompiledCascade &compiled = classifier.compiled();
  if (!compiled.usable()) {
    RgbImage frame{width, height,
                   std::vector<std::uint8_t>(rgb, rgb + std::size_t{width} * height * 3)};
    return scan_detail::scan_straightforward(classifier.cascade(), std::move(frame), heatmap,
                                             min_face_factor, request);
  }
  const fast::PooledBuffers buffers(classifier.buffers());
  FastEvaluator evaluator(compiled, level, stats, tiling, threads, *buffers,
                          FrameIo{rgb, nullptr, heatmap});
  return scan_detail::run_scan(classifier.cascade(), RgbImage{width, height, {}}, heatmap,
                               min_face_factor, evaluator, request);
}

Outcome scan_image_fast(const Classifier &classifier, RgbImage frame, const Heatmap *heatmap,
                        std::uint32_t min_face_factor, SimdLevel level, ScanStats *stats) {
  return scan_image_fast(classifier, std::move(frame), heatmap, min_face_factor, level, stats,
                         fast::Tiling{}, 1);
}

}  // namespace lumiscope
