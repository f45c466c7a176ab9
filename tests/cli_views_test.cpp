// The tool's views, colour maps, drawn stages and window sizes against what lumiscope_scan gives
// for the same options (the heatmap byte for byte, the other views through the mappings the
// tool's help states, computed here from the library's raw views), its refusals, and
// `lumiscope inspect`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "lumiscope.h"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

namespace fs = std::filesystem;
using cli_testing::lines_of;
using cli_testing::lumiscope_cli;
using testing::RunResult;
using testing::TempDir;

// Runs the tool as a separate process, makes the same scan in-process through the library, and
// compares the decoded PNG with a picture built from that scan. A Handle holds the cascade, a Scan
// holds one result, and expected_picture or boxed turns the result into pixels for difference to
// check. The options are therefore written twice, as argument strings and as fields of
// lumiscope_scan_options, and both must change together. The inspect tests instead parse the
// printed tables with rows_after and check them against known counts or a Scan's passes. The
// preview test compares two runs of the tool with each other.
const std::string photo_path = testing::data_path("golden/astronaut-320x240.png");
const std::string face_cascade = testing::cascade_path("haarcascade_frontalface_default.xml");

// One stage of one stump on a left-against-right edge of an 8 x 8 window: on the photo it
// accepts some windows and rejects the others.
const char *const edge_cascade = R"(<?xml version="1.0"?>
<opencv_storage>
<cascade>
  <stageType>BOOST</stageType>
  <featureType>HAAR</featureType>
  <height>8</height>
  <width>8</width>
  <stageParams><maxWeakCount>1</maxWeakCount></stageParams>
  <featureParams><maxCatCount>0</maxCatCount></featureParams>
  <stageNum>1</stageNum>
  <stages>
    <_>
      <maxWeakCount>1</maxWeakCount>
      <stageThreshold>0.</stageThreshold>
      <weakClassifiers>
        <_>
          <internalNodes>0 -1 0 1500.</internalNodes>
          <leafValues>-1. 1.</leafValues></_></weakClassifiers></_></stages>
  <features>
    <_><rects><_>0 0 8 8 -1.</_><_>0 0 4 8 2.</_></rects></_></features>
</cascade>
</opencv_storage>
)";

// Owns one loaded classifier from construction to destruction. The tests declare it before the
// Scans that use its pointer, so it is destroyed after them. A failed load is recorded with
// EXPECT, because the fatal ASSERT macros return from the enclosing function and cannot be used in
// a constructor.
struct Handle {
  explicit Handle(const std::string &path) {
    char message[512];
    // The library writes its reason into message. The streamed text is evaluated only when the
    // expectation fails, so the buffer needs no initial value for the successful case.
    haar = lumiscope_classifier_load(path.c_str(), message, sizeof message);
    EXPECT_NE(haar, nullptr) << message;
  }
  ~Handle() { lumiscope_classifier_free(haar); }
  HaarClassifier *haar = nullptr;
};

// lumiscope_scan on a BGR picture, as the tool scans.
struct Scan {
  // The frame borrows the pixels of bgr instead of copying them, and bgr.step gives the distance
  // between rows, which may be more than 3 * cols. A caller must test status before it reads the
  // result's arrays.
  Scan(const HaarClassifier *haar, const cv::Mat &bgr, const lumiscope_scan_options &options) {
    const lumiscope_frame frame = {static_cast<std::uint32_t>(bgr.cols),
                                   static_cast<std::uint32_t>(bgr.rows), bgr.data, bgr.step,
                                   LUMISCOPE_PIXELS_BGR};
    // The result starts zeroed by its member initialiser and states its own size before the call.
    r.size = sizeof r;
    status = lumiscope_scan(haar, &frame, &options, &r);
  }
  // Runs for refused scans as well, so text wanted from r.message has to be copied out while the
  // Scan is still alive.
  ~Scan() { lumiscope_scan_result_free(&r); }
  lumiscope_scan_result r{};
  int status = -1;
};

// Starts from the library's own defaults, so a test sets only the fields that its command line
// changes. The overrides have to follow the init call, which fills the struct. Asking for all
// views lets one scan serve as the reference for whichever view the tool drew.
lumiscope_scan_options default_options(std::uint32_t factor) {
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  o.min_face_factor = factor;
  o.views = LUMISCOPE_VIEW_ALL;
  return o;
}

// Grey levels coloured by the library's table of a colour map, as BGR.
cv::Mat coloured(const std::vector<int> &levels, cv::Size size, std::uint32_t colormap) {
  // The table holds 256 RGB triples, 768 bytes, so every level must lie in 0 to 255 and levels
  // must hold one entry per pixel, row after row.
  std::uint8_t table[768];
  EXPECT_EQ(lumiscope_colormap_table(colormap, table), LUMISCOPE_OK);
  cv::Mat bgr(size, CV_8UC3);
  for (int j = 0; j < size.height; ++j) {
    for (int i = 0; i < size.width; ++i) {
      // Level 255 starts at byte 765 and takes bytes 765 to 767. The triple is stored as red,
      // green, blue and is reversed here, since OpenCV keeps blue first.
      const std::uint8_t *rgb = table + 3 * levels[static_cast<std::size_t>(j) * size.width + i];
      bgr.at<cv::Vec3b>(j, i) = {rgb[2], rgb[1], rgb[0]};
    }
  }
  return bgr;
}

// The inner Mat is only a header over r.heatmap, read as tightly packed RGB rows. The conversion
// writes into a buffer of its own, so the returned picture stays valid after the scan result is
// freed.
cv::Mat heatmap_bgr(const lumiscope_scan_result &r) {
  cv::Mat bgr;
  cv::cvtColor(cv::Mat(static_cast<int>(r.height), static_cast<int>(r.width), CV_8UC3, r.heatmap),
               bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// drawing: the library's normalisation, (v - min) / ceil((max - min) / 256) (divisor 1 when
// that is not above 1).
std::vector<int> drawing_levels(const lumiscope_scan_result &r) {
  // The subtraction is done in 64 bits so that a very negative minimum with a large maximum cannot
  // overflow.
  const std::int64_t span = std::int64_t{r.drawing_max} - r.drawing_min;
  // Adding 255 before the division rounds it up. A span of 1000 gives 1255 / 256 = 4, so the
  // largest value gets level 250. A span of 512 gives divisor 2 and a top level of 256, which the
  // min below brings down to 255. A flat drawing has span 0 and divisor 1, so all its levels are
  // 0.
  const std::int64_t divisor = span > 256 ? (span + 255) / 256 : 1;
  std::vector<int> levels;
  for (std::size_t k = 0; k < std::size_t{r.width} * r.height; ++k) {
    levels.push_back(static_cast<int>(
        std::min<std::int64_t>(255, (r.drawing[k] - std::int64_t{r.drawing_min}) / divisor)));
  }
  return levels;
}

// work: 255 * w / max, rounded down.
std::vector<int> work_levels(const lumiscope_scan_result &r) {
  const std::size_t n = std::size_t{r.width} * r.height;
  // Taken over the whole frame, so the busiest pixel gets exactly 255. With a maximum of 200, a
  // pixel of 50 gets 12750 / 200 = 63.
  const std::uint64_t max = *std::max_element(r.work, r.work + n);
  std::vector<int> levels;
  for (std::size_t k = 0; k < n; ++k) {
    // When no window was evaluated the maximum is 0. The picture is then level 0 throughout and
    // the division is skipped.
    levels.push_back(max == 0 ? 0 : static_cast<int>(r.work[k] * 255 / max));
  }
  return levels;
}

// stages: per frame pixel, the most stages passed by any window of the first pass whose model
// window holds the resampled pixel the frame pixel folds from (trunc(i / scale)), each window
// visited on its own; then 255 * s / stage count, rounded down.
std::vector<int> stages_levels(const lumiscope_scan_result &r) {
  const lumiscope_pass &p = r.passes[0];
  // Inverts the relation columns = resampled width - model width: 100 resampled columns and 76
  // window columns mean a model 24 wide. The last window then starts at 75 and ends at 98, so
  // resampled column 99 lies in no window. Rows work the same way.
  const std::uint32_t model_w = p.resampled_width - p.columns;
  const std::uint32_t model_h = p.resampled_height - p.rows;
  // Frame pixels that no window holds keep this 0 and end up at level 0.
  std::vector<std::uint32_t> most(std::size_t{r.width} * r.height, 0);
  for (std::uint32_t y = 0; y < p.rows; ++y) {
    for (std::uint32_t x = 0; x < p.columns; ++x) {
      const std::uint32_t s = p.stages[y * p.columns + x];
      for (std::uint32_t j = 0; j < r.height; ++j) {
        // At scale 1.5, frame row 10 folds from resampled row 6, since 10 / 1.5 = 6.67 is cut
        // down. That row belongs to the windows whose top y satisfies y <= 6 < y + model_h.
        const auto u = static_cast<std::uint32_t>(j / p.scale);
        if (u < y || u >= y + model_h) continue;
        for (std::uint32_t i = 0; i < r.width; ++i) {
          const auto t = static_cast<std::uint32_t>(i / p.scale);
          if (t >= x && t < x + model_w) {
            std::uint32_t &m = most[std::size_t{j} * r.width + i];
            m = std::max(m, s);
          }
        }
      }
    }
  }
  std::vector<int> levels;
  // With 25 stages, 12 passed stages give 3060 / 25 = 122, and only a window that passed all 25
  // reaches 255. The stage count must not be 0.
  for (const std::uint32_t s : most) levels.push_back(static_cast<int>(s * 255 / r.stage_count));
  return levels;
}

// detections: the frame with each accepted window's edge pixels in the colour map's level 255.
cv::Mat boxed(const cv::Mat &frame, const lumiscope_scan_result &r, std::uint32_t colormap) {
  std::uint8_t table[768];
  EXPECT_EQ(lumiscope_colormap_table(colormap, table), LUMISCOPE_OK);
  // The last triple of the table, read backwards to give blue, green, red.
  const cv::Vec3b top = {table[767], table[766], table[765]};
  // The boxes go onto a copy, because the callers use the same photo again for later scans and
  // comparisons.
  cv::Mat out = frame.clone();
  for (std::size_t k = 0; k < r.detection_count; ++k) {
    const lumiscope_detection &d = r.detections[k];
    for (std::uint32_t y = d.y; y < d.y + d.height; ++y) {
      for (std::uint32_t x = d.x; x < d.x + d.width; ++x) {
        // The far edges are the last pixels inside the rectangle: x = 10 with width 20 marks
        // columns 10 and 29. All boxes share one colour, so where they overlap the order of
        // drawing makes no difference. The rectangles must lie within the frame, as the pixel
        // access does not clip them.
        const bool edge = x == d.x || y == d.y || x == d.x + d.width - 1 || y == d.y + d.height - 1;
        if (edge) out.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x)) = top;
      }
    }
  }
  return out;
}

// The views that can be computed from the scan result alone. Detections are left to boxed, which
// also needs the frame's pixels.
enum class Expect { Heatmap, Drawing, Work, Stages };

// Sends the raw view through its level function and then through the colour table. The heatmap
// takes no notice of colormap, since the library has already coloured it with the map set in the
// scan's options.
cv::Mat expected_picture(Expect view, const lumiscope_scan_result &r, std::uint32_t colormap) {
  const cv::Size size(static_cast<int>(r.width), static_cast<int>(r.height));
  switch (view) {
    case Expect::Heatmap:
      return heatmap_bgr(r);
    case Expect::Drawing:
      return coloured(drawing_levels(r), size, colormap);
    case Expect::Work:
      return coloured(work_levels(r), size, colormap);
    case Expect::Stages:
      return coloured(stages_levels(r), size, colormap);
  }
  // Reached by none of the four enumerators. An empty picture would differ in size from the tool's
  // output and fail the comparison.
  return {};
}

// The largest difference in any single channel, so 0 means that all bytes match. Pictures of
// different size or type give -1, as does an image that could not be read against one that could.
// Because -1 is neither 0 nor above 0, it fails the tests that want equality and also those that
// want a difference.
double difference(const cv::Mat &a, const cv::Mat &b) {
  if (a.size() != b.size() || a.type() != b.type()) return -1;
  return cv::norm(a, b, cv::NORM_INF);
}

// One command line and its equivalent for the library. The args are appended to the common ones,
// and set makes the same changes to fresh default options. If the two disagree, the reference
// picture is made for other options than the tool was given.
struct ViewCase {
  std::vector<std::string> args;  // after the input and the output
  Expect view;
  std::function<void(lumiscope_scan_options &)> set;
};

// Between them the cases cover both spellings of nipy-spectral, the --view=drawing form, and
// ranges with either side left out. A side left out has no matching field in the lambda, so the
// library's default for it stands.
const std::vector<ViewCase> view_cases = {
    {{}, Expect::Heatmap, [](auto &) {}},
    {{"--view", "heatmap", "--colormap", "viridis", "--stages", "2:6"},
     Expect::Heatmap,
     [](auto &o) {
       o.colormap = LUMISCOPE_COLORMAP_VIRIDIS;
       // The end is exclusive: 2:6 covers stages 2 to 5.
       o.first_stage = 2;
       o.end_stage = 6;
     }},
    {{"--view", "drawing", "--colormap", "nipy-spectral"},
     Expect::Drawing,
     [](auto &o) { o.colormap = LUMISCOPE_COLORMAP_NIPY_SPECTRAL; }},
    {{"--view", "work", "--colormap", "nipy_spectral"},
     Expect::Work,
     [](auto &o) { o.colormap = LUMISCOPE_COLORMAP_NIPY_SPECTRAL; }},
    {{"--view=drawing", "--stages", "3:", "--window-sizes", "30:60"},
     Expect::Drawing,
     [](auto &o) {
       o.first_stage = 3;
       o.min_window = 30;
       o.max_window = 60;
     }},
    {{"--view", "work", "--colormap", "binary"},
     Expect::Work,
     [](auto &o) { o.colormap = LUMISCOPE_COLORMAP_BINARY; }},
    {{"--view", "work", "--window-sizes", ":50", "--stages", ":1"},
     Expect::Work,
     [](auto &o) {
       // The work view does not depend on --stages, so the tool warns about it here. The run still
       // exits with 0, because the case does not pass --strict.
       o.max_window = 50;
       o.end_stage = 1;
     }},
    {{"--view", "stages"}, Expect::Stages, [](auto &) {}},
    {{"--view", "stages", "--window-sizes", "40:", "--colormap", "viridis"},
     Expect::Stages,
     [](auto &o) {
       o.min_window = 40;
       o.colormap = LUMISCOPE_COLORMAP_VIRIDIS;
     }},
};

TEST(CliViews, EachViewIsTheLibrarysViewThroughItsDocumentedMapping) {
  TempDir dir;
  const Handle cascade(face_cascade);
  const cv::Mat photo = cv::imread(photo_path);
  for (const ViewCase &c : view_cases) {
    std::string name;
    for (const std::string &a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {photo_path, "-o", dir.file("out.png"), "--min-face-factor",
                                     "8"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Built anew for each case, so that no field set by an earlier case carries over.
    lumiscope_scan_options o = default_options(8);
    c.set(o);
    const Scan scan(cascade.haar, photo, o);
    // Fatal, because the code below reads the result's arrays.
    ASSERT_EQ(scan.status, LUMISCOPE_OK) << scan.r.message;
    const cv::Mat expected = expected_picture(c.view, scan.r, o.colormap);
    EXPECT_EQ(difference(cv::imread(dir.file("out.png")), expected), 0);
    // The drawing view is the library's heatmap too, for every colour map and option.
    if (c.view == Expect::Drawing) {
      // Ties this file's own normalisation to the library's. The expected picture was computed
      // from the raw drawing values, while the heatmap was coloured inside the library.
      EXPECT_EQ(difference(expected, heatmap_bgr(scan.r)), 0);
    }
    // A picture that shows something: more than one colour.
    cv::Mat grey;
    // Two flat pictures would match without proving anything, so the expected one must hold at
    // least two grey levels.
    cv::cvtColor(expected, grey, cv::COLOR_BGR2GRAY);
    double low = 0, high = 0;
    cv::minMaxLoc(grey, &low, &high);
    EXPECT_LT(low, high);
    if (c.view == Expect::Work) {
      const std::uint64_t max =
          *std::max_element(scan.r.work, scan.r.work + std::size_t{scan.r.width} * scan.r.height);
      // The searched text stops before any plural ending, so it fits a count of 1 and larger
      // counts alike.
      EXPECT_NE(run.err.find("work up to " + std::to_string(max) + " weak classifier"),
                std::string::npos)
          << run.err;
    }
  }
}

TEST(CliViews, TheOptionsChangeThePicture) {
  // Each option reaches the library: the pictures with and without it differ.
  TempDir dir;
  // Each call overwrites p.png, which is harmless because imread has already loaded the earlier
  // picture into memory. Failures inside are non-fatal, since a lambda that returns a value cannot
  // use ASSERT.
  auto picture = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {photo_path, "-o", dir.file("p.png"), "--min-face-factor", "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult run = lumiscope_cli(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return cv::imread(dir.file("p.png"));
  };
  const cv::Mat plain = picture({});
  for (const std::vector<std::string> &extra : {std::vector<std::string>{"--colormap", "viridis"},
                                                {"--stages", "0:2"},
                                                {"--window-sizes", "60:"}}) {
    // Above 0 also rules out the -1 for mismatched sizes, so the option has to change pixels
    // without changing the picture's dimensions.
    EXPECT_GT(difference(plain, picture(extra)), 0) << extra[0];
  }
}

TEST(CliViews, DetectionsAreTheAcceptedWindowsDrawnAsBoxes) {
  TempDir dir;
  const std::string xml = dir.write("edge.xml", edge_cascade);
  const Handle cascade(xml);
  const cv::Mat photo = cv::imread(photo_path);
  // Filled by the raw pass of the loop and compared in the grouped one, so false has to come
  // first.
  std::size_t raw_count = 0;
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped" : "raw");
    std::vector<std::string> args = {
        photo_path, "-o",     dir.file("boxes.png"), "--cascade", xml,          "--min-face-factor",
        "8",        "--view", "detections",          "--legend",  "--colormap", "viridis"};
    lumiscope_scan_options o = default_options(8);
    o.colormap = LUMISCOPE_COLORMAP_VIRIDIS;
    if (grouped) {
      args.insert(args.end(), {"--min-neighbors", "3", "--group-eps", "0.3"});
      // These repeat the two arguments inserted above. Grouping must leave fewer boxes than the
      // raw pass counted, which shows that it had an effect.
      o.min_neighbors = 3;
      o.group_eps = 0.3;
    }
    const RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Scan scan(cascade.haar, photo, o);
    ASSERT_EQ(scan.status, LUMISCOPE_OK) << scan.r.message;
    // Without any box the expected picture would be the plain photo, and the comparison would say
    // nothing about drawing.
    ASSERT_GT(scan.r.detection_count, 0u);
    if (!grouped) raw_count = scan.r.detection_count;
    if (grouped) {
      EXPECT_LT(scan.r.detection_count, raw_count);
    }
    // The plural is part of the searched text, so this relies on both passes finding more than one
    // detection.
    EXPECT_NE(run.err.find(", " + std::to_string(scan.r.detection_count) + " detections"),
              std::string::npos)
        << run.err;
    // No colour bar: the picture is the frame's size.
    EXPECT_EQ(difference(cv::imread(dir.file("boxes.png")), boxed(photo, scan.r, o.colormap)), 0);
  }
}

TEST(CliViews, DetectorModeDrawsOpenCvsDetections) {
  // The stock face cascade under the detector's evaluation finds the face of the photo.
  TempDir dir;
  const std::string xml = testing::cascade_path("haarcascade_frontalface_default.xml");
  const Handle cascade(xml);
  const cv::Mat photo = cv::imread(photo_path);
  const RunResult run = lumiscope_cli({photo_path, "-o", dir.file("faces.png"), "--min-face-factor",
                                       "4", "--mode", "detector", "--scale-factor", "1.1", "--view",
                                       "detections", "--min-neighbors", "3"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // No colour map is given on the command line, so boxed uses the library's default one through
  // o.colormap.
  lumiscope_scan_options o = default_options(4);
  o.mode = LUMISCOPE_MODE_DETECTOR;
  o.scale_factor = 1.1;
  o.min_neighbors = 3;
  const Scan scan(cascade.haar, photo, o);
  ASSERT_EQ(scan.status, LUMISCOPE_OK) << scan.r.message;
  ASSERT_GE(scan.r.detection_count, 1u);
  EXPECT_EQ(difference(cv::imread(dir.file("faces.png")), boxed(photo, scan.r, o.colormap)), 0);
  // The detector's settings belong to its mode.
  const RunResult stray = lumiscope_cli({photo_path, "-o", dir.file("x.png"), "--min-size", "30"});
  EXPECT_EQ(stray.exit_code, 2);
  EXPECT_NE(stray.err.find("--min-size sets the detector's scan: give it with --mode detector"),
            std::string::npos)
      << stray.err;
}

// detector mode's stages: per frame pixel, the most stages passed by a window of the first scale
// whose rectangle in the frame (at round(x * step * scale) in float, window_size wide and
// round(24 * scale) tall for the 24 x 24 face cascade, clipped) holds it; the cells the detector
// steps over are no windows. Each window visited on its own.
std::vector<std::uint32_t> detector_most_stages(const lumiscope_scan_result &r) {
  const lumiscope_pass &p = r.passes[0];
  // Turns a cell index into a resampled position. At scale 1.5 the step is 2, so cell 5 stands at
  // resampled 10 and at frame pixel 15. From scale 2 on, cells and resampled positions coincide.
  const int step = p.scale < 2 ? 2 : 1;
  // Narrowed to float before the products, because rounding the same product in double could put
  // an edge one pixel away.
  const float scale = static_cast<float>(p.scale);
  const int width = static_cast<int>(p.window_size);
  const int height = static_cast<int>(std::lrintf(24.0f * scale));
  std::vector<std::uint32_t> most(std::size_t{r.width} * r.height, 0);
  for (std::uint32_t y = 0; y < p.rows; ++y) {
    for (std::uint32_t x = 0; x < p.columns; ++x) {
      const std::uint32_t s = p.stages[y * p.columns + x];
      // The marker is not a number of passed stages, so it has to be dropped before it can enter
      // the maximum.
      if (s == LUMISCOPE_WINDOW_SKIPPED) continue;
      const int x0 = static_cast<int>(std::lrintf(static_cast<float>(x * step) * scale));
      const int y0 = static_cast<int>(std::lrintf(static_cast<float>(y * step) * scale));
      // Windows near the right and bottom edges can reach past the frame after rounding. The min
      // keeps the writes inside most.
      for (int j = y0; j < std::min(y0 + height, static_cast<int>(r.height)); ++j) {
        for (int i = x0; i < std::min(x0 + width, static_cast<int>(r.width)); ++i) {
          std::uint32_t &m = most[static_cast<std::size_t>(j) * r.width + i];
          m = std::max(m, s);
        }
      }
    }
  }
  return most;
}

TEST(CliViews, DetectorModesStagesViewLeavesOutTheCellsItStepsOver) {
  TempDir dir;
  const Handle cascade(face_cascade);
  const cv::Mat photo = cv::imread(photo_path);
  const RunResult run = lumiscope_cli({photo_path, "-o", dir.file("stages.png"), "--mode",
                                       "detector", "--view", "stages", "--min-face-factor", "8"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  lumiscope_scan_options o = default_options(8);
  o.mode = LUMISCOPE_MODE_DETECTOR;
  const Scan scan(cascade.haar, photo, o);
  ASSERT_EQ(scan.status, LUMISCOPE_OK) << scan.r.message;
  const lumiscope_pass &p = scan.r.passes[0];
  // A precondition of the test: at scale 2 or more the step is 1, and there would be no skipped
  // cells to leave out.
  ASSERT_LT(p.scale, 2.0);  // windows 2 pixels apart: every other cell is stepped over
  const std::size_t cells = std::size_t{p.columns} * p.rows;
  const auto skipped = std::count(p.stages, p.stages + cells, LUMISCOPE_WINDOW_SKIPPED);
  ASSERT_GT(skipped, 0);
  std::uint32_t true_most = 0;
  for (std::size_t k = 0; k < cells; ++k) {
    // The reference maximum is taken over real windows only and is compared below with both the
    // picture's data and the summary.
    if (p.stages[k] != LUMISCOPE_WINDOW_SKIPPED) true_most = std::max(true_most, p.stages[k]);
  }
  // No window may pass the whole cascade here. Otherwise the right maximum would already be the
  // stage count, and a skipped cell wrongly shown as a full pass could go unnoticed.
  ASSERT_LT(true_most, scan.r.stage_count);
  const std::vector<std::uint32_t> most = detector_most_stages(scan.r);
  std::vector<int> levels;
  // 25 is the stage count of the face cascade, so 10 passed stages give 2550 / 25 = 102.
  for (const std::uint32_t s : most) levels.push_back(static_cast<int>(s * 255 / 25));
  const cv::Mat expected = coloured(levels, photo.size(), LUMISCOPE_COLORMAP_PLASMA);
  EXPECT_EQ(difference(cv::imread(dir.file("stages.png")), expected), 0);
  // Checks the helper itself: the best window covers some frame pixel, so its count must survive
  // as the maximum, and no marker may have raised it.
  EXPECT_EQ(*std::max_element(most.begin(), most.end()), true_most);
  EXPECT_NE(run.err.find("up to " + std::to_string(true_most) + " of 25 stages passed"),
            std::string::npos)
      << run.err;
}

TEST(CliViews, TheSummarySaysWhatTheViewHas) {
  // The drawing's range for the views that show the drawing, the view's own values for the
  // others (in detector mode, which makes no drawing for them, and in the default mode).
  TempDir dir;
  const Handle cascade(face_cascade);
  const cv::Mat photo = cv::imread(photo_path);
  for (const std::string mode : {"specified", "detector"}) {
    lumiscope_scan_options o = default_options(8);
    o.mode = mode == "detector" ? LUMISCOPE_MODE_DETECTOR : LUMISCOPE_MODE_SPECIFIED;
    // The scan asks for all views in both modes, so the drawing's range and the detection count
    // are both available for the expected texts below.
    const Scan scan(cascade.haar, photo, o);
    ASSERT_EQ(scan.status, LUMISCOPE_OK) << scan.r.message;
    const std::string drawing = "frame, drawing " + std::to_string(scan.r.drawing_min) + " to " +
                                std::to_string(scan.r.drawing_max) + ", scan ";
    // Maps a view to a fragment its summary must contain. Only the drawing's range and the
    // detection count are pinned to numbers from the scan. The work and stages fragments stop
    // before their values.
    const std::map<std::string, std::string> said = {
        {"heatmap", drawing},
        {"drawing", drawing},
        {"work", "frame, work up to "},
        {"stages", "frame, up to "},
        {"detections", "frame, " + std::to_string(scan.r.detection_count) + " detection"}};
    for (const auto &[view, text] : said) {
      SCOPED_TRACE(mode + " " + view);
      const RunResult run = lumiscope_cli({photo_path, "-o", dir.file("v.png"), "--mode", mode,
                                           "--view", view, "--min-face-factor", "8"});
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
      // For the other three views the word must be absent from all of stderr, so neither a range
      // nor a warning may mention a drawing.
      if (view != "heatmap" && view != "drawing") {
        EXPECT_EQ(run.err.find("drawing"), std::string::npos) << run.err;
      }
    }
  }
}

TEST(CliViews, OptionsThatCannotTakeEffectWarnOnceAndFailUnderStrict) {
  const std::string upperbody = testing::cascade_path("haarcascade_upperbody.xml");
  // The warning text is compared as a prefix, so an entry may stop early where the rest of the
  // line does not matter.
  struct Case {
    std::vector<std::string> args;
    std::string warning;  // the line after "lumiscope: warning: "
  } cases[] = {
      {{"--stages", "30:40"},
       "--stages 30:40 draws nothing: the cascade has 25 stages (0 to 24), so the picture is "
       "flat"},
      {{"--view", "drawing", "--stages", "25:"}, "--stages 25: draws nothing"},
      {{"--stages", "3:3"}, "--stages 3:3 draws nothing: it holds no stage"},
      {{"--view", "work", "--stages", "2:5"},
       "--stages chooses the stages that draw, which --view work does not show"},
      {{"--view", "detections", "--stages", ":3"},
       "--stages chooses the stages that draw, which --view detections does not show"},
      {{"--mode", "detector", "--window-sizes", "30:60"},
       "--window-sizes is not used in detector mode"},
      {{"--window-sizes", "500:600"},
       "no window was scanned, so the picture is flat: --window-sizes 500:600 holds none of "
       "the window sizes scanned (20 to 230 px at --min-face-factor 12)"},
      {{"--window-sizes", "21:23"},
       "no window was scanned, so the picture is flat: --window-sizes 21:23 holds none"},
      {{"--view", "detections", "--legend"},
       "--legend adds a colour bar, which --view detections does not have"},
      {{"--view", "stages", "--normalise", "global"},
       "--normalise global does not change --view stages"},
      {{"--normalise", "global"},
       "--normalise global gives all frames of a video one range: a single image is spread "
       "over its own"},
      {{"--view", "detections", "--group-eps", "0.3"},
       "--group-eps is used with --min-neighbors N"},
      {{"--cascade", upperbody},
       upperbody + " has tilted features (474 of its 2423 features): the specified evaluation "
                   "draws and evaluates them upright; --mode detector evaluates them as OpenCV "
                   "does"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.warning);
    for (const bool strict : {false, true}) {
      // A new directory for each run. Otherwise the picture written without --strict would still
      // be there when the strict run is checked for having written none.
      TempDir dir;
      std::vector<std::string> args = {photo_path, "-o", dir.file("out.png")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (strict) args.push_back("--strict");
      const RunResult run = lumiscope_cli(args);
      const std::vector<std::string> lines = lines_of(run.err);
      if (!strict) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(lines.size(), 2u) << run.err;  // the warning and the summary
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. Under --strict the same text follows "lumiscope: " directly, without the word
        // warning.
        EXPECT_EQ(lines[0].rfind("lumiscope: warning: " + c.warning, 0), 0u) << run.err;
        EXPECT_TRUE(fs::exists(dir.file("out.png")));
      } else {
        EXPECT_EQ(run.exit_code, 2) << run.err;
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("lumiscope: " + c.warning, 0), 0u) << run.err;
        EXPECT_NE(lines[0].find("(--strict: nothing was written)"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir.file("out.png")));
      }
    }
  }
  // Where they do take effect, nothing is said.
  for (const std::vector<std::string> &effective :
       {std::vector<std::string>{"--stages", "24:40"},
        {"--view", "stages", "--window-sizes", "21:24"},
        {"--view", "detections", "--min-neighbors", "2", "--group-eps", "0.3"},
        {"--view", "work", "--legend", "--range", "0:9000"},
        {"--cascade", upperbody, "--mode", "detector"},
        {"--mode", "detector", "--view", "stages", "--min-size", "30"}}) {
    // Some of these sit just across the boundary from a warning case. Stages 24:40 still include
    // the last of the stages 0 to 24, while 25: starts past it. Sizes 21:24 reach a scanned window
    // size, while 21:23 fall between two of them.
    TempDir dir;
    std::vector<std::string> args = {photo_path, "-o", dir.file("out.png"), "--strict"};
    args.insert(args.end(), effective.begin(), effective.end());
    const RunResult run = lumiscope_cli(args);
    EXPECT_EQ(run.exit_code, 0) << effective[1] << ": " << run.err;
    // The single line is the summary, so nothing else was said.
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  }
}

TEST(CliViews, OverlaySideBySideLegendAndEveryFrameOfAVideo) {
  TempDir dir;
  const Handle cascade(face_cascade);
  const cv::Mat photo = cv::imread(photo_path);
  const RunResult run =
      lumiscope_cli({photo_path, "-o", dir.file("work.png"), "--min-face-factor", "8", "--view",
                     "work", "--overlay", "0.5", "--side-by-side", "--legend"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Scan scan(cascade.haar, photo, default_options(8));
  const cv::Mat work = expected_picture(Expect::Work, scan.r, LUMISCOPE_COLORMAP_PLASMA);
  cv::Mat blended;
  // The reference blend uses OpenCV's own weighting and rounding, half photo and half work view.
  // Blending by hand could differ by one level.
  cv::addWeighted(photo, 0.5, work, 0.5, 0.0, blended);
  const cv::Mat out = cv::imread(dir.file("work.png"));
  // Two panels of 320 pixels and a legend must exceed 660 columns. It is fatal because cutting out
  // the panels below needs a picture at least that wide.
  ASSERT_GT(out.cols, 2 * photo.cols + 20);
  EXPECT_EQ(difference(out(cv::Rect(0, 0, photo.cols, photo.rows)), photo), 0);
  EXPECT_EQ(difference(out(cv::Rect(photo.cols, 0, photo.cols, photo.rows)), blended), 0);

  // A video (a directory of frames in, one out): every frame is its own scan's stages view.
  fs::create_directories(dir.file("in"));
  // Two different crops, so a swapped order or a scan reused from the first frame would show up.
  // The clones give each frame its own pixels for writing and scanning.
  const cv::Mat frames[] = {photo(cv::Rect(0, 0, 200, 150)).clone(),
                            photo(cv::Rect(100, 80, 200, 150)).clone()};
  ASSERT_TRUE(cv::imwrite(dir.file("in/1.png"), frames[0]));
  ASSERT_TRUE(cv::imwrite(dir.file("in/2.png"), frames[1]));
  const RunResult video = lumiscope_cli(
      {dir.file("in"), "-o", dir.file("out/"), "--view", "stages", "--min-face-factor", "6"});
  ASSERT_EQ(video.exit_code, 0) << video.err;
  for (int k = 0; k < 2; ++k) {
    const Scan frame_scan(cascade.haar, frames[k], default_options(6));
    // The output files are numbered from 0 with six digits, whatever the input names: 1.png
    // becomes 000000.png and 2.png becomes 000001.png.
    EXPECT_EQ(difference(cv::imread(dir.file("out/00000" + std::to_string(k) + ".png")),
                         expected_picture(Expect::Stages, frame_scan.r, LUMISCOPE_COLORMAP_PLASMA)),
              0)
        << "frame " << k;
  }
}

TEST(CliViews, BadOptionsAreRefusedAndTheLibrarysRefusalsGiveItsMessage) {
  TempDir dir;
  const Handle cascade(face_cascade);
  const cv::Mat photo = cv::imread(photo_path);
  // What the library says of these options, which the tool passes on.
  auto library_message = [&](const std::function<void(lumiscope_scan_options &)> &set) {
    // 12 is the face factor the tool uses when none is given, and the command lines below give
    // none.
    lumiscope_scan_options o = default_options(12);
    set(o);
    const Scan scan(cascade.haar, photo, o);
    EXPECT_EQ(scan.status, LUMISCOPE_ERROR_ARGUMENT);
    // The text is copied into a string before the Scan goes out of scope and frees its result.
    return std::string(scan.r.message);
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--view", "faces"},
       "--view wants heatmap, drawing, work, stages or detections, not 'faces'"},
      {{"--colormap", "jet"}, "--colormap wants plasma, viridis, nipy-spectral or binary"},
      {{"--stages", "3"}, "--stages wants two whole numbers A:B"},
      {{"--stages", "a:4"}, "--stages wants two whole numbers A:B"},
      {{"--stages", ":"}, "--stages wants two whole numbers A:B"},
      {{"--window-sizes", "20:-5"}, "--window-sizes wants two whole numbers A:B"},
      {{"--min-neighbors", "2"}, "--min-neighbors groups detections: give it with --view"},
      {{"--view", "detections", "--range", "0:9"}, "--range sets a colour range"},
      {{"--stages", "5:2"}, library_message([](auto &o) {
         // The library is called while this table is being built, so its wording is taken afresh
         // in every run. A reworded library message needs no change here, as long as the tool
         // passes it on.
         o.first_stage = 5;
         o.end_stage = 2;
       })},
      {{"--window-sizes", "100:50"}, library_message([](auto &o) {
         o.min_window = 100;
         o.max_window = 50;
       })},
      {{"--view", "detections", "--min-neighbors", "1", "--group-eps", "-0.5"},
       library_message([](auto &o) { o.group_eps = -0.5; })},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {photo_path, "-o", dir.file("out.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = lumiscope_cli(args);
    EXPECT_EQ(run.exit_code, 2) << c.args[0] << ": " << run.err;
    // An empty message would be found in any output, which would turn the next check into one that
    // cannot fail.
    ASSERT_FALSE(c.message.empty());
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    // A refused command must leave no picture behind, not even a partial one.
    EXPECT_FALSE(fs::exists(dir.file("out.png")));
  }
}

// inspect's table rows: the words of each line that starts with a number.
std::vector<std::vector<std::string>> rows_after(const std::string &out, const std::string &head) {
  std::vector<std::vector<std::string>> rows;
  // Set once the line starting with head has been seen, so numbered lines of earlier tables are
  // passed over. If that line does not occur, the result is empty and the callers' size checks
  // fail.
  bool in = false;
  for (const std::string &line : lines_of(out)) {
    if (line.rfind(head, 0) == 0) {
      in = true;
      continue;
    }
    if (!in) continue;
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    // The first blank line, or line not starting with a digit, ends the table, so a later table is
    // not added to it. The cast is needed because isdigit is undefined for negative char values.
    if (row.empty() || !std::isdigit(static_cast<unsigned char>(row[0][0]))) break;
    rows.push_back(row);
  }
  return rows;
}

TEST(CliInspect, TheModelOfACascade) {
  const RunResult run = lumiscope_cli({"inspect", face_cascade});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("model window: 24x24\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("stages: 25\n"), std::string::npos);
  EXPECT_NE(run.out.find("weak classifiers: 2913, each a single split"), std::string::npos);
  const auto stages = rows_after(run.out, "stage ");
  ASSERT_EQ(stages.size(), 25u) << run.out;
  EXPECT_EQ(stages[0][1], "9");  // the first stage's weak classifiers
  // The last column is a running total: its value in the final row equals the 2913 weak
  // classifiers of the whole cascade.
  EXPECT_EQ(stages[24][3], "2913");
  // Every used feature has one shape, and the default cascade's are the five upright ones.
  const auto shapes = rows_after(run.out, "feature shapes");
  std::smatch used;
  ASSERT_TRUE(std::regex_search(run.out, used, std::regex("features: (\\d+) used")));
  std::map<std::string, long> by_shape;
  long total = 0;
  // Adding 1 steps over the newline, so the text starts at the table's header line.
  for (const std::string &line : lines_of(run.out.substr(run.out.find("\nshape ") + 1))) {
    std::smatch m;
    // The whole line must match a name, two counts and two sizes such as 24x24, so the header and
    // other lines are skipped. The name group starts and ends on a non-blank, which keeps the
    // spaces inside names like "edge: two halves side by side" and drops the padding.
    if (!std::regex_match(line, m,
                          std::regex("(\\S.*\\S)\\s+(\\d+)\\s+(\\d+)\\s+\\d+x\\d+\\s+"
                                     "\\d+x\\d+"))) {
      continue;
    }
    by_shape[m[1]] = std::stol(m[3]);
    total += std::stol(m[3]);
  }
  // The per-shape counts must add up to the printed number of used features, so none is missing
  // from the table or counted twice.
  EXPECT_EQ(total, std::stol(used[1]));
  EXPECT_EQ(by_shape.size(), 5u);
  EXPECT_GT(by_shape["checkerboard"], 0);
  EXPECT_GT(by_shape["edge: two halves side by side"], 0);
  EXPECT_GT(by_shape["line: three one above the other"], 0);

  // The older layout, and a cascade of another feature type.
  const RunResult plate = lumiscope_cli(
      {"inspect", testing::cascade_path("haarcascade_licence_plate_rus_16stages.xml")});
  ASSERT_EQ(plate.exit_code, 0) << plate.err;
  EXPECT_NE(plate.out.find("model window: 64x16\n"), std::string::npos) << plate.out;
  EXPECT_EQ(rows_after(plate.out, "stage ").size(), 16u);
  const std::string lbp =
      std::string(LUMISCOPE_CASCADE_DIR) + "/../lbpcascades/lbpcascade_frontalface.xml";
  // The LBP cascade is looked up beside the Haar directory and may not be installed. In that case
  // this check is skipped and the test does not fail.
  if (fs::exists(lbp)) {
    const RunResult refused = lumiscope_cli({"inspect", lbp});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("an LBP cascade: lumiscope reads Haar-feature cascades"),
              std::string::npos)
        << refused.err;
  }
  for (const std::vector<std::string> &bad : {std::vector<std::string>{"inspect"},
                                              {"inspect", face_cascade, photo_path, photo_path},
                                              {"inspect", face_cascade, "--min-face-factor", "0"},
                                              {"inspect", "/nonexistent.xml"}}) {
    // In turn: no cascade, one argument too many, a face factor of 0, and a file that does not
    // exist. Each must end with exit code 2 and a single line of explanation.
    const RunResult refused = lumiscope_cli(bad);
    EXPECT_EQ(refused.exit_code, 2) << bad.size();
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
  }
  // A cascade the reader refuses gets the reader's own reasons, as the heatmap command gives
  // them.
  TempDir dir;
  const std::string broken = dir.write("broken.xml", "<opencv_storage><cascade>\n");
  const RunResult refused = lumiscope_cli({"inspect", broken});
  EXPECT_EQ(refused.exit_code, 2);
  // Compared as the whole of stderr, including the newline. The two opening tags take 16 + 9 = 25
  // characters, so the reported column 26 is the first one after them.
  EXPECT_EQ(refused.err, "lumiscope: cannot load the cascade " + broken +
                             ": not well-formed XML: " + "Start-end tags mismatch at 1:26\n");
}

TEST(CliInspect, ThePassesOfAnImageAreTheLibrarysWindows) {
  const Handle cascade(face_cascade);
  const cv::Mat photo = cv::imread(photo_path);
  // Holds the pass count of the unrestricted run for comparison in the second round, so the loop
  // must start with false. The comparison comes before the assignment that overwrites it.
  std::size_t all_passes = 0;
  for (const bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "--window-sizes 30:60" : "every size");
    std::vector<std::string> args = {"inspect", face_cascade, photo_path, "--min-face-factor", "8"};
    lumiscope_scan_options o = default_options(8);
    if (restricted) {
      args.insert(args.end(), {"--window-sizes", "30:60"});
      o.min_window = 30;
      o.max_window = 60;
    }
    const RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Scan scan(cascade.haar, photo, o);
    ASSERT_EQ(scan.status, LUMISCOPE_OK);
    const auto passes = rows_after(run.out, "pass ");
    const auto reached = rows_after(run.out, "stage reached");
    // Both tables need one row per pass. These checks are fatal because the loop below indexes the
    // rows by pass number.
    ASSERT_EQ(passes.size(), scan.r.pass_count) << run.out;
    ASSERT_EQ(reached.size(), scan.r.pass_count) << run.out;
    if (restricted) {
      EXPECT_LT(passes.size(), all_passes);
    }
    all_passes = passes.size();
    for (std::size_t k = 0; k < scan.r.pass_count; ++k) {
      const lumiscope_pass &p = scan.r.passes[k];
      if (restricted) {
        EXPECT_TRUE(p.window_size >= 30 && p.window_size <= 60);
      }
      // pass, window, scale, columns "x" rows, windows, accepted, evaluations, time
      ASSERT_EQ(passes[k].size(), 10u);
      // Columns and rows print as three words, for example "297 x 217", so index 4 is the bare x
      // and the rows are at index 5.
      EXPECT_EQ(passes[k][1], std::to_string(p.window_size));
      // The scale is printed with limited digits, so it is compared within a tolerance. The counts
      // around it must match exactly.
      EXPECT_NEAR(std::stod(passes[k][2]), p.scale, 1e-4);
      EXPECT_EQ(passes[k][3], std::to_string(p.columns));
      EXPECT_EQ(passes[k][5], std::to_string(p.rows));
      EXPECT_EQ(passes[k][6], std::to_string(std::uint64_t{p.columns} * p.rows));
      EXPECT_EQ(passes[k][7], std::to_string(p.accepted));
      EXPECT_EQ(passes[k][8], std::to_string(p.weak_evaluations));
      // The time differs from run to run, so it only has to be above zero.
      EXPECT_GT(std::stod(passes[k][9]), 0.0);
      // The histogram: "stage:windows" for every stage some window stopped at.
      std::map<std::uint32_t, std::uint64_t> expected, printed;
      // Counts the windows by the stage value stored for them. Only values that occur get a key,
      // so the printed row must not list empty stages.
      for (std::size_t w = 0; w < std::size_t{p.columns} * p.rows; ++w) ++expected[p.stages[w]];
      // The first three words of the row come before the histogram. After them an entry such as
      // "3:120" becomes printed[3] = 120.
      for (std::size_t i = 3; i < reached[k].size(); ++i) {
        const std::string &entry = reached[k][i];
        const std::size_t colon = entry.find(':');
        ASSERT_NE(colon, std::string::npos) << entry;
        printed[static_cast<std::uint32_t>(std::stoul(entry.substr(0, colon)))] =
            std::stoull(entry.substr(colon + 1));
      }
      EXPECT_EQ(printed, expected) << "pass " << k;
      // If all windows had stopped at one stage, the comparison would hardly test the histogram.
      EXPECT_GT(expected.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace lumiscope

namespace lumiscope {
namespace {

TEST(CliPreview, WithoutADisplayItWarnsAndWritesTheSamePicture) {
  TempDir dir;
  const std::string tool = LUMISCOPE_CLI_PROGRAM;
  // The reference picture, made without --preview, so that the preview runs can be shown to leave
  // the output unchanged.
  ASSERT_EQ(lumiscope_cli({photo_path, "-o", dir.file("plain.png"), "-q"}).exit_code, 0);
  // No DISPLAY, and one that no X server answers: OpenCV's window would end the process.
  for (const std::string display : {"env -u DISPLAY", "DISPLAY=:97"}) {
    SCOPED_TRACE(display);
    // Goes through a shell because the environment has to be changed for the tool alone. The parts
    // are joined without quoting, so none of the paths may contain blanks or shell characters.
    const RunResult run = cli_testing::run_shell(display + " " + tool + " " + photo_path + " -o " +
                                                 dir.file("shown.png") + " --preview -q");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The warning is expected even though -q is given.
    EXPECT_NE(run.err.find("--preview needs a display"), std::string::npos) << run.err;
    EXPECT_EQ(difference(cv::imread(dir.file("shown.png")), cv::imread(dir.file("plain.png"))), 0);
  }
}

}  // namespace
}  // namespace lumiscope
