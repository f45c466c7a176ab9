#include "sweepview/fast/grey.hpp"

#include <cstddef>

#include "sweepview/fast/kernels.hpp"

namespace lumiscope {

GreyImage to_grey_fast(const RgbImage &image, SimdLevel level) {
  const std::size_t count = std::size_t{image.width} * image.height;
  // to_grey reports a buffer of the wrong size.
  if (image.pixels.size() != count * 3) return to_grey(image);
  GreyImage grey{image.width, image.height, std::vector<std::uint8_t>(count)};
  fast::kernels(level).grey(image.pixels.data(), count, grey.pixels.data());
  return grey;
}

}  // namespace lumiscope
