// Where the tool's frames come from: a single image, a video file (or a pipe), or the image files
// of a directory or a frame pattern. Frames are 8-bit BGR, OpenCV's order.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "io/targets.hpp"

namespace lumiscope::tool {

class FrameSource {
 public:
  // The first frame is decoded at once, so that an input that opens but does not decode is
  // refused before any output is made. Throws Failure ("cannot read PATH: ...").
  static std::unique_ptr<FrameSource> open(const InputTarget &input);
  virtual ~FrameSource() = default;
  // The next frame as 8-bit BGR; false after the last one. What is lost on the way (damage, a
  // skipped frame, a stream that ends early) is reported as it is met (loss_report.hpp).
  virtual bool read(cv::Mat &bgr) = 0;
  // True for anything that may hold several frames, even when it holds one.
  virtual bool is_video() const = 0;
  // The number of frames, or -1 when the input does not say.
  virtual long frame_count() const = 0;
  // Frames per second, or 0 when unknown.
  virtual double fps() const { return 0; }
  // The kind of file the input is (".png", ".mkv"), or empty when it has none of its own.
  virtual std::string kind() const { return ""; }
  // A camera, which goes on until it is stopped.
  virtual bool is_live() const { return false; }
  // Whether the input has sound besides its frames.
  virtual bool has_audio() const { return false; }
  // The time in the input of the frame read last, in seconds; 0 where frames have no times.
  virtual double frame_time() const { return 0; }
  // Makes frame `index` (counted from 0) the next one read, by default by reading the frames
  // before it. False when the input ends before it (by default: before the frames before it).
  virtual bool skip_to(long index);
};

}  // namespace lumiscope::tool
