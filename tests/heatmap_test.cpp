/*
 * Checks how colour tables are built and how images are coloured through them. Control points
 * become one byte run per channel, and three runs become a table; listed colours are scaled
 * directly into a table. A Heatmap holds such a table in its public lut, and convert_image looks
 * grey levels up in it, after reducing RGB input to grey. The expected bytes are exact, so a
 * change in truncation, scale factor or step position shows up here. Fatal errors are checked by
 * death tests, which run the statement in a child process and match its error output against a
 * regular expression.
 */
#include "heatmap/heatmap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "heatmap/builtin_data.hpp"
#include "heatmap/colormap.hpp"

namespace lumiscope {
namespace {

using Points = std::vector<ControlPoint>;
using Bytes = std::vector<std::uint8_t>;

// The grey ramp of every channel.
const Points kRamp = {{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}};

// ---- Segmented maps ----

TEST(LinearSegmentedColormap, GreyRampIsTheIdentity) {
  // The segment covers 256 cells and starts one step above 0, so cell j holds trunc((j + 1) / 256
  // * 255). That is j + 1 less a fraction of at most 1, which truncates to j: cell 0 gives
  // trunc(0.996) = 0 and cell 255 gives exactly 255.
  const LinearSegmentedColormap map(kRamp, kRamp, kRamp);
  const Lut lut = map.get_lut(256);
  ASSERT_EQ(lut.size(), 256u);
  for (int j = 0; j < 256; ++j) {
    const auto v = static_cast<std::uint8_t>(j);
    EXPECT_EQ(lut[j], (Rgb{v, v, v})) << "entry " << j;
  }
}

TEST(LinearSegmentedColormap, ChannelsAreIndependentAndKeptInOrder) {
  // Red ramps up, green is a constant 0.5 from a first point beyond 0, blue ramps down.
  const Points up = kRamp;
  // The first 64 cells (0.25 * 256) take the y1 of 0.5, and the flat segment after them stays at
  // 0.5, so the whole channel is trunc(127.5) = 127. The first point's y0 of 0.0 appears nowhere
  // in the result.
  const Points half = {{0.25, 0.0, 0.5}, {1.0, 0.5, 0.5}};
  const Points down = {{0.0, 1.0, 1.0}, {1.0, 0.0, 0.0}};
  const Lut lut = LinearSegmentedColormap(up, half, down).generate_lut(256);
  ASSERT_EQ(lut.size(), 256u);
  // Blue begins at 254, not 255, because its first cell is already one step down: (1 - 1/256) *
  // 255 = 254.004.
  EXPECT_EQ(lut[0], (Rgb{0, 127, 254}));
  EXPECT_EQ(lut[255], (Rgb{255, 127, 0}));
}

TEST(InterpolateColor, FirstPointBeyondZeroFillsItsCellsWithItsY1) {
  // p = trunc(0.05 * 256) = 12 cells of trunc(0.5 * 255) before the segment to x = 1 starts.
  const Bytes out =
      LinearSegmentedColormap::interpolate_color({{0.05, 0.0, 0.5}, {1.0, 1.0, 1.0}}, 256);
  ASSERT_EQ(out.size(), 256u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], 127) << "cell " << i;
  // The segment leaves from 0.5: (1/244 + (243/244) * 0.5) * 255 = 128.02.
  EXPECT_EQ(out[12], 128);
  // The last cell of a segment lands on the y0 of its end point, here 1.0.
  EXPECT_EQ(out[255], 255);
}

TEST(InterpolateColor, SegmentStartsOneStepAwayAndEndsOnItsY0) {
  // Cells 0 to 11 (count 12) run from one step above 0 up to 0.4667 itself.
  const Bytes out = LinearSegmentedColormap::interpolate_color(
      {{0.0, 0.0, 0.0}, {0.05, 0.4667, 0.4667}, {1.0, 0.4667, 0.4667}}, 256);
  ASSERT_EQ(out.size(), 256u);
  // One twelfth of the way up: 0.4667 / 12 * 255 = 9.92, truncated.
  EXPECT_EQ(out[0], 9);
  // 0.4667 lies just above 119/255, so the product is 119.01 and truncation cannot slip to 118.
  EXPECT_EQ(out[11], 119);
  for (int i = 1; i < 12; ++i) EXPECT_LE(out[i - 1], out[i]) << "cell " << i;
  EXPECT_EQ(out[12], 119);
}

TEST(InterpolateColor, JumpsAndZeroLengthSegments) {
  // Three ways of jumping from 1 down to 0 at the middle of the scale. In each, the segment after
  // the jump starts from the y1 that was seen last (0), not from the value before the jump.
  struct Case {
    const char *name;
    Points points;
  };
  // With 256 cells both 0.5 and 0.501 fall on cell 128 (trunc(128.256) = 128). The segment between
  // the paired points therefore has no cells, and the 0.9 given as y0 of the second one is never
  // written. All three cases must give the same bytes.
  const Case cases[] = {
      {"one point with y0 != y1", {{0.0, 0.0, 0.0}, {0.5, 1.0, 0.0}, {1.0, 1.0, 1.0}}},
      {"two points at the same x",
       {{0.0, 0.0, 0.0}, {0.5, 1.0, 1.0}, {0.5, 0.9, 0.0}, {1.0, 1.0, 1.0}}},
      {"two points in the same cell",
       {{0.0, 0.0, 0.0}, {0.5, 1.0, 1.0}, {0.501, 0.9, 0.0}, {1.0, 1.0, 1.0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = LinearSegmentedColormap::interpolate_color(c.points, 256);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[0], 1);  // trunc(255 / 128)
    EXPECT_EQ(out[127], 255);
    EXPECT_EQ(out[128], 1);  // from 0 again
    EXPECT_EQ(out[255], 255);
  }
}

TEST(InterpolateColor, LastPointBeforeOneIsExtended) {
  // The points cover cells 0 to 127 and end on 0.6 * 255 = 153. The remaining 128 cells repeat
  // that last byte.
  const Bytes out =
      LinearSegmentedColormap::interpolate_color({{0.0, 0.0, 0.0}, {0.5, 0.6, 0.6}}, 256);
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(out[127], 153);
  for (int i = 128; i < 256; ++i) EXPECT_EQ(out[i], 153) << "cell " << i;
}

TEST(InterpolateColor, PointBeyondOneLengthensTheChannelButNotTheTable) {
  const Points beyond = {{0.0, 0.0, 0.0}, {2.0, 1.0, 1.0}};
  // x = 2 maps to cell 512, so the channel is twice as long as the requested size and its ramp is
  // half as steep.
  EXPECT_EQ(LinearSegmentedColormap::interpolate_color(beyond, 256).size(), 512u);
  const Lut lut = LinearSegmentedColormap(beyond, kRamp, kRamp).get_lut(256);
  ASSERT_EQ(lut.size(), 256u);
  // The table takes the first 256 of the 512 red cells, so its last red value is (256/512) * 255 =
  // 127.5, truncated to 127, while green and blue have reached 255.
  EXPECT_EQ(lut[255], (Rgb{127, 255, 255}));
}

TEST(InterpolateColor, SizeZeroGivesNothingAndNoError) {
  EXPECT_TRUE(LinearSegmentedColormap::interpolate_color(kRamp, 0).empty());
  // An empty channel is acceptable at size 0, as there is no cell to fill; the same channel at
  // size 256 is fatal in the next test.
  EXPECT_TRUE(LinearSegmentedColormap::interpolate_color({}, 0).empty());
  EXPECT_TRUE(LinearSegmentedColormap(kRamp, kRamp, kRamp).get_lut(0).empty());
}

TEST(InterpolateColorDeathTest, ChannelWithoutAnyByteIsFatal) {
  // Line and column are left open so that edits to colormap.cpp do not break the match, but the
  // path is fixed: moving the check to another source file means changing this pattern.
  const char *message =
      "colour channel yields no value.* at src/heatmap/colormap\\.cpp:[0-9]+:[0-9]+";
  EXPECT_DEATH(LinearSegmentedColormap::interpolate_color({}, 256), message);
  // Only points in cell 0: nothing is appended, so there is no last byte to extend.
  EXPECT_DEATH(
      LinearSegmentedColormap::interpolate_color({{0.0, 0.0, 1.0}, {0.001, 1.0, 1.0}}, 256),
      message);
  // One empty channel is enough to fail the table.
  EXPECT_DEATH(LinearSegmentedColormap(kRamp, {}, kRamp).get_lut(256), message);
}

// ---- Listed maps ----

TEST(ListedColormap, ScalesBy256AndTruncates) {
  // The values sit on both sides of a truncation edge. 0.99609375 is 255/256 and gives exactly
  // 255, while 0.99609374 gives 254; likewise 0.00390625 is 1/256 and gives 1, while 0.0039 gives
  // trunc(0.998) = 0.
  const ListedColormap map({{0.267004, 0.004874, 0.329415},
                            {0.99609375, 0.99999, 0.0039},
                            {0.5, 0.00390625, 0.99609374}});
  // The requested size has no influence on a listed map: it returns one entry per listed colour,
  // even for size 0.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256}}) {
    const Lut lut = map.get_lut(size);
    ASSERT_EQ(lut.size(), 3u) << "size " << size;
    EXPECT_EQ(lut[0], (Rgb{68, 1, 84}));
    EXPECT_EQ(lut[1], (Rgb{255, 255, 0}));
    EXPECT_EQ(lut[2], (Rgb{128, 1, 254}));
  }
}

// ---- Built-in maps ----

TEST(Heatmap, TellingGreyLevels) {
  struct Row {
    int level;
    Rgb binary, nipy_spectral, viridis, plasma;
  };
  const Row rows[] = {
      {0, {0, 0, 0}, {9, 0, 11}, {68, 1, 84}, {12, 7, 135}},
      {1, {1, 1, 1}, {19, 0, 22}, {68, 2, 85}, {16, 7, 136}},
      {64, {64, 64, 64}, {0, 121, 221}, {58, 82, 139}, {126, 3, 168}},
      {128, {128, 128, 128}, {0, 189, 0}, {32, 145, 140}, {204, 71, 120}},
      {192, {192, 192, 192}, {255, 199, 0}, {94, 201, 98}, {249, 149, 64}},
      {254, {254, 254, 254}, {204, 188, 188}, {251, 231, 35}, {241, 247, 36}},
      {255, {255, 255, 255}, {204, 204, 204}, {254, 231, 36}, {240, 249, 33}},
  };
  const Heatmap binary(ColorMaps::Binary);
  const Heatmap nipy_spectral(ColorMaps::NipySpectral);
  const Heatmap viridis(ColorMaps::Viridis);
  const Heatmap plasma(ColorMaps::Plasma);
  for (const Heatmap *h : {&binary, &nipy_spectral, &viridis, &plasma}) {
    // Must hold before the rows are read, because they index the tables up to 255.
    ASSERT_EQ(h->lut.size(), 256u);
  }
  for (const Row &row : rows) {
    SCOPED_TRACE("grey level " + std::to_string(row.level));
    EXPECT_EQ(binary.lut[row.level], row.binary);
    EXPECT_EQ(nipy_spectral.lut[row.level], row.nipy_spectral);
    EXPECT_EQ(viridis.lut[row.level], row.viridis);
    EXPECT_EQ(plasma.lut[row.level], row.plasma);
  }
  for (int j = 0; j < 256; ++j) {
    const auto v = static_cast<std::uint8_t>(j);
    EXPECT_EQ(binary.lut[j], (Rgb{v, v, v})) << "binary entry " << j;
  }
}

TEST(Heatmap, ListedEntriesStayBelow255) {
  for (ColorMaps m : {ColorMaps::Viridis, ColorMaps::Plasma}) {
    for (const Rgb &c : Heatmap(m).lut) {
      // A component reaches 255 from 255/256 = 0.99609375 upwards, and these two tables stay below
      // that. Viridis ends at red 0.993248, which gives trunc(254.27) = 254.
      EXPECT_LT(c.r, 255);
      EXPECT_LT(c.g, 255);
      EXPECT_LT(c.b, 255);
    }
  }
}

TEST(Heatmap, EveryConstructionOwnsItsTable) {
  Heatmap first(ColorMaps::Plasma);
  // The first table is altered before the second is built. If both shared storage, the second
  // would show 255 entries or the colour {1, 2, 3}.
  first.lut[0] = Rgb{1, 2, 3};
  first.lut.pop_back();
  const Heatmap second(ColorMaps::Plasma);
  ASSERT_EQ(second.lut.size(), 256u);
  EXPECT_EQ(second.lut[0], (Rgb{12, 7, 135}));
}

// FNV-1a (64-bit) over the little-endian bit patterns of every double, red, green, blue in order;
// scripts/gen_colormaps.py prints the same sum computed from matplotlib's own data.
std::uint64_t fnv1a(const ListedColors &colors) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const auto &color : colors) {
    for (double value : color) {
      // Hashing the bit pattern catches a change in the last bit of a value, which a comparison
      // with a tolerance would miss.
      const auto bits = std::bit_cast<std::uint64_t>(value);
      for (int byte = 0; byte < 8; ++byte) {
        // Shifting takes the lowest byte first whatever the byte order of the machine, so the
        // recorded sums hold on any host. The product wraps modulo 2^64, as the hash requires.
        h ^= (bits >> (8 * byte)) & 0xffu;
        h *= 0x100000001b3u;
      }
    }
  }
  return h;
}

TEST(BuiltinData, MatchesMatplotlibTables) {
  // The end entries are compared before the sums because a mismatch here prints readable colours,
  // while a wrong sum says only that something in the table differs.
  EXPECT_EQ(viridis_data.front(), (std::array<double, 3>{0.267004, 0.004874, 0.329415}));
  EXPECT_EQ(viridis_data.back(), (std::array<double, 3>{0.993248, 0.906157, 0.143936}));
  EXPECT_EQ(plasma_data.front(), (std::array<double, 3>{0.050383, 0.029803, 0.527975}));
  EXPECT_EQ(plasma_data.back(), (std::array<double, 3>{0.940015, 0.975158, 0.131326}));
  // Recorded from `/usr/bin/python3 scripts/gen_colormaps.py` (matplotlib 3.6.3).
  EXPECT_EQ(fnv1a(viridis_data), 0x2494a4d5039909e5u);
  EXPECT_EQ(fnv1a(plasma_data), 0x5e60bb5f67857311u);
}

// ---- Conversion ----

TEST(ConvertImage, PlasmaColoursEachLevel) {
  const RgbImage out = Heatmap(ColorMaps::Plasma).convert_image(GreyImage{2, 1, {0, 255}});
  EXPECT_EQ(out.width, 2u);
  EXPECT_EQ(out.height, 1u);
  EXPECT_EQ(out.pixels, (Bytes{12, 7, 135, 240, 249, 33}));
}

TEST(ConvertImage, BinaryRepeatsEveryGreyLevel) {
  const Bytes levels = {0, 1, 37, 128, 200, 254, 255, 9, 90, 17, 3, 250};
  const RgbImage out = Heatmap(ColorMaps::Binary).convert_image(GreyImage{4, 3, levels});
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 3u);
  Bytes expected;
  for (std::uint8_t v : levels) expected.insert(expected.end(), {v, v, v});
  EXPECT_EQ(out.pixels, expected);
}

TEST(ConvertImage, RgbInputIsMadeGreyFirst) {
  // Grey levels 21, 71 and 7 (0.2126, 0.7152 and 0.0722 of 100), far from any rounding edge.
  const RgbImage in{3, 1, {100, 0, 0, 0, 100, 0, 0, 0, 100}};
  const RgbImage out = Heatmap(ColorMaps::Binary).convert_image(in);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.height, 1u);
  EXPECT_EQ(out.pixels, (Bytes{21, 21, 21, 71, 71, 71, 7, 7, 7}));
}

TEST(ConvertImage, EmptyImagesGiveEmptyImagesOfTheSameSize) {
  const Heatmap plasma(ColorMaps::Plasma);
  // A zero in either dimension leaves no pixels, yet the other dimension must survive: 5 x 0 stays
  // 5 x 0.
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{5u, 0u}, std::pair{0u, 7u}}) {
    const RgbImage out = plasma.convert_image(GreyImage{w, h, {}});
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_TRUE(out.pixels.empty());
  }
}

TEST(ConvertImageDeathTest, FatalErrors) {
  const Heatmap binary(ColorMaps::Binary);
  const std::string at = " at src/heatmap/convert\\.cpp:[0-9]+:[0-9]+";
  // One value too many: the first surplus value stands at (0, H).
  EXPECT_DEATH(binary.convert_image(GreyImage{3, 2, {1, 2, 3, 4, 5, 6, 7}}),
               "Image index \\(0, 2\\) out of bounds \\(3, 2\\)" + at);
  EXPECT_DEATH(binary.convert_image(GreyImage{0, 4, {9}}),
               "Image index \\(0, 0\\) out of bounds \\(0, 4\\)" + at);
  // A table that lacks the level.
  Heatmap short_table(ColorMaps::Binary);
  // Entries 0 to 9 remain, so level 9 is the highest that still converts and level 10 is the first
  // to fail.
  short_table.lut.resize(10);
  EXPECT_EQ(short_table.convert_image(GreyImage{2, 1, {9, 0}}).pixels, (Bytes{9, 9, 9, 0, 0, 0}));
  EXPECT_DEATH(short_table.convert_image(GreyImage{2, 1, {9, 10}}),
               "index out of bounds: the len is 10 but the index is 10" + at);
  // A missing level is found before a missing pixel.
  EXPECT_DEATH(short_table.convert_image(GreyImage{1, 1, {0, 200}}),
               "index out of bounds: the len is 10 but the index is 200" + at);
  // W x 3 x H does not fit 64 bits.
  EXPECT_DEATH(binary.convert_image(GreyImage{0xffffffffu, 0xffffffffu, {}}),
               "image size overflows: 4294967295 x 3 x 4294967295 bytes" + at);
}

}  // namespace
}  // namespace lumiscope
