/*
 * Turns the benchmark photo into a tightly packed RGB image of the requested size, and cascade
 * file names into loaded classifiers. A photo or cascade that cannot be read prints a message and
 * exits with status 1, so callers have no error to check.
 */
#include "frames.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <variant>

namespace lumiscope::bench {

RgbImage photo(std::uint32_t width, std::uint32_t height) {
  cv::Mat bgr = cv::imread(LUMISCOPE_BENCH_PHOTO, cv::IMREAD_COLOR);
  if (bgr.empty()) {
    std::fprintf(stderr, "cannot read %s\n", LUMISCOPE_BENCH_PHOTO);
    std::exit(1);
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  if (rgb.cols != static_cast<int>(width) || rgb.rows != static_cast<int>(height)) {
    cv::Mat resized;
    cv::resize(rgb, resized, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0,
               cv::INTER_CUBIC);
    rgb = resized;
  }
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  // Copies row by row because a cv::Mat may pad its rows, while the image has no gaps: at width
  // 640, row 2 starts at byte 3840.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(image.pixels.data() + std::size_t{y} * width * 3, rgb.ptr(static_cast<int>(y)),
                std::size_t{width} * 3);
  }
  return image;
}

std::string cascade_path(const std::string &name) {
  return std::string(LUMISCOPE_BENCH_CASCADE_DIR) + "/" + name;
}

HaarClassifier load_cascade(const std::string &name) {
  auto loaded = HaarClassifier::from_xml(cascade_path(name));
  if (auto *error = std::get_if<CascadeError>(&loaded)) {
    std::fprintf(stderr, "cannot load %s: %s\n", name.c_str(), error->message.c_str());
    std::exit(1);
  }
  return std::get<HaarClassifier>(std::move(loaded));
}

}  // namespace lumiscope::bench
