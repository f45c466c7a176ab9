// One frame's picture: the cascade's heatmap (the library's own, or coloured here from the raw
// drawing over a range shared by every frame), blended over the frame or placed beside it, with
// a colour bar of the drawing's values when asked.
#pragma once

#include <lumiscope.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "options.hpp"

namespace lumiscope::tool {

// The drawing's values a picture's colours span: level 0 is min, level 255 max.
struct DrawingRange {
  std::int64_t min = 0, max = 0;
};

struct Rendered {
  cv::Mat image;
  double scan_ms = 0;    // the library's scan alone
  DrawingRange drawing;  // this frame's extremes
  bool scanned = true;   // false when no window position fitted in the frame
  cv::Size frame_size;
};

// How a scan went wrong, with the library's message. Throws Failure.
[[noreturn]] void scan_failed(const lumiscope_scan_result &result);

// bgr: an 8-bit BGR frame; the result is 8-bit BGR too. With range set (--normalise global,
// --range) the colours follow it rather than the frame's own extremes.
Rendered render(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options,
                const std::optional<DrawingRange> &range);

// The drawing's extremes of a frame, without a picture (the first pass of --normalise global).
DrawingRange drawing_extremes(const HaarClassifier *haar, const cv::Mat &bgr,
                              const Options &options);

// The grey level of the drawing value v in a picture spanning range, as the library's own
// normalisation gives it (shifted by min, divided so that max - min fits in 256 levels);
// values outside the range are held at its ends.
int level_of(std::int64_t v, const DrawingRange &range);

// Why a frame of this size had no window scanned at factor N, for the warning.
std::string no_window_reason(cv::Size frame, std::uint32_t min_face_factor);

}  // namespace lumiscope::tool
