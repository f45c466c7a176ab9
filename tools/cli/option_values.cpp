/*
 * Turns option texts into checked values, with no state kept between calls. Numbers pass through
 * parse_number or the header's parse_integer, which answer with an empty optional on bad text; the
 * caller then adds its own range test and throws a UsageError quoting the text. Named choices are
 * matched exactly, case included. Most results are returned, while the face factor is written into
 * the caller's Options.
 */
#include "cli/option_values.hpp"

#include <algorithm>
#include <cmath>

#include "lumiscope.h"

namespace lumiscope::tool {

std::optional<double> parse_number(const std::string &text) {
  double value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "12px" leaves ptr short of end and
  // is refused. It also accepts "inf" and "nan", which isfinite turns away; callers can therefore
  // compare the result without meeting a NaN.
  if (text.empty() || error != std::errc() || ptr != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The library takes whole factors: a decimal one is rounded to the nearest (halves up), and
// run() says so.
void parse_min_face_factor(const std::string &text, Options &options) {
  const std::optional<double> value = parse_number(text);
  constexpr double largest = 4294967295.0;
  // The bounds are those of the rounded result: 0.5 becomes 1, and 4294967295.5 would become
  // 4294967296, which no longer fits the 32-bit field, so the upper test is strict.
  if (!value || !(*value >= 0.5 && *value < largest + 0.5)) {
    throw UsageError("--min-face-factor wants a number from 1 to 4294967295, not '" + text + "'");
  }
  const double rounded = std::floor(*value + 0.5);
  options.min_face_factor = static_cast<std::uint32_t>(rounded);
  // Keeps the text as typed for the message: "2.5" is stored as 3 and remembered, while "8.0"
  // equals its rounded value and leaves rounded_factor alone.
  if (rounded != *value) options.rounded_factor = text;
}

double parse_alpha(const std::string &text) {
  const std::optional<double> value = parse_number(text);
  if (!value || !(*value >= 0 && *value <= 1)) {
    throw UsageError("--overlay wants a number from 0 to 1, not '" + text + "'");
  }
  return *value;
}

double parse_positive(const std::string &name, const std::string &text, double highest) {
  const std::optional<double> value = parse_number(text);
  if (!value || !(*value > 0 && *value <= highest)) {
    throw UsageError(name + " wants a number above 0 and up to " +
                     std::to_string(static_cast<long>(highest)) + ", not '" + text + "'");
  }
  return *value;
}

std::pair<double, double> parse_range(const std::string &text) {
  // The minimum may be negative: the colon is the one after the first character.
  const std::size_t colon = text.find(':', 1);
  // Both stay empty when there is no usable colon, as in ":5" or an empty text, so one test below
  // refuses every malformed form. In "1:2:3" the second half is "2:3", which parse_number rejects.
  std::optional<double> low, high;
  if (colon != std::string::npos) {
    low = parse_number(text.substr(0, colon));
    high = parse_number(text.substr(colon + 1));
  }
  if (!low || !high || !(*low < *high)) {
    throw UsageError("--range wants MIN:MAX with MIN below MAX (e.g. -2000:6000), not '" + text +
                     "'");
  }
  return {*low, *high};
}

View parse_view(const std::string &text) {
  static const std::pair<const char *, View> names[] = {{"heatmap", View::Heatmap},
                                                        {"drawing", View::Drawing},
                                                        {"work", View::Work},
                                                        {"stages", View::Stages},
                                                        {"detections", View::Detections}};
  for (const auto &[name, view] : names) {
    if (text == name) return view;
  }
  throw UsageError("--view wants heatmap, drawing, work, stages or detections, not '" + text + "'");
}

std::uint32_t parse_colormap(const std::string &text) {
  static const std::pair<const char *, std::uint32_t> names[] = {
      {"plasma", LUMISCOPE_COLORMAP_PLASMA},
      {"viridis", LUMISCOPE_COLORMAP_VIRIDIS},
      {"nipy-spectral", LUMISCOPE_COLORMAP_NIPY_SPECTRAL},
      {"nipy_spectral", LUMISCOPE_COLORMAP_NIPY_SPECTRAL},  // matplotlib's spelling
      {"binary", LUMISCOPE_COLORMAP_BINARY}};
  for (const auto &[name, colormap] : names) {
    if (text == name) return colormap;
  }
  throw UsageError("--colormap wants plasma, viridis, nipy-spectral or binary, not '" + text + "'");
}

// "A:B", "A:" or ":B" of whole numbers; the order of A and B is the library's to check.
Span parse_span(const std::string &name, const std::string &text, const std::string &example) {
  const std::size_t colon = text.find(':');
  Span span;
  // A lone ":" is refused here. An end left out skips its block below and keeps Span's own
  // default.
  bool good = colon != std::string::npos && text.size() > 1;
  if (good && colon > 0) {
    const std::optional<std::uint32_t> first = parse_integer<std::uint32_t>(text.substr(0, colon));
    // A failed parse stores 0, but that value never leaves the function, since good is then false
    // and the throw follows.
    good = first.has_value();
    span.first = first.value_or(0);
  }
  if (good && colon + 1 < text.size()) {
    const std::optional<std::uint32_t> last = parse_integer<std::uint32_t>(text.substr(colon + 1));
    good = last.has_value();
    span.last = last.value_or(0);
  }
  if (!good) {
    throw UsageError(name + " wants two whole numbers A:B, either of which may be left out (e.g. " +
                     example + "), not '" + text + "'");
  }
  return span;
}

Normalise parse_normalise(const std::string &text) {
  if (text == "per-frame") return Normalise::PerFrame;
  if (text == "global") return Normalise::Global;
  throw UsageError("--normalise wants per-frame or global, not '" + text + "'");
}

std::string parse_format(std::string text) {
  if (!text.empty() && text[0] == '.') text.erase(0, 1);
  // Only one leading dot was removed, so "..png" still holds a dot and is refused, as is "tar.gz".
  if (text.empty() || text.find_first_of("/.%") != std::string::npos) {
    throw UsageError(
        "--format wants a kind of file such as png, jpg, mp4, mkv, webm or gif, not '" + text +
        "'");
  }
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace lumiscope::tool
