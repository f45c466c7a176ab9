// A scan result's view as a picture: its values turned into grey levels, coloured, blended over
// the frame, the detections outlined. What lumiscope_render() draws once its options are read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "lumiscope.h"
#include "render/levels.hpp"

namespace lumiscope::render {

struct Picture {
  std::uint32_t view = LUMISCOPE_RENDER_HEATMAP;
  std::array<std::uint8_t, 768> colours{};  // the colour map: RGB of levels 0 .. 255
  std::optional<ValueRange> range;          // else each view's own
  double overlay = 1.0;                     // the view's weight over the frame: 0 .. 1
  std::uint32_t box_thickness = 0;          // 0: one per 240 pixels of the shorter side
  std::array<std::uint8_t, 3> box{};        // RGB
  std::uint32_t format = LUMISCOPE_PIXELS_RGB;
  std::size_t stride = 0;  // 0: packed
};

// The fields of a result its size says the caller has: the stages plane only when it reaches it.
const std::uint32_t *stages_of(const lumiscope_scan_result &result);

// Draws the picture into out. `frame`, if not null, has the result's size and a valid layout.
// False, with out untouched, when the result lacks the view's values.
bool draw(const lumiscope_scan_result &result, const lumiscope_frame *frame, const Picture &picture,
          std::uint8_t *out);

}  // namespace lumiscope::render
