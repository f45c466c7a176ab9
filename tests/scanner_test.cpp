// The integral image, one window's evaluation and drawing, and the scan driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "heatmap/heatmap.hpp"
#include "support/log_capture.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The pixels are taken by value and moved in; callers must supply w * h of them, row by row.
GreyImage grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels) {
  return GreyImage{w, h, std::move(pixels)};
}

// Flattens the table row by row so that matchers can compare it with a plain list.
std::vector<std::uint32_t> entries(const IntegralImage &ii) {
  return std::vector<std::uint32_t>(ii.data(), ii.data() + ii.size());
}

// Each entry sums the pixels above and to the left, its own included. In the 3 x 2 image the
// second row starts with 1 + 4 = 5, then 1 + 2 + 4 + 5 = 12, then all six, 21.
TEST(IntegralImage, SumsAboveAndLeftInclusive) {
  EXPECT_THAT(entries(HaarClassifier::integral_image(grey(3, 2, {1, 2, 3, 4, 5, 6}))),
              ElementsAre(1, 3, 6, 5, 12, 21));
  EXPECT_THAT(entries(HaarClassifier::integral_image(grey(1, 1, {200}))), ElementsAre(200));
  // An image without columns still keeps its row count, so the table's shape follows the image
  // even when it has no entries.
  IntegralImage empty = HaarClassifier::integral_image(grey(0, 3, {}));
  EXPECT_EQ(empty.rows(), 3u);
  EXPECT_EQ(empty.cols(), 0u);
  IntegralImage white =
      HaarClassifier::integral_image(grey(7, 5, std::vector<std::uint8_t>(35, 255)));
  EXPECT_EQ(white(0, 0), 255u);
  EXPECT_EQ(white(4, 6), 255u * 35);
}

TEST(IntegralImage, WrapsModulo2To32) {
  // 4112 x 4112 white pixels sum to 255 * 16908544, beyond 2^32.
  const std::uint32_t n = 4112;
  IntegralImage ii =
      HaarClassifier::integral_image(grey(n, n, std::vector<std::uint8_t>(n * n, 255)));
  // The ull suffix makes the product 64 bits wide: 4311678720. The cast then drops 2^32, leaving
  // 16711424, which is the value the table must hold.
  EXPECT_EQ(ii(n - 1, n - 1), static_cast<std::uint32_t>(255ull * n * n));
  // A rectangle sum across the wrap is still exact.
  const HaarClassifierFeatureRect r{0, 0, 200, 200, 1};
  // The expected sum, 255 * 40000 = 10200000, fits in 32 bits and is exact as a double, so
  // comparing with plain equality is sound.
  EXPECT_EQ(r.compute_rect(ii, n - 250, n - 250), 255.0 * 200 * 200);
}

// Without a border of zeros in the integral image, a sum needs the entry above and to the left of
// its block. A 1 x 1 rectangle at (0, 0) therefore reads pixel (1, 1) and ignores pixel (0, 0).
TEST(Window, RectangleSumsCoverTheBlockOnePixelInFromTheCorner) {
  std::vector<std::uint8_t> at00(16, 0), at11(16, 0), ones(16, 1);
  at00[0] = 100;
  at11[1 * 4 + 1] = 100;
  const HaarClassifierFeatureRect one{0, 0, 1, 1, 1}, two{0, 0, 2, 2, 1};
  EXPECT_EQ(one.compute_rect(HaarClassifier::integral_image(grey(4, 4, at00)), 0, 0), 0.0);
  EXPECT_EQ(one.compute_rect(HaarClassifier::integral_image(grey(4, 4, at11)), 0, 0), 100.0);
  IntegralImage ii = HaarClassifier::integral_image(grey(4, 4, ones));
  EXPECT_EQ(two.compute_rect(ii, 0, 0), 4.0);
  // From (1, 1) the 2 x 2 block covers rows and columns 2 and 3, the last ones in a 4 x 4 image.
  // One step further would leave the table.
  EXPECT_EQ(two.compute_rect(ii, 1, 1), 4.0);
}

// Unlike the sums, drawing has no one-pixel shift. The offset is given as column 10, row 20, so
// the rectangle at (2, 3), 4 wide and 1 high, fills columns 12 to 15 of row 23 with its weight.
TEST(Window, DrawnBlockStartsAtTheCorner) {
  Drawing d(30, 30);
  HaarClassifierFeatureRect{2, 3, 4, 1, -1}.draw(d, 10, 20);
  for (std::size_t row = 0; row < 30; ++row) {
    for (std::size_t col = 0; col < 30; ++col) {
      const bool inside = row == 23 && col >= 12 && col <= 15;
      EXPECT_EQ(d(row, col), inside ? -1 : 0) << row << "," << col;
    }
  }
  Drawing nothing(5, 5);
  // A rectangle of zero width must leave the drawing untouched, whatever its height and weight.
  HaarClassifierFeatureRect{1, 1, 0, 3, 7}.draw(nothing, 0, 0);
  EXPECT_EQ(nothing, Drawing(5, 5));
}

TEST(Window, DrawingHoldsThirtyTwoBits) {
  Drawing d(2, 2);
  // One more than 32767 does not fit in 16 signed bits, so a narrower drawing type would fail
  // here.
  d(1, 1) = 32767;
  HaarClassifierFeatureRect{0, 0, 2, 2, 1}.draw(d, 0, 0);
  EXPECT_EQ(d(1, 1), 32768);
  // Adding 1 to the largest value must wrap to the smallest. A plain signed addition that
  // overflows is undefined in C++, so the wrap needs arithmetic that defines it.
  d(0, 0) = std::numeric_limits<std::int32_t>::max();
  HaarClassifierFeatureRect{0, 0, 1, 1, 1}.draw(d, 0, 0);
  EXPECT_EQ(d(0, 0), std::numeric_limits<std::int32_t>::min());
}

// A cascade of one stage over a 2 x 2 model whose single weak classifier looks at the sum of
// the 1 x 1 block at (1, 1) with weight 1.
HaarClassifier one_feature(double threshold, double stage_threshold, std::vector<double> leaves) {
  HaarClassifierFeature feature{{{0, 0, 1, 1, 1}}, false};
  HaarClassifier c;
  c.width = 2;
  c.height = 2;
  // The first leaf is used when the feature's value is below the threshold and the second one
  // otherwise. Callers may pass too few leaves on purpose, to provoke faults.
  c.stages.push_back({1, stage_threshold, {{0, 0, feature, threshold, std::move(leaves)}}});
  return c;
}

// Both comparisons reject only on a strict less-than. That settles equality, and also NaN: any
// comparison with NaN is false, so the second leaf is taken and the stage passes. Rewriting either
// test as a negated greater-or-equal would reverse the NaN cases.
TEST(Window, ThresholdsDecideAtEquality) {
  // The pixel under the feature holds 7.
  IntegralImage ii = HaarClassifier::integral_image(grey(3, 3, {0, 0, 0, 0, 7, 0, 0, 0, 0}));
  struct Case {
    double threshold, stage_threshold;
    bool accepted, drawn;
  } cases[] = {
      {7.0, 1.0, true, true},  // value == threshold: second leaf (1.0), drawn; sum == stage: pass
      {7.5, 1.0, false,
       false},  // value < threshold: first leaf (-1.0) < 1.0: reject, nothing drawn
      {7.5, -1.0, true, false},  // first leaf == stage threshold: pass
      {NAN, 1.0, true, true},    // NaN threshold: second leaf
      {7.0, NAN, true, true},    // NaN stage threshold: pass
      {7.0, 1.5, false, true},   // drawn even though the stage rejects
  };
  for (const Case &c : cases) {
    HaarClassifier cascade = one_feature(c.threshold, c.stage_threshold, {-1.0, 1.0});
    // Drawing adds to what is already there, so each case needs its own blank one for the expected
    // 0 or 1 to hold.
    Drawing d(3, 3);
    EXPECT_EQ(cascade.scan_window(ii, d, 0, 0), c.accepted)
        << c.threshold << " " << c.stage_threshold;
    // The rectangle's weight is 1, so a drawn pixel holds exactly 1. Drawing follows the weak
    // classifier's second leaf, not the verdict of the stage.
    EXPECT_EQ(d(0, 0), c.drawn ? 1 : 0) << c.threshold << " " << c.stage_threshold;
  }
}

// The value 1 is not below 0.0, so the stage draws and scores 1.0, which is less than 5.0. The
// second stage is a copy and would raise the pixel to 2 if it ran.
TEST(Window, RejectionStopsAtTheFirstRejectingStage) {
  HaarClassifier cascade = one_feature(0.0, 5.0, {-1.0, 1.0});  // draws, then rejects
  cascade.stages.push_back(cascade.stages[0]);
  IntegralImage ii = HaarClassifier::integral_image(grey(3, 3, std::vector<std::uint8_t>(9, 1)));
  Drawing d(3, 3);
  EXPECT_FALSE(cascade.scan_window(ii, d, 0, 0));
  EXPECT_EQ(d(0, 0), 1);  // only the first stage drew
}

// With no weak classifiers the stage sum stays 0, so thresholds 0.0 and -0.5 pass and 0.5 rejects.
// A cascade without stages has nothing that could reject and accepts the window.
TEST(Window, StagesWithoutWeakClassifiers) {
  IntegralImage ii = HaarClassifier::integral_image(grey(3, 3, std::vector<std::uint8_t>(9, 1)));
  for (auto [threshold, accepted] :
       {std::pair{0.0, true}, std::pair{-0.5, true}, std::pair{0.5, false}}) {
    HaarClassifier cascade;
    cascade.width = cascade.height = 2;
    cascade.stages.push_back({0, threshold, {}});
    Drawing d(3, 3);
    EXPECT_EQ(cascade.scan_window(ii, d, 0, 0), accepted) << threshold;
  }
  HaarClassifier no_stages;
  Drawing d(3, 3);
  EXPECT_TRUE(no_stages.scan_window(ii, d, 0, 0));
}

TEST(WindowDeathTest, MissingLeavesAndRectanglesOutsideTheImageEndTheScan) {
  IntegralImage ii = HaarClassifier::integral_image(grey(3, 3, std::vector<std::uint8_t>(9, 1)));
  Drawing d(3, 3);
  // The value 1 reaches the threshold 0.0, which selects leaf 1 of a list of one. In the next
  // check 1 is below 100.0, which selects leaf 0 of an empty list.
  EXPECT_DEATH(one_feature(0.0, 0.0, {1.0}).scan_window(ii, d, 0, 0),
               "index out of bounds: the len is 1 but the index is 1 at src/sweepview/window.cpp:");
  EXPECT_DEATH(one_feature(100.0, 0.0, {}).scan_window(ii, d, 0, 0),
               "index out of bounds: the len is 0 but the index is 0 at src/sweepview/window.cpp:");
  // The leaves are complete here, so the fault is the position: a window at 2 needs index 3 of an
  // image that is 3 wide.
  EXPECT_DEATH(one_feature(0.0, 0.0, {1.0, 1.0}).scan_window(ii, d, 2, 0),
               "index out of bounds.* at src/sweepview/window.cpp:");
}

// These are the kinds of fault that end a scan in the death tests above, found here by inspecting
// the cascade without any image.
TEST(Cascade, ScanFaultsAreFoundAtLoad) {
  EXPECT_EQ(one_feature(0, 0, {1, 2}).find_scan_fault(), std::nullopt);
  // Falling back to an empty string turns a missed fault into an ordinary mismatch instead of an
  // exception from an empty optional.
  EXPECT_THAT(one_feature(0, 0, {1}).find_scan_fault().value_or(""),
              ::testing::HasSubstr("1 leaf values"));
  HaarClassifier outside = one_feature(0, 0, {1, 2});
  // Starting at column 1 with width 2, the rectangle ends at column 3 of a model that is 2 wide.
  outside.stages[0].weak_classifiers[0].feature.rects[0] = {1, 0, 2, 1, 1};
  EXPECT_THAT(outside.find_scan_fault().value_or(""),
              ::testing::HasSubstr("outside the 2 x 2 model"));
}

// The values fit a growth of 1.2 cut down to a whole number: 9 gives 10.8 and becomes 10, 426
// gives 511.2 and becomes 511. Sizes 5 and 10 land on whole numbers, where rounding in the
// multiplication decides the result.
TEST(ScanDriver, WindowSizesGrowByTruncatedSinglePrecisionSteps) {
  EXPECT_EQ(scan_detail::next_window_size(5), 6u);
  EXPECT_EQ(scan_detail::next_window_size(6), 7u);
  EXPECT_EQ(scan_detail::next_window_size(9), 10u);
  EXPECT_EQ(scan_detail::next_window_size(10), 12u);
  EXPECT_EQ(scan_detail::next_window_size(426), 511u);
}

TEST(ScanDriver, FoldBackMapsFrameColumnsToPassColumns) {
  // A window of 120 over a 24-pixel model gives 119 / 24, about 4.958. Column 639 divided by that
  // is 128.9 and maps to 128; column 4 gives 0.8 and maps to 0; column 5 gives 1.008 and maps to
  // 1.
  const double f = 119.0 / 24.0;
  std::vector<std::size_t> map = scan_detail::fold_map(640, f, 130);
  EXPECT_EQ(map[639], 128u);
  EXPECT_EQ(map[4], 0u);
  EXPECT_EQ(map[5], 1u);
}

// Values are shifted so the minimum becomes 0. A range above 256 is then divided by range / 256
// rounded up, and results are capped at 255. For -100 to 500 the range 600 gives divisor 3, so 0
// becomes 100 / 3 = 33. In the last case the range is 2^32 - 1, too large for a signed 32-bit
// difference.
TEST(ScanDriver, NormalisationShiftsAndDividesExactly) {
  struct Case {
    std::int32_t min, max;
    std::vector<std::int32_t> values;
    std::vector<std::uint8_t> levels;
  } cases[] = {
      {-100, 500, {-100, 0, 500}, {0, 33, 200}},           // q = 2.34375: divided by 3
      {-100, 100, {-100, 0, 100}, {0, 100, 200}},          // range 200: only shifted
      {0, 256, {0, 255, 256}, {0, 255, 255}},              // range 256: shifted, 256 -> 255
      {0, 257, {0, 257}, {0, 128}},                        // range 257: divided by 2
      {0, 512, {0, 512}, {0, 255}},                        // divided by 2: 256 -> 255
      {0, 600, {0, 300, 600}, {0, 100, 200}},              // divided by 3
      {-33409, 43386, {-33409, 0, 43386}, {0, 111, 255}},  // beyond 16 bits: divided by 300
      {std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int32_t>::max(),
       {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max()},
       {0, 128, 255}},  // divided by 2^24
  };
  for (const Case &c : cases) {
    Drawing d(1, c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) d(0, i) = c.values[i];
    // The maximum is passed before the minimum, the reverse of the order in the case table.
    GreyImage g = scan_detail::normalise(d, c.max, c.min);
    EXPECT_THAT(g.pixels, ElementsAreArray(c.levels)) << c.min << " " << c.max;
  }
}

// A do-nothing cascade with a 24 x 24 model: every window passes without drawing.
HaarClassifier empty_cascade(std::uint8_t width, std::uint8_t height) {
  HaarClassifier c;
  c.width = width;
  c.height = height;
  return c;
}

// The resampled shape of every pass, as its "Window size" record gives it: (rows, columns).
std::vector<std::pair<unsigned, unsigned>> pass_shapes(const testing::LogCapture &capture) {
  std::vector<std::pair<unsigned, unsigned>> shapes;
  for (const std::string &s : capture.messages_starting("Window size: ")) {
    unsigned rows = 0, cols = 0;
    // The log record gives rows first, then columns, and the pairs keep that order. Code that
    // unpacks them must do the same.
    sscanf(s.c_str() + s.find('('), "(%u, %u)", &rows, &cols);
    shapes.emplace_back(rows, cols);
  }
  return shapes;
}

// Window positions of all passes of a cascade with this model size.
std::int64_t window_positions(const testing::LogCapture &capture, unsigned model_width,
                              unsigned model_height) {
  std::int64_t positions = 0;
  for (auto [rows, cols] : pass_shapes(capture)) {
    // A pass has positions only if it is strictly larger than the model both ways. The test also
    // protects the unsigned subtractions below, which would wrap to huge counts for a pass smaller
    // than the model.
    if (cols > model_width && rows > model_height) {
      positions += static_cast<std::int64_t>(cols - model_width) * (rows - model_height);
    }
  }
  return positions;
}

TEST(ScanDriver, PassesFollowTheFrameAndTheFactor) {
  // The capture must exist before the scan, because the assertions read the records the scan emits
  // while it runs.
  testing::LogCapture capture;
  HaarClassifier cascade = empty_cascade(24, 24);
  RgbImage frame{640, 480, std::vector<std::uint8_t>(640 * 480 * 3, 90)};
  cascade.scan_image(frame, nullptr, 4);
  std::vector<std::string> sizes = capture.messages_starting("Window size: ");
  // 480 / 4 gives the first size, 120. The eighth is 426, and the next one, 511, would exceed the
  // frame's height of 480.
  ASSERT_EQ(sizes.size(), 8u);
  // The scale is (120 - 1) / 24. The frame's 480 rows and 640 columns divided by it are 96.8 and
  // 129.07, which appear as 97 and 130.
  EXPECT_EQ(sizes[0], "Window size: 120 4.958333333333333 (97, 130)");
  EXPECT_EQ(sizes[7], "Window size: 426 17.708333333333332 (28, 37)");
  std::vector<std::string> expected_sizes = {"120", "144", "172", "206",
                                             "247", "296", "355", "426"};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The prefix "Window size: " is 13 characters long, and for this frame each size has three
    // digits.
    EXPECT_EQ(sizes[i].substr(13, 3), expected_sizes[i]);
  }
  // 106 x 73 positions in the first pass ... 13 x 4 in the last; an empty cascade accepts all.
  const auto shapes = pass_shapes(capture);
  EXPECT_EQ(shapes.back(), std::make_pair(28u, 37u));  // 13 x 4 window positions
  const std::int64_t positions = window_positions(capture, 24, 24);
  EXPECT_EQ(capture.messages_starting("Count accepted/rejected windows: "),
            std::vector<std::string>{
                "Count accepted/rejected windows: " + std::to_string(positions) + "/0"});
  // Every record, in order, at info level and with the scanner's target.
  std::vector<testing::Record> records = capture.records();
  // In order: one preprocessing record, two for each of the eight passes, the loop time, two
  // summary records and the postprocessing time, 21 in all. The fixed indexes 17, 18 and 20 used
  // below follow from this layout and shift if a record is added or the pass count changes.
  ASSERT_EQ(records.size(), 1 + 8 * 2 + 1 + 2 + 1u);
  for (const testing::Record &r : records) {
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.target, "lumiscope_lib::sweepview");
  }
  EXPECT_THAT(records[0].message, ::testing::MatchesRegex("preprocessing: [0-9]+ms"));
  EXPECT_EQ(records[1].message, sizes[0]);
  EXPECT_THAT(records[2].message, ::testing::MatchesRegex("\ttook: [0-9]+ms"));
  EXPECT_THAT(records[17].message, ::testing::MatchesRegex("Looping took: [0-9]+"));
  EXPECT_EQ(records[18].message, "Maximum pixel value in drawing: 0 / min: 0");
  EXPECT_THAT(records[20].message, ::testing::MatchesRegex("postprocessing: [0-9]+ms"));
}

// Factor 1 makes the first window 30, equal to the frame's height, and that is already too large.
// The cascade would draw if a window were visited, so the blank image shows that none was.
TEST(ScanDriver, NoPassWhenTheFirstWindowIsTooLarge) {
  testing::LogCapture capture;
  HaarClassifier cascade = one_feature(0, 0, {1, 1});
  RgbImage frame{40, 30, std::vector<std::uint8_t>(40 * 30 * 3, 200)};
  Outcome outcome = cascade.scan_image(frame, nullptr, 1);
  EXPECT_EQ(std::get<GreyImage>(outcome.dynamic_img),
            (GreyImage{40, 30, std::vector<std::uint8_t>(1200, 0)}));
  EXPECT_TRUE(capture.messages_starting("Window size").empty());
  EXPECT_EQ(capture.messages_starting("Looping took: "),
            std::vector<std::string>{"Looping took: 0"});
  EXPECT_EQ(capture.messages_starting("Count"),
            std::vector<std::string>{"Count accepted/rejected windows: 0/0"});
  // With a heatmap, every pixel takes the colour of entry 0.
  const Heatmap plasma(ColorMaps::Plasma);
  RgbImage colored = std::get<RgbImage>(cascade.scan_image(frame, &plasma, 1).dynamic_img);
  for (std::size_t i = 0; i < colored.pixels.size(); i += 3) {
    // A drawing of zeros normalises to level 0 throughout, so each pixel gets the first colour of
    // the plasma table.
    ASSERT_THAT(
        std::vector<std::uint8_t>(colored.pixels.begin() + i, colored.pixels.begin() + i + 3),
        ElementsAre(12, 7, 135));
  }
}

TEST(ScanDriver, TinyWindowsAndWindowsThatDoNotFit) {
  testing::LogCapture capture;
  // Height 20 / factor 10 gives 2, raised to 5: sizes 5, 6, 7, 8, 9, 10, 12, 14, 16, 19.
  HaarClassifier cascade = one_feature(0, 0, {1, 1});
  RgbImage frame{20, 20, std::vector<std::uint8_t>(20 * 20 * 3, 50)};
  cascade.scan_image(frame, nullptr, 10);
  std::vector<std::string> sizes = capture.messages_starting("Window size: ");
  ASSERT_EQ(sizes.size(), 10u);
  // For the 2 x 2 model the scale is (5 - 1) / 2 = 2.0, and 20 / 2 gives 11 rather than 10: an
  // exact division still gains one row and column. At size 19 the scale is 9.0 and 20 / 9 gives 3.
  EXPECT_EQ(sizes.front(), "Window size: 5 2.0 (11, 11)");
  EXPECT_EQ(sizes.back(), "Window size: 19 9.0 (3, 3)");
  // A model taller than wide: its largest windows resample to fewer rows than the model has.
  testing::LogCapture tall_capture;
  HaarClassifier tall = empty_cascade(4, 20);
  RgbImage wide{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 50)};
  tall.scan_image(wide, nullptr, 8);
  std::vector<std::string> count = tall_capture.messages_starting("Count");
  ASSERT_EQ(count.size(), 1u);
  const auto shapes = pass_shapes(tall_capture);
  EXPECT_EQ(shapes.front(), std::make_pair(39u, 52u));  // size 6: windows fit
  // Index 5 is the sixth size in the run 6, 7, 8, 9, 10, 12. Its scale is (12 - 1) / 4 = 2.75,
  // taken from the model's width, so 48 rows shrink to 18.
  EXPECT_EQ(shapes[5], std::make_pair(18u, 24u));       // size 12: 18 rows, the model has 20
  const std::int64_t positions = window_positions(tall_capture, 4, 20);
  // If no pass fitted, the count comparison below would hold trivially with zero. Passes too short
  // for the model still log their size but add nothing to the count.
  EXPECT_GT(positions, 0);
  EXPECT_EQ(count[0], "Count accepted/rejected windows: " + std::to_string(positions) + "/0");
}

// Both are fatal errors, not statuses: the process ends with a message naming the source file.
// Each statement runs in a child process, so the cascade stays usable for the second check.
TEST(ScanDriverDeathTest, FactorZeroAndEmptyFramesEndTheScan) {
  HaarClassifier cascade = empty_cascade(24, 24);
  RgbImage frame{30, 30, std::vector<std::uint8_t>(30 * 30 * 3, 1)};
  EXPECT_DEATH(cascade.scan_image(frame, nullptr, 0),
               "attempt to divide by zero at src/sweepview/scan.cpp:");
  EXPECT_DEATH(cascade.scan_image(RgbImage{0, 10, {}}, nullptr, 4),
               "missing value.* at src/sweepview/scan.cpp:");
}

TEST(ScanDriver, NothingIsFormattedWithoutALogger) {
  // No sink: the scan still works and produces the same image as with one.
  HaarClassifier cascade = one_feature(0, 0, {1, 1});
  RgbImage frame{50, 40, std::vector<std::uint8_t>(50 * 40 * 3, 70)};
  // This scan has to come before the capture is created, since the capture stays active until the
  // end of the test.
  Outcome quiet = cascade.scan_image(frame, nullptr, 4);
  testing::LogCapture capture;
  Outcome logged = cascade.scan_image(frame, nullptr, 4);
  EXPECT_EQ(std::get<GreyImage>(quiet.dynamic_img), std::get<GreyImage>(logged.dynamic_img));
  // This confirms that the second scan really did log; without it the test would compare two quiet
  // scans.
  EXPECT_FALSE(capture.records().empty());
}

}  // namespace
}  // namespace lumiscope
