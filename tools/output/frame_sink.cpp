/*
 * Chooses the sink for an output and implements the two that write one file, an image or a video.
 * FrameSink::create refuses unsuitable targets before it constructs a sink; the caller then passes
 * frames to write() and ends with commit(). Both sinks send their bytes through an OutputFile, and
 * the video sink puts an encoder in front of it that starts with the first frame.
 */
#include "output/frame_sink.hpp"

#include "base/failure.hpp"
#include "base/loss_report.hpp"
#include "io/image_io.hpp"
#include "io/video_writer.hpp"
#include "output/sequence_sink.hpp"

namespace lumiscope::tool {
namespace {

std::string size_text(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

class ImageSink final : public FrameSink {
 public:
  ImageSink(const std::string &path, const std::string &kind, Existing existing)
      : file_(path, existing), kind_(kind) {}
  void write(const cv::Mat &bgr) override {
    // Checked before encoding, so a second frame leaves the bytes of the first as they are.
    if (written_) throw Failure(file_.path() + " is a single image and cannot take more frames");
    const std::vector<unsigned char> bytes = encode_image(bgr, kind_, display_name(file_.path()));
    file_.write(bytes.data(), bytes.size());
    written_ = true;
  }
  void commit() override { file_.commit(); }

 private:
  OutputFile file_;
  std::string kind_;
  bool written_ = false;
};

class VideoSink final : public FrameSink {
 public:
  VideoSink(const std::string &path, const std::string &kind, const VideoSettings &settings,
            Existing existing)
      : file_(path, existing), writer_(file_, kind, settings) {}
  void write(const cv::Mat &bgr) override {
    // The encoder needs a frame size, which is first known here; start() runs once and returns the
    // size it will really write.
    if (!frame_size_) {
      frame_size_ = bgr.size();
      written_size_ = writer_.start(bgr.size());
      if (written_size_ != bgr.size()) {
        // With 451x301 written as 450x300 both are true and the message says "column and row";
        // with 451x300 only column is.
        const bool column = written_size_.width != bgr.cols, row = written_size_.height != bgr.rows;
        report_loss(file_.path() + ": " + writer_.codec_name() +
                    " needs an even width and height, so the " + size_text(bgr.size()) +
                    " frames are written as " + size_text(written_size_) + " (without their last " +
                    (column && row ? "column and row"
                     : column      ? "column"
                                   : "row") +
                    ")");
      }
    }
    writer_.write(bgr);
  }
  void commit() override {
    // The encoder is finished while the file is still uncommitted; in the other order the output
    // could take its place incomplete.
    writer_.finish();
    file_.commit();
  }
  std::optional<cv::Size> written_size() const override {
    // Before the first frame written_size_ holds no answer yet, so frame_size_ is tested first.
    if (frame_size_ && written_size_ != *frame_size_) return written_size_;
    return std::nullopt;
  }

 private:
  // Declared before writer_, which is constructed from it: members are initialised in this order
  // and destroyed in reverse, so the file outlives the writer.
  OutputFile file_;
  VideoWriter writer_;
  std::optional<cv::Size> frame_size_;
  cv::Size written_size_;
};

}  // namespace

std::unique_ptr<FrameSink> FrameSink::create(const OutputTarget &output, bool video_input,
                                             const VideoSettings &settings, Existing existing) {
  // Sequences leave first because the checks on output.kind below concern single files;
  // SequenceSink checks its own name pattern.
  if (output.sequence) {
    return std::make_unique<SequenceSink>(output.dir, output.name_pattern, existing);
  }
  const std::string name = display_name(output.path);
  if (output.kind.empty()) {
    throw Failure("cannot write " + name +
                  ": give its kind with --format (png, jpg, mp4, mkv, webm, gif, ...)");
  }
  if (is_image_name(output.kind)) {
    if (video_input) {
      throw Failure("cannot write a video to the image " + name +
                    ": give a video file (.mp4, .webm, .gif), a directory or a frame pattern "
                    "(frames/%04d.png)");
    }
    return std::make_unique<ImageSink>(output.file, output.kind, existing);
  }
  // Standard streams skip this message, as advice to add a slash would not fit them; their kind is
  // still checked below.
  if (extension_of(output.kind).empty() && !is_standard_stream(output.path)) {
    // Most often a directory of frames that does not exist yet.
    throw Failure("cannot write " + name +
                  ": a name without an extension says no kind of output; for a directory of "
                  "frames add the slash (" +
                  output.file + "/), else give an image (.png), a video (.mp4) or --format");
  }
  if (!VideoWriter::writes(output.kind)) {
    throw Failure("cannot write " + name +
                  ": unknown kind of output; give an image (.png, .jpg), a video (.mp4, .mkv, "
                  ".webm, .gif, .mov, .avi), a directory or a frame pattern (frames/%04d.png)");
  }
  return std::make_unique<VideoSink>(output.file, output.kind, settings, existing);
}

}  // namespace lumiscope::tool
