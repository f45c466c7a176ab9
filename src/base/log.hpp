// The logging facade: one process-wide sink and a maximum level. No sink is installed by default,
// so nothing is formatted or emitted until a host installs one.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace lumiscope::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Receives every admitted record. Called on the thread that emits it; may be called from several
// threads at once.
using Sink = void (*)(void *user_data, int level, const char *target, const char *message);

inline constexpr std::string_view target_lib = "lumiscope_lib";
inline constexpr std::string_view target_sweepview = "lumiscope_lib::sweepview";

// Installs the sink (null removes it) and the maximum level it admits.
void set_sink(Sink sink, void *user_data, Level max_level);

namespace detail {
extern std::atomic<int> max_level;
}

// True when a record of this level would reach a sink. Callers test this before formatting.
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_acquire);
}

// Hands a formatted record to the sink, if one is installed and admits the level.
void emit(Level level, std::string_view target, const std::string &message);

}  // namespace lumiscope::log
