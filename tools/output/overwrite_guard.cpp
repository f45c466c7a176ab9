#include "output/overwrite_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/output_file.hpp"
#include "io/frame_files.hpp"

namespace lumiscope::tool {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  const std::string *path;
};

// What the output would replace: existing files, with the names they have in the output.
std::vector<std::string> existing_outputs(const OutputTarget &output) {
  std::vector<std::string> names;
  if (is_standard_stream(output.file)) return names;
  if (!output.sequence) {
    struct stat status;
    if (::lstat(output.file.c_str(), &status) == 0) names.push_back(output.file);
    return names;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(output.dir, error)) return names;
  // Every file of the output's naming: the new frames replace some, and those beyond them are
  // removed as the rest of the earlier sequence (sequence_sink.hpp).
  for (auto &[number, file] : numbered_files(output.dir, output.name_pattern)) {
    names.push_back(std::move(file));
  }
  return names;
}

// The directory a sequence's frames are read from.
std::string input_directory(const InputTarget &input) {
  std::error_code error;
  return std::filesystem::is_directory(input.path, error) ? input.path : directory_of(input.path);
}

}  // namespace

void refuse_overwrites(const InputTarget &input, const OutputTarget &output, Existing existing) {
  std::vector<FileId> inputs;
  for (const std::string &file : input.files) {
    struct stat status;
    if (::stat(file.c_str(), &status) == 0) inputs.push_back({status.st_dev, status.st_ino, &file});
  }
  for (const std::string &name : existing_outputs(output)) {
    struct stat status;
    if (::stat(name.c_str(), &status) == 0) {
      auto same = std::find_if(inputs.begin(), inputs.end(), [&](const FileId &id) {
        return id.device == status.st_dev && id.inode == status.st_ino;
      });
      if (same != inputs.end()) {
        throw Failure("cannot write " + name + ": it is the input " + *same->path +
                      "; give another output");
      }
    }
    if (existing == Existing::Refuse) throw Failure(exists_message(name));
  }
  // Frames written among the frames they are read from would be read as frames of the input by
  // the next run, or replace them.
  if (input.sequence && output.sequence) {
    struct stat in_status, out_status;
    const std::string in_dir = input_directory(input);
    if (::stat(in_dir.c_str(), &in_status) == 0 && ::stat(output.dir.c_str(), &out_status) == 0 &&
        in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino) {
      throw Failure("cannot write " + output.path + ": its directory is the input's, " + in_dir +
                    "; give another output directory");
    }
  }
}

}  // namespace lumiscope::tool
