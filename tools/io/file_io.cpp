/*
 * Hands a muxer's output to a file descriptor through an AVIOContext. FFmpeg calls write_packet()
 * and seek() with this object as opaque; they return error codes and keep errno in errno_, from
 * which fail() later builds the more exact message. Call flush() after the last write, as data may
 * still be buffered.
 */
#include "io/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/failure.hpp"

namespace lumiscope::tool {
namespace {

constexpr int io_buffer_size = 1 << 16;

}  // namespace

FileIo::FileIo(OutputFile &file) : file_(file) {
  auto *buffer = static_cast<unsigned char *>(av_malloc(io_buffer_size));
  if (!buffer) fail(AVERROR(ENOMEM));
  io_.reset(avio_alloc_context(buffer, io_buffer_size, 1, this, nullptr, write_packet, seek));
  if (!io_) {
    // No context took ownership of the buffer, so it is freed here.
    av_free(buffer);
    fail(AVERROR(ENOMEM));
  }
  // A pipe: the muxers that would go back to fill in sizes and indexes write as they go instead.
  seekable_ = ::lseek(file_.fd(), 0, SEEK_CUR) >= 0;
  if (!seekable_) io_->seekable = 0;
}

void FileIo::fail(int error) const {
  if (errno_ != 0) file_.fail(errno_);
  throw Failure("cannot write " + file_.path() + ": " + av_error_text(error));
}

void FileIo::flush() {
  avio_flush(io_.get());
  if (io_->error < 0) fail(io_->error);
}

int FileIo::write_packet(void *opaque, std::uint8_t *data, int size) {
  auto *io = static_cast<FileIo *>(opaque);
  // write() may take only part of the data, so the rest is offered again.
  for (int done = 0; done < size;) {
    const ssize_t written = ::write(io->file_.fd(), data + done, size - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      io->errno_ = errno;
      return AVERROR(errno);
    }
    done += static_cast<int>(written);
  }
  return size;
}

std::int64_t FileIo::seek(void *opaque, std::int64_t offset, int whence) {
  auto *io = static_cast<FileIo *>(opaque);
  const int fd = io->file_.fd();
  if (whence == AVSEEK_SIZE) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return AVERROR(errno);
    return status.st_size;
  }
  // AVSEEK_FORCE is FFmpeg's own flag, which lseek() does not know.
  const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  if (position < 0) {
    io->errno_ = errno;
    return AVERROR(errno);
  }
  return position;
}

}  // namespace lumiscope::tool
