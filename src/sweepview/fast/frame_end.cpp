// The fast evaluator's end of a frame: the drawing from the frame's difference array, its levels
// and colours (in one sweep when only the colours are asked for), the work view.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/timer.hpp"
#include "core/workers.hpp"
#include "sweepview/fast/fast_evaluator.hpp"

namespace lumiscope::fast_evaluation {

std::optional<scan_detail::Extremes> FastEvaluator::finish() {
  // max and min below have no value until frame_.finish sets them, so an empty frame leaves here
  // without extremes.
  if (frame_width_ == 0 || frame_height_ == 0) return std::nullopt;
  PhaseTimer timer(stats_ ? &stats_->finish_ns : nullptr);
  std::int32_t max, min;
  frame_.finish(kernels_, max, min, threads_);
  return scan_detail::Extremes{max, min};
}

// Casts each wrapped 32-bit sum back to its signed value: 0xFFFFFFFD becomes -3. `out` needs room
// for frame_width_ * frame_height_ values; the pieces write separate ranges of it, so they need no
// lock.
void FastEvaluator::copy_drawing(std::int32_t *out) const {
  const std::uint32_t *drawing = frame_.drawing();
  fast::run_in_pieces(threads_, frame_width_ * frame_height_,
                      fast::pixels_per_piece(threads_, frame_width_ * frame_height_),
                      [&](std::size_t begin, std::size_t end) {
                        for (std::size_t k = begin; k < end; ++k)
                          out[k] = static_cast<std::int32_t>(drawing[k]);
                      });
}

std::vector<std::uint64_t> FastEvaluator::work(const HaarClassifier &cascade,
                                               const std::vector<scan_detail::Pass> &passes,
                                               const std::vector<scan_detail::PassRecord> &records,
                                               std::uint32_t width, std::uint32_t height) {
  return scan_detail::work_by_corners(cascade, passes, records, width, height);
}

// Gives either finished grey levels with no extremes, or an image with only its size plus the
// extremes, which tells color() that the work is still to be done.
scan_detail::Levels FastEvaluator::levels(const scan_detail::Extremes &extremes, bool colors_only) {
  GreyImage grey{
      static_cast<std::uint32_t>(frame_width_), static_cast<std::uint32_t>(frame_height_), {}};
  // Coloured next: the levels and colours in one sweep (levels_and_colors).
  if (colors_only && request_ && request_->heatmap &&
      fast::color_table(*request_->heatmap, table_)) {
    // table_ now holds the colours that levels_and_colors will read, so color() has to follow on
    // this same evaluator before table_ or the drawing changes.
    return {std::move(grey), extremes};
  }
  // Started after the deferred return, as levels_and_colors times that sweep itself into the same
  // total.
  PhaseTimer timer(stats_ ? &stats_->levels_ns : nullptr);
  const std::size_t count = frame_width_ * frame_height_;
  const std::uint32_t *drawing = frame_.drawing();  // finish() put it there
  grey.pixels.resize(count);
  fast::levels_into(drawing, count, extremes.max, extremes.min, grey.pixels.data(), kernels_.level,
                    threads_);
  return {std::move(grey), std::nullopt};
}

// With out_ set, the colours go only there and the returned image keeps its size but has no
// pixels.
RgbImage FastEvaluator::levels_and_colors(const scan_detail::Extremes &extremes,
                                          std::uint32_t width, std::uint32_t height) {
  PhaseTimer timer(stats_ ? &stats_->levels_ns : nullptr);
  const std::size_t count = frame_width_ * frame_height_;
  RgbImage colored{width, height, {}};
  std::uint8_t *out = out_;
  if (out == nullptr) {
    colored.pixels.resize(3 * count);
    out = colored.pixels.data();
  }
  const std::uint32_t *drawing = frame_.drawing();  // finish() put it there
  const double divisor =
      static_cast<double>(scan_detail::level_divisor(extremes.max, extremes.min));
  const std::uint32_t min = static_cast<std::uint32_t>(extremes.min);
  // A pixel's colour depends only on its drawn value, so each value from min to max can be
  // coloured once and then looked up. For min -3 and max 10 that makes 14 entries, entry 0 for -3.
  if (colors_through_values(extremes.min, extremes.max, count)) {
    // Widened before subtracting, because max - min can exceed a 32-bit signed integer, as with
    // 2147483647 and -1.
    const auto values = static_cast<std::size_t>(std::int64_t{extremes.max} - extremes.min + 1);
    std::vector<std::uint32_t> &colors = buffers_.value_colors;
    colors.resize(values);
    fast::run_in_pieces(threads_, values, fast::pixels_per_piece(threads_, values),
                        [&](std::size_t begin, std::size_t end) {
                          std::uint32_t drawn[kLevelsPerStep];
                          std::uint8_t levels[kLevelsPerStep];
                          for (std::size_t at = begin; at < end; at += kLevelsPerStep) {
                            const std::size_t n = std::min(kLevelsPerStep, end - at);
                            for (std::size_t k = 0; k < n; ++k) {
                              // Unsigned addition wraps to the bit pattern the drawing holds: with
                              // min -3, index 5 gives 2.
                              drawn[k] = min + static_cast<std::uint32_t>(at + k);
                            }
                            kernels_.levels(drawn, n, min, divisor, levels);
                            for (std::size_t k = 0; k < n; ++k) colors[at + k] = table_[levels[k]];
                          }
                        });
    // Begins only when the table is complete, since a pixel in any piece may need any entry.
    fast::run_in_pieces(threads_, count, fast::pixels_per_piece(threads_, count),
                        [&](std::size_t begin, std::size_t end) {
                          kernels_.color_values(colors.data(), drawing + begin, min, end - begin,
                                                out + 3 * begin);
                        });
    return colored;
  }
  fast::run_in_pieces(threads_, count, fast::pixels_per_piece(threads_, count),
                      [&](std::size_t begin, std::size_t end) {
                        // Levels pass through this small array on the stack, one per piece, so no
                        // grey image of the whole frame is needed. The last step of a piece may be
                        // shorter.
                        std::uint8_t levels[kLevelsPerStep];
                        for (std::size_t at = begin; at < end; at += kLevelsPerStep) {
                          const std::size_t n = std::min(kLevelsPerStep, end - at);
                          kernels_.levels(drawing + at, n, min, divisor, levels);
                          kernels_.color(table_.data(), levels, n, out + 3 * at);
                        }
                      });
  return colored;
}

// The deferred branch colours from table_, filled from the request's heatmap, and does not look at
// `heatmap`; both must therefore be the same map.
RgbImage FastEvaluator::color(const Heatmap &heatmap, scan_detail::Levels levels) {
  if (levels.deferred) {
    return levels_and_colors(*levels.deferred, levels.image.width, levels.image.height);
  }
  // A colour map without an entry for every level: convert_image says which.
  RgbImage colored = color_fast(heatmap, std::move(levels.image), kernels_.level, threads_);
  // color_fast returns its own pixels, so they are copied to out_ as well; unlike the deferred
  // branch, the returned image keeps them.
  if (out_ != nullptr && !colored.pixels.empty()) {
    std::memcpy(out_, colored.pixels.data(), colored.pixels.size());
  }
  return colored;
}

}  // namespace lumiscope::fast_evaluation
