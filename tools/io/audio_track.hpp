// A video file's sound, carried into the video the tool writes.
//
// AudioTrack reads the input's audio stream through a demuxer of its own, so that seeking and
// reading the video (video_reader.hpp, video_seek.cpp) does not move it: it hands out the packets
// that start within the time of the frames written, their times counted from the first of them.
// A reading from the input's first frame also takes the packets before it (an AAC encoder's
// priming, shown by MP4's edit list); one from a later frame takes those that start at or after
// it, so that consecutive ranges of frames hold each packet once (the batch's segments, joined).
//
// AudioOutput puts it into a muxer: copied unchanged where the container takes the codec, else
// decoded and encoded in the container's usual codec (AAC for MP4 and MOV, Opus for Matroska and
// WebM, MP3 for AVI).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "io/av_support.hpp"

struct AVFilterGraph;
struct AVFilterContext;

namespace lumiscope::tool {

class AudioTrack {
 public:
  // The audio stream of a video file; null when it has none. Throws Failure when the file
  // cannot be opened again.
  static std::unique_ptr<AudioTrack> open(const std::string &path);
  AudioTrack(const AudioTrack &) = delete;
  AudioTrack &operator=(const AudioTrack &) = delete;
  ~AudioTrack();

  const AVCodecParameters &parameters() const { return *stream_->codecpar; }
  AVRational time_base() const { return stream_->time_base; }
  // The codec's name, as FFmpeg has it ("aac").
  std::string codec_name() const;

  // Starts at this time of the input, in seconds: the time of the first frame written. With
  // from_beginning, the frame is the input's first.
  void start_at(double seconds, bool from_beginning);
  // The next packet that starts before `until` seconds after the start, its times relative to
  // the start in time_base(); null when the next one starts later or the stream has ended.
  std::unique_ptr<AVPacket, PacketFree> next_before(double until);

 private:
  AudioTrack() = default;
  bool read_ahead();

  std::string path_;
  std::unique_ptr<AVFormatContext, InputFormatClose> format_;
  AVStream *stream_ = nullptr;
  std::unique_ptr<AVPacket, PacketFree> ahead_;  // the next packet, times not yet shifted
  std::int64_t origin_ = 0;                      // the start, in time_base()
  bool from_beginning_ = true, ended_ = false;
  std::int64_t next_time_ = 0;  // for a packet without a time: where the one before ended
};

class AudioOutput {
 public:
  // Adds the stream to the muxer, before its header is written. fail turns an FFmpeg error
  // into the output's Failure; name is the output as messages give it.
  AudioOutput(AudioTrack &track, AVFormatContext &muxer, const std::string &name,
              std::function<void(int)> fail);
  ~AudioOutput();
  AudioOutput(const AudioOutput &) = delete;
  AudioOutput &operator=(const AudioOutput &) = delete;

  // Whether the packets are copied (else encoded again), and the codec written ("aac").
  bool copied() const { return copy_; }
  const std::string &codec_name() const { return codec_name_; }

  // Writes the audio up to this time of the output, in seconds (the frames written so far).
  void write_until(double seconds);
  // Writes the audio up to the end of the video and what the encoder holds back.
  void finish(double seconds);

 private:
  void encode_frames();
  void write(AVPacket &packet, AVRational from);

  AudioTrack &track_;
  AVFormatContext &muxer_;
  std::string name_;
  std::function<void(int)> fail_;
  AVStream *stream_ = nullptr;
  bool copy_ = true;
  std::string codec_name_;
  std::int64_t last_dts_ = INT64_MIN;
  // Encoding again: the input's decoder, a filter graph to the encoder's samples, the encoder.
  std::unique_ptr<AVCodecContext, CodecContextFree> decoder_, encoder_;
  AVFilterGraph *graph_ = nullptr;
  AVFilterContext *source_ = nullptr, *sink_ = nullptr;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::int64_t next_sample_ = 0;
};

}  // namespace lumiscope::tool
