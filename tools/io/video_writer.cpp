/*
 * Turns a run of BGR frames into a video file whose container and codec follow from the file
 * extension. The constructor binds libavformat to the output, start() opens the encoder and writes
 * the header, write() converts each frame and hands it to encode(), and finish() drains what is
 * held back and writes the trailer; they must be called in that order. GIF frames take a detour
 * through a palette filter before encode(), the others go through a colour converter. The frame
 * counter next_pts_ is the shared clock: it stamps the frames and tells the sound how far to go.
 */
#include "io/video_writer.hpp"

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
}

#include "base/failure.hpp"
#include "base/loss_report.hpp"
#include "io/audio_track.hpp"
#include "io/gif_palette.hpp"
#include "io/image_io.hpp"

namespace lumiscope::tool {
namespace {

struct Container {
  const char *extension;
  const char *muxer;
  Codec codec;
};

// The muxer is named outright, so FFmpeg does not guess it from the extension: .m4v is written as
// MP4.
constexpr Container containers[] = {
    {".mp4", "mp4", Codec::H264},       {".m4v", "mp4", Codec::H264},
    {".mov", "mov", Codec::H264},       {".mkv", "matroska", Codec::H264},
    {".avi", "avi", Codec::MotionJpeg}, {".webm", "webm", Codec::Vp9},
    {".gif", "gif", Codec::Gif},
};

// The quality scales of --crf: x264's and libvpx's constant-quality factors.
constexpr int h264_crf = 18, h264_crf_max = 51;
constexpr int vp9_crf = 32, vp9_crf_max = 63;

const Container *container_for(const std::string &kind) {
  std::string extension = extension_of(kind);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // non-ASCII bytes are where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Container &container : containers) {
    if (extension == container.extension) return &container;
  }
  return nullptr;
}

}  // namespace

// Defined here because the header only declares GifPalette and AudioOutput, and their unique_ptrs
// need the complete types to delete them.
VideoWriter::~VideoWriter() = default;

bool VideoWriter::writes(const std::string &kind) { return container_for(kind) != nullptr; }

VideoWriter::VideoWriter(OutputFile &file, const std::string &kind, const VideoSettings &settings)
    : file_(file), kind_(kind), settings_(settings) {
  const Container *container = container_for(kind_);
  if (!container) throw Failure("cannot write " + file_.path() + ": not a kind of video we write");
  // Codecs without a quality scale are refused before any output is set up. The upper limit waits
  // for start(), where it is known which encoder FFmpeg has.
  if (settings_.crf && (container->codec == Codec::MotionJpeg || container->codec == Codec::Gif)) {
    throw Failure("cannot write " + file_.path() + ": --crf sets the quality of H.264 (.mp4, " +
                  ".mkv, .mov) and VP9 (.webm) videos, not of " +
                  (container->codec == Codec::Gif ? "GIF" : "Motion JPEG"));
  }
  io_ = std::make_unique<FileIo>(file_);
  AVFormatContext *format = nullptr;
  const int error =
      avformat_alloc_output_context2(&format, nullptr, container->muxer, file_.path().c_str());
  if (error < 0) fail(error);
  format_.reset(format);
  // The custom-I/O flag tells libavformat that pb belongs to the caller, so it will not close it.
  // io_ must therefore outlive format_.
  format_->pb = io_->context();
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  seekable_ = io_->seekable();
}

void VideoWriter::fail(int error) const { io_->fail(error); }

cv::Size VideoWriter::start(cv::Size frame_size) {
  // Not null here: the constructor has already refused a kind without a container.
  const Container *container = container_for(kind_);
  const AVCodec *codec = nullptr;
  bool even_sizes = false;
  codec_ = container->codec;
  switch (codec_) {
    case Codec::MotionJpeg:
      codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
      codec_name_ = "Motion JPEG";
      break;
    case Codec::Vp9:
      codec = avcodec_find_encoder_by_name("libvpx-vp9");
      codec_name_ = "VP9";
      break;
    case Codec::Gif:
      codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
      codec_name_ = "GIF";
      break;
    case Codec::H264:
      // In the fallback codec_ stays H264 and mpeg4_ alone marks the difference. Code that sets
      // options must look at both. Odd sizes are kept in that case.
      if ((codec = avcodec_find_encoder_by_name("libx264"))) {
        codec_name_ = "H.264";
        even_sizes = true;
      } else {
        codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        codec_name_ = "MPEG-4";
        mpeg4_ = true;
      }
      break;
  }
  if (!codec)
    throw Failure("cannot write " + file_.path() + ": FFmpeg has no " + codec_name_ + " encoder");
  written_size_ = frame_size;
  if (even_sizes) {
    // Clearing the lowest bit rounds down to even: 641x481 becomes 640x480. A width of 1 becomes
    // 0, which the check below refuses.
    written_size_.width &= ~1;
    written_size_.height &= ~1;
  }
  if (written_size_.width < 2 || written_size_.height < 2) {
    throw Failure("cannot write " + file_.path() + ": frames of " +
                  std::to_string(frame_size.width) + "x" + std::to_string(frame_size.height) +
                  " are too small for " + codec_name_);
  }
  if (settings_.crf) {
    const int largest = codec_ == Codec::Vp9 ? vp9_crf_max : h264_crf_max;
    if (mpeg4_ || *settings_.crf > largest) {
      throw Failure("cannot write " + file_.path() + ": --crf " + std::to_string(*settings_.crf) +
                    (mpeg4_
                         ? " needs libx264"
                         : " is above " + codec_name_ + "'s largest, " + std::to_string(largest)));
    }
  }

  stream_ = avformat_new_stream(format_.get(), nullptr);
  encoder_.reset(avcodec_alloc_context3(codec));
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!stream_ || !encoder_ || !frame_ || !packet_) fail(AVERROR(ENOMEM));
  AVCodecContext &encoder = *encoder_;
  encoder.width = written_size_.width;
  encoder.height = written_size_.height;
  // Motion JPEG's full-range YUV has a pixel format of its own, which converters and readers
  // (OpenCV's among them) know; the range alone is not enough for all of them.
  encoder.pix_fmt = codec_ == Codec::Gif          ? AV_PIX_FMT_PAL8
                    : codec_ == Codec::MotionJpeg ? AV_PIX_FMT_YUVJ420P
                                                  : AV_PIX_FMT_YUV420P;
  encoder.sample_aspect_ratio = {1, 1};
  // MPEG-4 part 2 takes time bases up to 65535 in the denominator; 30000/1001 fits.
  const AVRational rate = av_d2q(settings_.fps, 65535);
  // The time base is the inverse of the rate, so one tick is one frame and a frame's number serves
  // as its pts.
  encoder.framerate = rate;
  encoder.time_base = av_inv_q(rate);
  encoder.color_range = AVCOL_RANGE_MPEG;
  const std::string crf =
      std::to_string(settings_.crf.value_or(codec_ == Codec::Vp9 ? vp9_crf : h264_crf));
  switch (codec_) {
    case Codec::MotionJpeg:
      encoder.color_range = AVCOL_RANGE_JPEG;  // JPEG's full-range YUV
      encoder.flags |= AV_CODEC_FLAG_QSCALE;
      // Fixed-quantizer mode takes the quantizer in lambda units, hence the factor: this asks for
      // quantizer 2. write() copies the value to each frame.
      encoder.global_quality = FF_QP2LAMBDA * 2;
      break;
    case Codec::H264:
      if (mpeg4_) {
        encoder.flags |= AV_CODEC_FLAG_QSCALE;
        encoder.global_quality = FF_QP2LAMBDA * 3;
        break;
      }
      av_opt_set(encoder.priv_data, "crf", crf.c_str(), 0);
      // On heatmaps (smooth areas, few edges) "veryfast" gave smaller files than x264's default
      // "medium" at a third of its encoding time.
      av_opt_set(encoder.priv_data, "preset", "veryfast", 0);
      // As many as x264 likes by default. x264 gives the same bytes for the same frames, settings
      // and thread count, so a fixed count makes them the same on any machine.
      encoder.thread_count = settings_.threads.value_or(0);
      break;
    case Codec::Vp9:
      // Constant quality (no bit rate), at libvpx's fastest settings: the heatmaps' large flat
      // areas compress well even so, and the scan, not the encoder, should set the pace.
      encoder.bit_rate = 0;
      av_opt_set(encoder.priv_data, "crf", crf.c_str(), 0);
      av_opt_set(encoder.priv_data, "deadline", "realtime", 0);
      av_opt_set(encoder.priv_data, "cpu-used", "8", 0);
      av_opt_set(encoder.priv_data, "row-mt", "1", 0);
      encoder.thread_count = settings_.threads.value_or(8);
      break;
    case Codec::Gif:
      break;
  }
  // Containers such as MP4 keep the codec's headers once, in the file header. The flag must be set
  // before avcodec_open2(), which then produces them for avcodec_parameters_from_context() to
  // copy.
  if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int error = avcodec_open2(&encoder, codec, nullptr);
  if (error >= 0) error = avcodec_parameters_from_context(stream_->codecpar, &encoder);
  if (error < 0) fail(error);
  // A wish only: avformat_write_header() may choose another time base, so encode() rescales each
  // packet.
  stream_->time_base = encoder.time_base;
  stream_->avg_frame_rate = rate;
  if (settings_.audio && codec_ == Codec::Gif) {
    report_loss(file_.path() + ": a GIF holds no sound, so the input's audio is left out");
  } else if (settings_.audio) {
    // Created before the header is written, since libavformat wants all streams to exist by then.
    audio_ = std::make_unique<AudioOutput>(*settings_.audio, *format_, file_.path(),
                                           [this](int error) { fail(error); });
  }
  AVDictionary *muxer_options = nullptr;
  // MP4 through a pipe: fragments, each with its own index, since the end cannot be rewritten.
  if (!seekable_) av_dict_set(&muxer_options, "movflags", "frag_keyframe+empty_moov", 0);
  error = avformat_write_header(format_.get(), &muxer_options);
  // avformat_write_header() leaves the options it did not use in the dictionary, so it is freed
  // before the error is looked at.
  av_dict_free(&muxer_options);
  if (error < 0) fail(error);

  // The frames handed to the encoder, or for a GIF to its palette filter, which takes BGR.
  frame_->format = codec_ == Codec::Gif ? AV_PIX_FMT_BGR24 : encoder.pix_fmt;
  frame_->width = encoder.width;
  frame_->height = encoder.height;
  frame_->color_range = encoder.color_range;
  error = av_frame_get_buffer(frame_.get(), 0);
  if (error < 0) fail(error);
  if (codec_ == Codec::Gif) {
    palette_ = std::make_unique<GifPalette>(file_.path(), written_size_, encoder.time_base);
    paletted_.reset(av_frame_alloc());
    if (!paletted_) fail(AVERROR(ENOMEM));
    return written_size_;
  }
  // Both sizes are the same, so this converts colours without scaling.
  scaler_.reset(sws_getContext(encoder.width, encoder.height, AV_PIX_FMT_BGR24, encoder.width,
                               encoder.height, encoder.pix_fmt, SWS_BICUBIC, nullptr, nullptr,
                               nullptr));
  if (!scaler_) fail(AVERROR(ENOMEM));
  return written_size_;
}

void VideoWriter::write(const cv::Mat &bgr) {
  CV_Assert(bgr.type() == CV_8UC3 && bgr.cols >= written_size_.width &&
            bgr.rows >= written_size_.height);
  // The encoder may still hold a reference to the last frame's buffer; this gives frame_ a fresh
  // one in that case, so the pixels being encoded are not overwritten.
  int error = av_frame_make_writable(frame_.get());
  if (error < 0) fail(error);
  frame_->pts = next_pts_++;
  if (palette_) {
    // A view onto the AVFrame's own memory, with its line size as the step. Size and type match
    // the source rectangle, so copyTo() fills it in place and does not reallocate.
    cv::Mat view(written_size_, CV_8UC3, frame_->data[0],
                 static_cast<std::size_t>(frame_->linesize[0]));
    bgr(cv::Rect({0, 0}, written_size_)).copyTo(view);
    palette_->push(frame_.get());
    encode_paletted();
    return;
  }
  const std::uint8_t *planes[] = {bgr.data};
  const int strides[] = {static_cast<int>(bgr.step)};
  // The stride skips whole source rows while the scaler reads written_size_.width pixels of each,
  // so a 641-pixel row loses its last pixel.
  sws_scale(scaler_.get(), planes, strides, 0, written_size_.height, frame_->data,
            frame_->linesize);
  frame_->quality = encoder_->global_quality;
  encode(frame_.get());
  if (audio_) audio_->write_until(written_seconds());
}

// next_pts_ has already moved past the last frame, so this is that frame's end: after 50 frames at
// 25 fps, 2.0 seconds.
double VideoWriter::written_seconds() const {
  return static_cast<double>(next_pts_) * av_q2d(encoder_->time_base);
}

// One pushed frame may give no paletted frame yet, or several, hence the loop.
void VideoWriter::encode_paletted() {
  while (palette_->take(paletted_.get())) {
    encode(paletted_.get());
    av_frame_unref(paletted_.get());
  }
}

// A null frame starts the encoder's draining. Each call takes out all packets that are ready, so
// the next send finds room; EAGAIN means the encoder wants more frames, EOF that it is drained.
void VideoWriter::encode(const AVFrame *frame) {
  int error = avcodec_send_frame(encoder_.get(), frame);
  if (error < 0) fail(error);
  for (;;) {
    error = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return;
    if (error < 0) fail(error);
    // For example, at 25 fps pts 1 becomes 40 in Matroska's millisecond time base.
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    // Takes over the packet's data and leaves packet_ blank for the next round, so no unref is
    // needed.
    error = av_interleaved_write_frame(format_.get(), packet_.get());
    if (error < 0) fail(error);
  }
}

// The order matters: the palette filter's last frames must reach the encoder before it is drained,
// and all packets must be written before the trailer.
void VideoWriter::finish() {
  if (palette_) {
    palette_->push(nullptr);
    encode_paletted();
  }
  encode(nullptr);
  if (audio_) audio_->finish(written_seconds());
  int error = av_write_trailer(format_.get());
  if (error < 0) fail(error);
  io_->flush();
}

}  // namespace lumiscope::tool
