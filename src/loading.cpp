// The loads that return their errors to the host: from a file and from memory.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "base/numbers.hpp"
#include "handle.hpp"
#include "lumiscope.h"
#include "sweepview/cascade.hpp"

namespace {

// Copies what fits beside the terminator, at most size - 1 bytes. The cut counts bytes, so it can
// split a multi-byte UTF-8 character. With size 8, "no cascade path given" arrives as "no casc".
void copy_message(const std::string &message, char *buffer, size_t size) {
  // At size 0 there is no room even for the terminator, and size - 1 below would wrap to the
  // largest size_t.
  if (buffer == nullptr || size == 0) return;
  const size_t n = std::min(message.size(), size - 1);
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

// The handle of a cascade that was read and can be scanned, or null with the message. `name`
// begins the message ("<path>: "), empty for a cascade from memory.
HaarClassifier *finish(std::variant<lumiscope::HaarClassifier, lumiscope::CascadeError> loaded,
                       lumiscope::CascadeFacts facts, const std::string &name, char *error_buffer,
                       size_t error_buffer_size) {
  if (auto *error = std::get_if<lumiscope::CascadeError>(&loaded)) {
    copy_message(name + error->reason, error_buffer, error_buffer_size);
    return nullptr;
  }
  auto &cascade = std::get<lumiscope::HaarClassifier>(loaded);
  // A cascade can be read without error and still be one the scan cannot run, so this is checked
  // before a handle exists.
  if (auto fault = cascade.find_scan_fault()) {
    copy_message(name + *fault, error_buffer, error_buffer_size);
    return nullptr;
  }
  // The buffer is written on success too, so an earlier call's message does not linger in it.
  copy_message("", error_buffer, error_buffer_size);
  // The caller owns the handle and returns it through lumiscope_classifier_free, which deletes it.
  return new HaarClassifier{std::move(cascade), std::move(facts), name};
}

}  // namespace

extern "C" {

LUMISCOPE_API HaarClassifier *lumiscope_classifier_load(const char *path, char *error_buffer,
                                                        size_t error_buffer_size) {
  if (path == nullptr) {
    copy_message("no cascade path given", error_buffer, error_buffer_size);
    return nullptr;
  }
  const std::string text(path);
  const lumiscope::Utf8Check utf8 = lumiscope::check_utf8(text);
  if (!utf8.valid) {
    copy_message("the cascade path is not UTF-8 text (valid up to byte " +
                     std::to_string(utf8.valid_up_to) + ")",
                 error_buffer, error_buffer_size);
    return nullptr;
  }
  lumiscope::CascadeFacts facts;
  // Kept apart from the call to finish: the load receives a pointer to facts, and among the
  // arguments of one call the move of facts could be evaluated before the load.
  auto loaded = lumiscope::HaarClassifier::from_host_file(text, &facts);
  return finish(std::move(loaded), std::move(facts), text + ": ", error_buffer, error_buffer_size);
}

LUMISCOPE_API HaarClassifier *lumiscope_classifier_load_buffer(const char *data, size_t size,
                                                               char *error_buffer,
                                                               size_t error_buffer_size) {
  // Null is refused even with size 0. Other data is taken by its length, so it needs no
  // terminator.
  if (data == nullptr) {
    copy_message("no cascade data given", error_buffer, error_buffer_size);
    return nullptr;
  }
  lumiscope::CascadeFacts facts;
  auto loaded = lumiscope::HaarClassifier::from_host_text(std::string_view(data, size), &facts);
  return finish(std::move(loaded), std::move(facts), "", error_buffer, error_buffer_size);
}

LUMISCOPE_API int lumiscope_classifier_info(const HaarClassifier *classifier,
                                            lumiscope_cascade_info *given) {
  // The null test must precede the read of given->size. The size has to cover at least the size
  // field itself, which the copy below writes back.
  if (given == nullptr || given->size < sizeof(std::size_t) || !HaarClassifier::alive(classifier)) {
    return LUMISCOPE_ERROR_ARGUMENT;
  }
  const lumiscope::HaarClassifier &cascade = classifier->classifier.cascade();
  lumiscope_cascade_info info{};
  // Tells the caller how many bytes were filled in. A shorter struct gets its leading fields; the
  // tail of a longer one stays untouched.
  info.size = std::min(given->size, sizeof info);
  info.window_width = cascade.width;
  info.window_height = cascade.height;
  info.stage_count = static_cast<std::uint32_t>(cascade.stages.size());
  info.layout = classifier->facts.older_layout ? LUMISCOPE_LAYOUT_OLDER : LUMISCOPE_LAYOUT_TRAINER;
  for (const lumiscope::HaarClassifierStage &stage : cascade.stages) {
    info.weak_count += stage.weak_classifiers.size();
  }
  info.feature_count = cascade.features.size();
  info.tilted_count = classifier->facts.tilted_features;
  // The fields the caller's struct has.
  std::memcpy(static_cast<void *>(given), &info, info.size);
  return LUMISCOPE_OK;
}

}  // extern "C"
