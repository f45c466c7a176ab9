/*
 * Turns packed RGB pixels into grey bytes by splitting them into pieces for the threads and
 * running the chosen kernel on each.
 */
#include "sweepview/fast/grey.hpp"

#include <cstddef>

#include "core/kernels.hpp"
#include "core/workers.hpp"

namespace lumiscope {

GreyImage to_grey_fast(const RgbImage &image, SimdLevel level, unsigned threads) {
  // Widened before multiplying, so that the product is not cut to 32 bits where size_t is larger.
  const std::size_t count = std::size_t{image.width} * image.height;
  // to_grey reports a buffer of the wrong size.
  if (image.pixels.size() != count * 3) return to_grey(image);
  GreyImage grey{image.width, image.height, std::vector<std::uint8_t>(count)};
  grey_into(image.pixels.data(), count, grey.pixels.data(), level, threads);
  return grey;
}

void grey_into(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out, SimdLevel level,
               unsigned threads) {
  const fast::Kernels &kernels = fast::kernels(level);
  // Pieces count pixels, not bytes: one beginning at pixel 100 reads from byte 300 and writes from
  // byte 100.
  fast::run_in_pieces(threads, count, fast::pixels_per_piece(threads, count),
                      [&](std::size_t begin, std::size_t end) {
                        kernels.grey(rgb + 3 * begin, end - begin, out + begin);
                      });
}

}  // namespace lumiscope
