// Video files and pipes (/dev/stdin), read through FFmpeg's libavformat and libavcodec.
//
// Every frame the stream holds is decoded, the decoder's delayed frames too. What is lost is
// reported when the stream ends: fewer frames than the container declares, frames the decoder
// could not decode whole, a read error that ended the stream early.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "av_support.hpp"
#include "frame_source.hpp"

namespace lumiscope::tool {

class VideoReader final : public FrameSource {
 public:
  // Throws Failure when the file is not a video (or an image through a pipe) that decodes.
  explicit VideoReader(const std::string &path);
  VideoReader(const VideoReader &) = delete;
  VideoReader &operator=(const VideoReader &) = delete;

  bool read(cv::Mat &bgr) override;
  // An image through a pipe is one frame, not a video.
  bool is_video() const override { return !single_image_; }
  long frame_count() const override;
  double fps() const override { return fps_; }

 private:
  bool decode_next(cv::Mat &bgr);
  void convert(const AVFrame &frame, cv::Mat &bgr);
  void report_losses();
  [[noreturn]] void refuse(int error) const;

  std::string path_;
  std::unique_ptr<AVFormatContext, InputFormatClose> format_;
  AVStream *stream_ = nullptr;
  std::unique_ptr<AVCodecContext, CodecContextFree> decoder_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<SwsContext, ScaleContextFree> scaler_;
  int clockwise_degrees_ = 0;  // the display rotation the container asks for
  bool single_image_ = false;
  double fps_ = 0;
  long declared_frames_ = -1;   // what the container says it holds
  long estimated_frames_ = -1;  // from its duration, when it does not say
  cv::Mat first_;
  bool draining_ = false, ended_ = false;
  long frames_ = 0, damaged_ = 0;
  int read_error_ = 0;        // what ended the stream, when not its end
  std::string image_damage_;  // libjpeg's word on a JPEG image through a pipe
};

}  // namespace lumiscope::tool
