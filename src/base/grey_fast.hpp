// The grey conversion of to_grey, sixteen pixels at a time with AVX2 where the processor has it.
// Every pixel gets the same float32 products, sums and truncation, so the bytes are identical.
#pragma once

#include "base/image.hpp"
#include "base/simd.hpp"

namespace lumiscope {

// to_grey(image), with the vector instructions capped by `level` and by the processor. Fatal on
// the same inputs, with the same message.
GreyImage to_grey_fast(const RgbImage &image, SimdLevel level);

}  // namespace lumiscope
