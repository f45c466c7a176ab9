// Where the tool's frames go: a single image, a video file, or numbered image files in a
// directory. Nothing appears at the output until commit(); a sink destroyed without commit()
// leaves nothing behind (output_file.hpp).
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <optional>

#include "base/output_file.hpp"
#include "io/targets.hpp"
#include "io/video_writer.hpp"

namespace lumiscope::tool {

class FrameSink {
 public:
  // An image file (by its extension), a video file, a directory ("out/", frames 000000.png, ...)
  // or a frame pattern ("out/%04d.png", numbered from 0). A single image cannot take a video.
  static std::unique_ptr<FrameSink> create(const OutputTarget &output, bool video_input,
                                           const VideoSettings &settings, Existing existing);
  virtual ~FrameSink() = default;
  // Throws Failure naming the output and the cause when the frame cannot be written.
  virtual void write(const cv::Mat &bgr) = 0;
  // Puts the finished output in its place.
  virtual void commit() = 0;
  // The size the frames are written at, where the output's codec changed it.
  virtual std::optional<cv::Size> written_size() const { return std::nullopt; }
  // What was written, as the summary names it ("out/000000.png to out/000049.png"), where that
  // is not the output as given; else empty.
  virtual std::string written_names() const { return ""; }
};

}  // namespace lumiscope::tool
