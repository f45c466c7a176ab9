#include "render/blend.hpp"

#include <algorithm>
#include <cmath>

namespace lumiscope::render {

BlendWeights blend_weights(double overlay) {
  return {static_cast<float>(1.0 - overlay), static_cast<float>(overlay)};
}

std::uint8_t blend(std::uint8_t frame, std::uint8_t view, const BlendWeights &weights) {
  // std::fma rounds once whatever the build's contraction setting; the view's product is a
  // rounded float first, as in OpenCV's fma(frame, wf, fma(view, wv, 0)).
  const float view_part = static_cast<float>(view) * weights.view;
  const float sum = std::fma(static_cast<float>(frame), weights.frame, view_part);
  // nearbyint rounds ties to even (the default rounding mode), as OpenCV's cvRound does.
  return static_cast<std::uint8_t>(std::clamp(std::nearbyint(sum), 0.0f, 255.0f));
}

void fill_blend_table(const BlendWeights &weights, BlendTable &table) {
  for (unsigned frame = 0; frame < 256; ++frame) {
    for (unsigned view = 0; view < 256; ++view) {
      table[frame * 256 + view] =
          blend(static_cast<std::uint8_t>(frame), static_cast<std::uint8_t>(view), weights);
    }
  }
}

}  // namespace lumiscope::render
