// What the cascade reader must do with any file: return a cascade or an error value whose
// location is one of its own checks, never anything else. Shared by the reader fuzz target and
// the replay of its saved inputs.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/numbers.hpp"
#include "fuzz/cascade_xml.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope::fuzzing {

// "" when the reader's result for the file `bytes` is a possible one, else what is wrong.
inline std::string check_reader_result(std::span<const std::uint8_t> bytes,
                                       const std::variant<HaarClassifier, CascadeError> &result) {
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  const bool utf8 = check_utf8(text).valid;
  if (const auto *error = std::get_if<CascadeError>(&result)) {
    const std::string_view file = error->location.file_name();
    if (file != "src/sweepview/xml_reader.cpp") {
      return "an error located outside the reader: " + std::string(file);
    }
    if (error->message.empty() || error->debug.empty()) return "an error without its texts";
    // The file itself is always readable here, so an I/O error means invalid UTF-8.
    if ((error->kind == CascadeErrorKind::Io) == utf8) {
      return "an I/O error " + std::string(utf8 ? "for" : "missing for") +
             " this UTF-8: " + error->message;
    }
    return "";
  }
  if (!utf8) return "a file that is not UTF-8 loaded";
  const HaarClassifier &c = std::get<HaarClassifier>(result);
  if (c.stages.size() > c.stage_num) return "more stages than child nodes of \"stages\"";
  // Every weak classifier holds a copy of a feature of the list (the first few are looked at:
  // the search is quadratic).
  int looked_at = 0;
  for (const HaarClassifierStage &stage : c.stages) {
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      if (++looked_at > 16) break;
      if (std::find(c.features.begin(), c.features.end(), weak.feature) == c.features.end()) {
        return "a weak classifier's feature is not one of the feature list";
      }
    }
  }
  // Whatever it finds, looking must be safe.
  (void)c.find_scan_fault();
  return "";
}

// "" when the host load of the same bytes from memory (`host`) agrees with the reader's result
// (`file`), else what is wrong: it reads the same cascade, or refuses one of other features; it
// fails on the same syntax and the same invalid UTF-8; and its every error has a one-line reason
// located in one of the readers.
inline std::string check_host_result(const std::variant<HaarClassifier, CascadeError> &file,
                                     const std::variant<HaarClassifier, CascadeError> &host) {
  const auto *file_error = std::get_if<CascadeError>(&file);
  if (const auto *error = std::get_if<CascadeError>(&host)) {
    const std::string_view source = error->location.file_name();
    if (source != "src/sweepview/xml_reader.cpp" && source != "src/sweepview/older_layout.cpp") {
      return "a host error located outside the readers: " + std::string(source);
    }
    if (error->reason.empty() || error->reason.find('\n') != std::string::npos) {
      return "a host error without a one-line reason: " + error->reason;
    }
    if (!file_error && error->kind != CascadeErrorKind::Unsupported) {
      return "the host load refuses a cascade the reader reads: " + error->reason;
    }
  } else if (!file_error &&
             !same_cascade(std::get<HaarClassifier>(host), std::get<HaarClassifier>(file))) {
    return "the host load reads another cascade than the reader";
  }
  for (CascadeErrorKind kind : {CascadeErrorKind::Xml, CascadeErrorKind::Io}) {
    const auto *error = std::get_if<CascadeError>(&host);
    if ((file_error && file_error->kind == kind) != (error && error->kind == kind)) {
      return "the host load and the reader disagree on the text's syntax or encoding";
    }
  }
  return "";
}

}  // namespace lumiscope::fuzzing
