// What each view of lumiscope_scan costs over the heatmap alone: the export called in a loop, as a
// host calls it, on the bundled photo (scaled) with the stock face and eye cascades, one thread.
// Prints the median time of each set of views and its ratio to the heatmap alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "lumiscope.h"

namespace {

// Odd, so that the sorted times have a true middle: with 9 rounds, index 4 has four times on
// either side.
constexpr int kRounds = 9;

// Runs the same scan kRounds times and returns the middle time in milliseconds, which a few rounds
// slowed by other work on the machine barely move. A failed scan ends the whole process, so no
// time is ever returned for it.
double median_ms(const HaarClassifier *cascade, const lumiscope_frame &frame,
                 lumiscope_scan_options options) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    lumiscope_scan_result result{};
    result.size = sizeof result;
    const auto start = std::chrono::steady_clock::now();
    const int status = lumiscope_scan(cascade, &frame, &options, &result);
    // The clock stops before the status check and the release of the result, so neither counts
    // towards the view's time.
    const auto end = std::chrono::steady_clock::now();
    if (status != LUMISCOPE_OK) {
      std::fprintf(stderr, "scan failed: %s\n", result.message);
      std::exit(1);
    }
    lumiscope_scan_result_free(&result);
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const cv::Mat photo = cv::imread(LUMISCOPE_BENCH_PHOTO, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "cannot read %s\n", LUMISCOPE_BENCH_PHOTO);
    return 1;
  }
  struct View {
    const char *name;
    std::uint32_t bits;
  };
  // The heatmap alone must stay first: the loop below takes the first time it measures as the base
  // of the row's ratios.
  const View views[] = {
      {"heatmap", LUMISCOPE_VIEW_HEATMAP},
      {"+drawing", LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_DRAWING},
      {"+work", LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_WORK},
      {"+windows", LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_WINDOWS},
      {"+detections", LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_DETECTIONS},
      {"detections", LUMISCOPE_VIEW_DETECTIONS},
      {"all", LUMISCOPE_VIEW_ALL},
  };
  std::printf("views of lumiscope_scan, 1 thread, median of %d (ratio to the heatmap alone)\n",
              kRounds);
  std::printf("%-34s", "cascade, frame, factor");
  for (const View &v : views) std::printf(" %16s", v.name);
  std::printf("\n");
  for (const char *name : {"haarcascade_frontalface_default.xml", "haarcascade_eye.xml"}) {
    const std::string path = std::string(LUMISCOPE_BENCH_CASCADE_DIR) + "/" + name;
    char error[256];
    HaarClassifier *cascade = lumiscope_classifier_load(path.c_str(), error, sizeof error);
    if (!cascade) {
      std::fprintf(stderr, "%s\n", error);
      return 1;
    }
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)}) {
      cv::Mat scaled, rgb;
      // Both sizes are made from the photo without keeping its proportions: 640 x 480 is 4:3, 1280
      // x 720 is 16:9.
      cv::resize(photo, scaled, size, 0, 0, cv::INTER_AREA);
      cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
      // The frame points into rgb's pixels and takes its row stride in bytes, so rgb must stay
      // alive and unchanged until the last scan of this size.
      const lumiscope_frame frame{static_cast<std::uint32_t>(rgb.cols),
                                  static_cast<std::uint32_t>(rgb.rows), rgb.data, rgb.step,
                                  LUMISCOPE_PIXELS_RGB};
      for (const std::uint32_t factor : {8u, 20u}) {
        lumiscope_scan_options options;
        lumiscope_scan_options_init(&options);
        options.min_face_factor = factor;
        options.threads = 1;
        char label[64];
        // Skips the 12 characters of "haarcascade_" and keeps at most 20 of the rest, so the first
        // name prints as "frontalface_default." and the second as "eye.xml".
        std::snprintf(label, sizeof label, "%.20s %dx%d %u", name + 12, rgb.cols, rgb.rows, factor);
        std::printf("%-34s", label);
        double base = 0;
        for (const View &v : views) {
          options.views = v.bits;
          const double ms = median_ms(cascade, frame, options);
          // Zero means no time taken yet in this row, so the first view sets the base and prints
          // 1.000.
          if (base == 0) base = ms;
          std::printf(" %8.1fms %5.3f", ms, ms / base);
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
    lumiscope_classifier_free(cascade);
  }
  return 0;
}
