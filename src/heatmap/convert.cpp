#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "base/fatal.hpp"
#include "base/image.hpp"
#include "heatmap/heatmap.hpp"

namespace lumiscope {
namespace {

std::string pair_text(std::uint64_t a, std::uint64_t b) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

}  // namespace

RgbImage Heatmap::convert_image(Image image) const {
  // A grey input is read in place; anything else is converted into `converted` first.
  GreyImage converted;
  const GreyImage *grey = std::get_if<GreyImage>(&image);
  if (grey == nullptr) {
    converted = to_grey(std::get<RgbImage>(image));
    grey = &converted;
  }
  const std::uint32_t width = grey->width;
  const std::uint32_t height = grey->height;

  std::size_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width) * 3, height, &bytes)) {
    fatal("image size overflows: " + std::to_string(width) + " x 3 x " + std::to_string(height) +
          " bytes");
  }
  RgbImage out{width, height, std::vector<std::uint8_t>(bytes, 0)};

  // The walk visits the grey values in order, value i at pixel i of the output. Only values past
  // width x height lack a pixel, and only a table shorter than 256 entries can lack a level.
  const std::vector<std::uint8_t> &levels = grey->pixels;
  const std::size_t pixels = bytes / 3;
  const std::size_t mapped = levels.size() < pixels ? levels.size() : pixels;
  const bool every_level = lut.size() > UINT8_MAX;
  const auto check_level = [&](std::uint8_t v) {
    if (v >= lut.size()) {
      fatal("index out of bounds: the len is " + std::to_string(lut.size()) + " but the index is " +
            std::to_string(v));
    }
  };
  const Rgb *table = lut.data();
  std::uint8_t *dst = out.pixels.data();
  for (std::size_t i = 0; i < mapped; ++i) {
    const std::uint8_t v = levels[i];
    if (!every_level) check_level(v);
    std::memcpy(dst + i * 3, table + v, 3);
  }
  if (levels.size() > mapped) {
    // The first surplus value: the walk stands at (0, height), or still at (0, 0) when a zero
    // width never let it advance.
    check_level(levels[mapped]);
    fatal("Image index " + pair_text(0, width == 0 ? 0 : height) + " out of bounds " +
          pair_text(width, height));
  }
  return out;
}

}  // namespace lumiscope
