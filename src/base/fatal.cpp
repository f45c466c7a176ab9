/*
 * Ends the process with a located message, or throws it in fuzz builds, and renders text visibly
 * for such messages.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace lumiscope {

std::string format_location(const std::source_location &location) {
  return std::string(location.file_name()) + ":" + std::to_string(location.line()) + ":" +
         std::to_string(location.column());
}

[[noreturn]] void fatal(std::string_view message, std::source_location location) {
#ifdef LUMISCOPE_FATAL_THROWS
  throw FatalError{std::string(message), location};
#endif
  std::string text(message);
  text += " at ";
  text += format_location(location);
  text += '\n';
  // abort need not flush stdio, so pending standard output goes out first, ahead of the message.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          // Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace lumiscope
