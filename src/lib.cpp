// The exported C entry points.
#include "lumiscope.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "base/fatal.hpp"
#include "base/numbers.hpp"
#include "sweepview/cascade.hpp"

// The object behind a handle: the C header's opaque struct, completed here.
struct HaarClassifier {
  lumiscope::HaarClassifier cascade;
};

namespace {

using lumiscope::fatal;

// The cascade of a successful load; every failure ends the process.
lumiscope::HaarClassifier load_or_die(const std::string &path) {
  auto loaded = lumiscope::HaarClassifier::from_xml(path);
  if (auto *error = std::get_if<lumiscope::CascadeError>(&loaded)) {
    // Failures the reader treats as its own end the process where its check failed.
    if (error->is_fatal()) fatal(error->message, error->location);
    fatal("cannot load the cascade: " + error->debug);
  }
  return std::get<lumiscope::HaarClassifier>(std::move(loaded));
}

}  // namespace

extern "C" {

LUMISCOPE_API int32_t test(int32_t x) {
  // Doubling with two's-complement wrap-around, done unsigned to stay defined.
  return static_cast<int32_t>(static_cast<uint32_t>(x) * 2u);
}

LUMISCOPE_API HaarClassifier *classifier_new(const char *s) {
  if (s == nullptr) fatal("assertion failed: !s.is_null()");
  std::string path(s);
  lumiscope::Utf8Check utf8 = lumiscope::check_utf8(path);
  if (!utf8.valid) {
    std::string error_len =
        utf8.error_len ? "Some(" + std::to_string(*utf8.error_len) + ")" : "None";
    fatal("the cascade path is not valid UTF-8: Utf8Error { valid_up_to: " +
          std::to_string(utf8.valid_up_to) + ", error_len: " + error_len + " }");
  }
  std::printf("Using cascade file: %s\n", path.c_str());
  std::fflush(stdout);
  return new HaarClassifier{load_or_die(path)};
}

}  // extern "C"
