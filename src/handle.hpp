// The object behind a handle: the C header's opaque struct, completed here. It holds the loaded
// cascade (lumiscope::HaarClassifier) with its compiled form, made once when the handle is made.
// Every handle alive is in one registry, so that calls that answer with a status can tell a
// handle from a pointer that is none (or no longer one) without reading through it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "detector/detector.hpp"
#include "detector/fast.hpp"
#include "lumiscope.h"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope {

// The threads a scan uses unless told otherwise (lumiscope_set_threads).
unsigned default_scan_threads();

}  // namespace lumiscope

struct HaarClassifier {
  // `cascade_path` is the file it was read from, or empty for a cascade read from memory, whose
  // text is then `cascade_text`; `file_facts` what the reader found beyond the model.
  explicit HaarClassifier(lumiscope::HaarClassifier loaded, std::string cascade_path = {},
                          std::string cascade_text = {}, lumiscope::CascadeFacts file_facts = {})
      : classifier(std::move(loaded)),
        scan_fault(classifier.cascade().find_scan_fault()),
        facts(file_facts),
        path(std::move(cascade_path)),
        text(std::move(cascade_text)) {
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
  // What in the cascade would end a scan (HaarClassifier::find_scan_fault), found once.
  const std::optional<std::string> scan_fault;
  // The cascade file's layout and tilted features (lumiscope_classifier_info).
  const lumiscope::CascadeFacts facts;
  // The cascade file it was loaded from, which detector mode reads again for what the loaded
  // cascade does not keep (float weights, tilted features, trees).
  std::string path;
  std::string text;

  // Detector mode's form of the cascade, or why there is none: read from `path` the first time
  // a detector scan asks for it, then kept for the handle's life.
  const std::variant<lumiscope::detector::Cascade, std::string> &detector_cascade() const {
    std::call_once(detector_once_, [this] {
      detector_ = path.empty() ? lumiscope::detector::read_cascade_text(text)
                               : lumiscope::detector::read_cascade(path);
      if (const auto *cascade = std::get_if<lumiscope::detector::Cascade>(&detector_)) {
        detector_shapes_ = lumiscope::detector::fast::cascade_shapes(*cascade);
      }
    });
    return detector_;
  }
  // The fast scan's shapes of that cascade (detector::fast::cascade_shapes), made with it.
  const lumiscope::detector::fast::CascadeShapes &detector_shapes() const {
    detector_cascade();
    return detector_shapes_;
  }
  // The buffers of this handle's detector scans, kept from one scan to the next.
  lumiscope::detector::fast::BufferPool &detector_buffers() const { return detector_buffers_; }

 private:
  mutable std::once_flag detector_once_;
  mutable std::variant<lumiscope::detector::Cascade, std::string> detector_;
  mutable lumiscope::detector::fast::CascadeShapes detector_shapes_;
  mutable lumiscope::detector::fast::BufferPool detector_buffers_;

  static std::unordered_set<const HaarClassifier *> &registry() {
    static std::unordered_set<const HaarClassifier *> handles;
    return handles;
  }
  static std::mutex &registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
};
