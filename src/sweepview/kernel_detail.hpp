// The window kernels of the fast path, one per instruction set, and what they share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sweepview/kernel.hpp"

namespace lumiscope::kernel_detail {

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

// How the fast evaluator cuts a pass so that what it holds at once stays bounded, whatever the
// pass's size: into strips of window columns, each evaluated in bands of window rows from the
// top. A band holds the integral image, the difference array and the planes of its rows and of
// the model-height rows below them that its windows reach, and the resampled rows they come
// from. The cut does not change a byte of the result (see FastEvaluator).
struct Tiling {
  std::size_t columns = 0;  // window columns per strip; 0: as many as the budget allows
  std::size_t rows = 0;     // window rows per band; 0: as many as the budget allows
  std::size_t budget = std::size_t{16} << 20;  // bytes a band may hold
  std::size_t plane_lane_bytes = 4;            // 2 with CompiledCascade::short_planes
};

struct TilePlan {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

// Bytes held per row of a band `strip_width` pass columns wide whose resampling reads
// `source_columns` columns of the frame.
std::size_t held_row_bytes(std::size_t strip_width, std::size_t source_columns,
                           std::size_t plane_lane_bytes);

// The strips and bands of a pass with window positions (pass_width > model_width, pass_height >
// model_height): the widest strips (multiples of 8 columns) whose bands of at least the model's
// height (or 32 rows) fit the budget, then the highest bands that do; both as even as they
// divide. Explicit sizes in `tiling` win (for tests).
TilePlan plan_tiles(std::size_t pass_width, std::size_t pass_height, std::size_t model_width,
                    std::size_t model_height, std::size_t frame_width, const Tiling &tiling);

// What one pass counted. accepted and rejected wrap modulo 2^32.
struct Tally {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  std::uint64_t weak_evaluations = 0;
};

void evaluate_portable(const CompiledCascade &cascade, const PassView &pass, Tally &tally);
void evaluate_avx2(const CompiledCascade &cascade, const PassView &pass, Tally &tally);
// out[k] = min((drawing[k] - min) / divisor, 255) in float64, truncated, for divisor > 1 (the
// subtraction modulo 2^32).
void levels_avx2(const std::uint32_t *drawing, std::size_t count, std::uint32_t min, double divisor,
                 std::uint8_t *out);
// The frame's drawing from its difference array ((height + 1) rows of width + 1 entries; the
// last row and column are not read): two-dimensional running sums, wrapping; and its extremes as
// signed values.
void finish_avx2(const std::uint32_t *difference, std::size_t width, std::size_t height,
                 std::uint32_t *drawing, std::int32_t &max, std::int32_t &min);
// Adds the planes of the pass (`rows` rows of them) into its difference array.
void merge_planes_avx2(const PassView &pass, std::size_t rows);

}  // namespace lumiscope::kernel_detail
