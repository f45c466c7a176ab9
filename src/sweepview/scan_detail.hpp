// Pieces of the scan driver, shared with the fast evaluation path and the tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "core/progress.hpp"
#include "core/scan.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope::scan_detail {

// The smallest first window size the scan uses.
inline constexpr std::uint32_t min_window_size = 5;

// s -> trunc(s * 1.2) in float32.
std::uint32_t next_window_size(std::uint32_t s);

// The scale factor f = (s - 1) / model width and the resampled size trunc(W / f + 1) x
// trunc(H / f + 1) of one pass.
struct PassGeometry {
  double f = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PassGeometry pass_geometry(std::uint32_t s, std::uint8_t model_width, std::uint32_t width,
                           std::uint32_t height);

// The passes of a scan, in order: the window sizes from max(min_window_size, height /
// min_face_factor) up by next_window_size while below min(width, height), each with its geometry.
// None for a min_face_factor of 0 (the scan ends on it before any pass).
struct Pass {
  std::uint32_t window = 0;
  PassGeometry geometry;
};
std::vector<Pass> scan_passes(std::uint32_t width, std::uint32_t height, std::uint8_t model_width,
                              std::uint32_t min_face_factor);

// For every frame index i < length, the pass index trunc(i / f) (below pass_length).
std::vector<std::size_t> fold_map(std::uint32_t length, double f, std::size_t pass_length);

// For each pass index t <= pass_length, the first frame index i < length with trunc(i / f) >= t
// (length when there is none): where the pass's row or column t starts on the frame.
std::vector<std::size_t> fold_starts(std::uint32_t length, double f, std::size_t pass_length);

// Adds scaled[trunc(j / f)][trunc(i / f)] to every drawing[j][i].
void fold_back(const Drawing &scaled, double f, Drawing &drawing);

// The divisor of the grey levels: ceil((max - min) / 256) when that exceeds 1, else 1. Exact in
// 64 bits.
std::int64_t level_divisor(std::int32_t max, std::int32_t min);

// Grey levels of the drawing: (v - min) / level_divisor(max, min), at most 255.
GreyImage normalise(const Drawing &drawing, std::int32_t max, std::int32_t min);

// The frame's window counters: signed 32-bit, wrapping.
struct WindowCounts {
  std::int32_t accepted = 0;
  std::int32_t rejected = 0;
};

using Extremes = engines::Extremes;

// The windows of one pass: for each window position (x, y), at [y * columns + x], the number of
// stages the window passed and, with the windows or stages view, the sum of the last stage
// evaluated on it (its score; 0.0 for a cascade without stages). stages is empty when no view
// needs it, scores when neither of those two does.
using PassRecord = engines::Grid;

// The passes of a scan's grids, as the driver planned them.
inline std::vector<Pass> passes_of(const std::vector<PassRecord> &grids) {
  std::vector<Pass> passes;
  for (const PassRecord &g : grids) {
    passes.push_back({g.window_size, {g.scale, g.resampled_width, g.resampled_height}});
  }
  return passes;
}

// Progress and cancellation of one scan (core/progress.hpp).
using ScanControl = lumiscope::ScanControl;

// Whether the views of `request` need the windows' stages (records), and their scores.
inline bool wants_records(const engines::ScanRequest &request) {
  return request.wants(LUMISCOPE_VIEW_WINDOWS | LUMISCOPE_VIEW_STAGES | LUMISCOPE_VIEW_DETECTIONS |
                       LUMISCOPE_VIEW_WORK);
}
inline bool wants_scores(const engines::ScanRequest &request) {
  return request.wants(LUMISCOPE_VIEW_WINDOWS | LUMISCOPE_VIEW_STAGES);
}

// The frame's grey levels on their way to colouring: made, or, where an evaluator colours them
// in the same sweep that makes them, the extremes to make them from.
struct Levels {
  GreyImage image;
  std::optional<Extremes> deferred;
};

// How the passes of a scan are evaluated. The driver (run_scan) owns the order of the steps, the
// window sizes, the timers and every log record; an evaluator owns the grey frame, the pass
// images and the drawings. The straightforward one (straightforward.cpp) calls scan_window for
// every window position; the fast one (fast/fast_evaluator.cpp) gives the same bytes.
class PassEvaluator {
 public:
  virtual ~PassEvaluator() = default;
  // Once per scan, before the first pass: the frame, whose grey image the evaluator makes and
  // keeps for the scan's passes.
  virtual void start(const engines::FrameView &frame) = 0;
  // Resamples the grey image to the pass's size and builds its integral image; clears the
  // pass's drawing.
  virtual void prepare(const PassGeometry &geometry) = 0;
  // Evaluates every window position of the prepared pass (none when the resampled image is not
  // larger than the model window) and counts the answers.
  virtual void evaluate(WindowCounts &counts) = 0;
  // Adds the pass's drawing, enlarged by the scale factor, into the frame's drawing.
  virtual void fold(const PassGeometry &geometry) = 0;
  // Hears of each pass of evaluate_passes: started(k) once pass k is prepared, done(k, took) with
  // the milliseconds of its own work once it is folded.
  class PassListener {
   public:
    virtual void started(std::size_t pass) = 0;
    virtual void done(std::size_t pass, std::int64_t took) = 0;

   protected:
    ~PassListener() = default;
  };
  // Every pass, in order: by default prepare, evaluate and fold one pass after the other, until
  // the scan is cancelled. An evaluator may instead take all passes at once (several threads
  // working on them), and tell `listener` of each pass once all are done, in pass order.
  virtual void evaluate_passes(const std::vector<Pass> &passes, WindowCounts &counts,
                               PassListener &listener);
  // After the last pass: the extremes of the frame's drawing, none when it has no elements.
  virtual std::optional<Extremes> finish() = 0;
  // The grey levels of the frame's drawing (see normalise below); with `colors_only`, when they
  // are only to be coloured next, an evaluator may defer them to color().
  virtual Levels levels(const Extremes &extremes, bool colors_only) = 0;
  // The grey levels coloured: heatmap.convert_image unless an evaluator has a faster way to the
  // same bytes.
  virtual RgbImage color(const Heatmap &heatmap, Levels levels);
  // After finish(): the frame's drawing, width x height values in row order.
  virtual void copy_drawing(std::int32_t *out) const = 0;
  // The work view from the passes' records (work_literal unless an evaluator has a faster way to
  // the same values).
  virtual std::vector<std::uint64_t> work(const HaarClassifier &cascade,
                                          const std::vector<Pass> &passes,
                                          const std::vector<PassRecord> &records,
                                          std::uint32_t width, std::uint32_t height);

  // What the scan asks for and where its records go (null for a scan without views); set by the
  // driver before start().
  void set_scan(const engines::ScanRequest *request, engines::ScanRecord *record) {
    request_ = request;
    record_ = record;
  }

 protected:
  // The record pass `pass` fills, null when none is asked for.
  PassRecord *record_of(std::size_t pass) const {
    return record_ && request_ && wants_records(*request_) ? &record_->grids[pass] : nullptr;
  }
  std::uint32_t first_drawn_stage() const { return request_ ? request_->first_drawn_stage : 0; }
  std::uint32_t drawn_stage_end() const {
    return request_ ? request_->drawn_stage_end : std::numeric_limits<std::uint32_t>::max();
  }
  ScanControl *control() const { return request_ ? request_->control : nullptr; }
  // Counts evaluated windows towards the scan's progress; false once it is cancelled.
  bool advance(std::uint64_t windows) const { return !control() || control()->advance(windows); }
  // Tells the progress callback of the windows other threads counted since its last report.
  bool report() const { return !control() || control()->report(); }
  bool cancelled() const { return control() && control()->cancelled(); }

  const engines::ScanRequest *request_ = nullptr;
  engines::ScanRecord *record_ = nullptr;
  // The pass being evaluated, in the default evaluate_passes.
  std::size_t pass_ = 0;
};

// The weak classifiers a window evaluated when it passed `stages` stages: those of the stages it
// passed and, when it was rejected, of the stage that rejected it. prefix[k] is the number of weak
// classifiers in stages 0 .. k - 1 (weak_prefix).
std::vector<std::uint64_t> weak_prefix(const HaarClassifier &cascade);
inline std::uint64_t window_evaluations(const std::vector<std::uint64_t> &prefix,
                                        std::uint32_t stages) {
  return prefix[std::min<std::size_t>(std::size_t{stages} + 1, prefix.size() - 1)];
}

// The work view, literally: for every window, its weak classifier evaluations added to every
// pixel of its model window in the pass (columns x .. x + model width - 1, rows y .. y + model
// height - 1), and each pass's sums folded back onto the frame as the drawing is.
std::vector<std::uint64_t> work_literal(const HaarClassifier &cascade,
                                        const std::vector<Pass> &passes,
                                        const std::vector<PassRecord> &records, std::uint32_t width,
                                        std::uint32_t height);

// The same values through one difference array of the frame: a window's four corners placed at
// the frame pixels its pass columns and rows fold from, and one prefix sum.
std::vector<std::uint64_t> work_by_corners(const HaarClassifier &cascade,
                                           const std::vector<Pass> &passes,
                                           const std::vector<PassRecord> &records,
                                           std::uint32_t width, std::uint32_t height);

// An accepted window in frame pixels: the columns and rows of the frame that fold from its model
// window's pass pixels, and its pass. neighbours is the number of raw windows grouped into it
// (0 for a raw window).
using Detection = engines::Window;

// The windows of the records that passed every stage, pass by pass, each in row order.
std::vector<Detection> accepted_windows(const HaarClassifier &cascade,
                                        const std::vector<Pass> &passes,
                                        const std::vector<PassRecord> &records, std::uint32_t width,
                                        std::uint32_t height);

// Groups windows by OpenCV's rule (groupRectangles): windows are in one group when a chain of
// similar pairs joins them (similar: each of the four edges within eps * (the smaller width + the
// smaller height) / 2 of the other's); groups are numbered by their first window; a group becomes
// the average of its windows (each coordinate sum times 1 / n in float32, rounded to nearest) with
// neighbours = n, taking the pass of its first window. A group is kept when n > min_neighbours,
// unless it lies inside another kept group widened by eps times that group's size and that group
// has more than max(3, n) windows, or n < 3. min_neighbours 0 keeps the windows as they are.
// The most windows group_windows is given: grouping compares neighbouring windows pairwise, which
// for a cascade that accepts nearly every window would take hours.
inline constexpr std::size_t kMaxGroupedWindows = 50000;

std::vector<Detection> group_windows(const std::vector<Detection> &windows,
                                     std::uint32_t min_neighbours, double eps);

// The scan of one frame: grey conversion, the passes from the first window size up, the log
// records, normalisation and colouring (with request.heatmap; without one the grey levels are the
// outcome), with the passes evaluated by `evaluator`. With a record, also the views request asks
// for; a cancelled scan returns an empty Outcome and sets record->cancelled.
Outcome run_scan(const HaarClassifier &cascade, const engines::FrameView &frame,
                 PassEvaluator &evaluator, const engines::ScanRequest &request,
                 engines::ScanRecord *record = nullptr);

// The straightforward evaluation of every view: HaarClassifier::scan_image with a request.
Outcome scan_straightforward(const HaarClassifier &cascade, const engines::FrameView &frame,
                             const engines::ScanRequest &request,
                             engines::ScanRecord *record = nullptr);

}  // namespace lumiscope::scan_detail
