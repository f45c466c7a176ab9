/*
 * Starts a child program with its standard input empty and its two output streams sent to files in
 * a temporary directory, waits for it to end, then reads the files back into the result. Files
 * rather than pipes let the parent wait first and read later, since a child cannot block on a full
 * pipe. The directory is removed when the run returns or throws.
 */
#include "support/run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace lumiscope::testing {

std::string read_text_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

RunResult run_program(const std::vector<std::string> &argv) {
  TempDir dir;
  std::string out_path = dir.file("stdout"), err_path = dir.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The pointers borrow the strings of `argv`, which outlive the spawn; the list must end in a
  // null pointer. args[0] is used as a path, without a search of PATH.
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  RunResult result;
  // One of the two applies: after a signal exit_code stays -1, after an exit signal stays 0.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_text_file(out_path);
  result.err = without_emulator_signal_line(read_text_file(err_path), result.signal);
  return result;
}

std::string without_emulator_signal_line(std::string err, int signal) {
  if (signal == 0) return err;
  // qemu's words: the guest's signal number and its description, then " - core dumped" when the
  // signal dumps core.
  static const std::regex line(
      R"(qemu: uncaught target signal ([0-9]+) \([^()\n]*\)( - core dumped)?\n$)");
  // The search starts before the final newline: in "ab\ncd\n" (size 6) it starts at 4, finds the
  // newline at 2 and gives 3. With no earlier newline, npos + 1 wraps to 0, the whole text.
  const std::size_t start = err.empty() ? 0 : err.rfind('\n', err.size() - 2) + 1;
  std::smatch match;
  const std::string last = err.substr(start);
  if (std::regex_match(last, match, line) && match[1] == std::to_string(signal)) err.erase(start);
  return err;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "lumiscope-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &contents) const {
  std::string path = file(name);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::string host_program() { return LUMISCOPE_HOST_PROGRAM; }

}  // namespace lumiscope::testing
