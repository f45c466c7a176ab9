// lumiscope_scan in detector mode: OpenCV's evaluation (lumiscope::detector) and its views, in
// the result the default mode fills.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/color.hpp"
#include "core/progress.hpp"
#include "core/workers.hpp"
#include "handle.hpp"
#include "scan_result.hpp"

namespace lumiscope::scan_api {

using scan_detail::Detection;

// Runs the cascade once through det::scan_views() with only the views needed, then moves what came
// back into a ResultStorage that the result's pointers refer to. The options must have been
// checked already: min_face_factor is a divisor, and read_options() refuses 0.
int scan_detector(const lumiscope::detector::Cascade &cascade,
                  const lumiscope::detector::fast::CascadeShapes &shapes,
                  lumiscope::detector::fast::BufferPool &buffers, const lumiscope::RgbImage &frame,
                  const lumiscope_scan_options &o, lumiscope_scan_result *result) {
  namespace det = lumiscope::detector;
  const std::uint32_t width = frame.width, height = frame.height;
  const bool colored = (o.views & LUMISCOPE_VIEW_HEATMAP) != 0;
  const bool want_levels = (o.views & LUMISCOPE_VIEW_LEVELS) != 0;
  const bool want_drawing = (o.views & LUMISCOPE_VIEW_DRAWING) != 0;
  det::ScanOptions options;
  options.scale_factor = o.scale_factor;
  options.fast = true;
  options.shapes = &shapes;
  options.buffers = &buffers;
  options.threads = o.threads == 0 ? lumiscope::default_scan_threads()
                                   : lumiscope::fast::threads_in_effect(o.threads);
  // A min_size of 0 means the smallest face is derived from the frame: height 480 with factor 5
  // gives 96. Sizes are capped at INT32_MAX because the detector's sizes are signed.
  const int min_size = o.min_size != 0 ? int(std::min<std::uint32_t>(o.min_size, INT32_MAX))
                                       : int(height / o.min_face_factor);
  options.min_size = {min_size, min_size};
  const int max_size = int(std::min<std::uint32_t>(o.max_size, INT32_MAX));
  options.max_size = {max_size, max_size};
  det::ViewRequest request;
  // The heatmap and the levels are both computed from the drawing, so either one needs it even
  // when the caller did not ask for it.
  request.drawing = colored || want_levels || want_drawing;
  request.work = (o.views & LUMISCOPE_VIEW_WORK) != 0;
  request.first_drawn_stage = o.first_stage;
  request.drawn_stage_end = o.end_stage;
  // The control lives in this function's frame, so the pointer in the request stays valid for the
  // whole scan. Without a progress callback it stays unset.
  std::optional<lumiscope::ScanControl> control;
  if (o.progress) request.control = &control.emplace(o.progress, o.progress_user_data);
  det::Views views = det::scan_views(cascade, frame, options, request);
  // Checked before any storage is made, so a cancelled scan hands over no partial views.
  if (views.scan.cancelled) return fail(result, {LUMISCOPE_CANCELLED, "cancelled"});

  auto storage = std::make_unique<ResultStorage>();
  // Zeroed at the start, so a view that was not asked for keeps a null pointer.
  lumiscope_scan_result full{};
  full.width = width;
  full.height = height;
  full.stage_count = static_cast<std::uint32_t>(cascade.stages.size());
  if (views.extremes) {
    full.drawing_min = views.extremes->min;
    full.drawing_max = views.extremes->max;
  }
  if (colored || want_levels) {
    // The maximum is passed before the minimum. This must run before the drawing is moved into
    // storage further down.
    lumiscope::GreyImage levels = det::fast::drawing_levels(
        views.drawing, width, height, full.drawing_max, full.drawing_min, options.threads);
    if (want_levels) {
      // Copied rather than moved, because the colouring below still consumes `levels`.
      storage->levels = levels.pixels;
      full.levels = storage->levels.data();
    }
    if (colored) {
      const lumiscope::Heatmap heatmap(color_map(o.colormap));
      storage->heatmap = lumiscope::color_fast(heatmap, std::move(levels),
                                               lumiscope::SimdLevel::Avx2, options.threads)
                             .pixels;
      full.heatmap = storage->heatmap.data();
    }
  }
  if (want_drawing) {
    storage->drawing = std::move(views.drawing);
    full.drawing = storage->drawing.data();
  }
  if (request.work) {
    storage->work = std::move(views.work);
    full.work = storage->work.data();
  }
  std::uint32_t accepted = 0, rejected = 0;
  for (std::size_t k = 0; k < views.scan.levels.size(); ++k) {
    const det::Level &level = views.scan.levels[k];
    // Not const: its stages and scores are moved out when the windows view is wanted, which is why
    // the counting loop comes first.
    det::LevelRecord &record = views.scan.records[k];
    lumiscope_pass out{};
    out.window_size = static_cast<std::uint32_t>(level.window_width);
    out.scale = level.scale;
    out.resampled_width = static_cast<std::uint32_t>(level.width);
    out.resampled_height = static_cast<std::uint32_t>(level.height);
    out.columns = static_cast<std::uint32_t>(record.columns);
    out.rows = static_cast<std::uint32_t>(record.rows);
    for (std::size_t cell = 0; cell < record.stages.size(); ++cell) {
      const std::uint32_t stages = record.stages[cell];
      // Cells the scan stepped over are no windows and count neither as accepted nor as rejected.
      if (stages == det::kSkipped) continue;
      // A window that passed as many stages as the cascade has is accepted; with 20 stages, a
      // count of 20 is accepted and 19 rejected.
      ++(stages == full.stage_count ? out.accepted : out.rejected);
      out.weak_evaluations += record.weak[cell];
    }
    accepted += out.accepted;
    rejected += out.rejected;
    if (o.views & LUMISCOPE_VIEW_WINDOWS) {
      PassRecord kept;
      kept.columns = out.columns;
      kept.rows = out.rows;
      kept.stages = std::move(record.stages);
      kept.scores = std::move(record.scores);
      storage->records.push_back(std::move(kept));
      // The pointers are taken from the stored record, after the move, so they refer to memory
      // that lives as long as the result.
      out.stages = storage->records.back().stages.data();
      out.scores = storage->records.back().scores.data();
    }
    storage->passes.push_back(out);
  }
  full.accepted = static_cast<std::int32_t>(accepted);
  full.rejected = static_cast<std::int32_t>(rejected);
  if (o.views & LUMISCOPE_VIEW_STAGES) {
    const std::uint32_t *first = nullptr;
    if (!storage->passes.empty()) {
      // With the windows view on, the first record's stages have been moved into storage and are
      // reached through the pass; otherwise they are still in the scan's records. With no passes
      // the pointer stays null and attach_stages() does not read it.
      first = (o.views & LUMISCOPE_VIEW_WINDOWS) ? storage->passes[0].stages
                                                 : views.scan.records[0].stages.data();
    }
    attach_stages(full, *storage, first, static_cast<std::uint32_t>(cascade.height), true);
  }
  if (o.views & LUMISCOPE_VIEW_DETECTIONS) {
    // OpenCV groups the unclipped rectangles and clips what it keeps. A raw window counts as one
    // detection, as detectMultiScale2 reports it.
    std::vector<Detection> windows;
    // Each raw window enters the grouping with a neighbour count of 1, and keeps the level it was
    // found at as its pass.
    for (const det::Candidate &c : views.scan.candidates) {
      windows.push_back({std::uint32_t(c.rect.x), std::uint32_t(c.rect.y),
                         std::uint32_t(c.rect.width), std::uint32_t(c.rect.height), c.level, 1});
    }
    for (const Detection &d :
         lumiscope::scan_detail::group_windows(windows, o.min_neighbors, o.group_eps)) {
      const det::Rect r =
          det::clip({int(d.x), int(d.y), int(d.width), int(d.height)}, int(width), int(height));
      // Nothing of the rectangle is left inside the frame, so the detection is dropped and not
      // counted.
      if (r.width <= 0 || r.height <= 0) continue;
      storage->detections.push_back({std::uint32_t(r.x), std::uint32_t(r.y), std::uint32_t(r.width),
                                     std::uint32_t(r.height), d.pass, d.neighbours});
    }
    // Count and pointer are taken after the last push_back, since growing the vector may move its
    // elements.
    full.detection_count = storage->detections.size();
    full.detections = storage->detections.data();
  }
  return succeed(full, std::move(storage), result);
}

}  // namespace lumiscope::scan_api
