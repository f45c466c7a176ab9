// The lumiscope command-line tool, driven as a user drives it: files in, files out, read back.
// Heatmaps are checked against the C host program's output for the same frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempDir;

// Runs the command-line tool as a child process on pictures, frame sequences and videos made in a
// temporary directory, then checks its exit status, its messages and the files it leaves. Expected
// heatmaps come from a second program: host_heatmap writes a frame as PPM, runs the C host on it
// and reads the result back. Tests compare with max_difference where the output must match
// exactly, and with mean_difference where a codec loses detail. The later tests cover the command
// line itself: help, equivalent spellings, and refusals that must leave the directory as it was.
const std::string photo_path = testing::data_path("golden/astronaut-320x240.png");
// host_heatmap uses this when a caller names no cascade, while the runs compared with it pass no
// --cascade. The comparison therefore relies on the tool's own default giving the same results.
const std::string default_cascade = testing::cascade_path("haarcascade_frontalface_default.xml");

// The arguments are taken by value so that the program's path can be put in front, where
// run_program expects it.
RunResult lumiscope_cli(std::vector<std::string> args) {
  args.insert(args.begin(), LUMISCOPE_CLI_PROGRAM);
  return testing::run_program(args);
}

// A final newline adds no empty line, so "a\n" is one line and empty text is none. Tests rely on
// this when they count the messages on standard error.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Directories are listed as well as the files in them, with paths relative to dir: a file 0.png in
// a folder "one" gives both "one" and "one/0.png".
std::set<std::string> files_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

// IMREAD_COLOR gives three 8-bit channels whatever the file holds, so pictures from different
// formats can be compared. A failed read is recorded as a test failure, but the empty picture is
// still returned, since a fatal assertion cannot be used in a function that returns a value.
cv::Mat read_image(const std::string &path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << path;
  return image;
}

// The C host's heatmap of a BGR frame, as BGR.
cv::Mat host_heatmap(const cv::Mat &bgr, unsigned min_face_factor = 12,  // the tool's default
                     const std::string &cascade = default_cascade) {
  // Each call has its own directory, so the fixed names in.ppm and out.ppm do not clash between
  // calls. The result is loaded into memory before the directory object goes out of scope. The
  // default factor of 12 has to follow the tool's default, because several tests run the tool
  // without --min-face-factor.
  TempDir dir;
  EXPECT_TRUE(cv::imwrite(dir.file("in.ppm"), bgr));  // binary PPM, as the host reads it
  RunResult host = testing::run_program({testing::host_program(), testing::library_path(), "scan",
                                         cascade, dir.file("in.ppm"), dir.file("out.ppm"),
                                         std::to_string(min_face_factor), "0"});
  EXPECT_EQ(host.exit_code, 0) << host.err;
  return read_image(dir.file("out.ppm"));
}

// Pictures of different size or type give 1e9, far above the 255 that two 8-bit pictures can
// differ by. Such a pair fails an equality or upper-bound check instead of making cv::norm throw.
double max_difference(const cv::Mat &a, const cv::Mat &b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  return cv::norm(a, b, cv::NORM_INF);
}

// The sum of absolute differences is divided by the number of channel values, not of pixels. Two
// BGR pixels differing by 12 in total give 12 / (2 * 3) = 2.
double mean_difference(const cv::Mat &a, const cv::Mat &b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

// Frames of a short pan over the photo: each one shows a different part of it.
std::vector<cv::Mat> pan_frames(int count, cv::Size size) {
  const cv::Mat photo = read_image(photo_path);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; ++i) {
    // The windows are spread evenly from the left edge to the right. In a photo 320 wide, 7 frames
    // of width 160 start at x = 0, 26, 53, 80, 106, 133 and 160. The max keeps a single frame from
    // dividing by zero and puts it at x = 0. The top is fixed at 20, so the height may be at most
    // the photo's less 20. The clone gives each frame pixels of its own instead of a view into the
    // photo.
    frames.push_back(photo(cv::Rect(i * (photo.cols - size.width) / std::max(count - 1, 1), 20,
                                    size.width, size.height))
                         .clone());
  }
  return frames;
}

TEST(Cli, ImageHeatmapIsTheLibrarysForTheSameFrame) {
  TempDir dir;
  const cv::Mat photo = read_image(photo_path);
  ASSERT_TRUE(cv::imwrite(dir.file("photo.jpg"), photo));
  struct Case {
    std::string input, output, min_face_factor;
    double tolerance;  // 0: bit for bit; JPEG output is lossy
  } cases[] = {
      {photo_path, "heat.png", "4", 0},
      {dir.file("photo.jpg"), "heat-of-jpeg.png", "4", 0},
      {photo_path, "heat-mff6.png", "6", 0},
      {photo_path, "heat.jpg", "4", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    RunResult run = lumiscope_cli(
        {"heatmap", c.input, "-o", dir.file(c.output), "--min-face-factor", c.min_face_factor});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The summary is the one line expected here: a warning would make it two.
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("wrote " + dir.file(c.output)), std::string::npos) << run.err;
    // The expected picture is computed from the input file as decoded. For the JPEG input both
    // programs thus start from the same pixels, and the result can still be required to match
    // exactly.
    const cv::Mat expected = host_heatmap(read_image(c.input), std::stoul(c.min_face_factor));
    const cv::Mat got = read_image(dir.file(c.output));
    if (c.tolerance == 0) {
      EXPECT_EQ(max_difference(got, expected), 0);
    } else {
      // The mean is used for JPEG output because compression can move single pixels a long way
      // while the picture as a whole stays close.
      EXPECT_LT(mean_difference(got, expected), c.tolerance);
    }
  }
  // The heatmap is not the frame with its colours moved about: it differs from every channel order.
  const cv::Mat heat = read_image(dir.file("heat.png"));
  cv::Mat rgb;
  cv::cvtColor(photo, rgb, cv::COLOR_BGR2RGB);
  // The first case wrote heat.png. An average of more than 20 levels per channel value is far
  // beyond rounding, so a tool that passed the frame through, with or without red and blue
  // swapped, would fail here.
  EXPECT_GT(mean_difference(heat, photo), 20);
  EXPECT_GT(mean_difference(heat, rgb), 20);
}

TEST(Cli, OverlayBlendsAndSideBySidePlacesTheFrameLeft) {
  TempDir dir;
  const cv::Mat photo = read_image(photo_path);
  // No case below sets --min-face-factor, so the tool and the host both work with the default.
  const cv::Mat heat = host_heatmap(photo);
  cv::Mat quarter, photo_and_heat, photo_twice;
  // The overlay value is the heatmap's share and the frame gets the rest. At 0.25, a frame value
  // of 100 and a heatmap value of 200 give 75 + 50 = 125.
  cv::addWeighted(photo, 0.75, heat, 0.25, 0, quarter);
  cv::hconcat(photo, heat, photo_and_heat);
  cv::hconcat(photo, photo, photo_twice);
  struct Case {
    std::vector<std::string> options;
    cv::Mat expected;
    double tolerance;
  } cases[] = {
      {{"--overlay", "0"}, photo, 0},
      {{"--overlay=1"}, heat, 0},
      {{"--overlay", "0.25"}, quarter, 0},  // addWeighted's rounding, byte for byte
      {{"--side-by-side"}, photo_and_heat, 0},
      {{"--side-by-side", "--overlay", "0"}, photo_twice, 0},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"heatmap", photo_path, "-o", dir.file("out.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(args.back());
    RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const cv::Mat got = read_image(dir.file("out.png"));
    // max_difference already rejects a wrong size, but this check prints both sizes when it fails.
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_LE(max_difference(got, c.expected), c.tolerance);
  }
}

TEST(Cli, FrameSequencesKeepTheirOrderOnManyThreads) {
  TempDir dir;
  const std::vector<cv::Mat> frames = pan_frames(7, {160, 120});
  fs::create_directory(dir.file("in"));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The files are f10.png to f16.png, so the input pattern starts at 10 while the outputs are
    // numbered from 0.
    ASSERT_TRUE(cv::imwrite(dir.file("in/f" + std::to_string(10 + i) + ".png"), frames[i]));
  }
  fs::create_directory(dir.file("out"));
  struct Case {
    // first_output is a printf pattern, filled in below with each frame's position: position 3
    // gives out/h003.png in the first case and new/000003.png in the second.
    std::string input, output, first_output;
  } cases[] = {
      // A pattern into an existing directory, and a directory into a new one.
      {dir.file("in/f%02d.png"), dir.file("out/h%03d.png"), "out/h%03d.png"},
      {dir.file("in"), dir.file("new") + "/", "new/%06d.png"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    RunResult run = lumiscope_cli({"heatmap", c.input, "-o", c.output, "--threads", "3"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(
        std::regex_search(run.err, std::regex("wrote .*7 frames of 160x120 .* on 3 threads")))
        << run.err;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, c.first_output.c_str(), static_cast<int>(i));
      SCOPED_TRACE(name);
      // Each output is compared with the heatmap of the frame at the same position, so results
      // written in the order in which threads finish would not match.
      EXPECT_EQ(max_difference(read_image(dir.file(name)), host_heatmap(frames[i])), 0);
    }
  }
  EXPECT_EQ(files_in(dir.file("out")).size(), frames.size());  // no staging files left behind
  EXPECT_EQ(files_in(dir.file("new")).size(), frames.size());
}

TEST(Cli, ADirectorysFramesAreReadInTheNaturalOrderOfTheirNumbers) {
  TempDir dir;
  // 1.png ... 12.png: in byte order 10, 11 and 12 would come between 1 and 2.
  const std::vector<cv::Mat> frames = pan_frames(12, {96, 72});
  fs::create_directory(dir.file("in"));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Numbering starts at 1, so frame i is in file i + 1 and comes out as output number i.
    ASSERT_TRUE(cv::imwrite(dir.file("in/" + std::to_string(i + 1) + ".png"), frames[i]));
  }
  // The frame pattern reads them by their numbers: the order to match.
  for (const std::string input : {"in", "in/%d.png"}) {
    // The two runs write to separate directories under the same generated names, 000000.png
    // onwards, so the outputs can be compared one by one.
    const std::string output = dir.file(input == "in" ? "by-directory/" : "by-pattern/");
    RunResult run = lumiscope_cli({"heatmap", dir.file(input), "-o", output, "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.png", static_cast<int>(i));
    SCOPED_TRACE(name);
    const cv::Mat by_directory = read_image(dir.file(std::string("by-directory/") + name));
    EXPECT_EQ(max_difference(by_directory, read_image(dir.file(std::string("by-pattern/") + name))),
              0);
    // The frames differ, so that another order would show.
    if (i > 0) {
      // The name buffer is reused for the previous frame. That is possible because by_directory is
      // already loaded.
      std::snprintf(name, sizeof name, "%06d.png", static_cast<int>(i - 1));
      EXPECT_GT(
          max_difference(by_directory, read_image(dir.file(std::string("by-directory/") + name))),
          0);
    }
  }
}

TEST(Cli, PercentSignsInNamesAndTheNamesWrittenAreReported) {
  TempDir dir;
  const std::vector<cv::Mat> frames = pan_frames(3, {96, 72});
  fs::create_directory(dir.file("in"));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(cv::imwrite(dir.file("in/" + std::to_string(i) + ".png"), frames[i]));
  }
  // output, the files it makes, what the summary says was written.
  struct Case {
    // In "100%d.png" the digits 100 are literal text and %d is the frame's position, which gives
    // 1000.png for frame 0. A doubled %% stands for one percent sign in the name.
    std::string input, output;
    std::set<std::string> files;
    std::string wrote;
  } cases[] = {
      {"in", "100%d.png", {"1000.png", "1001.png", "1002.png"}, "1000.png to 1002.png"},
      {"in",
       "50%%_%02d.png",
       {"50%_00.png", "50%_01.png", "50%_02.png"},
       "50%_00.png to 50%_02.png"},
      {"in/1.png", "100%%.png", {"100%.png"}, "100%.png"},
      {"in/%d.png",
       "one/%d.png",
       {"one", "one/0.png", "one/1.png", "one/2.png"},
       "one/0.png to one/2.png"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    // The shell changes into this directory before it starts the tool, so relative outputs land
    // here. A new one for each case lets the whole listing be compared with the expected set,
    // including the directory "one" that the tool has to create.
    TempDir out;
    // Relative names, run from the output's directory, as a user types them.
    RunResult run =
        testing::run_program({"/bin/sh", "-c",
                              "cd '" + out.path() + "' && exec '" + LUMISCOPE_CLI_PROGRAM +
                                  "' heatmap '" + dir.file(c.input) + "' -o '" + c.output + "'"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(files_in(out.path()), c.files);
    // Calling rfind with position 0 tests for a prefix: the summary must begin with this text and
    // continue with an opening bracket, so a longer file name would not match.
    EXPECT_EQ(run.err.rfind("lumiscope: wrote " + c.wrote + " (", 0), 0u) << run.err;
  }
  // A name of doubled % reads the file of single ones.
  TempDir out;
  // The file on disk has a single percent sign. It is a copy of 1.png, which is why the result is
  // compared with the heatmap of frames[1].
  const std::string literal = dir.file("in/7%.png");
  fs::copy_file(dir.file("in/1.png"), literal);
  RunResult run = lumiscope_cli({"heatmap", dir.file("in/7%%.png"), "-o", out.file("h.png")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(max_difference(read_image(out.file("h.png")), host_heatmap(frames[1])), 0);
}

TEST(Cli, VideoFilesInAndOut) {
  TempDir dir;
  const std::vector<cv::Mat> frames = pan_frames(5, {160, 120});
  {
    // The enclosing block matters: the writer's destructor finishes the file before the tool and
    // the capture below open it.
    cv::VideoWriter writer(dir.file("in.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                           {160, 120});
    ASSERT_TRUE(writer.isOpened());
    for (const cv::Mat &frame : frames) writer.write(frame);
  }
  // What the tool will see: the decoded frames, and their heatmaps.
  std::vector<cv::Mat> expected;
  // Motion JPEG changes the pixels, so the heatmaps are computed from the decoded frames and not
  // from the ones given to the writer.
  cv::VideoCapture input(dir.file("in.avi"));
  // Factor 4: a coarse picture, whose frames the lossy codecs keep well apart.
  for (cv::Mat frame; input.read(frame);) expected.push_back(host_heatmap(frame, 4));
  ASSERT_EQ(expected.size(), frames.size());

  for (const std::string output : {"out.mp4", "side.avi"}) {
    SCOPED_TRACE(output);
    const bool side = output == "side.avi";
    std::vector<std::string> args = {
        "heatmap", dir.file("in.avi"),  "-o", dir.file(output), "--threads",
        "2",       "--min-face-factor", "4"};
    if (side) args.push_back("--side-by-side");
    RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("5 frames of 160x120"), std::string::npos) << run.err;
    cv::VideoCapture capture(dir.file(output));
    ASSERT_TRUE(capture.isOpened());
    std::size_t count = 0;
    for (cv::Mat frame; capture.read(frame); ++count) {
      // This stops the test before expected is indexed past its end if the output has too many
      // frames. Too few are caught by the count after the loop.
      ASSERT_LT(count, expected.size());
      ASSERT_EQ(frame.size(), cv::Size(side ? 320 : 160, 120));
      // In side-by-side output the heatmap is the right half, from x = 160. The crop is a view
      // into frame, valid for this pass of the loop, and nothing keeps it longer.
      const cv::Mat heat = side ? frame(cv::Rect(160, 0, 160, 120)) : frame;
      // Lossy codecs: close to its own frame's heatmap, far from the neighbours'.
      const double own = mean_difference(heat, expected[count]);
      EXPECT_LT(own, 6) << "frame " << count;
      // The first frame has no predecessor to compare with. For the others, the distance to the
      // previous heatmap must exceed their own by more than 4: with an own difference of 3, the
      // neighbour's must be above 7. A repeated or shifted frame fails this.
      if (count > 0) {
        EXPECT_GT(mean_difference(heat, expected[count - 1]), own + 4) << "frame " << count;
      }
    }
    EXPECT_EQ(count, expected.size());
  }
}

TEST(Cli, VerbosePrintsTheLibrarysRecords) {
  TempDir dir;
  RunResult run = lumiscope_cli({"heatmap", photo_path, "-o", dir.file("out.png"), "--verbose"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(R"(\[info lumiscope_lib::sweepview\] Window size: \d+ )")))
      << run.err;
  // In the raw string, \n is the regular expression's own escape for a newline, so the second
  // count must end its line.
  EXPECT_TRUE(std::regex_search(
      run.err,
      std::regex(
          R"(\[info lumiscope_lib::sweepview\] Count accepted/rejected windows: \d+/\d+\n)")))
      << run.err;
  // The records go to standard error, and standard output stays empty.
  EXPECT_EQ(run.out, "");
}

TEST(Cli, HelpVersionAndNoArguments) {
  RunResult help = lumiscope_cli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: lumiscope [heatmap] INPUT -o OUTPUT", 0), 0u) << help.out;
  // A new option is not checked until it is added to this list.
  for (const std::string option :
       {"--cascade", "--min-face-factor", "--overlay", "--side-by-side", "--threads", "--verbose",
        "--quiet", "--no-clobber", "--strict", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Help wins over the rest of the line, as with most tools.
  EXPECT_EQ(lumiscope_cli({"heatmap", "--frobnicate", "-h"}).out, help.out);
  RunResult version = lumiscope_cli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // regex_match covers the whole output, so extra text or a second line fails.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("lumiscope \\d+\\.\\d+\\.\\d+\n")))
      << version.out;
  // An empty command line and the bare command word must end in the same way.
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"heatmap"}}) {
    RunResult none = lumiscope_cli(args);
    EXPECT_EQ(none.exit_code, 2);
    // Comparing whole lists also requires that this is the only line printed.
    EXPECT_EQ(lines_of(none.err),
              std::vector<std::string>{"lumiscope: no INPUT given (see lumiscope --help)"});
  }
}

// The forms people type: the short form without "heatmap", -oFILE, --name=value, options before
// the input, a decimal factor (rounded, with a warning), --quiet. All give the same picture.
TEST(Cli, ArgumentFormsGiveTheSamePicture) {
  TempDir dir;
  const std::string reference = dir.file("reference.png");
  RunResult canonical =
      lumiscope_cli({"heatmap", photo_path, "-o", reference, "--min-face-factor", "6"});
  ASSERT_EQ(canonical.exit_code, 0) << canonical.err;
  // The comparison is by file bytes and not by pixels, so the written files must be identical,
  // encoding included.
  const std::string reference_bytes = testing::read_text_file(reference);
  struct Case {
    std::vector<std::string> args;   // OUT is the output
    // An empty list means silence. The cases with --quiet show that it drops the summary but keeps
    // warnings: 6.25e0 still gives one line.
    std::vector<std::string> lines;  // regular expressions for the lines on standard error
  } cases[] = {
      {{photo_path, "-o", "OUT", "--min-face-factor", "6"}, {"lumiscope: wrote .*"}},
      {{"heatmap", photo_path, "-oOUT", "--min-face-factor=6"}, {"lumiscope: wrote .*"}},
      {{"--min-face-factor", "6", "--output=OUT", "--threads=2", photo_path},
       {"lumiscope: wrote .* on 2 threads\\)"}},
      {{photo_path, "-o", "OUT", "--min-face-factor", "5.5"},
       {"lumiscope: warning: --min-face-factor 5.5 is used as 6: the library takes whole factors",
        "lumiscope: wrote .*"}},
      {{photo_path, "-o", "OUT", "--min-face-factor", "6.25e0", "--quiet"},
       {"lumiscope: warning: --min-face-factor 6.25e0 is used as 6: .*"}},
      {{"-qo", "OUT", "--min-face-factor", "6", photo_path}, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
      // The placeholder is replaced wherever it occurs, so it also works inside "-oOUT" and
      // "--output=OUT". No other argument, the photo's path included, may contain those letters.
      args.push_back(std::regex_replace(arg, std::regex("OUT"), dir.file("out.png")));
    }
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    // Without this, the picture from the previous case could stand in for one that this run did
    // not write.
    fs::remove(dir.file("out.png"));
    RunResult run = lumiscope_cli(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), c.lines.size()) << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
    }
    // EXPECT_TRUE around the comparison reports a mismatch without printing the PNG bytes of both
    // files.
    EXPECT_TRUE(testing::read_text_file(dir.file("out.png")) == reference_bytes);
  }
}

TEST(Cli, BadInputGetsOneLineAndStatusTwoAndWritesNothing) {
  // In args, IN is the photo, OUT the output and D/ the case's directory; message is a regular
  // expression for the line after "lumiscope: ".
  struct Case {
    // The command word "heatmap" is put in front of these arguments for every case.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"IN", "-o", "OUT", "--cascade", "D/none.xml"},
       "cannot load the cascade .*none.xml: .*No such file"},
      {{"IN", "-o", "OUT", "--cascade", "D/other.xml"}, "cannot load the cascade .*other.xml: .+"},
      {{"IN", "-o", "OUT", "--cascade", "D/broken.xml"},
       "cannot load the cascade .*broken.xml: .+"},
      {{"D/missing.png", "-o", "OUT"}, "cannot read .*missing.png: no such file or directory"},
      {{"D/text.png", "-o", "OUT"},
       "cannot read .*text.png: not an image or a video that can be decoded"},
      {{"D/cut.png", "-o", "OUT"}, "cannot read .*cut.png: the image cannot be decoded"},
      {{"D/text.mp4", "-o", "OUT"},
       "cannot read .*text.mp4: not an image or a video that can be decoded"},
      {{"D/nothing%03d.png", "-o", "D/out%03d.png"},
       "cannot read .*nothing%03d.png: no frames match"},
      {{"D/frames", "-o", "D/out.avi"},
       "cannot read .*: frame 2 is 40x30, the frames before it 160x120"},
      {{"D/frames", "-o", "D/out%03d.png"},
       "cannot read .*: frame 2 is 40x30, the frames before it 160x120"},
      {{"D/frames", "-o", "OUT"}, "cannot write a video to the image .*out.png"},
      {{"IN", "-o", "D/out.xyz"}, "cannot write .*out.xyz: unknown kind of output"},
      {{"D/frames", "-o", "D/new"},
       "cannot write .*/new: a name without an extension .*add the slash \\(.*/new/\\)"},
      {{"IN", "-o", "D/no-dir/out.png"},
       "cannot write .*no-dir/out.png: No such file or directory"},
      {{"IN", "-o", "D/out%s.png"}, "bad frame pattern .*out%s.png"},
      {{"IN", "-o", "OUT", "--min-face-factor", "0"},
       "--min-face-factor wants a number from 1 to 4294967295, not '0'"},
      {{"IN", "-o", "OUT", "--min-face-factor", "0.4"}, "--min-face-factor wants .*not '0.4'"},
      {{"IN", "-o", "OUT", "--min-face-factor", "abc"}, "--min-face-factor wants .*not 'abc'"},
      {{"IN", "-o", "OUT", "--min-face-factor", "-4"}, "--min-face-factor wants .*not '-4'"},
      {{"IN", "-o", "OUT", "--min-face-factor", "nan"}, "--min-face-factor wants .*not 'nan'"},
      {{"IN", "-o", "OUT", "--min-face-factor", "4294967296"}, "--min-face-factor wants .*"},
      {{"IN", "-o", "OUT", "--min-face-factor=4x"}, "--min-face-factor wants .*not '4x'"},
      {{"IN", "-o", "OUT", "--min-face-factor", "5.5", "--strict"},
       "--min-face-factor 5.5 is used as 6: the library takes whole factors \\(--strict"},
      {{"IN", "-o", "OUT", "--overlay", "1.5"}, "--overlay wants a number from 0 to 1"},
      {{"IN", "-o", "OUT", "--threads", "1025"}, "--threads wants .* from 0 to 1024, not '1025'"},
      {{"IN", "-o", "OUT", "-o", "D/second.png"},
       "more than one output given \\('.*out.png', '.*second.png'\\): give -o once"},
      {{"IN", "-o", "OUT", "--frobnicate"}, "unknown option --frobnicate"},
      {{"IN", "-o", "OUT", "--side-by-side=banana"}, ".*--side-by-side.*banana"},
      {{"IN", "-o", "OUT", "--quiet", "--verbose"}, "--quiet and --verbose exclude each other"},
      {{"IN", "-o"}, "--output needs a value"},
      {{"IN", "-o", "OUT", "--threads"}, "--threads needs a value"},
      {{"IN"}, "no output given"},
      {{"IN", "IN", "-o", "OUT"}, "more than one input"},
  };
  for (const Case &c : cases) {
    // Each case gets a fresh directory with the same set of files, whichever of them it uses.
    TempDir dir;
    // other.xml is well-formed but holds no cascade, while broken.xml stops with its elements
    // still open, so the two fail to load for different reasons.
    dir.write("other.xml", "<opencv_storage><something>1</something></opencv_storage>\n");
    dir.write("broken.xml", "<opencv_storage><cascade>\n");
    dir.write("text.png", "not a picture\n");
    dir.write("text.mp4", "not a video\n");
    // The first 2000 bytes keep the PNG signature and lose the rest of the data. The file is
    // therefore recognised as an image that cannot be decoded, and its message differs from the
    // one for text.png.
    dir.write("cut.png", testing::read_text_file(photo_path).substr(0, 2000));
    fs::create_directory(dir.file("frames"));
    ASSERT_TRUE(cv::imwrite(dir.file("frames/1.png"), pan_frames(1, {160, 120})[0]));
    // cv::Mat takes rows before columns, so 30, 40 is a picture 40 wide and 30 high, the "40x30"
    // in the expected message. It sorts after 1.png, which makes it frame 2 by the message's count
    // from 1.
    ASSERT_TRUE(
        cv::imwrite(dir.file("frames/2.png"), cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3))));
    // The listing is taken after all the files are in place, so that anything the tool adds or
    // removes changes the set.
    const std::set<std::string> before = files_in(dir.path());

    std::vector<std::string> args = {"heatmap"};
    for (const std::string &arg : c.args) {
      // IN and OUT must be the whole argument, unlike in the previous test, and D/ is replaced at
      // the start of an argument only. Joined forms such as -oOUT would reach the tool unchanged.
      if (arg == "IN")
        args.push_back(photo_path);
      else if (arg == "OUT")
        args.push_back(dir.file("out.png"));
      else
        args.push_back(std::regex_replace(arg, std::regex("^D/"), dir.path() + "/"));
    }
    SCOPED_TRACE(c.message);
    RunResult run = lumiscope_cli(args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // The pattern is anchored at the start of the line and open at the end, so a case may give
    // just the beginning of a message. Literal brackets in it need escaping.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("^lumiscope: " + c.message))) << lines[0];
    // Names are compared, not contents. This catches an output, a staging file or a newly made
    // directory left by a refused run.
    EXPECT_EQ(files_in(dir.path()), before);
  }
}

TEST(Cli, AFailedRunLeavesAnEarlierOutputAlone) {
  TempDir dir;
  // The existing file is plain text, so any write to it by the tool would show in the comparison
  // at the end.
  const std::string output = dir.write("out.png", "the earlier output");
  RunResult run =
      lumiscope_cli({"heatmap", photo_path, "-o", output, "--cascade", dir.file("none.xml")});
  // The status is checked first, because an untouched file means something only if the run did
  // fail.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(testing::read_text_file(output), "the earlier output");
}

}  // namespace
}  // namespace lumiscope
