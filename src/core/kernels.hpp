// The one place that chooses the instruction set of both evaluations' fast forms: a table of
// kernels per instruction set, chosen by what the processor supports and capped by the caller
// (tests and benchmarks ask for the portable kernels on any processor). Callers see only the
// table; which instructions a kernel uses is the kernel's own affair. The table names the types
// its kernels take without including the engines that define them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image.hpp"
#include "base/resample_filter.hpp"
#include "core/simd.hpp"

namespace lumiscope {
class CompiledCascade;
namespace detector::fast {
struct CompiledLevel;
struct RowSink;
}  // namespace detector::fast
}  // namespace lumiscope

namespace lumiscope::fast {

struct PassView;
struct Tally;

// Detector mode's kernel of a level's rows of windows (detector/fast.hpp: RowsKernel).
using DetectorRows = bool (*)(const detector::fast::CompiledLevel &level, int y_begin, int y_end,
                              detector::fast::RowSink &sink);

// The horizontal resampling filter for eight output columns at a time: every column of a group
// runs the group's number of taps, its own weights padded with zeros before or after them.
struct ColumnGroups {
  std::vector<std::uint32_t> left;  // eight per group: the first input column of each
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> first;  // where a group's weights start
  std::vector<float> weights;      // per group, tap by tap, the eight columns' weights
};

// Buffers the resampling kernels keep from call to call.
struct ResampleScratch {
  std::vector<float> sums;            // the vertical pass's accumulators, one per column
  std::vector<float> rows;            // source rows as floats, a ring for the vertical pass
  std::vector<const float *> window;  // the slots of the ring `rows` in order, twice over
  std::vector<float> columns;         // eight rows of the intermediate as floats, column by column
};

struct Kernels {
  SimdLevel level;
  // The windows of a band: counted, and drawn into the band's difference array or, where
  // merge_planes is not null, into its planes, which merge_planes then adds into the difference
  // array, leaving the planes of the rows it merges zero (PassView).
  void (*evaluate)(const CompiledCascade &cascade, const PassView &pass, Tally &tally);
  void (*merge_planes)(const PassView &pass, std::size_t rows);
  // The frame's drawing from its difference array ((height + 1) rows of width + 1 entries; the
  // last row and column are not read): two-dimensional running sums, wrapping; and its extremes
  // as signed values. `drawing` may be `difference` itself: every entry is read before the
  // drawing's entry at or before it is written.
  void (*finish)(const std::uint32_t *difference, std::size_t width, std::size_t height,
                 std::uint32_t *drawing, std::int32_t &max, std::int32_t &min);
  // out[k] = min((drawing[k] - min) / divisor, 255), the subtraction modulo 2^32, the division in
  // float64 and truncated (divisor >= 1: scan_detail::level_divisor).
  void (*levels)(const std::uint32_t *drawing, std::size_t count, std::uint32_t min, double divisor,
                 std::uint8_t *out);
  // The grey levels of `count` packed RGB pixels (grey_levels).
  void (*grey)(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out);
  // The vertical resampling pass (resample::vertical_pass) and the horizontal one, which reads
  // `groups` made from `filter` (group_columns).
  void (*resample_vertical)(const GreyImage &in, const resample::Filter &filter,
                            ResampleScratch &scratch, GreyImage &out, std::size_t first_column,
                            std::size_t first_row);
  void (*resample_horizontal)(const GreyImage &in, const resample::Filter &filter,
                              const ColumnGroups &groups, ResampleScratch &scratch, GreyImage &out);
  // `pixels` grey levels coloured through a table of 256 entries, each the three bytes of its
  // colour in the low 24 bits.
  void (*color)(const std::uint32_t *table, const std::uint8_t *levels, std::size_t pixels,
                std::uint8_t *out);
  // As color, with pixel k's entry at values[k] - min (modulo 2^32), for a table with an entry
  // for every value the pixels have.
  void (*color_values)(const std::uint32_t *table, const std::uint32_t *values, std::uint32_t min,
                       std::size_t pixels, std::uint8_t *out);
  // Detector mode: the windows of a level's rows (detector/fast.hpp). Where
  // detector_handles is not null, detector_rows takes only the levels it accepts
  // (detector_rows_for).
  DetectorRows detector_rows;
  bool (*detector_handles)(const detector::fast::CompiledLevel &level);
};

// The kernels of `cap`: the vector ones (each choosing the processor's best target as it is
// called), or the portable ones for SimdLevel::Portable and in a build without vector kernels.
const Kernels &kernels(SimdLevel cap = SimdLevel::Vector);

// The vector kernels' table (the portable one in a build without them), for tests and
// benchmarks that set it in FastSettings::kernels or detector::ScanOptions::kernels.
const Kernels &highway_kernels();

// The detector kernel of `table` for `level`: its own where it takes the level, else the portable
// one.
DetectorRows detector_rows_for(const Kernels &table, const detector::fast::CompiledLevel &level);

// Groups the columns of a filter made for in_width input columns in eights, as far as they fill
// groups (see ColumnGroups).
void group_columns(const resample::Filter &filter, std::uint32_t in_width, ColumnGroups &groups);

}  // namespace lumiscope::fast
