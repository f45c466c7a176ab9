// The vertical passes of several filters in one sweep down the image, against each filter's
// vertical pass on its own (portable::resample_vertical), byte for byte, under every Highway
// target this processor runs (the test names end in the target's), and the portable sweep too.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "base/resample_filter.hpp"
#include "core/kernels.hpp"
#include "core/targets.hpp"
#include "support/highway_targets.hpp"

namespace lumiscope {
namespace {

namespace highway = fast::highway;
namespace portable = fast::portable;

class HighwaySweep : public testing::OnEachTarget<&highway::dispatched_target> {};

// Noise, or stripes of 0 and 255 a row each, whose edges push the filters' lobes past both ends
// of the levels.
GreyImage random_image(std::mt19937 &random, std::uint32_t width, std::uint32_t height) {
  GreyImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  const bool stripes = random() % 3 == 0;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = stripes ? static_cast<std::uint8_t>((i / width) % 2 ? 255 : 0)
                              : static_cast<std::uint8_t>(random());
  }
  return image;
}

// Sources from one row and one column up, each with one to six filters (new heights from a
// twentieth of the source up to twice it, one row among them, so that their taps differ in count
// and some exceed what a strip of the widest vector holds in the ring), swept over the whole
// width or a piece of it: the piece's columns of each output are the filter's own vertical pass,
// the others are left as they were. One scratch serves all calls, as a worker's does.
void expect_each_filters_pass(decltype(&portable::resample_vertical_sweep) sweep) {
  std::mt19937 random(31);
  fast::ResampleScratch scratch, own_scratch;
  for (int n = 0; n < 300; ++n) {
    const std::uint32_t width = 1 + random() % (n < 150 ? 70 : 700);
    const std::uint32_t height = 1 + random() % (n % 10 == 0 ? 400 : 60);
    const GreyImage in = random_image(random, width, height);
    const std::size_t count = 1 + random() % 6;
    std::vector<resample::Filter> filters(count);
    std::vector<GreyImage> outs(count);
    std::vector<const resample::Filter *> filter_list;
    std::vector<GreyImage *> out_list;
    std::uniform_real_distribution<double> scale(0.05, 2.0);
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint32_t new_height =
          p == 0 && n % 4 == 0 ? 1
                               : std::max<std::uint32_t>(
                                     1, static_cast<std::uint32_t>(height * scale(random)));
      filters[p] = resample::make_filter(height, new_height);
      outs[p] = {width, new_height,
                 std::vector<std::uint8_t>(std::size_t{width} * new_height, 0xA5)};
      filter_list.push_back(&filters[p]);
      out_list.push_back(&outs[p]);
    }
    std::uint32_t x0 = 0, columns = width;
    if (n % 2) {
      x0 = random() % width;
      columns = 1 + random() % (width - x0);
    }
    sweep(in, filter_list.data(), out_list.data(), count, x0, columns, scratch);
    for (std::size_t p = 0; p < count; ++p) {
      GreyImage own{columns, outs[p].height, std::vector<std::uint8_t>(columns * outs[p].height)};
      portable::resample_vertical(in, filters[p], own_scratch, own, x0, 0);
      for (std::uint32_t o = 0; o < outs[p].height; ++o) {
        const std::uint8_t *row = outs[p].pixels.data() + std::size_t{o} * width;
        const std::vector<std::uint8_t> got(row + x0, row + x0 + columns);
        const std::vector<std::uint8_t> expected(own.pixels.begin() + std::size_t{o} * columns,
                                                 own.pixels.begin() + std::size_t{o + 1} * columns);
        ASSERT_EQ(got, expected) << width << " x " << height << ", filter " << p << " of " << count
                                 << " to height " << outs[p].height << ", row " << o
                                 << ", columns " << x0 << " + " << columns;
        for (std::uint32_t x = 0; x < width; ++x) {
          if (x < x0 || x >= x0 + columns) {
            ASSERT_EQ(row[x], 0xA5) << "column " << x;
          }
        }
      }
    }
  }
}

TEST_P(HighwaySweep, EachFiltersRowsAreItsOwnVerticalPass) {
  expect_each_filters_pass(highway::resample_vertical_sweep);
}

TEST(PortableSweep, EachFiltersRowsAreItsOwnVerticalPass) {
  expect_each_filters_pass(portable::resample_vertical_sweep);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HighwaySweep,
    ::testing::ValuesIn(testing::runnable_targets(highway::compiled_targets())),
    testing::target_name);

}  // namespace
}  // namespace lumiscope
