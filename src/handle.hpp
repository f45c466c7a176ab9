// The object behind a handle (lumiscope::Handle; HaarClassifier, the C header's opaque struct,
// completed as one). It holds the loaded cascade (lumiscope::HaarClassifier) with its compiled
// form, made once when the handle is made. Every handle alive is in one registry, so that calls
// that answer with a status can tell a handle from a pointer that is none (or no longer one)
// without reading through it.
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

// A loaded cascade as a host holds it: the specified model with its compiled form, made once
// when the handle is made, what the file says beyond that model, and detector mode's form of
// it, compiled the first time a detector scan asks for it from the full model read at load.
class Handle {
 public:
  // `file_facts` is what the reader found beyond the model (its full model included); `name`
  // begins detector mode's refusals ("<path>: "), empty for a cascade read from memory.
  Handle(lumiscope::HaarClassifier loaded, lumiscope::CascadeFacts file_facts, std::string name)
      : classifier(std::move(loaded)),
        scan_fault(classifier.cascade().find_scan_fault()),
        facts(std::move(file_facts)),
        name_(std::move(name)) {
    const std::lock_guard<std::mutex> lock(registry_mutex());
    registry().insert(this);
  }
  ~Handle() {
    const std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(this);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  // Whether `handle` is a handle that has been made and not yet released.
  static bool alive(const Handle *handle) {
    const std::lock_guard<std::mutex> lock(registry_mutex());
    return registry().contains(handle);
  }

  lumiscope::Classifier classifier;
  // What in the cascade would end a scan (HaarClassifier::find_scan_fault), found once.
  const std::optional<std::string> scan_fault;
  // The cascade file's layout, its tilted features (lumiscope_classifier_info) and its full
  // model (lumiscope_classifier_describe, detector mode).
  const lumiscope::CascadeFacts facts;

  // Detector mode's form of the cascade, or why there is none: compiled from the full model the
  // first time a detector scan asks for it, then kept for the handle's life.
  const std::variant<lumiscope::detector::Cascade, std::string> &detector_cascade() const {
    std::call_once(detector_once_, [this] {
      if (!facts.full) {
        detector_ = name_ + "no cascade in the file";
        return;
      }
      detector_ = lumiscope::detector::compile_cascade(*facts.full);
      if (auto *why = std::get_if<std::string>(&detector_)) {
        *why = name_ + *why;
      } else {
        detector_shapes_ = lumiscope::detector::fast::cascade_shapes(
            std::get<lumiscope::detector::Cascade>(detector_));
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
  const std::string name_;
  mutable std::once_flag detector_once_;
  mutable std::variant<lumiscope::detector::Cascade, std::string> detector_;
  mutable lumiscope::detector::fast::CascadeShapes detector_shapes_;
  mutable lumiscope::detector::fast::BufferPool detector_buffers_;

  static std::unordered_set<const Handle *> &registry() {
    static std::unordered_set<const Handle *> handles;
    return handles;
  }
  static std::mutex &registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
};

}  // namespace lumiscope

// The C header's opaque struct, completed: a Handle under the name hosts know it by.
struct HaarClassifier final : lumiscope::Handle {
  using Handle::Handle;
};
