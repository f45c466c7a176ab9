// The scan driver: one pass per window size, each resampling the grey frame so that the model
// window covers one window, evaluating every window position, and folding the pass's drawing back
// onto the frame; then normalisation to grey levels and colouring.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"
#include "base/saturate.hpp"
#include "base/timer.hpp"
#include "heatmap/heatmap.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {

namespace {

void log_info(const std::string &message) {
  log::emit(log::Level::Info, log::target_sweepview, message);
}

bool info_enabled() { return log::enabled(log::Level::Info); }

}  // namespace

namespace scan_detail {

std::uint32_t next_window_size(std::uint32_t s) {
  // The multiplication is done in float and the cast drops the fraction, so sizes follow 5, 6, 7,
  // 8, 9, 10, 12. From 4 it would stall, since 4.8 becomes 4 again.
  return saturating_cast<std::uint32_t>(static_cast<float>(s) * 1.2f);
}

// The scale maps one model width onto s - 1 frame pixels. With model width 24 and s = 49, f is 2,
// and a 640 x 480 frame resamples to 321 x 241. The added 1 leaves room for the last frame index,
// so fold_map can place every frame pixel within the pass.
PassGeometry pass_geometry(std::uint32_t s, std::uint8_t model_width, std::uint32_t width,
                           std::uint32_t height) {
  PassGeometry g;
  g.f = static_cast<double>(static_cast<std::uint64_t>(s) - 1) / static_cast<double>(model_width);
  g.width = saturating_cast<std::uint32_t>(std::trunc(static_cast<double>(width) / g.f + 1.0));
  g.height = saturating_cast<std::uint32_t>(std::trunc(static_cast<double>(height) / g.f + 1.0));
  return g;
}

std::vector<Pass> scan_passes(std::uint32_t width, std::uint32_t height, std::uint8_t model_width,
                              std::uint32_t min_face_factor) {
  std::vector<Pass> passes;
  if (min_face_factor == 0) return passes;
  // Sizes below 5 would never grow by the truncating 1.2 step (and 0 and 1 give no scale).
  const std::uint32_t m = std::min(width, height);
  // The comparison is strict, so a window as large as the shorter side is not scanned. For 640 x
  // 480 and a factor of 3 the sizes are 160, 192, 230, 276, 331, 397 and 476; the next, 571, ends
  // the loop.
  for (std::uint32_t s = std::max(height / min_face_factor, min_window_size); s < m;
       s = next_window_size(s)) {
    passes.push_back(Pass{s, pass_geometry(s, model_width, width, height)});
  }
  return passes;
}

// Each index is divided on its own instead of adding up a step, so rounding does not accumulate
// along a row. With f = 1.5 the indices 0 to 3 map to 0, 0, 1, 2.
std::vector<std::size_t> fold_map(std::uint32_t length, double f, std::size_t pass_length) {
  std::vector<std::size_t> map(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    // trunc(i / f) < trunc(length / f + 1) always; the bound only guards the memory access.
    map[i] = std::min(saturating_cast<std::size_t>(static_cast<double>(i) / f), pass_length - 1);
  }
  return map;
}

// The map never decreases, so one forward walk serves all t and i never moves back. Length 5, f =
// 2 and 3 pass entries give the map 0 0 1 1 2 and the starts 0, 2, 4, 5. When f is below 1, a pass
// index that no frame index maps to gets the same start as the next one, an empty range.
std::vector<std::size_t> fold_starts(std::uint32_t length, double f, std::size_t pass_length) {
  const std::vector<std::size_t> map = fold_map(length, f, pass_length);
  std::vector<std::size_t> first(pass_length + 1);
  std::size_t i = 0;
  // The bound is inclusive: the extra last entry equals length and closes the range of the last
  // pass index.
  for (std::size_t t = 0; t <= pass_length; ++t) {
    while (i < map.size() && map[i] < t) ++i;
    first[t] = i;
  }
  return first;
}

void fold_back(const Drawing &scaled, double f, Drawing &drawing) {
  // An empty pass must stop here, because fold_map subtracts 1 from the pass length and there
  // would be no source row to read.
  if (drawing.empty() || scaled.empty()) return;
  const std::vector<std::size_t> columns =
      fold_map(static_cast<std::uint32_t>(drawing.cols()), f, scaled.cols());
  const std::vector<std::size_t> rows =
      fold_map(static_cast<std::uint32_t>(drawing.rows()), f, scaled.rows());
  for (std::size_t j = 0; j < drawing.rows(); ++j) {
    const std::int32_t *source = scaled.row(rows[j]);
    std::int32_t *target = drawing.row(j);
    for (std::size_t i = 0; i < drawing.cols(); ++i) {
      // Passes accumulate in the same target, and the sum wraps on overflow instead of being
      // undefined.
      target[i] = wrapping_add(target[i], source[columns[i]]);
    }
  }
}

std::int64_t level_divisor(std::int32_t max, std::int32_t min) {
  // Widened before subtracting, since the distance between two 32-bit extremes can reach 2^32 - 1.
  const std::int64_t range = static_cast<std::int64_t>(max) - min;
  // The factor is exactly 1/256, so q carries no rounding error into ceil. A range of 256 gives
  // divisor 1, 257 gives 2, and 1000 gives 4.
  const double q = static_cast<double>(range) * 0.00390625;
  return q > 1.0 ? static_cast<std::int64_t>(std::ceil(q)) : 1;
}

GreyImage normalise(const Drawing &drawing, std::int32_t max, std::int32_t min) {
  // Exact in 64 bits: shift by min, then divide.
  const std::int64_t divisor = level_divisor(max, min);
  GreyImage grey;
  grey.width = static_cast<std::uint32_t>(drawing.cols());
  grey.height = static_cast<std::uint32_t>(drawing.rows());
  grey.pixels.resize(drawing.size());
  const std::int32_t *values = drawing.data();
  for (std::size_t k = 0; k < drawing.size(); ++k) {
    const std::int64_t v = (static_cast<std::int64_t>(values[k]) - min) / divisor;
    // The cap matters when the range is a multiple of 256: a range of 512 has divisor 2, and its
    // largest value would come out as 256, which wraps to 0 in a byte.
    grey.pixels[k] = static_cast<std::uint8_t>(std::min<std::int64_t>(v, 255));
  }
  return grey;
}

void PassEvaluator::evaluate_passes(const std::vector<Pass> &passes, WindowCounts &counts,
                                    PassListener &listener) {
  // Cancellation is looked at only between passes here. A pass during which it arrives is still
  // folded and reported, and run_scan then discards the result.
  for (std::size_t k = 0; k < passes.size() && !cancelled(); ++k) {
    const Pass &p = passes[k];
    const Timer pass;
    // Set before prepare and evaluate, so that an evaluator can find this pass's record through
    // record_of.
    pass_ = k;
    prepare(p.geometry);
    listener.started(k);
    evaluate(counts);
    fold(p.geometry);
    listener.done(k, pass.elapsed_ms());
  }
}

// Only the image is read, so an evaluator whose levels() fills in deferred instead must override
// this as well.
RgbImage PassEvaluator::color(const Heatmap &heatmap, Levels levels) {
  return heatmap.convert_image(std::move(levels.image));
}

}  // namespace scan_detail

namespace {

// The log records of the passes: a pass's window size once it is prepared, its time once it is
// folded.
class PassLog final : public scan_detail::PassEvaluator::PassListener {
 public:
  explicit PassLog(const std::vector<scan_detail::Pass> &passes) : passes_(passes) {}

  void started(std::size_t k) override {
    if (!info_enabled()) return;
    const scan_detail::PassGeometry &g = passes_[k].geometry;
    log_info("Window size: " + std::to_string(passes_[k].window) + " " + format_shortest(g.f) +
             " (" + std::to_string(g.height) + ", " + std::to_string(g.width) + ")");
  }
  void done(std::size_t, std::int64_t took) override {
    if (info_enabled()) log_info("\ttook: " + std::to_string(took) + "ms");
    // Summed even when logging is off. It is the total of the passes' own times, not the time
    // elapsed around them.
    looping += took;
  }

  std::int64_t looping = 0;

 private:
  // Held by reference: the list must outlive the log and keep its order, since k indexes it.
  const std::vector<scan_detail::Pass> &passes_;
};

}  // namespace

Outcome scan_detail::run_scan(const HaarClassifier &cascade, const engines::FrameView &frame,
                              PassEvaluator &evaluator, const engines::ScanRequest &request,
                              engines::ScanRecord *record) {
  const Timer preprocessing;
  evaluator.set_scan(&request, record);
  const std::uint32_t frame_width = frame.width, frame_height = frame.height;
  evaluator.start(frame);

  // scan_passes answers 0 with an empty list, so without this check a zero factor would look like
  // a frame too small for any window.
  if (request.min_face_factor == 0) fatal("attempt to divide by zero");
  std::vector<Pass> passes =
      scan_passes(frame_width, frame_height, cascade.width, request.min_face_factor);
  if (record) {
    // Filtered before the grids are sized, so that index k means the same pass in both lists. The
    // remaining sizes are those of the full sequence, not a sequence restarted at min_window.
    std::erase_if(passes, [&request](const Pass &p) {
      return p.window < request.min_window || p.window > request.max_window;
    });
    std::uint64_t total = 0;
    record->grids.assign(passes.size(), {});
    for (std::size_t k = 0; k < passes.size(); ++k) {
      const PassGeometry &g = passes[k].geometry;
      // Both sides must exceed the model, or the unsigned subtractions below could wrap. A 321 x
      // 241 pass with a 24 x 24 model has 297 x 217 positions; a pass exactly 24 wide has none.
      const bool fits = g.width > cascade.width && g.height > cascade.height;
      PassRecord &grid = record->grids[k];
      grid.window_size = passes[k].window;
      grid.scale = g.f;
      grid.resampled_width = g.width;
      grid.resampled_height = g.height;
      grid.columns = fits ? g.width - cascade.width : 0;
      grid.rows = fits ? g.height - cascade.height : 0;
      total += std::uint64_t{grid.columns} * grid.rows;
      if (wants_records(request)) grid.stages.assign(grid.columns * grid.rows, 0);
      if (wants_scores(request)) grid.scores.assign(grid.columns * grid.rows, 0.0);
    }
    if (request.control) request.control->set_total(total);
  }
  const auto stopped = [&request] { return request.control && request.control->cancelled(); };

  WindowCounts counts;
  if (info_enabled())
    log_info("preprocessing: " + std::to_string(preprocessing.elapsed_ms()) + "ms");

  PassLog log(passes);
  evaluator.evaluate_passes(passes, counts, log);
  // Checked before finish(), so a partly filled drawing never becomes an outcome. The grids stay
  // in the record, while its size, counts and extremes are not filled in.
  if (stopped()) {
    if (record) record->cancelled = true;
    return Outcome{};
  }
  if (info_enabled()) log_info("Looping took: " + std::to_string(log.looping));

  std::optional<Timer> postprocessing;
  if (info_enabled()) postprocessing.emplace();
  const std::optional<Extremes> extremes = evaluator.finish();
  if (!extremes) fatal("missing value: the drawing of an empty frame has no largest value");
  if (info_enabled()) {
    log_info("Maximum pixel value in drawing: " + std::to_string(extremes->max) +
             " / min: " + std::to_string(extremes->min));
    log_info("Count accepted/rejected windows: " + std::to_string(counts.accepted) + "/" +
             std::to_string(counts.rejected));
  }
  const bool want_levels = record && request.wants(LUMISCOPE_VIEW_LEVELS);
  if (record) {
    record->width = frame_width;
    record->height = frame_height;
    record->accepted = counts.accepted;
    record->rejected = counts.rejected;
    record->extremes = extremes;
    if (request.wants(LUMISCOPE_VIEW_DRAWING)) {
      record->drawing.resize(std::size_t{frame_width} * frame_height);
      evaluator.copy_drawing(record->drawing.data());
    }
  }
  // Deferring is allowed only when colouring is the sole use of the levels. Without a heatmap the
  // image is the outcome, and with the levels view it is copied into the record, so both need it
  // made now.
  Levels levels = evaluator.levels(*extremes, request.heatmap && !want_levels);
  if (postprocessing) {
    log_info("postprocessing: " + std::to_string(postprocessing->elapsed_ms()) + "ms");
  }
  // Relies on the stage counts in the grids, which wants_records requests for this view too.
  if (record && request.wants(LUMISCOPE_VIEW_WORK)) {
    record->work = evaluator.work(cascade, passes, record->grids, frame_width, frame_height);
  }
  // Without a heatmap the levels are the outcome itself.
  if (want_levels && request.heatmap) record->levels = levels.image;

  if (!request.heatmap) return Outcome{std::move(levels.image)};
  std::optional<Timer> coloring;
  if (info_enabled()) coloring.emplace();
  RgbImage colored = evaluator.color(*request.heatmap, std::move(levels));
  if (coloring) log_info("heatmap: " + std::to_string(coloring->elapsed_ms()) + "ms");
  return Outcome{std::move(colored)};
}

}  // namespace lumiscope
