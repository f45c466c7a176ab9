/*
 * Finds a cascade file and turns it into an owned library handle. A search through two fixed
 * directories yields a path, the loader gives a path to the C library and wraps the handle it
 * returns, and a last function queries such a handle. Trouble at each step becomes a thrown
 * Failure.
 */
#include "base/cascade.hpp"

#include <filesystem>

#include "base/failure.hpp"

namespace lumiscope::tool {
namespace {

constexpr const char *default_cascade_name = "haarcascade_frontalface_default.xml";
constexpr const char *cascade_dirs[] = {"/usr/share/opencv4/haarcascades",
                                        "/usr/share/opencv/haarcascades"};

}  // namespace

std::string find_default_cascade() {
  for (const char *dir : cascade_dirs) {
    const std::string path = std::string(dir) + "/" + default_cascade_name;
    std::error_code error;
    // With an error code, a directory that cannot be read counts as no match and the search goes
    // on.
    if (std::filesystem::is_regular_file(path, error)) return path;
  }
  throw Failure(std::string("no default cascade: ") + default_cascade_name + " is not in " +
                cascade_dirs[0] + " or " + cascade_dirs[1] +
                "; install the Debian package opencv-data, or give --cascade FILE");
}

Classifier load_cascade(const std::string &path) {
  char message[1024];
  Classifier handle(lumiscope_classifier_load(path.c_str(), message, sizeof message));
  if (!handle) throw Failure(std::string("cannot load the cascade ") + message);
  return handle;
}

lumiscope_cascade_info cascade_info(const HaarClassifier *handle) {
  lumiscope_cascade_info info{};
  info.size = sizeof info;
  if (lumiscope_classifier_info(handle, &info) != LUMISCOPE_OK) {
    throw Failure("cannot describe the loaded cascade");
  }
  return info;
}

}  // namespace lumiscope::tool
