// libavformat's writes into an OutputFile, through I/O callbacks of our own, so that a full disk
// or a file size limit is seen with its error number, the trailer (the index) included.
#pragma once

#include <memory>

#include "base/output_file.hpp"
#include "io/av_support.hpp"

namespace lumiscope::tool {

class FileIo {
 public:
  // Throws Failure when out of memory.
  explicit FileIo(OutputFile &file);
  FileIo(const FileIo &) = delete;
  FileIo &operator=(const FileIo &) = delete;

  // For a muxer's pb, with AVFMT_FLAG_CUSTOM_IO; not seekable when the file is a pipe.
  AVIOContext *context() const { return io_.get(); }
  bool seekable() const { return seekable_; }
  // Throws the Failure for a libavformat error: the file's error number when a write or seek of
  // the file caused it.
  [[noreturn]] void fail(int error) const;
  // Writes out what the context buffers; throws Failure when the file took less.
  void flush();

 private:
  static int write_packet(void *opaque, std::uint8_t *data, int size);
  static std::int64_t seek(void *opaque, std::int64_t offset, int whence);

  OutputFile &file_;
  std::unique_ptr<AVIOContext, IoContextFree> io_;
  bool seekable_ = true;
  int errno_ = 0;  // the error number of a failed write or seek of the file
};

}  // namespace lumiscope::tool
