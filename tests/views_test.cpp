// The views of a scan (drawing, levels, windows, work, detections) and its options (drawn stages,
// window sizes): the fast scan against the straightforward one for every view, option, kernel
// and thread count; the views' meaning on cascades whose answers are known; and the grouping of
// detections against OpenCV's own.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/objdetect.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "heatmap/heatmap.hpp"
#include "support/fast_scans.hpp"
#include "support/random_cascades.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/fast/fast_scan.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

using engines::ScanRecord;
using engines::ScanRequest;
using scan_detail::Detection;
using scan_detail::PassRecord;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Every view but the detections, with the options.
ScanRequest ask(std::uint32_t first_stage, std::uint32_t stage_end, std::uint32_t min_window,
                std::uint32_t max_window) {
  ScanRequest r;
  r.first_drawn_stage = first_stage;
  r.drawn_stage_end = stage_end;
  r.min_window = min_window;
  r.max_window = max_window;
  r.views =
      LUMISCOPE_VIEW_WINDOWS | LUMISCOPE_VIEW_WORK | LUMISCOPE_VIEW_DRAWING | LUMISCOPE_VIEW_LEVELS;
  return r;
}

// The straightforward scan of a request, with a factor.
ScanRecord straightforward(const HaarClassifier &cascade, const RgbImage &frame,
                           std::uint32_t factor, ScanRequest request) {
  request.min_face_factor = factor;
  ScanRecord r;
  scan_detail::scan_straightforward(cascade, engines::view_of(frame), request, &r);
  return r;
}

// Scores agree bit for bit (NaN sums included).
bool same_scores(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k]) &&
        !(std::isnan(a[k]) && std::isnan(b[k])))
      return false;
  }
  return true;
}

void expect_same_views(const ScanRecord &expected, const Outcome &expected_image,
                       const ScanRecord &got, const Outcome &got_image) {
  EXPECT_TRUE(got_image.dynamic_img == expected_image.dynamic_img) << "the heatmaps differ";
  EXPECT_EQ(got.drawing, expected.drawing);
  ASSERT_TRUE(got.extremes && expected.extremes);
  EXPECT_EQ(got.extremes->max, expected.extremes->max);
  EXPECT_EQ(got.extremes->min, expected.extremes->min);
  EXPECT_TRUE(got.levels == expected.levels);
  EXPECT_EQ(got.accepted, expected.accepted);
  EXPECT_EQ(got.rejected, expected.rejected);
  EXPECT_EQ(got.work, expected.work);
  ASSERT_EQ(got.grids.size(), expected.grids.size());
  for (std::size_t k = 0; k < got.grids.size(); ++k) {
    SCOPED_TRACE("pass " + std::to_string(k));
    EXPECT_EQ(got.grids[k].columns, expected.grids[k].columns);
    EXPECT_EQ(got.grids[k].rows, expected.grids[k].rows);
    EXPECT_EQ(got.grids[k].stages, expected.grids[k].stages);
    EXPECT_TRUE(same_scores(got.grids[k].scores, expected.grids[k].scores));
  }
}

// Every view, straightforward and fast (both kernels, several thread counts), with the options.
void expect_same_views(const HaarClassifier &cascade, const RgbImage &frame,
                       std::uint32_t min_face_factor, ScanRequest asked) {
  const Heatmap heatmap(ColorMaps::Viridis);
  asked.heatmap = &heatmap;
  asked.min_face_factor = min_face_factor;
  ScanRecord expected;
  const Outcome expected_image =
      scan_detail::scan_straightforward(cascade, engines::view_of(frame), asked, &expected);
  const Classifier classifier(cascade);
  for (unsigned threads : {1u, 3u}) {
    for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
      SCOPED_TRACE(std::string(level == SimdLevel::Vector ? "vector" : "portable") + ", " +
                   std::to_string(threads) + " threads");
      ScanRequest request = asked;
      request.simd = level;
      request.threads = threads;
      ScanRecord got;
      const Outcome got_image = scan_fast(classifier, engines::view_of(frame), request, {}, &got);
      expect_same_views(expected, expected_image, got, got_image);
    }
  }
}

TEST(Views, FastScanGivesTheStraightforwardViewsOnRandomCascades) {
  std::mt19937 rng(777);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {7, 5}, {13, 11}, {37, 23}, {61, 40}, {100, 37}};
  for (int round = 0; round < 30; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(500 + round));
    const HaarClassifier cascade = round % 2 ? maker.make_trainer_like() : maker.make();
    const auto [width, height] = sizes[static_cast<std::size_t>(round) % sizes.size()];
    const RgbImage frame = random_frame(rng, width, height, round % 3);
    const std::uint32_t factor = static_cast<std::uint32_t>(maker.pick(1, 8));
    // Every stage drawn and every size; then a range of stages and of sizes.
    const std::uint32_t stages = static_cast<std::uint32_t>(cascade.stages.size());
    const std::uint32_t first = static_cast<std::uint32_t>(maker.pick(0, static_cast<int>(stages)));
    const std::uint32_t end = static_cast<std::uint32_t>(
        maker.pick(static_cast<int>(first), static_cast<int>(stages) + 1));
    SCOPED_TRACE("round " + std::to_string(round) + ", factor " + std::to_string(factor) +
                 ", stages " + std::to_string(first) + ":" + std::to_string(end));
    expect_same_views(cascade, frame, factor, ask(0, UINT32_MAX, 0, UINT32_MAX));
    expect_same_views(cascade, frame, factor, ask(first, end, 6, 20));
    // The stages alone, without scores, for the work and the detections.
    ScanRequest stages_only = ask(0, UINT32_MAX, 0, UINT32_MAX);
    stages_only.views =
        (stages_only.views & ~std::uint32_t{LUMISCOPE_VIEW_WINDOWS}) | LUMISCOPE_VIEW_DETECTIONS;
    expect_same_views(cascade, frame, factor, stages_only);
  }
}

TEST(Views, DefaultRequestGivesTheSpecifiedHeatmap) {
  std::mt19937 rng(5);
  CascadeMaker maker(42);
  const HaarClassifier cascade = maker.make_trainer_like();
  const RgbImage frame = random_frame(rng, 64, 48, 2);
  const Heatmap heatmap(ColorMaps::Plasma);
  const Classifier classifier(cascade);
  ScanRecord record;
  const Outcome with =
      scan_fast(classifier, engines::view_of(frame), testing::request_of(&heatmap, 3), {}, &record);
  EXPECT_TRUE(with.dynamic_img == cascade.scan_image(frame, &heatmap, 3).dynamic_img);
}

TEST(Views, DrawingsOfDisjointStageRangesAddUpToTheWholeDrawing) {
  std::mt19937 rng(9);
  for (int round = 0; round < 6; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(900 + round));
    const HaarClassifier cascade = maker.make_trainer_like();
    const RgbImage frame = random_frame(rng, 50, 40, round % 3);
    const std::uint32_t stages = static_cast<std::uint32_t>(cascade.stages.size());
    const std::uint32_t split = stages / 2;
    const Classifier classifier(cascade);
    const auto drawing = [&](std::uint32_t first, std::uint32_t end) {
      ScanRequest request = ask(first, end, 0, UINT32_MAX);
      request.min_face_factor = 2;
      ScanRecord r;
      scan_fast(classifier, engines::view_of(frame), request, {}, &r);
      return r;
    };
    const ScanRecord whole = drawing(0, UINT32_MAX), low = drawing(0, split),
                     high = drawing(split, stages);
    std::vector<std::int32_t> sum(whole.drawing.size());
    for (std::size_t k = 0; k < sum.size(); ++k) {
      sum[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(low.drawing[k]) +
                                         static_cast<std::uint32_t>(high.drawing[k]));
    }
    EXPECT_EQ(sum, whole.drawing);
    // The windows do not depend on what is drawn.
    ASSERT_EQ(low.grids.size(), whole.grids.size());
    for (std::size_t k = 0; k < whole.grids.size(); ++k)
      EXPECT_EQ(low.grids[k].stages, whole.grids[k].stages);
    EXPECT_EQ(low.work, whole.work);
  }
}

// A 4 x 4 model whose first stage always passes (one weak classifier that always fires, with the
// leaf 0.5 it then takes) and whose second stage, of two weak classifiers, passes when `accept`.
HaarClassifier two_stage_cascade(bool accept) {
  HaarClassifier c;
  c.width = c.height = 4;
  HaarClassifierStageClassifier always;
  always.feature.rects.push_back({0, 0, 2, 2, 1});
  always.threshold = -kInf;
  always.leaf_values = {-1.0, 0.5};
  HaarClassifierStage first;
  first.weak_classifiers = {always};
  first.treshold = 0.0;
  HaarClassifierStage second;
  second.weak_classifiers = {always, always};
  second.treshold = accept ? -kInf : kInf;
  c.stages = {first, second};
  c.stage_num = 2;
  return c;
}

TEST(Views, WindowsWorkAndDetectionsOfKnownAnswers) {
  // 12 x 10 at factor 2: the first window size is 5, whose scale factor is (5 - 1) / 4 = 1, so
  // the pass is 13 x 11 with 9 x 7 window positions, folded back one to one. Only that size runs.
  const RgbImage frame{12, 10, std::vector<std::uint8_t>(12 * 10 * 3, 90)};
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "every window accepted" : "every window rejected by stage 2");
    const HaarClassifier cascade = two_stage_cascade(accept);
    const ScanRecord r = straightforward(cascade, frame, 2, ask(0, UINT32_MAX, 0, 5));
    ASSERT_EQ(r.grids.size(), 1u);
    EXPECT_EQ(r.grids[0].window_size, 5u);
    const PassRecord &record = r.grids[0];
    ASSERT_EQ(record.columns, 9u);
    ASSERT_EQ(record.rows, 7u);
    for (std::size_t k = 0; k < record.stages.size(); ++k) {
      EXPECT_EQ(record.stages[k], accept ? 2u : 1u);
      EXPECT_EQ(record.scores[k], 1.0);  // the second stage's sum: two leaves of 0.5
    }
    // Every window evaluated all three weak classifiers. Frame pixel (i, j) lies in the model
    // windows at x = i - 3 .. i and y = j - 3 .. j that exist.
    const auto covering = [](int p, int positions) {
      return std::min(p, positions - 1) - std::max(0, p - 3) + 1;
    };
    for (int j = 0; j < 10; ++j) {
      for (int i = 0; i < 12; ++i) {
        const std::uint64_t expected = 3u * static_cast<std::uint64_t>(std::max(0, covering(i, 9)) *
                                                                       std::max(0, covering(j, 7)));
        ASSERT_EQ(r.work[static_cast<std::size_t>(j) * 12 + static_cast<std::size_t>(i)], expected)
            << "pixel " << i << ", " << j;
      }
    }
    const std::vector<Detection> found =
        scan_detail::accepted_windows(cascade, scan_detail::passes_of(r.grids), r.grids, 12, 10);
    if (!accept) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 63u);
    EXPECT_EQ(found[0], (Detection{0, 0, 4, 4, 0, 0}));
    EXPECT_EQ(found[62], (Detection{8, 6, 4, 4, 0, 0}));  // x = 8 .. 11 of the 12 columns
    EXPECT_EQ(found[10], (Detection{1, 1, 4, 4, 0, 0}));  // row by row
  }
}

TEST(Views, WorkByCornersEqualsTheLiteralWork) {
  // Several passes of different scale factors, folded onto frames of odd sizes.
  std::mt19937 rng(3);
  for (int round = 0; round < 8; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(70 + round));
    const HaarClassifier cascade = maker.make();
    const std::uint32_t width = static_cast<std::uint32_t>(maker.pick(9, 70));
    const std::uint32_t height = static_cast<std::uint32_t>(maker.pick(9, 50));
    const ScanRecord r = straightforward(cascade, random_frame(rng, width, height, round % 3),
                                         static_cast<std::uint32_t>(maker.pick(1, 6)),
                                         ask(0, UINT32_MAX, 0, UINT32_MAX));
    EXPECT_EQ(scan_detail::work_by_corners(cascade, scan_detail::passes_of(r.grids), r.grids, width,
                                           height),
              r.work);
  }
}

// OpenCV's grouping of the same rectangles, with the neighbour counts it gives.
std::vector<Detection> opencv_grouping(const std::vector<Detection> &windows, int min_neighbours,
                                       double eps) {
  std::vector<cv::Rect> rects;
  for (const Detection &d : windows) {
    rects.emplace_back(static_cast<int>(d.x), static_cast<int>(d.y), static_cast<int>(d.width),
                       static_cast<int>(d.height));
  }
  std::vector<int> weights;
  cv::groupRectangles(rects, weights, min_neighbours, eps);
  std::vector<Detection> grouped;
  for (std::size_t k = 0; k < rects.size(); ++k) {
    grouped.push_back(
        {static_cast<std::uint32_t>(rects[k].x), static_cast<std::uint32_t>(rects[k].y),
         static_cast<std::uint32_t>(rects[k].width), static_cast<std::uint32_t>(rects[k].height), 0,
         static_cast<std::uint32_t>(weights[k])});
  }
  return grouped;
}

TEST(Views, GroupingFollowsOpenCv) {
  // Clusters of jittered windows of a few sizes, nested ones among them, and strays.
  std::mt19937 rng(2024);
  const auto pick = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Detection> windows;
    const int clusters = pick(1, 6);
    for (int c = 0; c < clusters; ++c) {
      const int x = pick(0, 300), y = pick(0, 200), size = pick(10, 120);
      const int count = pick(1, 9);
      for (int k = 0; k < count; ++k) {
        const int s = std::max(4, size + pick(-size / 8, size / 8));
        windows.push_back({static_cast<std::uint32_t>(std::max(0, x + pick(-4, 4))),
                           static_cast<std::uint32_t>(std::max(0, y + pick(-4, 4))),
                           static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s), 0, 0});
      }
    }
    const int min_neighbours = pick(1, 4);
    const double eps = std::array<double, 3>{0.1, 0.2, 0.5}[static_cast<std::size_t>(pick(0, 2))];
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Detection> ours =
        scan_detail::group_windows(windows, static_cast<std::uint32_t>(min_neighbours), eps);
    for (Detection &d : ours) d.pass = 0;
    EXPECT_EQ(ours, opencv_grouping(windows, min_neighbours, eps));
  }
  // Neighbours 0 keeps the raw windows.
  const std::vector<Detection> raw = {{1, 2, 3, 4, 0, 0}, {1, 2, 3, 4, 1, 0}};
  EXPECT_EQ(scan_detail::group_windows(raw, 0, 0.2), raw);
}

}  // namespace
}  // namespace lumiscope
