// Output files that appear whole or not at all.
//
// An OutputFile is written into an unnamed file in its target's directory (O_TMPFILE) where the
// file system allows it, and linked into place by commit() once it is complete and synced: until
// then it has no name, so not even SIGKILL can leave a partial file behind. Elsewhere it is written
// under a hidden temporary name beside the target (".lumiscope-XXXXXX-NAME"), which the signal
// handlers remove (signals.hpp) and commit() renames into place. Replacing an existing file is
// atomic either way (a rename over it); with Existing::Refuse an existing file is never replaced.
//
// The path "-" is standard output, written as the frames come: a pipe has no later.
//
// Setting LUMISCOPE_TEMP_NAMES in the environment makes every output take the named way, so that
// the tests can exercise it on file systems that have unnamed files.
#pragma once

#include <cstddef>
#include <string>

#include "base/signals.hpp"

namespace lumiscope::tool {

enum class Existing { Replace, Refuse };

class OutputFile {
 public:
  // Throws Failure ("cannot write PATH: ...") when nothing can be created beside path.
  OutputFile(std::string path, Existing existing);
  // Without commit(), removes everything written.
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return path_; }
  int fd() const { return fd_; }

  // Writes all of data, or throws Failure naming the output and the cause.
  void write(const void *data, std::size_t size);
  // Throws the Failure for an error number met while writing this output.
  [[noreturn]] void fail(int error) const;
  // Syncs the file to its storage and puts it in place.
  void commit();

 private:
  void link_unnamed();

  std::string path_;
  Existing existing_;
  int fd_ = -1;
  std::string temp_path_;  // empty for an unnamed file
  bool standard_output_ = false;
  RemoveOnSignal temp_registration_;
};

// Renames a finished file or directory to its final name in the same file system, replacing what
// is there or, with Existing::Refuse, not. Throws Failure naming `to`.
void move_into_place(const std::string &from, const std::string &to, Existing existing);

// A hidden name in dir for a temporary: DIR/.lumiscope-XXXXXX followed by suffix, with six
// random letters and digits. Not created.
std::string hidden_temp_name(const std::string &dir, const std::string &suffix);

// Whether a path is "-", standard input or output.
bool is_standard_stream(const std::string &path);
// How messages name a path: "standard output" for "-".
std::string display_name(const std::string &path);

// The message for an output that exists under --no-clobber.
std::string exists_message(const std::string &path);

// The directory a path is in: "." for a bare file name.
std::string directory_of(const std::string &path);

}  // namespace lumiscope::tool
