// The fast pass evaluator (scan_detail::PassEvaluator): the order of the work over a pass's strips
// and bands, the fold of each band into the frame's difference array, and the frame's drawing,
// levels and colours at the end. Its work on one thread and the entry points are in
// fast_evaluator.cpp, its work on several threads in fast_passes.cpp, the frame's end in
// frame_end.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/color.hpp"
#include "core/frame_difference.hpp"
#include "core/kernels.hpp"
#include "sweepview/fast/fast_scan.hpp"
#include "sweepview/fast/scan_buffers.hpp"
#include "sweepview/fast/tiling.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::fast_evaluation {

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

// The fast evaluator works in buffers of the classifier's pool (fast::ScanBuffers): the frame's
// grey image, the pass images, the difference arrays. Where `out` is not null the colours go
// straight there (the image color() returns then holds its size only).
class FastEvaluator final : public scan_detail::PassEvaluator {
 public:
  FastEvaluator(const CompiledCascade &compiled, const fast::Kernels &kernels, ScanStats *stats,
                const fast::Tiling &tiling, unsigned threads, fast::ScanBuffers &buffers,
                std::uint8_t *out = nullptr)
      : compiled_(compiled),
        kernels_(kernels),
        stats_(stats),
        tiling_(tiling),
        threads_(std::max(threads, 1u)),
        buffers_(buffers),
        out_(out),
        main_(buffers.main),
        offsets_(buffers.offsets),
        frame_(buffers.difference, &buffers.drawing, &buffers.cleared) {}

  RgbImage color(const Heatmap &heatmap, scan_detail::Levels levels) override;

  // A drawing with at most one value for this many pixels, and at most this many values, is
  // coloured through a table of its values' colours (levels_and_colors). Measured on 640 x 480 to
  // 1920 x 1080 frames: a table of 17k to 47k values at 16 to 53 pixels a value took 15-33% less
  // time than the levels; 57k values (228 KiB), whose lookups leave the first-level cache more
  // often, took 6% more at 16 pixels a value, and 5 pixels a value did not repay the table.
  static constexpr std::size_t kPixelsPerValueColor = 16;
  static constexpr std::size_t kMostValueColors = 48 * 1024;

  // Whether a drawing of `pixels` pixels whose values run from min to max is coloured through a
  // table of its values' colours (levels_and_colors). The count of values is taken in 64 bits:
  // from the least to the greatest 32-bit value there are 2^32 of them, which a 32-bit size_t
  // would wrap to none.
  static bool colors_through_values(std::int32_t min, std::int32_t max, std::size_t pixels) {
    const std::uint64_t values = static_cast<std::uint64_t>(std::int64_t{max} - min) + 1;
    return values <= kMostValueColors && values * kPixelsPerValueColor <= pixels;
  }

  // The frame's grey image, in the buffers.
  void start(const engines::FrameView &frame) override;

  void prepare(const scan_detail::PassGeometry &g) override { geometry_ = g; }

  // The pass in pieces (fast::plan_tiles): for each strip of window columns, bands of window rows
  // from the top. A band resamples only the rows and columns its windows read, builds their
  // integral image, evaluates the windows, and folds into the frame's difference array the pass
  // rows that no later window of the strip draws on. A pass without window positions resamples
  // nothing: it would draw nothing.
  void evaluate(scan_detail::WindowCounts &counts) override;

  // Folded band by band in evaluate.
  void fold(const scan_detail::PassGeometry &) override {}

  // One thread: the passes one after the other (evaluate). Several: every band of every pass as a
  // task, on threads_ threads. A band then holds its own rows and
  // the model-height rows below them, and folds all of them: difference arrays add, and the
  // frame's difference array takes the bands in any order, since its additions are modulo 2^32
  // and so commute. Rows of the frame's difference array are folded into under a lock per stripe
  // of rows. Each pass's time is the sum of its bands' times.
  void evaluate_passes(const std::vector<scan_detail::Pass> &passes,
                       scan_detail::WindowCounts &counts, PassListener &listener) override;

  std::optional<scan_detail::Extremes> finish() override;

  void copy_drawing(std::int32_t *out) const override;

  std::vector<std::uint64_t> work(const HaarClassifier &cascade,
                                  const std::vector<scan_detail::Pass> &passes,
                                  const std::vector<scan_detail::PassRecord> &records,
                                  std::uint32_t width, std::uint32_t height) override;

  // With colors_only (and a colour map with an entry for every level), the levels are deferred
  // to color(), which makes them in its own sweep.
  scan_detail::Levels levels(const scan_detail::Extremes &extremes, bool colors_only) override;

 private:
  // Pixels of one step of levels_and_colors: their levels stay in the first-level cache.
  static constexpr std::size_t kLevelsPerStep = 2048;

  // The levels of `extremes` and their colours (table_) in one sweep over the drawing, a few
  // thousand pixels at a time: the levels kernel into a small buffer, the colour kernel from it,
  // with the bytes of the two steps one after the other. Into out_, or a new image. A drawing of
  // few values (kPixelsPerValueColor) takes the same two steps once for each value from min to
  // max, into a table of their colours, and then one lookup a pixel.
  RgbImage levels_and_colors(const scan_detail::Extremes &extremes, std::uint32_t width,
                             std::uint32_t height);
  // Width classes whose corner offsets a pooled buffer set keeps from one scan to the next (a
  // frame's passes have a few dozen at most).
  static constexpr std::size_t kKeptOffsetClasses = 64;

  // The offsets for strips `width` columns wide: made once per width class and scan. On several
  // threads they are all made before the bands start (prepare_offsets), and only read.
  const fast::CornerOffsets &offsets_for(std::size_t width);

  bool has_windows(const scan_detail::PassGeometry &g) const;

  fast::TilePlan plan_pass(const scan_detail::PassGeometry &g, const fast::Tiling &tiling) const;

  FoldTargets fold_targets(const scan_detail::PassGeometry &g) const;

  static void add_tally(const fast::Tally &tally, scan_detail::WindowCounts &counts);

  // Resamples, sums, evaluates and folds one band of pass `g`, whose first `carried` integral and
  // difference rows the band before left in the worker's buffers. The last band of a strip folds
  // every row it holds. Returns the rows carried to the next band. Phase times go to `stats` when
  // it is not null.
  std::size_t evaluate_band(Worker &worker, const scan_detail::PassGeometry &g,
                            const FoldTargets &targets, const Band &band, std::size_t carried,
                            bool last, ScanStats *stats, scan_detail::PassRecord *record);

  // Adds the first `rows` rows of the band's difference array (pass rows y0 ..., the strip's
  // columns from x0) at the frame entries they fold to.
  void fold_band(const fast::PassBuffers &buffers, const FoldTargets &targets, const Band &band,
                 std::size_t rows);

  const CompiledCascade &compiled_;
  const fast::Kernels &kernels_;
  ScanStats *stats_;
  const fast::Tiling tiling_;
  const unsigned threads_;
  fast::ScanBuffers &buffers_;
  std::uint8_t *const out_;
  const GreyImage *grey_ = nullptr;
  fast::ColorTable table_;
  std::size_t frame_width_ = 0, frame_height_ = 0;
  scan_detail::PassGeometry geometry_;
  Worker &main_;  // the caller's thread's, on one thread
  std::vector<FoldTargets> targets_;
  std::map<std::size_t, fast::CornerOffsets> &offsets_;  // by plane_blocks
  // The frame's difference array; after finish(), the frame's drawing (modulo 2^32), in place on
  // one thread, in the buffers' drawing on several.
  fast::FrameDifference frame_;
};

}  // namespace lumiscope::fast_evaluation
