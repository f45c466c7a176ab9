#include "core/simd.hpp"

namespace lumiscope {

SimdLevel detected_simd_level() {
  // GCC's feature probe also checks that the operating system saves the AVX register state.
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? SimdLevel::Avx2 : SimdLevel::Portable;
  }();
  return level;
}

}  // namespace lumiscope
