#include "frames.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <optional>
#include <vector>

namespace lumiscope::tool {
namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

bool decoder_messages_shown = false;

// Sends standard error to /dev/null while it lives, unless decoder messages are shown. Only the
// main thread decodes, and no other thread writes to standard error unless they are shown.
class QuietStderr {
 public:
  QuietStderr() {
    if (decoder_messages_shown) return;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  int saved_ = -1;
};

cv::Mat decode_image(const std::string &path) {
  QuietStderr quiet;
  return cv::imread(path, cv::IMREAD_COLOR);
}

fs::path directory_of(const fs::path &path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// "frames/" and "frames" name the same directory.
fs::path without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool has_pattern(const fs::path &path) {
  return path.filename().string().find('%') != std::string::npos;
}

// Output files get the permissions a plain create would give them, not mkstemp's 0600.
void set_default_mode(const std::string &path, mode_t mode) {
  const mode_t mask = umask(0);
  umask(mask);
  chmod(path.c_str(), mode & ~mask);
}

void move_into_place(const std::string &from, const std::string &to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw Failure("cannot write " + to + ": " + errno_text());
  }
}

// An empty file beside target named ".lumiscope-XXXXXX-NAME", so that it keeps target's
// extension, which is what OpenCV picks the encoder by.
std::string create_temp_beside(const fs::path &target) {
  const std::string name = target.filename().string();
  std::string temp = (directory_of(target) / (".lumiscope-XXXXXX-" + name)).string();
  const int fd = mkstemps(temp.data(), static_cast<int>(name.size() + 1));
  if (fd < 0) throw Failure("cannot write " + target.string() + ": " + errno_text());
  close(fd);
  return temp;
}

class ImageSource final : public FrameSource {
 public:
  explicit ImageSource(const std::string &path) : frame_(decode_image(path)) {
    if (frame_.empty()) throw Failure("cannot read " + path + ": the image cannot be decoded");
  }
  bool read(cv::Mat &bgr) override {
    if (done_) return false;
    bgr = frame_;
    done_ = true;
    return true;
  }
  bool is_video() const override { return false; }
  long frame_count() const override { return 1; }

 private:
  cv::Mat frame_;
  bool done_ = false;
};

// Video files, through whichever of OpenCV's back ends reads them. The first frame is read at once,
// so that a file that opens but does not decode is refused before any output is made.
class CaptureSource final : public FrameSource {
 public:
  explicit CaptureSource(const std::string &path) {
    cv::Mat first;
    QuietStderr quiet;
    if (!open_file(path) || !capture_.read(first) || first.empty()) {
      // Back ends complain while they shut down too (GStreamer does): release in the quiet.
      capture_.release();
      throw Failure("cannot read " + path + ": not an image or a video that can be decoded");
    }
    first_ = to_bgr8(first);
    const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
    count_ = count >= 1 ? static_cast<long>(count) : -1;
    fps_ = capture_.get(cv::CAP_PROP_FPS);
  }
  bool read(cv::Mat &bgr) override {
    if (first_) {
      bgr = *first_;
      first_.reset();
      return true;
    }
    cv::Mat frame;
    QuietStderr quiet;
    if (!capture_.read(frame) || frame.empty()) return false;
    bgr = to_bgr8(frame);
    return true;
  }
  ~CaptureSource() override {
    QuietStderr quiet;
    capture_.release();
  }
  bool is_video() const override { return true; }
  long frame_count() const override { return count_; }
  double fps() const override { return fps_; }

 private:
  // Only the back ends that read files: cv::CAP_ANY would also try cameras (gPhoto2 scans USB).
  // Not GStreamer: FFmpeg reads what it reads, and a GStreamer pipeline that fails to start
  // reports it from its own threads, after the reader has been released.
  bool open_file(const std::string &path) {
    for (const cv::VideoCaptureAPIs api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
      if (cv::videoio_registry::hasBackend(api) && capture_.open(path, api)) return true;
    }
    return false;
  }

  cv::VideoCapture capture_;
  std::optional<cv::Mat> first_;
  long count_ = -1;
  double fps_ = 0;
};

// Frames from a list of image files.
class FileListSource final : public FrameSource {
 public:
  explicit FileListSource(std::vector<std::string> files) : files_(std::move(files)) {}
  bool read(cv::Mat &bgr) override {
    if (next_ == files_.size()) return false;
    const std::string &file = files_[next_++];
    bgr = decode_image(file);
    if (bgr.empty()) throw Failure("cannot read " + file + ": the image cannot be decoded");
    return true;
  }
  bool is_video() const override { return true; }
  long frame_count() const override { return static_cast<long>(files_.size()); }

 private:
  std::vector<std::string> files_;
  std::size_t next_ = 0;
};

// The images of a directory in the order of their names; other files are passed over.
std::vector<std::string> images_in_directory(const fs::path &dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
    if (entry.is_regular_file() && cv::haveImageReader(entry.path().string())) {
      files.push_back(entry.path().string());
    }
  }
  if (error) throw Failure("cannot read " + dir.string() + ": " + error.message());
  if (files.empty()) throw Failure("cannot read " + dir.string() + ": no images in this directory");
  std::sort(files.begin(), files.end());
  return files;
}

// The files a frame pattern names, in the order of their numbers, wherever the numbers start.
std::vector<std::string> files_matching(const fs::path &pattern) {
  const fs::path dir = directory_of(pattern);
  const std::string name_pattern = pattern.filename().string();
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
      if (end - start > 18) {
        start = end;
        continue;
      }
      const long number = std::stol(name.substr(start, end - start));
      if (format_frame_pattern(name_pattern, number) == name && entry.is_regular_file()) {
        numbered.emplace_back(number, entry.path().string());
        break;
      }
      start = end;
    }
  }
  if (error || numbered.empty()) {
    throw Failure("cannot read " + pattern.string() + ": no frames match this pattern");
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> files;
  for (auto &[number, file] : numbered) files.push_back(std::move(file));
  return files;
}

class ImageSink final : public FrameSink {
 public:
  explicit ImageSink(const fs::path &path) : path_(path), temp_(create_temp_beside(path)) {}
  ~ImageSink() override {
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  void write(const cv::Mat &bgr) override {
    if (written_) throw Failure(path_.string() + " is a single image and cannot take more frames");
    bool ok = false;
    try {
      ok = cv::imwrite(temp_, bgr, {cv::IMWRITE_JPEG_QUALITY, 95});
    } catch (const cv::Exception &) {
    }
    if (!ok) throw Failure("cannot write " + path_.string() + ": the image encoder failed");
    written_ = true;
  }
  void commit() override {
    set_default_mode(temp_, 0666);
    move_into_place(temp_, path_.string());
    temp_.clear();
  }

 private:
  fs::path path_;
  std::string temp_;
  bool written_ = false;
};

// The codec for a video file's extension; 0 when we do not write that kind of file.
int fourcc_for(std::string extension) {
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".avi") return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  if (extension == ".mp4" || extension == ".m4v" || extension == ".mov" || extension == ".mkv") {
    return cv::VideoWriter::fourcc('m', 'p', '4', 'v');
  }
  return 0;
}

class VideoSink final : public FrameSink {
 public:
  VideoSink(const fs::path &path, int fourcc, double fps)
      : path_(path), temp_(create_temp_beside(path)), fourcc_(fourcc), fps_(fps) {}
  ~VideoSink() override {
    writer_.release();
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  void write(const cv::Mat &bgr) override {
    if (!writer_.isOpened()) {
      size_ = bgr.size();
      writer_.open(temp_, fourcc_, fps_, size_);
      if (!writer_.isOpened())
        throw Failure("cannot write " + path_.string() + ": no video encoder");
    }
    writer_.write(bgr);
  }
  void commit() override {
    writer_.release();
    set_default_mode(temp_, 0666);
    move_into_place(temp_, path_.string());
    temp_.clear();
  }

 private:
  fs::path path_;
  std::string temp_;
  int fourcc_;
  double fps_;
  cv::Size size_;
  cv::VideoWriter writer_;
};

// Frames as numbered image files, written into a hidden staging directory and moved into place by
// commit(). A directory that does not exist yet is made by renaming the staging directory.
class FramesSink final : public FrameSink {
 public:
  FramesSink(const fs::path &dir, std::string name_pattern)
      : dir_(dir), name_pattern_(std::move(name_pattern)) {
    const std::string first = format_frame_pattern(name_pattern_, 0);
    if (!cv::haveImageWriter(first)) {
      throw Failure("cannot write " + (dir_ / name_pattern_).string() +
                    ": frames must be image files such as .png or .jpg");
    }
    std::error_code error;
    create_dir_ = !fs::exists(dir_, error);
    std::string staging =
        ((create_dir_ ? directory_of(dir_) : dir_) / ".lumiscope-XXXXXX").string();
    if (mkdtemp(staging.data()) == nullptr) {
      throw Failure("cannot write " + (dir_ / name_pattern_).string() + ": " + errno_text());
    }
    staging_ = staging;
  }
  ~FramesSink() override {
    std::error_code ignored;
    if (!staging_.empty()) fs::remove_all(staging_, ignored);
  }
  void write(const cv::Mat &bgr) override {
    const std::string name = format_frame_pattern(name_pattern_, static_cast<long>(names_.size()));
    bool ok = false;
    try {
      ok = cv::imwrite((staging_ / name).string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 95});
    } catch (const cv::Exception &) {
    }
    if (!ok) throw Failure("cannot write " + (dir_ / name).string() + ": the image encoder failed");
    names_.push_back(name);
  }
  void commit() override {
    if (create_dir_) {
      set_default_mode(staging_.string(), 0777);
      move_into_place(staging_.string(), dir_.string());
    } else {
      for (const std::string &name : names_) {
        move_into_place((staging_ / name).string(), (dir_ / name).string());
      }
      std::error_code ignored;
      fs::remove(staging_, ignored);
    }
    staging_.clear();
  }

 private:
  fs::path dir_;
  std::string name_pattern_;
  bool create_dir_ = false;
  fs::path staging_;
  std::vector<std::string> names_;
};

}  // namespace

void show_decoder_messages(bool shown) {
  decoder_messages_shown = shown;
  // Read by OpenCV when it first starts FFmpeg: -8 silences it; unset keeps OpenCV's default.
  if (!shown) setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
}

cv::Mat to_bgr8(const cv::Mat &frame) {
  cv::Mat eight = frame;
  if (frame.depth() == CV_16U) {
    frame.convertTo(eight, CV_8U, 1.0 / 257.0);
  } else if (frame.depth() != CV_8U) {
    frame.convertTo(eight, CV_8U);
  }
  cv::Mat bgr;
  switch (eight.channels()) {
    case 1:
      cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR);
      return bgr;
    case 3:
      return eight;
    case 4:
      cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR);
      return bgr;
    default:
      throw Failure("frames with " + std::to_string(eight.channels()) +
                    " channels are not supported");
  }
}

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
    if (j == pattern.size() || pattern[j] != 'd' || width > 20 || ++conversions > 1) {
      throw Failure("bad frame pattern " + pattern + ": use one %d, e.g. %04d");
    }
    std::string number = std::to_string(index);
    if (number.size() < width) number.insert(0, width - number.size(), zero ? '0' : ' ');
    out += number;
    i = j;
  }
  if (conversions == 0) throw Failure("bad frame pattern " + pattern + ": use one %d, e.g. %04d");
  return out;
}

std::unique_ptr<FrameSource> FrameSource::open(const std::string &path) {
  std::error_code error;
  // A file whose name holds a % is itself, not a pattern.
  if (has_pattern(path) && !fs::exists(path, error)) {
    return std::make_unique<FileListSource>(files_matching(path));
  }
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw Failure("cannot read " + path + ": no such file or directory");
  if (fs::is_directory(status)) return std::make_unique<FileListSource>(images_in_directory(path));
  if (!std::ifstream(path, std::ios::binary))
    throw Failure("cannot read " + path + ": " + errno_text());
  if (cv::haveImageReader(path)) return std::make_unique<ImageSource>(path);
  return std::make_unique<CaptureSource>(path);
}

std::unique_ptr<FrameSink> FrameSink::create(const std::string &path, bool video_input,
                                             double fps) {
  const fs::path target = without_trailing_slashes(path);
  std::error_code error;
  if (path.back() == '/' || fs::is_directory(target, error)) {
    return std::make_unique<FramesSink>(target, "%06d.png");
  }
  if (has_pattern(target)) {
    if (target.parent_path().string().find('%') != std::string::npos) {
      throw Failure("bad frame pattern " + path + ": only the file name may hold the %d");
    }
    return std::make_unique<FramesSink>(directory_of(target), target.filename().string());
  }
  if (cv::haveImageWriter(target.string())) {
    if (video_input) {
      throw Failure(
          "cannot write a video to the image " + path +
          ": give a video file (.mp4, .avi), a directory or a frame pattern (frames/%04d.png)");
    }
    return std::make_unique<ImageSink>(target);
  }
  const int fourcc = fourcc_for(target.extension().string());
  if (fourcc == 0) {
    throw Failure(
        "cannot write " + path +
        ": unknown kind of output; give an image (.png, .jpg), a video (.mp4, .avi, .mkv, "
        ".mov), a directory or a frame pattern (frames/%04d.png)");
  }
  return std::make_unique<VideoSink>(target, fourcc, fps > 0 && fps < 1000 ? fps : 25.0);
}

}  // namespace lumiscope::tool
