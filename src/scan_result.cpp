// Results of lumiscope_scan: handed over as far as the caller's size reaches, or a failure.
#include "scan_result.hpp"

#include <algorithm>
#include <cstring>

#include "detector/detector.hpp"
#include "render/stages_plane.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::scan_api {

// Every value without a case of its own gives Plasma. The entry points that take a map from the
// caller refuse values above LUMISCOPE_COLORMAP_BINARY before they get here.
lumiscope::ColorMaps color_map(std::uint32_t colormap) {
  switch (colormap) {
    case LUMISCOPE_COLORMAP_VIRIDIS:
      return lumiscope::ColorMaps::Viridis;
    case LUMISCOPE_COLORMAP_NIPY_SPECTRAL:
      return lumiscope::ColorMaps::NipySpectral;
    case LUMISCOPE_COLORMAP_BINARY:
      return lumiscope::ColorMaps::Binary;
    default:
      return lumiscope::ColorMaps::Plasma;
  }
}

// A message too long for the fixed array is cut to leave room for the terminator, so the text
// always ends in a zero byte.
void set_message(lumiscope_scan_result &result, const std::string &message) {
  const std::size_t n = std::min(message.size(), sizeof result.message - 1);
  std::memcpy(result.message, message.data(), n);
  result.message[n] = '\0';
}

// Copies the fields of `full` into the caller's result, as far as its size reaches, with the
// sizes of the elements of its arrays.
void deliver(lumiscope_scan_result full, lumiscope_scan_result *result) {
  full.pass_size = sizeof(lumiscope_pass);
  full.detection_size = sizeof(lumiscope_detection);
  // Saved before the copy, which overwrites result->size with the one in `full`, and put back
  // after it. Without this the caller's struct would lose its own size, which later calls such as
  // lumiscope_scan_result_free() depend on.
  const std::size_t size = result->size;
  std::memcpy(static_cast<void *>(result), &full, std::min(size, sizeof full));
  result->size = size;
}

// The stages view from the first pass's grid of stages (`stages`, cells as in passes[0]).
void attach_stages(lumiscope_scan_result &full, ResultStorage &storage, const std::uint32_t *stages,
                   std::uint32_t model_height, bool detector) {
  namespace render = lumiscope::render;
  // Without a pass there is no grid to read, and `stages` may be null; the view is then a full
  // plane of zeros rather than a missing one.
  if (storage.passes.empty()) {
    storage.stages.assign(std::size_t{full.width} * full.height, 0);
  } else {
    const lumiscope_pass &p = storage.passes[0];
    const render::StagesGrid grid = {stages, p.columns, p.rows, p.scale};
    // The two forms need different measures of the window: detector mode takes its width in frame
    // pixels and the model's height, the default mode infers the model from the resampled size
    // less the grid's.
    storage.stages = detector
                         ? render::detector_most_stages(grid, p.window_size, model_height,
                                                        full.width, full.height)
                         : render::folded_most_stages(grid, p.resampled_width, p.resampled_height,
                                                      full.width, full.height);
  }
  full.stages = storage.stages.data();
}

// A successful result: its passes, and the storage it points into, handed over with it.
int succeed(lumiscope_scan_result &full, std::unique_ptr<ResultStorage> storage,
            lumiscope_scan_result *result) {
  full.pass_count = storage->passes.size();
  full.passes = storage->passes.data();
  full.status = LUMISCOPE_OK;
  // Ownership leaves the unique_ptr here and travels in `internal`, until
  // lumiscope_scan_result_free() takes it back. The field lies within the smallest result
  // lumiscope_scan() accepts, so the copy in deliver() always reaches it.
  full.internal = storage.release();
  deliver(full, result);
  return LUMISCOPE_OK;
}

// Takes the record by value so that its planes can be moved into storage instead of copied. Each
// view asked for gets a pointer into that storage; the others stay null from the zeroed `full`. An
// early return through fail() frees the storage, as nothing has been released yet.
int deliver_record(engines::ScanRecord record, std::uint32_t views, std::uint32_t min_neighbours,
                   double group_eps, lumiscope_scan_result *result) {
  if (record.cancelled) return fail(result, {LUMISCOPE_CANCELLED, "cancelled"});
  auto storage = std::make_unique<ResultStorage>();
  lumiscope_scan_result full{};
  full.width = record.width;
  full.height = record.height;
  full.stage_count = record.stage_count;
  full.accepted = record.accepted;
  full.rejected = record.rejected;
  // Without extremes, both drawing bounds stay 0.
  if (record.extremes) {
    full.drawing_min = record.extremes->min;
    full.drawing_max = record.extremes->max;
  }
  if (views & LUMISCOPE_VIEW_HEATMAP) {
    storage->heatmap = std::move(record.heatmap.pixels);
    full.heatmap = storage->heatmap.data();
  }
  if (views & LUMISCOPE_VIEW_LEVELS) {
    storage->levels = std::move(record.levels.pixels);
    full.levels = storage->levels.data();
  }
  if (views & LUMISCOPE_VIEW_DRAWING) {
    storage->drawing = std::move(record.drawing);
    full.drawing = storage->drawing.data();
  }
  if (views & LUMISCOPE_VIEW_WORK) {
    storage->work = std::move(record.work);
    full.work = storage->work.data();
  }
  if (views & LUMISCOPE_VIEW_DETECTIONS) {
    // Grouping compares neighbouring windows pairwise: too many would take hours.
    if (min_neighbours > 0 && record.windows.size() > scan_detail::kMaxGroupedWindows) {
      return fail(result, {LUMISCOPE_ERROR_TOO_LARGE,
                           std::to_string(record.windows.size()) +
                               " accepted windows are too many to group (at most " +
                               std::to_string(scan_detail::kMaxGroupedWindows) +
                               "); ask for the raw windows (min_neighbors 0)"});
    }
    // Detector mode groups the unclipped rectangles and clips what it keeps, as OpenCV does.
    for (const engines::Window &d :
         scan_detail::group_windows(record.windows, min_neighbours, group_eps)) {
      // In the default mode the grouped window is delivered as it is; only detector mode replaces
      // it by its clipped form.
      engines::Window kept = d;
      if (record.detector) {
        const detector::Rect r = detector::clip({int(d.x), int(d.y), int(d.width), int(d.height)},
                                                int(record.width), int(record.height));
        // A window clipped down to nothing is left out, so detection_count can be lower than the
        // number of groups.
        if (r.width <= 0 || r.height <= 0) continue;
        kept = {std::uint32_t(r.x),
                std::uint32_t(r.y),
                std::uint32_t(r.width),
                std::uint32_t(r.height),
                d.pass,
                d.neighbours};
      }
      storage->detections.push_back(
          {kept.x, kept.y, kept.width, kept.height, kept.pass, kept.neighbours});
    }
    full.detection_count = storage->detections.size();
    full.detections = storage->detections.data();
  }
  const bool windows = (views & LUMISCOPE_VIEW_WINDOWS) != 0;
  // One pass per grid, in the same order: the index k below relies on this to pair passes with
  // records. The cell pointers stay null unless the windows view is wanted.
  for (engines::Grid &g : record.grids) {
    lumiscope_pass out{};
    out.window_size = g.window_size;
    out.scale = g.scale;
    out.resampled_width = g.resampled_width;
    out.resampled_height = g.resampled_height;
    out.columns = static_cast<std::uint32_t>(g.columns);
    out.rows = static_cast<std::uint32_t>(g.rows);
    out.accepted = g.accepted;
    out.rejected = g.rejected;
    out.weak_evaluations = g.weak_evaluations;
    storage->passes.push_back(out);
  }
  if (views & LUMISCOPE_VIEW_STAGES) {
    // Has to come before the grids are moved into storage, because it reads the first grid's
    // stages from the record.
    attach_stages(full, *storage, record.grids.empty() ? nullptr : record.grids[0].stages.data(),
                  record.model_height, record.detector);
  }
  if (windows) {
    // The whole vector is moved first and the pointers taken afterwards, from the place where the
    // grids stay for the result's lifetime.
    storage->records = std::move(record.grids);
    for (std::size_t k = 0; k < storage->passes.size(); ++k) {
      storage->passes[k].stages = storage->records[k].stages.data();
      storage->passes[k].scores = storage->records[k].scores.data();
    }
  }
  return succeed(full, std::move(storage), result);
}

// Delivers a result that is zero apart from status and message, so its view pointers and
// `internal` are null and freeing it releases nothing. The status is also returned, which lets
// callers fail in a single return statement.
int fail(lumiscope_scan_result *result, const Failure &failure) {
  lumiscope_scan_result full{};
  full.status = failure.status;
  set_message(full, failure.message);
  deliver(full, result);
  return failure.status;
}

}  // namespace lumiscope::scan_api
