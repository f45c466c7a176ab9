// The colouring of Heatmap::convert_image for a grey image, with a tighter loop.
#pragma once

#include "heatmap/builtin.hpp"

namespace lumiscope {

// heatmap.convert_image(grey): the same bytes, and fatal on the same inputs with the same message.
RgbImage colour_fast(const Heatmap &heatmap, GreyImage grey);

}  // namespace lumiscope
