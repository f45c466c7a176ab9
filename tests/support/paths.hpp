// Where the suites find their inputs.
#pragma once

#include <string>

namespace lumiscope::testing {

// A file under tests/data.
inline std::string data_path(const std::string &name) {
  return std::string(LUMISCOPE_TEST_DATA) + "/" + name;
}

// A cascade of Debian's opencv-data package, e.g. "haarcascade_eye.xml".
inline std::string cascade_path(const std::string &name) {
  return std::string(LUMISCOPE_CASCADE_DIR) + "/" + name;
}

// The built shared library, for suites that load it as a host would.
inline std::string library_path() { return LUMISCOPE_LIBRARY_PATH; }

}  // namespace lumiscope::testing
