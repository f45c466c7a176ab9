// The fast scan's grey conversion and colouring against to_grey and Heatmap::convert_image: the
// same bytes, and the same fatal errors.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "base/image.hpp"
#include "base/simd.hpp"
#include "heatmap/heatmap.hpp"
#include "sweepview/fast/color.hpp"
#include "sweepview/fast/grey.hpp"

namespace lumiscope {
namespace {

RgbImage random_rgb(std::uint32_t width, std::uint32_t height, std::mt19937 &random) {
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::uint8_t &b : image.pixels) b = static_cast<std::uint8_t>(byte(random));
  return image;
}

bool has_avx2() { return detected_simd_level() == SimdLevel::Avx2; }

TEST(GreyFast, EveryColourGivesToGreysLevel) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  // All 2^24 colours, one per pixel, the red byte fastest: every value of every channel meets
  // every value of the others, at every position of a 16-pixel block.
  RgbImage all{4096, 4096, std::vector<std::uint8_t>(std::size_t{3} << 24)};
  for (std::size_t i = 0; i < std::size_t{1} << 24; ++i) {
    all.pixels[3 * i] = static_cast<std::uint8_t>(i);
    all.pixels[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    all.pixels[3 * i + 2] = static_cast<std::uint8_t>(i >> 16);
  }
  const GreyImage expected = to_grey(all);
  const GreyImage fast = to_grey_fast(all, SimdLevel::Avx2);
  ASSERT_EQ(fast.width, expected.width);
  ASSERT_EQ(fast.height, expected.height);
  ASSERT_TRUE(fast.pixels == expected.pixels);
}

TEST(GreyFast, RandomImagesOfEveryWidthAndTail) {
  std::mt19937 random(6);
  for (const SimdLevel level : {SimdLevel::Avx2, SimdLevel::Portable}) {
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
  EXPECT_DEATH(to_grey_fast(image, SimdLevel::Avx2),
               "image buffer of 47 bytes does not hold 4 x 4 pixels of 3 bytes");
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
