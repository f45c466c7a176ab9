// Frame-exact starts in video files: VideoReader::skip_to.
//
// A frame's index is its place in presentation order, as a reading from the start meets it. The
// file's packets are read once without decoding (cheap: demuxing only) for their presentation
// times, which sorted give every frame's time by index. The reader then seeks to the key frame at
// or before the wanted frame's time and decodes from there; every frame it meets on the way must
// carry the next time of that list, so the frame it stops at is the one a reading from the start
// would have given as frame `index`. Where that does not hold (packets without times, a seek that
// lands elsewhere, frames the decoder drops), the frames are decoded from the start and counted.
#include <algorithm>

#include "base/failure.hpp"
#include "io/video_reader.hpp"

namespace lumiscope::tool {
namespace {

// The presentation times of the stream's frames in order, or none when a packet has no time.
// Packets the demuxer marks for dropping (before an MP4 edit list's start) are not frames.
std::vector<std::int64_t> frame_times(const std::string &path, int stream_index) {
  AVFormatContext *opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return {};
  std::unique_ptr<AVFormatContext, InputFormatClose> format(opened);
  if (avformat_find_stream_info(format.get(), nullptr) < 0 ||
      stream_index >= static_cast<int>(format->nb_streams)) {
    return {};
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) throw Failure("cannot read " + path + ": out of memory");
  std::vector<std::int64_t> times;
  bool untimed = false;
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream_index && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      untimed |= time == AV_NOPTS_VALUE;
      times.push_back(time);
    }
    av_packet_unref(packet.get());
  }
  if (untimed) return {};
  std::sort(times.begin(), times.end());
  return times;
}

std::int64_t time_of(const AVFrame &frame) {
  return frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
}

}  // namespace

long VideoReader::counted_frames() const {
  if (single_image_) return 1;
  if (file_.empty()) return -1;
  const std::vector<std::int64_t> times = frame_times(file_, stream_->index);
  return times.empty() ? -1 : static_cast<long>(times.size());
}

bool VideoReader::skip_to(long index) {
  if (index <= 0) return true;
  if (file_.empty() || single_image_) return FrameSource::skip_to(index);
  const std::vector<std::int64_t> times = frame_times(file_, stream_->index);
  if (!times.empty() && index >= static_cast<long>(times.size())) return false;
  first_ = cv::Mat();
  if (times.empty() || !seek_and_check(times, index)) decode_from_start(index);
  if (first_.empty()) return false;
  // The frames before the start are not this reading's: a loss among them is not reported, and
  // the count that report_losses() compares with the declared one goes on from the start.
  damaged_ = 0;
  frames_ = index + 1;
  return true;
}

bool VideoReader::seek_and_check(const std::vector<std::int64_t> &times, long index) {
  const std::int64_t target = times[static_cast<std::size_t>(index)];
  if (av_seek_frame(format_.get(), stream_->index, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
  avcodec_flush_buffers(decoder_.get());
  draining_ = ended_ = false;
  // Where in the list of times the decoder is: set by the first frame after the seek.
  long at = -1;
  while (receive_frame()) {
    const std::int64_t time = time_of(*frame_);
    if (at < 0) {
      const auto found = std::lower_bound(times.begin(), times.end(), time);
      if (found == times.end() || *found != time) break;
      at = static_cast<long>(found - times.begin());
      if (at > index) break;
    } else if (++at > index || times[static_cast<std::size_t>(at)] != time) {
      break;
    }
    if (at == index) {
      first_time_ = seconds_of(*frame_);
      convert(*frame_, first_);
      av_frame_unref(frame_.get());
      return true;
    }
    av_frame_unref(frame_.get());
  }
  av_frame_unref(frame_.get());
  return false;
}

void VideoReader::decode_from_start(long index) {
  if (avformat_seek_file(format_.get(), -1, INT64_MIN, INT64_MIN, INT64_MIN, 0) < 0) {
    throw Failure("cannot read " + path_ + ": it cannot be read again from its start");
  }
  avcodec_flush_buffers(decoder_.get());
  draining_ = ended_ = false;
  read_error_ = 0;
  frames_ = 0;
  for (long decoded = 0; receive_frame(); ++decoded) {
    if (decoded == index) {
      first_time_ = seconds_of(*frame_);
      convert(*frame_, first_);
      av_frame_unref(frame_.get());
      return;
    }
    av_frame_unref(frame_.get());
    frames_ = decoded + 1;
  }
  ended_ = true;
}

}  // namespace lumiscope::tool
