// The default mode's engine: the scan driver with either evaluator, and what the record holds
// beyond the driver's own.
#include "sweepview/engine.hpp"

#include <utility>
#include <variant>

#include "sweepview/scan_detail.hpp"

namespace lumiscope::engines {

// Runs the chosen evaluator, which fills the record's grids and returns one image, then derives
// the remaining views from those grids without scanning again. The image and both later views are
// handled only after a scan that was not cancelled.
void scan_specified(const Classifier &classifier, const FrameView &frame,
                    const ScanRequest &request, ScanRecord &record, Form form) {
  const HaarClassifier &cascade = classifier.cascade();
  Outcome outcome = form == Form::Fast
                        ? scan_fast(classifier, frame, request, {}, &record)
                        : scan_detail::scan_straightforward(cascade, frame, request, &record);
  // A cancelled scan leaves here, so the stage count, model height, image, windows and tallies are
  // not filled in by this function.
  if (record.cancelled) return;
  record.stage_count = static_cast<std::uint32_t>(cascade.stages.size());
  record.model_height = cascade.height;
  if (auto *colored = std::get_if<RgbImage>(&outcome.dynamic_img)) {
    record.heatmap = std::move(*colored);
  } else if (request.wants(LUMISCOPE_VIEW_LEVELS)) {
    record.levels = std::move(std::get<GreyImage>(outcome.dynamic_img));
  }
  if (request.wants(LUMISCOPE_VIEW_DETECTIONS)) {
    record.windows = scan_detail::accepted_windows(cascade, scan_detail::passes_of(record.grids),
                                                   record.grids, frame.width, frame.height);
  }
  if (request.wants(LUMISCOPE_VIEW_WINDOWS)) {
    const std::vector<std::uint64_t> prefix = scan_detail::weak_prefix(cascade);
    for (Grid &g : record.grids) {
      for (const std::uint32_t stages : g.stages) {
        // Needs the stage_count set above: with 20 stages, a window that passed 20 counts as
        // accepted, one that passed 19 as rejected.
        ++(stages == record.stage_count ? g.accepted : g.rejected);
        g.weak_evaluations += scan_detail::window_evaluations(prefix, stages);
      }
    }
  }
}

}  // namespace lumiscope::engines
