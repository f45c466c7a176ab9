// Detector mode through lumiscope_scan: its detections against OpenCV's (raw and grouped), its
// window grids against detectMultiScale3's weights, its drawing and work against literal per-pixel
// sums, its option checks, and the default mode left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "detector/detector.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "support/loaded_cascade.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/run.hpp"
#include "sweepview/scan_detail.hpp"

namespace {

namespace det = lumiscope::detector;
using lumiscope::RgbImage;

RgbImage astronaut() {
  auto image = lumiscope::testing::read_png_rgb(
      lumiscope::testing::data_path("golden/astronaut-640x480.png"));
  // Records the failure without leaving, as a function that returns a value cannot use the fatal
  // macros. The caller then works on an empty frame in a test that has already failed.
  if (!image) ADD_FAILURE() << "cannot read the photo";
  return image.value_or(RgbImage{});
}

cv::Mat bgr_mat(const RgbImage &frame) {
  // Only a view of the frame's bytes. The conversion allocates the returned image, so that one
  // stands on its own.
  cv::Mat rgb(int(frame.height), int(frame.width), CV_8UC3,
              const_cast<std::uint8_t *>(frame.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

using lumiscope::testing::LoadedCascade;
using Result = lumiscope::testing::ScanResult;

lumiscope_scan_options detector_options(std::uint32_t views, std::uint32_t factor) {
  lumiscope_scan_options o;
  // Defaults come first and the overrides after them, so each field that a test does not set keeps
  // the library's default. The size passed here states how much of the structure this caller
  // knows.
  lumiscope_scan_options_init(&o, sizeof o);
  o.mode = LUMISCOPE_MODE_DETECTOR;
  o.views = views;
  o.min_face_factor = factor;
  return o;
}

using Box = std::tuple<int, int, int, int>;
// A detection with its neighbour count.
using Counted = std::tuple<int, int, int, int, int>;

// Sorted, because the library and OpenCV need not list detections in the same order. Duplicates
// stay, so the multiplicity of a rectangle is compared as well.
std::vector<Counted> counted(const lumiscope_scan_result &r) {
  std::vector<Counted> out;
  for (std::size_t i = 0; i < r.detection_count; ++i) {
    const lumiscope_detection &d = r.detections[i];
    out.emplace_back(d.x, d.y, d.width, d.height, d.neighbors);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// detectMultiScale2's rectangles with their numDetections.
std::vector<Counted> counted(cv::CascadeClassifier &opencv, const cv::Mat &bgr, double scale_factor,
                             int min_neighbors, int min_size, int max_size = 0) {
  std::vector<cv::Rect> rects;
  std::vector<int> detections;
  // This overload fills one count per rectangle: the size of the group it stands for, or 1 when
  // min_neighbors is 0 and nothing is grouped. A max_size of 0 sets no upper limit.
  opencv.detectMultiScale(bgr, rects, detections, scale_factor, min_neighbors, 0,
                          cv::Size(min_size, min_size), cv::Size(max_size, max_size));
  std::vector<Counted> out;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const cv::Rect &r = rects[i];
    // at() throws if OpenCV ever returned fewer counts than rectangles, which is better than
    // reading past the end.
    out.emplace_back(r.x, r.y, r.width, r.height, detections.at(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Box> boxes(const lumiscope_scan_result &r) {
  std::vector<Box> out;
  for (std::size_t i = 0; i < r.detection_count; ++i) {
    const lumiscope_detection &d = r.detections[i];
    out.emplace_back(d.x, d.y, d.width, d.height);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Box> boxes(const std::vector<cv::Rect> &rects) {
  std::vector<Box> out;
  for (const cv::Rect &r : rects) out.emplace_back(r.x, r.y, r.width, r.height);
  std::sort(out.begin(), out.end());
  return out;
}

class DetectorScan : public ::testing::TestWithParam<std::string> {};

TEST_P(DetectorScan, DetectionsAndWindowsAreOpenCVs) {
  const std::string name = GetParam();
  const LoadedCascade handle(name);
  cv::setNumThreads(1);
  cv::CascadeClassifier opencv(lumiscope::testing::cascade_path(name));
  const RgbImage frame = astronaut();
  const cv::Mat bgr = bgr_mat(frame);
  // The structure points at the photo's pixels, so the photo has to stay alive for as long as
  // scans use it.
  lumiscope_frame f{frame.width, frame.height, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  std::size_t raw_found = 0, grouped_found = 0;
  for (std::uint32_t factor : {4u, 20u}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    // The same integer division that min_face_factor stands for: 480 / 4 = 120 and 480 / 20 = 24.
    // OpenCV is given the pixel size directly, so a different rounding in the library would show
    // up as different windows.
    const int m = int(frame.height / factor);
    lumiscope_scan_options o =
        detector_options(LUMISCOPE_VIEW_DETECTIONS | LUMISCOPE_VIEW_WINDOWS, factor);
    Result raw;
    ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &raw.r), LUMISCOPE_OK) << raw.r.message;
    std::vector<cv::Rect> theirs;
    // The options above leave scale_factor alone, so the 1.2 given to OpenCV also pins down the
    // library's default.
    opencv.detectMultiScale(bgr, theirs, 1.2, 0, 0, cv::Size(m, m));
    EXPECT_EQ(boxes(raw.r), boxes(theirs));
    // Each raw window is one detection, as detectMultiScale2 counts it.
    EXPECT_EQ(counted(raw.r), counted(opencv, bgr, 1.2, 0, m));

    // The accepted cells of the window grids carry detectMultiScale3's weights.
    std::vector<cv::Rect> survivors;
    std::vector<int> levels;
    std::vector<double> weights, scores;
    opencv.detectMultiScale(bgr, survivors, levels, weights, 1.2, 0, 0, cv::Size(m, m), cv::Size(),
                            true);
    std::uint32_t accepted = 0;
    for (std::size_t k = 0; k < raw.r.pass_count; ++k) {
      const lumiscope_pass &p = raw.r.passes[k];
      // For a grid with cells this reduces to stages not being null. For an empty grid both sides
      // are true, so its pointer may be null or not.
      EXPECT_EQ(p.columns * p.rows == 0, p.stages == nullptr || p.columns * p.rows == 0);
      for (std::size_t cell = 0; cell < std::size_t(p.columns) * p.rows; ++cell) {
        // A cell holds the number of stages that its window passed, so a value equal to
        // stage_count marks an accepted window. The marker for skipped windows is not a stage
        // count and is kept out of the range check below.
        if (p.stages[cell] == raw.r.stage_count) scores.push_back(p.scores[cell]);
        if (p.stages[cell] != LUMISCOPE_WINDOW_SKIPPED) {
          EXPECT_LE(p.stages[cell], raw.r.stage_count);
        }
      }
      accepted += p.accepted;
    }
    std::sort(weights.begin(), weights.end());
    std::sort(scores.begin(), scores.end());
    // Compared as sorted lists of exact doubles. This says nothing about where a score sits in the
    // grid; the rectangles were compared separately above.
    EXPECT_EQ(scores, weights);
    EXPECT_EQ(accepted, survivors.size());
    // The accepted windows are counted three ways: by the passes, by OpenCV and by the result's
    // own total. All three must agree.
    EXPECT_EQ(std::uint32_t(raw.r.accepted), accepted);

    // The options are reused with this one change, so any difference between the two scans comes
    // from the grouping.
    o.min_neighbors = 3;
    Result grouped;
    ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &grouped.r), LUMISCOPE_OK);
    opencv.detectMultiScale(bgr, theirs, 1.2, 3, 0, cv::Size(m, m));
    EXPECT_EQ(boxes(grouped.r), boxes(theirs));
    EXPECT_EQ(counted(grouped.r), counted(opencv, bgr, 1.2, 3, m));
    raw_found += raw.r.detection_count;
    grouped_found += grouped.r.detection_count;
  }
  // The photo gives every one of these cascades something to find and to group.
  EXPECT_GT(raw_found, 0u);
  EXPECT_GT(grouped_found, 0u);
}

// A face cascade, an eye cascade with trees and tilted features, a smile cascade of a
// non-square window with tilted features.
INSTANTIATE_TEST_SUITE_P(Cascades, DetectorScan,
                         ::testing::Values("haarcascade_frontalface_default.xml",
                                           "haarcascade_eye_tree_eyeglasses.xml",
                                           "haarcascade_smile.xml"));

// The drawing and work views as literal per-pixel sums over the windows of a straightforward scan.
TEST(DetectorViews, DrawingAndWorkAreLiteralSums) {
  const std::string name = "haarcascade_eye_tree_eyeglasses.xml";
  const LoadedCascade handle(name);
  const auto read = det::read_cascade(lumiscope::testing::cascade_path(name));
  // std::get throws if the cascade could not be read, which ends the test here.
  const det::Cascade &cascade = std::get<det::Cascade>(read);
  const RgbImage frame = astronaut();
  const int w = int(frame.width), h = int(frame.height);
  const std::uint32_t first = 1, end = 6;

  // The scan drives this visitor: window() notes the level and origin of the current window, and
  // the call operator then receives that window's features one by one. It relies on window()
  // coming first, since it draws at the remembered position.
  struct Literal {
    const det::Cascade &cascade;
    std::vector<det::Level> levels;
    int w, h;
    std::uint32_t first, end;
    // Uses w and h, so it has to be declared after them: members are initialised in declaration
    // order. The sums are 64 bits wide, so they cannot overflow where the library's 32-bit drawing
    // might.
    std::vector<std::int64_t> drawing = std::vector<std::int64_t>(std::size_t(w) * h, 0);
    std::uint32_t level = 0;
    int x = 0, y = 0;
    bool row(std::uint32_t, int) { return true; }
    void window(std::uint32_t k, int wx, int wy) { level = k, x = wx, y = wy; }
    void operator()(std::uint32_t stage, int feature, bool fired) {
      // Only features that fired count, and only in stages 1 to 5, as the end is exclusive.
      if (!fired || stage < first || stage >= end) return;
      const det::Feature &f = cascade.features[feature];
      for (int r = 0; r < f.rect_count; ++r) {
        const det::Rect q = det::drawn_rect(levels[level], x, y, f, r);
        // The loop limits clip the rectangle to the frame: one that starts at column 630 and is 20
        // wide in a 640-pixel row touches columns 630 to 639.
        for (int py = std::max(q.y, 0); py < std::min(q.y + q.height, h); ++py) {
          for (int px = std::max(q.x, 0); px < std::min(q.x + q.width, w); ++px) {
            // Each rectangle adds its weight to every pixel it covers, so where rectangles of
            // weights -1 and 3 overlap a pixel gains 2.
            drawing[std::size_t(py) * w + px] += std::int64_t(f.weights[r]);
          }
        }
      }
    }
  };
  det::ScanOptions options;
  // 480 / 6 = 80, the same smallest window that the factor of 6 gives the library scan below. The
  // two must be changed together.
  options.min_size = {h / 6, h / 6};
  // The level list is built with the factor and smallest size of the scan itself, because the
  // visitor looks levels up by the index that the scan passes in.
  Literal literal{cascade, det::levels(w, h, cascade, 1.2, options.min_size, {}), w, h, first, end};
  const det::Scan scan =
      det::scan(cascade, det::grey_bt601(lumiscope::engines::view_of(frame)), options, literal);
  // Work is summed over all stages: the stage range set below limits the drawing but not this
  // view.
  std::vector<std::uint64_t> work(std::size_t(w) * h, 0);
  for (std::size_t k = 0; k < scan.levels.size(); ++k) {
    const det::Level &level = scan.levels[k];
    const det::LevelRecord &record = scan.records[k];
    for (int j = 0; j < record.rows; ++j) {
      for (int i = 0; i < record.columns; ++i) {
        const std::size_t cell = std::size_t(j) * record.columns + i;
        if (record.stages[cell] == det::kSkipped) continue;
        // Cells step through the scaled level, so column i stands for position i * step there.
        // window_rect takes that back to frame coordinates, and the clip makes bounds checks in
        // the loops needless.
        const det::Rect q =
            det::clip(det::window_rect(level, i * level.step, j * level.step), w, h);
        for (int py = q.y; py < q.y + q.height; ++py) {
          for (int px = q.x; px < q.x + q.width; ++px)
            work[std::size_t(py) * w + px] += record.weak[cell];
        }
      }
    }
  }

  lumiscope_scan_options o = detector_options(
      LUMISCOPE_VIEW_DRAWING | LUMISCOPE_VIEW_WORK | LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_LEVELS,
      6);
  o.first_stage = first;
  o.end_stage = end;
  lumiscope_frame f{frame.width, frame.height, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  Result result;
  ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &result.r), LUMISCOPE_OK) << result.r.message;
  // The library's drawing is copied as 32-bit values and widened for the comparison with the
  // 64-bit sums.
  const std::vector<std::int32_t> drawing(result.r.drawing, result.r.drawing + w * h);
  EXPECT_EQ(std::vector<std::int64_t>(drawing.begin(), drawing.end()), literal.drawing);
  EXPECT_EQ(std::vector<std::uint64_t>(result.r.work, result.r.work + w * h), work);
  // A drawing of zeros on both sides would compare equal, so at least one pixel has to carry
  // something.
  EXPECT_NE(*std::max_element(drawing.begin(), drawing.end()), 0);
  EXPECT_EQ(result.r.drawing_max, *std::max_element(drawing.begin(), drawing.end()));
  EXPECT_EQ(result.r.drawing_min, *std::min_element(drawing.begin(), drawing.end()));

  // Levels and colours are made from the drawing as in the default mode.
  lumiscope::Drawing d(h, w);
  std::copy(drawing.begin(), drawing.end(), d.data());
  // The maximum is passed before the minimum. Both have just been checked against the pixels, so a
  // mismatch in the levels points to the normalisation.
  const lumiscope::GreyImage levels =
      lumiscope::scan_detail::normalise(d, result.r.drawing_max, result.r.drawing_min);
  EXPECT_EQ(std::vector<std::uint8_t>(result.r.levels, result.r.levels + w * h), levels.pixels);
  // The options do not choose a colour map, so Plasma is expected as the default.
  const lumiscope::RgbImage colours =
      lumiscope::Heatmap(lumiscope::ColorMaps::Plasma).convert_image(levels);
  EXPECT_EQ(std::vector<std::uint8_t>(result.r.heatmap, result.r.heatmap + w * h * 3),
            colours.pixels);
}

// Several threads give one thread's bytes in every view; the progress callback runs on the
// calling thread only, and cancels from there.
TEST(DetectorThreads, EveryViewIsOneThreadsAndProgressStaysOnTheCaller) {
  const LoadedCascade handle("haarcascade_frontalface_default.xml");
  const RgbImage frame = astronaut();
  const std::size_t pixels = std::size_t(frame.width) * frame.height;
  lumiscope_frame f{frame.width, frame.height, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  struct Calls {
    // Taken when the object is created, so a Calls must be made on the thread that will call
    // lumiscope_scan.
    std::thread::id caller = std::this_thread::get_id();
    std::size_t calls = 0, elsewhere = 0;
    std::uint64_t last = 0, total = 0;
    std::size_t cancel_at = 0;  // 0: never
  };
  // Captures nothing, so it converts to the plain function pointer of the C interface; its state
  // arrives through the user pointer. Returning 1 asks the scan to stop.
  const auto progress = [](void *user, std::uint64_t done, std::uint64_t total) {
    auto *c = static_cast<Calls *>(user);
    ++c->calls;
    if (std::this_thread::get_id() != c->caller) ++c->elsewhere;
    c->last = done;
    c->total = total;
    return c->cancel_at != 0 && c->calls >= c->cancel_at ? 1 : 0;
  };
  const auto run = [&](unsigned threads, Calls &calls, Result &r) {
    // All views are requested at once, with a smallest window of 480 / 20 = 24 pixels.
    lumiscope_scan_options o = detector_options(LUMISCOPE_VIEW_ALL, 20);
    o.threads = threads;
    o.progress = progress;
    o.progress_user_data = &calls;
    return lumiscope_scan(handle.get(), &f, &o, &r.r);
  };
  Calls one_calls, three_calls;
  Result one, three;
  ASSERT_EQ(run(1, one_calls, one), LUMISCOPE_OK);
  ASSERT_EQ(run(3, three_calls, three), LUMISCOPE_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(one.r.heatmap, one.r.heatmap + 3 * pixels),
            std::vector<std::uint8_t>(three.r.heatmap, three.r.heatmap + 3 * pixels));
  EXPECT_EQ(std::vector<std::int32_t>(one.r.drawing, one.r.drawing + pixels),
            std::vector<std::int32_t>(three.r.drawing, three.r.drawing + pixels));
  EXPECT_EQ(std::vector<std::uint64_t>(one.r.work, one.r.work + pixels),
            std::vector<std::uint64_t>(three.r.work, three.r.work + pixels));
  EXPECT_EQ(boxes(one.r), boxes(three.r));
  ASSERT_EQ(one.r.pass_count, three.r.pass_count);
  for (std::size_t k = 0; k < one.r.pass_count; ++k) {
    const lumiscope_pass &a = one.r.passes[k], &b = three.r.passes[k];
    const std::size_t cells = std::size_t(a.columns) * a.rows;
    // Fatal, because the comparisons below read the second grid with the cell count of the first.
    ASSERT_EQ(cells, std::size_t(b.columns) * b.rows);
    EXPECT_EQ(std::vector<std::uint32_t>(a.stages, a.stages + cells),
              std::vector<std::uint32_t>(b.stages, b.stages + cells));
    // Bytes are compared, not values, so even the sign of a zero score must not depend on the
    // number of threads.
    EXPECT_EQ(0, std::memcmp(a.scores, b.scores, cells * sizeof(double)));
    EXPECT_EQ(a.weak_evaluations, b.weak_evaluations);
  }
  EXPECT_EQ(one.r.accepted, three.r.accepted);
  EXPECT_EQ(one.r.rejected, three.r.rejected);
  for (const Calls *c : {&one_calls, &three_calls}) {
    EXPECT_GT(c->calls, 0u);
    EXPECT_EQ(c->elsewhere, 0u);
    // Progress counts windows, and the last report must reach the sum of accepted and rejected
    // ones. Both runs are held to the single-threaded totals.
    EXPECT_EQ(c->last, std::uint64_t(one.r.accepted) + std::uint64_t(one.r.rejected));
  }
  for (unsigned threads : {1u, 3u}) {
    Calls cancel;
    // The first call lets the scan go on and the second stops it, so cancelling is tested in the
    // middle of a scan and not before it starts.
    cancel.cancel_at = 2;
    Result r;
    EXPECT_EQ(run(threads, cancel, r), LUMISCOPE_CANCELLED) << threads;
    EXPECT_EQ(cancel.elsewhere, 0u);
  }
}

// The licence-plate cascade of opencv-data, in OpenCV's older layout, scans through a handle:
// cut to its first three stages (many windows pass them), its raw and grouped detections with
// their counts and its window grids' survivors are OpenCV's.
TEST(DetectorOlderLayout, ScansThroughAHandleAsOpenCVRunsIt) {
  cv::setNumThreads(1);
  const std::string whole = lumiscope::testing::read_text_file(
      lumiscope::testing::cascade_path("haarcascade_licence_plate_rus_16stages.xml"));
  // Stages are numbered from 0, so the comment for stage 3 sits inside the fourth one. Searching
  // backwards from it finds the tag that opens that stage.
  const std::size_t fourth = whole.rfind("<_>", whole.find("<!-- stage 3 -->"));
  ASSERT_NE(fourth, std::string::npos);
  // Joins everything before the fourth stage to the closing tag of the list, which leaves stages 0
  // to 2 and keeps the document well formed. The stage count checked at the end confirms the cut.
  const std::string cut = whole.substr(0, fourth) + whole.substr(whole.find("</stages>"));
  lumiscope::testing::TempDir dir;
  const std::string path = dir.write("plate3.xml", cut);
  const LoadedCascade handle(path);
  cv::CascadeClassifier opencv(path);
  ASSERT_FALSE(opencv.empty());
  const RgbImage frame = astronaut();
  const cv::Mat bgr = bgr_mat(frame);
  lumiscope_frame f{frame.width, frame.height, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  for (std::uint32_t neighbours : {0u, 3u}) {
    lumiscope_scan_options o =
        detector_options(LUMISCOPE_VIEW_DETECTIONS | LUMISCOPE_VIEW_WINDOWS, 8);
    o.min_neighbors = neighbours;
    Result r;
    ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &r.r), LUMISCOPE_OK) << r.r.message;
    // The 60 is the frame height over the factor, 480 / 8; OpenCV has to be given the pixel size.
    EXPECT_EQ(counted(r.r), counted(opencv, bgr, 1.2, int(neighbours), 60));
    EXPECT_GT(r.r.detection_count, 0u);
    EXPECT_EQ(r.r.stage_count, 3u);
  }
}

// A cascade that accepts every window: its raw detections show every scale scanned.
std::string accepting_cascade(int width, int height) {
  // Both leaves are 1.0, so whichever side the feature falls on, the stage sum is 1.0 and beats
  // the threshold of -1e9. The pixels therefore decide nothing, and the detections depend on the
  // window sizes and positions alone.
  return "<?xml version=\"1.0\"?><opencv_storage><cascade><stageType>BOOST</stageType>"
         "<featureType>HAAR</featureType><height>" +
         std::to_string(height) + "</height><width>" + std::to_string(width) +
         "</width><stageParams><maxWeakCount>1</maxWeakCount></stageParams><featureParams>"
         "<maxCatCount>0</maxCatCount></featureParams><stageNum>1</stageNum><stages><_>"
         "<maxWeakCount>1</maxWeakCount><stageThreshold>-1e9</stageThreshold><weakClassifiers>"
         "<_><internalNodes>0 -1 0 0.0</internalNodes><leafValues>1.0 1.0</leafValues></_>"
         "</weakClassifiers></_></stages><features><_><rects><_>0 0 2 2 -1.</_>"
         "<_>0 0 1 1 4.</_></rects></_></features></cascade></opencv_storage>\n";
}

// Window sizes and scale factors as OpenCV takes them: min_size above max_size, min_size above
// the frame, max_size below the model window or the frame, equal sizes between two scales, scale
// factors near 1 and large. Where no scale's window lies within [min_size, max_size], OpenCV scans
// the one nearest min_size. A factor that puts the second scale beyond the frame scans the first
// alone, an infinite one too (where OpenCV never returns).
TEST(DetectorOptions, SizesAndFactorsAreTakenAsOpenCVTakesThem) {
  cv::setNumThreads(1);
  struct Case {
    double scale_factor;
    std::uint32_t min_size, max_size;
    double opencv_factor;  // the same scales for OpenCV
  };
  const double inf = std::numeric_limits<double>::infinity();
  // For the 20 x 20 window and a factor of 1.2 the sizes run 20, 24, 29, 35, so a minimum and
  // maximum of 30 match none and the nearest, 29, is scanned. A factor of 30 makes the second
  // window 600 pixels, beyond the 90 x 70 frame. That leaves the first scale alone, which is also
  // what infinity means, so OpenCV gets 30 in its place.
  const Case cases[] = {{1.2, 100, 50, 1.2},  {1.2, 40, 20, 1.2},    {1.1, 60, 30, 1.1},
                        {1.2, 22, 10, 1.2},   {1.37, 1000, 0, 1.37}, {1.2, 95, 0, 1.2},
                        {1.2, 0, 15, 1.2},    {1.2, 0, 45, 1.2},     {1.2, 30, 30, 1.2},
                        {1.01, 35, 37, 1.01}, {2.5, 0, 0, 2.5},      {30, 0, 0, 30},
                        {inf, 0, 0, 30}};
  // Mat takes rows before columns, so this is the frame that is described below as 90 wide and 70
  // high.
  cv::Mat bgr(70, 90, CV_8UC3);
  cv::randu(bgr, 0, 256);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  lumiscope_frame f{90, 70, rgb.data, 0, LUMISCOPE_PIXELS_RGB};
  lumiscope::testing::TempDir dir;
  std::size_t found = 0;
  // In the 36 x 18 window the sides differ while the limits are square: the height is the last to
  // reach min_size and the width is the first to exceed max_size.
  for (const auto &[width, height] : {std::pair{20, 20}, std::pair{36, 18}}) {
    const std::string path = dir.write("accepting.xml", accepting_cascade(width, height));
    const LoadedCascade handle(path);
    cv::CascadeClassifier opencv(path);
    ASSERT_FALSE(opencv.empty());
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " factor " +
                   std::to_string(c.scale_factor) + " min " + std::to_string(c.min_size) + " max " +
                   std::to_string(c.max_size));
      // A min_face_factor above the frame height: min_size 0 is OpenCV's Size().
      lumiscope_scan_options o = detector_options(LUMISCOPE_VIEW_DETECTIONS, 1000);
      o.scale_factor = c.scale_factor;
      // With 0 the factor decides, and 70 / 1000 is 0 in integer division. Any other value is
      // taken as it is.
      o.min_size = c.min_size;
      o.max_size = c.max_size;
      Result r;
      ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &r.r), LUMISCOPE_OK) << r.r.message;
      EXPECT_EQ(counted(r.r),
                counted(opencv, bgr, c.opencv_factor, 0, int(c.min_size), int(c.max_size)));
      found += r.r.detection_count;
    }
  }
  RecordProperty("detections", std::to_string(found));

  // A face cascade on the photo with min_size above max_size, raw and grouped.
  const LoadedCascade faces("haarcascade_frontalface_default.xml");
  cv::CascadeClassifier opencv(
      lumiscope::testing::cascade_path("haarcascade_frontalface_default.xml"));
  const RgbImage photo = astronaut();
  const lumiscope_frame p{photo.width, photo.height, photo.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  for (std::uint32_t neighbours : {0u, 1u}) {
    lumiscope_scan_options o = detector_options(LUMISCOPE_VIEW_DETECTIONS, 4);
    // The factor of 4 alone would give 480 / 4 = 120. OpenCV is given 100, so the comparison holds
    // only if an explicit min_size takes precedence.
    o.min_size = 100;
    o.max_size = 50;
    o.min_neighbors = neighbours;
    Result r;
    ASSERT_EQ(lumiscope_scan(faces.get(), &p, &o, &r.r), LUMISCOPE_OK) << r.r.message;
    EXPECT_EQ(counted(r.r), counted(opencv, bgr_mat(photo), 1.2, int(neighbours), 100, 50));
    EXPECT_GT(r.r.detection_count, 0u);
  }
}

TEST(DetectorOptions, BadValuesAreRefusedAndOldCallersGetTheDefaultMode) {
  const LoadedCascade handle("haarcascade_frontalface_alt.xml");
  const RgbImage frame = astronaut();
  lumiscope_frame f{frame.width, frame.height, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  // Each call starts from fresh options that are valid and changes one field, so a refusal can
  // only come from that field.
  const auto status = [&](void (*change)(lumiscope_scan_options &)) {
    lumiscope_scan_options o = detector_options(LUMISCOPE_VIEW_DETECTIONS, 4);
    change(o);
    Result r;
    return lumiscope_scan(handle.get(), &f, &o, &r.r);
  };
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.mode = 2; }), LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.scale_factor = 1.0; }),
            LUMISCOPE_ERROR_ARGUMENT);
  // NaN compares false with everything, so a check that only looks for factors of 1 or less would
  // let it through.
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.scale_factor = 0.0 / 0.0; }),
            LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.scale_factor = -1.0 / 0.0; }),
            LUMISCOPE_ERROR_ARGUMENT);
  // A factor so large that the second scale is beyond any frame: the first scale alone.
  {
    lumiscope_scan_options o = detector_options(LUMISCOPE_VIEW_DETECTIONS, 4);
    o.scale_factor = 1e300;
    // A minimum of 1 pixel keeps the cascade's own window size in range, so exactly one scale is
    // left to scan.
    o.min_size = 1;
    Result r;
    ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &r.r), LUMISCOPE_OK);
    EXPECT_EQ(r.r.pass_count, 1u);
  }

  // A caller that knows the options only up to the progress fields gets the default mode: the
  // same heatmap as with the full default options.
  lumiscope_scan_options full;
  lumiscope_scan_options_init(&full, sizeof full);
  lumiscope_scan_options old = full;
  // The size ends just before the mode field, as in a program built against a shorter structure.
  // The library has to go by this size and use its defaults for the rest.
  old.size = offsetof(lumiscope_scan_options, mode);
  old.mode = LUMISCOPE_MODE_DETECTOR;  // beyond its size: not read
  Result a, b;
  ASSERT_EQ(lumiscope_scan(handle.get(), &f, &full, &a.r), LUMISCOPE_OK);
  ASSERT_EQ(lumiscope_scan(handle.get(), &f, &old, &b.r), LUMISCOPE_OK);
  const std::size_t n = std::size_t(frame.width) * frame.height * 3;
  // The heatmap has three bytes per pixel, which is why n includes the factor of 3.
  EXPECT_EQ(std::vector<std::uint8_t>(a.r.heatmap, a.r.heatmap + n),
            std::vector<std::uint8_t>(b.r.heatmap, b.r.heatmap + n));
  EXPECT_EQ(a.r.pass_count, b.r.pass_count);
}

}  // namespace
