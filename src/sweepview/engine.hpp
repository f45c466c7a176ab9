// The default mode's engine: the scan of a frame into a scan record (core/scan.hpp), by the
// straightforward evaluation or its fast twin.
#pragma once

#include "core/scan.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope::engines {

// Every view request asks for, in `record`: the passes as grids (their window counts and weak
// classifier evaluations with the windows view), the heatmap (request.heatmap) or levels, the
// drawing, the work, and the accepted windows with the detections view.
void scan_specified(const Classifier &classifier, const FrameView &frame,
                    const ScanRequest &request, ScanRecord &record, Form form = Form::Fast);

}  // namespace lumiscope::engines
