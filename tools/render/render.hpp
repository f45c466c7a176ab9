// One frame's picture: one of the scan's views as lumiscope_render draws it (over the frame's
// own range or one shared by every frame; the accepted windows as boxes inside their rectangles),
// blended over the frame by the library or placed beside it, with a colour bar in the view's own
// units when asked.
#pragma once

#include <lumiscope.h>

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "base/options.hpp"

namespace lumiscope::tool {

// The view's values a picture's colours span: level 0 is min, level 255 max.
struct ValueRange {
  std::int64_t min = 0, max = 0;
};

struct Rendered {
  cv::Mat image;
  double scan_ms = 0;     // the library's scan alone
  ValueRange values;      // what the colours span (none for detections)
  ValueRange drawing;     // this frame's drawing extremes
  std::int64_t peak = 0;  // the view's largest value on this frame (work, stages)
  std::size_t detections = 0;
  std::uint32_t stage_count = 0;  // the cascade's
  bool scanned = true;            // false when no window position fitted in the frame
  std::size_t passes = 0;         // the window sizes scanned
  cv::Size frame_size;
};

// How a scan went wrong, with the library's message. Throws Failure.
[[noreturn]] void scan_failed(const lumiscope_scan_result &result);

struct ResultFree {
  void operator()(lumiscope_scan_result *result) const {
    lumiscope_scan_result_free(result);
    delete result;
  }
};
using ScanResult = std::unique_ptr<lumiscope_scan_result, ResultFree>;

// lumiscope_scan of an 8-bit BGR frame. Throws Failure with the library's message.
ScanResult scan_bgr(const HaarClassifier *haar, const cv::Mat &bgr,
                    const lumiscope_scan_options &options);

// bgr: an 8-bit BGR frame; the result is 8-bit BGR too. With range set (--normalise global,
// --range) the colours follow it rather than the frame's own range.
Rendered render(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options,
                const std::optional<ValueRange> &range);

// The range of the view's values on a frame, without a picture (the first pass of --normalise
// global): the drawing's extremes, 0 to the largest work, 0 to the stage count.
ValueRange view_extremes(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options);

// The grey level of the drawing value v in a picture spanning range, as the library's own
// normalisation gives it (shifted by min, divided so that max - min fits in 256 levels);
// values outside the range are held at its ends.
int level_of(std::int64_t v, const ValueRange &range);

// The grey level of a work or stages value: 255 * (v - min) / (max - min), rounded down, with v
// held to the range (0 when the range is a single value).
int linear_level(std::int64_t v, const ValueRange &range);

// Why a frame of this size had no window scanned at factor N, for the warning.
std::string no_window_reason(cv::Size frame, std::uint32_t min_face_factor);

}  // namespace lumiscope::tool
