/*
 * Converts text to integers and floating-point numbers and back, splits text into tokens at white
 * space, and validates UTF-8. The strict parsers return an empty optional on success and an error
 * kind otherwise, and write their out argument only on success. Floats go through a grammar check
 * first, so the C library's conversion sees only text that fits it as a whole. The strtod and
 * strtof calls share one "C" locale object, the only state kept between calls. format_shortest and
 * read_double choose at compile time between <charconv> and the printf and strtod versions defined
 * after them.
 */
#include "base/numbers.hpp"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace lumiscope {

const char *to_string(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return "Empty";
    case IntErrorKind::InvalidDigit:
      return "InvalidDigit";
    case IntErrorKind::PosOverflow:
      return "PosOverflow";
  }
  return "?";
}

const char *to_string(FloatErrorKind kind) {
  return kind == FloatErrorKind::Empty ? "Empty" : "Invalid";
}

const char *describe(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
  }
  return "?";
}

const char *describe(FloatErrorKind kind) {
  return kind == FloatErrorKind::Empty ? "cannot parse float from empty string"
                                       : "invalid float literal";
}

namespace {
// Compares ASCII codes directly, so neither the locale nor a negative char from a UTF-8 byte
// affects the answer.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the float grammar; sets `special` for "inf" / "NaN" (after the sign).
std::optional<FloatErrorKind> check_float_text(std::string_view text, bool &negative,
                                               std::string_view &special) {
  if (text.empty()) return FloatErrorKind::Empty;
  std::size_t i = 0;
  negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  std::string_view rest = text.substr(i);
  // Case matters: "Inf" or "nan" falls through to the digit count below, finds no digit and is
  // Invalid.
  if (rest == "inf" || rest == "NaN") {
    special = rest;
    return std::nullopt;
  }
  // An empty `special` tells parse_floating to convert the text as an ordinary number.
  special = {};
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // `digits` counts both sides of the point, so "5." and ".5" pass while "." and a lone "-" fail.
  if (digits == 0) return FloatErrorKind::Invalid;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    // strtod would read "1e" as 1 and stop before the "e"; here an exponent without digits makes
    // the whole text Invalid.
    if (exponent_digits == 0) return FloatErrorKind::Invalid;
  }
  if (i != text.size()) return FloatErrorKind::Invalid;
  return std::nullopt;
}

// Created on first use and kept for the life of the process. It fixes the decimal point as "."
// whatever locale the program has set.
locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

template <typename F>
std::optional<FloatErrorKind> parse_floating(std::string_view text, F &out) {
  bool negative = false;
  std::string_view special;
  if (auto error = check_float_text(text, negative, special)) return error;
  if (!special.empty()) {
    F magnitude =
        special == "inf" ? std::numeric_limits<F>::infinity() : std::numeric_limits<F>::quiet_NaN();
    out = negative ? -magnitude : magnitude;
    return std::nullopt;
  }
  // The grammar is a subset of what strtod accepts, and glibc rounds correctly (to nearest),
  // giving infinity or zero (or a subnormal) beyond the range.
  std::string copy(text);
  // Floats are read by strtof directly: reading a double and narrowing it would round twice and
  // could miss the nearest float.
  if constexpr (std::is_same_v<F, float>) {
    out = strtof_l(copy.c_str(), nullptr, c_locale());
  } else {
    out = strtod_l(copy.c_str(), nullptr, c_locale());
  }
  return std::nullopt;
}

// Reads one character at byte i and returns how many bytes it took, at least 1, so that the
// caller's loop moves on even over malformed text. Continuation bytes are not checked; check_utf8
// does that.
std::size_t decode(std::string_view text, std::size_t i, char32_t &c) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end of the text becomes U+FFFD and
  // takes one byte. That is not white space, so such bytes stay inside a token.
  if (length == 1 || i + length > text.size()) {
    c = 0xFFFD;
    return 1;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For C2 A0,
  // 0xC2 gives 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(i + k) & 0x3F);
  c = value;
  return length;
}
}  // namespace

std::optional<IntErrorKind> parse_unsigned(std::string_view text, std::uint64_t max,
                                           std::uint64_t &out) {
  if (text.empty()) return IntErrorKind::Empty;
  std::size_t i = text[0] == '+' ? 1 : 0;
  // A lone "+" is InvalidDigit; Empty is kept for text of no characters.
  if (i == text.size()) return IntErrorKind::InvalidDigit;
  // The digits are all checked before any is added up, so a text that is both too long and
  // malformed reports InvalidDigit, not PosOverflow.
  for (std::size_t k = i; k < text.size(); ++k) {
    if (!is_digit(text[k])) return IntErrorKind::InvalidDigit;
  }
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests for overflow before multiplying. With max 255 and value 25, digit 5 gives 250 / 10 =
    // 25 and passes, while digit 6 gives 249 / 10 = 24 and is refused.
    if (value > (max - digit) / 10) return IntErrorKind::PosOverflow;
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

std::optional<FloatErrorKind> parse_double(std::string_view text, double &out) {
  return parse_floating(text, out);
}

std::optional<FloatErrorKind> parse_float(std::string_view text, float &out) {
  return parse_floating(text, out);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The tokens are views into `text`, so its characters must outlive them.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  // The byte offset where the current token began, or npos between tokens; a run of white space
  // therefore adds no empty token.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t length = decode(text, i, c);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  // A token that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

std::string utf8_error_fields(const Utf8Check &utf8) {
  const std::string error_len =
      utf8.error_len ? "Some(" + std::to_string(*utf8.error_len) + ")" : "None";
  return "valid_up_to: " + std::to_string(utf8.valid_up_to) + ", error_len: " + error_len;
}

Utf8Check check_utf8(std::string_view bytes) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Expected sequence length and the allowed range of the second byte (which excludes
    // overlong forms, surrogates and values above U+10FFFF).
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms. They, stray continuation bytes and F5 to FF reach
    // the last branch as errors of length 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return {false, i, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Reached only when the bytes so far were acceptable: E2 82 at the end gives no error
      // length, but E2 28 gives 1.
      if (i + k >= n) return {false, i, std::nullopt};
      unsigned char b = byte(i + k);
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      // k counts the bytes before the offending one, which is left out because it may start a
      // character itself: E2 82 28 gives 2.
      if (b < min || b > max) return {false, i, k};
    }
    i += length;
  }
  return {true, n, std::nullopt};
}

}  // namespace lumiscope

#include <charconv>
#include <cstdio>
#include <cstring>

namespace lumiscope {

std::string format_shortest(double value) {
#if defined(__EMSCRIPTEN__)
  return format_shortest_printf(value);
#else
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Room for the longest cases in fixed notation: 309 digits before the point for the largest
  // doubles, or some 324 places after it for the smallest.
  char buffer[400];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, error == std::errc{} ? end : buffer);
  // Fixed notation writes a whole number without a point: "5" becomes "5.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
#endif
}

DoubleRead read_double(const char *first, const char *last, double &value) {
#if defined(__EMSCRIPTEN__)
  return read_double_strtod(first, last, value);
#else
  // On a failed match ptr equals `first`. Trailing characters are no error here, so a caller that
  // wants the whole range read must compare ptr with `last`.
  const auto [ptr, ec] = std::from_chars(first, last, value);
  return {ptr, ec};
#endif
}

std::string format_shortest_printf(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The fewest significant digits that read back as the value: printf rounds each count
  // correctly, so the first that reads back is the shortest, and the nearest of that length.
  char buffer[64];
  // The precision leaves out the digit before the point, so 0 means one significant digit.
  // Seventeen identify any double, so the loop breaks by precision 16; 7.125 breaks at 3.
  for (int precision = 0; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, value);
    if (strtod_l(buffer, nullptr, c_locale()) == value) break;
  }
  // buffer is "[-]D[.DDD]e[+-]XX": its digits, and the power of ten of the first.
  const char *p = buffer;
  std::string text;
  if (*p == '-') text += *p++;
  std::string digits;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  const int exponent = std::atoi(p + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exponent >= 0) {
    // The number of digits before the point. 12.5 prints as 1.25e+01, so digits "125" with whole 2
    // give "12.5".
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      // A whole number: its exact digits, which are never more characters than the shortest
      // digits padded with zeros, and fewer for some (1e23 is 99999999999999991611392).
      char exact[400];
      std::snprintf(exact, sizeof exact, "%.0f", value);
      // `exact` carries its own sign, so `text`, which may already hold a "-", is not used here.
      return std::string(exact) + ".0";
    } else {
      text += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    // For 0.00125, printed as 1.25e-03, the exponent -3 puts two zeros between the point and
    // "125".
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return text;
}

DoubleRead read_double_strtod(const char *first, const char *last, double &value) {
  // strtod needs a terminating NUL, which the range may lack. Positions found in the copy are
  // turned back into pointers from `first`.
  const std::string text(first, last);
  const char *s = text.c_str();
  // strtod also skips whitespace and reads '+' and hexadecimal numbers, which from_chars does
  // not: "0x10" is the number 0 followed by "x10" there.
  if (text.empty() || std::isspace(static_cast<unsigned char>(s[0])) || s[0] == '+') {
    return {first, std::errc::invalid_argument};
  }
  const std::size_t sign = s[0] == '-' ? 1 : 0;
  if (s[sign] == '0' && (s[sign + 1] == 'x' || s[sign + 1] == 'X')) {
    // Only the zero is consumed, after its sign if there is one, so ptr is left at the "x".
    value = sign ? -0.0 : 0.0;
    return {first + sign + 1, std::errc{}};
  }
  if (std::isspace(static_cast<unsigned char>(s[sign])) || s[sign] == '+' || s[sign] == '-') {
    return {first, std::errc::invalid_argument};
  }
  char *end = nullptr;
  const double read = strtod_l(s, &end, c_locale());
  if (end == s) return {first, std::errc::invalid_argument};
  const std::size_t used = static_cast<std::size_t>(end - s);
  // Out of range: an infinity that was not written as one, or a zero from digits that are not
  // all zero.
  const bool written_infinite = s[sign] == 'i' || s[sign] == 'I';
  bool nonzero_digit = false;
  // Stops at the exponent, whose digits say nothing about the value: "0e5" is a true zero, while
  // "1e-400" reads as 0 with a nonzero digit and is out of range.
  for (std::size_t i = sign; i < used && s[i] != 'e' && s[i] != 'E'; ++i) {
    nonzero_digit |= s[i] >= '1' && s[i] <= '9';
  }
  if ((std::isinf(read) && !written_infinite) || (read == 0 && nonzero_digit)) {
    // ptr still moves past the number, so the caller can tell this from text that is no number at
    // all.
    return {first + used, std::errc::result_out_of_range};
  }
  value = read;
  return {first + used, std::errc{}};
}

}  // namespace lumiscope
