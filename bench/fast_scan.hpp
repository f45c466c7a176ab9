// The default mode's fast scan of a frame as the benchmarks time it.
#pragma once

#include <cstdint>

#include "core/scan.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope::bench {

inline Outcome fast_scan(const Classifier &classifier, const RgbImage &frame,
                         const Heatmap *heatmap, std::uint32_t min_face_factor,
                         SimdLevel level = SimdLevel::Vector, ScanStats *stats = nullptr,
                         unsigned threads = 1) {
  engines::ScanRequest request;
  request.heatmap = heatmap;
  request.min_face_factor = min_face_factor;
  request.simd = level;
  request.threads = threads;
  FastSettings settings;
  settings.stats = stats;
  return scan_fast(classifier, engines::view_of(frame), request, settings);
}

}  // namespace lumiscope::bench
