// One frame's picture: the cascade's heatmap, blended over the frame or placed beside it as asked.
#pragma once

#include <lumiscope.h>

#include <opencv2/core.hpp>

#include "options.hpp"

namespace lumiscope::tool {

struct Rendered {
  cv::Mat image;
  double scan_ms = 0;  // the library's scan alone
};

// bgr: an 8-bit BGR frame; the result is 8-bit BGR too.
Rendered render(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options);

}  // namespace lumiscope::tool
