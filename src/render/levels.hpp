// The grey level of a view's value in a picture spanning a range of values: the drawing in the
// library's own 256 levels, the work and stages linearly.
#pragma once

#include <cstdint>

namespace lumiscope::render {

// The values a picture's colours span: level 0 is min, level 255 max. min <= max.
struct ValueRange {
  std::int64_t min = 0, max = 0;
};

// (v - min) / ceil((max - min) / 256) (divisor 1 when that is not above 1), at most 255, with v
// held to the range: over the drawing's own extremes, the library's normalisation.
int drawing_level(std::int64_t v, const ValueRange &range);

// 255 * (v - min) / (max - min), rounded down, with v held to the range; 0 when the range is a
// single value.
int linear_level(std::int64_t v, const ValueRange &range);

}  // namespace lumiscope::render
