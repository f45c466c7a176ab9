// What the fast scan holds for one band of a pass: the integral image of its rows, its difference
// array and drawing planes, and the corner offsets of the compiled cascade into them. A band's
// buffers cover one strip of window columns and the model-height rows below its window rows;
// between bands the rows the next band's windows still reach move to the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast {

// The strides of a band's buffers for strips of one width class (the same plane_blocks), and the
// compiled cascade's corner and rectangle offsets in them. Read only once made, so that the
// threads of a scan share them.
struct CornerOffsets {
  CornerOffsets(const CompiledCascade &compiled, std::size_t width);

  std::size_t integral_stride = 0, difference_stride = 0, plane_blocks = 0;
  std::vector<std::ptrdiff_t> corners, draws, rects;
  std::vector<std::int32_t> corner_bytes;

  // The bytes the offsets hold.
  std::size_t bytes() const {
    return (corners.capacity() + draws.capacity() + rects.capacity()) * sizeof(std::ptrdiff_t) +
           corner_bytes.capacity() * sizeof(std::int32_t);
  }
};

class PassBuffers {
 public:
  // A strip `width` pass columns wide, with the offsets made for its width, drawn into planes
  // (the vector kernel) or straight into the difference array.
  void start_strip(const CompiledCascade &compiled, const CornerOffsets &offsets, std::size_t width,
                   bool planes);

  // Integral rows [carried, rows) of a band from `resampled` (its rows carried .. rows - 1, the
  // strip's width), summed on from the rows carried, or from the band's first row when none were.
  // A window reads rows from its own down and columns from its own to the right, so the sums may
  // start at any row and column above and left of the band's windows: the four corners of a
  // rectangle subtract the rows above and the columns left of the start out of each other,
  // modulo 2^32, and every rectangle sum stays as it is.
  void add_integral_rows(const GreyImage &resampled, std::size_t carried, std::size_t rows);

  // The band as the kernels see it: `columns` x `rows` window positions over the rows held,
  // with a difference array of as many rows, zero but for the rows carried, and zero planes.
  PassView band(std::size_t columns, std::size_t rows);
  // After the kernel's merge_planes of every row the band holds: its planes are zero again.
  void planes_merged() { planes_drawn_ = false; }

  // Row a of the band's difference array.
  const std::uint32_t *difference_row(std::size_t a) const {
    return difference_.data() + a * difference_stride_;
  }
  std::size_t width() const { return width_; }
  std::size_t rows() const { return rows_; }
  // The bytes the buffers hold.
  std::size_t bytes() const {
    return (integral_.capacity() + difference_.capacity() + planes_buffer_.capacity() +
            masks_buffer_.capacity()) *
               sizeof(std::uint32_t) +
           integral16_.capacity() * sizeof(std::uint16_t);
  }

  // After a band of `rows` window rows: the rows below them become the first rows of the next
  // band, the rest of the difference array zero (all of it after the last band of a strip, when
  // `rows` is every row held). Returns the number of rows carried.
  std::size_t carry(std::size_t rows);

 private:
  const CompiledCascade *compiled_ = nullptr;
  bool planes_used_ = false;
  bool integral16_used_ = false;  // PassView::integral16 kept along the integral image
  std::size_t width_ = 0;         // pass columns of the strip
  std::size_t rows_ = 0;          // integral and difference rows held
  const CornerOffsets *offsets_ = nullptr;
  std::size_t integral_stride_ = 0, difference_stride_ = 0, plane_blocks_ = 0;
  std::vector<std::uint32_t> integral_;
  std::vector<std::uint16_t> integral16_;  // integral_ modulo 2^16, for PassView::integral16
  std::vector<std::uint32_t> difference_;
  std::vector<std::uint32_t> planes_buffer_;
  std::uint32_t *planes_ = nullptr;  // in planes_buffer_, 32-byte aligned
  std::size_t planes_zero_ = 0;      // entries from planes_ on known to be zero
  bool planes_drawn_ = false;        // a band's planes handed out and not merged since
  std::vector<std::uint32_t> masks_buffer_;
  std::uint32_t *masks_ = nullptr;  // in masks_buffer_, 32-byte aligned
};

}  // namespace lumiscope::fast
