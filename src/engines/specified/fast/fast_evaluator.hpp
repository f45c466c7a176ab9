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
#include "engines/specified/fast/fast_scan.hpp"
#include "engines/specified/fast/scan_buffers.hpp"
#include "engines/specified/fast/tiling.hpp"
#include "engines/specified/scan_detail.hpp"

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

  GreyImage grey(const RgbImage &frame) override;

  RgbImage color(const Heatmap &heatmap, GreyImage levels) override;

  void start(const GreyImage &grey) override;

  // One thread: the passes one after the other, each in bands that carry the rows below them to
  // the next. Several: every band of every pass is a task of its own (evaluate_passes).
  bool evaluates_all_passes() const override { return threads_ > 1; }

  void prepare(const scan_detail::PassGeometry &g) override { geometry_ = g; }

  // The pass in pieces (fast::plan_tiles): for each strip of window columns, bands of window rows
  // from the top. A band resamples only the rows and columns its windows read, builds their
  // integral image, evaluates the windows, and folds into the frame's difference array the pass
  // rows that no later window of the strip draws on. A pass without window positions resamples
  // nothing: it would draw nothing.
  void evaluate(scan_detail::WindowCounts &counts) override;

  // Folded band by band in evaluate.
  void fold(const scan_detail::PassGeometry &) override {}

  // Every band of every pass as a task, on threads_ threads. A band then holds its own rows and
  // the model-height rows below them, and folds all of them: difference arrays add, and the
  // frame's difference array takes the bands in any order, since its additions are modulo 2^32
  // and so commute. Rows of the frame's difference array are folded into under a lock per stripe
  // of rows. Each pass's time is the sum of its bands' times.
  std::vector<std::int64_t> evaluate_passes(const std::vector<scan_detail::Pass> &passes,
                                            scan_detail::WindowCounts &counts) override;

  std::optional<scan_detail::Extremes> finish() override;

  void copy_drawing(std::int32_t *out) const override;

  std::vector<std::uint64_t> work(const HaarClassifier &cascade,
                                  const std::vector<scan_detail::Pass> &passes,
                                  const std::vector<scan_detail::PassRecord> &records,
                                  std::uint32_t width, std::uint32_t height) override;

  GreyImage levels(const scan_detail::Extremes &extremes) override;

 private:
  // Pixels of one step of levels_and_colors: their levels stay in the first-level cache.
  static constexpr std::size_t kLevelsPerStep = 2048;

  // The levels of the pending extremes and their colours (table_) in one sweep over the drawing,
  // a few thousand pixels at a time: the levels kernel into a small buffer, the colour kernel
  // from it, with the bytes of the two steps one after the other. Into FrameIo::out, or a new
  // image.
  RgbImage levels_and_colors(std::uint32_t width, std::uint32_t height);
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

}  // namespace lumiscope::fast_evaluation
