// The scan with options: lumiscope_scan's options decoded from a scan case's input read back to
// front (so that the case itself decodes as before), and the check that the export either refuses
// them with the status they call for or gives every view the straightforward scan gives with the
// same request. Shared by the scan fuzz target and the replay of its saved inputs.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/scan_budget.hpp"
#include "fuzz/scan_case.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::fuzzing {

inline lumiscope_scan_options decode_scan_options(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> reversed(bytes.rbegin(), bytes.rend());
  ByteReader in(reversed);
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  o.min_face_factor = in.byte() % 24;  // 0 is refused
  o.views = in.byte() & (in.byte() == 255 ? 0xFFu : 0x3Fu);
  o.colormap = in.byte() % 5;  // 4 is refused
  if (in.byte() & 1) {
    o.first_stage = in.byte() % 6;
    o.end_stage = in.byte() % 7;  // below first_stage is refused
  }
  if (in.byte() & 1) {
    o.min_window = in.byte();
    o.max_window = o.min_window + in.byte() - 16u;  // wraps below min_window now and then
  }
  o.threads = in.byte() % 4;
  o.min_neighbors = in.byte() % 3;
  o.group_eps = in.byte() / 64.0;
  return o;
}

// The status lumiscope_scan must answer for this case and these options.
inline int expected_status(const ScanCase &sc, const lumiscope_scan_options &o) {
  if (o.min_face_factor == 0 || (o.views & ~std::uint32_t{LUMISCOPE_VIEW_ALL}) != 0 ||
      o.colormap > LUMISCOPE_COLORMAP_BINARY || o.first_stage > o.end_stage ||
      o.min_window > o.max_window || sc.frame.width == 0 || sc.frame.height == 0) {
    return LUMISCOPE_ERROR_ARGUMENT;
  }
  if (sc.cascade.find_scan_fault()) return LUMISCOPE_ERROR_CASCADE;
  return LUMISCOPE_OK;
}

inline ColorMaps color_map_of(std::uint32_t colormap) {
  static constexpr ColorMaps maps[] = {ColorMaps::Plasma, ColorMaps::Viridis,
                                       ColorMaps::NipySpectral, ColorMaps::Binary};
  return maps[colormap];
}

template <typename T>
bool same(const T *got, const std::vector<T> &expected) {
  // A view of no entries may be given as a null pointer.
  return expected.empty() ||
         (got && std::memcmp(got, expected.data(), expected.size() * sizeof(T)) == 0);
}

// Scores agree bit for bit, any NaN matching any NaN.
inline bool same_scores(const double *got, const std::vector<double> &expected) {
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const bool both_nan = std::isnan(got[k]) && std::isnan(expected[k]);
    if (!both_nan && std::memcmp(&got[k], &expected[k], sizeof(double)) != 0) return false;
  }
  return true;
}

// "" when lumiscope_scan, on a handle loaded from `path` (write_cascade_xml's text of the case's
// cascade), answers as it must; else what is wrong. Cases too costly for the budget pass.
inline std::string check_options_run(const ScanCase &sc, const std::string &path,
                                     std::span<const std::uint8_t> bytes) {
  const lumiscope_scan_options o = decode_scan_options(bytes);
  ScanCase probe = sc;
  probe.min_face_factor = o.min_face_factor;
  int status = expected_status(sc, o);
  if (status == LUMISCOPE_OK && !within_budget(scan_cost(probe))) return "";

  ::HaarClassifier *handle = classifier_new(path.c_str());
  const lumiscope_frame frame{sc.frame.width, sc.frame.height, sc.frame.pixels.data(), 0,
                              LUMISCOPE_PIXELS_RGB};
  lumiscope_scan_result got{};
  got.size = sizeof got;
  const int answered = lumiscope_scan(handle, &frame, &o, &got);
  std::string failure;
  // Too many accepted windows to group: refused after the scan.
  if (answered == LUMISCOPE_ERROR_TOO_LARGE && status == LUMISCOPE_OK && o.min_neighbors > 0 &&
      (o.views & LUMISCOPE_VIEW_DETECTIONS)) {
    engines::ScanRequest request;
    request.views = LUMISCOPE_VIEW_DETECTIONS;
    request.min_face_factor = o.min_face_factor;
    request.min_window = o.min_window;
    request.max_window = o.max_window;
    engines::ScanRecord r;
    scan_detail::scan_straightforward(sc.cascade, engines::view_of(sc.frame), request, &r);
    const std::size_t raw =
        scan_detail::accepted_windows(sc.cascade, scan_detail::passes_of(r.grids), r.grids,
                                      sc.frame.width, sc.frame.height)
            .size();
    if (raw > scan_detail::kMaxGroupedWindows) status = LUMISCOPE_ERROR_TOO_LARGE;
  }
  if (answered != status || got.status != status) {
    failure = "lumiscope_scan answered " + std::to_string(answered) + " (" + got.message +
              "), not " + std::to_string(status);
  } else if (status == LUMISCOPE_OK) {
    const Heatmap heatmap(color_map_of(o.colormap));
    engines::ScanRequest request;
    request.views = o.views | LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_LEVELS;
    request.heatmap = &heatmap;
    request.first_drawn_stage = o.first_stage;
    request.drawn_stage_end = o.end_stage;
    request.min_face_factor = o.min_face_factor;
    request.min_window = o.min_window;
    request.max_window = o.max_window;
    engines::ScanRecord r;
    Outcome outcome =
        scan_detail::scan_straightforward(sc.cascade, engines::view_of(sc.frame), request, &r);
    const bool want_windows = (o.views & LUMISCOPE_VIEW_WINDOWS) != 0;
    const bool want_detections = (o.views & LUMISCOPE_VIEW_DETECTIONS) != 0;
    const std::vector<std::uint8_t> &colored = std::get<RgbImage>(outcome.dynamic_img).pixels;
    if ((o.views & LUMISCOPE_VIEW_HEATMAP) && !same(got.heatmap, colored)) {
      failure = "the heatmap differs";
    } else if ((o.views & LUMISCOPE_VIEW_LEVELS) && !same(got.levels, r.levels.pixels)) {
      failure = "the levels differ";
    } else if ((o.views & LUMISCOPE_VIEW_DRAWING) && !same(got.drawing, r.drawing)) {
      failure = "the drawing differs";
    } else if ((o.views & LUMISCOPE_VIEW_WORK) && !same(got.work, r.work)) {
      failure = "the work differs";
    } else if (got.drawing_min != r.extremes->min || got.drawing_max != r.extremes->max ||
               got.accepted != r.accepted || got.rejected != r.rejected) {
      failure = "the extremes or the window counts differ";
    } else if (got.pass_count != r.grids.size()) {
      failure = "the passes differ";
    }
    for (std::size_t k = 0; failure.empty() && want_windows && k < r.grids.size(); ++k) {
      if (!same(got.passes[k].stages, r.grids[k].stages) ||
          !same_scores(got.passes[k].scores, r.grids[k].scores)) {
        failure = "the windows of pass " + std::to_string(k) + " differ";
      }
    }
    if (failure.empty() && want_detections) {
      const std::vector<scan_detail::Detection> found = scan_detail::group_windows(
          scan_detail::accepted_windows(sc.cascade, scan_detail::passes_of(r.grids), r.grids,
                                        sc.frame.width, sc.frame.height),
          o.min_neighbors, o.group_eps);
      bool equal = found.size() == got.detection_count;
      for (std::size_t k = 0; equal && k < found.size(); ++k) {
        const lumiscope_detection &d = got.detections[k];
        equal =
            found[k] == scan_detail::Detection{d.x, d.y, d.width, d.height, d.pass, d.neighbors};
      }
      if (!equal) failure = "the detections differ";
    }
  }
  lumiscope_scan_result_free(&got);
  lumiscope_classifier_free(handle);
  return failure;
}

}  // namespace lumiscope::fuzzing
