#include "core/simd.hpp"

namespace lumiscope {

SimdLevel detected_simd_level() {
#if LUMISCOPE_SIMD && defined(__x86_64__)
  // GCC's feature probe also checks that the operating system saves the AVX register state.
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? SimdLevel::Avx2 : SimdLevel::Portable;
  }();
  return level;
#else
  // The AVX2 table is x86-64's alone (core/kernels.cpp), and not built without vector kernels.
  return SimdLevel::Portable;
#endif
}

}  // namespace lumiscope
