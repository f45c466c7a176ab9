// What batch rendering builds on: --start-frame begins at exactly that frame (a seek to the key
// frame before it in a video file, then the frames up to it decoded), and `lumiscope join` puts
// segments one after the other without re-encoding, so that segments rendered apart and joined
// show the frames of one rendering of the whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

using cli_testing::lumiscope_cli;
using testing::RunResult;
using testing::TempDir;

// Makes small videos with FFmpeg's own program, renders them through the command-line tool whole
// and in pieces, and compares the decoded frames. A test builds its input with make_video or
// make_video_with_sound, calls render for a whole output and for segments, and may pass the
// segments to `join`. Frames are then read back by OpenCV through decoded_frames, which clones
// each one because the capture may reuse its buffer, and returns an empty list for a file that
// cannot be opened. Comparing by pixel equality works because render adds lossless encoder options
// to each run.
std::vector<cv::Mat> decoded_frames(const std::string &path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

// Size and type are compared first, so that cv::norm is not reached with arrays it would throw on.
// A largest absolute difference of 0 means that no channel of any pixel differs.
bool same_pixels(const cv::Mat &a, const cv::Mat &b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Lossless H.264 on one encoder thread: the frames read back are the frames rendered.
const std::vector<std::string> lossless = {
    "--crf", "0", "--encoder-threads", "1", "-q", "--min-face-factor", "4"};

// The extra options go last, after the shared lossless ones. There is no "heatmap" word in the
// arguments: the input comes first, which is the tool's short form.
RunResult render(const std::string &input, const std::string &output,
                 std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {input, "-o", output};
  args.insert(args.end(), lossless.begin(), lossless.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return lumiscope_cli(args);
}

// The extension in name selects the container FFmpeg writes, and the options go in just before the
// output path, so they apply to the output.
struct Input {
  std::string name;
  std::vector<std::string> ffmpeg_options;
};

// FFmpeg's test pattern shows a frame counter, so a frame off by one differs. Key frames every 7
// frames with B-frames between them: most starts are between key frames and reordered frames.
const Input inputs[] = {
    {"bframes.mp4", {"-c:v", "libx264", "-g", "7", "-bf", "3"}},
    {"bframes.mkv", {"-c:v", "libx264", "-g", "7", "-bf", "3", "-r", "30000/1001"}},
    {"intra.avi", {"-c:v", "mjpeg"}},
};

TEST(CliSegments, AStartFrameGivesTheFramesOfAWholeReadingFromThere) {
  TempDir dir;
  for (const Input &input : inputs) {
    SCOPED_TRACE(input.name);
    const std::string path = dir.file(input.name);
    cli_testing::make_video(path, 30, {96, 72}, input.ffmpeg_options);
    // With overlay 0 the output is the source picture without the heatmap, so a mismatch further
    // down points at the choice or decoding of frames and not at the analysis.
    const RunResult whole = render(path, dir.file("whole.mkv"), {"--overlay", "0"});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const std::vector<cv::Mat> expected = decoded_frames(dir.file("whole.mkv"));
    // This must stop the test on failure: the checks below index expected up to frame 29.
    ASSERT_EQ(expected.size(), 30u);
    // With key frames 7 apart, 7 is a key frame itself, 6 and 8 lie on either side of it, 13 is
    // the last before the next one, and 29 is the last frame of the video.
    for (const int start : {1, 6, 7, 8, 13, 29}) {
      SCOPED_TRACE(start);
      const RunResult part =
          render(path, dir.file("part.mkv"),
                 {"--overlay", "0", "--start-frame", std::to_string(start), "--frames", "4"});
      ASSERT_EQ(part.exit_code, 0) << part.err;
      const std::vector<cv::Mat> frames = decoded_frames(dir.file("part.mkv"));
      // Asking for more frames than are left is not an error. Start 13 gives min(4, 17) = 4
      // frames, start 29 gives min(4, 1) = 1. The subtraction is unsigned, so a start above 30 in
      // the list would wrap round to a huge number.
      ASSERT_EQ(frames.size(), std::min(4u, 30u - start));
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(same_pixels(frames[i], expected[start + i])) << "frame " << start + i;
      }
    }
  }
}

TEST(CliSegments, AStartFramePastTheEndOrOnAnImageIsRefused) {
  TempDir dir;
  const std::string video = dir.file("in.mp4");
  // Five frames are numbered 0 to 4, so 5 is the smallest start that is past the end.
  cli_testing::make_video(video, 5, {64, 48}, {"-c:v", "libx264"});
  const std::string frames = dir.file("frames");
  std::filesystem::create_directory(frames);
  // FFmpeg numbers image files from 1 by default, so the directory holds 001.png to 005.png, and
  // start frame 4 means 005.png.
  const RunResult split = cli_testing::run_shell(
      std::string(LUMISCOPE_FFMPEG_PROGRAM) + " -v error -i " + video + " " + frames + "/%03d.png");
  ASSERT_EQ(split.exit_code, 0) << split.err;
  struct Case {
    std::string input, start, message;
  } cases[] = {
      {video, "5", "it ends before frame 5 (--start-frame counts from 0)"},
      {frames, "5", "it ends before frame 5"},
      {frames + "/001.png", "1", "--start-frame applies to videos and frame sequences"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    const RunResult run = render(c.input, dir.file("out.mkv"), {"--start-frame", c.start});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The cases share one directory and one output name, so a file left by one refusal would also
    // fail the cases after it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.mkv")));
  }
  // The last frame of a frame directory is still there.
  const RunResult last = render(frames, dir.file("last.mkv"), {"--start-frame", "4"});
  EXPECT_EQ(last.exit_code, 0) << last.err;
  // Of five frames, skipping 0 to 3 leaves exactly one.
  EXPECT_EQ(decoded_frames(dir.file("last.mkv")).size(), 1u);
}

TEST(CliSegments, JoinedSegmentsShowTheFramesOfTheWholeInEveryContainer) {
  TempDir dir;
  const std::string input = dir.file("in.mkv");
  // With key frames 7 apart, the segment borders used below, 9 and 18, do not fall on key frames
  // of the input.
  cli_testing::make_video(input, 25, {96, 72}, {"-c:v", "libx264", "-g", "7", "-bf", "3"});
  for (const std::string kind : {".mp4", ".mkv", ".mov"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(render(input, dir.file("whole" + kind)).exit_code, 0);
    const std::vector<cv::Mat> expected = decoded_frames(dir.file("whole" + kind));
    // The output path sits at index 3, and the repeated join at the end of the loop overwrites
    // that element. An option added before it would shift the index.
    std::vector<std::string> join = {"join", "-q", "-o", dir.file("joined" + kind)};
    // The pairs are a start and a count. They must touch without overlapping and cover the input:
    // 0 to 8, 9 to 17 and 18 to 24 make 25 frames.
    for (const auto &[start, count] : {std::pair{0, 9}, {9, 9}, {18, 7}}) {
      const std::string segment = dir.file("segment" + std::to_string(start) + kind);
      const RunResult part =
          render(input, segment,
                 {"--start-frame", std::to_string(start), "--frames", std::to_string(count)});
      ASSERT_EQ(part.exit_code, 0) << part.err;
      join.push_back(segment);
    }
    const RunResult joined = lumiscope_cli(join);
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    const std::vector<cv::Mat> frames = decoded_frames(dir.file("joined" + kind));
    // Equal lengths are required before the loop indexes both lists.
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(same_pixels(frames[i], expected[i])) << "frame " << i;
    }
    // Equal pixels say nothing about timing, so the frame rate is checked separately against the
    // 25 per second at which the test pattern is generated.
    const cli_testing::Probe probe = cli_testing::probe_video(dir.file("joined" + kind));
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.frame_rate, "25/1");
    // The same segments give the same bytes.
    join[3] = dir.file("again" + kind);
    ASSERT_EQ(lumiscope_cli(join).exit_code, 0);
    EXPECT_EQ(testing::read_text_file(dir.file("again" + kind)),
              testing::read_text_file(dir.file("joined" + kind)));
  }
}

TEST(CliSegments, JoinedSegmentsKeepTheSoundOfTheWholeInOrder) {
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  cli_testing::make_video_with_sound(input, {96, 72}, {"-c:v", "libx264", "-g", "7"},
                                     {"-c:a", "aac"});
  const std::vector<std::string> sound = cli_testing::audio_packet_sums(input);
  // Two seconds at 44100 Hz are 88200 samples, or about 87 AAC packets of 1024 samples. The bound
  // also keeps the comparison below from passing on two empty lists.
  ASSERT_GT(sound.size(), 80u);
  for (const std::string kind : {".mp4", ".mkv"}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> join = {"join", "-q", "-o", dir.file("joined" + kind)};
    // The cuts fall inside audio packets: frame 20 is at 0.8 s, which is sample 35280, or 34.45
    // packets. A packet across a cut must therefore go to one segment and not to both.
    for (const auto &[start, count] : {std::pair{0, 20}, {20, 20}, {40, 10}}) {
      const std::string segment = dir.file("segment" + std::to_string(start) + kind);
      const RunResult part =
          render(input, segment,
                 {"--start-frame", std::to_string(start), "--frames", std::to_string(count)});
      ASSERT_EQ(part.exit_code, 0) << part.err;
      join.push_back(segment);
    }
    const RunResult joined = lumiscope_cli(join);
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    // Each packet once, in the order of the input.
    EXPECT_EQ(cli_testing::audio_packet_sums(dir.file("joined" + kind)), sound);
    EXPECT_EQ(cli_testing::probe_video(dir.file("joined" + kind)).frames, 50);
  }
  // A segment without sound does not follow one with sound.
  ASSERT_EQ(render(input, dir.file("mute.mp4"), {"--frames", "5", "--no-audio"}).exit_code, 0);
  // segment0.mp4 is left over from the loop's .mp4 pass, so this check depends on that container
  // and on a segment starting at 0.
  const RunResult mixed = lumiscope_cli(
      {"join", "-o", dir.file("mixed.mp4"), dir.file("segment0.mp4"), dir.file("mute.mp4")});
  EXPECT_EQ(mixed.exit_code, 2);
  EXPECT_NE(mixed.err.find("it has no audio and the first segment has"), std::string::npos)
      << mixed.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("mixed.mp4")));
}

TEST(CliSegments, JoinRefusesSegmentsOfAnotherVideoAndLeavesNothing) {
  TempDir dir;
  const std::string small = dir.file("small.mkv"), large = dir.file("large.mkv");
  cli_testing::make_video(small, 3, {64, 48}, {"-c:v", "libx264"});
  cli_testing::make_video(large, 3, {96, 72}, {"-c:v", "libx264"});
  // Both files are H.264 in Matroska and differ in frame size, 64x48 against 96x72. The message
  // has to name the second file, the one that does not fit.
  const RunResult run = lumiscope_cli({"join", small, large, "-o", dir.file("out.mp4")});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("cannot join " + large + ": its video is not as the first segment's"),
            std::string::npos)
      << run.err;
  const RunResult gif = lumiscope_cli({"join", small, "-o", dir.file("out.gif")});
  EXPECT_EQ(gif.exit_code, 2);
  EXPECT_NE(gif.err.find("joins are written as"), std::string::npos) << gif.err;
  // Here the output is also the input, so going ahead would replace the segment being read.
  const RunResult itself = lumiscope_cli({"join", small, "-o", small});
  EXPECT_EQ(itself.exit_code, 2);
  // One listing covers all three refusals. It includes hidden names, so a temporary file left
  // behind would show up as well.
  EXPECT_EQ(cli_testing::files_in(dir.path()), (std::set<std::string>{"small.mkv", "large.mkv"}));
}

TEST(CliSegments, ProbeCountsTheFramesInTheFile) {
  TempDir dir;
  const std::string input = dir.file("in.mkv");
  cli_testing::make_video(input, 11, {64, 48}, {"-c:v", "libx264"});
  const RunResult run = lumiscope_cli({"probe", input});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The output is matched as text, so the order of the keys and the spacing between them are part
  // of what is checked.
  EXPECT_NE(run.out.find("\"kind\": \".mkv\", \"video\": true, \"sequence\": false, "
                         "\"frames\": 11"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace lumiscope
