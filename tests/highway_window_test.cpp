// The default mode's window kernel written with Highway against the portable one, in whole scans:
// the same records (stages passed and scores of every window, bit for bit), drawing, levels,
// heatmap and counts, under every Highway target this processor runs (each test once per target,
// its name ending in the target's, with Highway's choice narrowed to it).
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/kernels.hpp"
#include "core/targets.hpp"
#include "heatmap/heatmap.hpp"
#include "support/highway_targets.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/random_cascades.hpp"
#include "support/same_records.hpp"
#include "sweepview/engine.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope {
namespace {

namespace highway = fast::highway;

class HighwayWindows : public testing::OnEachTarget<&highway::window_dispatched_target> {};

// A fast scan with the portable kernels, or with the table whose window kernel is Highway's.
engines::ScanRecord scan_with(const Classifier &classifier, const RgbImage &frame,
                              const engines::ScanRequest &request, bool with_highway,
                              const fast::Tiling &tiling = {}) {
  engines::ScanRequest r = request;
  FastSettings settings;
  settings.tiling = tiling;
  if (with_highway) {
    settings.kernels = &fast::highway_kernels();
  } else {
    r.simd = SimdLevel::Portable;
  }
  engines::ScanRecord record;
  scan_fast(classifier, engines::view_of(frame), r, settings, &record);
  return record;
}

// Both scans of a request, which must agree; gives the portable one.
engines::ScanRecord expect_same_scan(const Classifier &classifier, const RgbImage &frame,
                                     const engines::ScanRequest &request,
                                     const fast::Tiling &tiling = {}) {
  engines::ScanRecord expected = scan_with(classifier, frame, request, false);
  testing::expect_same_records(expected, scan_with(classifier, frame, request, true, tiling));
  return expected;
}

TEST_P(HighwayWindows, RandomCascadesGiveThePortableScans) {
  // Random cascades (NaN and infinite thresholds and leaves, weights up to the int16 limits) and
  // the trainer's shapes; widths that leave partial groups of every size; every view (the windows'
  // records) or the heatmap alone (no records); drawn stages cut at both ends; now and then tiny
  // bands.
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(7311);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {3, 2}, {17, 16}, {23, 19}, {37, 23}, {61, 40}, {100, 37}, {64, 48}, {45, 50}};
  std::uint32_t accepted = 0, rejected = 0;
  for (int round = 0; round < 48; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(5200 + round));
    const HaarClassifier cascade = round % 3 == 2 ? maker.make_trainer_like() : maker.make();
    const Classifier classifier(cascade);
    const auto [width, height] = sizes[static_cast<std::size_t>(round) % sizes.size()];
    const RgbImage frame = random_frame(rng, width, height, round % 3);
    engines::ScanRequest request;
    request.heatmap = &heatmap;
    request.views = round % 4 == 3 ? LUMISCOPE_VIEW_HEATMAP : LUMISCOPE_VIEW_ALL;
    request.min_face_factor = static_cast<std::uint32_t>(maker.pick(1, 8));
    if (round % 5 == 1) request.first_drawn_stage = 1;
    if (round % 7 == 2) request.drawn_stage_end = 2;
    fast::Tiling tiling;
    if (round % 6 == 4) tiling = {3, 2};
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(width) + " x " +
                 std::to_string(height) + ", min_face_factor " +
                 std::to_string(request.min_face_factor));
    const engines::ScanRecord expected = expect_same_scan(classifier, frame, request, tiling);
    accepted += expected.accepted != 0;
    rejected += expected.rejected != 0;
  }
  // The cases reach both answers of a cascade.
  EXPECT_GE(accepted, 5u);
  EXPECT_GE(rejected, 5u);
}

TEST_P(HighwayWindows, LargeWeightsTakeTheFloatFormula) {
  // Rectangles of the whole model window with weights whose 32-bit corner sums would overflow:
  // the float64 formula, beside an exact feature in the same stage; thresholds between dark and
  // bright windows' values, and NaN and the infinities; a second stage with a NaN threshold (it
  // passes every window) and NaN leaves.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  HaarClassifier cascade;
  cascade.width = cascade.height = 20;
  HaarClassifierStage first;
  for (std::int16_t w : {std::int16_t{32767}, std::int16_t{-32768}, std::int16_t{1}}) {
    HaarClassifierStageClassifier weak;
    weak.feature.rects = {{0, 0, 20, 20, w}, {5, 5, 10, 10, static_cast<std::int16_t>(-w)}};
    weak.threshold = 254.0 * 300 * w;
    weak.leaf_values = {-1.0, 1.0};
    first.weak_classifiers.push_back(weak);
  }
  for (double threshold : {kNaN, -kInf, kInf}) {
    HaarClassifierStageClassifier weak;
    weak.feature.rects = {{0, 0, 20, 20, 32767}};
    weak.threshold = threshold;
    weak.leaf_values = {-0.25, 0.25};
    first.weak_classifiers.push_back(weak);
  }
  first.treshold = -0.5;
  HaarClassifierStage second = first;
  second.treshold = kNaN;
  second.weak_classifiers[1].leaf_values = {kNaN, 0.5};
  cascade.stages = {first, second};
  const Classifier classifier(cascade);
  ASSERT_TRUE(classifier.compiled().usable());
  ASSERT_FALSE(classifier.compiled().weaks()[0].exact);
  ASSERT_TRUE(classifier.compiled().weaks()[2].exact);
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(7);
  std::uint32_t accepted = 0, rejected = 0;
  for (int kind : {0, 1, 2}) {
    engines::ScanRequest request;
    request.heatmap = &heatmap;
    request.views = LUMISCOPE_VIEW_ALL;
    request.min_face_factor = 3;
    const engines::ScanRecord expected =
        expect_same_scan(classifier, random_frame(rng, 90, 70, kind), request);
    accepted += expected.accepted;
    rejected += expected.rejected;
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(rejected, 0u);
}

TEST_P(HighwayWindows, FloatFormulaInPairsOfShortPlanes) {
  // Weak classifiers too large for the exact form (17 x 17 rectangles of weight 32767) beside small
  // exact ones, their corners at column offsets that leave every plane's sum within 16 bits:
  // groups go in pairs with 16-bit planes, and both groups of a pair take the float64 formula.
  // Stages of rising thresholds on a frame that brightens from left to right: where the thresholds
  // fall, pairs have windows on both sides of them, and groups go on alone or by halves.
  HaarClassifier cascade;
  cascade.width = cascade.height = 20;
  for (auto [x, level] : {std::pair{0, 0.3}, std::pair{2, 0.6}}) {
    HaarClassifierStage stage;
    HaarClassifierStageClassifier large;
    large.feature.rects = {{static_cast<std::uint8_t>(x), 1, 17, 17, 32767}};
    large.threshold = 32767.0 * 255 * 289 * level;
    large.leaf_values = {-1.0, 1.0};
    HaarClassifierStageClassifier small;
    small.feature.rects = {{8, 1, 2, 2, 1}, {10, 1, 2, 2, -1}};
    small.threshold = 0.0;
    small.leaf_values = {0.25, -0.25};
    stage.weak_classifiers = {large, small};
    stage.treshold = 0.0;
    cascade.stages.push_back(stage);
  }
  const Classifier classifier(cascade);
  ASSERT_TRUE(classifier.compiled().usable());
  ASSERT_TRUE(classifier.compiled().short_planes());
  ASSERT_FALSE(classifier.compiled().weaks()[0].exact);
  ASSERT_TRUE(classifier.compiled().weaks()[1].exact);
  constexpr std::uint32_t kWidth = 160, kHeight = 60;
  RgbImage frame{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 3)};
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    frame.pixels[i] = static_cast<std::uint8_t>((i / 3 % kWidth) * 255 / (kWidth - 1));
  }
  const Heatmap heatmap(ColorMaps::Plasma);
  for (std::uint32_t views :
       {std::uint32_t{LUMISCOPE_VIEW_ALL}, std::uint32_t{LUMISCOPE_VIEW_HEATMAP}}) {
    engines::ScanRequest request;
    request.heatmap = &heatmap;
    request.views = views;
    request.min_face_factor = 3;
    const engines::ScanRecord expected = expect_same_scan(classifier, frame, request);
    EXPECT_GT(expected.accepted, 0u);
    EXPECT_GT(expected.rejected, 0u);
  }
}

TEST_P(HighwayWindows, ThreadsGiveThePortableScan) {
  const Heatmap heatmap(ColorMaps::Viridis);
  std::mt19937 rng(44);
  CascadeMaker maker(77);
  const Classifier classifier(maker.make_trainer_like());
  const RgbImage frame = random_frame(rng, 90, 70, 0);
  engines::ScanRequest request;
  request.heatmap = &heatmap;
  request.views = LUMISCOPE_VIEW_ALL;
  request.min_face_factor = 2;
  request.threads = 3;
  expect_same_scan(classifier, frame, request);
}

TEST_P(HighwayWindows, OpenCvCascadesGiveThePortableScansOnThePhoto) {
  const std::optional<RgbImage> photo =
      testing::read_png_rgb(testing::data_path("golden/astronaut-320x240.png"));
  ASSERT_TRUE(photo);
  const Heatmap heatmap(ColorMaps::Plasma);
  for (const char *name : {"haarcascade_frontalface_default.xml", "haarcascade_eye.xml",
                           "haarcascade_profileface.xml", "haarcascade_smile.xml"}) {
    SCOPED_TRACE(name);
    auto loaded = HaarClassifier::from_xml(testing::cascade_path(name), false);
    ASSERT_TRUE(std::holds_alternative<HaarClassifier>(loaded));
    const Classifier classifier(std::get<HaarClassifier>(std::move(loaded)));
    ASSERT_TRUE(classifier.compiled().usable());
    engines::ScanRequest request;
    request.heatmap = &heatmap;
    request.views = LUMISCOPE_VIEW_ALL;
    request.min_face_factor = 4;
    const engines::ScanRecord expected = expect_same_scan(classifier, *photo, request);
    // Windows that pass stages and windows that leave early, drawn.
    EXPECT_GT(expected.rejected, 0u);
    EXPECT_NE(expected.extremes->max, expected.extremes->min);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HighwayWindows,
    ::testing::ValuesIn(testing::runnable_targets(highway::window_compiled_targets())),
    testing::target_name);

TEST(HighwayWindowTable, EveryProcessorTakesTheHighwayWindowKernel) {
  for (const fast::Kernels *table : {&fast::highway_kernels(), &fast::kernels()}) {
    EXPECT_EQ(table->evaluate, &highway::evaluate);
    EXPECT_EQ(table->merge_planes, &highway::merge_planes);
    EXPECT_EQ(table->grey, &highway::grey);
  }
  const fast::Kernels &portable = fast::kernels(SimdLevel::Portable);
  EXPECT_EQ(portable.evaluate, &fast::portable::evaluate);
  EXPECT_EQ(portable.merge_planes, nullptr);
  EXPECT_EQ(portable.grey, &fast::portable::grey);
}

}  // namespace
}  // namespace lumiscope
