// The resampling passes written with Highway against the portable ones, byte for byte, under every
// Highway target this processor runs (the test names end in the target's, e.g.
// HighwayResample/AVX2), with Highway's choice narrowed to that target.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "base/resample_filter.hpp"
#include "core/kernels.hpp"
#include "core/targets.hpp"
#include "support/highway_targets.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

namespace highway = fast::highway;
namespace portable = fast::portable;

class HighwayResample : public testing::OnEachTarget<&highway::dispatched_target> {};

GreyImage random_image(std::mt19937 &random, std::uint32_t width, std::uint32_t height) {
  GreyImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  // Noise, or a checkerboard of 0 and 255, whose edges push the filter's lobes past both ends of
  // the levels.
  const bool checkers = random() % 3 == 0;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const std::size_t x = i % width, y = i / width;
    image.pixels[i] = checkers ? static_cast<std::uint8_t>((x + y) % 2 ? 255 : 0)
                               : static_cast<std::uint8_t>(random());
  }
  return image;
}

// A new size for `length`: down to a twentieth of it or up to three times it.
std::uint32_t new_length(std::mt19937 &random, std::uint32_t length) {
  std::uniform_real_distribution<double> scale(0.05, 3.0);
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(length * scale(random)));
}

GreyImage vertical_with(decltype(&portable::resample_vertical) kernel, const GreyImage &in,
                        const resample::Filter &filter, fast::ResampleScratch &scratch,
                        std::uint32_t width, std::uint32_t height, std::size_t first_column,
                        std::size_t first_row) {
  GreyImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 0xA5)};
  kernel(in, filter, scratch, out, first_column, first_row);
  return out;
}

GreyImage horizontal_with(decltype(&portable::resample_horizontal) kernel, const GreyImage &in,
                          const resample::Filter &filter, fast::ResampleScratch &scratch,
                          std::uint32_t width) {
  fast::ColumnGroups groups;
  fast::group_columns(filter, in.width, groups);
  GreyImage out{width, in.height, std::vector<std::uint8_t>(std::size_t{width} * in.height, 0xA5)};
  kernel(in, filter, groups, scratch, out);
  return out;
}

// Random sources (widths from 1 on, around and between every vector length), new heights up and
// down, and pieces of the output: columns from first_column, rows from first_row. One scratch
// serves all calls, as a resampler's does.
TEST_P(HighwayResample, VerticalGivesThePortableBytes) {
  std::mt19937 random(21);
  fast::ResampleScratch portable_scratch, highway_scratch;
  for (int n = 0; n < 400; ++n) {
    const std::uint32_t width = 1 + random() % (n < 200 ? 40 : 300);
    const std::uint32_t height = 1 + random() % 60;
    const GreyImage in = random_image(random, width, height);
    const std::uint32_t new_height = new_length(random, height);
    const resample::Filter filter = resample::make_filter(height, new_height);
    // The whole output, or a piece of it.
    std::uint32_t x0 = 0, columns = width, y0 = 0, rows = new_height;
    if (n % 2) {
      x0 = random() % width;
      columns = 1 + random() % (width - x0);
      y0 = random() % new_height;
      rows = 1 + random() % (new_height - y0);
    }
    const GreyImage expected = vertical_with(portable::resample_vertical, in, filter,
                                             portable_scratch, columns, rows, x0, y0);
    const GreyImage got = vertical_with(highway::resample_vertical, in, filter, highway_scratch,
                                        columns, rows, x0, y0);
    ASSERT_EQ(got, expected) << width << " x " << height << " to height " << new_height
                             << ": columns " << x0 << " + " << columns << ", rows " << y0 << " + "
                             << rows;
  }
}

// Random sources whose heights are not multiples of any block of rows, widths from 1 on (fewer
// output columns than a group, full groups and a rest), up and down.
TEST_P(HighwayResample, HorizontalGivesThePortableBytes) {
  std::mt19937 random(22);
  fast::ResampleScratch portable_scratch, highway_scratch;
  for (int n = 0; n < 400; ++n) {
    const std::uint32_t width = 1 + random() % (n < 200 ? 40 : 400);
    const std::uint32_t height = 1 + random() % 19;
    const GreyImage in = random_image(random, width, height);
    const std::uint32_t new_width = new_length(random, width);
    const resample::Filter filter = resample::make_filter(width, new_width);
    const GreyImage expected =
        horizontal_with(portable::resample_horizontal, in, filter, portable_scratch, new_width);
    const GreyImage got =
        horizontal_with(highway::resample_horizontal, in, filter, highway_scratch, new_width);
    ASSERT_EQ(got, expected) << width << " x " << height << " to width " << new_width;
  }
}

// Sums whose levels lie outside 0..255 or are not numbers: a filter of our own whose weights sum
// to 0 (0 / 0 and +-infinity), to a tiny positive or a negative value, or are huge. Every target
// turns them into the byte that resample::to_level gives.
TEST_P(HighwayResample, LevelsOfSumsOutsideTheRangeAreThePortableOnes) {
  const std::vector<std::vector<float>> windows = {
      {0.0f},         {1.0f, -1.0f}, {-1.0f, 1.0f},       {1e-30f}, {-0.5f},
      {3e38f, 3e38f}, {0.5f, 0.25f}, {-2.0f, 1.0f, 0.5f}, {1.0f},   {0.75f, 0.25f, -1.0f, 0.0f}};
  const std::uint32_t source = 11;
  for (std::size_t first = 0; first < windows.size(); ++first) {
    // 21 outputs (two groups of eight and five more), output o taking window (first + o) % n at
    // left o % (source - count + 1).
    resample::Filter filter;
    for (std::uint32_t o = 0; o < 21; ++o) {
      const std::vector<float> &w = windows[(first + o) % windows.size()];
      resample::Taps taps;
      taps.count = static_cast<std::uint32_t>(w.size());
      taps.left = o % (source - taps.count + 1);
      taps.first = filter.weights.size();
      float sum = 0.0f;
      for (float weight : w) sum += weight;
      taps.weight_sum = sum;
      filter.taps.push_back(taps);
      filter.weights.insert(filter.weights.end(), w.begin(), w.end());
    }
    std::mt19937 random(23 + static_cast<unsigned>(first));
    const GreyImage in = random_image(random, source, source);
    fast::ResampleScratch scratch;
    EXPECT_EQ(horizontal_with(highway::resample_horizontal, in, filter, scratch, 21),
              horizontal_with(portable::resample_horizontal, in, filter, scratch, 21))
        << "from window " << first;
    EXPECT_EQ(vertical_with(highway::resample_vertical, in, filter, scratch, source, 21, 0, 0),
              vertical_with(portable::resample_vertical, in, filter, scratch, source, 21, 0, 0))
        << "from window " << first;
  }
}

// Every pass of a scan of the photo, both passes in turn, against the line-by-line resampler.
TEST_P(HighwayResample, EveryPassOfAScanGivesTheLineResamplersBytes) {
  const std::optional<RgbImage> photo =
      testing::read_png_rgb(testing::data_path("golden/astronaut-640x480.png"));
  ASSERT_TRUE(photo);
  const GreyImage grey = to_grey(*photo);
  fast::ResampleScratch scratch;
  const auto passes = scan_detail::scan_passes(grey.width, grey.height, 24, 12);
  ASSERT_GT(passes.size(), 5u);
  for (const scan_detail::Pass &pass : passes) {
    const std::uint32_t width = pass.geometry.width, height = pass.geometry.height;
    const GreyImage columns =
        vertical_with(highway::resample_vertical, grey, resample::make_filter(grey.height, height),
                      scratch, grey.width, height, 0, 0);
    const GreyImage got = horizontal_with(highway::resample_horizontal, columns,
                                          resample::make_filter(grey.width, width), scratch, width);
    ASSERT_EQ(got, resize_catmull_rom(grey, width, height)) << width << " x " << height;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HighwayResample,
    ::testing::ValuesIn(testing::runnable_targets(highway::compiled_targets())),
    testing::target_name);

TEST(HighwayTable, TheTablesTakeTheHighwayKernelsThatAreAsFast) {
  // Highway's levels and resampling passes are as fast as the AVX2 kernels or faster
  // (bench/highway.cpp): every table but the portable one takes them.
  const fast::Kernels &best = fast::kernels(SimdLevel::Vector);
  const fast::Kernels &portable_table = fast::kernels(SimdLevel::Portable);
  EXPECT_EQ(best.levels, &highway::levels);
  EXPECT_EQ(best.resample_vertical, &highway::resample_vertical);
  EXPECT_EQ(best.resample_horizontal, &highway::resample_horizontal);
  EXPECT_EQ(portable_table.levels, &portable::levels);
  EXPECT_EQ(portable_table.resample_vertical, &portable::resample_vertical);
  EXPECT_EQ(portable_table.resample_horizontal, &portable::resample_horizontal);
}

}  // namespace
}  // namespace lumiscope
