// What the command-line tool's suites share: the tool run as a child process the way a shell runs
// it (with a file size limit, with signals, with pipes on standard input and standard error), and
// small videos made by FFmpeg's own command-line program, independently of the tool under test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run.hpp"

extern char **environ;

namespace lumiscope::cli_testing {

namespace fs = std::filesystem;

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every name in a directory, hidden ones too, recursively.
inline std::set<std::string> files_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

struct Launch {
  Launch(std::vector<std::string> args, std::vector<std::string> env = {})
      : args(std::move(args)), env(std::move(env)) {}

  std::vector<std::string> args;  // after the program's name
  std::vector<std::string> env;   // NAME=VALUE, added to this process's environment
  // RLIMIT_FSIZE in bytes, as a shell's `ulimit -f` sets it: SIGXFSZ keeps its default action
  // (ending the process) in the child, so the tool has to ignore it itself to see EFBIG.
  long file_size_limit = -1;
  bool stdin_pipe = false;  // standard input is a pipe fed with stdin_data, else /dev/null
  std::string stdin_data;
};

struct Ending {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string err;     // standard error, as far as it was read
};

// The tool as a child process, its standard error read through a pipe.
class Child {
 public:
  explicit Child(const Launch &launch) {
    // A test feeding a child that has gone gets EPIPE, not the end of the test program.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {LUMISCOPE_CLI_PROGRAM};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> args;
    for (std::string &arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> env_strings = launch.env;
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) env.push_back(*e);
    for (std::string &e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    int err_pipe[2], in_pipe[2] = {-1, -1};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (launch.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const long limit = launch.file_size_limit;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(in_pipe[0] >= 0 ? in_pipe[0] : null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      struct sigaction action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &action, nullptr);
      ::sigaction(SIGXFSZ, &action, nullptr);
      if (limit >= 0) {
        const struct rlimit size = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_FSIZE, &size);
      }
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(null);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    if (launch.stdin_pipe) {
      ::close(in_pipe[0]);
      feeder_ = std::thread([fd = in_pipe[1], data = launch.stdin_data] {
        for (std::size_t done = 0; done < data.size();) {
          const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
      });
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
    if (feeder_.joinable()) feeder_.join();
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard error until `count` lines containing text have come. False when it ends or
  // the time is up first.
  bool wait_for_lines(const std::string &text, int count = 1, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int seen = 0;
      for (const std::string &line : lines_of(complete_lines())) {
        if (line.find(text) != std::string::npos) ++seen;
      }
      if (seen >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
  }
  void send(int signal) { ::kill(pid_, signal); }
  // Closes our end of its standard error: its next write there meets SIGPIPE.
  void close_stderr() {
    ::close(err_fd_);
    err_fd_ = -1;
  }
  // Reads standard error to its end and waits for the child to end.
  Ending wait(int timeout_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (err_fd_ >= 0 && std::chrono::steady_clock::now() < deadline && read_some(100)) {
    }
    Ending ending;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the tool did not end in " << timeout_ms << " ms";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    if (err_fd_ >= 0) {
      while (read_some(0)) {
      }
    }
    if (WIFEXITED(status)) ending.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
    ending.err = err_;
    return ending;
  }

 private:
  std::string complete_lines() const { return err_.substr(0, err_.rfind('\n') + 1); }
  // False at the end of standard error.
  bool read_some(int timeout_ms) {
    if (err_fd_ < 0) return false;
    pollfd fd = {err_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready <= 0) return ready == 0 && timeout_ms > 0;
    char buffer[4096];
    const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    err_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string err_;
  std::thread feeder_;
};

inline Ending run_tool(const Launch &launch) { return Child(launch).wait(); }

// A video of FFmpeg's test pattern (a moving picture with a frame counter), written by FFmpeg's
// command-line program with the given output options (codec, muxer flags).
inline void make_video(const std::string &path, int frames, cv::Size size,
                       const std::vector<std::string> &options) {
  std::vector<std::string> args = {
      LUMISCOPE_FFMPEG_PROGRAM,
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc=rate=25:size=" + std::to_string(size.width) + "x" + std::to_string(size.height),
      "-frames:v",
      std::to_string(frames)};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path);
  const testing::RunResult made = testing::run_program(args);
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

// A video of FFmpeg's test pattern with a tone as its sound, both 2 s long (50 frames at 25
// per second), the sound encoded with audio_options ("-c:a", "aac").
inline void make_video_with_sound(const std::string &path, cv::Size size,
                                  const std::vector<std::string> &video_options,
                                  const std::vector<std::string> &audio_options) {
  std::vector<std::string> args = {
      LUMISCOPE_FFMPEG_PROGRAM,
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc=rate=25:size=" + std::to_string(size.width) + "x" + std::to_string(size.height),
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=440:sample_rate=44100",
      "-t",
      "2"};
  args.insert(args.end(), video_options.begin(), video_options.end());
  args.insert(args.end(), audio_options.begin(), audio_options.end());
  args.push_back(path);
  const testing::RunResult made = testing::run_program(args);
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

// What ffprobe says of a file's first audio stream: its codec ("aac", empty without audio) and
// the time its packets span in seconds.
struct AudioProbe {
  std::string codec;
  double seconds = 0;
};

inline AudioProbe probe_audio(const std::string &path) {
  const std::string ffmpeg = LUMISCOPE_FFMPEG_PROGRAM;
  const std::string ffprobe = ffmpeg.substr(0, ffmpeg.rfind("ffmpeg")) + "ffprobe";
  AudioProbe probe;
  const testing::RunResult streams = testing::run_program(
      {ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
       "-of", "default=noprint_wrappers=1:nokey=1", path});
  EXPECT_EQ(streams.exit_code, 0) << path << ": " << streams.err;
  const std::vector<std::string> names = lines_of(streams.out);
  if (names.empty()) return probe;
  probe.codec = names[0];
  const testing::RunResult packets =
      testing::run_program({ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "packet=pts_time,duration_time", "-of", "csv=p=0", path});
  double first = 1e9, end = -1e9;
  for (const std::string &line : lines_of(packets.out)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double start = std::stod(line.substr(0, comma));
    first = std::min(first, start);
    end = std::max(end, start + std::stod(line.substr(comma + 1)));
  }
  probe.seconds = end - first;
  return probe;
}

// The checksums of the audio packets' data in a file, in order: equal lists are the same sound,
// copied packet for packet (how a container marks an encoder's priming is not compared).
inline std::vector<std::string> audio_packet_sums(const std::string &path) {
  const std::string ffmpeg = LUMISCOPE_FFMPEG_PROGRAM;
  const std::string ffprobe = ffmpeg.substr(0, ffmpeg.rfind("ffmpeg")) + "ffprobe";
  const testing::RunResult run = testing::run_program(
      {ffprobe, "-v", "error", "-select_streams", "a:0", "-show_data_hash", "MD5", "-show_entries",
       "packet=data_hash", "-of", "default=noprint_wrappers=1:nokey=1", path});
  EXPECT_EQ(run.exit_code, 0) << path << ": " << run.err;
  std::vector<std::string> sums;
  for (const std::string &line : lines_of(run.out)) {
    if (line.rfind("MD5:", 0) == 0) sums.push_back(line);
  }
  return sums;
}

// What OpenCV (not the tool) reads in a video file: its frame count by decoding, and frame size.
struct VideoFacts {
  int frames = 0;
  cv::Size size;
};

inline VideoFacts read_video_facts(const std::string &path) {
  VideoFacts facts;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  for (cv::Mat frame; capture.read(frame); ++facts.frames) facts.size = frame.size();
  return facts;
}

// What FFmpeg's ffprobe (beside ffmpeg, independent of the tool) says of a video's first video
// stream, its frames counted by decoding them all.
struct Probe {
  std::string codec, pix_fmt, frame_rate;  // "h264", "yuv420p", "30000/1001"
  cv::Size size;
  int frames = -1;
};

inline Probe probe_video(const std::string &path) {
  const std::string ffmpeg = LUMISCOPE_FFMPEG_PROGRAM;
  const std::string ffprobe = ffmpeg.substr(0, ffmpeg.rfind("ffmpeg")) + "ffprobe";
  const testing::RunResult run = testing::run_program(
      {ffprobe, "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_read_frames", "-of",
       "default=noprint_wrappers=1", path});
  EXPECT_EQ(run.exit_code, 0) << path << ": " << run.err;
  Probe probe;
  for (const std::string &line : lines_of(run.out)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "codec_name") probe.codec = value;
    if (key == "pix_fmt") probe.pix_fmt = value;
    if (key == "r_frame_rate") probe.frame_rate = value;
    if (key == "width") probe.size.width = std::stoi(value);
    if (key == "height") probe.size.height = std::stoi(value);
    if (key == "nb_read_frames" && value != "N/A") probe.frames = std::stoi(value);
  }
  return probe;
}

// Runs the tool with these arguments and collects what it printed.
inline testing::RunResult lumiscope_cli(std::vector<std::string> args) {
  args.insert(args.begin(), LUMISCOPE_CLI_PROGRAM);
  return testing::run_program(args);
}

// Runs a shell command line (for pipes into and out of the tool); its standard error is kept.
inline testing::RunResult run_shell(const std::string &command) {
  return testing::run_program({"/bin/sh", "-c", command});
}

// Whether the file system of dir has unnamed files (O_TMPFILE).
inline bool has_unnamed_files(const std::string &dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace lumiscope::cli_testing
