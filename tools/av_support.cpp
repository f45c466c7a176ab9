/*
 * Turns FFmpeg error codes into text and sets the log level, which holds for the whole process.
 */
#include "av_support.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace lumiscope::tool {

std::string av_error_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

void show_av_messages(bool shown) { av_log_set_level(shown ? AV_LOG_WARNING : AV_LOG_QUIET); }

}  // namespace lumiscope::tool
