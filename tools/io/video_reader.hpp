// Video files and pipes (/dev/stdin), read through FFmpeg's libavformat and libavcodec.
//
// Every frame the stream holds is decoded, the decoder's delayed frames too. What is lost is
// reported when the stream ends: fewer frames than the container declares, frames the decoder
// could not decode whole, a read error that ended the stream early.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "io/av_support.hpp"
#include "io/frame_source.hpp"

namespace lumiscope::tool {

// Whether a path names a camera (/dev/video0), read through libavdevice's v4l2 input.
bool is_camera_path(const std::string &path);

class VideoReader final : public FrameSource {
 public:
  // path: a file, "-" for standard input, or a camera. Throws Failure when it is not a video (or
  // an image through a pipe) that decodes; "no camera at PATH" for a camera that is not there.
  explicit VideoReader(const std::string &path);
  VideoReader(const VideoReader &) = delete;
  VideoReader &operator=(const VideoReader &) = delete;

  bool read(cv::Mat &bgr) override;
  // An image through a pipe is one frame, not a video.
  bool is_video() const override { return !single_image_; }
  long frame_count() const override;
  double fps() const override { return fps_; }
  // The kind of the input's container, for standard output without --format: images stay
  // images, Matroska, WebM, MP4, AVI and GIF stay themselves, any other stream becomes .mkv.
  std::string kind() const override;
  bool is_live() const override { return camera_; }
  double frame_time() const override { return delivered_time_; }
  bool has_audio() const override { return has_audio_; }
  // Frame-exact for files (video_seek.cpp): seeks to the key frame before it, then decodes up to
  // it, each frame on the way checked against the file's packet times.
  bool skip_to(long index) override;
  // The number of frames a file's packets hold, counted without decoding them; -1 for standard
  // input, cameras, and packets without times.
  long counted_frames() const;

 private:
  bool decode_next(cv::Mat &bgr);
  // The next decoded frame into frame_, not converted; false at the end.
  bool receive_frame();
  bool seek_and_check(const std::vector<std::int64_t> &times, long index);
  void decode_from_start(long index);
  void convert(const AVFrame &frame, cv::Mat &bgr);
  double seconds_of(const AVFrame &frame) const;
  void report_losses();
  [[noreturn]] void refuse(int error) const;

  std::string path_;  // as messages name it
  std::string file_;  // the file's path; empty for standard input and cameras
  bool camera_ = false;
  std::unique_ptr<AVFormatContext, InputFormatClose> format_;
  AVStream *stream_ = nullptr;
  std::unique_ptr<AVCodecContext, CodecContextFree> decoder_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<SwsContext, ScaleContextFree> scaler_;
  int clockwise_degrees_ = 0;  // the display rotation the container asks for
  bool single_image_ = false;
  bool has_audio_ = false;
  double fps_ = 0;
  long declared_frames_ = -1;   // what the container says it holds
  long estimated_frames_ = -1;  // from its duration, when it does not say
  cv::Mat first_;
  double first_time_ = 0, decoded_time_ = 0, delivered_time_ = 0;  // frame_time()s
  bool draining_ = false, ended_ = false;
  long frames_ = 0, damaged_ = 0;
  int read_error_ = 0;        // what ended the stream, when not its end
  std::string image_damage_;  // libjpeg's word on a JPEG image through a pipe
};

}  // namespace lumiscope::tool
