// The command-line tool's outputs appear whole or not at all, and never replace the input: a full
// disk, signals of every kind, an output that is the input by another name, --no-clobber.
//
// Each case runs in both of the tool's ways of writing: into an unnamed file linked into place
// when complete (O_TMPFILE, where the file system has it), and under a hidden temporary name
// (LUMISCOPE_TEMP_NAMES=1), which is what the tool falls back to elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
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
using cli_testing::Child;
using cli_testing::Ending;
using cli_testing::files_in;
using cli_testing::Launch;
using cli_testing::lines_of;
using testing::TempDir;

const std::string photo_path = testing::data_path("golden/astronaut-320x240.png");
const std::string large_photo_path = testing::data_path("golden/astronaut-640x480.png");

struct WriteMode {
  const char *name;
  std::vector<std::string> env;
};
const WriteMode write_modes[] = {{"unnamed file", {}},
                                 {"temporary name", {"LUMISCOPE_TEMP_NAMES=1"}}};

std::string read_bytes(const std::string &path) { return testing::read_text_file(path); }

// A directory with a photo and a 12-frame video in it, for the tool to read.
struct Inputs {
  TempDir dir;
  std::string photo = dir.file("photo.png");
  std::string video = dir.file("clip.mp4");
  Inputs() {
    fs::copy_file(photo_path, photo);
    cli_testing::make_video(video, 12, {160, 120}, {"-c:v", "mpeg4"});
  }
};

TEST(CliOutput, AFullDiskIsAnErrorNamingTheOutputAndLeavesNothing) {
  Inputs in;
  // named: what the message names, as a regular expression after the directory.
  struct Case {
    std::string output, named;
    bool from_video;
  } cases[] = {
      {"out.png", "out\\.png", false},      {"frames/", "frames/\\d{6}\\.png", true},
      {"f%03d.png", "f\\d{3}\\.png", true}, {"out.mp4", "out\\.mp4", true},
      {"out.avi", "out\\.avi", true},       {"out.mkv", "out\\.mkv", true},
  };
  for (const Case &c : cases) {
    const std::string input = c.from_video ? in.video : in.photo;
    // How large the output's largest file is when it fits: a limit one byte below fails the
    // last write (for a video, that of the index the trailer writes), a small limit the first.
    long whole_size = 0;
    {
      TempDir dir;
      // Factor 4 here and below: the outputs' sizes are what matters, and it keeps the videos
      // quick under the sanitizers.
      Ending ending = cli_testing::run_tool(
          {{"heatmap", input, "-o", dir.file(c.output), "--min-face-factor", "4"}});
      ASSERT_EQ(ending.exit_code, 0) << ending.err;
      for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file())
          whole_size = std::max(whole_size, static_cast<long>(entry.file_size()));
      }
    }
    for (const long limit : {2048L, whole_size - 1}) {
      for (const WriteMode &mode : write_modes) {
        SCOPED_TRACE(c.output + ", limit " + std::to_string(limit) + ", " + mode.name);
        TempDir dir;
        Launch launch{{"heatmap", input, "-o", dir.file(c.output), "--min-face-factor", "4"},
                      mode.env};
        launch.file_size_limit = limit;
        Ending ending = cli_testing::run_tool(launch);
        EXPECT_EQ(ending.exit_code, 2) << ending.err;
        const std::vector<std::string> lines = lines_of(ending.err);
        ASSERT_EQ(lines.size(), 1u) << ending.err;
        EXPECT_TRUE(std::regex_match(lines[0], std::regex("lumiscope: cannot write " + dir.path() +
                                                          "/" + c.named + ": File too large")))
            << lines[0];
        EXPECT_TRUE(files_in(dir.path()).empty()) << *files_in(dir.path()).begin();
      }
    }
  }
}

TEST(CliOutput, AShellsFileSizeLimitIsReportedNotADeathBySigxfsz) {
  Inputs in;
  for (const std::string output : {"u.mp4", "u.mkv", "u.png"}) {
    SCOPED_TRACE(output);
    TempDir dir;
    const std::string input = output == "u.png" ? in.photo : in.video;
    // As typed at a prompt: the shell leaves SIGXFSZ at its default action, which ends a process
    // that writes past the limit unless it ignores the signal itself.
    const testing::RunResult run = cli_testing::run_shell(
        "ulimit -f 4 && exec '" + std::string(LUMISCOPE_CLI_PROGRAM) + "' heatmap '" + input +
        "' -o '" + dir.file(output) + "' --min-face-factor 4");
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(lines_of(run.err), std::vector<std::string>{"lumiscope: cannot write " +
                                                          dir.file(output) + ": File too large"});
    EXPECT_TRUE(files_in(dir.path()).empty()) << *files_in(dir.path()).begin();
  }
}

TEST(CliOutput, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  for (const WriteMode &mode : write_modes) {
    Inputs in;
    const std::string &dir = in.dir.path();
    fs::create_symlink(in.photo, in.dir.file("photo-link.png"));
    fs::create_hard_link(in.photo, in.dir.file("photo-hard.png"));
    fs::create_symlink(in.video, in.dir.file("clip-link.mp4"));
    fs::create_hard_link(in.video, in.dir.file("clip-hard.mp4"));
    fs::create_directory(in.dir.file("frames"));
    for (int i = 0; i < 3; ++i)
      fs::copy_file(photo_path, in.dir.file("frames/" + std::to_string(i) + ".png"));
    fs::copy_file(photo_path, in.dir.file("frames/000001.png"));
    struct Case {
      std::string input, output, refused;
    } cases[] = {
        {in.photo, in.photo, in.photo},
        {in.photo, dir + "/./photo.png", dir + "/./photo.png"},
        {in.photo, in.dir.file("photo-link.png"), in.dir.file("photo-link.png")},
        {in.photo, in.dir.file("photo-hard.png"), in.dir.file("photo-hard.png")},
        {in.dir.file("photo-link.png"), in.photo, in.photo},
        {in.video, in.dir.file("clip-link.mp4"), in.dir.file("clip-link.mp4")},
        {in.video, in.dir.file("clip-hard.mp4"), in.dir.file("clip-hard.mp4")},
        {in.dir.file("clip-hard.mp4"), in.video, in.video},
        // A sequence onto itself, and a directory whose frames the output's names would replace.
        {in.dir.file("frames/%d.png"), in.dir.file("frames/%d.png"), in.dir.file("frames/0.png")},
        {in.dir.file("frames"), in.dir.file("frames/%06d.png"), in.dir.file("frames/000001.png")},
        {in.dir.file("frames/1.png"), in.dir.file("frames/%d.png"), in.dir.file("frames/1.png")},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.input + " -> " + c.output + ", " + mode.name);
      const std::set<std::string> before = files_in(dir);
      const std::string photo_bytes = read_bytes(in.photo), video_bytes = read_bytes(in.video);
      Ending ending = cli_testing::run_tool({{"heatmap", c.input, "-o", c.output}, mode.env});
      EXPECT_EQ(ending.exit_code, 2);
      const std::vector<std::string> lines = lines_of(ending.err);
      ASSERT_EQ(lines.size(), 1u) << ending.err;
      EXPECT_TRUE(std::regex_search(
          lines[0], std::regex("^lumiscope: cannot write " + c.refused + ": it is the input ")))
          << lines[0];
      EXPECT_EQ(files_in(dir), before);
      EXPECT_EQ(read_bytes(in.photo), photo_bytes);
      EXPECT_EQ(read_bytes(in.video), video_bytes);
    }
  }
}

TEST(CliOutput, AnExistingOutputIsReplacedInOneStepOrWithNoClobberKept) {
  for (const WriteMode &mode : write_modes) {
    SCOPED_TRACE(mode.name);
    Inputs in;
    TempDir out;
    const std::string image = out.write("heat.png", "an earlier output");
    const std::string link = out.file("link.png");
    fs::create_symlink(image, link);
    fs::create_directory(out.file("frames"));
    const std::string frame = out.write("frames/000003.png", "an earlier frame");

    for (const std::string flag : {"-n", "--no-clobber"}) {
      struct Case {
        std::string input, output, refused;
      } cases[] = {
          {in.photo, image, image},
          {in.photo, link, link},  // the link is what would be replaced
          {in.video, out.file("frames") + "/", frame},
      };
      for (const Case &c : cases) {
        SCOPED_TRACE(flag + " " + c.output);
        const std::set<std::string> before = files_in(out.path());
        Ending ending =
            cli_testing::run_tool({{"heatmap", c.input, "-o", c.output, flag}, mode.env});
        EXPECT_EQ(ending.exit_code, 2);
        EXPECT_EQ(lines_of(ending.err),
                  std::vector<std::string>{"lumiscope: cannot write " + c.refused +
                                           ": it already exists (--no-clobber)"});
        EXPECT_EQ(files_in(out.path()), before);
        EXPECT_EQ(read_bytes(image), "an earlier output");
        EXPECT_EQ(read_bytes(frame), "an earlier frame");
      }
    }
    // A new output is written under -n.
    Ending fresh =
        cli_testing::run_tool({{"heatmap", in.photo, "-o", out.file("new.png"), "-n"}, mode.env});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_FALSE(cv::imread(out.file("new.png")).empty());

    // Without -n the output replaces the file, and a link is replaced rather than followed.
    for (const std::string &output : {image, link}) {
      Ending ending = cli_testing::run_tool({{"heatmap", in.photo, "-o", output}, mode.env});
      EXPECT_EQ(ending.exit_code, 0) << ending.err;
      EXPECT_EQ(cv::imread(output).size(), cv::Size(320, 240));
    }
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(files_in(out.path()), (std::set<std::string>{"frames", "frames/000003.png",
                                                           "heat.png", "link.png", "new.png"}));
  }
}

// The files a process has open in a directory, from /proc.
std::vector<std::string> open_files_in(pid_t pid, const std::string &dir) {
  std::vector<std::string> open;
  std::error_code error;
  for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (target.rfind(dir + "/", 0) == 0) open.push_back(target);
  }
  return open;
}

TEST(CliOutput, SignalsLeaveNoPartialOutput) {
  TempDir in;
  const std::string input = in.file("long.mp4");
  cli_testing::make_video(input, 200, {160, 120}, {"-c:v", "mpeg4"});
  for (const WriteMode &mode : write_modes) {
    struct Case {
      int signal;
      std::string output;
    } cases[] = {
        {SIGTERM, "out.mp4"}, {SIGHUP, "out.avi"}, {SIGTERM, "frames/"}, {SIGINT, "out.mkv"}};
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(sigabbrev_np(c.signal)) + " during " + c.output + ", " + mode.name);
      TempDir dir;
      Child child(
          {{"heatmap", input, "-o", dir.file(c.output), "--threads", "1", "--verbose"}, mode.env});
      // Some frames are written by then (one thread, at most two frames in flight): the output
      // is under way, as a temporary or as an unnamed file the tool has open.
      ASSERT_TRUE(child.wait_for_lines("Count accepted/rejected windows", 4));
      EXPECT_TRUE(!files_in(dir.path()).empty() || !open_files_in(child.pid(), dir.path()).empty());
      child.send(c.signal);
      Ending ending = child.wait();
      if (c.signal == SIGINT) {
        // A first Ctrl-C stops at the next frame.
        EXPECT_EQ(ending.exit_code, 130) << ending.err;
        EXPECT_NE(ending.err.find("lumiscope: interrupted; nothing was written"), std::string::npos)
            << ending.err;
      } else {
        EXPECT_EQ(ending.signal, c.signal) << ending.err;
      }
      EXPECT_TRUE(files_in(dir.path()).empty()) << *files_in(dir.path()).begin();
    }
  }
}

TEST(CliOutput, SigpipeOnStandardErrorLeavesNoPartialOutput) {
  Inputs in;
  for (const WriteMode &mode : write_modes) {
    // As `lumiscope ... --verbose 2>&1 | head -1`: standard error closes after the first line.
    for (const std::string &input : {large_photo_path, in.video}) {
      SCOPED_TRACE(input + ", " + mode.name);
      TempDir dir;
      const std::string output = dir.file(input == in.video ? "out.mp4" : "out.png");
      Child child({{"heatmap", input, "-o", output, "--min-face-factor", "20", "--threads", "1",
                    "--verbose"},
                   mode.env});
      ASSERT_TRUE(child.wait_for_lines("[info"));
      child.close_stderr();
      Ending ending = child.wait();
      EXPECT_EQ(ending.signal, SIGPIPE);
      EXPECT_TRUE(files_in(dir.path()).empty()) << *files_in(dir.path()).begin();
    }
  }
}

TEST(CliOutput, SigkillDuringAVideoLeavesNothingWhereFilesCanBeUnnamed) {
  TempDir dir;
  if (!cli_testing::has_unnamed_files(dir.path())) {
    GTEST_SKIP() << "the file system of " << dir.path()
                 << " has no unnamed files (O_TMPFILE): there the tool writes under a temporary "
                    "name, which SIGKILL gives it no chance to remove";
  }
  cli_testing::make_video(dir.file("long.mp4"), 200, {160, 120}, {"-c:v", "mpeg4"});
  for (const std::string output : {"out.mp4", "out.mkv"}) {
    SCOPED_TRACE(output);
    TempDir out;
    Child child(
        {{"heatmap", dir.file("long.mp4"), "-o", out.file(output), "--threads", "1", "--verbose"}});
    ASSERT_TRUE(child.wait_for_lines("Count accepted/rejected windows", 4));
    // Mid-video: the output is open in its directory, under no name.
    EXPECT_EQ(open_files_in(child.pid(), out.path()).size(), 1u);
    EXPECT_TRUE(files_in(out.path()).empty());
    child.send(SIGKILL);
    EXPECT_EQ(child.wait().signal, SIGKILL);
    EXPECT_TRUE(files_in(out.path()).empty()) << *files_in(out.path()).begin();
  }
}

TEST(CliOutput, AFirstCtrlCCancelsTheScanOfOneImage) {
  for (const WriteMode &mode : write_modes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    // A scan of several seconds on one thread, made of 28 passes that each log as they end.
    Child child({{"heatmap", large_photo_path, "-o", dir.file("out.png"), "--min-face-factor",
                  "200", "--threads", "1", "--verbose"},
                 mode.env});
    ASSERT_TRUE(child.wait_for_lines("Window size"));
    child.send(SIGINT);
    Ending ending = child.wait();
    EXPECT_EQ(ending.exit_code, 130) << ending.err;
    EXPECT_NE(ending.err.find("lumiscope: interrupted; nothing was written"), std::string::npos)
        << ending.err;
    EXPECT_EQ(ending.err.find("wrote"), std::string::npos) << ending.err;
    // The library stopped within the pass under way, or at the latest in the next one, which
    // may have begun between two of its progress calls. Scanned to its end, the image would log
    // its 20 or more remaining passes after the notice.
    const std::size_t notice = ending.err.find("lumiscope: interrupted; stopping");
    ASSERT_NE(notice, std::string::npos) << ending.err;
    int passes_after = 0;
    for (const std::string &line : lines_of(ending.err.substr(notice))) {
      passes_after += line.find("Window size") != std::string::npos;
    }
    EXPECT_LE(passes_after, 1) << ending.err;
    EXPECT_TRUE(files_in(dir.path()).empty()) << *files_in(dir.path()).begin();
  }
}

TEST(CliOutput, ASequenceReplacesAnEarlierOneWholeAndIsNeverWrittenAmongItsInput) {
  Inputs in;
  TempDir out;
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), "heatmap");
    args.insert(args.end(), {"--min-face-factor", "4", "-q"});
    return cli_testing::run_tool({args});
  };
  // 12 frames, then 3 over them: the directory holds the 3 alone, beside a file of its own.
  const std::string frames = out.file("frames");
  ASSERT_EQ(run({in.video, "-o", frames + "/"}).exit_code, 0);
  out.write("frames/notes.txt", "kept");
  out.write("frames/1.png", "another naming, kept");
  Ending second = run({in.photo, "-o", frames + "/"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(files_in(frames), (std::set<std::string>{"000000.png", "1.png", "notes.txt"}));
  EXPECT_EQ(cv::imread(frames + "/000000.png").size(), cv::Size(320, 240));
  ASSERT_EQ(run({in.video, "-o", out.file("p%02d.png"), "--frames", "5"}).exit_code, 0);
  ASSERT_EQ(run({in.video, "-o", out.file("p%02d.png"), "--frames", "2"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(out.file("p01.png")));
  EXPECT_FALSE(fs::exists(out.file("p02.png")));

  // Into the directory the frames are read from, by any name of it: refused before anything is
  // read, the directory as it was.
  fs::create_directory(in.dir.file("seq"));
  for (int i = 1; i <= 3; ++i)
    fs::copy_file(photo_path, in.dir.file("seq/" + std::to_string(i) + ".png"));
  fs::create_directory_symlink(in.dir.file("seq"), in.dir.file("seq-link"));
  for (const auto &[input, output] : std::vector<std::pair<std::string, std::string>>{
           {in.dir.file("seq"), in.dir.file("seq") + "/"},
           {in.dir.file("seq"), in.dir.file("seq-link/f%03d.png")},
           {in.dir.file("seq/%d.png"), in.dir.file("seq") + "/"}}) {
    SCOPED_TRACE(input + " -> " + output);
    const std::set<std::string> before = files_in(in.dir.path());
    Ending ending = run({input, "-o", output});
    EXPECT_EQ(ending.exit_code, 2);
    EXPECT_EQ(lines_of(ending.err),
              std::vector<std::string>{"lumiscope: cannot write " + output +
                                       ": its directory is the input's, " + in.dir.file("seq") +
                                       "; give another output directory"});
    EXPECT_EQ(files_in(in.dir.path()), before);
  }
}

TEST(CliOutput, ANewOutputDirectoryIsMadeWithItsParentsOnlyWhenTheFramesAreWhole) {
  Inputs in;
  for (const WriteMode &mode : write_modes) {
    SCOPED_TRACE(mode.name);
    TempDir out;
    for (const std::string output : {"a/b/c/", "d/e/%03d.png"}) {
      Ending ending = cli_testing::run_tool(
          {{"heatmap", in.video, "-o", out.file(output), "--frames", "2", "-q"}, mode.env});
      EXPECT_EQ(ending.exit_code, 0) << ending.err;
    }
    EXPECT_EQ(files_in(out.path()),
              (std::set<std::string>{"a", "a/b", "a/b/c", "a/b/c/000000.png", "a/b/c/000001.png",
                                     "d", "d/e", "d/e/000.png", "d/e/001.png"}));
    // A run that fails part way makes none of them.
    TempDir failing;
    Launch launch{{"heatmap", in.video, "-o", failing.file("x/y/"), "--min-face-factor", "4"},
                  mode.env};
    launch.file_size_limit = 2048;
    Ending ending = cli_testing::run_tool(launch);
    EXPECT_EQ(ending.exit_code, 2) << ending.err;
    EXPECT_TRUE(files_in(failing.path()).empty()) << *files_in(failing.path()).begin();
  }
}

}  // namespace
}  // namespace lumiscope
