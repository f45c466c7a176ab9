// PNG writing for the debug frame dump.
#pragma once

#include <string>

#include "base/image.hpp"

namespace lumiscope {

// Encodes the image as an 8-bit RGB PNG (no alpha) with fast settings. Returns false on any
// failure (the file may then be partly written).
bool write_png_file(const std::string &path, const RgbImage &image);

}  // namespace lumiscope
