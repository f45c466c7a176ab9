// The portable resampling passes: the vertical one as the line-by-line resampler runs it, the
// horizontal one eight rows at a time, so that one output column of the block is one run of taps.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::portable {
namespace {

using resample::Filter;
using resample::Taps;
using resample::to_level;

constexpr std::size_t kBlockRows = 8;

// Rows y0 .. y0 + 7 of the image (zeros past its last row) as floats, column by column:
// columns[x * 8 + r] is pixel x of row y0 + r.
void gather_block(const GreyImage &in, std::size_t y0, std::vector<float> &columns) {
  const std::size_t width = in.width;
  const std::size_t rows = std::min<std::size_t>(kBlockRows, in.height - y0);
  columns.resize(width * kBlockRows);
  if (rows < kBlockRows) std::fill(columns.begin(), columns.end(), 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t *row = in.pixels.data() + (y0 + r) * width;
    float *dst = columns.data() + r;
    for (std::size_t x = 0; x < width; ++x) dst[x * kBlockRows] = static_cast<float>(row[x]);
  }
}

// Rows: in.width x height becomes out.width x height, eight rows at a time, so that one output
// column of the block is one vector of taps.
}  // namespace

void resample_horizontal(const GreyImage &in, const Filter &filter, const ColumnGroups &,
                         ResampleScratch &scratch, GreyImage &out) {
  std::vector<float> &columns = scratch.columns;
  const std::size_t new_width = out.width;
  for (std::size_t y0 = 0; y0 < in.height; y0 += kBlockRows) {
    const std::size_t rows = std::min<std::size_t>(kBlockRows, in.height - y0);
    gather_block(in, y0, columns);
    for (std::size_t o = 0; o < new_width; ++o) {
      const Taps &taps = filter.taps[o];
      const float *weights = filter.weights.data() + taps.first;
      float t[kBlockRows] = {};
      for (std::uint32_t k = 0; k < taps.count; ++k) {
        const float *v = columns.data() + (taps.left + k) * kBlockRows;
        for (std::size_t r = 0; r < kBlockRows; ++r) t[r] += weights[k] * v[r];
      }
      for (std::size_t r = 0; r < rows; ++r) {
        out.pixels[(y0 + r) * new_width + o] = to_level(t[r], taps.weight_sum);
      }
    }
  }
}

void resample_vertical(const GreyImage &in, const Filter &filter, ResampleScratch &scratch,
                       GreyImage &out, std::size_t first_column, std::size_t first_row) {
  resample::vertical_pass(in, filter, scratch.sums, out, first_column, first_row);
}

}  // namespace lumiscope::fast::portable
