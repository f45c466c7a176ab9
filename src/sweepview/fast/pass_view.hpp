// A band of a pass as the window kernels see it, and what they count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumiscope::fast {

// Entries readable past the end of a pass's integral image: a group of eight windows reads whole
// vectors, also where its last lanes are past the last window position.
inline constexpr std::size_t kPadding = 8;

// One pass as the kernels see it.
//
// The integral image is row-major with `stride` entries per row (see integral_stride), plus
// kPadding entries.
//
// The portable kernel draws into the pass's difference array: row-major, `difference_stride`
// entries per row (see difference_stride); entries at and past column W' stay 0.
//
// The vector kernel draws into eight planes instead, so that every addition is one aligned block
// of eight lanes: a corner at column offset dx = 8q + r of the group at x (a multiple of 8) adds
// its lanes to block x / 8 + q of plane r, whose lane l stands for column 8 * block + r + l.
// Additions to one block either meet exactly or not at all; a load that partly overlapped a
// pending store would have to wait for it. merge_planes_avx2 adds the planes into the difference
// array. Layout: [row][block][plane r][lane], `plane_blocks` blocks per row, 32-byte aligned.
// A row of the planes has 8 x stride entries, and the entry for column offset dx, row offset dy
// is at 8 x (dy x stride + dx): the planes' byte offset of a corner is eight times its byte
// offset in the integral image.
struct PassView {
  const std::uint32_t *integral = nullptr;
  std::size_t stride = 0;
  std::uint32_t *difference = nullptr;
  std::size_t difference_stride = 0;
  std::uint32_t *planes = nullptr;
  std::size_t plane_blocks = 0;
  // 16-bit lanes in the planes (CompiledCascade::short_planes): the same layout with half the
  // bytes, the planes' byte offset of a corner four times its byte offset in the integral image.
  bool short_planes = false;
  std::size_t columns = 0;                         // window positions x < columns
  std::size_t rows = 0;                            // and y < rows
  const std::ptrdiff_t *corner_offsets = nullptr;  // per compiled corner: dy * stride + dx
  // Per compiled corner, for the vector kernel: its byte offset in the integral image.
  const std::int32_t *corner_bytes = nullptr;
  const std::ptrdiff_t *draw_offsets = nullptr;  // per compiled corner: dy * difference_stride + dx
  const std::ptrdiff_t *rect_offsets =
      nullptr;  // per compiled rect: (y0,x0) (y1,x1) (y0,x1) (y1,x0)
  // Scratch for the vector kernel: eight entries per weak classifier of the widest stage,
  // 32-byte aligned.
  std::uint32_t *masks = nullptr;
  // Stages s with first_drawn <= s < drawn_end draw their firing features; the others are
  // evaluated without drawing.
  std::size_t first_drawn = 0;
  std::size_t drawn_end = SIZE_MAX;
  // When not null: for each window (x, y) of the band, at [y * record_stride + x], the stages it
  // passed and (when record_scores is not null too) the sum of the last stage evaluated on it.
  std::uint32_t *record_stages = nullptr;
  double *record_scores = nullptr;
  std::size_t record_stride = 0;
};

// Blocks per row of the planes for a resampled width W': groups start at multiples of 8 below
// W' - width and a corner's dx is at most width, so a block index is at most W' / 8 (two more
// blocks are a margin).
inline std::size_t plane_blocks(std::size_t pass_width) { return pass_width / 8 + 3; }

// Entries per row of the integral image: one eighth of a row of the planes.
inline std::size_t integral_stride(std::size_t pass_width) { return 8 * plane_blocks(pass_width); }

// Entries per row of the difference array: room for every column a plane block stands for.
inline std::size_t difference_stride(std::size_t pass_width) {
  return 8 * plane_blocks(pass_width) + 8;
}

// What one pass counted. accepted and rejected wrap modulo 2^32.
struct Tally {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  std::uint64_t weak_evaluations = 0;
};

}  // namespace lumiscope::fast
