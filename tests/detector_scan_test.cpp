// Detector mode through lumiscope_scan: its detections against OpenCV's (raw and grouped), its
// window grids against detectMultiScale3's weights, its drawing and work against literal per-pixel
// sums, its option checks, and the default mode left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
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
#include "sweepview/scan_detail.hpp"

namespace {

namespace det = lumiscope::detector;
using lumiscope::RgbImage;

// Runs one photo through lumiscope_scan and checks the result against OpenCV's classifier and
// against plain loops written here. The photo stays in RGB for the scan, which gets a pointer to
// its pixels, and is converted to BGR for OpenCV. Box lists are sorted on both sides before they
// are compared, so the order of detections is not part of the check. Other tests compare one
// thread with three, cancel from the progress callback, and change single options from a valid
// starting set. If the photo cannot be read, a failure is recorded and an empty image takes its
// place.
RgbImage astronaut() {
  auto image = lumiscope::testing::read_png_rgb(
      lumiscope::testing::data_path("golden/astronaut-640x480.png"));
  if (!image) ADD_FAILURE() << "cannot read the photo";
  return image.value_or(RgbImage{});
}

// The first Mat is only a header over the frame's own pixels, which is why the const is cast away;
// cvtColor reads it and writes to a newly allocated Mat, so the result does not depend on the
// frame's lifetime. OpenCV treats colour input as BGR: without the swap its grey conversion would
// give red the weight of blue, and the two sides would scan different grey images.
cv::Mat bgr_mat(const RgbImage &frame) {
  cv::Mat rgb(int(frame.height), int(frame.width), CV_8UC3,
              const_cast<std::uint8_t *>(frame.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

using lumiscope::testing::LoadedCascade;
using Result = lumiscope::testing::ScanResult;

// The init call fills the whole struct with defaults, so it has to come before the fields set
// here. The scale factor and neighbour count stay at their defaults unless a test changes them.
lumiscope_scan_options detector_options(std::uint32_t views, std::uint32_t factor) {
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  o.mode = LUMISCOPE_MODE_DETECTOR;
  o.views = views;
  o.min_face_factor = factor;
  return o;
}

using Box = std::tuple<int, int, int, int>;

// Sorted tuples make two lists comparable as multisets: a duplicate box counts, the order does
// not.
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

// The parameter is the file name of a cascade, opened both by the library and by OpenCV.
class DetectorScan : public ::testing::TestWithParam<std::string> {};

TEST_P(DetectorScan, DetectionsAndWindowsAreOpenCVs) {
  const std::string name = GetParam();
  const LoadedCascade handle(name);
  cv::setNumThreads(1);
  cv::CascadeClassifier opencv(lumiscope::testing::cascade_path(name));
  const RgbImage frame = astronaut();
  const cv::Mat bgr = bgr_mat(frame);
  lumiscope_frame f{frame.width, frame.height, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  std::size_t raw_found = 0, grouped_found = 0;
  for (std::uint32_t factor : {4u, 20u}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    // Integer division, as in 480 / 4 = 120 and 480 / 20 = 24. OpenCV is given this size directly
    // while the scan gets only the factor, so equal boxes also show that both start from the same
    // smallest face.
    const int m = int(frame.height / factor);
    lumiscope_scan_options o =
        detector_options(LUMISCOPE_VIEW_DETECTIONS | LUMISCOPE_VIEW_WINDOWS, factor);
    Result raw;
    ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &raw.r), LUMISCOPE_OK) << raw.r.message;
    std::vector<cv::Rect> theirs;
    // Zero neighbours turns grouping off, so every accepted window comes back as its own box. The
    // 1.2 has to agree with the default scale factor in the scan options, which this test leaves
    // alone.
    opencv.detectMultiScale(bgr, theirs, 1.2, 0, 0, cv::Size(m, m));
    EXPECT_EQ(boxes(raw.r), boxes(theirs));

    // The accepted cells of the window grids carry detectMultiScale3's weights.
    std::vector<cv::Rect> survivors;
    std::vector<int> levels;
    std::vector<double> weights, scores;
    // The final true asks OpenCV for the stage weights as well; without it the weights would not
    // be filled in for the comparison below.
    opencv.detectMultiScale(bgr, survivors, levels, weights, 1.2, 0, 0, cv::Size(m, m), cv::Size(),
                            true);
    std::uint32_t accepted = 0;
    for (std::size_t k = 0; k < raw.r.pass_count; ++k) {
      const lumiscope_pass &p = raw.r.passes[k];
      // For a pass that has cells this demands a stages array, which the loop below reads. For an
      // empty pass both sides are true whatever the pointer is.
      EXPECT_EQ(p.columns * p.rows == 0, p.stages == nullptr || p.columns * p.rows == 0);
      for (std::size_t cell = 0; cell < std::size_t(p.columns) * p.rows; ++cell) {
        // A stage value equal to stage_count marks an accepted window, and only those scores have
        // a counterpart in OpenCV's weights.
        if (p.stages[cell] == raw.r.stage_count) scores.push_back(p.scores[cell]);
        // The skipped marker is not a stage number, so it is kept out of the upper bound check.
        if (p.stages[cell] != LUMISCOPE_WINDOW_SKIPPED) {
          EXPECT_LE(p.stages[cell], raw.r.stage_count);
        }
      }
      accepted += p.accepted;
    }
    // The passes and OpenCV may list windows in different orders, so both lists are sorted. The
    // comparison after that is exact, with no tolerance for rounding.
    std::sort(weights.begin(), weights.end());
    std::sort(scores.begin(), scores.end());
    EXPECT_EQ(scores, weights);
    EXPECT_EQ(accepted, survivors.size());
    EXPECT_EQ(std::uint32_t(raw.r.accepted), accepted);

    // The same options are used again with only the grouping changed, so a difference that appears
    // here and not in the raw boxes comes from the grouping.
    o.min_neighbors = 3;
    Result grouped;
    ASSERT_EQ(lumiscope_scan(handle.get(), &f, &o, &grouped.r), LUMISCOPE_OK);
    opencv.detectMultiScale(bgr, theirs, 1.2, 3, 0, cv::Size(m, m));
    EXPECT_EQ(boxes(grouped.r), boxes(theirs));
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
  // The reference reads the cascade itself rather than through the handle. A failed read would
  // make the std::get below throw.
  const auto read = det::read_cascade(lumiscope::testing::cascade_path(name));
  const det::Cascade &cascade = std::get<det::Cascade>(read);
  const RgbImage frame = astronaut();
  const int w = int(frame.width), h = int(frame.height);
  const std::uint32_t first = 1, end = 6;

  // A visitor driven by det::scan. The window call stores the level and position, and the feature
  // calls that follow draw at that stored place, so a window must be announced before its
  // features. Sums are kept in 64 bits, so they cannot wrap where a 32-bit drawing would.
  struct Literal {
    const det::Cascade &cascade;
    std::vector<det::Level> levels;
    int w, h;
    std::uint32_t first, end;
    // This initialiser uses w and h, and members are initialised in declaration order, so both
    // must stay declared above it.
    std::vector<std::int64_t> drawing = std::vector<std::int64_t>(std::size_t(w) * h, 0);
    std::uint32_t level = 0;
    int x = 0, y = 0;
    bool row(std::uint32_t, int) { return true; }
    void window(std::uint32_t k, int wx, int wy) { level = k, x = wx, y = wy; }
    void operator()(std::uint32_t stage, int feature, bool fired) {
      // The stage range is half open: with first 1 and end 6, stages 1 to 5 are drawn. Stage 0 is
      // still evaluated but leaves nothing in the drawing.
      if (!fired || stage < first || stage >= end) return;
      const det::Feature &f = cascade.features[feature];
      for (int r = 0; r < f.rect_count; ++r) {
        const det::Rect q = det::drawn_rect(levels[level], x, y, f, r);
        // A drawn rectangle may reach past the frame, so it is cut to the frame here. In a frame
        // 640 wide, one with x = 630 and width 20 fills columns 630 to 639.
        for (int py = std::max(q.y, 0); py < std::min(q.y + q.height, h); ++py) {
          for (int px = std::max(q.x, 0); px < std::min(q.x + q.width, w); ++px) {
            drawing[std::size_t(py) * w + px] += std::int64_t(f.weights[r]);
          }
        }
      }
    }
  };
  det::ScanOptions options;
  // The same smallest size as the factor 6 given to lumiscope_scan further down: 480 / 6 = 80.
  options.min_size = {h / 6, h / 6};
  // The visitor is told only a level's index, so this list must hold the same levels in the same
  // order as the one det::scan walks.
  Literal literal{cascade, det::levels(w, h, cascade, 1.2, options.min_size, {}), w, h, first, end};
  const det::Scan scan = det::scan(cascade, det::grey_bt601(frame), options, literal);
  // Each window that was not skipped adds its count of weak evaluations to every pixel it covers.
  // Unlike the drawing, this sum has no stage limit.
  std::vector<std::uint64_t> work(std::size_t(w) * h, 0);
  for (std::size_t k = 0; k < scan.levels.size(); ++k) {
    const det::Level &level = scan.levels[k];
    const det::LevelRecord &record = scan.records[k];
    for (int j = 0; j < record.rows; ++j) {
      for (int i = 0; i < record.columns; ++i) {
        const std::size_t cell = std::size_t(j) * record.columns + i;
        if (record.stages[cell] == det::kSkipped) continue;
        // Cells are stored row by row, and the level's step turns a cell into a position: with a
        // step of 2, column 3 starts at x = 6. Clipping keeps the loops below inside the work
        // buffer.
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
  // The 32-bit result is widened for the comparison, so a sum that had wrapped would show up as a
  // difference.
  const std::vector<std::int32_t> drawing(result.r.drawing, result.r.drawing + w * h);
  EXPECT_EQ(std::vector<std::int64_t>(drawing.begin(), drawing.end()), literal.drawing);
  EXPECT_EQ(std::vector<std::uint64_t>(result.r.work, result.r.work + w * h), work);
  // Keeps the equality above from being met by two blank drawings.
  EXPECT_NE(*std::max_element(drawing.begin(), drawing.end()), 0);
  EXPECT_EQ(result.r.drawing_max, *std::max_element(drawing.begin(), drawing.end()));
  EXPECT_EQ(result.r.drawing_min, *std::min_element(drawing.begin(), drawing.end()));

  // Levels and colours are made from the drawing as in the default mode.
  lumiscope::Drawing d(h, w);
  // The buffer is copied straight across, so Drawing, built with its height first, must store its
  // pixels row by row as the result does.
  std::copy(drawing.begin(), drawing.end(), d.data());
  const lumiscope::GreyImage levels =
      lumiscope::scan_detail::normalise(d, result.r.drawing_max, result.r.drawing_min);
  EXPECT_EQ(std::vector<std::uint8_t>(result.r.levels, result.r.levels + w * h), levels.pixels);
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
  // The caller's id is taken when the object is constructed, so it must be created on the thread
  // that starts the scan.
  struct Calls {
    std::thread::id caller = std::this_thread::get_id();
    std::size_t calls = 0, elsewhere = 0;
    std::uint64_t last = 0, total = 0;
    std::size_t cancel_at = 0;  // 0: never
  };
  // A lambda without captures converts to a plain function pointer, so all state travels through
  // the user pointer. A nonzero return asks for cancellation: with cancel_at 2, the first call
  // returns 0 and the second returns 1.
  const auto progress = [](void *user, std::uint64_t done, std::uint64_t total) {
    auto *c = static_cast<Calls *>(user);
    ++c->calls;
    if (std::this_thread::get_id() != c->caller) ++c->elsewhere;
    c->last = done;
    c->total = total;
    return c->cancel_at != 0 && c->calls >= c->cancel_at ? 1 : 0;
  };
  const auto run = [&](unsigned threads, Calls &calls, Result &r) {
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
  // Fatal on a mismatch, because the loop indexes both pass lists with one counter; the cell count
  // below is asserted for the same reason.
  ASSERT_EQ(one.r.pass_count, three.r.pass_count);
  for (std::size_t k = 0; k < one.r.pass_count; ++k) {
    const lumiscope_pass &a = one.r.passes[k], &b = three.r.passes[k];
    const std::size_t cells = std::size_t(a.columns) * a.rows;
    ASSERT_EQ(cells, std::size_t(b.columns) * b.rows);
    EXPECT_EQ(std::vector<std::uint32_t>(a.stages, a.stages + cells),
              std::vector<std::uint32_t>(b.stages, b.stages + cells));
    // Compares bit patterns, which is stricter than ==: 0.0 and -0.0 differ, while identical NaNs
    // match. Every cell is included, whether its window was accepted or not.
    EXPECT_EQ(0, std::memcmp(a.scores, b.scores, cells * sizeof(double)));
    EXPECT_EQ(a.weak_evaluations, b.weak_evaluations);
  }
  EXPECT_EQ(one.r.accepted, three.r.accepted);
  EXPECT_EQ(one.r.rejected, three.r.rejected);
  for (const Calls *c : {&one_calls, &three_calls}) {
    EXPECT_GT(c->calls, 0u);
    EXPECT_EQ(c->elsewhere, 0u);
    // The last progress report must equal the number of accepted and rejected windows together.
    // The totals of the first run serve for both, as they were just compared.
    EXPECT_EQ(c->last, std::uint64_t(one.r.accepted) + std::uint64_t(one.r.rejected));
  }
  for (unsigned threads : {1u, 3u}) {
    Calls cancel;
    cancel.cancel_at = 2;
    Result r;
    EXPECT_EQ(run(threads, cancel, r), LUMISCOPE_CANCELLED) << threads;
    EXPECT_EQ(cancel.elsewhere, 0u);
  }
}

TEST(DetectorOptions, BadValuesAreRefusedAndOldCallersGetTheDefaultMode) {
  const LoadedCascade handle("haarcascade_frontalface_alt.xml");
  const RgbImage frame = astronaut();
  lumiscope_frame f{frame.width, frame.height, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  // Every call starts from options that are otherwise valid and makes one change, so a refusal can
  // be traced to that change.
  const auto status = [&](void (*change)(lumiscope_scan_options &)) {
    lumiscope_scan_options o = detector_options(LUMISCOPE_VIEW_DETECTIONS, 4);
    change(o);
    Result r;
    return lumiscope_scan(handle.get(), &f, &o, &r.r);
  };
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.mode = 2; }), LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.scale_factor = 1.0; }),
            LUMISCOPE_ERROR_ARGUMENT);
  // The quotient is NaN, for which every ordered comparison is false; a check that only asked
  // whether the factor is 1 or less would let it through.
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.scale_factor = 0.0 / 0.0; }),
            LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.min_size = 50, o.max_size = 40; }),
            LUMISCOPE_ERROR_ARGUMENT);
  // Equal limits are a valid range holding a single size.
  EXPECT_EQ(status([](lumiscope_scan_options &o) { o.min_size = 50, o.max_size = 50; }),
            LUMISCOPE_OK);
  // A factor so large that the second scale is beyond any frame: the first scale alone.
  {
    lumiscope_scan_options o = detector_options(LUMISCOPE_VIEW_DETECTIONS, 4);
    o.scale_factor = 1e300;
    // Factor 4 alone would ask for faces a quarter of the frame high, which the first scale's
    // window need not reach; a minimum of 1 lets that scale through.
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
  // The offset of mode is the size of a struct that ends just before it, which is how a caller
  // built with fewer fields would report itself.
  old.size = offsetof(lumiscope_scan_options, mode);
  old.mode = LUMISCOPE_MODE_DETECTOR;  // beyond its size: not read
  Result a, b;
  ASSERT_EQ(lumiscope_scan(handle.get(), &f, &full, &a.r), LUMISCOPE_OK);
  ASSERT_EQ(lumiscope_scan(handle.get(), &f, &old, &b.r), LUMISCOPE_OK);
  const std::size_t n = std::size_t(frame.width) * frame.height * 3;
  EXPECT_EQ(std::vector<std::uint8_t>(a.r.heatmap, a.r.heatmap + n),
            std::vector<std::uint8_t>(b.r.heatmap, b.r.heatmap + n));
  EXPECT_EQ(a.r.pass_count, b.r.pass_count);
}

}  // namespace
