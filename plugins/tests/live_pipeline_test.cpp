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
#include <utility>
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

// The text attached to failed exit-code checks. It carries the signal beside the exit code, since
// a program can end by either, and then all that the program printed.
std::string describe(const RunResult &run) {
  return "exit " + std::to_string(run.exit_code) + ", signal " + std::to_string(run.signal) + "\n" +
         run.out + run.err;
}

// A file that can't be opened gives an empty vector, not an error, so a missing output shows up in
// the callers' size checks or comparisons.
std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs Debian's ffmpeg over dir's in.rgba (width x height RGBA frames) through `filters`, into
// dir's out.rgba.
RunResult filter_rgba(const TempDir &dir, uint32_t width, uint32_t height,
                      const std::string &filters) {
  // Raw video has no header, so the format, pixel layout and size before -i tell ffmpeg how to cut
  // in.rgba into frames. The options after -vf describe the output in the same layout. With -y a
  // second run in the same directory overwrites out.rgba, which Frei0r::filter relies on.
  return run_program({LUMISCOPE_FFMPEG_PROGRAM,
                      "-nostdin",
                      "-v",
                      "error",
                      "-f",
                      "rawvideo",
                      "-pix_fmt",
                      "rgba",
                      "-s",
                      std::to_string(width) + "x" + std::to_string(height),
                      "-i",
                      dir.file("in.rgba"),
                      "-vf",
                      filters,
                      "-f",
                      "rawvideo",
                      "-pix_fmt",
                      "rgba",
                      "-y",
                      dir.file("out.rgba")});
}

// A 98-pixel RGB row is 294 bytes, which GStreamer pads to 296, so an element that took rows as
// packed would give wrong pixels here.
TEST(LivePipeline, GstLaunchFromVideotestsrcToPngFilesGivesTheLibrarysHeatmaps) {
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
  // gst-launch takes the pipeline as separate arguments, so the text is split at whitespace. A
  // file path inside it must therefore contain no spaces.
  std::vector<std::string> argv = {LUMISCOPE_GST_LAUNCH, "-q"};
  std::istringstream words(launch);
  for (std::string word; words >> word;) argv.push_back(word);
  const RunResult run = run_program(argv);
  ASSERT_EQ(run.exit_code, 0) << describe(run);

  // The pipeline names no cascade, so the comparison also pins the element's default to this one.
  LoadedCascade face("haarcascade_frontalface_default.xml");
  std::vector<uint8_t> previous;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto in = lumiscope::testing::read_png_rgb(dir.file("in" + std::to_string(i) + ".png"));
    const auto out = lumiscope::testing::read_png_rgb(dir.file("out" + std::to_string(i) + ".png"));
    // Stops here if either file could not be read, before the optionals are dereferenced.
    ASSERT_TRUE(in && out);
    ASSERT_EQ(out->width, 98u);
    ASSERT_EQ(out->height, 72u);
    std::vector<uint8_t> expected(in->pixels.size());
    // The 5 repeats the pipeline's min-face-factor=5; change both together.
    scan_image(face.get(), in->width, in->height, in->pixels.data(), expected.data(),
               expected.size(), 5, 0);
    EXPECT_TRUE(out->pixels == expected);
    // Successive inputs must differ, or an element that repeated an old picture could still pass.
    // For the first frame `previous` is empty, so the check holds trivially.
    EXPECT_NE(in->pixels, previous);
    previous = in->pixels;
  }
}

// The file-to-file pipeline of docs/plugins.md on an H.264 file, as most video files are:
// decodebin needs gstreamer1.0-libav's decoder for it (scripts/setup installs it).
TEST(LivePipeline, TheReadmesFileToFilePipelineReadsAnH264File) {
  setenv("GST_PLUGIN_PATH", LUMISCOPE_GST_PLUGIN_DIR, 1);
  TempDir dir;
  // 0.4 seconds at 25 frames a second make the ten frames that the size check at the end counts
  // on.
  const RunResult make =
      run_program({LUMISCOPE_FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                   "testsrc2=size=160x120:rate=25:duration=0.4", "-c:v", "libx264", "-pix_fmt",
                   "yuv420p", "-y", dir.file("in.mp4")});
  ASSERT_EQ(make.exit_code, 0) << describe(make);
  // The videoconvert on either side of the element converts from the decoder's pixel format and to
  // the encoder's. VP8 is lossy, so the test checks the amount of decoded output and not its
  // pixels.
  const std::string launch = "filesrc location=" + dir.file("in.mp4") +
                             " ! decodebin ! videoconvert ! lumiscope min-face-factor=8 "
                             "overlay=0.6 ! videoconvert ! vp8enc ! webmmux ! filesink location=" +
                             dir.file("out.webm");
  std::vector<std::string> argv = {LUMISCOPE_GST_LAUNCH, "-q"};
  std::istringstream words(launch);
  for (std::string word; words >> word;) argv.push_back(word);
  const RunResult run = run_program(argv);
  ASSERT_EQ(run.exit_code, 0) << describe(run);

  // The output holds the ten frames, decoded by FFmpeg.
  const RunResult probe =
      run_program({LUMISCOPE_FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-i", dir.file("out.webm"),
                   "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", dir.file("out.rgb")});
  ASSERT_EQ(probe.exit_code, 0) << describe(probe);
  // Ten frames of 160 x 120 pixels at 3 bytes each are 576000 bytes; a dropped or resized frame
  // changes the sum.
  EXPECT_EQ(read_file(dir.file("out.rgb")).size(), 10u * 160 * 120 * 3);
}

// Two RGBA frames of the photo (its fourth bytes a pattern), through ffmpeg's frei0r filter.
class Frei0r : public ::testing::Test {
 protected:
  // 320 is a multiple of 16: a row is 1280 bytes, exactly 20 times 64, so FFmpeg's row padding
  // adds nothing and these tests need no pad filter.
  static constexpr uint32_t kWidth = 320, kHeight = 240;

  void SetUp() override {
    // FFmpeg looks for frei0r modules in this variable's directories, so it has to be set before
    // filter() starts the program.
    setenv("FREI0R_PATH", LUMISCOPE_FREI0R_DIR, 1);
    const auto photo = lumiscope::testing::read_png_rgb(
        lumiscope::testing::data_path("golden/astronaut-320x240.png"));
    ASSERT_TRUE(photo && photo->width == kWidth && photo->height == kHeight);
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
      frame_.insert(frame_.end(), &photo->pixels[3 * i], &photo->pixels[3 * i] + 3);
      // The value wraps at 256: pixel 51 gets 255 and pixel 52 gets 4. A varying fourth byte tells
      // one that is carried over from one set to a constant.
      frame_.push_back(static_cast<uint8_t>(i * 5));
    }
    // The stream is closed when SetUp returns, so the whole file is on disk before a test body
    // runs ffmpeg on it.
    std::ofstream out(dir_.file("in.rgba"), std::ios::binary);
    for (int copy = 0; copy < 2; ++copy)
      out.write(reinterpret_cast<const char *>(frame_.data()), std::streamsize(frame_.size()));
  }

  // The output frames of `-vf frei0r=lumiscope:PARAMS` (no PARAMS: `frei0r=lumiscope`), one
  // after the other.
  std::vector<uint8_t> filter(const std::string &params, RunResult *run_out = nullptr) {
    // Without parameters the colon is left out too, so the filter gets no parameter string at all.
    const RunResult run = filter_rgba(
        dir_, kWidth, kHeight, params.empty() ? "frei0r=lumiscope" : "frei0r=lumiscope:" + params);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    // After a failed run the caller still gets whatever out.rgba holds.
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    if (run_out) *run_out = run;
    return read_file(dir_.file("out.rgba"));
  }

  TempDir dir_;
  // One RGBA frame of 307200 bytes; in.rgba holds it twice, so a full output is twice this size.
  std::vector<uint8_t> frame_;
};

TEST_F(Frei0r, DebiansFfmpegHasTheFrei0rFilter) {
  const RunResult run = run_program({LUMISCOPE_FFMPEG_PROGRAM, "-hide_banner", "-filters"});
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  // The spaces around the name keep the listing's frei0r_src entry from matching.
  EXPECT_NE(run.out.find(" frei0r "), std::string::npos) << run.out;
}

TEST_F(Frei0r, FfmpegGivesTheLibrarysHeatmapWithTheFourthBytesKeptInEitherMode) {
  const std::string eye = cascade_path("haarcascade_eye.xml");
  LoadedCascade haar("haarcascade_eye.xml");
  for (const uint32_t mode : {LUMISCOPE_MODE_SPECIFIED, LUMISCOPE_MODE_DETECTOR}) {
    const std::string name = mode == LUMISCOPE_MODE_DETECTOR ? "detector" : "specified";
    SCOPED_TRACE(name);
    // Parameters are positional, separated by bars: face factor, overlay, colour map, cascade
    // path, a number, then the mode. The factor, map and mode must agree with the options set
    // below; the number has no counterpart there.
    const std::vector<uint8_t> out = filter("6|1|viridis|" + eye + "|2|" + name);
    // Must stop on a short output: the std::equal calls below read two whole frames from `out`
    // without checking its end.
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
    // The heatmap has 3 bytes a pixel and the frame 4, so pixel i takes its colour from offset 3 *
    // i and its fourth byte from offset 4 * i + 3.
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
      expected.insert(expected.end(), result.heatmap + 3 * i, result.heatmap + 3 * i + 3);
      expected.push_back(frame_[4 * i + 3]);
    }
    lumiscope_scan_result_free(&result);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    // The second frame has the same input, so it must give the same picture; state left over from
    // the first would show here.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + frame_.size()));
    // Guards against an empty success: if the heatmap equalled the input, a filter that changed
    // nothing would pass.
    EXPECT_NE(expected, frame_);
  }
  // The two evaluations draw different pictures of the same frames.
  EXPECT_NE(filter("6|1|viridis|" + eye + "|2|detector"), filter("6|1|viridis|" + eye + "|2"));
}

TEST_F(Frei0r, TheDefaultFactorIsTwelveAndBothNipySpectralSpellingsAreTaken) {
  LoadedCascade haar("haarcascade_frontalface_default.xml");
  // Builds both output frames in one vector, laid out as filter() returns them. The fourth bytes
  // come from the input, and the heatmap is copied out before the result is freed.
  const auto expected = [&](uint32_t colormap) {
    lumiscope_scan_options options;
    lumiscope_scan_options_init(&options, sizeof options);
    options.min_face_factor = 12;
    options.colormap = colormap;
    const lumiscope_frame frame = {kWidth, kHeight, frame_.data(), 0, LUMISCOPE_PIXELS_RGBA};
    lumiscope_scan_result result = {};
    result.size = sizeof result;
    EXPECT_EQ(lumiscope_scan(haar.get(), &frame, &options, &result), LUMISCOPE_OK);
    std::vector<uint8_t> twice;
    for (int copy = 0; copy < 2; ++copy)
      for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
        twice.insert(twice.end(), result.heatmap + 3 * i, result.heatmap + 3 * i + 3);
        twice.push_back(frame_[4 * i + 3]);
      }
    lumiscope_scan_result_free(&result);
    return twice;
  };
  // No parameters: every one is the filter's default.
  EXPECT_TRUE(filter("") == expected(LUMISCOPE_COLORMAP_PLASMA));
  // Scanned once, as both spellings must give this same picture.
  const std::vector<uint8_t> nipy = expected(LUMISCOPE_COLORMAP_NIPY_SPECTRAL);
  for (const char *name : {"nipy-spectral", "nipy_spectral"}) {
    RunResult run;
    EXPECT_TRUE(filter(std::string("12|1|") + name, &run) == nipy) << name << "\n" << run.err;
  }
}

TEST_F(Frei0r, OverlayZeroAndAFailedCascadeLeaveTheFramesAsTheyAre) {
  std::vector<uint8_t> twice = frame_;
  // The range comes from frame_, not from `twice`: inserting a vector's own elements into itself
  // by iterator is not allowed.
  twice.insert(twice.end(), frame_.begin(), frame_.end());
  EXPECT_TRUE(filter("4|0") == twice);

  RunResult run;
  // A bad parameter must not end the run: filter() expects exit code 0, and the frames come
  // through unchanged.
  EXPECT_TRUE(filter("4|1|plasma|/nonexistent/cascade.xml", &run) == twice);
  // Unchanged frames alone would not show why the filter did nothing, so the message must name the
  // rejected value.
  EXPECT_NE(run.err.find("/nonexistent/cascade.xml"), std::string::npos) << run.err;
  EXPECT_TRUE(filter("4|1|no-such-map", &run) == twice);
  EXPECT_NE(run.err.find("no-such-map"), std::string::npos) << run.err;
  // The other fields are valid, so the mode name is the one thing left to reject.
  EXPECT_TRUE(filter("4|1|plasma|" + cascade_path("haarcascade_eye.xml") + "|1|no-such-mode",
                     &run) == twice);
  EXPECT_NE(run.err.find("no-such-mode"), std::string::npos) << run.err;
}

TEST_F(Frei0r, ACascadeWithTiltedFeaturesIsSaidOnceInTheSpecifiedMode) {
  const std::string upperbody = cascade_path("haarcascade_upperbody.xml");
  // The whole message is pinned, with the feature counts of this cascade file; a new wording or
  // another file needs new text here.
  const std::string said = "lumiscope frei0r: " + upperbody +
                           " has tilted features (474 of its 2423 features): the specified "
                           "evaluation draws and evaluates them upright; mode detector evaluates "
                           "them as OpenCV does\n";
  // The message contains "tilted" once, so counting the word counts the messages.
  const auto times_said = [](const std::string &err) {
    std::size_t count = 0;
    for (std::size_t at = err.find("tilted"); at != std::string::npos;
         at = err.find("tilted", at + 1))
      ++count;
    return count;
  };
  RunResult run;
  // Both frames pass through in one run, so a message printed per frame would be counted twice.
  filter("12|1|plasma|" + upperbody, &run);  // two frames
  EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
  EXPECT_EQ(times_said(run.err), 1u) << run.err;
  // filter() replaces `run` on each call, so the count covers this run alone. In detector mode the
  // features are evaluated tilted and there is nothing to say.
  filter("12|1|plasma|" + upperbody + "|0|detector", &run);
  EXPECT_EQ(times_said(run.err), 0u) << run.err;
  filter("12|1|plasma|" + cascade_path("haarcascade_eye.xml"), &run);
  EXPECT_EQ(times_said(run.err), 0u) << run.err;
}

// FFmpeg's frei0r filter hands a filter its frames with FFmpeg's row stride, padded to 64 bytes
// (a width not a multiple of 16 pixels comes sheared, through Debian's own filters too). The
// command of docs/plugins.md pads the frame to a multiple of 16 pixels before the filter and crops
// it back after: the picture is the library's heatmap of the padded frame, cut to the frame's
// width.
TEST(Frei0rAnyWidth, ThePaddedCommandGivesTheLibrarysHeatmapOfThePaddedFrame) {
  setenv("FREI0R_PATH", LUMISCOPE_FREI0R_DIR, 1);
  const auto photo = lumiscope::testing::read_png_rgb(
      lumiscope::testing::data_path("golden/astronaut-320x240.png"));
  ASSERT_TRUE(photo);
  LoadedCascade haar("haarcascade_frontalface_default.xml");
  // Neither width is a multiple of 16: 600 is padded to 608 and 854 to 864.
  for (const auto &[width, height] : {std::pair<uint32_t, uint32_t>{600, 400}, {854, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    // The photo tiled over the frame, the fourth bytes a pattern.
    std::vector<uint8_t> frame;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        // Coordinates wrap at the photo's edges: with a photo 320 wide, column 350 reads column
        // 30.
        const uint8_t *p =
            &photo->pixels[((y % photo->height) * photo->width + x % photo->width) * 3];
        frame.insert(frame.end(), p, p + 3);
        // The value depends on the row as well as the column, so a picture shifted by whole rows
        // is noticed too.
        frame.push_back(static_cast<uint8_t>(x * 3 + y));
      }
    TempDir dir;
    {
      // The inner scope closes the stream, which flushes the file before ffmpeg reads it.
      std::ofstream out(dir.file("in.rgba"), std::ios::binary);
      out.write(reinterpret_cast<const char *>(frame.data()), std::streamsize(frame.size()));
    }
    // The crop takes the width as a number, because inside crop `iw` would already be the padded
    // width.
    const std::string filters =
        "format=rgba,pad=ceil(iw/16)*16:ih,frei0r=lumiscope:8|1|viridis,crop=" +
        std::to_string(width) + ":ih:0:0";
    const RunResult run = filter_rgba(dir, width, height, filters);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const std::vector<uint8_t> out = read_file(dir.file("out.rgba"));
    // The pixel loop below indexes `out` by the original size, so a shorter output must stop the
    // test here.
    ASSERT_EQ(out.size(), frame.size());

    // The padded frame: black, opaque columns on the right, as FFmpeg's pad fills them.
    const uint32_t padded = (width + 15) / 16 * 16;
    // Zero filling already makes the added columns black; only their fourth bytes still need
    // setting to 255.
    std::vector<uint8_t> wide(std::size_t{padded} * height * 4, 0);
    for (uint32_t y = 0; y < height; ++y) {
      // Rows are copied one at a time because the strides differ: at width 600, row 1 starts at
      // byte 2400 in `frame` and at byte 2432 in `wide`.
      std::copy_n(&frame[std::size_t{y} * width * 4], std::size_t{width} * 4,
                  &wide[std::size_t{y} * padded * 4]);
      for (uint32_t x = width; x < padded; ++x) wide[(std::size_t{y} * padded + x) * 4 + 3] = 255;
    }
    lumiscope_scan_options options;
    lumiscope_scan_options_init(&options, sizeof options);
    options.min_face_factor = 8;
    options.colormap = LUMISCOPE_COLORMAP_VIRIDIS;
    const lumiscope_frame f = {padded, height, wide.data(), 0, LUMISCOPE_PIXELS_RGBA};
    lumiscope_scan_result result = {};
    result.size = sizeof result;
    ASSERT_EQ(lumiscope_scan(haar.get(), &f, &options, &result), LUMISCOPE_OK) << result.message;
    // Mismatches are counted and checked once, so a bad picture gives one failure and not hundreds
    // of thousands.
    std::size_t wrong = 0;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t *got = &out[(std::size_t{y} * width + x) * 4];
        // The heatmap is indexed by the padded width and `out` by the cropped one. This comparison
        // performs the crop: columns from `width` on are never visited.
        const uint8_t *want = result.heatmap + (std::size_t{y} * padded + x) * 3;
        wrong += got[0] != want[0] || got[1] != want[1] || got[2] != want[2] ||
                 got[3] != frame[(std::size_t{y} * width + x) * 4 + 3];
      }
    // `want` points into the heatmap, so the result can be freed only after the loop.
    lumiscope_scan_result_free(&result);
    EXPECT_EQ(wrong, 0u) << "pixels unlike the library's heatmap of the padded frame";
  }
}

}  // namespace
