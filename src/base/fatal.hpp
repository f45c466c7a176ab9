// Process-ending errors. Every condition the library treats as unrecoverable goes through fatal(),
// which names the check that failed by its source location.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace lumiscope {

// Writes "MESSAGE at FILE:LINE:COLUMN" to standard error and aborts. FILE is relative to the
// repository root (the build maps the source prefix away). Fuzz builds (LUMISCOPE_FATAL_THROWS)
// throw a FatalError instead, so that a harness can tell these ends from real faults.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location location = std::source_location::current());

// What fatal() throws in fuzz builds: the message and the location it would have printed.
struct FatalError {
  std::string message;
  std::source_location location;
};

// "file:line:column" of a location, as fatal() prints it.
std::string format_location(const std::source_location &location);

// Text in the quoted, escaped form used inside debug messages: "a\"b\n".
std::string debug_quote(std::string_view text);

}  // namespace lumiscope
