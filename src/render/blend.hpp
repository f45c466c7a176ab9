// The overlay: a view blended over the frame, byte by byte, with the arithmetic of OpenCV's
// addWeighted on 8-bit pixels, so that a picture blended here is the one the command-line tool
// has always written.
#pragma once

#include <array>
#include <cstdint>

namespace lumiscope::render {

// A blend's weights, narrowed to float as addWeighted narrows its double weights for 8-bit
// pixels: the frame's 1 - overlay (computed in double), the view's overlay.
struct BlendWeights {
  float frame = 0.0f, view = 1.0f;
};
BlendWeights blend_weights(double overlay);

// One byte of the view over the frame's, as cv::addWeighted(frame, 1 - overlay, view, overlay, 0)
// gives it: in float, view x wv rounded, then frame x wf added to it with one rounding (a fused
// multiply-add); the sum rounded to the nearest integer, ties to even, and held to 0 .. 255.
// Overlay 1 gives the view's byte exactly, overlay 0 the frame's.
std::uint8_t blend(std::uint8_t frame, std::uint8_t view, const BlendWeights &weights);

// blend() of every pair of bytes, at frame x 256 + view: what a picture's rows look up.
using BlendTable = std::array<std::uint8_t, 256 * 256>;
void fill_blend_table(const BlendWeights &weights, BlendTable &table);

}  // namespace lumiscope::render
