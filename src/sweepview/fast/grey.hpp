// The grey conversion of to_grey through the fast kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/image.hpp"
#include "core/simd.hpp"

namespace lumiscope {

// to_grey(image), with the kernels of `level` at most, on up to `threads` threads. Fatal on the
// same inputs, with the same message.
GreyImage to_grey_fast(const RgbImage &image, SimdLevel level, unsigned threads = 1);

// The grey levels of `count` packed RGB pixels at `rgb` into `out`, as to_grey_fast computes them.
void grey_into(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out, SimdLevel level,
               unsigned threads = 1);

}  // namespace lumiscope
