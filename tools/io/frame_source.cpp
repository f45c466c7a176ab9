#include "io/frame_source.hpp"

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "base/failure.hpp"
#include "base/loss_report.hpp"
#include "io/image_io.hpp"
#include "io/video_reader.hpp"

namespace lumiscope::tool {
namespace {

void report_damage(const std::string &path, const std::string &damage) {
  report_loss(path + " is damaged (" + damage + "): part of the image is filled in by the decoder");
}

class ImageSource final : public FrameSource {
 public:
  explicit ImageSource(const std::string &path) : kind_(extension_of(path)) {
    DecodedImage image = read_image(path);
    if (!image.damage.empty()) report_damage(path, image.damage);
    frame_ = image.bgr;
  }
  bool read(cv::Mat &bgr) override {
    if (done_) return false;
    bgr = frame_;
    done_ = true;
    return true;
  }
  bool is_video() const override { return false; }
  long frame_count() const override { return 1; }
  std::string kind() const override { return kind_; }

 private:
  std::string kind_;
  cv::Mat frame_;
  bool done_ = false;
};

// Frames from a list of image files. A file that cannot be read or decoded is skipped, with a
// warning; only a sequence of which no frame decodes is refused.
class FileListSource final : public FrameSource {
 public:
  explicit FileListSource(const InputTarget &input) : path_(input.path), files_(input.files) {
    if (!read_next(first_)) {
      throw Failure("cannot read " + path_ + ": none of its " + std::to_string(files_.size()) +
                    " images can be decoded");
    }
  }
  bool read(cv::Mat &bgr) override {
    if (!first_.empty()) {
      bgr = first_;
      first_ = cv::Mat();
      return true;
    }
    return read_next(bgr);
  }
  bool is_video() const override { return true; }
  long frame_count() const override { return static_cast<long>(files_.size()); }

 private:
  bool read_next(cv::Mat &bgr) {
    while (next_ < files_.size()) {
      const std::string &file = files_[next_++];
      try {
        DecodedImage image = read_image(file);
        if (!image.damage.empty()) report_damage(file, image.damage);
        bgr = image.bgr;
        return true;
      } catch (const Failure &failure) {
        report_loss(std::string(failure.what()) + "; the frame is skipped");
      }
    }
    return false;
  }

  std::string path_;
  std::vector<std::string> files_;
  std::size_t next_ = 0;
  cv::Mat first_;
};

}  // namespace

bool FrameSource::skip_to(long index) {
  cv::Mat frame;
  for (long skipped = 0; skipped < index; ++skipped) {
    if (!read(frame)) return false;
  }
  return true;
}

std::unique_ptr<FrameSource> FrameSource::open(const InputTarget &input) {
  if (input.sequence) return std::make_unique<FileListSource>(input);
  const std::string &path = input.path;
  std::error_code error;
  // A pipe is read once, by FFmpeg's demuxers, which know images too; looking at a regular
  // file's first bytes first tells OpenCV's images from videos.
  if (std::filesystem::is_regular_file(path, error) && cv::haveImageReader(path)) {
    return std::make_unique<ImageSource>(path);
  }
  return std::make_unique<VideoReader>(path);
}

}  // namespace lumiscope::tool
