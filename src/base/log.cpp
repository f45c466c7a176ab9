/*
 * Keeps the sink and its user data under one mutex, with the level in an atomic that callers can
 * test without locking.
 */
#include "base/log.hpp"

#include <mutex>

namespace lumiscope::log {

namespace detail {
std::atomic<int> max_level{static_cast<int>(Level::Off)};
}

namespace {
struct Installed {
  std::mutex mutex;
  Sink sink = nullptr;
  void *user_data = nullptr;
};

Installed &installed() {
  static Installed instance;
  return instance;
}
}  // namespace

void set_sink(Sink sink, void *user_data, Level max_level) {
  Installed &state = installed();
  std::lock_guard lock(state.mutex);
  state.sink = sink;
  state.user_data = user_data;
  detail::max_level.store(sink ? static_cast<int>(max_level) : static_cast<int>(Level::Off),
                          std::memory_order_release);
}

void emit(Level level, std::string_view target, const std::string &message) {
  if (!enabled(level)) return;
  Installed &state = installed();
  std::lock_guard lock(state.mutex);
  // The level was tested before locking, so set_sink may have removed the sink since. The lock
  // stays held through the call: a sink must not call emit or set_sink.
  if (!state.sink) return;
  std::string target_text(target);
  state.sink(state.user_data, static_cast<int>(level), target_text.c_str(), message.c_str());
}

}  // namespace lumiscope::log
