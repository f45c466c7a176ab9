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
#include "support/same_records.hpp"
#include "sweepview/engine.hpp"

namespace lumiscope {
namespace {

using testing::expect_same_records;

using engines::Form;
using engines::ScanRecord;
using engines::ScanRequest;

constexpr std::uint32_t kEveryView = LUMISCOPE_VIEW_ALL;

// Each of the six rounds compares one straightforward record with two fast ones. The fixed seeds
// repeat the same inputs on every run, so a failing round can be replayed.
TEST(Engines, TheDefaultModesTwoFormsFillTheSameRecord) {
  std::mt19937 rng(2027);
  const Heatmap heatmap(ColorMaps::Viridis);
  for (int round = 0; round < 6; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(4100 + round));
    // Odd rounds take the trainer-like cascade, even rounds the plain one.
    const HaarClassifier cascade = round % 2 ? maker.make_trainer_like() : maker.make();
    const Classifier classifier(cascade);
    // Both sides grow with the round, from 61 x 40 in round 0 to 96 x 55 in round 5. The generator
    // is shared by the rounds, so changing one frame's draws changes the frames after it.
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
      // Widening one operand first makes the sum and the product 64-bit, so neither can wrap in a
      // narrower type and hide a miscount.
      EXPECT_EQ(std::uint64_t{g.accepted} + g.rejected, std::uint64_t{g.columns} * g.rows);
    }
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(threads) + " threads");
      // The copy differs from the reference request in its thread count alone, so a mismatch comes
      // from the fast form or its threading.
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
  // std::get throws on the wrong alternative, so a failed read must end the test here.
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
  // Two empty records would agree without testing anything, so the photo must yield windows.
  ASSERT_FALSE(expected.windows.empty());
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ScanRequest fast = request;
    fast.threads = threads;
    // A new record for each thread count keeps results of the previous run out of the comparison.
    ScanRecord got;
    engines::scan_detector({cascade}, engines::view_of(*photo), fast, got, Form::Fast);
    expect_same_records(expected, got);
  }
}

}  // namespace
}  // namespace lumiscope
