// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace lumiscope::testing {

struct RunResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it (SIGABRT for a fatal error)
  std::string out;     // standard output
  std::string err;     // standard error
};

// Standard error is what the program wrote: when it ran under qemu-user (the aarch64 suites) and
// a signal ended it, the line qemu adds for that signal is taken off the end.
RunResult run_program(const std::vector<std::string> &argv);

// `err` without its last line when that line is the one qemu-user prints as `signal` ends the
// program it runs ("qemu: uncaught target signal 6 (Aborted) - core dumped"); otherwise unchanged.
std::string without_emulator_signal_line(std::string err, int signal);

// A fresh directory under the system's temporary directory, removed with its contents when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes text to a file in the directory and returns its path.
  std::string write(const std::string &name, const std::string &contents) const;

 private:
  std::string path_;
};

std::string read_text_file(const std::string &path);

// The C host program (tests/host), which loads the library as a host process would.
std::string host_program();

}  // namespace lumiscope::testing
