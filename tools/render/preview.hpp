// --preview: the pictures shown in a window as they are written (OpenCV's highgui). Without an X
// display it says so once and the run goes on without the window.
#pragma once

#include <opencv2/core.hpp>

namespace lumiscope::tool {

class Preview {
 public:
  explicit Preview(bool wanted);
  ~Preview();
  Preview(const Preview &) = delete;
  Preview &operator=(const Preview &) = delete;

  // Shows the picture (BGR) and lets the window draw itself.
  void show(const cv::Mat &bgr);

 private:
  bool on_ = false;
};

}  // namespace lumiscope::tool
