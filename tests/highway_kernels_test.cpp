// The kernels written with Highway against their portable twins, byte for byte, under every
// Highway target this processor runs: each test runs once per target (its name ends in the
// target's, e.g. HighwayKernels/AVX2), with Highway's choice narrowed to that target.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.hpp"
#include "core/simd.hpp"
#include "core/targets.hpp"
#include "support/highway_targets.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

namespace highway = fast::highway;
namespace portable = fast::portable;

class HighwayKernels : public testing::OnEachTarget<&highway::dispatched_target> {};

// Widths around every vector length a target has (4, 8, 16 lanes of 32 bits, 16 to 64 bytes of
// pixels), and none.
const std::vector<std::size_t> kCounts = {0,  1,  2,  3,  4,  5,  7,  8,  9,  11, 12, 13, 15,
                                          16, 17, 20, 21, 23, 24, 31, 32, 33, 63, 64, 65, 641};

// Guard bytes after the output: a kernel writes exactly its count.
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kUntouched = 0xA5;

TEST_P(HighwayKernels, GreyGivesThePortableLevelsForEveryColour) {
  // All 2^24 colours, the red byte fastest: every value of every channel meets every value of
  // the others at every position of a vector.
  std::vector<std::uint8_t> rgb(std::size_t{3} << 24);
  for (std::size_t i = 0; i < std::size_t{1} << 24; ++i) {
    rgb[3 * i] = static_cast<std::uint8_t>(i);
    rgb[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    rgb[3 * i + 2] = static_cast<std::uint8_t>(i >> 16);
  }
  std::vector<std::uint8_t> expected(std::size_t{1} << 24), got(expected.size());
  portable::grey(rgb.data(), expected.size(), expected.data());
  highway::grey(rgb.data(), got.size(), got.data());
  ASSERT_TRUE(got == expected);
}

TEST_P(HighwayKernels, GreyReadsAndWritesOnlyItsPixels) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t count : kCounts) {
    // Exactly the pixels' bytes, so that a read past them is a sanitizer's error.
    std::vector<std::uint8_t> rgb(3 * count);
    for (std::uint8_t &b : rgb) b = static_cast<std::uint8_t>(byte(random));
    std::vector<std::uint8_t> expected(count + kGuard, kUntouched), got = expected;
    portable::grey(rgb.data(), count, expected.data());
    highway::grey(rgb.data(), count, got.data());
    ASSERT_EQ(got, expected) << count << " pixels";
  }
}

// Values on either side of every multiple of the divisor up to past 256 of them, for the widest
// range (divisor 2^24), ranges around multiples of 256 and ranges that take no division.
TEST_P(HighwayKernels, LevelsGiveThePortableLevels) {
  std::mt19937 random(8);
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<std::int32_t, std::int32_t>> extremes = {
      {kMax, kMin}, {500, -100}, {255, 0}, {256, 0},       {257, 0},
      {512, 0},     {kMax, 0},   {0, 0},   {1000003, -77}, {65536 * 256 + 1, 0}};
  for (const auto &[max, min] : extremes) {
    const std::int64_t divisor = scan_detail::level_divisor(max, min);
    const std::int64_t range = std::int64_t{max} - min;
    std::vector<std::uint32_t> values = {static_cast<std::uint32_t>(min),
                                         static_cast<std::uint32_t>(max)};
    for (std::int64_t k = 0; k <= 258; ++k) {
      for (std::int64_t offset : {-1, 0, 1}) {
        const std::int64_t v = k * divisor + offset;
        if (v >= 0 && v <= range) values.push_back(static_cast<std::uint32_t>(min + v));
      }
    }
    std::uniform_int_distribution<std::int64_t> any(0, range);
    for (int n = 0; n < 500; ++n) values.push_back(static_cast<std::uint32_t>(min + any(random)));
    std::vector<std::size_t> counts = kCounts;
    counts.push_back(values.size());
    for (std::size_t count : counts) {
      if (count > values.size()) continue;
      const std::vector<std::uint32_t> drawing(values.begin(), values.begin() + count);
      std::vector<std::uint8_t> expected(count + kGuard, kUntouched), got = expected;
      portable::levels(drawing.data(), count, static_cast<std::uint32_t>(min),
                       static_cast<double>(divisor), expected.data());
      highway::levels(drawing.data(), count, static_cast<std::uint32_t>(min),
                      static_cast<double>(divisor), got.data());
      ASSERT_EQ(got, expected) << max << " / " << min << ", " << count << " values";
    }
  }
}

struct Finished {
  std::vector<std::uint32_t> drawing;
  std::int32_t max = std::numeric_limits<std::int32_t>::min();
  std::int32_t min = std::numeric_limits<std::int32_t>::max();
  bool operator==(const Finished &) const = default;
};

using FinishKernel = void (*)(const std::uint32_t *, std::size_t, std::size_t, std::uint32_t *,
                              std::int32_t &, std::int32_t &);

// The kernel into a buffer of its own (with guard entries after the drawing) and in place, as
// FrameDifference::finish calls it; both must agree.
Finished finish_with(FinishKernel kernel, const std::vector<std::uint32_t> &difference,
                     std::size_t width, std::size_t height) {
  Finished apart;
  apart.drawing.assign(width * height + kGuard, 0xDEADBEEF);
  kernel(difference.data(), width, height, apart.drawing.data(), apart.max, apart.min);
  Finished in_place;
  in_place.drawing = difference;
  kernel(in_place.drawing.data(), width, height, in_place.drawing.data(), in_place.max,
         in_place.min);
  EXPECT_TRUE(std::equal(in_place.drawing.begin(), in_place.drawing.begin() + width * height,
                         apart.drawing.begin()));
  EXPECT_EQ(in_place.max, apart.max);
  EXPECT_EQ(in_place.min, apart.min);
  return apart;
}

void expect_same_finish(const std::vector<std::uint32_t> &difference, std::size_t width,
                        std::size_t height) {
  const Finished expected = finish_with(portable::finish, difference, width, height);
  const Finished got = finish_with(highway::finish, difference, width, height);
  ASSERT_EQ(got.drawing, expected.drawing) << width << " x " << height;
  ASSERT_EQ(got.max, expected.max) << width << " x " << height;
  ASSERT_EQ(got.min, expected.min) << width << " x " << height;
}

TEST_P(HighwayKernels, FinishGivesThePortableDrawingAndExtremes) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::uint32_t> any;  // sums that wrap many times over
  std::uniform_int_distribution<std::int32_t> small(-3, 3);
  for (std::size_t width : kCounts) {
    for (std::size_t height : {0, 1, 2, 5}) {
      std::vector<std::uint32_t> difference((width + 1) * (height + 1));
      for (std::uint32_t &d : difference) d = any(random);
      expect_same_finish(difference, width, height);
      for (std::uint32_t &d : difference) d = static_cast<std::uint32_t>(small(random));
      expect_same_finish(difference, width, height);
    }
  }
}

TEST_P(HighwayKernels, FinishFindsAnExtremeInEveryLane) {
  // One entry of INT32_MIN, then one of INT32_MAX, at each position of a drawing otherwise 0: the
  // extreme sits in every lane and in the tail of a row in turn.
  for (const std::uint32_t spike : {0x80000000u, 0x7FFFFFFFu}) {
    for (std::size_t width : {std::size_t{19}, std::size_t{37}}) {
      const std::size_t height = 3;
      for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          // A difference array whose drawing is `spike` at (x, y) alone.
          std::vector<std::uint32_t> difference((width + 1) * (height + 1), 0);
          const std::size_t stride = width + 1;
          difference[y * stride + x] += spike;
          difference[y * stride + x + 1] -= spike;
          difference[(y + 1) * stride + x] -= spike;
          difference[(y + 1) * stride + x + 1] += spike;
          expect_same_finish(difference, width, height);
        }
      }
    }
  }
  // And a drawing that is 0 everywhere.
  expect_same_finish(std::vector<std::uint32_t>(18 * 4, 0), 17, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HighwayKernels,
    ::testing::ValuesIn(testing::runnable_targets(highway::compiled_targets())),
    testing::target_name);

TEST(HighwayTargets, ThePortableCapTakesNoHighwayKernel) {
  const fast::Kernels &portable_table = fast::kernels(SimdLevel::Portable);
  EXPECT_EQ(portable_table.finish, &portable::finish);
  EXPECT_EQ(portable_table.levels, &portable::levels);
  EXPECT_EQ(portable_table.grey, &portable::grey);
  // Uncapped, the drawing's prefix sums are Highway's on every processor.
  EXPECT_EQ(fast::kernels(SimdLevel::Vector).finish, &highway::finish);
}

TEST(HighwayTargets, TheBestTargetThatRunsIsChosen) {
  // Which targets the kernels were compiled for and which of them run here, for the log.
  std::string compiled, runnable;
  for (std::int64_t bit = 1; bit > 0; bit <<= 1) {
    if (highway::compiled_targets() & bit) compiled += std::string(" ") + hwy::TargetName(bit);
  }
  const std::vector<std::int64_t> targets = testing::runnable_targets(highway::compiled_targets());
  for (std::int64_t target : targets) {
    runnable += std::string(" ") + hwy::TargetName(target);
  }
  std::printf("Highway targets compiled:%s; run here:%s\n", compiled.c_str(), runnable.c_str());
  ASSERT_FALSE(targets.empty());
#if defined(__aarch64__)
  // Highway 1.0.3 dispatches SVE2 (or SVE) where its fixed-length targets run too: SVE2_128 on a
  // processor of 128-bit SVE2 vectors, SVE_256 on one of 256 bits. Those run only when forced,
  // as each test of the suites forces each target that runs.
  const std::int64_t fixed_length = HWY_SVE2_128 | HWY_SVE_256;
  const auto best = std::find_if(targets.begin(), targets.end(),
                                 [&](std::int64_t t) { return (t & fixed_length) == 0; });
  ASSERT_NE(best, targets.end());
  EXPECT_EQ(highway::dispatched_target(), *best) << hwy::TargetName(highway::dispatched_target());
#else
  EXPECT_EQ(highway::dispatched_target(), targets.front());
#endif
  // The baseline target always runs; on x86-64 the scalar form stands in for EMU128 below it.
  EXPECT_TRUE(highway::compiled_targets() & HWY_STATIC_TARGET);
#if defined(__x86_64__)
  EXPECT_TRUE(highway::compiled_targets() & HWY_SCALAR) << "the scalar form stands in for EMU128";
#endif
}

}  // namespace
}  // namespace lumiscope
