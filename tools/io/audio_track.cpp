/*
 * Carries the sound of one input file into a muxer the caller owns. AudioTrack demuxes the stream
 * and keeps one packet of look-ahead, so a packet beyond the requested time waits for the next
 * call. AudioOutput pulls those packets in write_until() and either passes them on as they are or
 * sends them through decoder, filter graph and encoder; both ways end in write(), which sets the
 * stream index and keeps decoding times growing. start_at() sets where the track begins,
 * write_until() then takes growing times, and finish() comes last because it ends the graph's
 * input.
 */
#include "io/audio_track.hpp"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/failure.hpp"
#include "base/loss_report.hpp"

namespace lumiscope::tool {
namespace {

// The codec each container is written with when the input's does not go in it.
const char *usual_encoder(const std::string &muxer) {
  // The muxer's name is compared whole. A name that is not listed gives null, which the
  // AudioOutput constructor reports as a Failure.
  if (muxer == "mp4" || muxer == "mov" || muxer == "ipod") return "aac";
  if (muxer == "matroska" || muxer == "webm") return "libopus";
  if (muxer == "avi") return "libmp3lame";
  return nullptr;
}

std::string layout_text(const AVChannelLayout &layout) {
  char text[128] = {};
  av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

}  // namespace

std::unique_ptr<AudioTrack> AudioTrack::open(const std::string &path) {
  std::unique_ptr<AudioTrack> track(new AudioTrack());
  track->path_ = path;
  AVFormatContext *opened = nullptr;
  int error = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
  if (error < 0) throw Failure("cannot read " + path + ": " + av_error_text(error));
  // From here the track owns the context, so the throw and the null return below also close the
  // file.
  track->format_.reset(opened);
  error = avformat_find_stream_info(opened, nullptr);
  if (error < 0) throw Failure("cannot read " + path + ": " + av_error_text(error));
  // The video stream is given as the related one, so that audio of the same program is preferred.
  // Without a video stream the value is negative, which means no relation.
  const int video = av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int index = av_find_best_stream(opened, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  if (index < 0) return nullptr;
  track->stream_ = opened->streams[index];
  for (unsigned i = 0; i < opened->nb_streams; ++i) {
    // Lets the demuxer drop the other streams' packets early; read_ahead() still checks the index
    // of what comes through.
    if (static_cast<int>(i) != index) opened->streams[i]->discard = AVDISCARD_ALL;
  }
  return track;
}

AudioTrack::~AudioTrack() = default;

std::string AudioTrack::codec_name() const { return avcodec_get_name(parameters().codec_id); }

// Drops the look-ahead packet, which belongs to the old position, and clears the end state. The
// start is kept in stream ticks: 2.5 s at a time base of 1/48000 gives origin_ 120000. With
// from_beginning the demuxer is not moved, so it must still stand at the start of the file.
void AudioTrack::start_at(double seconds, bool from_beginning) {
  from_beginning_ = from_beginning;
  origin_ = std::llround(seconds / av_q2d(stream_->time_base));
  next_time_ = 0;
  ahead_.reset();
  ended_ = false;
  // Audio packets are each a key frame: a seek lands on the one at or before the start.
  if (!from_beginning &&
      av_seek_frame(format_.get(), stream_->index, origin_, AVSEEK_FLAG_BACKWARD) < 0) {
    // When the seek fails, a return to the beginning is tried instead. read_ahead() drops what
    // lies before origin_, so this costs only more reading.
    avformat_seek_file(format_.get(), -1, INT64_MIN, INT64_MIN, INT64_MIN, 0);
  }
}

// Fills ahead_ unless it already holds a packet. Once ended_ is set it returns false without
// reading again, until start_at() clears it.
bool AudioTrack::read_ahead() {
  while (!ahead_ && !ended_) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) throw Failure("cannot read " + path_ + ": out of memory");
    const int error = av_read_frame(format_.get(), packet.get());
    if (error < 0) {
      // A read error other than the end of the file is reported, then treated as the end, so the
      // sound read so far is kept.
      if (error != AVERROR_EOF) {
        report_loss(path_ + ": reading its audio stopped: " + av_error_text(error));
      }
      ended_ = true;
      break;
    }
    if (packet->stream_index != stream_->index) continue;
    // After these three steps both times are set, which the subtraction in next_before() relies
    // on. The last resort for pts is the end of the packet before.
    if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
    if (packet->pts == AV_NOPTS_VALUE) packet->pts = next_time_;
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
    // Updated before the check below, so that dropped packets advance it too. A negative duration
    // counts as zero.
    next_time_ = packet->pts + std::max<std::int64_t>(packet->duration, 0);
    // A later start takes the packets that start at or after it.
    if (!from_beginning_ && packet->pts < origin_) continue;
    ahead_ = std::move(packet);
  }
  return ahead_ != nullptr;
}

// With a time base of 1/1000, a start at 2 s and until 0.5, origin_ is 2000 and limit 2500: a
// packet at 2480 is returned with pts 480, while one at 2500 stays in ahead_. After a start from
// the beginning, packets before the start come out with negative times.
std::unique_ptr<AVPacket, PacketFree> AudioTrack::next_before(double until) {
  if (!read_ahead()) return nullptr;
  const std::int64_t limit = origin_ + std::llround(until / av_q2d(stream_->time_base));
  if (ahead_->pts >= limit) return nullptr;
  std::unique_ptr<AVPacket, PacketFree> packet = std::move(ahead_);
  packet->pts -= origin_;
  packet->dts -= origin_;
  // The byte position in the input means nothing in the output; -1 marks it unknown.
  packet->pos = -1;
  return packet;
}

// fail must not return: the lines after each call use the objects whose creation or setup it was
// called about.
AudioOutput::AudioOutput(AudioTrack &track, AVFormatContext &muxer, const std::string &name,
                         std::function<void(int)> fail)
    : track_(track), muxer_(muxer), name_(name), fail_(std::move(fail)) {
  const AVCodecParameters &input = track_.parameters();
  const std::string muxer_name = muxer_.oformat->name;
  // Only a clear yes counts. Both 0 and a negative result, given when the muxer cannot tell, lead
  // to encoding.
  copy_ = avformat_query_codec(muxer_.oformat, input.codec_id, FF_COMPLIANCE_NORMAL) == 1;
  stream_ = avformat_new_stream(&muxer_, nullptr);
  packet_.reset(av_packet_alloc());
  if (!stream_ || !packet_) fail_(AVERROR(ENOMEM));
  if (copy_) {
    if (avcodec_parameters_copy(stream_->codecpar, &input) < 0) fail_(AVERROR(ENOMEM));
    // A tag from the input's container may not be valid in this one; zero lets the muxer choose
    // its own.
    stream_->codecpar->codec_tag = 0;
    // Only a wish: writing the header may change it, which is why write() rescales to the stream's
    // time base as it stands then.
    stream_->time_base = track_.time_base();
    codec_name_ = track_.codec_name();
    return;
  }

  const char *encoder_name = usual_encoder(muxer_name);
  const AVCodec *encoder = encoder_name ? avcodec_find_encoder_by_name(encoder_name) : nullptr;
  const AVCodec *decoder = avcodec_find_decoder(input.codec_id);
  if (!encoder || !decoder) {
    throw Failure("cannot write " + name_ + ": the input's " + track_.codec_name() +
                  " audio does not go in it and FFmpeg has no " +
                  (encoder ? track_.codec_name() + " decoder" : std::string("encoder for it")) +
                  " (--no-audio leaves the audio out)");
  }
  codec_name_ = avcodec_get_name(encoder->id);
  decoder_.reset(avcodec_alloc_context3(decoder));
  encoder_.reset(avcodec_alloc_context3(encoder));
  frame_.reset(av_frame_alloc());
  if (!decoder_ || !encoder_ || !frame_) fail_(AVERROR(ENOMEM));
  int error = avcodec_parameters_to_context(decoder_.get(), &input);
  if (error >= 0) {
    decoder_->pkt_timebase = track_.time_base();
    error = avcodec_open2(decoder_.get(), decoder, nullptr);
  }
  if (error < 0) {
    throw Failure("cannot read the audio of the input for " + name_ + ": " + av_error_text(error));
  }

  // The encoder's samples: its first sample format, the input's rate where it takes it (Opus
  // takes 48 kHz alone), mono or stereo as the input is.
  AVCodecContext &out = *encoder_;
  out.sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  out.sample_rate = input.sample_rate > 0 ? input.sample_rate : 48000;
  // The list ends with a zero. A 44100 Hz input keeps its rate if 44100 is listed and is otherwise
  // resampled to 48000 by the graph.
  if (encoder->supported_samplerates) {
    bool taken = false;
    for (const int *rate = encoder->supported_samplerates; *rate; ++rate) {
      taken |= *rate == out.sample_rate;
    }
    if (!taken) out.sample_rate = 48000;
  }
  av_channel_layout_default(&out.ch_layout, input.ch_layout.nb_channels == 1 ? 1 : 2);
  out.bit_rate = 128000;
  // One tick per sample, the unit in which the graph's output frames carry their times.
  out.time_base = {1, out.sample_rate};
  // Such containers keep the codec's setup data in their own header. The flag must be set before
  // the encoder is opened, and the parameters are copied after that, when the data exists.
  if (muxer_.oformat->flags & AVFMT_GLOBALHEADER) out.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  error = avcodec_open2(&out, encoder, nullptr);
  if (error >= 0) error = avcodec_parameters_from_context(stream_->codecpar, &out);
  if (error < 0) fail_(error);
  stream_->time_base = out.time_base;

  // abuffer (the decoder's samples) -> aformat (the encoder's) -> abuffersink, in frames of the
  // encoder's size.
  graph_ = avfilter_graph_alloc();
  if (!graph_) fail_(AVERROR(ENOMEM));
  AVChannelLayout in_layout;
  // A layout without known channel positions is replaced by the default for its count: two
  // channels become stereo, and a count of 0 is taken as mono.
  if (input.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || input.ch_layout.nb_channels == 0) {
    av_channel_layout_default(&in_layout, std::max(input.ch_layout.nb_channels, 1));
  } else {
    av_channel_layout_copy(&in_layout, &input.ch_layout);
  }
  // The values come from the opened decoder, not from the container. One tick is one decoded
  // sample, which matches how next_sample_ counts.
  const std::string source_args = "time_base=1/" + std::to_string(decoder_->sample_rate) +
                                  ":sample_rate=" + std::to_string(decoder_->sample_rate) +
                                  ":sample_fmt=" + av_get_sample_fmt_name(decoder_->sample_fmt) +
                                  ":channel_layout=" + layout_text(in_layout);
  av_channel_layout_uninit(&in_layout);
  const std::string format_args = std::string("sample_fmts=") +
                                  av_get_sample_fmt_name(out.sample_fmt) +
                                  ":sample_rates=" + std::to_string(out.sample_rate) +
                                  ":channel_layouts=" + layout_text(out.ch_layout);
  AVFilterContext *format = nullptr;
  error = avfilter_graph_create_filter(&source_, avfilter_get_by_name("abuffer"), "in",
                                       source_args.c_str(), nullptr, graph_);
  if (error >= 0) {
    error = avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format",
                                         format_args.c_str(), nullptr, graph_);
  }
  if (error >= 0) {
    error = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out",
                                         nullptr, nullptr, graph_);
  }
  if (error >= 0) error = avfilter_link(source_, 0, format, 0);
  if (error >= 0) error = avfilter_link(format, 0, sink_, 0);
  if (error >= 0) error = avfilter_graph_config(graph_, nullptr);
  if (error < 0) fail_(error);
  // Such an encoder wants exactly frame_size samples in each frame but the last. The sink regroups
  // them: with a frame_size of 1024, decoded frames of 1152 samples leave it in blocks of 1024.
  if (out.frame_size > 0 && !(encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
    av_buffersink_set_frame_size(sink_, static_cast<unsigned>(out.frame_size));
  }
}

// source_ and sink_ belong to the graph and go with it. When packets are copied the graph is null,
// which the call accepts.
AudioOutput::~AudioOutput() { avfilter_graph_free(&graph_); }

// Last step for copied and encoded packets alike. If last_dts_ is 100 and a packet arrives with
// dts and pts 100, both become 101, since pts may not lie before dts.
void AudioOutput::write(AVPacket &packet, AVRational from) {
  av_packet_rescale_ts(&packet, from, stream_->time_base);
  packet.stream_index = stream_->index;
  // A muxer wants decoding times that grow.
  if (packet.dts != AV_NOPTS_VALUE && last_dts_ != INT64_MIN && packet.dts <= last_dts_) {
    packet.dts = last_dts_ + 1;
    if (packet.pts != AV_NOPTS_VALUE && packet.pts < packet.dts) packet.pts = packet.dts;
  }
  // Noted before the write, which takes over the packet's data and leaves it blank.
  if (packet.dts != AV_NOPTS_VALUE) last_dts_ = packet.dts;
  const int error = av_interleaved_write_frame(&muxer_, &packet);
  if (error < 0) fail_(error);
}

void AudioOutput::write_until(double seconds) {
  while (std::unique_ptr<AVPacket, PacketFree> packet = track_.next_before(seconds)) {
    if (copy_) {
      write(*packet, track_.time_base());
      continue;
    }
    int error = avcodec_send_packet(decoder_.get(), packet.get());
    if (error < 0 && error != AVERROR(EAGAIN)) continue;  // a damaged packet: its sound is lost
    // A packet can give no frame or several, so the decoder is emptied before the next one is
    // sent.
    while ((error = avcodec_receive_frame(decoder_.get(), frame_.get())) == 0) {
      // The sound is laid end to end from the start, as the frames are.
      frame_->pts = next_sample_;
      // Counts samples at the decoder's rate: after a first frame of 1024 samples the second
      // starts at 1024.
      next_sample_ += frame_->nb_samples;
      error = av_buffersrc_add_frame(source_, frame_.get());
      av_frame_unref(frame_.get());
      if (error < 0) fail_(error);
      encode_frames();
    }
  }
}

void AudioOutput::encode_frames() {
  for (;;) {
    // Reuses the frame write_until() decodes into, which is why that loop unreferences it before
    // calling here.
    int error = av_buffersink_get_frame(sink_, frame_.get());
    if (error == AVERROR(EAGAIN)) return;
    const bool end = error == AVERROR_EOF;
    if (error < 0 && !end) fail_(error);
    // At the end of the graph's output a null frame tells the encoder to give out what it still
    // holds.
    error = avcodec_send_frame(encoder_.get(), end ? nullptr : frame_.get());
    av_frame_unref(frame_.get());
    if (error < 0) fail_(error);
    while ((error = avcodec_receive_packet(encoder_.get(), packet_.get())) == 0) {
      write(*packet_, encoder_->time_base);
    }
    // AVERROR(EAGAIN) means the encoder wants another frame, AVERROR_EOF that it has been emptied;
    // anything else is a real failure.
    if (error != AVERROR(EAGAIN) && error != AVERROR_EOF) fail_(error);
    if (end) return;
  }
}

// Copied packets are already with the muxer after write_until(). When encoding, the null frame
// ends the graph's input, so the sink releases its last, possibly short, frame and then reports
// the end, which makes encode_frames() flush the encoder.
void AudioOutput::finish(double seconds) {
  write_until(seconds);
  if (copy_) return;
  const int error = av_buffersrc_add_frame(source_, nullptr);
  if (error < 0) fail_(error);
  encode_frames();
}

}  // namespace lumiscope::tool
