// Detector mode's engine: the detector's scan and views, and what the record holds beyond them.
#include "detector/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/color.hpp"
#include "heatmap/heatmap.hpp"

namespace lumiscope::engines {

// Runs one detector scan and turns its results into the caller's record. The request is first
// translated into scan options and a list of views, then a single scan_views call does the
// evaluation. What follows derives levels and heatmap from the drawing, moves the large arrays
// into the record instead of copying them, and counts windows per level and in total. A cancelled
// scan leaves early, with only the cancelled flag set here.
void scan_detector(const DetectorForm &form, const FrameView &frame, const ScanRequest &request,
                   ScanRecord &record, Form how) {
  namespace det = lumiscope::detector;
  const std::uint32_t width = frame.width, height = frame.height;
  const bool colored = request.wants(LUMISCOPE_VIEW_HEATMAP) && request.heatmap;
  const bool want_levels = request.wants(LUMISCOPE_VIEW_LEVELS);
  det::ScanOptions options;
  options.scale_factor = request.scale_factor;
  options.fast = how == Form::Fast;
  options.simd = request.simd;
  options.shapes = form.shapes;
  options.buffers = form.buffers;
  options.threads = std::max(request.threads, 1u);
  // An explicit minimum wins, capped so the cast to int stays positive. Zero derives it from the
  // frame: height 480 with factor 10 gives 48. Raising the factor to at least 1 avoids a division
  // by zero.
  const int min_size = request.min_size != 0
                           ? int(std::min<std::uint32_t>(request.min_size, INT32_MAX))
                           : int(height / std::max(request.min_face_factor, 1u));
  options.min_size = {min_size, min_size};
  const int max_size = int(std::min<std::uint32_t>(request.max_size, INT32_MAX));
  options.max_size = {max_size, max_size};
  det::ViewRequest wanted;
  // Levels and heatmap are both computed from the drawing, so either one forces it even when the
  // drawing itself was not requested.
  wanted.drawing = colored || want_levels || request.wants(LUMISCOPE_VIEW_DRAWING);
  wanted.work = request.wants(LUMISCOPE_VIEW_WORK);
  wanted.first_drawn_stage = request.first_drawn_stage;
  wanted.drawn_stage_end = request.drawn_stage_end;
  wanted.control = request.control;
  det::Views views = det::scan_views(form.cascade, frame, options, wanted);
  if (views.scan.cancelled) {
    record.cancelled = true;
    return;
  }

  record.detector = true;
  record.width = width;
  record.height = height;
  record.stage_count = static_cast<std::uint32_t>(form.cascade.stages.size());
  record.model_height = static_cast<std::uint32_t>(form.cascade.height);
  record.extremes = views.extremes;
  if (colored || want_levels) {
    // The fast scan leaves the extremes unset for a frame without pixels, hence the default.
    const Extremes e = views.extremes.value_or(Extremes{});
    GreyImage levels =
        det::fast::drawing_levels(views.drawing, width, height, e.max, e.min, options.threads);
    if (colored) {
      // Copies the levels when the record needs them below, otherwise gives them away.
      record.heatmap = color_fast(*request.heatmap, want_levels ? levels : std::move(levels),
                                  request.simd, options.threads);
    }
    if (want_levels) record.levels = std::move(levels);
  }
  // Moved only now, because drawing_levels reads it above.
  if (request.wants(LUMISCOPE_VIEW_DRAWING)) record.drawing = std::move(views.drawing);
  if (wanted.work) record.work = std::move(views.work);
  std::uint32_t accepted = 0, rejected = 0;
  for (std::size_t k = 0; k < views.scan.levels.size(); ++k) {
    const det::Level &level = views.scan.levels[k];
    det::LevelRecord &cells = views.scan.records[k];
    Grid grid;
    grid.window_size = static_cast<std::uint32_t>(level.window_width);
    grid.scale = level.scale;
    grid.resampled_width = static_cast<std::uint32_t>(level.width);
    grid.resampled_height = static_cast<std::uint32_t>(level.height);
    grid.columns = static_cast<std::size_t>(cells.columns);
    grid.rows = static_cast<std::size_t>(cells.rows);
    for (std::size_t cell = 0; cell < cells.stages.size(); ++cell) {
      const std::uint32_t stages = cells.stages[cell];
      // Must precede the count, or stepped-over cells would be added to the rejected ones.
      if (stages == det::kSkipped) continue;
      // A cell holding the full stage count passed them all: with 20 stages, 20 is accepted and 7
      // rejected.
      ++(stages == record.stage_count ? grid.accepted : grid.rejected);
      grid.weak_evaluations += cells.weak[cell];
    }
    accepted += grid.accepted;
    rejected += grid.rejected;
    // The loop above reads the stages, so they are moved out only after it.
    grid.stages = std::move(cells.stages);
    grid.scores = std::move(cells.scores);
    record.grids.push_back(std::move(grid));
  }
  record.accepted = static_cast<std::int32_t>(accepted);
  record.rejected = static_cast<std::int32_t>(rejected);
  for (const det::Candidate &c : views.scan.candidates) {
    record.windows.push_back({std::uint32_t(c.rect.x), std::uint32_t(c.rect.y),
                              std::uint32_t(c.rect.width), std::uint32_t(c.rect.height), c.level,
                              1});
  }
}

}  // namespace lumiscope::engines
