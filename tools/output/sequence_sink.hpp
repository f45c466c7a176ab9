// Frames as numbered image files, written into a hidden staging directory and moved into place by
// commit(). A directory that does not exist yet is made by renaming the staging directory (with
// the directories above it that are missing); into an existing one the frames are moved one by
// one, each whole, and the files of the same naming beyond the new count (an earlier, longer
// run's frames) are removed. A signal that ends the process
// removes the staging directory (signals.hpp); SIGKILL leaves it, hidden, beside the output.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "base/signals.hpp"
#include "output/frame_sink.hpp"

namespace lumiscope::tool {

class SequenceSink final : public FrameSink {
 public:
  SequenceSink(std::string dir, std::string name_pattern, Existing existing);
  ~SequenceSink() override;
  void write(const cv::Mat &bgr) override;
  void commit() override;
  std::string written_names() const override;

 private:
  std::string dir_;
  std::string name_pattern_;
  Existing existing_;
  bool create_dir_ = false;
  std::string staging_;
  RemoveOnSignal staging_registration_;
  std::vector<std::string> names_;
};

}  // namespace lumiscope::tool
