// The videos the tool writes are ones people can play (H.264, VP9, animated GIF), read back by
// FFmpeg's ffprobe; standard input and output; the camera input; where --frames and --duration
// stop an input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

namespace fs = std::filesystem;
using cli_testing::lines_of;
using cli_testing::lumiscope_cli;
using cli_testing::Probe;
using cli_testing::probe_video;
using testing::RunResult;
using testing::TempDir;

// The path is fixed when the program starts, before the tests run. The standard input test reads
// it as a still image and again as the one frame of a directory.
const std::string photo_path = testing::data_path("golden/astronaut-320x240.png");

// Decodes a video through OpenCV's FFmpeg backend until read() fails. A file that cannot be opened
// gives an empty vector, not an error, so callers assert the number of frames before they index
// into it.
std::vector<cv::Mat> decoded_frames(const std::string &path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  // One Mat serves every pass of the loop, and copying a Mat shares its pixels. Without clone()
  // the stored frames could all end up showing whatever was decoded last.
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

// One odd-sized input is converted once per container, and the codec, pixel format, size, frame
// count and rate are read back from each output.
TEST(CliFormats, VideosAreWrittenInCodecsPeoplePlayAtTheInputsFrameRate) {
  TempDir dir;
  // Odd sizes: H.264's 4:2:0 frames lose a column and a row (with a warning), VP9's and GIF's not.
  const std::string input = dir.file("in.mkv");
  cli_testing::make_video(input, 6, {161, 121}, {"-r", "30000/1001", "-c:v", "ffv1"});
  struct Case {
    std::string output, codec, pix_fmt;
    cv::Size size;
    bool warned;
  } cases[] = {
      {"out.mp4", "h264", "yuv420p", {160, 120}, true},
      {"out.mkv", "h264", "yuv420p", {160, 120}, true},
      {"out.webm", "vp9", "yuv420p", {161, 121}, false},
      {"out.gif", "gif", "bgra", {161, 121}, false},
      {"out.avi", "mjpeg", "yuvj420p", {161, 121}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    RunResult run = lumiscope_cli({input, "-o", dir.file(c.output)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    // A successful run prints one line, and a loss adds its warning in front of it, which is why
    // the warning is looked for in lines[0]. The exact count also fails a container that warns
    // without need.
    ASSERT_EQ(lines.size(), c.warned ? 2u : 1u) << run.err;
    if (c.warned) {
      EXPECT_TRUE(std::regex_search(lines[0], std::regex("warning: .*needs an even width and "
                                                         "height.*written as 160x120")))
          << lines[0];
    }
    const Probe probe = probe_video(dir.file(c.output));
    EXPECT_EQ(probe.codec, c.codec);
    EXPECT_EQ(probe.pix_fmt, c.pix_fmt);
    EXPECT_EQ(probe.size, c.size);
    EXPECT_EQ(probe.frames, 6);
    // GIF counts time in hundredths of a second, so its rate is only near the input's.
    if (c.codec != "gif") {
      // The rate is compared as the fraction in text form, so an output rounded to 29.97 or 30
      // fails.
      EXPECT_EQ(probe.frame_rate, "30000/1001");
    }
  }
}

// The same lossless input is written as PNG frames and as a GIF. The PNGs, which lose nothing, are
// the reference that the GIF's decoded pixels are held against.
TEST(CliFormats, AGifOfTheHeatmapAloneKeepsItsColoursExactly) {
  TempDir dir;
  const std::string input = dir.file("in.mkv");
  cli_testing::make_video(input, 4, {160, 120}, {"-c:v", "ffv1"});
  ASSERT_EQ(lumiscope_cli({input, "-o", dir.file("frames/")}).exit_code, 0);
  RunResult run = lumiscope_cli({input, "-o", dir.file("out.gif")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<cv::Mat> gif = decoded_frames(dir.file("out.gif"));
  ASSERT_EQ(gif.size(), 4u);
  for (std::size_t i = 0; i < gif.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frames/%06zu.png", i);
    const cv::Mat png = cv::imread(dir.file(name), cv::IMREAD_COLOR);
    // This must stop the test: cv::norm throws when sizes differ. It also catches a PNG that is
    // missing, since imread then returns an empty Mat of size 0x0.
    ASSERT_EQ(png.size(), gif[i].size());
    // NORM_INF is the largest difference in any channel of any pixel, so 0 means the two frames
    // are identical.
    EXPECT_EQ(cv::norm(png, gif[i], cv::NORM_INF), 0) << "frame " << i;
  }
  // A side-by-side view has more than 256 colours: its palette fits it, near but not exact.
  run = lumiscope_cli({input, "-o", dir.file("side.gif"), "--side-by-side"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<cv::Mat> side = decoded_frames(dir.file("side.gif"));
  ASSERT_EQ(side.size(), 4u);
  const cv::Mat png = cv::imread(dir.file("frames/000000.png"), cv::IMREAD_COLOR);
  // The side-by-side frame is 320 wide for a 160-wide input, with the heatmap in columns 160 to
  // 319. This is a view into side[0], not a copy.
  const cv::Mat right = side[0](cv::Rect(160, 0, 160, 120));
  // The L1 norm sums the differences over 160 * 120 * 3 = 57600 channel values. Dividing by that
  // count gives the mean error per value, which must stay below 4 on the scale of 0 to 255.
  EXPECT_LT(cv::norm(png, right, cv::NORM_L1) / static_cast<double>(png.total() * 3), 4);
}

TEST(CliFormats, FpsAndCrfSetTheRateAndTheQuality) {
  TempDir dir;
  const std::string input = dir.file("in.mkv");
  cli_testing::make_video(input, 5, {160, 120}, {"-c:v", "ffv1"});
  for (const std::string output : {"fps.mp4", "fps.webm"}) {
    ASSERT_EQ(lumiscope_cli({input, "-o", dir.file(output), "--fps", "12"}).exit_code, 0);
    EXPECT_EQ(probe_video(dir.file(output)).frame_rate, "12/1") << output;
  }
  for (const std::string kind : {".mp4", ".webm"}) {
    SCOPED_TRACE(kind);
    // A lower CRF means finer quality and a larger file. Both 4 and 50 lie within the ranges of
    // H.264 (up to 51) and VP9 (up to 63), so one pair serves both containers.
    const std::string fine = dir.file("fine" + kind), coarse = dir.file("coarse" + kind);
    ASSERT_EQ(lumiscope_cli({input, "-o", fine, "--crf", "4"}).exit_code, 0);
    ASSERT_EQ(lumiscope_cli({input, "-o", coarse, "--crf=50"}).exit_code, 0);
    EXPECT_GT(fs::file_size(fine), 2 * fs::file_size(coarse));
  }
  struct Refusal {
    std::vector<std::string> args;
    // A regular expression searched for anywhere in standard error, not the whole text.
    std::string message;
  } refusals[] = {
      {{"-o", "out.gif", "--crf", "20"}, "--crf sets the quality of H.264 .* not of GIF"},
      {{"-o", "out.mp4", "--crf", "55"}, "--crf 55 is above H.264's largest, 51"},
      {{"-o", "out.mp4", "--crf", "64"}, "--crf wants a whole number from 0 to 63, not '64'"},
      {{"-o", "out.mp4", "--fps", "0"}, "--fps wants a number above 0"},
  };
  for (const Refusal &r : refusals) {
    std::vector<std::string> args = {input};
    // Only the output names are moved into the temporary directory; options and their values pass
    // through as they are.
    for (const std::string &arg : r.args)
      args.push_back(arg == "out.gif" || arg == "out.mp4" ? dir.file(arg) : arg);
    RunResult run = lumiscope_cli(args);
    EXPECT_EQ(run.exit_code, 2) << r.message;
    EXPECT_TRUE(std::regex_search(run.err, std::regex(r.message))) << run.err;
    // The cases share one directory, so a file left by one refusal would fail the later ones too.
    EXPECT_FALSE(fs::exists(dir.file("out.gif")) || fs::exists(dir.file("out.mp4")));
  }
}

TEST(CliFormats, StandardInputAndOutput) {
  TempDir dir;
  const std::string tool = LUMISCOPE_CLI_PROGRAM;
  // An image: the same bytes as through files, in the input's kind unless --format says.
  ASSERT_EQ(lumiscope_cli({photo_path, "-o", dir.file("file.png")}).exit_code, 0);
  // Only standard output goes to the file. The tool's report arrives on standard error, so it
  // cannot mix with the image's bytes.
  RunResult run =
      cli_testing::run_shell(tool + " - -o - < " + photo_path + " > " + dir.file("piped.png"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("wrote standard output"), std::string::npos) << run.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files into the test
  // log.
  EXPECT_TRUE(testing::read_text_file(dir.file("piped.png")) ==
              testing::read_text_file(dir.file("file.png")));
  run = cli_testing::run_shell(tool + " - -o - --format jpg < " + photo_path + " > " +
                               dir.file("piped.jpg"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Every JPEG file starts with the bytes FF D8.
  EXPECT_EQ(testing::read_text_file(dir.file("piped.jpg")).substr(0, 2), "\xff\xd8");

  // A video: every frame through, in the input's container (Matroska here) or in fragmented MP4.
  const std::string input = dir.file("in.mkv");
  cli_testing::make_video(input, 7, {160, 120}, {"-c:v", "ffv1"});
  struct Case {
    std::string options, output, codec;
  } cases[] = {
      {"", "piped.mkv", "h264"},
      {"--format mp4", "piped.mp4", "h264"},
      {"--format=webm", "piped.webm", "vp9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    // The two cats make both ends real pipes, where a redirected file could still be sought in. An
    // MP4 normally has its index filled in at the end, which a pipe does not allow, hence the
    // fragments.
    run = cli_testing::run_shell("cat " + input + " | " + tool + " - -o - -q " + c.options +
                                 " | cat > " + dir.file(c.output));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Probe probe = probe_video(dir.file(c.output));
    EXPECT_EQ(probe.codec, c.codec);
    EXPECT_EQ(probe.frames, 7);
  }
  // Frames of a directory have no container of their own to follow.
  fs::create_directory(dir.file("frames"));
  ASSERT_TRUE(cv::imwrite(dir.file("frames/1.png"), cv::imread(photo_path)));
  run = cli_testing::run_shell(tool + " " + dir.file("frames") + " -o - > /dev/null");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("cannot write standard output: give its kind with --format"),
            std::string::npos)
      << run.err;
}

TEST(CliFormats, FramesAndDurationStopAnInput) {
  TempDir dir;
  const std::string input = dir.file("in.mkv");  // 25 frames per second
  cli_testing::make_video(input, 12, {160, 120}, {"-c:v", "ffv1"});
  // At 25 frames per second, 0.2 seconds is 5 frames. When both limits are given the smaller wins,
  // so 5 and 4 give 4. A limit beyond the input's end, 100 of 12, gives all 12.
  struct Case {
    std::vector<std::string> options;
    int frames;
  } cases[] = {
      {{"--frames", "3"}, 3},
      {{"--duration", "0.2"}, 5},
      {{"--duration=0.2", "--frames=4"}, 4},
      {{"--frames", "100"}, 12},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {input, "-o", dir.file("out.mkv")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.options[0]);
    RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;  // no word of a short input
    EXPECT_EQ(probe_video(dir.file("out.mkv")).frames, c.frames);
  }
}

TEST(CliFormats, ACameraThatIsNotThereIsSaidSo) {
  // Without a camera device (no v4l2loopback in the test machines), the error path.
  for (const std::string device : {"/dev/video0", "/dev/video63"}) {
    struct stat status;
    // Any node at this path skips this device alone; the loop still tries the other one.
    if (::stat(device.c_str(), &status) == 0) continue;  // a real camera: not tested here
    TempDir dir;
    RunResult run = lumiscope_cli({device, "-o", dir.file("out.mp4"), "--frames", "2"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(lines_of(run.err), std::vector<std::string>{"lumiscope: no camera at " + device});
    EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
  }
}

TEST(CliFormats, TheSoundOfAVideoGoesWithItsFramesOrIsSaidToBeLeftOut) {
  TempDir dir;
  const std::string aac = dir.file("aac.mp4"), mp3 = dir.file("mp3.mkv");
  cli_testing::make_video_with_sound(aac, {96, 72}, {"-c:v", "mpeg4"}, {"-c:a", "aac"});
  cli_testing::make_video_with_sound(mp3, {96, 72}, {"-c:v", "mpeg4"}, {"-c:a", "libmp3lame"});
  const std::vector<std::string> aac_packets = cli_testing::audio_packet_sums(aac);
  // Guards the comparison of packets below: two empty lists would be equal and prove nothing.
  ASSERT_GT(aac_packets.size(), 80u);
  // codec: what the output holds; copied: packet for packet the input's.
  struct Case {
    std::string input, output;
    std::vector<std::string> options;
    std::string codec;
    // Where this is true, the output is compared with aac_packets, so only rows that read the AAC
    // input can set it. In the MP3 row, false just means that the packets are not compared.
    bool copied;
    double seconds;  // of sound: those of the frames written
  } cases[] = {
      {aac, "out.mp4", {}, "aac", true, 2.0},
      {aac, "out.mkv", {}, "aac", true, 2.0},
      {aac, "out.mov", {}, "aac", true, 2.0},
      {aac, "out.webm", {}, "opus", false, 2.0},  // WebM takes Opus and Vorbis only
      {mp3, "out.mp4", {}, "mp3", false, 2.0},    // MP4 takes MP3
      {aac, "part.mp4", {"--start-frame", "10", "--frames", "20"}, "aac", false, 0.8},
      {aac, "quiet.mp4", {"--no-audio"}, "", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    std::vector<std::string> args = {c.input, "-o", dir.file(c.output), "-q", "--min-face-factor",
                                     "4"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The frames follow from the seconds at 25 per second: 2.0 gives 50 and 0.8 gives the 20 asked
    // for. A row with 0 seconds has lost its sound but not its frames, so it still expects 50.
    EXPECT_EQ(probe_video(dir.file(c.output)).frames, c.seconds > 0 ? c.seconds * 25 : 50);
    const cli_testing::AudioProbe audio = cli_testing::probe_audio(dir.file(c.output));
    EXPECT_EQ(audio.codec, c.codec);
    // With no sound expected, the empty codec is the whole check; there is no length to measure.
    if (c.codec.empty()) continue;
    // Whole packets: up to one of them more or less than the frames' time.
    EXPECT_NEAR(audio.seconds, c.seconds, 0.07);
    if (c.copied) {
      EXPECT_EQ(cli_testing::audio_packet_sums(dir.file(c.output)), aac_packets);
    }
  }
  // Where sound cannot go, one warning says so; --no-audio leaves it out without a word.
  for (const std::string output : {"out.gif", "frames/"}) {
    SCOPED_TRACE(output);
    const RunResult warned =
        lumiscope_cli({aac, "-o", dir.file(output), "-q", "--min-face-factor", "4"});
    ASSERT_EQ(warned.exit_code, 0) << warned.err;
    const std::vector<std::string> lines = lines_of(warned.err);
    // -q drops the closing report but not warnings, so the one line left must be the warning.
    ASSERT_EQ(lines.size(), 1u) << warned.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("lumiscope: warning: .*audio is left out.*")))
        << lines[0];
    // The prefix gives this run an output of its own, out.gif becoming quiet-out.gif and frames/
    // becoming quiet-frames/, so it does not write over the first run's.
    const RunResult quiet = lumiscope_cli(
        {aac, "-o", dir.file("quiet-" + output), "-q", "--no-audio", "--min-face-factor", "4"});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
  }
  // Through a pipe, which is read once, the sound is not carried: said, and the frames all read.
  for (const std::string input : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(input);
    cli_testing::Launch piped{{input, "-o", dir.file("piped.mp4"), "-q", "--min-face-factor", "4"}};
    piped.stdin_pipe = true;
    // The Matroska input is the one piped, as that container can be read from front to back
    // without seeking.
    piped.stdin_data = testing::read_text_file(mp3);
    const cli_testing::Ending ending = cli_testing::run_tool(piped);
    EXPECT_EQ(ending.exit_code, 0) << ending.err;
    // The whole of standard error is compared. The warning calls \"-\" standard input, but repeats
    // a path such as /dev/stdin as it was given.
    EXPECT_EQ(lines_of(ending.err),
              std::vector<std::string>{
                  "lumiscope: warning: " + std::string(input == "-" ? "standard input" : input) +
                  "'s audio is left out: sound is carried from video files "
                  "only"});
    EXPECT_EQ(probe_video(dir.file("piped.mp4")).frames, 50);
  }
}

}  // namespace
}  // namespace lumiscope
