#include "base/dump.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/png.hpp"

namespace lumiscope {

bool write_png_replacing(const std::string &path, const RgbImage &image) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temporary = directory + ".lumiscope-XXXXXX";
  // mkstemp creates the file exclusively (O_EXCL), so nothing planted at its name is followed.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  fchmod(fd, 0644);
  close(fd);
  // The directory keeps others from replacing our new file (sticky /tmp), so reopening the
  // name we created opens that same file.
  if (!write_png_file(temporary, image) || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace lumiscope
