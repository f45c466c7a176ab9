// The object behind a handle: the C header's opaque struct, completed here. It holds the loaded
// cascade (lumiscope::HaarClassifier) with its compiled form, made once when the handle is made.
// Every handle alive is in one registry, so that calls that answer with a status can tell a
// handle from a pointer that is none (or no longer one) without reading through it.
#pragma once

#include <mutex>
#include <unordered_set>
#include <utility>

#include "lumiscope.h"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope {

// The threads a scan uses unless told otherwise (lumiscope_set_threads).
unsigned default_scan_threads();

}  // namespace lumiscope

struct HaarClassifier {
  explicit HaarClassifier(lumiscope::HaarClassifier loaded) : classifier(std::move(loaded)) {
    const std::lock_guard<std::mutex> lock(registry_mutex());
    registry().insert(this);
  }
  ~HaarClassifier() {
    const std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(this);
  }
  HaarClassifier(const HaarClassifier &) = delete;
  HaarClassifier &operator=(const HaarClassifier &) = delete;

  // Whether `handle` is a handle that has been made and not yet released.
  static bool alive(const HaarClassifier *handle) {
    const std::lock_guard<std::mutex> lock(registry_mutex());
    return registry().contains(handle);
  }

  lumiscope::Classifier classifier;

 private:
  static std::unordered_set<const HaarClassifier *> &registry() {
    static std::unordered_set<const HaarClassifier *> handles;
    return handles;
  }
  static std::mutex &registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
};
