// What the picture says: a warning when no window was scanned, the legend's values, and colours
// that compare across frames under --normalise global and --range.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "lumiscope.h"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

namespace fs = std::filesystem;
using cli_testing::lines_of;
using cli_testing::lumiscope_cli;
using testing::RunResult;
using testing::TempDir;

const std::string photo_path = testing::data_path("golden/astronaut-320x240.png");

struct Range {
  long min = 0, max = 0;
};

// The drawing's extremes as the summary line gives them.
Range summary_range(const std::string &err) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(err, match, std::regex("drawing (-?\\d+) to (-?\\d+)"))) << err;
  if (match.empty()) return {};
  return {std::stol(match[1]), std::stol(match[2])};
}

// The library's Plasma colour of a grey level, as a 1 x 1 BGR picture.
cv::Mat plasma(int level) {
  std::uint8_t table[768];
  EXPECT_EQ(lumiscope_colormap_table(LUMISCOPE_COLORMAP_PLASMA, table), LUMISCOPE_OK);
  const std::uint8_t *rgb = table + 3 * level;
  return cv::Mat(1, 1, CV_8UC3, cv::Scalar(rgb[2], rgb[1], rgb[0]));
}

TEST(CliPicture, AFrameWithoutAWindowIsAWarningWithItsCause) {
  TempDir dir;
  const std::string tall = dir.file("tall.png");
  ASSERT_TRUE(cv::imwrite(tall, cv::imread(photo_path)(cv::Rect(0, 0, 100, 240))));
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{photo_path, "--min-face-factor", "1"},
       "the smallest window, the frame height / 1 = 240 px, is not smaller than the frame's "
       "shorter side \\(240 px\\); give a larger --min-face-factor"},
      {{tall, "--min-face-factor=2"},
       "the smallest window, the frame height / 2 = 120 px, is not smaller than the frame's "
       "shorter side \\(100 px\\); give a larger --min-face-factor"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", dir.file("out.png")});
    RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("lumiscope: warning: no window was scanned, so the picture is flat: " +
                             c.warning)))
        << lines[0];
    args.push_back("--strict");
    fs::remove(dir.file("out.png"));
    EXPECT_EQ(lumiscope_cli(args).exit_code, 2);
    EXPECT_FALSE(fs::exists(dir.file("out.png")));
  }
  // A factor with windows says nothing of the kind.
  RunResult run = lumiscope_cli({photo_path, "-o", dir.file("out.png")});
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
}

TEST(CliPicture, TheLegendShowsTheDrawingsValuesBesideTheUnchangedHeatmap) {
  TempDir dir;
  RunResult plain = lumiscope_cli({photo_path, "-o", dir.file("plain.png"), "--verbose"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  RunResult legend = lumiscope_cli({photo_path, "-o", dir.file("legend.png"), "--legend"});
  ASSERT_EQ(legend.exit_code, 0) << legend.err;
  // The summary's range is the library's own record of the drawing's extremes.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(plain.err, match,
                                std::regex("Maximum pixel value in drawing: (-?\\d+) / min: "
                                           "(-?\\d+)")));
  const Range range = summary_range(legend.err);
  EXPECT_EQ(range.max, std::stol(match[1]));
  EXPECT_EQ(range.min, std::stol(match[2]));
  EXPECT_LT(range.min, 0);
  EXPECT_GT(range.max, 0);

  const cv::Mat heat = cv::imread(dir.file("plain.png")), both = cv::imread(dir.file("legend.png"));
  ASSERT_EQ(both.rows, heat.rows);
  ASSERT_GT(both.cols, heat.cols + 20);
  EXPECT_EQ(cv::norm(both(cv::Rect(0, 0, heat.cols, heat.rows)), heat, cv::NORM_INF), 0);
  // The bar: the colour of level 255 at its top, of level 0 at its bottom, every level between.
  const cv::Mat strip = both(cv::Rect(heat.cols, 0, both.cols - heat.cols, both.rows));
  cv::Mat mask;
  cv::inRange(strip, cv::Scalar(250, 250, 250), cv::Scalar(255, 255, 255), mask);
  int column = -1;
  for (int x = 0; x < strip.cols && column < 0; ++x) {
    if (cv::countNonZero(mask.col(x)) < strip.rows / 2) column = x + 2;
  }
  ASSERT_GE(column, 0);
  int top = 0, bottom = strip.rows - 1;
  while (top < strip.rows && mask.at<std::uint8_t>(top, column)) ++top;
  while (bottom > top && mask.at<std::uint8_t>(bottom, column)) --bottom;
  ASSERT_GT(bottom - top, strip.rows / 2);
  EXPECT_EQ(cv::norm(strip(cv::Rect(column, top, 1, 1)), plasma(255), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(strip(cv::Rect(column, bottom, 1, 1)), plasma(0), cv::NORM_INF), 0);
}

TEST(CliPicture, GlobalNormalisationSharesOneRangeAcrossFrames) {
  TempDir dir;
  const cv::Mat photo = cv::imread(photo_path);
  const cv::Mat a = photo(cv::Rect(0, 0, 160, 120)).clone(),
                b = photo(cv::Rect(120, 60, 160, 120)).clone();
  fs::create_directories(dir.file("ab"));
  fs::create_directories(dir.file("aa"));
  ASSERT_TRUE(cv::imwrite(dir.file("ab/1.png"), a));
  ASSERT_TRUE(cv::imwrite(dir.file("ab/2.png"), b));
  ASSERT_TRUE(cv::imwrite(dir.file("aa/1.png"), a));
  ASSERT_TRUE(cv::imwrite(dir.file("aa/2.png"), a));
  auto frame = [&](const std::string &name) { return cv::imread(dir.file(name)); };

  // Each frame's own range, and the range of both.
  RunResult run_a = lumiscope_cli({dir.file("ab/1.png"), "-o", dir.file("a.png")});
  RunResult run_b = lumiscope_cli({dir.file("ab/2.png"), "-o", dir.file("b.png")});
  const Range range_a = summary_range(run_a.err), range_b = summary_range(run_b.err);
  ASSERT_TRUE(range_a.min != range_b.min || range_a.max != range_b.max);
  const std::string both = std::to_string(std::min(range_a.min, range_b.min)) + ":" +
                           std::to_string(std::max(range_a.max, range_b.max));

  // Two passes over the input give the range of both frames, which --range gives as well.
  RunResult global =
      lumiscope_cli({dir.file("ab"), "-o", dir.file("global/"), "--normalise", "global"});
  ASSERT_EQ(global.exit_code, 0) << global.err;
  RunResult ranged =
      lumiscope_cli({dir.file("ab/1.png"), "-o", dir.file("a-ranged.png"), "--range=" + both});
  ASSERT_EQ(ranged.exit_code, 0) << ranged.err;
  EXPECT_EQ(cv::norm(frame("global/000000.png"), frame("a-ranged.png"), cv::NORM_INF), 0);
  // Under one range the frames' colours differ from their own-range colours.
  EXPECT_GT(cv::norm(frame("global/000000.png"), frame("a.png"), cv::NORM_L1), 0);

  // Two identical frames: the same picture under one range, and it is the frame's own picture.
  global = lumiscope_cli({dir.file("aa"), "-o", dir.file("same/"), "--normalise=global"});
  ASSERT_EQ(global.exit_code, 0) << global.err;
  EXPECT_EQ(cv::norm(frame("same/000000.png"), frame("same/000001.png"), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(frame("same/000000.png"), frame("a.png"), cv::NORM_INF), 0);

  // Standard input cannot be read twice.
  cli_testing::make_video(dir.file("in.mkv"), 2, {160, 120}, {"-c:v", "ffv1"});
  RunResult piped = cli_testing::run_shell(std::string(LUMISCOPE_CLI_PROGRAM) +
                                           " - -o - --normalise global < " + dir.file("in.mkv"));
  EXPECT_EQ(piped.exit_code, 2);
  EXPECT_NE(piped.err.find("--normalise global reads the input twice, which standard input "
                           "cannot be: give the range with --range MIN:MAX"),
            std::string::npos)
      << piped.err;
}

}  // namespace
}  // namespace lumiscope
