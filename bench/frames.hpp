// Inputs of the benchmarks: the committed photo at the benchmark sizes and OpenCV's cascades.
#pragma once

#include <cstdint>
#include <string>

#include "base/image.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope::bench {

// The committed photo (640 x 480), resized with OpenCV's bicubic filter when another size is
// asked for.
RgbImage photo(std::uint32_t width, std::uint32_t height);

std::string cascade_path(const std::string &name);

// Loads a cascade of the opencv-data package; a cascade that does not load ends the program.
HaarClassifier load_cascade(const std::string &name);

}  // namespace lumiscope::bench
