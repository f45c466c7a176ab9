// --threads N: the same output bytes on one thread and on several, for an image (scanned on all N)
// and for a video (two frames at a time sharing the N), and the count the tool says it used.
#include <gtest/gtest.h>
#include <sched.h>

#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

using cli_testing::Ending;
using cli_testing::lines_of;
using cli_testing::run_tool;
using testing::TempDir;

const std::string photo_path = testing::data_path("golden/astronaut-640x480.png");

std::string read_bytes(const std::string &path) { return testing::read_text_file(path); }

// Runs the tool, expecting success and its one summary line; returns that line.
std::string run_ok(const std::vector<std::string> &args) {
  const Ending ending = run_tool({args});
  EXPECT_EQ(ending.exit_code, 0) << ending.err;
  const std::vector<std::string> lines = lines_of(ending.err);
  EXPECT_EQ(lines.size(), 1u) << ending.err;
  return lines.empty() ? "" : lines.back();
}

TEST(CliThreads, AnImageGivesTheSameBytesOnOneThreadAndOnSeveral) {
  TempDir dir;
  // Many passes at mff 8, so that several threads share the work of one scan.
  const std::string one = run_ok({"heatmap", photo_path, "-o", dir.file("one.png"),
                                  "--min-face-factor", "8", "--threads", "1"});
  const std::string four = run_ok({"heatmap", photo_path, "-o", dir.file("four.png"),
                                   "--min-face-factor", "8", "--threads", "4"});
  EXPECT_TRUE(std::regex_search(
      one, std::regex(R"(640x480 frame, drawing -?\d+ to -?\d+, scan \d+ ms on 1 thread\)$)")))
      << one;
  EXPECT_TRUE(std::regex_search(
      four, std::regex(R"(640x480 frame, drawing -?\d+ to -?\d+, scan \d+ ms on 4 threads\)$)")))
      << four;
  const std::string bytes = read_bytes(dir.file("one.png"));
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_TRUE(bytes == read_bytes(dir.file("four.png"))) << "the heatmaps' PNG files differ";

  // And those bytes are the library's heatmap as the C host computes it, on its one thread.
  ASSERT_TRUE(cv::imwrite(dir.file("in.ppm"), cv::imread(photo_path, cv::IMREAD_COLOR)));
  const testing::RunResult host =
      testing::run_program({testing::host_program(), testing::library_path(), "scan",
                            testing::cascade_path("haarcascade_frontalface_default.xml"),
                            dir.file("in.ppm"), dir.file("host.ppm"), "8", "0"});
  ASSERT_EQ(host.exit_code, 0) << host.err;
  EXPECT_EQ(
      cv::norm(cv::imread(dir.file("four.png")), cv::imread(dir.file("host.ppm")), cv::NORM_INF),
      0);

  // Without --threads, and with --threads 0, all the cores this process may run on.
  cpu_set_t cores;
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  const int count = CPU_COUNT(&cores);
  for (const std::vector<std::string> &threads :
       {std::vector<std::string>{}, std::vector<std::string>{"--threads", "0"}}) {
    std::vector<std::string> args = {"heatmap", photo_path, "-o", dir.file("all.png")};
    args.insert(args.end(), threads.begin(), threads.end());
    const std::string all = run_ok(args);
    EXPECT_NE(all.find(" on " + std::to_string(count) + (count == 1 ? " thread)" : " threads)")),
              std::string::npos)
        << all;
  }
}

TEST(CliThreads, AVideoGivesTheSameBytesOnOneThreadAndOnSeveral) {
  TempDir dir;
  const std::string input = dir.file("in.avi");
  cli_testing::make_video(input, 9, {320, 240}, {"-c:v", "mjpeg", "-q:v", "3"});
  for (const std::string output : {"out.mp4", "out.avi"}) {
    SCOPED_TRACE(output);
    std::string bytes;
    for (const std::string threads : {"1", "2", "4"}) {
      SCOPED_TRACE("--threads " + threads);
      const std::string name = threads + "-" + output;
      const std::string line = run_ok(
          {"heatmap", input, "-o", dir.file(name), "--min-face-factor", "8", "--threads", threads});
      // One frame at a time on one thread, else two sharing the N threads.
      const std::string expected = threads == "1" ? "on 1 thread, 1 frame at once,"
                                                  : "on " + threads + " threads, 2 frames at once,";
      EXPECT_NE(line.find("9 frames of 320x240"), std::string::npos) << line;
      EXPECT_NE(line.find(expected), std::string::npos) << line;
      if (threads == "1") {
        bytes = read_bytes(dir.file(name));
        ASSERT_GT(bytes.size(), 1000u);
        EXPECT_EQ(cli_testing::read_video_facts(dir.file(name)).frames, 9);
      } else {
        EXPECT_TRUE(read_bytes(dir.file(name)) == bytes) << "the videos' files differ";
      }
    }
  }
}

}  // namespace
}  // namespace lumiscope
