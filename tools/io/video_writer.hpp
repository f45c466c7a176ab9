// Video files written through FFmpeg's libavformat and libavcodec into an OutputFile, every
// error checked (file_io.hpp).
//
// .mp4, .m4v, .mov and .mkv hold H.264 (libx264; MPEG-4 part 2 where FFmpeg has no libx264),
// .webm VP9 (libvpx), .gif an animated GIF with a palette per frame (gif_palette.hpp), .avi
// Motion JPEG. H.264's 4:2:0 frames need an even width and height: odd ones are written one
// column or row smaller, which start() returns for the caller to report; VP9 takes odd sizes.
// Through a pipe, MP4 and MOV are written fragmented. The input's sound goes with the frames
// (audio_track.hpp); a GIF has none, which is said.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "base/output_file.hpp"
#include "io/av_support.hpp"
#include "io/file_io.hpp"

namespace lumiscope::tool {

class AudioTrack;

struct VideoSettings {
  double fps = 25;             // the frame rate to declare
  std::optional<int> crf;      // the encoder's constant-quality factor, H.264 and VP9 only
  std::optional<int> threads;  // the H.264 or VP9 encoder's threads, else its default
  // The input's sound, from the time of the first frame written (audio_track.hpp); not owned.
  AudioTrack *audio = nullptr;
};

class AudioOutput;
class GifPalette;
enum class Codec { H264, MotionJpeg, Vp9, Gif };

class VideoWriter {
 public:
  // Whether a file of this name or extension (".mkv") is a video we write.
  static bool writes(const std::string &kind);

  // The container is chosen by kind's extension. Throws Failure when settings do not apply.
  VideoWriter(OutputFile &file, const std::string &kind, const VideoSettings &settings);
  ~VideoWriter();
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
  void encode_paletted();
  [[noreturn]] void fail(int error) const;
  // The time of the frames written so far, in seconds.
  double written_seconds() const;

  OutputFile &file_;
  std::string kind_;
  VideoSettings settings_;
  Codec codec_{};
  bool mpeg4_ = false;    // H.264 asked for, MPEG-4 part 2 written
  bool seekable_ = true;  // false for a pipe
  std::unique_ptr<FileIo> io_;
  std::unique_ptr<AVFormatContext, OutputFormatFree> format_;  // freed first; io_ is ours
  AVStream *stream_ = nullptr;
  std::unique_ptr<AVCodecContext, CodecContextFree> encoder_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<SwsContext, ScaleContextFree> scaler_;
  std::unique_ptr<GifPalette> palette_;
  std::unique_ptr<AudioOutput> audio_;
  std::unique_ptr<AVFrame, FrameFree> paletted_;
  std::string codec_name_;
  cv::Size written_size_;
  std::int64_t next_pts_ = 0;
};

}  // namespace lumiscope::tool
