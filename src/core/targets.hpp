// The kernels of the table (kernels.hpp), one namespace per instruction set: `portable` runs on
// any processor, `highway` written once for every target Highway has. All give the same bytes.
// Only the kernel table (kernels.cpp) and the kernels themselves include this; everything else
// calls them through fast::kernels(). The default mode's kernels are in sweepview/fast/portable/
// and sweepview/fast/hwy/, detector mode's in detector/rows_portable.cpp and detector/hwy/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kernels.hpp"

namespace lumiscope::fast {

namespace portable {
void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally);
void finish(const std::uint32_t *difference, std::size_t width, std::size_t height,
            std::uint32_t *drawing, std::int32_t &max, std::int32_t &min);
void levels(const std::uint32_t *drawing, std::size_t count, std::uint32_t min, double divisor,
            std::uint8_t *out);
void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out);
void resample_vertical(const GreyImage &in, const resample::Filter &filter,
                       ResampleScratch &scratch, GreyImage &out, std::size_t first_column,
                       std::size_t first_row);
void resample_horizontal(const GreyImage &in, const resample::Filter &filter,
                         const ColumnGroups &groups, ResampleScratch &scratch, GreyImage &out);
void color(const std::uint32_t *table, const std::uint8_t *levels, std::size_t pixels,
           std::uint8_t *out);
void color_values(const std::uint32_t *table, const std::uint32_t *values, std::uint32_t min,
                  std::size_t pixels, std::uint8_t *out);
}  // namespace portable

// Written once with Highway (sweepview/fast/hwy/), compiled for each of its targets and
// dispatched at each call to the best one the processor runs (hwy::SetSupportedTargetsForTest
// narrows the choice, as the tests do).
namespace highway {
void finish(const std::uint32_t *difference, std::size_t width, std::size_t height,
            std::uint32_t *drawing, std::int32_t &max, std::int32_t &min);
void levels(const std::uint32_t *drawing, std::size_t count, std::uint32_t min, double divisor,
            std::uint8_t *out);
void grey(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out);
// The resampling passes (sweepview/fast/hwy/resample.cpp).
void resample_vertical(const GreyImage &in, const resample::Filter &filter,
                       ResampleScratch &scratch, GreyImage &out, std::size_t first_column,
                       std::size_t first_row);
void resample_horizontal(const GreyImage &in, const resample::Filter &filter,
                         const ColumnGroups &groups, ResampleScratch &scratch, GreyImage &out);
// The Highway targets compiled in (HWY_TARGETS), and the one a call dispatches to now.
std::int64_t compiled_targets();
std::int64_t dispatched_target();
// The default mode's window kernel (sweepview/fast/hwy/window_kernel.cpp): portable::evaluate's
// records, tally and drawing, into the planes, which merge_planes adds into the difference array
// and leaves zero (on targets that take the simple form, straight into the difference array, and
// merge_planes does nothing).
void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally);
void merge_planes(const PassView &pass, std::size_t rows);
// The Highway targets the window kernel is compiled for (on aarch64 not the SVE ones: its groups
// have a lane count known when compiling), and the one a call dispatches to now.
std::int64_t window_compiled_targets();
std::int64_t window_dispatched_target();
}  // namespace highway

}  // namespace lumiscope::fast

namespace lumiscope::detector::fast {
// One window at a time, the straightforward arithmetic on the level's compiled offsets.
bool evaluate_rows(const CompiledLevel &level, int y_begin, int y_end, RowSink &sink);
// Detector mode's rows of windows written once with Highway (detector/hwy/windows.cpp), dispatched
// at each call to the best target the processor runs; it takes the levels handles() accepts.
namespace highway {
bool handles(const CompiledLevel &level);
bool evaluate_rows(const CompiledLevel &level, int y_begin, int y_end, RowSink &sink);
// The Highway target a call dispatches to now.
std::int64_t dispatched_target();
// The Highway targets this kernel is compiled for (on aarch64 not the SVE ones: its groups have a
// lane count known when compiling).
std::int64_t compiled_targets();
}  // namespace highway
}  // namespace lumiscope::detector::fast
