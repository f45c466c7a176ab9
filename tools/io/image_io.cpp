/*
 * Loads an image file whole and decodes it from memory, and encodes images to bytes in memory.
 * read_image first asks libjpeg about damage when the bytes look like a JPEG, then lets OpenCV
 * decode them with standard error diverted. Exceptions from OpenCV are turned into Failure, so
 * callers meet a single kind of error. The messages_shown flag is shared by the whole process and
 * is looked at when a decode begins.
 */
#include "io/image_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "base/failure.hpp"
#include "io/jpeg_check.hpp"

namespace lumiscope::tool {
namespace {

bool messages_shown = false;

// Sends standard error to /dev/null while it lives, unless decoder messages are shown. Only the
// main thread decodes, and no other thread writes to standard error unless they are shown.
class QuietStderr {
 public:
  QuietStderr() {
    if (messages_shown) return;
    // Text already buffered belongs on the real standard error, so it goes out before the switch.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a saved descriptor there would be no way back, so nothing is diverted when dup
    // failed.
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    // Flushed while /dev/null is still in place, or buffered decoder text would appear after the
    // restore.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same descriptor a second time.
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  int saved_ = -1;
};

std::vector<unsigned char> read_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot read " + path + ": " + std::strerror(errno));
  std::vector<unsigned char> bytes;
  unsigned char buffer[1 << 16];
  for (;;) {
    const ssize_t size = ::read(fd, buffer, sizeof buffer);
    if (size == 0) break;
    if (size < 0) {
      // A signal arrived before any byte did; the read is simply tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is kept for the message.
      const int error = errno;
      ::close(fd);
      throw Failure("cannot read " + path + ": " + std::strerror(error));
    }
    bytes.insert(bytes.end(), buffer, buffer + size);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

DecodedImage read_image(const std::string &path) {
  const std::vector<unsigned char> bytes = read_file(path);
  DecodedImage image;
  if (looks_like_jpeg(bytes.data(), bytes.size())) {
    image.damage = jpeg_damage(bytes.data(), bytes.size()).value_or("");
  }
  {
    // The inner scope puts standard error back before the Failure below can be thrown.
    QuietStderr quiet;
    try {
      // A failed decode either throws or gives an empty image; both end at the empty check below.
      image.bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception &) {
    }
  }
  if (image.bgr.empty()) throw Failure("cannot read " + path + ": the image cannot be decoded");
  return image;
}

std::vector<unsigned char> encode_image(const cv::Mat &bgr, const std::string &kind,
                                        const std::string &name) {
  const std::string extension = extension_of(kind);
  std::vector<unsigned char> bytes;
  bool ok = false;
  try {
    ok = cv::imencode(extension, bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
  } catch (const cv::Exception &) {
  }
  if (!ok) throw Failure("cannot write " + name + ": the image encoder failed");
  return bytes;
}

bool is_image_name(const std::string &kind) {
  const std::string extension = extension_of(kind);
  return !extension.empty() && cv::haveImageWriter("image" + extension);
}

std::string extension_of(const std::string &name) {
  // Whichever of dot and slash comes last decides: "out/a.png" gives ".png", while "v1.2/frame"
  // stops at the slash and gives nothing.
  const std::size_t dot = name.find_last_of("./");
  return dot != std::string::npos && name[dot] == '.' ? name.substr(dot) : "";
}

void show_decoder_messages(bool shown) { messages_shown = shown; }
bool decoder_messages_shown() { return messages_shown; }

}  // namespace lumiscope::tool
