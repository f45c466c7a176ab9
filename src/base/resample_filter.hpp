// The Catmull-Rom filter of one resampling pass: for every output index the input window it reads
// and the weights of that window. Shared by the one-line-at-a-time resampler and the blocked one,
// so that both read the very same float32 weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image.hpp"
#include "base/saturate.hpp"

namespace lumiscope::resample {

// The input window [left, left + count) of one output index, with its weights at
// Filter::weights[first ...] and their sum (accumulated from 0 in increasing input index).
struct Taps {
  std::uint32_t left = 0;
  std::uint32_t count = 0;
  std::size_t first = 0;
  float weight_sum = 0.0f;
};

// The taps of every output index of a line of `out` pixels resampled from `in` pixels. The same
// filter serves every line of a pass.
struct Filter {
  std::vector<Taps> taps;
  std::vector<float> weights;
};

// Requires in >= 1 and out >= 1.
Filter make_filter(std::uint32_t in, std::uint32_t out);

// make_filter into `filter`, reusing its buffers.
void make_filter(std::uint32_t in, std::uint32_t out, Filter &filter);

// The byte of a weighted sum: t / weight sum, clamped to 0..255 and truncated; NaN gives 0.
inline std::uint8_t to_level(float t, float weight_sum) {
  return saturating_cast<std::uint8_t>(t / weight_sum);
}

// The vertical pass with `filter` (made for in.height rows) into `out`: output rows
// first_row .. first_row + out.height - 1 of the filter, source columns first_column ..
// first_column + out.width - 1 (all of them by default, when out has in.width columns);
// `sums` is scratch space. Each output row accumulates its input rows one after the other, so
// every pixel sums its taps from 0 in increasing input index while the loops run along
// contiguous rows.
void vertical_pass(const GreyImage &in, const Filter &filter, std::vector<float> &sums,
                   GreyImage &out, std::size_t first_column = 0, std::size_t first_row = 0);

}  // namespace lumiscope::resample
