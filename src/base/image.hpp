// 8-bit images over byte buffers, the grey conversion and the Catmull-Rom resampling.
// The arithmetic is exact: float32, operations in the stated order, no fused multiply-add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace lumiscope {

// One byte per pixel, rows from the top, pixels left to right.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const GreyImage &) const = default;
};

// Three bytes per pixel (red, green, blue), rows from the top, pixels left to right.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const RgbImage &) const = default;
};

// An image of either kind.
using Image = std::variant<GreyImage, RgbImage>;

// ITU-R BT.709 luma weights, as the float32 values nearest to the decimal constants.
inline constexpr float grey_weight_red = 0.2126f;
inline constexpr float grey_weight_green = 0.7152f;
inline constexpr float grey_weight_blue = 0.0722f;

// Grey level trunc((R * 0.2126f + G * 0.7152f) + B * 0.0722f), in float32, in that order.
GreyImage to_grey(const RgbImage &image);
// The same of the width x height packed RGB pixels at `rgb`, a buffer of `bytes` bytes.
GreyImage to_grey(const std::uint8_t *rgb, std::size_t bytes, std::uint32_t width,
                  std::uint32_t height);

// The grey levels of `count` packed RGB pixels, as to_grey makes them.
void grey_levels(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out);

// Separable Catmull-Rom resampling to new_width x new_height: first the columns (vertical pass,
// into an 8-bit intermediate of width x new_height), then the rows.
GreyImage resize_catmull_rom(const GreyImage &image, std::uint32_t new_width,
                             std::uint32_t new_height);

}  // namespace lumiscope
