/*
 * Turns frame numbers into file names and back, and lists a directory's images in natural order.
 * format_frame_pattern() alone interprets the %d conversion: numbered_files() finds a file's
 * number by formatting each candidate and comparing the result with the name, so both agree on
 * padding and %%. images_in_directory() uses no pattern; it picks files by extension and sorts
 * them with natural_less().
 */
#include "io/frame_files.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "base/failure.hpp"

namespace lumiscope::tool {
namespace fs = std::filesystem;

namespace {

// The extensions of the images OpenCV's image codecs read.
constexpr std::string_view image_extensions[] = {
    ".png", ".jpg", ".jpeg", ".jpe", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".ppm", ".pgm",
    ".pbm", ".pnm", ".pxm",  ".pam", ".sr",  ".ras", ".exr", ".hdr",  ".pic",  ".jp2", ".pfm"};

// Case is ignored, so "A.PNG" passes. A file called just ".png" has no extension by the rules of
// std::filesystem and does not.
bool named_as_image(const fs::path &path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(image_extensions), std::end(image_extensions), extension) !=
         std::end(image_extensions);
}

}  // namespace

// For "f2.png" and "f10.png" the f's match, then the runs "2" and "10" have lengths 1 and 2, so
// the first is less. Two different names never compare as equal, which gives sorting one fixed
// result.
bool natural_less(const std::string &a, const std::string &b) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!digit(a[i]) || !digit(b[j])) {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i, ++j;
      continue;
    }
    // Two runs of digits: by their values, leading zeros aside; equal values go on.
    std::size_t end_a = i, end_b = j;
    while (end_a < a.size() && digit(a[end_a])) ++end_a;
    while (end_b < b.size() && digit(b[end_b])) ++end_b;
    // Leading zeros are skipped up to the last digit, so "000" leaves "0" and not an empty run.
    std::size_t start_a = i, start_b = j;
    while (start_a + 1 < end_a && a[start_a] == '0') ++start_a;
    while (start_b + 1 < end_b && b[start_b] == '0') ++start_b;
    const std::size_t length_a = end_a - start_a, length_b = end_b - start_b;
    // Without leading zeros the longer run is the larger number, and runs of equal length compare
    // as text. Nothing is converted, so no run is too long.
    if (length_a != length_b) return length_a < length_b;
    const int order = a.compare(start_a, length_a, b, start_b, length_b);
    if (order != 0) return order < 0;
    i = end_a;
    j = end_b;
  }
  if (i < a.size() || j < b.size()) return i == a.size();  // a prefix first
  return a < b;  // the same but for leading zeros: "01" before "1", as byte order has them
}

// "%04d" with index 7 gives "0007" and "%4d" pads with spaces instead. A number longer than the
// width is kept whole.
std::string format_frame_pattern(const std::string &pattern, long index) {
  std::string out;
  int conversions = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    const bool zero = j < pattern.size() && pattern[j] == '0';
    std::size_t width = 0;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
      width = width * 10 + static_cast<std::size_t>(pattern[j] - '0');
      ++j;
    }
    // Catches a % at the very end, another conversion letter, a width above 20 and a second %d.
    if (j == pattern.size() || pattern[j] != 'd' || width > 20 || ++conversions > 1) {
      throw Failure("bad frame pattern " + pattern + ": use one %d, e.g. %04d");
    }
    std::string number = std::to_string(index);
    if (number.size() < width) number.insert(0, width - number.size(), zero ? '0' : ' ');
    out += number;
    // j stands on the 'd'; the loop's own step moves past it.
    i = j;
  }
  if (conversions == 0) throw Failure("bad frame pattern " + pattern + ": use one %d, e.g. %04d");
  return out;
}

// Only the last part of the path counts: "50%/a.png" has no pattern.
bool has_pattern(const std::string &path) {
  return fs::path(path).filename().string().find('%') != std::string::npos;
}

std::optional<std::string> literal_name(const std::string &name) {
  std::string literal;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      literal += name[i];
    } else if (i + 1 < name.size() && name[i + 1] == '%') {
      literal += '%';
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return literal;
}

// With "cam2_%04d.png" and the file "cam2_0013.png", the run "2" formats to "cam2_0002.png" and
// fails, then "0013" gives 13 and matches. A directory that cannot be opened gives an empty list.
std::vector<std::pair<long, std::string>> numbered_files(const std::string &dir,
                                                         const std::string &name_pattern) {
  format_frame_pattern(name_pattern, 0);  // refuses a malformed pattern
  std::vector<std::pair<long, std::string>> numbered;
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // Some run of digits in the name is the frame number: the one that formats back to the name.
    for (std::size_t start = 0; start < name.size(); ++start) {
      if (!std::isdigit(static_cast<unsigned char>(name[start]))) continue;
      std::size_t end = start;
      while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
      // Up to 18 digits fit a 64-bit long; std::stol would throw on a number out of range.
      if (end - start > 18) {
        start = end;
        continue;
      }
      const long number = std::stol(name.substr(start, end - start));
      std::error_code ignored;
      if (format_frame_pattern(name_pattern, number) == name && entry.is_regular_file(ignored)) {
        numbered.emplace_back(number, entry.path().string());
        break;
      }
      start = end;
    }
  }
  std::sort(numbered.begin(), numbered.end());
  return numbered;
}

std::vector<std::string> images_in_directory(const std::string &dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
    // A link to nowhere is a frame that cannot be read, not a file to pass over.
    std::error_code ignored;
    // status() follows links, so a broken link shows up as not existing and is still listed.
    const fs::file_status status = entry.status(ignored);
    if ((fs::is_regular_file(status) || !fs::exists(status)) && named_as_image(entry.path())) {
      files.push_back(entry.path().string());
    }
  }
  // If the directory cannot be opened, the iterator equals the end and the loop is skipped, so the
  // error is tested here.
  if (error) throw Failure("cannot read " + dir + ": " + error.message());
  std::sort(files.begin(), files.end(), natural_less);
  return files;
}

// The size check in the loop keeps the root "/" from becoming empty.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace lumiscope::tool
