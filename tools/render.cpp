/*
 * Turns one frame into the finished picture. scan() runs the library on the frame and owns its
 * result; render() then takes the library's heatmap or, when given a fixed range, colours the raw
 * drawing values itself through level_of() and plasma_bgr(). Overlay, side-by-side and legend are
 * applied to that picture in this order. A failed scan leaves by exception through scan_failed().
 */
#include "render.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "failure.hpp"

namespace lumiscope::tool {
namespace {

// The library first releases what the result holds, then delete matches the new in scan(). The
// other order would hand the library a struct that is gone.
struct ResultFree {
  void operator()(lumiscope_scan_result *result) const {
    lumiscope_scan_result_free(result);
    delete result;
  }
};
using ScanResult = std::unique_ptr<lumiscope_scan_result, ResultFree>;

ScanResult scan(const HaarClassifier *haar, const cv::Mat &bgr, std::uint32_t min_face_factor,
                std::uint32_t views) {
  lumiscope_scan_options scan_options;
  lumiscope_scan_options_init(&scan_options);
  scan_options.min_face_factor = min_face_factor;
  scan_options.views = views;
  // The frame points at the matrix's own pixels, which must be 8-bit BGR; bgr.step gives the bytes
  // per row, so rows with padding work too.
  const lumiscope_frame frame = {static_cast<std::uint32_t>(bgr.cols),
                                 static_cast<std::uint32_t>(bgr.rows), bgr.data, bgr.step,
                                 LUMISCOPE_PIXELS_BGR};
  ScanResult result(new lumiscope_scan_result{});
  result->size = sizeof(lumiscope_scan_result);
  // scan_failed() throws, and its message is built from the result before unwinding frees it.
  if (lumiscope_scan(haar, &frame, &scan_options, result.get()) != LUMISCOPE_OK) {
    scan_failed(*result);
  }
  return result;
}

bool any_window(const lumiscope_scan_result &result) {
  for (std::size_t i = 0; i < result.pass_count; ++i) {
    if (result.passes[i].columns > 0 && result.passes[i].rows > 0) return true;
  }
  return false;
}

// The colours of the grey levels, as BGR: the library's own Plasma table, so that a fixed range
// and the colour bar colour exactly as the heatmap does.
cv::Mat plasma_bgr(const cv::Mat &levels) {
  static const cv::Mat table = [] {
    cv::Mat rgb(1, 256, CV_8UC3);
    lumiscope_colormap_table(LUMISCOPE_COLORMAP_PLASMA, rgb.data);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
  }();
  cv::Mat grey3, colours;
  // cv::LUT applies each channel of a three-channel table to the same channel of its input, so the
  // grey level is first copied into three channels.
  cv::cvtColor(levels, grey3, cv::COLOR_GRAY2BGR);
  cv::LUT(grey3, table, colours);
  return colours;
}

std::string value_text(std::int64_t value) { return std::to_string(value); }

// A colour bar beside a picture of `height` rows: level 255 (max) at the top, 0 (min) at the
// bottom, a tick and a label at max, 0 and min. Its width fits the longest label.
cv::Mat legend(int height, const DrawingRange &range) {
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  // Text grows with the picture between fixed limits: 480 rows give 0.8, while anything from 600
  // rows up stays at 1.0.
  const double scale = std::clamp(height / 600.0, 0.35, 1.0);
  const int thickness = 1;
  const std::string labels[] = {value_text(range.max), "0", value_text(range.min)};
  int label_width = 0, baseline = 0, text_height = 0;
  for (const std::string &label : labels) {
    const cv::Size size = cv::getTextSize(label, font, scale, thickness, &baseline);
    label_width = std::max(label_width, size.width);
    text_height = std::max(text_height, size.height);
  }
  const int margin = std::max(4, height / 60), bar_width = std::max(10, height / 24), tick = 4;
  // Half a text height is kept free at both ends because the labels are centred on their ticks.
  const int top = margin + text_height / 2, bottom = height - 1 - margin - text_height / 2;
  cv::Mat strip(height, margin + bar_width + tick + 2 + label_width + margin, CV_8UC3,
                cv::Scalar(255, 255, 255));
  // A picture too low for a bar still gets a blank strip of its own height, which hconcat in
  // render() needs.
  if (bottom <= top) return strip;
  cv::Mat levels(bottom - top + 1, 1, CV_8U);
  for (int row = 0; row < levels.rows; ++row) {
    levels.at<std::uint8_t>(row) = static_cast<std::uint8_t>(
        std::lround(255.0 * (levels.rows - 1 - row) / std::max(1, levels.rows - 1)));
  }
  cv::Mat bar;
  cv::resize(plasma_bgr(levels), bar, {bar_width, levels.rows}, 0, 0, cv::INTER_NEAREST);
  bar.copyTo(strip(cv::Rect(margin, top, bar_width, levels.rows)));
  const int tick_x = margin + bar_width;
  // Maps a level to its row, counted up from the bottom: with top 20 and bottom 275, level 75 lies
  // at row 275 - 75 = 200.
  auto mark = [&](int level, const std::string &label) {
    const int row = bottom - static_cast<int>(std::lround((bottom - top) * level / 255.0));
    cv::line(strip, {tick_x, row}, {tick_x + tick - 1, row}, cv::Scalar(0, 0, 0));
    cv::putText(strip, label, {tick_x + tick + 2, row + text_height / 2}, font, scale,
                cv::Scalar(0, 0, 0), thickness, cv::LINE_AA);
  };
  mark(255, labels[0]);
  mark(0, labels[2]);
  // 0 where it lies, unless it would cover the ends' labels.
  const int zero = level_of(0, range);
  const int zero_row = bottom - static_cast<int>(std::lround((bottom - top) * zero / 255.0));
  if (zero_row - top > text_height + 2 && bottom - zero_row > text_height + 2) mark(zero, "0");
  return strip;
}

}  // namespace

void scan_failed(const lumiscope_scan_result &result) {
  throw Failure(std::string("the scan failed: ") + lumiscope_status_name(result.status) + ": " +
                result.message);
}

// Maps a value to 0..255 in steps of a whole-number divisor, the span / 256 rounded up and at
// least 1. For -300..700 the span is 1000 and the divisor 4, so 0 becomes 300 / 4 = 75. A span of
// 1024 also divides by 4 and would give 256 at the maximum, hence the final cap. Spans up to 256
// are not stretched: 0..100 uses levels 0 to 100. Values outside the range are clamped to its
// ends.
int level_of(std::int64_t v, const DrawingRange &range) {
  const std::int64_t span = range.max - range.min;
  const double q = static_cast<double>(span) * 0.00390625;
  const std::int64_t divisor = q > 1.0 ? static_cast<std::int64_t>(std::ceil(q)) : 1;
  const std::int64_t level = (std::clamp(v, range.min, range.max) - range.min) / divisor;
  return static_cast<int>(std::min<std::int64_t>(level, 255));
}

std::string no_window_reason(cv::Size frame, std::uint32_t min_face_factor) {
  const std::uint32_t first = static_cast<std::uint32_t>(frame.height) / min_face_factor;
  const int shorter = std::min(frame.width, frame.height);
  // Happens with tall, narrow frames: 100x1200 with factor 12 gives a first window of 100 px
  // against a shorter side of 100. A larger factor makes that window smaller. The factor must not
  // be 0, as it divides above.
  if (first >= static_cast<std::uint32_t>(shorter)) {
    return "the smallest window, the frame height / " + std::to_string(min_face_factor) + " = " +
           std::to_string(first) + " px, is not smaller than the frame's shorter side (" +
           std::to_string(shorter) + " px); give a larger --min-face-factor";
  }
  return "the cascade's model window does not fit in the " + std::to_string(frame.width) + "x" +
         std::to_string(frame.height) + " frame at any window size";
}

DrawingRange drawing_extremes(const HaarClassifier *haar, const cv::Mat &bgr,
                              const Options &options) {
  // Asks for no views, since only the two extremes are read; they come back in the form render()
  // takes as its range.
  const ScanResult result = scan(haar, bgr, options.min_face_factor, 0);
  return {result->drawing_min, result->drawing_max};
}

Rendered render(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options,
                const std::optional<DrawingRange> &range) {
  const auto start = std::chrono::steady_clock::now();
  const ScanResult result = scan(haar, bgr, options.min_face_factor,
                                 range ? LUMISCOPE_VIEW_DRAWING : LUMISCOPE_VIEW_HEATMAP);
  Rendered rendered;
  rendered.scan_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rendered.drawing = {result->drawing_min, result->drawing_max};
  rendered.scanned = any_window(*result);
  rendered.frame_size = bgr.size();

  cv::Mat heat;
  if (range) {
    // This matrix only wraps the result's memory, so the result has to stay alive until the levels
    // are computed.
    const cv::Mat drawing(bgr.rows, bgr.cols, CV_32S, result->drawing);
    cv::Mat levels(bgr.size(), CV_8U);
    for (int row = 0; row < bgr.rows; ++row) {
      const std::int32_t *values = drawing.ptr<std::int32_t>(row);
      std::uint8_t *out = levels.ptr<std::uint8_t>(row);
      for (int col = 0; col < bgr.cols; ++col)
        out[col] = static_cast<std::uint8_t>(level_of(values[col], *range));
    }
    heat = plasma_bgr(levels);
  } else {
    const cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, result->heatmap);
    // The conversion writes to memory of its own, so the returned picture does not depend on the
    // scan result.
    cv::cvtColor(rgb, heat, cv::COLOR_RGB2BGR);
  }
  if (options.overlay)
    cv::addWeighted(bgr, 1.0 - *options.overlay, heat, *options.overlay, 0.0, heat);
  // Comes after the overlay, which needs both pictures at the same size; from here on the picture
  // is twice as wide.
  if (options.side_by_side) cv::hconcat(bgr, heat, heat);
  // The labels show the fixed range when there is one, otherwise this frame's own extremes,
  // matching how the colours were chosen.
  if (options.legend) cv::hconcat(heat, legend(heat.rows, range.value_or(rendered.drawing)), heat);
  rendered.image = heat;
  return rendered;
}

}  // namespace lumiscope::tool
