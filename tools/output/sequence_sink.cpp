#include "output/sequence_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/failure.hpp"
#include "io/frame_files.hpp"
#include "io/image_io.hpp"

namespace lumiscope::tool {
namespace fs = std::filesystem;

namespace {

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Writes all of bytes to a new file and syncs it; returns 0 or the error number.
int write_new_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = 0;
  for (std::size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written >= 0) {
      done += static_cast<std::size_t>(written);
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

SequenceSink::SequenceSink(std::string dir, std::string name_pattern, Existing existing)
    : dir_(std::move(dir)), name_pattern_(std::move(name_pattern)), existing_(existing) {
  const std::string shown = (fs::path(dir_) / name_pattern_).string();
  if (!is_image_name(format_frame_pattern(name_pattern_, 0))) {
    throw Failure("cannot write " + shown + ": frames must be image files such as .png or .jpg");
  }
  std::error_code error;
  create_dir_ = !fs::exists(dir_, error);
  // A new directory is staged in its nearest existing ancestor, in the same file system; the
  // missing directories between them are made by commit().
  std::string parent = create_dir_ ? directory_of(dir_) : dir_;
  while (create_dir_ && parent != "." && parent != "/" && !fs::exists(parent, error)) {
    parent = directory_of(parent);
  }
  for (int attempt = 0;; ++attempt) {
    std::string staging = hidden_temp_name(parent, "");
    staging_registration_ = RemoveOnSignal(staging, RemoveOnSignal::Kind::Directory);
    if (::mkdir(staging.c_str(), 0700) == 0) {
      staging_ = std::move(staging);
      return;
    }
    if (errno != EEXIST || attempt == 10) throw write_failure(shown, errno);
  }
}

SequenceSink::~SequenceSink() {
  std::error_code ignored;
  if (!staging_.empty()) fs::remove_all(staging_, ignored);
}

void SequenceSink::write(const cv::Mat &bgr) {
  const std::string name = format_frame_pattern(name_pattern_, static_cast<long>(names_.size()));
  const std::string shown = (fs::path(dir_) / name).string();
  const std::vector<unsigned char> bytes = encode_image(bgr, shown, shown);
  const int error = write_new_file((fs::path(staging_) / name).string(), bytes);
  if (error != 0) throw write_failure(shown, error);
  names_.push_back(name);
}

void SequenceSink::commit() {
  if (create_dir_) {
    if (::chmod(staging_.c_str(), 0777 & ~current_umask()) != 0) throw write_failure(dir_, errno);
    std::error_code error;
    fs::create_directories(directory_of(dir_), error);
    if (error) throw write_failure(dir_, error.value());
    move_into_place(staging_, dir_, existing_);
  } else {
    // Under --no-clobber, none is moved when any would replace a file.
    if (existing_ == Existing::Refuse) {
      for (const std::string &name : names_) {
        std::error_code error;
        const std::string target = (fs::path(dir_) / name).string();
        if (fs::exists(fs::symlink_status(target, error))) throw Failure(exists_message(target));
      }
    }
    for (const std::string &name : names_) {
      move_into_place((fs::path(staging_) / name).string(), (fs::path(dir_) / name).string(),
                      existing_);
    }
    ::rmdir(staging_.c_str());
    // The new sequence replaces an earlier one of the same naming whole: its frames beyond the
    // new count go, so that the directory reads back as these frames alone.
    const long count = static_cast<long>(names_.size());
    for (const auto &[number, file] : numbered_files(dir_, name_pattern_)) {
      if (number < count || ::unlink(file.c_str()) == 0 || errno == ENOENT) continue;
      const int error = errno;
      throw Failure("cannot remove " + file + ", a frame of an earlier run beyond the " +
                    std::to_string(count) + " written: " + std::strerror(error));
    }
  }
  staging_.clear();
  staging_registration_.release();
}

std::string SequenceSink::written_names() const {
  if (names_.empty()) return "";
  // Frames in the current directory by their names alone, as they were given.
  const auto shown = [&](const std::string &name) {
    return dir_ == "." ? name : (fs::path(dir_) / name).string();
  };
  if (names_.size() == 1) return shown(names_.front());
  return shown(names_.front()) + " to " + shown(names_.back());
}

}  // namespace lumiscope::tool
