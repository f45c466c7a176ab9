// Catmull-Rom resampling with the bytes of resize_catmull_rom, for callers that resample many
// times: the buffers are kept between calls, and the work runs in blocks of eight lanes (AVX2 when
// asked for and available). Every output value is still summed from 0.0f over its taps in
// increasing input index, with the same float32 products, so the results are identical.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image.hpp"
#include "base/resample_filter.hpp"
#include "base/simd.hpp"

namespace lumiscope {

namespace resample {

// The horizontal filter for eight output columns at a time: every column of a group runs the
// group's number of taps, its own weights padded with zeros before or after them.
struct ColumnGroups {
  std::vector<std::uint32_t> left;  // eight per group: the first input column of each
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> first;  // where a group's weights start
  std::vector<float> weights;      // per group, tap by tap, the eight columns' weights
};

}  // namespace resample

class BlockResampler {
 public:
  // Resamples image to new_width x new_height. The result stays valid until the next call.
  const GreyImage &resize(const GreyImage &image, std::uint32_t new_width, std::uint32_t new_height,
                          SimdLevel level);

  // For many sizes of one image: set_source once (the image must outlive the calls that follow
  // it), then resize to each size.
  void set_source(const GreyImage &image, SimdLevel level);
  const GreyImage &resize(std::uint32_t new_width, std::uint32_t new_height);

 private:
  const GreyImage *source_ = nullptr;
  bool avx2_ = false;
  GreyImage intermediate_;  // after the vertical pass: width x new_height
  GreyImage result_;
  std::vector<float> sums_;            // the vertical pass's accumulators, one per column
  std::vector<float> rows_;            // source rows as floats, a ring for the vertical pass
  std::vector<const float *> window_;  // the rows of rows_ under one output row's taps
  std::vector<float> columns_;         // eight rows of the intermediate as floats, column by column

  resample::Filter vertical_;
  resample::Filter horizontal_;
  resample::ColumnGroups groups_;
};

}  // namespace lumiscope
