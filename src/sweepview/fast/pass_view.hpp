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
// The vector kernel (groups of eight windows on AVX2; of four on 128-bit vectors, whose planes
// are the same with four for eight, in the first half of each row, and never 16-bit) draws into
// planes instead, so that every addition is one aligned block of lanes: with 32-bit lanes, eight
// planes of eight lanes: a corner at column offset dx = 8q + r of
// the group at x (a multiple of 8) adds its lanes to block x / 8 + q of plane r, whose lane l
// stands for column 8 * block + r + l. With 16-bit lanes (short_planes), sixteen planes of sixteen
// lanes, in blocks of 16 columns: a corner at dx = 16q + r of the pair of groups at x (a multiple
// of 16) adds to block x / 16 + q of plane r, whose lane l stands for column 16 * block + r + l; a
// group on its own adds to its eight lanes of the block (the upper ones for x + 8).
// Additions to one block either meet exactly or not at all, or a group's lanes are a half of a
// pair's; a load that partly overlapped a pending store would have to wait for it.
// The kernel's merge_planes adds the planes into the difference array and leaves them zero.
// Layout: [row][block][plane r][lane], 32-byte aligned; either layout takes 32 bytes per column of
// a row, plane_blocks x 256 bytes per row (a last half block of 16-bit lanes unused when
// plane_blocks is odd). A row of the planes has 8 x stride 32-bit entries, and the entry for column
// offset dx, row offset dy is at byte 32 x (dy x stride + dx): the planes' byte offset of a corner
// is eight times its byte offset in the integral image.
struct PassView {
  const std::uint32_t *integral = nullptr;
  std::size_t stride = 0;
  // With short planes, for the vector kernel's weak classifiers of short value: the integral
  // image's entries modulo 2^16, in the same places (null when there is none).
  const std::uint16_t *integral16 = nullptr;
  std::uint32_t *difference = nullptr;
  std::size_t difference_stride = 0;
  std::uint32_t *planes = nullptr;
  std::size_t plane_blocks = 0;
  // 16-bit lanes in the planes (CompiledCascade::short_planes), sixteen planes of sixteen.
  bool short_planes = false;
  std::size_t columns = 0;                         // window positions x < columns
  std::size_t rows = 0;                            // and y < rows
  const std::ptrdiff_t *corner_offsets = nullptr;  // per compiled corner: dy * stride + dx
  // Per compiled corner, for the vector kernel: its byte offset in the integral image.
  const std::int32_t *corner_bytes = nullptr;
  const std::ptrdiff_t *draw_offsets = nullptr;  // per compiled corner: dy * difference_stride + dx
  const std::ptrdiff_t *rect_offsets =
      nullptr;  // per compiled rect: (y0,x0) (y1,x1) (y0,x1) (y1,x0)
  // Scratch for the vector kernel: sixteen entries per weak classifier of the widest stage,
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

// Blocks of 8 columns per row of the planes for a resampled width W': groups start at multiples
// of 8 below W' - width and a corner's dx is at most width, so a block index is at most W' / 8
// (two more blocks are a margin). Blocks of 16 columns: groups start at multiples of 16 and a
// block index is at most W' / 16, below plane_blocks / 2.
inline std::size_t plane_blocks(std::size_t pass_width) { return pass_width / 8 + 3; }

// Entries per row of the integral image: one eighth of a row of the planes.
inline std::size_t integral_stride(std::size_t pass_width) { return 8 * plane_blocks(pass_width); }

// Entries per row of the difference array: room for every column a plane block stands for (a
// block of 16 columns reaches 30 columns past its first).
inline std::size_t difference_stride(std::size_t pass_width) {
  return 8 * plane_blocks(pass_width) + 16;
}

// What one pass counted. accepted and rejected wrap modulo 2^32.
struct Tally {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  std::uint64_t weak_evaluations = 0;
};

}  // namespace lumiscope::fast
