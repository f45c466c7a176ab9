// Writing a PNG file in place of whatever the path names, without following a symbolic link.
#pragma once

#include <string>

#include "base/image.hpp"

namespace lumiscope {

// Writes the image to a new temporary file in the directory of `path`, then renames it over
// `path`: an existing file or symbolic link there is replaced, never written through, and
// readers never see a half-written file. Returns false on any failure, leaving no temporary.
bool write_png_replacing(const std::string &path, const RgbImage &image);

}  // namespace lumiscope
