/*
 * Opens a file, standard input or a camera through libavformat and decodes its best video stream
 * into upright BGR frames. The constructor does all the set-up and decodes the first frame into
 * first_, which the first read hands out. Later reads go through decode_next, which takes a frame
 * from receive_frame, notes its time and converts it. The packet, frame and scaler are members
 * reused from one frame to the next, so calls on one reader must not overlap. Losses are counted
 * while decoding and reported when read meets the end.
 */
#include "io/video_reader.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/display.h>
}

#include <sys/stat.h>

#include "base/failure.hpp"
#include "base/loss_report.hpp"
#include "base/output_file.hpp"
#include "base/signals.hpp"
#include "io/image_io.hpp"
#include "io/jpeg_check.hpp"

namespace lumiscope::tool {
namespace {

// Lets a first Ctrl-C end a read that waits on a pipe.
int stop_reading(void *) { return stop_requested() ? 1 : 0; }

// FFmpeg names its single-format image demuxers like "png_pipe"; the length test keeps compare's
// start position in range and asks for something before the suffix.
bool is_image_demuxer(const AVInputFormat *format) {
  const std::string name = format->name;
  return name == "image2" || name == "image2pipe" ||
         (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
}

// Whether a file begins with one of the boxes an MP4 or MOV file begins with: FFmpeg's MOV
// demuxer also takes files that are not MP4 at all, by their extension.
bool starts_as_mp4(const std::string &file) {
  // Standard input and cameras have no file name, and their first bytes cannot be read again.
  if (file.empty()) return false;
  char head[8] = {};
  std::ifstream in(file, std::ios::binary);
  // A file shorter than eight bytes fails here; a box starts with a four-byte size, then its
  // four-byte type.
  if (!in.read(head, sizeof head)) return false;
  const std::string type(head + 4, 4);
  return type == "ftyp" || type == "mdat" || type == "wide" || type == "free" || type == "skip";
}

}  // namespace

// Searching backwards from position 0 can match at the start alone, so this is a prefix test; the
// constructor checks that a device is there.
bool is_camera_path(const std::string &path) { return path.rfind("/dev/video", 0) == 0; }

VideoReader::VideoReader(const std::string &path)
    : path_(is_standard_stream(path) ? "standard input" : path),
      file_(is_standard_stream(path) || is_camera_path(path) ? "" : path),
      camera_(is_camera_path(path)) {
  const AVInputFormat *input_format = nullptr;
  if (camera_) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
      throw Failure("no camera at " + path);
    }
    avdevice_register_all();
    input_format = av_find_input_format("video4linux2");
    if (!input_format) throw Failure("cannot read " + path + ": FFmpeg has no camera input (v4l2)");
  }
  // The context is allocated by hand so that the interrupt callback is in place before the open,
  // which may itself wait on a pipe.
  AVFormatContext *format = avformat_alloc_context();
  if (!format) throw Failure("cannot read " + path_ + ": out of memory");
  format->interrupt_callback = {stop_reading, nullptr};
  const std::string url = is_standard_stream(path) ? "pipe:0" : path;
  last_av_error();  // what refuse() reads is this input's
  int error = avformat_open_input(&format, url.c_str(), input_format, nullptr);
  if (error < 0) {
    if (camera_) throw Failure("no camera at " + path + " (" + av_error_text(error) + ")");
    refuse(error);  // the context is freed by then
  }
  // Owned from here on and no sooner: a failed open frees the context itself, and an owner would
  // free it again.
  format_.reset(format);
  error = avformat_find_stream_info(format_.get(), nullptr);
  if (error < 0) refuse(error);
  const AVCodec *codec = nullptr;
  const int index = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) refuse(AVERROR_INVALIDDATA);
  stream_ = format_->streams[index];
  has_audio_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, index, nullptr, 0) >= 0;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    // The demuxer can then drop the packets of sound and other streams instead of handing them
    // over.
    if (static_cast<int>(i) != index) format_->streams[i]->discard = AVDISCARD_ALL;
  }
  decoder_.reset(avcodec_alloc_context3(codec));
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!decoder_ || !packet_ || !frame_) throw Failure("cannot read " + path_ + ": out of memory");
  error = avcodec_parameters_to_context(decoder_.get(), stream_->codecpar);
  if (error >= 0) error = avcodec_open2(decoder_.get(), codec, nullptr);
  if (error < 0) refuse(error);

  single_image_ = is_image_demuxer(format_->iformat);
  AVRational rate = stream_->avg_frame_rate;
  // An unknown average rate is 0/0. Both parts are tested so that av_q2d does not divide by zero,
  // and fps_ stays 0 when neither rate is usable.
  if (rate.num <= 0 || rate.den <= 0) rate = stream_->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) fps_ = av_q2d(rate);
  if (stream_->nb_frames > 0) {
    declared_frames_ = static_cast<long>(stream_->nb_frames);
  } else if (fps_ > 0) {
    // The stream's own length is preferred to the container's, and a length guessed from the bit
    // rate is not used. A duration of 900000 in units of 1/90000 is 10 seconds, which at 25 frames
    // per second gives an estimate of 250.
    double seconds = -1;
    if (stream_->duration != AV_NOPTS_VALUE) {
      seconds = static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
    } else if (format_->duration != AV_NOPTS_VALUE &&
               format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
      seconds = static_cast<double>(format_->duration) / AV_TIME_BASE;
    }
    if (seconds > 0) estimated_frames_ = std::lround(seconds * fps_);
  }
  // As OpenCV does: the rotation that shows the frame upright, in quarter turns.
  const auto *matrix = reinterpret_cast<const std::int32_t *>(
      av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (matrix) {
    // FFmpeg gives the angle counterclockwise, hence the minus sign, and NaN for a matrix it
    // cannot use.
    const double degrees = -av_display_rotation_get(matrix);
    if (std::isfinite(degrees)) {
      // Adding 4 before the second remainder brings negative turns into 0 to 3: -90 degrees is -1
      // turn, then 3, then 270.
      clockwise_degrees_ = ((static_cast<int>(std::lround(degrees / 90.0)) % 4 + 4) % 4) * 90;
    }
  }
  if (!decode_next(first_)) refuse(AVERROR_INVALIDDATA);
  // Kept apart from delivered_time_ so that frame_time() does not move until read hands this frame
  // out.
  first_time_ = decoded_time_;
  if (single_image_) {
    // With the end marked already, read returns false after this frame without coming to
    // report_losses, so an image's damage is reported here.
    ended_ = true;
    if (!image_damage_.empty() || damaged_ > 0) {
      report_loss(path_ + " is damaged (" +
                  (image_damage_.empty() ? "the decoder met errors" : image_damage_) +
                  "): part of the image is filled in by the decoder");
    }
  }
}

void VideoReader::refuse(int error) const {
  // The causes the user can act on by their name; anything else is not a video we can read.
  if (error == AVERROR(EACCES) || error == AVERROR(EIO) || error == AVERROR(EISDIR)) {
    throw Failure("cannot read " + path_ + ": " + av_error_text(error));
  }
  // An MP4 or MOV whose index is written last, when recording ends: cut short or still being
  // written, it has frames but no index to find them by.
  if (last_av_error().find("moov atom not found") != std::string::npos && starts_as_mp4(file_)) {
    throw Failure("cannot read " + path_ +
                  ": not a whole MP4: its index (moov atom) is missing, so its frames cannot be "
                  "found (a recording cut short, or one still being written)");
  }
  throw Failure("cannot read " + path_ + ": not an image or a video that can be decoded");
}

std::string VideoReader::kind() const {
  const std::string name = format_->iformat->name;
  const AVCodecID codec = stream_->codecpar->codec_id;
  if (single_image_) {
    // For single images the codec decides: JPEG stays JPEG, and every other image format is given
    // the lossless .png.
    if (codec == AV_CODEC_ID_MJPEG) return ".jpg";
    return ".png";
  }
  // FFmpeg has one demuxer for Matroska and WebM, so the codec tells them apart: VP8, VP9 and AV1
  // count as WebM.
  if (name.find("matroska") != std::string::npos) {
    return codec == AV_CODEC_ID_VP8 || codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1
               ? ".webm"
               : ".mkv";
  }
  // The demuxer's name is a list that covers MOV and MP4 together, so it is searched, not
  // compared, and a MOV file gives ".mp4" too.
  if (name.find("mp4") != std::string::npos) return ".mp4";
  if (name == "avi" || name == "gif") return "." + name;
  return ".mkv";  // any other stream: a container that takes H.264 through a pipe as well
}

long VideoReader::frame_count() const {
  if (single_image_) return 1;
  // The container's own count wins over the estimate; with neither, the estimate's initial -1 is
  // returned.
  return declared_frames_ > 0 ? declared_frames_ : estimated_frames_;
}

bool VideoReader::read(cv::Mat &bgr) {
  if (!first_.empty()) {
    bgr = first_;
    // Emptying first_ marks it as delivered and leaves the caller's Mat as the holder of the
    // pixels.
    first_ = cv::Mat();
    delivered_time_ = first_time_;
    return true;
  }
  if (ended_) return false;
  if (!decode_next(bgr)) {
    // Set before the report, so further reads return false at once and the losses are not reported
    // again.
    ended_ = true;
    // When the user stopped the reading, the frames not reached are no loss.
    if (!stop_requested()) report_losses();
    return false;
  }
  delivered_time_ = decoded_time_;
  return true;
}

bool VideoReader::decode_next(cv::Mat &bgr) {
  if (!receive_frame()) return false;
  // The time is taken while frame_ still holds it; the unref below clears the frame's fields along
  // with its buffers.
  decoded_time_ = seconds_of(*frame_);
  convert(*frame_, bgr);
  av_frame_unref(frame_.get());
  ++frames_;
  return true;
}

bool VideoReader::receive_frame() {
  for (;;) {
    // Frames the decoder has ready are taken before another packet is read, since one packet may
    // yield several frames or none.
    int result = avcodec_receive_frame(decoder_.get(), frame_.get());
    if (result == 0) {
      // A damaged frame is counted but still returned, so the sequence keeps its length.
      if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) ++damaged_;
      return true;
    }
    if (result == AVERROR_EOF) return false;
    // EAGAIN just asks for more input. Another error counts as damage, and decoding goes on with
    // the next packet.
    if (result != AVERROR(EAGAIN)) ++damaged_;
    if (draining_) return false;  // a decoder that fails while it drains has nothing more
    result = av_read_frame(format_.get(), packet_.get());
    if (result < 0) {
      // EXIT is what a read broken off by stop_reading gives, so it is no more a read error than
      // the plain end is.
      if (result != AVERROR_EOF && result != AVERROR_EXIT) read_error_ = result;
      // A null packet switches the decoder to draining; the loop then collects what it held back
      // until it answers EOF.
      avcodec_send_packet(decoder_.get(), nullptr);  // the delayed frames follow
      draining_ = true;
      continue;
    }
    if (packet_->stream_index == stream_->index) {
      // FFmpeg's JPEG decoder fills a cut image as OpenCV's does: libjpeg tells.
      if (single_image_ && decoder_->codec_id == AV_CODEC_ID_MJPEG) {
        if (auto damage = jpeg_damage(packet_->data, static_cast<std::size_t>(packet_->size))) {
          image_damage_ = *damage;
        }
      }
      // A packet cut short is flagged on the frame decoded from it, or fails here.
      result = avcodec_send_packet(decoder_.get(), packet_.get());
      if (result < 0 && result != AVERROR(EAGAIN)) ++damaged_;
    }
    // Done for packets of other streams too, as the next av_read_frame would overwrite the packet
    // without freeing its data.
    av_packet_unref(packet_.get());
  }
}

double VideoReader::seconds_of(const AVFrame &frame) const {
  // The best-effort time also covers frames whose own pts is missing. A value of 180000 in units
  // of 1/90000 is 2 seconds; no time at all gives 0.
  const std::int64_t time =
      frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
  return time == AV_NOPTS_VALUE ? 0 : static_cast<double>(time) * av_q2d(stream_->time_base);
}

// Changes the pixel format at the same size, then turns the picture upright. The scaler is
// released into sws_getCachedContext because that call frees the old context itself when the
// frame's size or format has changed.
void VideoReader::convert(const AVFrame &frame, cv::Mat &bgr) {
  // Gives back the same context while the frames keep their size and format.
  scaler_.reset(sws_getCachedContext(
      scaler_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
      frame.width, frame.height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler_) throw Failure("cannot read " + path_ + ": frames of an unsupported pixel format");
  // A new Mat for each frame, because the unrotated case gives its pixels to bgr without a copy,
  // and the caller may still hold the previous ones.
  cv::Mat converted(frame.height, frame.width, CV_8UC3);
  std::uint8_t *planes[] = {converted.data};
  const int strides[] = {static_cast<int>(converted.step)};
  sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
  // 270 degrees clockwise is a quarter turn counterclockwise. Both quarter turns swap the sides,
  // so 1920x1080 comes out as 1080x1920.
  switch (clockwise_degrees_) {
    case 90:
      cv::rotate(converted, bgr, cv::ROTATE_90_CLOCKWISE);
      break;
    case 180:
      cv::rotate(converted, bgr, cv::ROTATE_180);
      break;
    case 270:
      cv::rotate(converted, bgr, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      bgr = converted;
  }
}

void VideoReader::report_losses() {
  const std::string frames = std::to_string(frames_);
  // A declared count is held to exactly, but an estimate may be one too high through rounding: of
  // about 250 frames, 249 pass in silence and 248 are reported.
  if (declared_frames_ > 0 && frames_ < declared_frames_) {
    report_loss(path_ + " ends after " + frames + " of its " + std::to_string(declared_frames_) +
                " frames");
  } else if (estimated_frames_ > 0 && frames_ + 1 < estimated_frames_) {
    report_loss(path_ + " ends after " + frames + " of about " + std::to_string(estimated_frames_) +
                " frames (from its duration)");
  }
  // Tested apart from the count above, so a read error is named even when the number of frames
  // looks right.
  if (read_error_ != 0) {
    report_loss(path_ + ": reading stopped after frame " + frames + ": " +
                av_error_text(read_error_));
  }
  if (damaged_ > 0) {
    report_loss(path_ + ": " + std::to_string(damaged_) + (damaged_ == 1 ? " frame" : " frames") +
                " could not be decoded whole (damaged data)");
  }
}

}  // namespace lumiscope::tool
