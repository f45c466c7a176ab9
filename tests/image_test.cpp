#include "base/image.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/png.hpp"
#include "support/png_io.hpp"
#include "sweepview/fast/block_resampler.hpp"

namespace lumiscope {
namespace {

GreyImage random_grey(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  GreyImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  for (std::uint8_t &p : image.pixels) p = static_cast<std::uint8_t>(byte(rng));
  return image;
}

TEST(ToGrey, WeightsEachChannelInPixelOrder) {
  struct Case {
    std::uint8_t r, g, b, grey;
  };
  const std::vector<Case> cases = {
      {255, 0, 0, 54},
      {0, 255, 0, 182},
      {0, 0, 255, 18},
      {13, 13, 13, 12},
      {128, 128, 128, 128},
      {255, 255, 255, 255},
      // Sums of 30.999998, 31.0 and 15.999999 in float32. Adding green and blue first gives 31 for
      // the first; double arithmetic with the decimal weights 30.999999... for the second; a red
      // product rounded from double 16 for the third.
      {31, 31, 31, 30},
      {0, 28, 152, 31},
      {33, 6, 65, 15},
  };
  // All cases in one 3 x 3 image, so that a pixel read from the wrong place shows as well.
  RgbImage rgb{3, 3, {}};
  for (const Case &c : cases) rgb.pixels.insert(rgb.pixels.end(), {c.r, c.g, c.b});
  const GreyImage grey = to_grey(rgb);
  EXPECT_EQ(grey.width, 3u);
  EXPECT_EQ(grey.height, 3u);
  ASSERT_EQ(grey.pixels.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    EXPECT_EQ(grey.pixels[i], c.grey) << "(" << +c.r << ", " << +c.g << ", " << +c.b << ")";
  }
}

TEST(ToGrey, EmptyImage) {
  const GreyImage grey = to_grey(RgbImage{0, 4, {}});
  EXPECT_EQ(grey.width, 0u);
  EXPECT_EQ(grey.height, 4u);
  EXPECT_TRUE(grey.pixels.empty());
}

TEST(ResizeCatmullRom, OwnSizeLeavesImageUnchanged) {
  for (auto [w, h] : {std::pair{1u, 1u}, {2u, 3u}, {7u, 5u}, {64u, 48u}, {13u, 100u}}) {
    const GreyImage image = random_grey(w, h, w * 1000 + h);
    EXPECT_EQ(resize_catmull_rom(image, w, h), image) << w << " x " << h;
  }
}

// The Catmull-Rom weights at the distances these cases need. Each is a short binary fraction, so
// the float32 sums and products below are exact up to the final division:
//   K(0.25) = ((9 * 0.015625 - 15 * 0.0625) + 6) / 6                  = 5.203125 / 6  = 0.8671875
//   K(0.75) = ((9 * 0.421875 - 15 * 0.5625) + 6) / 6                  = 1.359375 / 6  = 0.2265625
//   K(1.25) = (((15 * 1.5625 - 3 * 1.953125) - 24 * 1.25) + 12) / 6   = -0.421875 / 6 = -0.0703125
constexpr float kW025 = 0.8671875f;
constexpr float kW075 = 0.2265625f;
constexpr float kW125 = -0.0703125f;

// trunc(clamp(sum(w_i * p_i) / sum(w_i), 0, 255)), sums from 0 in the order given.
std::uint8_t expected_level(const std::vector<float> &weights, const std::vector<int> &pixels) {
  float t = 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    t += weights[i] * static_cast<float>(pixels[i]);
    sum += weights[i];
  }
  return static_cast<std::uint8_t>(std::clamp(t / sum, 0.0f, 255.0f));
}

TEST(ResizeCatmullRom, HandComputedLines) {
  struct Case {
    const char *name;
    std::vector<int> input;
    // Per output pixel: the weights of input pixels 0, 1, ... of its window.
    std::vector<std::vector<float>> weights;
    std::vector<int> levels;  // the expected bytes, for the reader
  };
  const std::vector<Case> cases = {
      // 4 -> 2: ratio 2, support 4, both windows span all four inputs. Centres 1 and 3, shifted
      // to 0.5 and 2.5; distances (i - 0.5) / 2 and (i - 2.5) / 2.
      {"down 4 to 2",
       {10, 200, 30, 250},
       {{kW025, kW025, kW075, kW125}, {kW125, kW075, kW025, kW025}},
       {90, 152}},
      // 2 -> 4: ratio 0.5, support 2, every window spans both inputs. Shifted centres -0.25,
      // 0.25, 0.75, 1.25. The outer outputs overshoot: -22.5 becomes 0 and 277.5 becomes 255.
      {"up 2 to 4",
       {0, 255},
       {{kW025, kW125}, {kW025, kW075}, {kW075, kW025}, {kW125, kW025}},
       {0, 52, 202, 255}},
  };
  for (const Case &c : cases) {
    const auto n = static_cast<std::uint32_t>(c.input.size());
    const auto m = static_cast<std::uint32_t>(c.weights.size());
    std::vector<std::uint8_t> expected;
    for (const std::vector<float> &w : c.weights) {
      std::vector<int> window(c.input.begin(), c.input.begin() + w.size());
      expected.push_back(expected_level(w, window));
    }
    ASSERT_EQ(std::vector<std::uint8_t>(c.levels.begin(), c.levels.end()), expected) << c.name;

    const std::vector<std::uint8_t> pixels(c.input.begin(), c.input.end());
    const GreyImage row = resize_catmull_rom(GreyImage{n, 1, pixels}, m, 1);
    EXPECT_EQ(row, (GreyImage{m, 1, expected})) << c.name << ", along a row";
    const GreyImage column = resize_catmull_rom(GreyImage{1, n, pixels}, 1, m);
    EXPECT_EQ(column, (GreyImage{1, m, expected})) << c.name << ", along a column";
  }
}

// 4 x 5 to 5 x 2: ratios 0.8 and 2.5, whose weights are not short binary fractions. The bytes
// come from a separate model of the arithmetic that rounds every operation to float32 (written
// in Python with struct packing). Each of these changes alters at least one of them: adding the
// kernel's constant terms in another order, computing in double precision, dividing the weights
// by their sum before weighting the pixels.
TEST(ResizeCatmullRom, MatchesFloat32ModelOnUnevenRatios) {
  // clang-format off
  const GreyImage image{4, 5, {87,  144, 158, 225,
                               41,  12,  88,  53,
                               41,  9,   21,  173,
                               222, 231, 143, 184,
                               203, 208, 20,  142}};
  const GreyImage expected{5, 2, {57,  54,  75,  114, 143,
                                  171, 174, 111, 87,  164}};
  // clang-format on
  EXPECT_EQ(resize_catmull_rom(image, 5, 2), expected);
}

// Rounding differences in the kernel (another grouping of its terms, multiplying by 1/6, a
// double weight sum) change only a few bytes in tens of thousands, so these cases compare the
// FNV-1a digest of whole large images with the same float32 model. 640 x 480 to 130 x 97 is a
// typical first pass of a scan; 641 x 479 gives almost every output pixel its own distances.
TEST(ResizeCatmullRom, MatchesFloat32ModelOnLargeImages) {
  GreyImage image{640, 480, std::vector<std::uint8_t>(640 * 480)};
  std::uint32_t state = 1;
  for (std::uint8_t &p : image.pixels) {
    state = state * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(state >> 24);
  }
  struct Case {
    std::uint32_t new_w, new_h, digest;
  };
  for (const Case c : {Case{130, 97, 0x27787899u}, Case{641, 479, 0x746d87b1u}}) {
    const GreyImage out = resize_catmull_rom(image, c.new_w, c.new_h);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.new_w} * c.new_h);
    std::uint32_t digest = 2166136261u;
    for (std::uint8_t p : out.pixels) digest = (digest ^ p) * 16777619u;
    EXPECT_EQ(digest, c.digest) << c.new_w << " x " << c.new_h;
  }
}

// A two-dimensional resampling is the vertical pass alone, into bytes, followed by the
// horizontal pass alone; each pass treats every column (row) as a line of its own.
TEST(ResizeCatmullRom, ColumnsFirstThenRowsLineByLine) {
  struct Case {
    std::uint32_t w, h, new_w, new_h;
  };
  for (const Case c : {Case{9, 7, 20, 4}, Case{31, 17, 12, 40}, Case{5, 30, 5, 11},
                       Case{40, 3, 7, 3}, Case{16, 16, 3, 3}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.w << " x " << c.h << " -> " << c.new_w << " x " << c.new_h);
    const GreyImage image = random_grey(c.w, c.h, c.w * 100 + c.new_h);

    const GreyImage vertical = resize_catmull_rom(image, c.w, c.new_h);
    for (std::uint32_t x = 0; x < c.w; ++x) {
      GreyImage column{1, c.h, {}};
      for (std::uint32_t y = 0; y < c.h; ++y) column.pixels.push_back(image.pixels[y * c.w + x]);
      const GreyImage resized = resize_catmull_rom(column, 1, c.new_h);
      for (std::uint32_t y = 0; y < c.new_h; ++y) {
        ASSERT_EQ(vertical.pixels[y * c.w + x], resized.pixels[y])
            << "column " << x << " row " << y;
      }
    }

    const GreyImage both = resize_catmull_rom(image, c.new_w, c.new_h);
    ASSERT_EQ(both, resize_catmull_rom(vertical, c.new_w, c.new_h));
    for (std::uint32_t y = 0; y < c.new_h; ++y) {
      const auto begin = vertical.pixels.begin() + y * c.w;
      const GreyImage row{c.w, 1, std::vector<std::uint8_t>(begin, begin + c.w)};
      const GreyImage resized = resize_catmull_rom(row, c.new_w, 1);
      const auto out = both.pixels.begin() + y * c.new_w;
      ASSERT_EQ(std::vector<std::uint8_t>(out, out + c.new_w), resized.pixels) << "row " << y;
    }
  }
}

// A constant line keeps its level up to float32 rounding, which truncation turns into at most one
// level less (1 -> 3 pixels of 13 gives 12s); black stays exactly black.
TEST(ResizeCatmullRom, ConstantLineStaysWithinOneLevel) {
  for (auto [n, m] : {std::pair{1u, 3u}, {5u, 17u}, {17u, 5u}, {100u, 7u}, {7u, 100u}, {3u, 1u}}) {
    for (int v : {0, 1, 13, 100, 128, 200, 254, 255}) {
      const GreyImage line{1, n, std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(v))};
      const GreyImage resized = resize_catmull_rom(line, 1, m);
      ASSERT_EQ(resized.pixels.size(), m);
      for (std::uint8_t p : resized.pixels) {
        EXPECT_TRUE(p == v || (v > 0 && p == v - 1))
            << n << " -> " << m << " of " << v << ": " << +p;
      }
    }
  }
}

TEST(ResizeCatmullRom, OutputShapes) {
  struct Case {
    std::uint32_t w, h, new_w, new_h;
  };
  for (const Case c : {Case{5, 3, 11, 2}, Case{1, 1, 9, 9}, Case{300, 200, 1, 1},
                       Case{1, 40, 40, 1}, Case{5, 3, 0, 4}, Case{5, 3, 4, 0}}) {
    const GreyImage out = resize_catmull_rom(random_grey(c.w, c.h, 7), c.new_w, c.new_h);
    EXPECT_EQ(out.width, c.new_w);
    EXPECT_EQ(out.height, c.new_h);
    EXPECT_EQ(out.pixels.size(), std::size_t{c.new_w} * c.new_h);
  }
}

TEST(ResizeCatmullRom, EmptyInputGivesBlackImage) {
  for (const GreyImage &empty : {GreyImage{0, 0, {}}, GreyImage{0, 5, {}}, GreyImage{6, 0, {}}}) {
    EXPECT_EQ(resize_catmull_rom(empty, 3, 2), (GreyImage{3, 2, std::vector<std::uint8_t>(6, 0)}));
  }
}

// Strong shrinks give output rows hundreds or thousands of taps: the vertical pass then keeps
// only narrow strips of columns of the rows under its taps (32 columns, two output rows at a
// time, once the taps pass 128), and its ring of rows wraps many times. The widths leave last
// strips of 9, 8 and 1 columns, the heights an odd output row and a single one.
// The horizontal pass takes output columns in groups of eight with zero weights padding the
// shorter windows of a group, shifted left at the right edge: strong horizontal shrinks (a few
// groups of thousands of taps, or none), strong stretches and widths and heights that leave
// columns past the last group and rows past the last block of eight.
// One resampler serves all cases, so its buffers change shape between them.
TEST(BlockResampler, ManyTapsAndSingleRows) {
  struct Case {
    std::uint32_t w, h, new_w, new_h;
  };
  BlockResampler resampler;
  for (const Case c :
       {Case{1001, 1000, 7, 10}, Case{257, 2000, 9, 37}, Case{40, 3000, 5, 1}, Case{300, 1, 50, 1},
        Case{300, 1, 600, 3}, Case{3, 2000, 3, 1999}, Case{3000, 5, 2, 5}, Case{3000, 5, 16, 5},
        Case{2999, 9, 21, 11}, Case{5, 9, 83, 17}, Case{97, 19, 45, 19}, Case{8, 8, 8, 8}}) {
    const GreyImage image = random_grey(c.w, c.h, c.w + c.h);
    const GreyImage expected = resize_catmull_rom(image, c.new_w, c.new_h);
    for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
      EXPECT_EQ(resampler.resize(image, c.new_w, c.new_h, level), expected)
          << c.w << " x " << c.h << " to " << c.new_w << " x " << c.new_h;
    }
  }
}

class PngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "image_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

TEST_F(PngTest, WrittenImageReadsBackEqual) {
  for (auto [w, h] : {std::pair{1u, 1u}, {37u, 23u}, {640u, 3u}}) {
    const GreyImage noise = random_grey(w * 3, h, w + h);
    const RgbImage image{w, h, noise.pixels};
    const std::string path = (dir_ / ("frame" + std::to_string(w) + ".png")).string();
    ASSERT_TRUE(write_png_file(path, image)) << w << " x " << h;
    EXPECT_EQ(testing::read_png_rgb(path), image) << w << " x " << h;
  }
}

TEST_F(PngTest, WriteFailuresReturnFalse) {
  const RgbImage image{2, 2, std::vector<std::uint8_t>(12, 77)};
  EXPECT_FALSE(write_png_file((dir_ / "missing" / "frame.png").string(), image));
  EXPECT_FALSE(write_png_file((dir_ / "empty.png").string(), RgbImage{0, 3, {}}));
  EXPECT_FALSE(write_png_file((dir_ / "short.png").string(), RgbImage{2, 2, {1, 2, 3}}));
}

TEST_F(PngTest, ReadingMissingOrBrokenFileGivesNothing) {
  EXPECT_EQ(testing::read_png_rgb((dir_ / "none.png").string()), std::nullopt);
  const std::string path = (dir_ / "broken.png").string();
  ASSERT_TRUE(write_png_file(path, RgbImage{4, 4, std::vector<std::uint8_t>(48, 9)}));
  std::filesystem::resize_file(path, 30);
  EXPECT_EQ(testing::read_png_rgb(path), std::nullopt);
}

}  // namespace
}  // namespace lumiscope
