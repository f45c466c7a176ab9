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
    detector::fast::evaluate_rows,
    nullptr,
};

#if LUMISCOPE_SIMD
#if defined(__x86_64__)
// Colouring is a table lookup per pixel: no vector instruction makes it faster (a Highway gather
// of the entries took 1.16 times the portable kernel's time). Highway's kernels (which choose
// their own target at each call, AVX2 or better here) are as fast as the hand-written AVX2 ones
// were or faster: finish, levels, the resampling passes, grey (bench/highway.cpp), and the
// window kernel with its planes (bench/highway_window.cpp).
constexpr Kernels kAvx2 = {
    SimdLevel::Avx2,
    highway::evaluate,
    highway::merge_planes,
    highway::finish,
    highway::levels,
    highway::grey,
    highway::resample_vertical,
    highway::resample_horizontal,
    portable::color,
    // Highway's detector kernel is as fast as the AVX2 one (bench/detector_kernels.cpp).
    detector::fast::highway::evaluate_rows,
    detector::fast::highway::handles,
};
#endif

// A processor without AVX2 (or not x86-64) asked for the best kernels: the portable ones, but for
// those written with Highway, which run on its best target (SSE4, SSSE3 or Highway's scalar form
// on x86-64, NEON or SVE on aarch64), detector mode's rows of windows among them. Its level is the
// cap that chooses it.
// WebAssembly's SIMD128 has no float64 lanes in this Highway: its window kernel is the portable
// one, which draws straight into the difference array, so no planes there.
#if defined(__EMSCRIPTEN__)
constexpr void (*kHighwayMergePlanes)(const PassView &, std::size_t) = nullptr;
#else
constexpr void (*kHighwayMergePlanes)(const PassView &, std::size_t) = highway::merge_planes;
#endif

constexpr Kernels kHighway = {
    SimdLevel::Avx2,
    highway::evaluate,
    kHighwayMergePlanes,
    highway::finish,
    highway::levels,
    highway::grey,
    highway::resample_vertical,
    highway::resample_horizontal,
    portable::color,
    detector::fast::highway::evaluate_rows,
    detector::fast::highway::handles,
};
#endif  // LUMISCOPE_SIMD

}  // namespace

const Kernels &kernels(SimdLevel cap) {
  if (cap == SimdLevel::Portable) return kPortable;
#if !LUMISCOPE_SIMD
  // Built without vector kernels (-DLUMISCOPE_SIMD=OFF): the portable ones are all there is.
  return kPortable;
#elif defined(__x86_64__)
  return usable_simd_level(cap) == SimdLevel::Avx2 ? kAvx2 : kHighway;
#else
  // The table for processors with AVX2 is x86-64's alone.
  return kHighway;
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
