// What the video reader and writer share of FFmpeg's libraries: error texts, their log, and
// owners for their objects.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace lumiscope::tool {

// The text of an FFmpeg error code ("Invalid data found when processing input").
std::string av_error_text(int error);

// FFmpeg's own messages on standard error: warnings and worse when shown, nothing otherwise.
// Either way the last error message is kept for last_av_error().
void show_av_messages(bool shown);

// The last error FFmpeg logged since show_av_messages() or the last call, without its context
// ("moov atom not found"); empty when none. Clears it.
std::string last_av_error();

struct PacketFree {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct CodecContextFree {
  void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct ScaleContextFree {
  void operator()(SwsContext *context) const { sws_freeContext(context); }
};
struct InputFormatClose {
  void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct OutputFormatFree {
  void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};
// An I/O context of our own callbacks, with its buffer.
struct IoContextFree {
  void operator()(AVIOContext *io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

}  // namespace lumiscope::tool
