// A cascade loaded through the C boundary and a scan result, each freed with its owner. Header
// only: the suites that use them link the shared library, the support library does not.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lumiscope.h"
#include "support/paths.hpp"

namespace lumiscope::testing {

class LoadedCascade {
 public:
  // A path, or a file name of opencv-data ("haarcascade_eye.xml").
  explicit LoadedCascade(const std::string &path_or_name) {
    const std::string path =
        path_or_name.find('/') == std::string::npos ? cascade_path(path_or_name) : path_or_name;
    char error[256];
    handle_ = lumiscope_classifier_load(path.c_str(), error, sizeof error);
    EXPECT_NE(handle_, nullptr) << error;
  }
  ~LoadedCascade() { lumiscope_classifier_free(handle_); }
  LoadedCascade(const LoadedCascade &) = delete;
  LoadedCascade &operator=(const LoadedCascade &) = delete;
  const ::HaarClassifier *get() const { return handle_; }

 private:
  ::HaarClassifier *handle_ = nullptr;
};

// A lumiscope_scan_result of this library's size, freed with its owner.
struct ScanResult {
  lumiscope_scan_result r{};
  ScanResult() { r.size = sizeof r; }
  ~ScanResult() { lumiscope_scan_result_free(&r); }
  ScanResult(const ScanResult &) = delete;
  ScanResult &operator=(const ScanResult &) = delete;
};

}  // namespace lumiscope::testing
