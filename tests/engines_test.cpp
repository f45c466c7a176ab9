// Both engines behind their one interface: for each, the straightforward form and the fast twin
// fill the same scan record, every view and every grid's counts, on one thread and several.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <variant>

#include "detector/engine.hpp"
#include "heatmap/heatmap.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/random_cascades.hpp"
#include "sweepview/engine.hpp"

namespace lumiscope {
namespace {

using engines::Form;
using engines::ScanRecord;
using engines::ScanRequest;

constexpr std::uint32_t kEveryView = LUMISCOPE_VIEW_ALL;

void expect_same_records(const ScanRecord &expected, const ScanRecord &got) {
  ASSERT_FALSE(expected.cancelled || got.cancelled);
  EXPECT_EQ(got.width, expected.width);
  EXPECT_EQ(got.height, expected.height);
  EXPECT_EQ(got.stage_count, expected.stage_count);
  EXPECT_EQ(got.model_height, expected.model_height);
  EXPECT_EQ(got.detector, expected.detector);
  EXPECT_EQ(got.accepted, expected.accepted);
  EXPECT_EQ(got.rejected, expected.rejected);
  ASSERT_EQ(got.extremes.has_value(), expected.extremes.has_value());
  if (expected.extremes) {
    EXPECT_EQ(got.extremes->max, expected.extremes->max);
    EXPECT_EQ(got.extremes->min, expected.extremes->min);
  }
  EXPECT_TRUE(got.heatmap == expected.heatmap) << "the heatmaps differ";
  EXPECT_TRUE(got.levels == expected.levels) << "the levels differ";
  EXPECT_EQ(got.drawing, expected.drawing);
  EXPECT_EQ(got.work, expected.work);
  EXPECT_EQ(got.windows, expected.windows);
  ASSERT_EQ(got.grids.size(), expected.grids.size());
  for (std::size_t k = 0; k < got.grids.size(); ++k) {
    SCOPED_TRACE("grid " + std::to_string(k));
    const engines::Grid &a = got.grids[k], &b = expected.grids[k];
    EXPECT_EQ(a.window_size, b.window_size);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.scale), std::bit_cast<std::uint64_t>(b.scale));
    EXPECT_EQ(a.resampled_width, b.resampled_width);
    EXPECT_EQ(a.resampled_height, b.resampled_height);
    EXPECT_EQ(a.columns, b.columns);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.stages, b.stages);
    ASSERT_EQ(a.scores.size(), b.scores.size());
    for (std::size_t c = 0; c < a.scores.size(); ++c) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.scores[c]),
                std::bit_cast<std::uint64_t>(b.scores[c]))
          << "cell " << c;
    }
    EXPECT_EQ(a.accepted, b.accepted);
    EXPECT_EQ(a.rejected, b.rejected);
    EXPECT_EQ(a.weak_evaluations, b.weak_evaluations);
  }
}

TEST(Engines, TheDefaultModesTwoFormsFillTheSameRecord) {
  std::mt19937 rng(2027);
  const Heatmap heatmap(ColorMaps::Viridis);
  for (int round = 0; round < 6; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(4100 + round));
    const HaarClassifier cascade = round % 2 ? maker.make_trainer_like() : maker.make();
    const Classifier classifier(cascade);
    const RgbImage frame = random_frame(rng, 61 + 7 * round, 40 + 3 * round, round % 3);
    ScanRequest request;
    request.views = kEveryView;
    request.heatmap = &heatmap;
    request.min_face_factor = static_cast<std::uint32_t>(maker.pick(1, 6));
    request.first_drawn_stage = round == 3 ? 1 : 0;
    ScanRecord expected;
    engines::scan_specified(classifier, engines::view_of(frame), request, expected,
                            Form::Straightforward);
    // The grids count their windows: every window is accepted or rejected.
    for (const engines::Grid &g : expected.grids) {
      EXPECT_EQ(std::uint64_t{g.accepted} + g.rejected, std::uint64_t{g.columns} * g.rows);
    }
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(threads) + " threads");
      ScanRequest fast = request;
      fast.threads = threads;
      ScanRecord got;
      engines::scan_specified(classifier, engines::view_of(frame), fast, got, Form::Fast);
      expect_same_records(expected, got);
    }
  }
}

TEST(Engines, DetectorModesTwoFormsFillTheSameRecord) {
  const auto read = detector::read_cascade(testing::cascade_path("haarcascade_eye.xml"));
  ASSERT_TRUE(std::holds_alternative<detector::Cascade>(read));
  const detector::Cascade &cascade = std::get<detector::Cascade>(read);
  const auto photo = testing::read_png_rgb(testing::data_path("golden/astronaut-320x240.png"));
  ASSERT_TRUE(photo);
  const Heatmap heatmap(ColorMaps::Plasma);
  ScanRequest request;
  request.views = kEveryView;
  request.heatmap = &heatmap;
  request.min_face_factor = 12;
  request.first_drawn_stage = 2;
  ScanRecord expected;
  engines::scan_detector({cascade}, engines::view_of(*photo), request, expected,
                         Form::Straightforward);
  ASSERT_FALSE(expected.windows.empty());
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ScanRequest fast = request;
    fast.threads = threads;
    ScanRecord got;
    engines::scan_detector({cascade}, engines::view_of(*photo), fast, got, Form::Fast);
    expect_same_records(expected, got);
  }
}

}  // namespace
}  // namespace lumiscope
