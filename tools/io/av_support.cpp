#include "io/av_support.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace lumiscope::tool {

std::string av_error_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

namespace {

std::mutex last_error_lock;
std::string last_error;

// FFmpeg's default printing, after keeping the message of an error. Called for every message,
// whatever the level set; the default callback filters by it.
void keep_errors(void *context, int level, const char *format, va_list arguments) {
  if (level <= AV_LOG_ERROR) {
    va_list copy;
    va_copy(copy, arguments);
    char line[512];
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    const std::lock_guard<std::mutex> hold(last_error_lock);
    last_error = std::move(text);
  }
  av_log_default_callback(context, level, format, arguments);
}

}  // namespace

void show_av_messages(bool shown) {
  av_log_set_level(shown ? AV_LOG_WARNING : AV_LOG_QUIET);
  av_log_set_callback(keep_errors);
  last_av_error();
}

std::string last_av_error() {
  const std::lock_guard<std::mutex> hold(last_error_lock);
  return std::exchange(last_error, std::string());
}

}  // namespace lumiscope::tool
