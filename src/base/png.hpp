// PNG writing for the debug frame dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/image.hpp"

namespace lumiscope {

// Encodes the image as an 8-bit RGB PNG (no alpha) with fast settings. Returns false on any
// failure (the file may then be partly written).
bool write_png_file(const std::string &path, const RgbImage &image);
// The same into an open file, which stays open (flushed).
bool write_png_file(std::FILE *file, const RgbImage &image);

// The whole PNG file of the image with its data stored uncompressed (png_stored.cpp): what
// write_png_file writes in builds without libspng (WebAssembly). Empty for an empty image or a
// buffer of the wrong size.
std::vector<std::uint8_t> encode_png_stored(const RgbImage &image);

}  // namespace lumiscope
