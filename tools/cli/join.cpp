#include "cli/join.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/failure.hpp"
#include "base/signals.hpp"
#include "io/av_support.hpp"
#include "io/file_io.hpp"
#include "io/image_io.hpp"
#include "io/targets.hpp"
#include "io/video_writer.hpp"
#include "output/overwrite_guard.hpp"

namespace lumiscope::tool {
namespace {

struct Segment {
  std::unique_ptr<AVFormatContext, InputFormatClose> format;
  AVStream *stream = nullptr;
  AVStream *audio = nullptr;  // its sound, when it has some
};

using Packets = std::vector<std::unique_ptr<AVPacket, PacketFree>>;

Segment open_segment(const std::string &path) {
  AVFormatContext *opened = nullptr;
  int error = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
  if (error < 0) throw Failure("cannot read " + path + ": " + av_error_text(error));
  Segment segment;
  segment.format.reset(opened);
  error = avformat_find_stream_info(opened, nullptr);
  const int index =
      error < 0 ? error : av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw Failure("cannot read " + path + ": not a video");
  segment.stream = opened->streams[index];
  const int audio = av_find_best_stream(opened, AVMEDIA_TYPE_AUDIO, -1, index, nullptr, 0);
  if (audio >= 0) segment.audio = opened->streams[audio];
  return segment;
}

// Whether audio packets of b can follow those of a in one stream.
bool same_audio(const AVCodecParameters &a, const AVCodecParameters &b) {
  return a.codec_id == b.codec_id && a.sample_rate == b.sample_rate &&
         a.ch_layout.nb_channels == b.ch_layout.nb_channels &&
         a.extradata_size == b.extradata_size &&
         (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, a.extradata_size) == 0);
}

// Whether packets of b can follow those of a in one stream: the same codec, size and settings.
bool same_video(const AVCodecParameters &a, const AVCodecParameters &b) {
  return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
         a.format == b.format && a.extradata_size == b.extradata_size &&
         (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, a.extradata_size) == 0);
}

// The frames of a segment's video stream, in decoding order. Packets the demuxer marks for
// dropping (before an MP4 edit list's start) are not frames.
// Its audio packets go to audio, when it has some.
Packets read_packets(const Segment &segment, const std::string &path, Packets &audio) {
  Packets packets;
  for (;;) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) throw Failure("cannot read " + path + ": out of memory");
    const int error = av_read_frame(segment.format.get(), packet.get());
    if (error == AVERROR_EOF) break;
    if (error < 0) throw Failure("cannot read " + path + ": " + av_error_text(error));
    if (segment.audio && packet->stream_index == segment.audio->index) {
      if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
      if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
      if (packet->pts != AV_NOPTS_VALUE) audio.push_back(std::move(packet));
      continue;
    }
    if (packet->stream_index != segment.stream->index || (packet->flags & AV_PKT_FLAG_DISCARD)) {
      continue;
    }
    if (packet->pts == AV_NOPTS_VALUE)
      throw Failure("cannot join " + path + ": a frame without a time");
    packets.push_back(std::move(packet));
  }
  if (packets.empty()) throw Failure("cannot join " + path + ": it holds no frames");
  return packets;
}

}  // namespace

JoinResult join_videos(const std::vector<std::string> &segments, const std::string &output,
                       Existing existing) {
  if (segments.empty()) throw UsageError("no SEGMENT given");
  const OutputTarget target = resolve_output(output, "");
  if (target.sequence || !VideoWriter::writes(target.kind) || extension_of(target.kind) == ".gif") {
    throw Failure("cannot write " + output +
                  ": joins are written as .mp4, .mov, .mkv, .webm or .avi videos");
  }
  for (const std::string &segment : segments) {
    refuse_overwrites(resolve_input(segment), target, existing);
  }

  OutputFile file(target.file, existing);
  FileIo io(file);
  AVFormatContext *allocated = nullptr;
  int error = avformat_alloc_output_context2(&allocated, nullptr, nullptr, target.file.c_str());
  if (error < 0) io.fail(error);
  std::unique_ptr<AVFormatContext, OutputFormatFree> muxer(allocated);
  muxer->pb = io.context();
  // No random identifiers or version strings: the same segments give the same bytes.
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;

  JoinResult result;
  AVStream *out = nullptr, *out_audio = nullptr;
  using ParametersPtr = std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters *)>;
  ParametersPtr first_audio(avcodec_parameters_alloc(),
                            [](AVCodecParameters *p) { avcodec_parameters_free(&p); });
  std::int64_t last_audio_dts = INT64_MIN;
  ParametersPtr first(avcodec_parameters_alloc(),
                      [](AVCodecParameters *p) { avcodec_parameters_free(&p); });
  // Where the next segment's first frame goes, in the output stream's time base, and the last
  // decoding time written.
  std::int64_t offset = 0, last_dts = INT64_MIN;
  for (const std::string &path : segments) {
    if (stop_requested()) throw Failure("interrupted; nothing was written");
    const Segment segment = open_segment(path);
    const AVCodecParameters &parameters = *segment.stream->codecpar;
    if (!out) {
      out = avformat_new_stream(muxer.get(), nullptr);
      if (!out || avcodec_parameters_copy(first.get(), &parameters) < 0 ||
          avcodec_parameters_copy(out->codecpar, &parameters) < 0) {
        io.fail(AVERROR(ENOMEM));
      }
      out->codecpar->codec_tag = 0;
      out->time_base = segment.stream->time_base;
      out->avg_frame_rate = segment.stream->avg_frame_rate;
      out->r_frame_rate = segment.stream->r_frame_rate;
      // The sound, copied as the frames are, when the first segment has some.
      if (segment.audio) {
        out_audio = avformat_new_stream(muxer.get(), nullptr);
        if (!out_audio || avcodec_parameters_copy(first_audio.get(), segment.audio->codecpar) < 0 ||
            avcodec_parameters_copy(out_audio->codecpar, segment.audio->codecpar) < 0) {
          io.fail(AVERROR(ENOMEM));
        }
        out_audio->codecpar->codec_tag = 0;
        out_audio->time_base = segment.audio->time_base;
      }
      error = avformat_write_header(muxer.get(), nullptr);
      if (error < 0) io.fail(error);
      result.codec = avcodec_get_name(parameters.codec_id);
    } else if (!same_video(*first, parameters)) {
      throw Failure("cannot join " + path + ": its video is not as the first segment's (" +
                    "codec, size or encoder settings differ), and joining does not re-encode");
    }
    if ((out_audio != nullptr) != (segment.audio != nullptr) ||
        (segment.audio && !same_audio(*first_audio, *segment.audio->codecpar))) {
      throw Failure("cannot join " + path + ": " +
                    (segment.audio ? out_audio ? "its audio is not as the first segment's"
                                               : "it has audio and the first segment has none"
                                   : "it has no audio and the first segment has") +
                    ", and joining does not re-encode");
    }
    // A packet without a duration lasts one frame at the stream's rate.
    const AVRational rate = segment.stream->avg_frame_rate;
    const std::int64_t frame_duration =
        rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), out->time_base) : 1;
    Packets audio;
    Packets packets = read_packets(segment, path, audio);
    std::vector<std::int64_t> times;
    bool untimed_decoding = false;
    for (auto &held : packets) {
      av_packet_rescale_ts(held.get(), segment.stream->time_base, out->time_base);
      if (held->duration <= 0) held->duration = frame_duration;
      times.push_back(held->pts);
      untimed_decoding |= held->dts == AV_NOPTS_VALUE;
    }
    std::sort(times.begin(), times.end());
    // Matroska keeps presentation times only. Decoding times for them: the presentation times
    // in order, moved back as far as the most reordered frame needs, so that each frame is
    // decoded no later than it is shown.
    if (untimed_decoding) {
      std::int64_t lead = 0;
      for (std::size_t i = 0; i < packets.size(); ++i)
        lead = std::max(lead, times[i] - packets[i]->pts);
      for (std::size_t i = 0; i < packets.size(); ++i) packets[i]->dts = times[i] - lead;
    }
    // The segment's first frame is shown at offset, where the one before it ended; its sound
    // moves with it.
    const std::int64_t shift = offset - times.front();
    std::size_t next_audio = 0;
    if (out_audio) {
      const std::int64_t audio_shift = av_rescale_q(shift, out->time_base, out_audio->time_base);
      for (auto &held : audio) {
        av_packet_rescale_ts(held.get(), segment.audio->time_base, out_audio->time_base);
        held->pts += audio_shift;
        held->dts += audio_shift;
        if (held->dts <= last_audio_dts) held->dts = last_audio_dts + 1;
        if (held->pts < held->dts) held->pts = held->dts;
        last_audio_dts = held->dts;
        held->stream_index = out_audio->index;
        held->pos = -1;
      }
    }
    // The sound that is to be decoded before this frame, then the frame.
    auto write_audio_before = [&](const AVPacket *frame) {
      for (; next_audio < audio.size(); ++next_audio) {
        AVPacket *sound = audio[next_audio].get();
        if (frame &&
            av_compare_ts(sound->dts, out_audio->time_base, frame->dts, out->time_base) > 0) {
          return;
        }
        error = av_interleaved_write_frame(muxer.get(), sound);
        if (error < 0) io.fail(error);
      }
    };
    for (auto &held : packets) {
      held->pts += shift;
      held->dts += shift;
      if (held->dts <= last_dts) {
        throw Failure("cannot join " + path +
                      ": its frames would be decoded before the end of "
                      "the segment before it");
      }
      last_dts = held->dts;
      offset = std::max(offset, held->pts + held->duration);
      held->stream_index = out->index;
      held->pos = -1;
      ++result.frames;
      write_audio_before(held.get());
      error = av_interleaved_write_frame(muxer.get(), held.get());
      if (error < 0) io.fail(error);
    }
    write_audio_before(nullptr);
  }
  error = av_write_trailer(muxer.get());
  if (error < 0) io.fail(error);
  io.flush();
  muxer.reset();
  file.commit();
  return result;
}

}  // namespace lumiscope::tool
