#include "overwrite_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "frame_files.hpp"
#include "output_file.hpp"

namespace lumiscope::tool {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  const std::string *path;
};

// What the output would replace: existing files, with the names they have in the output.
std::vector<std::string> existing_outputs(const InputTarget &input, const OutputTarget &output) {
  std::vector<std::string> names;
  if (is_standard_stream(output.file)) return names;
  if (!output.sequence) {
    struct stat status;
    if (::lstat(output.file.c_str(), &status) == 0) names.push_back(output.file);
    return names;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(output.dir, error)) return names;
  // A sequence gives as many frames as it has files; a single file may be a video, whose frame
  // count is not known before it is read.
  const long count = static_cast<long>(input.files.size());
  for (auto &[number, file] : numbered_files(output.dir, output.name_pattern)) {
    if (!input.sequence || number < count) names.push_back(std::move(file));
  }
  return names;
}

}  // namespace

void refuse_overwrites(const InputTarget &input, const OutputTarget &output, Existing existing) {
  std::vector<FileId> inputs;
  for (const std::string &file : input.files) {
    struct stat status;
    if (::stat(file.c_str(), &status) == 0) inputs.push_back({status.st_dev, status.st_ino, &file});
  }
  for (const std::string &name : existing_outputs(input, output)) {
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
}

}  // namespace lumiscope::tool
