// The built modules in the programs that host them: the element in a gst-launch-1.0 pipeline
// from videotestsrc to PNG files, and the frei0r filter in FFmpeg's -vf frei0r, each output
// decoded and checked against the library's own scan of the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lumiscope.h"
#include "support/loaded_cascade.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/run.hpp"

namespace {

using lumiscope::testing::cascade_path;
using lumiscope::testing::LoadedCascade;
using lumiscope::testing::run_program;
using lumiscope::testing::RunResult;
using lumiscope::testing::TempDir;

// The child's own output is included, since an exit code alone seldom says why a pipeline or
// filter failed.
std::string describe(const RunResult &run) {
  return "exit " + std::to_string(run.exit_code) + ", signal " + std::to_string(run.signal) + "\n" +
         run.out + run.err;
}

// A file that cannot be opened reads as empty, so callers notice it through the size or contents
// they compare.
std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each branch of the tee has its own queue, and so its own thread; otherwise one sink waiting for
// its first buffer could hold up the other branch. A 98-pixel RGB row is 294 bytes, padded to 296.
TEST(LivePipeline, GstLaunchFromVideotestsrcToPngFilesGivesTheLibrarysHeatmaps) {
  // Set in this process and inherited by the child, replacing any value already there.
  setenv("GST_PLUGIN_PATH", LUMISCOPE_GST_PLUGIN_DIR, 1);
  TempDir dir;
  // The same frames go to PNG files as they are and through the element; the width pads RGB
  // rows, and the pattern moves, so that every frame differs.
  const std::string launch =
      "videotestsrc num-buffers=3 pattern=smpte horizontal-speed=7 ! "
      "video/x-raw,format=RGB,width=98,height=72,framerate=25/1 ! tee name=t "
      "t. ! queue ! pngenc ! multifilesink location=" +
      dir.file("in%d.png") +
      " t. ! queue ! lumiscope min-face-factor=5 threads=2 ! pngenc ! multifilesink location=" +
      dir.file("out%d.png");
  std::vector<std::string> argv = {LUMISCOPE_GST_LAUNCH, "-q"};
  // The launch line is split at whitespace and passed without a shell, so '!' needs no quoting,
  // but the temporary directory's path must not contain spaces.
  std::istringstream words(launch);
  for (std::string word; words >> word;) argv.push_back(word);
  const RunResult run = run_program(argv);
  ASSERT_EQ(run.exit_code, 0) << describe(run);

  LoadedCascade face("haarcascade_frontalface_default.xml");
  std::vector<uint8_t> previous;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // PNG is lossless and both branches number their files from 0, so in1.png holds exactly the
    // pixels that out1.png was made from.
    const auto in = lumiscope::testing::read_png_rgb(dir.file("in" + std::to_string(i) + ".png"));
    const auto out = lumiscope::testing::read_png_rgb(dir.file("out" + std::to_string(i) + ".png"));
    ASSERT_TRUE(in && out);
    ASSERT_EQ(out->width, 98u);
    ASSERT_EQ(out->height, 72u);
    std::vector<uint8_t> expected(in->pixels.size());
    // The factor of 5 has to match min-face-factor in the launch line.
    scan_image(face.get(), in->width, in->height, in->pixels.data(), expected.data(),
               expected.size(), 5, 0);
    EXPECT_TRUE(out->pixels == expected);
    // Without moving input, an element that repeated its first output would pass. For the first
    // frame `previous` is empty, so the check starts to count from the second.
    EXPECT_NE(in->pixels, previous);
    previous = in->pixels;
  }
}

// Two RGBA frames of the photo (its fourth bytes a pattern), through ffmpeg's frei0r filter.
class Frei0r : public ::testing::Test {
 protected:
  static constexpr uint32_t kWidth = 320, kHeight = 240;

  void SetUp() override {
    setenv("FREI0R_PATH", LUMISCOPE_FREI0R_DIR, 1);
    const auto photo = lumiscope::testing::read_png_rgb(
        lumiscope::testing::data_path("golden/astronaut-320x240.png"));
    ASSERT_TRUE(photo && photo->width == kWidth && photo->height == kHeight);
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
      frame_.insert(frame_.end(), &photo->pixels[3 * i], &photo->pixels[3 * i] + 3);
      // The pattern wraps at 256: pixel 52 gets 260, stored as 4. Since 5 is odd, any 256 pixels
      // in a row carry all the byte values.
      frame_.push_back(static_cast<uint8_t>(i * 5));
    }
    // The stream is local, so it is flushed and closed when SetUp() ends, before ffmpeg opens the
    // file.
    std::ofstream out(dir_.file("in.rgba"), std::ios::binary);
    // The same frame twice, so that anything the filter wrongly carries over from the first frame
    // shows in the second.
    for (int copy = 0; copy < 2; ++copy)
      out.write(reinterpret_cast<const char *>(frame_.data()), std::streamsize(frame_.size()));
  }

  // The output frames of `-vf frei0r=lumiscope:PARAMS`, one after the other.
  std::vector<uint8_t> filter(const std::string &params, RunResult *run_out = nullptr) {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // Raw video has no header, so size and pixel format are stated for the input; at 320x240 in
    // RGBA a frame is 307200 bytes. -y is needed because a test may call filter() several times,
    // with the same output file.
    const RunResult run = run_program({LUMISCOPE_FFMPEG_PROGRAM,
                                       "-nostdin",
                                       "-v",
                                       "error",
                                       "-f",
                                       "rawvideo",
                                       "-pix_fmt",
                                       "rgba",
                                       "-s",
                                       size,
                                       "-i",
                                       dir_.file("in.rgba"),
                                       "-vf",
                                       "frei0r=lumiscope:" + params,
                                       "-f",
                                       "rawvideo",
                                       "-pix_fmt",
                                       "rgba",
                                       "-y",
                                       dir_.file("out.rgba")});
    // Bad parameters are expected to leave ffmpeg's exit code at 0 as well; the tests find those
    // failures in its error output through run_out.
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    if (run_out) *run_out = run;
    return read_file(dir_.file("out.rgba"));
  }

  TempDir dir_;
  std::vector<uint8_t> frame_;
};

TEST_F(Frei0r, DebiansFfmpegHasTheFrei0rFilter) {
  const RunResult run = run_program({LUMISCOPE_FFMPEG_PROGRAM, "-hide_banner", "-filters"});
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  // The spaces around the name match it as a column of its own in the list, not as part of another
  // word.
  EXPECT_NE(run.out.find(" frei0r "), std::string::npos) << run.out;
}

TEST_F(Frei0r, FfmpegGivesTheLibrarysHeatmapWithTheFourthBytesKeptInEitherMode) {
  const std::string eye = cascade_path("haarcascade_eye.xml");
  LoadedCascade haar("haarcascade_eye.xml");
  for (const uint32_t mode : {LUMISCOPE_MODE_SPECIFIED, LUMISCOPE_MODE_DETECTOR}) {
    const std::string name = mode == LUMISCOPE_MODE_DETECTOR ? "detector" : "specified";
    SCOPED_TRACE(name);
    const std::vector<uint8_t> out = filter("6|1|viridis|" + eye + "|2|" + name);
    // Must hold before the comparisons below, which read both frames from `out` without checking
    // its length.
    ASSERT_EQ(out.size(), 2 * frame_.size());

    lumiscope_scan_options options;
    lumiscope_scan_options_init(&options, sizeof options);
    options.min_face_factor = 6;
    options.colormap = LUMISCOPE_COLORMAP_VIRIDIS;
    options.mode = mode;
    const lumiscope_frame frame = {kWidth, kHeight, frame_.data(), 0, LUMISCOPE_PIXELS_RGBA};
    lumiscope_scan_result result = {};
    result.size = sizeof result;
    ASSERT_EQ(lumiscope_scan(haar.get(), &frame, &options, &result), LUMISCOPE_OK);
    std::vector<uint8_t> expected;
    // The library's heatmap has three bytes per pixel and the filter's output four, so the input's
    // fourth byte is put back after each triple.
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
      expected.insert(expected.end(), result.heatmap + 3 * i, result.heatmap + 3 * i + 3);
      expected.push_back(frame_[4 * i + 3]);
    }
    lumiscope_scan_result_free(&result);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + frame_.size()));
    // A filter that fails to set up passes frames through, so the expected picture must differ
    // from the input for the two matches to mean anything.
    EXPECT_NE(expected, frame_);
  }
  // The two evaluations draw different pictures of the same frames.
  EXPECT_NE(filter("6|1|viridis|" + eye + "|2|detector"), filter("6|1|viridis|" + eye + "|2"));
}

TEST_F(Frei0r, OverlayZeroAndAFailedCascadeLeaveTheFramesAsTheyAre) {
  // Both input frames, unchanged: what ffmpeg should write whenever the filter has no effect.
  std::vector<uint8_t> twice = frame_;
  twice.insert(twice.end(), frame_.begin(), frame_.end());
  EXPECT_TRUE(filter("4|0") == twice);

  RunResult run;
  // The pictures cannot tell a failure from an overlay of 0, so the error output must also name
  // the value that was refused. The same holds for the colour map and the mode below.
  EXPECT_TRUE(filter("4|1|plasma|/nonexistent/cascade.xml", &run) == twice);
  EXPECT_NE(run.err.find("/nonexistent/cascade.xml"), std::string::npos) << run.err;
  EXPECT_TRUE(filter("4|1|no-such-map", &run) == twice);
  EXPECT_NE(run.err.find("no-such-map"), std::string::npos) << run.err;
  EXPECT_TRUE(filter("4|1|plasma|" + cascade_path("haarcascade_eye.xml") + "|1|no-such-mode",
                     &run) == twice);
  EXPECT_NE(run.err.find("no-such-mode"), std::string::npos) << run.err;
}

}  // namespace
