#include "base/dump.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/png.hpp"

namespace lumiscope {

bool write_png_replacing(const std::string &path, const RgbImage &image) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string temporary = directory + ".lumiscope-XXXXXX";
  // mkstemp creates and opens a new file exclusively: nothing planted at a name is followed.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  std::FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  const bool written = fchmod(fd, 0644) == 0 && write_png_file(file, image);
  const bool closed = std::fclose(file) == 0;
  // rename replaces the name itself, a symbolic link included, never its target.
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace lumiscope
