// Grey conversion and Catmull-Rom resampling. Every operation is float32 in the order written
// (the build forbids contraction into fused multiply-adds), so the bytes are reproducible.
#include "base/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "base/resample_filter.hpp"
#include "base/saturate.hpp"

namespace lumiscope {
namespace {

constexpr float kWeightRed = grey_weight_red;
constexpr float kWeightGreen = grey_weight_green;
constexpr float kWeightBlue = grey_weight_blue;

void check_buffer(std::size_t size, std::uint32_t width, std::uint32_t height,
                  std::size_t channels) {
  const std::size_t expected = std::size_t{width} * height * channels;
  if (size != expected) {
    fatal("image buffer of " + std::to_string(size) + " bytes does not hold " +
          std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
          std::to_string(channels) + " bytes");
  }
}

// The product of every byte value with one weight. A product of two float32 values is the same
// whether it is computed per pixel or read from this table.
std::array<float, 256> weighted_levels(float weight) {
  std::array<float, 256> table{};
  for (int v = 0; v < 256; ++v) table[v] = static_cast<float>(v) * weight;
  return table;
}

// The Catmull-Rom cubic (Mitchell-Netravali with B = 0, C = 1/2); zero from distance 2 on. Both
// pieces are computed and one is chosen, which keeps the filter loops free of branches that
// follow the taps.
float catmull_rom(float x) {
  const float a = std::fabs(x);
  const float a3 = (a * a) * a;
  const float x2 = x * x;
  const float inner = (9.0f * a3 - 15.0f * x2) + 6.0f;
  const float outer = ((15.0f * x2 - 3.0f * a3) - 24.0f * a) + 12.0f;
  const float piece = a < 1.0f ? inner : outer;
  return a < 2.0f ? piece / 6.0f : 0.0f;
}

using resample::Filter;
using resample::make_filter;
using resample::Taps;
using resample::to_level;

// Columns: width x height becomes width x new_height.
GreyImage resample_vertical(const GreyImage &image, std::uint32_t new_height) {
  GreyImage result{image.width, new_height,
                   std::vector<std::uint8_t>(std::size_t{image.width} * new_height)};
  std::vector<float> sums;
  resample::vertical_pass(image, make_filter(image.height, new_height), sums, result);
  return result;
}

// Rows: width x height becomes new_width x height.
GreyImage resample_horizontal(const GreyImage &image, std::uint32_t new_width) {
  const std::size_t width = image.width;
  GreyImage result{new_width, image.height,
                   std::vector<std::uint8_t>(std::size_t{new_width} * image.height)};
  const Filter filter = make_filter(image.width, new_width);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t *row = image.pixels.data() + y * width;
    std::uint8_t *out = result.pixels.data() + std::size_t{y} * new_width;
    for (std::uint32_t o = 0; o < new_width; ++o) {
      const Taps &taps = filter.taps[o];
      const float *w = filter.weights.data() + taps.first;
      const std::uint8_t *p = row + taps.left;
      float t = 0.0f;
      for (std::uint32_t k = 0; k < taps.count; ++k) t += w[k] * static_cast<float>(p[k]);
      out[o] = to_level(t, taps.weight_sum);
    }
  }
  return result;
}

}  // namespace

resample::Filter resample::make_filter(std::uint32_t in, std::uint32_t out) {
  Filter filter;
  make_filter(in, out, filter);
  return filter;
}

void resample::make_filter(std::uint32_t in, std::uint32_t out, Filter &filter) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float sratio = std::max(1.0f, ratio);
  const float support = 2.0f * sratio;
  const std::int64_t last = std::int64_t{in} - 1;

  // The windows first, so that the weights are written in place.
  filter.taps.resize(out);
  std::size_t total = 0;
  for (std::uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    std::int64_t left = saturating_cast<std::int64_t>(std::floor(centre - support));
    left = std::clamp<std::int64_t>(left, 0, last);
    std::int64_t right = saturating_cast<std::int64_t>(std::ceil(centre + support));
    if (right <= left) right = left + 1;
    if (right > std::int64_t{in}) right = in;

    Taps &taps = filter.taps[o];
    taps.left = static_cast<std::uint32_t>(left);
    taps.count = static_cast<std::uint32_t>(right - left);
    taps.first = total;
    total += taps.count;
  }
  filter.weights.resize(total);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float centre_shifted = (static_cast<float>(o) + 0.5f) * ratio - 0.5f;
    Taps &taps = filter.taps[o];
    float *w = filter.weights.data() + taps.first;
    const std::int64_t left = taps.left;
    for (std::uint32_t k = 0; k < taps.count; ++k) {
      w[k] = catmull_rom((static_cast<float>(left + k) - centre_shifted) / sratio);
    }
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < taps.count; ++k) sum += w[k];
    taps.weight_sum = sum;
  }
}

void grey_levels(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  static const std::array<float, 256> red = weighted_levels(kWeightRed);
  static const std::array<float, 256> green = weighted_levels(kWeightGreen);
  static const std::array<float, 256> blue = weighted_levels(kWeightBlue);
  for (std::size_t i = 0; i < count; ++i, rgb += 3) {
    const float level = (red[rgb[0]] + green[rgb[1]]) + blue[rgb[2]];
    out[i] = saturating_cast<std::uint8_t>(level);
  }
}

GreyImage to_grey(const RgbImage &image) {
  return to_grey(image.pixels.data(), image.pixels.size(), image.width, image.height);
}

GreyImage to_grey(const std::uint8_t *rgb, std::size_t bytes, std::uint32_t width,
                  std::uint32_t height) {
  check_buffer(bytes, width, height, 3);
  const std::size_t count = std::size_t{width} * height;
  GreyImage grey{width, height, std::vector<std::uint8_t>(count)};
  grey_levels(rgb, count, grey.pixels.data());
  return grey;
}

// A target with no pixels gives an image of that shape with an empty buffer. An input without
// pixels but a non-empty target has nothing to interpolate from: the result is all zeros.
GreyImage resize_catmull_rom(const GreyImage &image, std::uint32_t new_width,
                             std::uint32_t new_height) {
  check_buffer(image.pixels.size(), image.width, image.height, 1);
  const std::size_t count = std::size_t{new_width} * new_height;
  if (count == 0 || image.width == 0 || image.height == 0) {
    return GreyImage{new_width, new_height, std::vector<std::uint8_t>(count)};
  }
  return resample_horizontal(resample_vertical(image, new_height), new_width);
}

void resample::vertical_pass(const GreyImage &in, const Filter &filter, std::vector<float> &sums,
                             GreyImage &out, std::size_t first_column, std::size_t first_row) {
  const std::size_t width = out.width;
  sums.resize(width);
  for (std::uint32_t o = 0; o < out.height; ++o) {
    const Taps &taps = filter.taps[first_row + o];
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::uint32_t k = 0; k < taps.count; ++k) {
      const float w = filter.weights[taps.first + k];
      const std::uint8_t *row = in.pixels.data() + (taps.left + k) * in.width + first_column;
      for (std::size_t x = 0; x < width; ++x) sums[x] += w * static_cast<float>(row[x]);
    }
    std::uint8_t *dst = out.pixels.data() + o * width;
    for (std::size_t x = 0; x < width; ++x) dst[x] = to_level(sums[x], taps.weight_sum);
  }
}

}  // namespace lumiscope
