// The default mode's fast scan as the suites call it: a frame, a colour map or none, a factor, and
// how the scan runs.
#pragma once

#include <cstdint>

#include "core/scan.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope::testing {

// A request of the heatmap alone (or the levels, without a colour map).
inline engines::ScanRequest request_of(const Heatmap *heatmap, std::uint32_t min_face_factor,
                                       SimdLevel level = SimdLevel::Vector, unsigned threads = 1) {
  engines::ScanRequest request;
  request.heatmap = heatmap;
  request.min_face_factor = min_face_factor;
  request.simd = level;
  request.threads = threads;
  return request;
}

inline Outcome fast_scan(const Classifier &classifier, const RgbImage &frame,
                         const Heatmap *heatmap, std::uint32_t min_face_factor,
                         SimdLevel level = SimdLevel::Vector, unsigned threads = 1,
                         const fast::Tiling &tiling = {}) {
  FastSettings settings;
  settings.tiling = tiling;
  return scan_fast(classifier, engines::view_of(frame),
                   request_of(heatmap, min_face_factor, level, threads), settings);
}

}  // namespace lumiscope::testing
