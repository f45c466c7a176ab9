// The colouring of Heatmap::convert_image for a grey image, through the fast kernels.
#pragma once

#include "base/simd.hpp"
#include "heatmap/heatmap.hpp"

namespace lumiscope {

// heatmap.convert_image(grey): the same bytes, and fatal on the same inputs with the same message.
RgbImage color_fast(const Heatmap &heatmap, GreyImage grey, SimdLevel level = SimdLevel::Avx2,
                    unsigned threads = 1);

}  // namespace lumiscope
