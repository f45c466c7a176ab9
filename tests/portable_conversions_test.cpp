// The forms the WebAssembly modules use where emscripten's C++ library lacks floating-point
// <charconv> and libspng: checked here against <charconv> and libspng's reading.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/numbers.hpp"
#include "base/png.hpp"
#include "support/png_io.hpp"

namespace lumiscope {
namespace {

// The two formatters are compared by their text, so NaN and the infinities can be checked in the
// same loop as ordinary values.
TEST(PortableConversions, ShortestTextIsCharconvs) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                0.25,
                                1.2,
                                1.6388888888888888,
                                5e-324,
                                2.2e-308,
                                1e22,
                                1e23,
                                123456789.125,
                                -7.125,
                                1e300,
                                1.7976931348623157e308,
                                9007199254740993.0,
                                NAN,
                                INFINITY,
                                -INFINITY};
  // The fixed seed makes the generator give the same bit patterns on each run, so a mismatch can
  // be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Window scales (a small exponent) and any bit pattern of a finite double.
    values.push_back(std::uniform_real_distribution<double>(0.1, 40.0)(random));
    // Random bits reach exponents across the whole double range, which the 0.1 to 40 draw above
    // cannot. Patterns that come out as NaN or infinity are dropped; the fixed list already holds
    // those.
    const std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double v : values) {
    // ASSERT stops at the first mismatch, so a broken formatter does not print tens of thousands
    // of failures.
    ASSERT_EQ(format_shortest_printf(v), format_shortest(v)) << v;
  }
}

TEST(PortableConversions, ReadingIsCharconvs) {
  const char *texts[] = {"1",
                         "-1.5",
                         "0.1",
                         "1e400",
                         "-1e400",
                         "1e-400",
                         "2e-324",
                         "4.9e-324",
                         "1e-320",
                         "inf",
                         "-inf",
                         "infinity",
                         "INF",
                         "nan",
                         "NaN",
                         "nan(12)",
                         "-nan",
                         "1e",
                         ".5",
                         "5.",
                         "-.5",
                         "0x10",
                         "-0x1p3",
                         "1e+5",
                         "1E5",
                         "00012",
                         "-0",
                         "",
                         "-",
                         "e5",
                         "+1",
                         " 1",
                         "-+1",
                         "--1",
                         "- 1",
                         "1.8e308",
                         "1.5e308",
                         "0e999999",
                         "1e-99999",
                         "2.2250738585072011e-308",
                         "3.5069230198860168e-01",
                         "12abc",
                         "inx"};
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    const char *last = text + std::strlen(text);
    // Both outputs start at the same odd number. Where from_chars leaves its output untouched, as
    // it does for "" or "e5", the other reader must leave 12345 in place too.
    double expected = 12345, got = 12345;
    const auto [expected_ptr, expected_ec] = std::from_chars(text, last, expected);
    const DoubleRead read = read_double_strtod(text, last, got);
    // The end positions are compared as offsets: "12abc" must stop at 2, and "1e" at 1, before the
    // unfinished exponent.
    EXPECT_EQ(read.ptr - text, expected_ptr - text);
    EXPECT_EQ(read.ec, expected_ec);
    // NaN never equals itself and its bits may differ, so only being NaN is required; the sign of
    // "-nan" is not compared.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      // Comparing bytes tells -0 from 0, which == would treat as equal.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " " << expected;
    }
  }
}

TEST(PortableConversions, StoredPngReadsBackAsTheImage) {
  // A picture larger than one stored block (65535 bytes), and one pixel.
  for (const auto &[width, height] : {std::pair{301u, 97u}, std::pair{1u, 1u}}) {
    // The larger picture holds 301 * 97 * 3 = 87591 pixel bytes. Widening to size_t first keeps
    // the product out of 32-bit arithmetic.
    RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      // The i / 7 term keeps the bytes from simply repeating every 256, so lost or shifted data is
      // more likely to show.
      image.pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    }
    const std::vector<std::uint8_t> png = encode_png_stored(image);
    ASSERT_FALSE(png.empty());
    const std::string path = ::testing::TempDir() + "lumiscope-stored.png";
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), file), png.size());
    // Closing flushes the buffered bytes; the read below opens the file anew by its path.
    std::fclose(file);
    const std::optional<RgbImage> read = testing::read_png_rgb(path);
    // The file is removed before the checks, because a failing ASSERT would leave the test and the
    // file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, image);
  }
  // An empty result is how the encoder refuses an image: here one without pixels, then a 2 x 2
  // image with 11 bytes instead of 12.
  EXPECT_TRUE(encode_png_stored(RgbImage{}).empty());
  EXPECT_TRUE(encode_png_stored(RgbImage{2, 2, std::vector<std::uint8_t>(11)}).empty());
}

}  // namespace
}  // namespace lumiscope
