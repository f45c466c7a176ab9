#include "sweepview/fast/kernels.hpp"

#include "sweepview/fast/targets.hpp"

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
};

// Colouring is a table lookup per pixel: no vector instruction makes it faster.
constexpr Kernels kAvx2 = {
    SimdLevel::Avx2, avx2::evaluate, avx2::merge_planes,      avx2::finish,
    avx2::levels,    avx2::grey,     avx2::resample_vertical, avx2::resample_horizontal,
    portable::color,
};

}  // namespace

const Kernels &kernels(SimdLevel cap) {
  return usable_simd_level(cap) == SimdLevel::Avx2 ? kAvx2 : kPortable;
}

}  // namespace lumiscope::fast
