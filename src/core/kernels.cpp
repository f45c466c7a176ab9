#include "core/kernels.hpp"

#include "core/targets.hpp"

namespace lumiscope::fast {
namespace {

constexpr Kernels kPortable = {
    SimdLevel::Portable,
    portable::evaluate,
    nullptr,
    portable::finish,
    portable::levels,
    portable::grey,
    portable::resample_vertical,
    portable::resample_horizontal,
    portable::color,
    portable::color_values,
    detector::fast::evaluate_rows,
    nullptr,
};

#if LUMISCOPE_SIMD
// The vector kernels: those written once with Highway, each choosing at each call the best target
// the processor has (AVX2, SSE4, SSSE3 or Highway's scalar form on x86-64; NEON or SVE on aarch64;
// SIMD128 on WebAssembly), and the portable ones where a vector form does not pay. Colouring is a
// table lookup per pixel: no vector instruction makes it faster (a Highway gather of the entries
// took 1.16 times the portable kernel's time). On AVX2 each is as fast as the hand-written AVX2
// kernel it replaced or faster (bench/highway.cpp, bench/highway_window.cpp,
// bench/detector_kernels.cpp).
constexpr Kernels kHighway = {
    SimdLevel::Vector,
    highway::evaluate,
    highway::merge_planes,
    highway::finish,
    highway::levels,
    highway::grey,
    highway::resample_vertical,
    highway::resample_horizontal,
    portable::color,
    portable::color_values,
    detector::fast::highway::evaluate_rows,
    detector::fast::highway::handles,
};
#endif  // LUMISCOPE_SIMD

}  // namespace

const Kernels &kernels(SimdLevel cap) {
#if LUMISCOPE_SIMD
  return usable_simd_level(cap) == SimdLevel::Vector ? kHighway : kPortable;
#else
  // Built without vector kernels (-DLUMISCOPE_SIMD=OFF): the portable ones are all there is.
  (void)cap;
  return kPortable;
#endif
}

#if LUMISCOPE_SIMD
const Kernels &highway_kernels() { return kHighway; }
#else
const Kernels &highway_kernels() { return kPortable; }
#endif

DetectorRows detector_rows_for(const Kernels &table, const detector::fast::CompiledLevel &level) {
  if (table.detector_handles && !table.detector_handles(level)) return kPortable.detector_rows;
  return table.detector_rows;
}

}  // namespace lumiscope::fast
