#include "sweepview/fast/grey.hpp"

#include <cstddef>

#include "sweepview/fast/kernels.hpp"
#include "sweepview/fast/workers.hpp"

namespace lumiscope {

GreyImage to_grey_fast(const RgbImage &image, SimdLevel level, unsigned threads) {
  const std::size_t count = std::size_t{image.width} * image.height;
  // to_grey reports a buffer of the wrong size.
  if (image.pixels.size() != count * 3) return to_grey(image);
  GreyImage grey{image.width, image.height, std::vector<std::uint8_t>(count)};
  const fast::Kernels &kernels = fast::kernels(level);
  fast::run_in_pieces(
      threads, count, fast::kPixelsPerPiece, [&](std::size_t begin, std::size_t end) {
        kernels.grey(image.pixels.data() + 3 * begin, end - begin, grey.pixels.data() + begin);
      });
  return grey;
}

}  // namespace lumiscope
