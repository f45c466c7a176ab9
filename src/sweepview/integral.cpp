#include "sweepview/cascade.hpp"

namespace lumiscope {

IntegralImage HaarClassifier::integral_image(const GreyImage &image) {
  const std::size_t width = image.width, height = image.height;
  IntegralImage ii(height, width);
  // The running column sums of the previous row; all sums wrap modulo 2^32.
  std::vector<std::uint32_t> column(width, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t *pixels = image.pixels.data() + y * width;
    std::uint32_t *out = ii.row(y);
    std::uint32_t left = 0;
    for (std::size_t x = 0; x < width; ++x) {
      column[x] += pixels[x];
      left += column[x];
      out[x] = left;
    }
  }
  return ii;
}

}  // namespace lumiscope
