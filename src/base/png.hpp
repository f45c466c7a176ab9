// PNG writing for the debug frame dump.
#pragma once

#include <cstdio>
#include <string>

#include "base/image.hpp"

namespace lumiscope {

// Encodes the image as an 8-bit RGB PNG (no alpha) with fast settings. Returns false on any
// failure (the file may then be partly written).
bool write_png_file(const std::string &path, const RgbImage &image);
// The same into an open file, which stays open (flushed).
bool write_png_file(std::FILE *file, const RgbImage &image);

}  // namespace lumiscope
