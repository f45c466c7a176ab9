/*
 * Registers a static sink that appends records under a mutex; readers work on copies taken under
 * the same mutex.
 */
#include "support/log_capture.hpp"

namespace lumiscope::testing {

LogCapture::LogCapture(log::Level max_level) { log::set_sink(&LogCapture::sink, this, max_level); }

// The previously set sink is not restored, so captures do not nest.
LogCapture::~LogCapture() { log::set_sink(nullptr, nullptr, log::Level::Off); }

void LogCapture::sink(void *self, int level, const char *target, const char *message) {
  auto *capture = static_cast<LogCapture *>(self);
  std::lock_guard lock(capture->mutex_);
  capture->records_.push_back({level, target, message});
}

std::vector<Record> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages_starting(const std::string &prefix) const {
  std::vector<std::string> out;
  for (const Record &r : records()) {
    // Searching backwards from position 0 can match only at the start.
    if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
  }
  return out;
}

}  // namespace lumiscope::testing
