// Text-to-number conversion and whitespace tokenising for the cascade reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumiscope {

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow };
enum class FloatErrorKind { Empty, Invalid };

const char *to_string(IntErrorKind kind);    // "Empty", "InvalidDigit", "PosOverflow"
const char *to_string(FloatErrorKind kind);  // "Empty", "Invalid"
const char *describe(IntErrorKind kind);     // a sentence for people
const char *describe(FloatErrorKind kind);

// An optional "+" followed by one or more decimal digits and nothing else, at most `max`.
std::optional<IntErrorKind> parse_unsigned(std::string_view text, std::uint64_t max,
                                           std::uint64_t &out);

// An optional sign, then digits with an optional point and fraction (at least one digit on one
// side of the point), then an optional exponent ("e" or "E", optional sign, digits); or "inf" or
// "NaN" after the optional sign. The result is the nearest representable value; magnitudes
// beyond the range give infinity or zero.
std::optional<FloatErrorKind> parse_double(std::string_view text, double &out);
std::optional<FloatErrorKind> parse_float(std::string_view text, float &out);

// Unicode White_Space (tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Splits UTF-8 text at runs of White_Space characters; no empty tokens.
std::vector<std::string_view> split_white_space(std::string_view text);

// Outcome of UTF-8 validation: the length of the valid prefix and, when the text is invalid,
// the length of the first invalid sequence (none when the text ends inside a sequence).
struct Utf8Check {
  bool valid = true;
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};
Utf8Check check_utf8(std::string_view bytes);

// The error part of a failed check, as "valid_up_to: N, error_len: Some(L)" (or None when the text
// ends inside a sequence).
std::string utf8_error_fields(const Utf8Check &utf8);

}  // namespace lumiscope

namespace lumiscope {

// The shortest decimal that reads back as the same double, in positional notation, with at
// least one digit after the point: 5.0, 7.125, 4.958333333333333; "inf", "-inf", "NaN".
std::string format_shortest(double value);

// std::from_chars for a double in its general format: the longest prefix of [first, last) that
// reads as a number (no leading whitespace or '+'), rounded to nearest; a value out of double's
// range is an error (std::errc::result_out_of_range) that leaves `value` as it was.
struct DoubleRead {
  const char *ptr;
  std::errc ec;
};
DoubleRead read_double(const char *first, const char *last, double &value);

// What format_shortest and read_double do in builds whose C++ library has no floating-point
// <charconv> (emscripten's libc++), made of printf and strtod, which round correctly. Every
// build has them, so that the tests compare them with <charconv>.
std::string format_shortest_printf(double value);
DoubleRead read_double_strtod(const char *first, const char *last, double &value);

}  // namespace lumiscope
