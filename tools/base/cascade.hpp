// The cascade the tool scans with: the one given, or Debian's default, loaded through the C API.
#pragma once

#include <lumiscope.h>

#include <memory>
#include <string>

namespace lumiscope::tool {

struct ClassifierFree {
  void operator()(HaarClassifier *handle) const { lumiscope_classifier_free(handle); }
};
using Classifier = std::unique_ptr<HaarClassifier, ClassifierFree>;

// haarcascade_frontalface_default.xml of Debian's opencv-data. Throws Failure when it is not there.
std::string find_default_cascade();

// Throws Failure with the library's message when the cascade cannot be loaded.
Classifier load_cascade(const std::string &path);

// What the library read of a loaded cascade (lumiscope_classifier_info).
lumiscope_cascade_info cascade_info(const HaarClassifier *handle);

}  // namespace lumiscope::tool
