// Where the tool's frames come from and go to: single images, video files, directories of frames
// and printf-style frame patterns, all through OpenCV. Frames are 8-bit BGR, OpenCV's order.
//
// Outputs are written next to their final place under a hidden temporary name and moved there by
// commit(); a sink destroyed without commit() leaves nothing behind.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>

namespace lumiscope::tool {

// A failure caused by what the user asked for: reported as one line, exit status 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FrameSource {
 public:
  // Opens an image, a video file, a directory of images or a frame pattern ("frames/%04d.png").
  static std::unique_ptr<FrameSource> open(const std::string &path);
  virtual ~FrameSource() = default;
  // The next frame as 8-bit BGR; false after the last one.
  virtual bool read(cv::Mat &bgr) = 0;
  // True for anything that may hold several frames, even when it holds one.
  virtual bool is_video() const = 0;
  // The number of frames, or -1 when the container does not say.
  virtual long frame_count() const = 0;
  // Frames per second, or 0 when unknown.
  virtual double fps() const { return 0; }
};

class FrameSink {
 public:
  // An image file (by its extension), a video file, a directory ("out/", frames 000000.png, ...)
  // or a frame pattern ("out/%04d.png", numbered from 0). A single image cannot take a video.
  static std::unique_ptr<FrameSink> create(const std::string &path, bool video_input, double fps);
  virtual ~FrameSink() = default;
  virtual void write(const cv::Mat &bgr) = 0;
  // Moves the finished output to its place.
  virtual void commit() = 0;
};

// Whether the image and video decoders may print their own complaints (libpng's, FFmpeg's) on
// standard error. Off by default: the tool reports a failure in one line of its own.
void show_decoder_messages(bool shown);

// Converts any OpenCV frame (grey, BGRA, 16-bit) to 8-bit BGR.
cv::Mat to_bgr8(const cv::Mat &frame);

// Formats a frame pattern's single %d conversion (with optional zero padding and width).
// Throws Failure when the pattern has no such conversion, or more than one.
std::string format_frame_pattern(const std::string &pattern, long index);

}  // namespace lumiscope::tool
