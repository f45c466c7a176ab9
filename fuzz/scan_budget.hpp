// What a scan case costs to run, and the budget within which the scan fuzz target runs it.
// Shared by the fuzz target and the replay of its saved inputs.
#pragma once

#include <cstdint>

#include "fuzz/scan_case.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::fuzzing {

// Whether the scan of this case is cheap enough to fuzz: the resampled images of all passes and
// the number of rectangle evaluations are bounded. Large passes are the intended result
// of tiny windows on wide models, not faults; they only cost time.
struct ScanCost {
  std::uint64_t pass_pixels = 0;       // of the resampled images of all passes
  std::uint64_t window_positions = 0;  // over all passes
  std::uint64_t evaluations = 0;       // window positions x (weak classifiers + rectangles)
};

inline ScanCost scan_cost(const ScanCase &sc) {
  ScanCost cost;
  const std::uint32_t factor = sc.scanner_factor();
  const std::uint32_t w = sc.frame.width, h = sc.frame.height;
  if (factor == 0 || w == 0 || h == 0) return cost;
  std::uint64_t per_window = 1;
  for (const HaarClassifierStage &stage : sc.cascade.stages) {
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      per_window += 1 + weak.feature.rects.size();
    }
  }
  for (const scan_detail::Pass &p : scan_detail::scan_passes(w, h, sc.cascade.width, factor)) {
    const scan_detail::PassGeometry &g = p.geometry;
    cost.pass_pixels += std::uint64_t{g.width} * g.height;
    if (g.width > sc.cascade.width && g.height > sc.cascade.height) {
      cost.window_positions +=
          std::uint64_t{g.width - sc.cascade.width} * (g.height - sc.cascade.height);
    }
  }
  cost.evaluations = cost.window_positions * per_window;
  return cost;
}

inline bool within_budget(const ScanCost &cost) {
  return cost.pass_pixels <= (1u << 15) && cost.evaluations <= (1u << 17);
}

}  // namespace lumiscope::fuzzing
