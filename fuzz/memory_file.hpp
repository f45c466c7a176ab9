// An anonymous in-memory file for inputs that the cascade reader must open by path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace lumiscope::fuzzing {

[[noreturn]] inline void system_failure(const char *what) {
  std::perror(what);
  std::abort();
}

// An anonymous in-memory file that the reader opens by path, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("lumiscope-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) system_failure("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;

  const std::string &write(std::span<const std::uint8_t> bytes) {
    if (ftruncate(fd_, 0) != 0) system_failure("ftruncate");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) system_failure("pwrite");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }
  const std::string &write(const std::string &text) {
    return write(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace lumiscope::fuzzing
