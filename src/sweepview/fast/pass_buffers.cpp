#include "sweepview/fast/pass_buffers.hpp"

#include <algorithm>
#include <cstring>

#include "base/aligned.hpp"

namespace lumiscope::fast {
namespace {

// At least n entries, zero where they are new. A buffer that must grow is freed first and made
// exactly as large as asked: a vector's own growth would hold the old buffer and up to twice the
// new size at once. Buffers grow only as a strip starts, when no rows are carried: the bands of a
// strip hold as many rows as its first one, or fewer.
template <class T>
void hold_at_least(std::vector<T> &buffer, std::size_t n) {
  if (buffer.size() >= n) return;
  buffer.clear();
  buffer.shrink_to_fit();
  buffer.resize(n);
}

}  // namespace

CornerOffsets::CornerOffsets(const CompiledCascade &compiled, std::size_t width)
    : integral_stride(fast::integral_stride(width)),
      difference_stride(fast::difference_stride(width)),
      plane_blocks(fast::plane_blocks(width)) {
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(integral_stride);
  const std::ptrdiff_t draw_stride = static_cast<std::ptrdiff_t>(difference_stride);
  for (const CompiledCascade::Corner &c : compiled.corners()) {
    corners.push_back(c.dy * stride + c.dx);
    draws.push_back(c.dy * draw_stride + c.dx);
    // Below 2^31: plan_tiles bounds a strip's stride.
    const std::ptrdiff_t bytes = corners.back() * std::ptrdiff_t{sizeof(std::uint32_t)};
    corner_bytes.push_back(static_cast<std::int32_t>(bytes));
  }
  for (const CompiledCascade::Rect &r : compiled.rects()) {
    rects.insert(rects.end(), {r.y0 * stride + r.x0, r.y1 * stride + r.x1, r.y0 * stride + r.x1,
                               r.y1 * stride + r.x0});
  }
}

void PassBuffers::start_strip(const CompiledCascade &compiled, const CornerOffsets &offsets,
                              std::size_t width, bool planes) {
  compiled_ = &compiled;
  offsets_ = &offsets;
  planes_used_ = planes;
  integral16_used_ = planes && compiled.short_planes() && compiled.short_values();
  width_ = width;
  rows_ = 0;
  integral_stride_ = offsets.integral_stride;
  difference_stride_ = offsets.difference_stride;
  plane_blocks_ = offsets.plane_blocks;
}

void PassBuffers::add_integral_rows(const GreyImage &resampled, std::size_t carried,
                                    std::size_t rows) {
  // Rows of integral_stride_ entries, the columns past the strip's width 0, and padding.
  const std::size_t entries = integral_stride_ * rows + kPadding;
  hold_at_least(integral_, entries);
  std::fill(integral_.begin() + static_cast<std::ptrdiff_t>(integral_stride_ * rows),
            integral_.begin() + static_cast<std::ptrdiff_t>(entries), 0);
  const std::uint8_t *pixels = resampled.pixels.data();
  std::uint32_t *out = integral_.data() + carried * integral_stride_;
  for (std::size_t y = carried; y < rows; ++y, pixels += width_, out += integral_stride_) {
    const std::uint32_t *above = y > 0 ? out - integral_stride_ : nullptr;
    std::uint32_t left = 0;
    if (above == nullptr) {
      for (std::size_t x = 0; x < width_; ++x) out[x] = left += pixels[x];
    } else {
      for (std::size_t x = 0; x < width_; ++x) out[x] = above[x] + (left += pixels[x]);
    }
    std::fill(out + width_, out + integral_stride_, 0);
  }
  if (integral16_used_) {
    // The new rows and the padding, modulo 2^16.
    hold_at_least(integral16_, entries);
    std::transform(integral_.begin() + static_cast<std::ptrdiff_t>(carried * integral_stride_),
                   integral_.begin() + static_cast<std::ptrdiff_t>(entries),
                   integral16_.begin() + static_cast<std::ptrdiff_t>(carried * integral_stride_),
                   [](std::uint32_t v) { return static_cast<std::uint16_t>(v); });
  }
  rows_ = rows;
}

PassView PassBuffers::band(std::size_t columns, std::size_t rows) {
  const std::size_t difference_entries = difference_stride_ * rows_;
  hold_at_least(difference_, difference_entries);
  if (planes_used_) {
    // Corners reach the band's last row at most. Eight more entries to start on a 32-byte
    // boundary; the planes are all zero when a band starts.
    const std::size_t plane_entries = rows_ * plane_blocks_ * 64;
    const std::size_t wanted = plane_entries + 8;
    const std::uint32_t *held = planes_buffer_.data();
    hold_at_least(planes_buffer_, wanted);
    planes_ = align32(planes_buffer_.data());
    // A new buffer is zero; merge_planes leaves the rows it merges zero, and the kernel draws in
    // none other. Planes drawn into and not merged are zeroed here.
    if (planes_drawn_) planes_zero_ = 0;
    if (planes_buffer_.data() != held) planes_zero_ = wanted - 8;
    if (planes_zero_ < wanted - 8) {
      std::fill(planes_, planes_ + (wanted - 8), 0);
      planes_zero_ = wanted - 8;
    }
    planes_drawn_ = true;
    hold_at_least(masks_buffer_, std::size_t{compiled_->widest_stage()} * 16 + 8);
    masks_ = align32(masks_buffer_.data());
  }
  PassView view;
  if (integral16_used_) view.integral16 = integral16_.data();
  view.integral = integral_.data();
  view.stride = integral_stride_;
  view.difference = difference_.data();
  view.difference_stride = difference_stride_;
  view.planes = planes_;
  view.plane_blocks = plane_blocks_;
  view.short_planes = compiled_->short_planes();
  view.columns = columns;
  view.rows = rows;
  view.corner_offsets = offsets_->corners.data();
  view.corner_bytes = offsets_->corner_bytes.data();
  view.draw_offsets = offsets_->draws.data();
  view.rect_offsets = offsets_->rects.data();
  view.masks = masks_;
  return view;
}

std::size_t PassBuffers::carry(std::size_t rows) {
  const std::size_t carried = rows_ - rows;
  std::memmove(integral_.data(), integral_.data() + rows * integral_stride_,
               carried * integral_stride_ * sizeof(std::uint32_t));
  if (integral16_used_) {
    std::memmove(integral16_.data(), integral16_.data() + rows * integral_stride_,
                 carried * integral_stride_ * sizeof(std::uint16_t));
  }
  std::memmove(difference_.data(), difference_.data() + rows * difference_stride_,
               carried * difference_stride_ * sizeof(std::uint32_t));
  std::fill(difference_.begin() + static_cast<std::ptrdiff_t>(carried * difference_stride_),
            difference_.begin() + static_cast<std::ptrdiff_t>(rows_ * difference_stride_), 0);
  return carried;
}

}  // namespace lumiscope::fast
