// Heatmap: the 256-entry lookup table of one of the built-in colour maps (built in builtin.cpp),
// and the colouring of a grey image through it (convert.cpp).
#pragma once

#include <cstdint>

#include "base/image.hpp"
#include "heatmap/colormap.hpp"

namespace lumiscope {

// The built-in colour maps.
enum class ColorMaps : std::uint8_t {
  Binary = 0,        // grey ramp, entry j = (j, j, j)
  NipySpectral = 1,  // segmented, 21 control points per channel
  Viridis = 2,       // listed, 256 colors
  Plasma = 3,        // listed, 256 colors
};

struct Heatmap {
  // Builds the selected map and keeps its table of 256 entries. Each Heatmap owns its own copy.
  explicit Heatmap(ColorMaps m);

  // Colours every pixel by its grey level; an RGB input is made grey first. One output pixel per
  // grey value, in the same order. Fatal when a grey level has no table entry, when the buffer
  // holds more than width x height values, or when the output size overflows.
  RgbImage convert_image(Image image) const;

  Lut lut;
};

}  // namespace lumiscope
