#include "render.hpp"

#include <chrono>
#include <opencv2/imgproc.hpp>

namespace lumiscope::tool {

Rendered render(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat heat(rgb.size(), CV_8UC3);
  const auto start = std::chrono::steady_clock::now();
  scan_image(haar, static_cast<std::uint64_t>(rgb.cols), static_cast<std::uint64_t>(rgb.rows),
             rgb.data, heat.data, rgb.total() * 3, options.min_face_factor, 0);
  Rendered rendered;
  rendered.scan_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  cv::cvtColor(heat, heat, cv::COLOR_RGB2BGR);
  if (options.overlay)
    cv::addWeighted(bgr, 1.0 - *options.overlay, heat, *options.overlay, 0.0, heat);
  if (options.side_by_side) {
    cv::hconcat(bgr, heat, rendered.image);
  } else {
    rendered.image = heat;
  }
  return rendered;
}

}  // namespace lumiscope::tool
