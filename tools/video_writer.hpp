// Video files written through FFmpeg's libavformat and libavcodec into an OutputFile, every
// error checked: each write of the container goes through our own I/O callbacks, so a full disk
// or a file size limit is seen with its error number, the trailer (the index) included.
//
// .mp4, .m4v, .mov and .mkv hold H.264 (libx264; MPEG-4 part 2 where FFmpeg has no libx264),
// .avi holds Motion JPEG. H.264's 4:2:0 frames need an even width and height: odd ones are
// written one column or row smaller, which start() returns for the caller to report.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "av_support.hpp"
#include "output_file.hpp"

namespace lumiscope::tool {

class VideoWriter {
 public:
  // Whether files named as path is are videos we write.
  static bool writes(const std::string &path);

  // The container is chosen by file.path()'s extension; fps is the frame rate to declare.
  VideoWriter(OutputFile &file, double fps);
  VideoWriter(const VideoWriter &) = delete;
  VideoWriter &operator=(const VideoWriter &) = delete;

  // Sets up the encoder for frames of this size and writes the container's header. Returns the
  // size the frames are written at.
  cv::Size start(cv::Size frame_size);
  // The name of the codec ("H.264"), once started.
  const std::string &codec_name() const { return codec_name_; }
  // Encodes one 8-bit BGR frame of the size given to start(); its right column and bottom row
  // are left out when the written size is smaller.
  void write(const cv::Mat &bgr);
  // Encodes the frames the encoder holds back and writes the trailer.
  void finish();

 private:
  void encode(const AVFrame *frame);
  [[noreturn]] void fail(int error) const;
  static int write_packet(void *opaque, std::uint8_t *data, int size);
  static std::int64_t seek(void *opaque, std::int64_t offset, int whence);

  OutputFile &file_;
  double fps_;
  std::unique_ptr<AVIOContext, IoContextFree> io_;
  std::unique_ptr<AVFormatContext, OutputFormatFree> format_;  // freed first; io_ is ours
  AVStream *stream_ = nullptr;
  std::unique_ptr<AVCodecContext, CodecContextFree> encoder_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<SwsContext, ScaleContextFree> scaler_;
  std::string codec_name_;
  cv::Size written_size_;
  std::int64_t next_pts_ = 0;
  int io_errno_ = 0;  // the error number of a failed write or seek of the file
};

}  // namespace lumiscope::tool
