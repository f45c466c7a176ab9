// The values of the command line's options: each read from its text, or refused with a
// UsageError that names the option and says what it wants.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/failure.hpp"
#include "base/options.hpp"

namespace lumiscope::tool {

// A whole number of type T that is the whole text, or nothing.
template <typename T>
std::optional<T> parse_integer(const std::string &text) {
  T value{};
  const char *end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A finite number, or nothing.
std::optional<double> parse_number(const std::string &text);

// --min-face-factor: sets options.min_face_factor, and options.rounded_factor when it rounded.
void parse_min_face_factor(const std::string &text, Options &options);

// --overlay: an alpha from 0 to 1.
double parse_alpha(const std::string &text);

// A whole number from lowest to highest; name is the option's, for the message.
template <typename T>
T parse_count(const std::string &name, const std::string &text, T lowest, T highest) {
  const std::optional<T> value = parse_integer<T>(text);
  if (!value || *value < lowest || *value > highest) {
    throw UsageError(name + " wants a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not '" + text + "'");
  }
  return *value;
}

// A number above 0 and up to highest; name is the option's, for the message.
double parse_positive(const std::string &name, const std::string &text, double highest);

// --range MIN:MAX with MIN below MAX.
std::pair<double, double> parse_range(const std::string &text);

View parse_view(const std::string &text);

// --colormap's name as the library's LUMISCOPE_COLORMAP_ value.
std::uint32_t parse_colormap(const std::string &text);

// "A:B", "A:" or ":B" of whole numbers; example is shown in the message.
Span parse_span(const std::string &name, const std::string &text, const std::string &example);

Normalise parse_normalise(const std::string &text);

// --format: an extension, lower-cased, without its leading dot.
std::string parse_format(std::string text);

}  // namespace lumiscope::tool
