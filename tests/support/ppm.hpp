// Binary PPM (P6) files: the format the C host program reads and writes.
#pragma once

#include <optional>
#include <string>

#include "base/image.hpp"

namespace lumiscope::testing {

void write_ppm(const std::string &path, const RgbImage &image);
std::optional<RgbImage> read_ppm(const std::string &path);

}  // namespace lumiscope::testing
