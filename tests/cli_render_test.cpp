// lumiscope_render against the tool's own pictures: for each view the tool draws, the export
// given the same scan draws the same bytes (the tool's picture read back from its PNG).
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "lumiscope.h"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

using cli_testing::lumiscope_cli;
using testing::RunResult;
using testing::TempDir;

// Owns the classifier for one test case: loaded on construction and freed when the case's scope
// ends, including when a failed ASSERT leaves the test early.
struct Handle {
  explicit Handle(const std::string &path) {
    char message[512];
    haar = lumiscope_classifier_load(path.c_str(), message, sizeof message);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor cannot
    // do that. A failed load is therefore recorded with its message, and the test body carries on.
    EXPECT_NE(haar, nullptr) << message;
  }
  ~Handle() { lumiscope_classifier_free(haar); }
  HaarClassifier *haar = nullptr;
};

// One picture described twice: args for the tool, the other fields for the library. The two halves
// must agree, or the comparison is between different pictures. Cases are filled by position, so a
// field added in the middle shifts the values after it.
struct PictureCase {
  std::string image, cascade;
  std::vector<std::string> args;  // the tool's, after input and output
  // The same scan and picture through the library.
  std::uint32_t factor, mode, view, colormap;
  // A case that stops after colormap keeps these defaults: no range, zero for both minimums and an
  // overlay of 1.0. To reach a later field, the ones before it are spelled out.
  bool use_range = false;
  std::int64_t range_min = 0, range_max = 0;
  std::uint32_t min_neighbors = 0, min_window = 0;
  double overlay = 1.0;
};

const std::string face = "haarcascade_frontalface_default.xml";
const std::string astronaut = "golden/astronaut-320x240.png";
const std::string coffee = "golden/coffee-160x120.png";
// Its shorter side of 480 pixels outlines the detections two pixels wide.
const std::string astronaut_480 = "golden/astronaut-640x480.png";

TEST(CliRender, TheExportDrawsTheToolsPicturesByteForByte) {
  // In the numeric columns, mode 1 pairs with "--mode detector", and colormaps 1, 2 and 3 pair
  // with viridis, nipy-spectral and binary. For example, "--window-sizes 40:" ends its case with
  // false, 0, 0, 0, 40, which puts 40 in min_window.
  const std::vector<PictureCase> cases = {
      {astronaut, face, {"--min-face-factor", "8"}, 8, 0, LUMISCOPE_RENDER_HEATMAP, 0},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "drawing", "--colormap", "viridis"},
       8,
       0,
       LUMISCOPE_RENDER_DRAWING,
       1},
      {coffee,
       "haarcascade_eye.xml",
       {"--min-face-factor", "3", "--range", "-2000:6000"},
       3,
       0,
       LUMISCOPE_RENDER_HEATMAP,
       0,
       true,
       -2000,
       6000},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "work", "--colormap", "binary"},
       8,
       0,
       LUMISCOPE_RENDER_WORK,
       3},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "work", "--range", "0:9000", "--mode", "detector"},
       8,
       1,
       LUMISCOPE_RENDER_WORK,
       0,
       true,
       0,
       9000},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "stages", "--colormap", "binary"},
       8,
       0,
       LUMISCOPE_RENDER_STAGES,
       3},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "stages", "--window-sizes", "40:", "--colormap",
        "nipy-spectral"},
       8,
       0,
       LUMISCOPE_RENDER_STAGES,
       2,
       false,
       0,
       0,
       0,
       40},
      {coffee,
       "haarcascade_eye.xml",
       {"--min-face-factor", "3", "--view", "stages", "--colormap", "binary", "--mode", "detector"},
       3,
       1,
       LUMISCOPE_RENDER_STAGES,
       3},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "stages", "--mode", "detector"},
       8,
       1,
       LUMISCOPE_RENDER_STAGES,
       0},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "drawing", "--mode", "detector"},
       8,
       1,
       LUMISCOPE_RENDER_DRAWING,
       0},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "detections", "--mode", "detector", "--colormap",
        "viridis"},
       8,
       1,
       LUMISCOPE_RENDER_DETECTIONS,
       1},
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "detections", "--mode", "detector", "--min-neighbors",
        "3"},
       8,
       1,
       LUMISCOPE_RENDER_DETECTIONS,
       0,
       false,
       0,
       0,
       3},
      // Boxes wider than a pixel, inside their rectangles as the library draws them (the tool
      // once drew them centred on the rectangle's edge).
      {astronaut_480,
       face,
       {"--min-face-factor", "8", "--view", "detections", "--mode", "detector"},
       8,
       1,
       LUMISCOPE_RENDER_DETECTIONS,
       0},
      // The overlay is the library's too, for a view and for the detections.
      {astronaut,
       face,
       {"--min-face-factor", "8", "--view", "work", "--overlay", "0.7"},
       8,
       0,
       LUMISCOPE_RENDER_WORK,
       0,
       false,
       0,
       0,
       0,
       0,
       0.7},
      {astronaut_480,
       face,
       {"--min-face-factor", "8", "--view", "detections", "--mode", "detector", "--overlay", "0.35",
        "--colormap", "viridis"},
       8,
       1,
       LUMISCOPE_RENDER_DETECTIONS,
       1,
       false,
       0,
       0,
       0,
       0,
       0.35},
  };
  for (const PictureCase &c : cases) {
    std::string trace = c.image;
    for (const std::string &arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    // A new directory for each case, so out.png cannot be left over from the one before.
    TempDir dir;
    const std::string input = testing::data_path(c.image);
    std::vector<std::string> args = {input, "-o", dir.file("out.png"), "--cascade",
                                     testing::cascade_path(c.cascade)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const cv::Mat tool = cv::imread(dir.file("out.png"), cv::IMREAD_COLOR);
    const cv::Mat bgr = cv::imread(input, cv::IMREAD_COLOR);
    ASSERT_FALSE(tool.empty());
    // cv::norm throws on pictures of different sizes, so a mismatch is reported here first.
    ASSERT_EQ(tool.size(), bgr.size());

    const Handle handle(testing::cascade_path(c.cascade));
    lumiscope_scan_options o;
    // Fills in the defaults, so it has to come before the case's own values are set.
    lumiscope_scan_options_init(&o, sizeof o);
    o.min_face_factor = c.factor;
    o.mode = c.mode;
    o.colormap = c.colormap;
    o.min_neighbors = c.min_neighbors;
    o.min_window = c.min_window;
    // The same scan setup serves whichever view the case draws.
    o.views = LUMISCOPE_VIEW_ALL;
    // The frame points into bgr's pixels without copying them, so bgr must outlive both the scan
    // and the render. The step gives the bytes from one row to the next.
    const lumiscope_frame frame = {static_cast<std::uint32_t>(bgr.cols),
                                   static_cast<std::uint32_t>(bgr.rows), bgr.data, bgr.step,
                                   LUMISCOPE_PIXELS_BGR};
    lumiscope_scan_result result{};
    result.size = sizeof result;
    ASSERT_EQ(lumiscope_scan(handle.haar, &frame, &o, &result), LUMISCOPE_OK) << result.message;
    // Without a detection, the two pictures could agree without a single box having been compared.
    if (c.view == LUMISCOPE_RENDER_DETECTIONS) {
      EXPECT_GT(result.detection_count, 0u);
    }

    lumiscope_render_options r;
    lumiscope_render_options_init(&r, sizeof r);
    r.view = c.view;
    r.colormap = c.colormap;
    r.use_range = c.use_range;
    r.range_min = c.range_min;
    r.range_max = c.range_max;
    r.overlay = c.overlay;
    r.format = LUMISCOPE_PIXELS_BGR;
    // The starting colour is an unlikely one, so pixels the render leaves unwritten show up as a
    // difference. The render call takes no row stride; a newly allocated Mat has its rows packed,
    // 3 * 320 = 960 bytes each for a 320-pixel picture.
    cv::Mat drawn(bgr.size(), CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_EQ(lumiscope_render(&result, &frame, &r, drawn.data), LUMISCOPE_OK);
    // NORM_INF is the largest difference in any channel of any pixel, so a single value off by one
    // gives 1 and fails.
    EXPECT_EQ(cv::norm(drawn, tool, cv::NORM_INF), 0.0);
    // Freed only after the render, which reads the result.
    lumiscope_scan_result_free(&result);
  }
}

}  // namespace
}  // namespace lumiscope
