// Loss in the input, or made by the output's codec, is said: one warning line each on standard
// error with what was lost, exit status 0; under --strict the first one ends the run with status 2
// and nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

namespace fs = std::filesystem;
using cli_testing::Ending;
using cli_testing::files_in;
using cli_testing::Launch;
using cli_testing::lines_of;
using testing::TempDir;

const std::string photo_path = testing::data_path("golden/astronaut-320x240.png");

std::string read_bytes(const std::string &path) { return testing::read_text_file(path); }

// The first part of a file, as a copy cut short in transfer would be.
std::string cut_copy(const std::string &from, const std::string &to, double part) {
  const std::string bytes = read_bytes(from);
  std::ofstream(to, std::ios::binary)
      << bytes.substr(0, static_cast<std::size_t>(bytes.size() * part));
  return to;
}

int frames_in(const std::string &dir) { return static_cast<int>(files_in(dir).size()); }

TEST(CliLoss, EachLossIsAWarningAndUnderStrictAnError) {
  TempDir in;
  ASSERT_TRUE(cv::imwrite(in.file("photo.jpg"), cv::imread(photo_path)));
  struct Case {
    std::string name;
    std::function<std::string()> make_input;  // returns the input's path
    std::string output;                       // in a directory of its own
    std::vector<std::string> warnings;        // regular expressions after "lumiscope: warning: "
    // Checks the output of the run without --strict, given the lines it printed.
    std::function<void(const std::string &output, const std::vector<std::string> &lines)> check;
    std::string stdin_data = "";  // when set, the input is /dev/stdin, a pipe fed with this
  };
  std::vector<Case> cases = {
      {"a truncated JPEG",
       [&] { return cut_copy(in.file("photo.jpg"), in.file("cut.jpg"), 0.4); },
       "heat.png",
       {".*/cut\\.jpg is damaged \\(Premature end of JPEG file\\): part of the image is filled in "
        "by the decoder"},
       [](const std::string &output, auto &) {
         EXPECT_EQ(cv::imread(output).size(), cv::Size(320, 240));
       }},
      {"an mp4 cut in half, its index at the front",
       [&] {
         cli_testing::make_video(in.file("whole.mp4"), 60, {160, 120},
                                 {"-c:v", "mpeg4", "-movflags", "+faststart"});
         return cut_copy(in.file("whole.mp4"), in.file("half.mp4"), 0.5);
       },
       "out.avi",
       {".*/half\\.mp4 ends after \\d+ of its 60 frames"},
       [](const std::string &output, const std::vector<std::string> &lines) {
         std::smatch match;
         ASSERT_TRUE(std::regex_search(lines[0], match, std::regex("ends after (\\d+) of")));
         const int decoded = std::stoi(match[1]);
         EXPECT_GT(decoded, 10);
         EXPECT_LT(decoded, 50);
         EXPECT_EQ(cli_testing::read_video_facts(output).frames, decoded);
       }},
      {"a directory with a corrupt frame and a link to nowhere",
       [&] {
         fs::create_directory(in.file("frames"));
         for (const char *name : {"f1.png", "f3.png"})
           fs::copy_file(photo_path, in.file("frames/") + name);
         cut_copy(photo_path, in.file("frames/f2.png"), 0.05);
         fs::create_symlink(in.file("gone.png"), in.file("frames/f4.png"));
         return in.file("frames");
       },
       "frames/",
       {"cannot read .*/f2\\.png: the image cannot be decoded; the frame is skipped",
        "cannot read .*/f4\\.png: No such file or directory; the frame is skipped"},
       [](const std::string &output, auto &) { EXPECT_EQ(frames_in(output), 2); }},
      {"a frame pattern with a truncated JPEG frame",
       [&] {
         fs::create_directory(in.file("jpegs"));
         fs::copy_file(in.file("photo.jpg"), in.file("jpegs/1.jpg"));
         cut_copy(in.file("photo.jpg"), in.file("jpegs/2.jpg"), 0.6);
         return in.file("jpegs/%d.jpg");
       },
       "f%02d.png",
       {".*/jpegs/2\\.jpg is damaged \\(Premature end of JPEG file\\): part of the image is "
        "filled in by the decoder"},
       [](const std::string &output, auto &) {
         EXPECT_EQ(frames_in(fs::path(output).parent_path()), 2);
       }},
      {"an odd frame size into H.264",
       [&] {
         cli_testing::make_video(in.file("odd.mp4"), 5, {451, 301}, {"-c:v", "mpeg4"});
         return in.file("odd.mp4");
       },
       "out.mp4",
       {".*/out\\.mp4: H\\.264 needs an even width and height, so the 451x301 frames are written "
        "as 450x300 \\(without their last column and row\\)"},
       [](const std::string &output, const std::vector<std::string> &lines) {
         EXPECT_NE(lines.back().find("5 frames of 451x301 written as 450x300"), std::string::npos)
             << lines.back();
         const cli_testing::VideoFacts facts = cli_testing::read_video_facts(output);
         EXPECT_EQ(facts.size, cv::Size(450, 300));
         EXPECT_EQ(facts.frames, 5);
       }},
      // Motion JPEG takes odd sizes: nothing is lost.
      {"an odd frame size into Motion JPEG",
       [&] {
         cli_testing::make_video(in.file("odd.mp4"), 5, {451, 301}, {"-c:v", "mpeg4"});
         return in.file("odd.mp4");
       },
       "out.avi",
       {},
       [](const std::string &output, auto &) {
         EXPECT_EQ(cli_testing::read_video_facts(output).size, cv::Size(451, 301));
       }},
      // What cannot be sought in is read to its end all the same.
      {"a 300-frame MPEG transport stream through a pipe",
       [&] {
         cli_testing::make_video(in.file("long.ts"), 300, {64, 48}, {"-c:v", "mpeg2video"});
         return "/dev/stdin";
       },
       "out.avi",
       {},
       [](const std::string &output, const std::vector<std::string> &lines) {
         EXPECT_NE(lines.back().find("wrote " + output + " (300 frames of 64x48"),
                   std::string::npos)
             << lines.back();
         EXPECT_EQ(cli_testing::read_video_facts(output).frames, 300);
       },
       "long.ts"},
      {"a truncated JPEG through a pipe",
       [&] {
         cut_copy(in.file("photo.jpg"), in.file("cut.jpg"), 0.4);
         return "/dev/stdin";
       },
       "heat.png",
       {"/dev/stdin is damaged \\(Premature end of JPEG file\\): part of the image is filled in "
        "by the decoder"},
       [](const std::string &output, auto &) {
         EXPECT_EQ(cv::imread(output).size(), cv::Size(320, 240));
       },
       "cut.jpg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.make_input();
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(strict ? "--strict" : "without --strict");
      TempDir out;
      const std::string output = out.file(c.output);
      // Factor 4: the losses do not depend on it, and it keeps the 300-frame cases quick under
      // the sanitizers.
      Launch launch{{"heatmap", input, "-o", output, "--threads", "2", "--min-face-factor", "4"}};
      if (strict) launch.args.push_back("--strict");
      if (!c.stdin_data.empty()) {
        launch.stdin_pipe = true;
        launch.stdin_data = read_bytes(in.file(c.stdin_data));
      }
      const Ending ending = cli_testing::run_tool(launch);
      const std::vector<std::string> lines = lines_of(ending.err);
      if (strict && !c.warnings.empty()) {
        // The first loss ends the run, before anything is in place.
        EXPECT_EQ(ending.exit_code, 2);
        ASSERT_EQ(lines.size(), 1u) << ending.err;
        EXPECT_TRUE(std::regex_match(lines[0], std::regex("lumiscope: " + c.warnings[0] +
                                                          ".*\\(--strict: nothing was written\\)")))
            << lines[0];
        EXPECT_TRUE(files_in(out.path()).empty());
        continue;
      }
      EXPECT_EQ(ending.exit_code, 0) << ending.err;
      // The warnings in order, then the line saying what was written. A video cut short may also
      // have a frame the decoder could not decode whole: said, not asked for.
      ASSERT_GE(lines.size(), c.warnings.size() + 1) << ending.err;
      for (std::size_t i = 0; i < c.warnings.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("lumiscope: warning: " + c.warnings[i])))
            << lines[i];
      }
      for (std::size_t i = c.warnings.size(); i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(".* could not be decoded whole .*")))
            << lines[i];
      }
      // A frame pattern by its first frame's name.
      char first_name[256];
      std::snprintf(first_name, sizeof first_name, output.c_str(), 0);
      EXPECT_EQ(lines.back().rfind("lumiscope: wrote " + std::string(first_name), 0), 0u)
          << lines.back();
      c.check(output, lines);
    }
  }
}

TEST(CliLoss, AVideoCutBeforeItsIndexIsSaidSoInTheUsersWords) {
  TempDir in;
  // MP4 and MOV write their index last, unless made with +faststart: cut, they have none.
  for (const std::string name : {"clip.mp4", "clip.mov"}) {
    SCOPED_TRACE(name);
    cli_testing::make_video(in.file(name), 30, {160, 120}, {"-c:v", "mpeg4"});
    const std::string cut = cut_copy(in.file(name), in.file("cut-" + name), 0.5);
    TempDir out;
    const Ending ending = cli_testing::run_tool({{"heatmap", cut, "-o", out.file("out.mp4")}});
    EXPECT_EQ(ending.exit_code, 2);
    EXPECT_EQ(lines_of(ending.err),
              std::vector<std::string>{
                  "lumiscope: cannot read " + cut +
                  ": not a whole MP4: its index (moov atom) is missing, so its frames cannot be "
                  "found (a recording cut short, or one still being written)"});
    EXPECT_TRUE(files_in(out.path()).empty());
  }
}

}  // namespace
}  // namespace lumiscope
