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

#if defined(__x86_64__)
// Colouring is a table lookup per pixel: no vector instruction makes it faster.
constexpr Kernels kAvx2 = {
    SimdLevel::Avx2,
    avx2::evaluate,
    avx2::merge_planes,
    avx2::finish,
    avx2::levels,
    avx2::grey,
    avx2::resample_vertical,
    avx2::resample_horizontal,
    portable::color,
    detector::fast::avx2::evaluate_rows,
    detector::fast::avx2::handles,
};
#endif

}  // namespace

const Kernels &kernels(SimdLevel cap) {
#if defined(__x86_64__)
  return usable_simd_level(cap) == SimdLevel::Avx2 ? kAvx2 : kPortable;
#else
  // Only x86-64 builds have the AVX2 kernels (CMakeLists.txt, CORE_X86_64_SOURCES).
  (void)cap;
  return kPortable;
#endif
}

DetectorRows detector_rows_for(const Kernels &table, const detector::fast::CompiledLevel &level) {
  if (table.detector_handles && !table.detector_handles(level)) return kPortable.detector_rows;
  return table.detector_rows;
}

}  // namespace lumiscope::fast
