// The colour tables of the listed built-in maps, as published by matplotlib (generated into
// builtin_data.cpp by scripts/gen_colormaps.py).
#pragma once

#include <array>

namespace lumiscope {

// 256 colours, each (red, green, blue) in [0, 1).
using ListedColors = std::array<std::array<double, 3>, 256>;

extern const ListedColors viridis_data;
extern const ListedColors plasma_data;

}  // namespace lumiscope
