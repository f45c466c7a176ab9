// PNG files for the suites: reading reference images and writing results to look at.
#pragma once

#include <optional>
#include <string>

#include "base/image.hpp"

namespace lumiscope::testing {

// Decodes a PNG of any colour type and bit depth to 8-bit RGB (alpha and transparency are
// dropped, 16-bit samples are scaled down). Empty when the file cannot be read or decoded.
std::optional<RgbImage> read_png_rgb(const std::string &path);

// Writes an 8-bit RGB PNG, as the library does.
bool write_png_rgb(const std::string &path, const RgbImage &image);

}  // namespace lumiscope::testing
