// Detector mode against its oracle: lumiscope_scan(mode detector) through the export, with the
// detections view alone and with the heatmap view, beside cv::CascadeClassifier::detectMultiScale
// (minNeighbors 0), on the same frame and cascade, on one thread and on 15 (lumiscope's `threads`
// option, cv::setNumThreads for OpenCV). Prints each time as the median of several runs and as a
// ratio to OpenCV's, from this one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "lumiscope.h"

namespace {

// Times each call to work on its own and returns the middle of the sorted times, so one slow run
// barely shifts the result. With 9 runs that is index 4, the fifth smallest; an even count gives
// the upper of the two middle values. runs must be at least 1, because an empty vector has no
// element to return.
double median_ms(int runs, const std::function<void()> &work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const std::string cascade =
      std::string(LUMISCOPE_BENCH_CASCADE_DIR) + "/haarcascade_frontalface_default.xml";
  const cv::Mat bgr = cv::imread(LUMISCOPE_BENCH_PHOTO, cv::IMREAD_COLOR);
  if (bgr.empty()) {
    std::fprintf(stderr, "cannot read %s\n", LUMISCOPE_BENCH_PHOTO);
    return 1;
  }
  cv::Mat rgb;
  // imread delivers blue first, while the frame below is declared as RGB. OpenCV's detector is
  // given the unconverted bgr.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  char error[256];
  HaarClassifier *handle = lumiscope_classifier_load(cascade.c_str(), error, sizeof error);
  if (!handle) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  cv::CascadeClassifier opencv(cascade);
  // Holds a bare pointer into rgb, so rgb must stay alive and keep its buffer until the last scan.
  const lumiscope_frame frame{std::uint32_t(rgb.cols), std::uint32_t(rgb.rows), rgb.data, 0,
                              LUMISCOPE_PIXELS_RGB};
  std::printf("detector mode, %d x %d, frontalface_default (median of 9 runs)\n", rgb.cols,
              rgb.rows);
  std::printf("%-8s %-8s %12s %16s %8s %14s %8s\n", "threads", "factor", "opencv ms",
              "detections ms", "ratio", "heatmap ms", "ratio");
  for (unsigned threads : {1u, 15u}) {
    cv::setNumThreads(int(threads));
    for (std::uint32_t factor : {4u, 8u, 20u}) {
      // The side of OpenCV's minSize is the frame height divided by the factor, truncated: 480
      // rows give 120, 60 and 24 pixels.
      const int m = rgb.rows / int(factor);
      std::vector<cv::Rect> found;
      const double theirs =
          median_ms(9, [&] { opencv.detectMultiScale(bgr, found, 1.2, 0, 0, cv::Size(m, m)); });
      const auto ours = [&](std::uint32_t views) {
        // Each timed run includes setting up the options and freeing the result, not just the
        // scan; freeing inside the run also keeps results from piling up over the nine.
        return median_ms(9, [&] {
          lumiscope_scan_options o;
          lumiscope_scan_options_init(&o, sizeof o);
          o.mode = LUMISCOPE_MODE_DETECTOR;
          o.min_face_factor = factor;
          o.views = views;
          o.threads = threads;
          lumiscope_scan_result result{};
          result.size = sizeof result;
          if (lumiscope_scan(handle, &frame, &o, &result) != LUMISCOPE_OK) {
            std::fprintf(stderr, "%s\n", result.message);
          }
          lumiscope_scan_result_free(&result);
        });
      };
      const double detections = ours(LUMISCOPE_VIEW_DETECTIONS);
      const double heatmap = ours(LUMISCOPE_VIEW_DETECTIONS | LUMISCOPE_VIEW_HEATMAP);
      // A ratio below 1 means less time than OpenCV: 6 ms against 12 ms prints 0.50x.
      std::printf("%-8u %-8u %12.2f %16.2f %7.2fx %14.2f %7.2fx\n", threads, factor, theirs,
                  detections, detections / theirs, heatmap, heatmap / theirs);
    }
  }
  lumiscope_classifier_free(handle);
  return 0;
}
