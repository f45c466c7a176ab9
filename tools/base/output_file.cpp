/*
 * Carries one output from creation to its final name, through a single descriptor that write()
 * fills and, for a file, commit() closes. The constructor picks one of three routes: standard
 * output, an unnamed file, or a named temporary when unnamed files are turned off or unsupported.
 * For a file, whether temp_path_ is empty tells commit() and the destructor which route was taken.
 * System errors become a Failure that names the target, not the temporary.
 */
#include "base/output_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/failure.hpp"

namespace lumiscope::tool {
namespace {

bool unnamed_files_allowed() { return std::getenv("LUMISCOPE_TEMP_NAMES") == nullptr; }

// Gives an unnamed file a name: directly where the process may (CAP_DAC_READ_SEARCH), else
// through its /proc entry. Returns 0 or an error number.
int link_descriptor(int fd, const std::string &to) {
  if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // An existing name would stop the /proc route too, and link_unnamed() needs this error to choose
  // between refusing and replacing.
  if (errno == EEXIST) return errno;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace

Failure write_failure(const std::string &path, int error) {
  return Failure("cannot write " + display_name(path) + ": " + std::strerror(error));
}

bool is_standard_stream(const std::string &path) { return path == "-"; }

std::string display_name(const std::string &path) {
  return is_standard_stream(path) ? "standard output" : path;
}

std::string exists_message(const std::string &path) {
  return "cannot write " + path + ": it already exists (--no-clobber)";
}

std::string directory_of(const std::string &path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::string hidden_temp_name(const std::string &dir, const std::string &suffix) {
  static std::mt19937_64 random{std::random_device{}()};
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".lumiscope-";
  // sizeof counts the terminating zero, so 63 - 1 gives indexes 0 to 61, the 62 letters and
  // digits.
  for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
  return (std::filesystem::path(dir) / (name + suffix)).string();
}

OutputFile::OutputFile(std::string path, Existing existing)
    : path_(std::move(path)), existing_(existing) {
  if (is_standard_stream(path_)) {
    fd_ = STDOUT_FILENO;
    standard_output_ = true;
    return;
  }
  const std::string dir = directory_of(path_);
  if (unnamed_files_allowed()) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    // Only these say that the file system (or the kernel) has no unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno);
  }
  const std::string suffix = "-" + std::filesystem::path(path_).filename().string();
  // Only EEXIST leads to another name; attempts 0 to 10 make eleven tries before the error is
  // thrown.
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string temp = hidden_temp_name(dir, suffix);
    // Registered before the file exists, so a signal right after open() finds the name; assigning
    // also releases the slot of the previous attempt.
    temp_registration_ = RemoveOnSignal(temp, RemoveOnSignal::Kind::File);
    fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_path_ = std::move(temp);
    } else if (errno != EEXIST || attempt == 10) {
      fail(errno);
    }
  }
}

OutputFile::~OutputFile() {
  if (standard_output_) return;
  // After a successful commit fd_ is -1 and temp_path_ is empty, so nothing happens here; after a
  // failed one, whatever is left is closed and unlinked.
  if (fd_ >= 0) ::close(fd_);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void OutputFile::fail(int error) const { throw write_failure(path_, error); }

void OutputFile::write(const void *data, std::size_t size) {
  const char *bytes = static_cast<const char *>(data);
  // write() may take only part: if 60 of 100 bytes go out, the pointer moves on by 60 and 40
  // remain.
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void OutputFile::commit() {
  if (standard_output_) return;  // written as it came
  // Synced before the file gets its final name, so a write error that surfaces late stops the
  // commit while an old target is still untouched.
  if (::fsync(fd_) != 0) fail(errno);
  if (temp_path_.empty()) {
    link_unnamed();
    const int fd = fd_;
    // Cleared before close(), since Linux gives up the descriptor even when close() fails and the
    // destructor must not close it twice.
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(path_.c_str());
      fail(error);
    }
    return;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  move_into_place(temp_path_, path_, existing_);
  // Cleared only after the move: if that throws, the destructor still unlinks the temporary.
  temp_path_.clear();
  temp_registration_.release();
}

void OutputFile::link_unnamed() {
  int error = link_descriptor(fd_, path_);
  if (error == 0) return;
  if (error != EEXIST) fail(error);
  if (existing_ == Existing::Refuse) throw Failure(exists_message(path_));
  // Replacing: a name of its own first, then renamed over the old file in one step.
  const std::string suffix = "-" + std::filesystem::path(path_).filename().string();
  for (int attempt = 0;; ++attempt) {
    const std::string temp = hidden_temp_name(directory_of(path_), suffix);
    RemoveOnSignal registration(temp, RemoveOnSignal::Kind::File);
    error = link_descriptor(fd_, temp);
    if (error == EEXIST && attempt < 10) continue;
    if (error != 0) fail(error);
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
      error = errno;
      ::unlink(temp.c_str());
      fail(error);
    }
    return;
  }
}

void move_into_place(const std::string &from, const std::string &to, Existing existing) {
  if (existing == Existing::Replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw write_failure(to, errno);
    return;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw Failure(exists_message(to));
  if (errno != EINVAL && errno != ENOSYS) throw write_failure(to, errno);
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just as well.
  struct stat status;
  // Hard links cannot be made to directories, so a directory takes a check and a rename instead.
  if (::lstat(from.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    if (::lstat(to.c_str(), &status) == 0) throw Failure(exists_message(to));
    if (::rename(from.c_str(), to.c_str()) != 0) throw write_failure(to, errno);
    return;
  }
  // link() leaves both names on the same file; the unlink below drops the old one.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) throw Failure(exists_message(to));
    throw write_failure(to, errno);
  }
  ::unlink(from.c_str());
}

}  // namespace lumiscope::tool
