/*
 * Works out from a name, and from what is on disk, whether it means a standard stream, one file or
 * a sequence of frames. Both functions test the special cases first and return or branch at the
 * first match, so the order of the tests is part of the result. Patterns are expanded to a list of
 * files for input, but only checked and stored for output.
 */
#include "io/targets.hpp"

#include <filesystem>
#include <optional>

#include "base/failure.hpp"
#include "base/output_file.hpp"
#include "io/frame_files.hpp"
#include "io/video_reader.hpp"

namespace lumiscope::tool {
namespace fs = std::filesystem;

InputTarget resolve_input(const std::string &path) {
  InputTarget input{path, false, {}};
  // Streams and cameras come back with an empty file list, and the disk is not asked about them.
  if (is_standard_stream(path) || is_camera_path(path)) return input;
  std::error_code error;
  // A file whose name holds a % is itself, not a pattern; so is a name whose every % is doubled.
  std::optional<std::string> literal;
  if (has_pattern(path) && !fs::exists(path, error)) {
    literal = literal_name(fs::path(path).filename().string());
  }
  if (literal) {
    // "shots/100%%.png" becomes "shots/100%.png", and the checks and messages below use that name.
    input.path = (fs::path(path).parent_path() / *literal).string();
  } else if (has_pattern(path) && !fs::exists(path, error)) {
    input.sequence = true;
    for (auto &[number, file] : numbered_files(directory_of(path), fs::path(path).filename()))
      input.files.push_back(std::move(file));
    if (input.files.empty())
      throw Failure("cannot read " + path + ": no frames match this pattern");
    return input;
  }
  const std::string &named = input.path;
  const fs::file_status status = fs::status(named, error);
  if (!fs::exists(status)) throw Failure("cannot read " + named + ": no such file or directory");
  if (fs::is_directory(status)) {
    input.sequence = true;
    input.files = images_in_directory(named);
    if (input.files.empty())
      throw Failure("cannot read " + named + ": no images in this directory");
    return input;
  }
  input.files = {named};
  return input;
}

OutputTarget resolve_output(const std::string &path, const std::string &format) {
  OutputTarget output;
  output.path = path;
  // "mkv" becomes ".mkv"; a kind set here wins over the file's own name further down.
  if (!format.empty()) output.kind = "." + format;
  if (is_standard_stream(path)) {
    output.file = path;
    return output;
  }
  const std::string target = without_trailing_slashes(path);
  std::error_code error;
  // path is tested because target has lost its trailing slash: "out/" means a directory even when
  // none is there yet.
  if (path.back() == '/' || fs::is_directory(target, error)) {
    output.sequence = true;
    output.dir = target;
    output.name_pattern = "%06d.png";
  } else if (const auto literal = literal_name(fs::path(target).filename().string());
             has_pattern(target) && literal) {
    // "100%%.png": one file, "100%.png".
    output.file = (fs::path(target).parent_path() / *literal).string();
    // The kind comes from the name with its % undoubled, the one the file will really have.
    if (output.kind.empty()) output.kind = output.file;
  } else if (has_pattern(target)) {
    // A sequence has a single fixed directory, so "run%d/a.png" is refused.
    if (fs::path(target).parent_path().string().find('%') != std::string::npos) {
      throw Failure("bad frame pattern " + path + ": only the file name may hold the %d");
    }
    output.sequence = true;
    output.dir = directory_of(target);
    output.name_pattern = fs::path(target).filename().string();
    format_frame_pattern(output.name_pattern, 0);  // refuses a malformed pattern
  } else {
    output.file = target;
    if (output.kind.empty()) output.kind = target;
  }
  return output;
}

}  // namespace lumiscope::tool
