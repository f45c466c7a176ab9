// The fast scan's grey conversion, levels and colouring against to_grey, the levels' integer
// formula and Heatmap::convert_image: the same bytes, and the same fatal errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "core/color.hpp"
#include "core/frame_difference.hpp"
#include "core/kernels.hpp"
#include "core/simd.hpp"
#include "heatmap/heatmap.hpp"
#include "sweepview/fast/fast_evaluator.hpp"
#include "sweepview/fast/grey.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

RgbImage random_rgb(std::uint32_t width, std::uint32_t height, std::mt19937 &random) {
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::uint8_t &b : image.pixels) b = static_cast<std::uint8_t>(byte(random));
  return image;
}

bool has_vector_kernels() { return detected_simd_level() == SimdLevel::Vector; }

TEST(GreyFast, EveryColourGivesToGreysLevel) {
  if (!has_vector_kernels()) GTEST_SKIP() << "no vector kernels in this build";
  // All 2^24 colours, one per pixel, the red byte fastest: every value of every channel meets
  // every value of the others, at every position of a 16-pixel block.
  RgbImage all{4096, 4096, std::vector<std::uint8_t>(std::size_t{3} << 24)};
  for (std::size_t i = 0; i < std::size_t{1} << 24; ++i) {
    all.pixels[3 * i] = static_cast<std::uint8_t>(i);
    all.pixels[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    all.pixels[3 * i + 2] = static_cast<std::uint8_t>(i >> 16);
  }
  const GreyImage expected = to_grey(all);
  const GreyImage fast = to_grey_fast(all, SimdLevel::Vector);
  ASSERT_EQ(fast.width, expected.width);
  ASSERT_EQ(fast.height, expected.height);
  ASSERT_TRUE(fast.pixels == expected.pixels);
}

TEST(GreyFast, RandomImagesOfEveryWidthAndTail) {
  std::mt19937 random(6);
  for (const SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
    for (std::uint32_t width : {0u, 1u, 2u, 7u, 15u, 16u, 17u, 31u, 33u, 47u, 641u, 1279u}) {
      for (std::uint32_t height : {0u, 1u, 3u, 5u}) {
        const RgbImage image = random_rgb(width, height, random);
        const GreyImage fast = to_grey_fast(image, level);
        const GreyImage expected = to_grey(image);
        ASSERT_EQ(fast.width, width);
        ASSERT_EQ(fast.height, height);
        ASSERT_EQ(fast.pixels, expected.pixels) << width << " x " << height;
      }
    }
  }
}

TEST(GreyFastDeathTest, BufferOfTheWrongSize) {
  const RgbImage image{4, 4, std::vector<std::uint8_t>(47)};
  EXPECT_DEATH(to_grey_fast(image, SimdLevel::Vector),
               "image buffer of 47 bytes does not hold 4 x 4 pixels of 3 bytes");
}

// The levels kernels against (v - min) / divisor capped at 255 in 64-bit integers, for drawings
// whose values sit on either side of every multiple of the divisor up to past 256 of them, with
// the widest range (divisor 2^24), ranges just past a multiple of 256 and ranges that take no
// division, over counts that leave every tail of a vector.
TEST(LevelsFast, EveryQuotientOfTheIntegerFormula) {
  std::mt19937 random(8);
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<std::int32_t, std::int32_t>> extremes = {
      {kMax, kMin}, {500, -100}, {255, 0},   {256, 0}, {257, -0},      {512, 0},
      {513, 0},     {kMax, 0},   {-5, kMin}, {0, 0},   {1000003, -77}, {65536 * 256 + 1, 0}};
  for (const auto &[max, min] : extremes) {
    const std::int64_t divisor = scan_detail::level_divisor(max, min);
    const std::int64_t range = std::int64_t{max} - min;
    std::vector<std::int32_t> values = {min, max};
    for (std::int64_t k = 0; k <= 258; ++k) {
      for (std::int64_t offset : {-1, 0, 1}) {
        const std::int64_t v = k * divisor + offset;
        if (v >= 0 && v <= range) values.push_back(static_cast<std::int32_t>(min + v));
      }
    }
    std::uniform_int_distribution<std::int64_t> any(0, range);
    for (int n = 0; n < 1000; ++n) values.push_back(static_cast<std::int32_t>(min + any(random)));
    for (std::size_t count : {values.size(), values.size() - 1, std::size_t{7}, std::size_t{1}}) {
      std::vector<std::uint32_t> drawing(values.begin(), values.begin() + count);
      std::vector<std::uint8_t> expected(count);
      for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t q = (std::int64_t{values[k]} - min) / divisor;
        expected[k] = static_cast<std::uint8_t>(std::min<std::int64_t>(q, 255));
      }
      for (const SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
        std::vector<std::uint8_t> got(count);
        fast::kernels(level).levels(drawing.data(), count, static_cast<std::uint32_t>(min),
                                    static_cast<double>(divisor), got.data());
        ASSERT_EQ(got, expected) << max << " / " << min << ", " << count << " values";
      }
    }
  }
}

// The frame's drawing in pieces of rows on several threads, against one sweep of the same
// difference array: the same drawing and extremes for pieces that do not divide the height, fewer
// rows than threads, one row a piece, and one piece (a single row). Small non-negative entries
// make the drawing grow down and right, so that the extremes lie in the first and last pieces;
// entries of any size make it wrap. The buffers are kept from one frame to the next, as a scan's
// are.
TEST(FrameDrawingFast, PiecesOfRowsGiveTheDrawingOfOneSweep) {
  struct Case {
    std::size_t width, height;
    unsigned threads;
  };
  const std::vector<Case> cases = {{16384, 1, 16}, {16384, 3, 16},  {20000, 2, 2},
                                   {5000, 7, 3},   {1000, 100, 15}, {1, 40000, 4}};
  std::mt19937 random(11);
  std::vector<std::uint32_t> cells, spare, whole_cells;
  for (const SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
    const fast::Kernels &kernels = fast::kernels(level);
    for (const Case &c : cases) {
      for (const std::uint32_t largest : {3u, std::numeric_limits<std::uint32_t>::max()}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.threads) + " threads, entries up to " +
                     std::to_string(largest));
        std::uniform_int_distribution<std::uint32_t> entry(0, largest);
        fast::FrameDifference pieces(cells, &spare), whole(whole_cells);
        pieces.start(c.width, c.height, true, c.threads);
        whole.start(c.width, c.height, false);
        for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = whole_cells[k] = entry(random);
        std::int32_t max = 0, min = 0, whole_max = 0, whole_min = 0;
        pieces.finish(kernels, max, min, c.threads);
        whole.finish(kernels, whole_max, whole_min);
        const std::size_t count = c.width * c.height;
        ASSERT_TRUE(std::equal(pieces.drawing(), pieces.drawing() + count, whole.drawing()));
        EXPECT_EQ(max, whole_max);
        EXPECT_EQ(min, whole_min);
      }
    }
  }
}

// Frames in turn on one kept difference array, as a scan's buffers are kept: each frame adds
// entries anywhere (the last row and column too, which are not read) and finishes on several
// threads or on one, and gets the drawing of a new array with the same additions. Between frames
// of one size the array is not cleared again where the pieces cleared it; a frame of another
// shape with as many entries (120 x 400 after 400 x 120) and a frame finished on one thread,
// which leaves its drawing in the array, must not be taken for clear.
TEST(FrameDrawingFast, KeptArraysGiveEachFrameItsOwnDrawing) {
  struct Frame {
    std::size_t width, height;
    unsigned threads;
  };
  const std::vector<Frame> frames = {{400, 120, 4}, {400, 120, 4}, {120, 400, 4},
                                     {120, 400, 1}, {120, 400, 4}, {400, 120, 7}};
  std::mt19937 random(12);
  std::vector<std::uint32_t> cells, spare;
  fast::FrameDifference::Cleared cleared;
  const fast::Kernels &kernels = fast::kernels();
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const Frame &f = frames[n];
    SCOPED_TRACE("frame " + std::to_string(n));
    std::vector<std::uint32_t> fresh_cells;
    fast::FrameDifference kept(cells, &spare, &cleared), fresh(fresh_cells);
    kept.start(f.width, f.height, true, f.threads);
    fresh.start(f.width, f.height, false);
    {
      fast::FrameDifference::Adder to_kept(kept), to_fresh(fresh);
      std::uniform_int_distribution<std::size_t> row(0, f.height), column(0, f.width);
      for (int k = 0; k < 3000; ++k) {
        const std::size_t at_row = row(random), at_column = column(random);
        const std::uint32_t value = static_cast<std::uint32_t>(random());
        to_kept.add(at_row, &at_column, &value, 1);
        to_fresh.add(at_row, &at_column, &value, 1);
      }
    }
    std::int32_t max = 0, min = 0, fresh_max = 0, fresh_min = 0;
    kept.finish(kernels, max, min, f.threads);
    fresh.finish(kernels, fresh_max, fresh_min);
    ASSERT_TRUE(std::equal(kept.drawing(), kept.drawing() + f.width * f.height, fresh.drawing()));
    EXPECT_EQ(max, fresh_max);
    EXPECT_EQ(min, fresh_min);
  }
}

GreyImage random_grey(std::uint32_t width, std::uint32_t height, std::mt19937 &random) {
  GreyImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::uint8_t &b : image.pixels) b = static_cast<std::uint8_t>(byte(random));
  return image;
}

TEST(ColourFast, GivesConvertImagesBytes) {
  std::mt19937 random(7);
  for (const ColorMaps map :
       {ColorMaps::Binary, ColorMaps::NipySpectral, ColorMaps::Viridis, ColorMaps::Plasma}) {
    const Heatmap heatmap(map);
    for (std::uint32_t width : {0u, 1u, 2u, 3u, 255u, 1280u}) {
      for (std::uint32_t height : {0u, 1u, 2u, 7u}) {
        const GreyImage grey = random_grey(width, height, random);
        const RgbImage expected = heatmap.convert_image(grey);
        const RgbImage fast = color_fast(heatmap, grey);
        ASSERT_EQ(fast.width, width);
        ASSERT_EQ(fast.height, height);
        ASSERT_EQ(fast.pixels, expected.pixels) << width << " x " << height;
      }
    }
    // Every level, with the largest one last.
    GreyImage ramp{256, 1, std::vector<std::uint8_t>(256)};
    for (int v = 0; v < 256; ++v) ramp.pixels[v] = static_cast<std::uint8_t>(v);
    EXPECT_EQ(color_fast(heatmap, ramp).pixels, heatmap.convert_image(ramp).pixels);
  }
  // A short table that has every level used.
  Heatmap short_table(ColorMaps::Viridis);
  short_table.lut.resize(10);
  const GreyImage low{2, 2, {9, 0, 3, 9}};
  EXPECT_EQ(color_fast(short_table, low).pixels, short_table.convert_image(low).pixels);
}

// Colours looked up by value: each pixel's three bytes are its entry's, for every count a tail
// can take, and no byte past the last pixel's is written.
TEST(ColourFast, ValuesTakeTheirEntrysColours) {
  std::mt19937 random(11);
  std::vector<std::uint32_t> table(1000);
  for (std::uint32_t &entry : table) entry = random() & 0xFFFFFFu;
  for (const std::uint32_t min : {0u, 0xFFFFFF00u}) {
    std::uniform_int_distribution<std::uint32_t> any(0,
                                                     static_cast<std::uint32_t>(table.size() - 1));
    for (std::size_t count : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 641}) {
      std::vector<std::uint32_t> values(count);
      for (std::uint32_t &v : values) v = min + any(random);
      std::vector<std::uint8_t> expected(3 * count + 16, 0xA5);
      for (std::size_t k = 0; k < count; ++k) {
        for (int c = 0; c < 3; ++c) expected[3 * k + c] = table[values[k] - min] >> (8 * c) & 0xFF;
      }
      std::vector<std::uint8_t> got(expected.size(), 0xA5);
      fast::kernels().color_values(table.data(), values.data(), min, count, got.data());
      ASSERT_EQ(got, expected) << count << " pixels from " << min;
    }
  }
}

// Which drawings are coloured through the table of their values: few values, each for enough
// pixels, counted in 64 bits (from the least 32-bit value to the greatest are 2^32 of them).
TEST(ColourFast, DrawingsOfFewValuesTakeTheTable) {
  using fast_evaluation::FastEvaluator;
  constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
  constexpr std::size_t most = FastEvaluator::kMostValueColors;
  constexpr std::size_t per = FastEvaluator::kPixelsPerValueColor;
  constexpr std::size_t any = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::int32_t min, max;
    std::size_t pixels;
    bool table;
  };
  const Case cases[] = {
      {7, 7, per, true},
      {7, 7, per - 1, false},
      {-5, 5, 11 * per, true},
      {-5, 5, 11 * per - 1, false},
      {0, static_cast<std::int32_t>(most - 1), most * per, true},
      {0, static_cast<std::int32_t>(most), (most + 1) * per, false},
      {lowest, lowest + 2, 3 * per, true},
      {highest - 2, highest, 3 * per, true},
      {lowest, highest, any, false},
      {lowest, -1, any, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FastEvaluator::colors_through_values(c.min, c.max, c.pixels), c.table)
        << c.min << " to " << c.max << " over " << c.pixels << " pixels";
  }
}

TEST(ColourFastDeathTest, FatalErrorsOfConvertImage) {
  const Heatmap binary(ColorMaps::Binary);
  EXPECT_DEATH(color_fast(binary, GreyImage{3, 2, {1, 2, 3, 4, 5, 6, 7}}),
               "Image index \\(0, 2\\) out of bounds \\(3, 2\\)");
  Heatmap short_table(ColorMaps::Binary);
  short_table.lut.resize(10);
  EXPECT_DEATH(color_fast(short_table, GreyImage{2, 1, {9, 10}}),
               "index out of bounds: the len is 10 but the index is 10");
}

}  // namespace
}  // namespace lumiscope
