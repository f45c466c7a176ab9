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
#include "core/kernels.hpp"
#include "core/simd.hpp"

namespace lumiscope {

class BlockResampler {
 public:
  // Resamples image to new_width x new_height. The result stays valid until the next call.
  const GreyImage &resize(const GreyImage &image, std::uint32_t new_width, std::uint32_t new_height,
                          SimdLevel level);

  // For many sizes of one image: set_source once (the image must outlive the calls that follow
  // it), then resize to each size.
  void set_source(const GreyImage &image, SimdLevel level);
  const GreyImage &resize(std::uint32_t new_width, std::uint32_t new_height);

  // One size of the source in pieces, so that no more of it is held than a piece: plan the size
  // once, select the output columns [x0, x1) (x0 < x1 <= new_width), then ask for their rows
  // [y0, y1) (y0 < y1 <= new_height) in any order. Every piece holds the bytes that the whole
  // image has there; it stays valid until the next call. The vertical pass reads only the source
  // columns under the selected columns' taps, and only the source rows under the rows' taps.
  void plan(std::uint32_t new_width, std::uint32_t new_height);
  void select_columns(std::uint32_t x0, std::uint32_t x1);
  const GreyImage &resize_rows(std::uint32_t y0, std::uint32_t y1);

  // The bytes of the buffers kept between calls (filters and the intermediate and result images).
  std::size_t bytes() const;

 private:
  // The filters of one size of one source size, and the grouped horizontal filter of the columns
  // last selected for it. Kept from one scan to the next: a scan resamples the same sizes for
  // every frame of a stream.
  struct Plan {
    std::uint32_t source_width = 0, source_height = 0, width = 0, height = 0;
    resample::Filter vertical;
    resample::Filter horizontal;
    // The selected columns [x0, x1) (none while x1 is 0), and the source columns
    // [source_x0, source_x1) their taps read.
    std::uint32_t x0 = 0, x1 = 0;
    std::uint32_t source_x0 = 0, source_x1 = 0;
    // The horizontal filter of the selected columns, their taps counted from source_x0; the same
    // weights as horizontal's.
    resample::Filter selected;
    fast::ColumnGroups groups;

    std::size_t bytes() const;
  };
  // At most kKeptPlans plans are kept, and a new one joins them only while they hold at most
  // kKeptPlanBytes; else they are all dropped first (a scan has a few dozen sizes: 0.4 MiB of
  // plans for a 1280 x 720 frame at factor 4, 0.8 MiB at 8; a stream whose frame size changes
  // starts again).
  static constexpr std::size_t kKeptPlans = 64;
  static constexpr std::size_t kKeptPlanBytes = std::size_t{4} << 20;

  const GreyImage *source_ = nullptr;
  const fast::Kernels *kernels_ = nullptr;
  std::vector<Plan> plans_;
  Plan *plan_ = nullptr;    // in plans_
  GreyImage intermediate_;  // after the vertical pass: the source columns read x the rows asked for
  GreyImage result_;
  fast::ResampleScratch scratch_;
};

}  // namespace lumiscope
