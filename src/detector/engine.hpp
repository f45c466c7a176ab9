// Detector mode's engine: OpenCV's evaluation of a frame into a scan record (core/scan.hpp),
// by the straightforward detector or its fast twin.
#pragma once

#include "core/scan.hpp"
#include "detector/detector.hpp"
#include "detector/fast.hpp"

namespace lumiscope::engines {

// Detector mode's form of a cascade as a handle keeps it: the compiled cascade, and for the fast
// form the shapes made from it and the pool of its scans' buffers (either may be null: the scan
// then makes its own).
struct DetectorForm {
  const detector::Cascade &cascade;
  const detector::fast::CascadeShapes *shapes = nullptr;
  detector::fast::BufferPool *buffers = nullptr;
};

// Every view request asks for, in `record`: the levels as grids (each with its window counts and
// weak classifier evaluations; cells the detector steps over hold detector::kSkipped), the
// drawing with its levels and heatmap, the work, and the accepted windows (unclipped).
void scan_detector(const DetectorForm &form, const FrameView &frame, const ScanRequest &request,
                   ScanRecord &record, Form how = Form::Fast);

}  // namespace lumiscope::engines
