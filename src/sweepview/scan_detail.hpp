// Pieces of the scan driver, shared with the fast evaluation path and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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

// The largest and the smallest value of the frame's drawing.
struct Extremes {
  std::int32_t max = 0;
  std::int32_t min = 0;
};

// How the passes of a scan are evaluated. The driver (run_scan) owns the order of the steps, the
// window sizes, the timers and every log record; an evaluator owns the pass images and the
// drawings. The straightforward one (straightforward.cpp) calls scan_window for every window
// position; the fast one (fast/fast_evaluator.cpp) gives the same bytes.
class PassEvaluator {
 public:
  virtual ~PassEvaluator() = default;
  // The frame's grey image: to_grey unless an evaluator has a faster way to the same bytes.
  virtual GreyImage grey(const RgbImage &frame);
  // Once per scan, before the first pass: the frame's grey image, which outlives the scan's passes.
  virtual void start(const GreyImage &grey) = 0;
  // Resamples the grey image to the pass's size and builds its integral image; clears the
  // pass's drawing.
  virtual void prepare(const PassGeometry &geometry) = 0;
  // Evaluates every window position of the prepared pass (none when the resampled image is not
  // larger than the model window) and counts the answers.
  virtual void evaluate(WindowCounts &counts) = 0;
  // Adds the pass's drawing, enlarged by the scale factor, into the frame's drawing.
  virtual void fold(const PassGeometry &geometry) = 0;
  // An evaluator may take all passes at once instead (several threads working on them): then
  // the driver calls evaluate_passes, not prepare, evaluate and fold, and logs each pass's records
  // after it, in pass order. It returns the milliseconds of each pass's own work.
  virtual bool evaluates_all_passes() const { return false; }
  virtual std::vector<std::int64_t> evaluate_passes(const std::vector<Pass> &passes,
                                                    WindowCounts &counts);
  // After the last pass: the extremes of the frame's drawing, none when it has no elements.
  virtual std::optional<Extremes> finish() = 0;
  // The grey levels of the frame's drawing (see normalise below).
  virtual GreyImage levels(const Extremes &extremes) = 0;
  // The grey levels coloured: heatmap.convert_image unless an evaluator has a faster way to the
  // same bytes.
  virtual RgbImage color(const Heatmap &heatmap, GreyImage levels);
};

// The scan of one frame: grey conversion, the passes from the first window size up, the log
// records, normalisation and colouring, with the passes evaluated by `evaluator`.
Outcome run_scan(const HaarClassifier &cascade, RgbImage frame, const Heatmap *heatmap,
                 std::uint32_t min_face_factor, PassEvaluator &evaluator);

}  // namespace lumiscope::scan_detail
