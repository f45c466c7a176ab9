#include "core/simd.hpp"

namespace lumiscope {

SimdLevel detected_simd_level() {
  // Highway's dispatch finds what the processor has; the build says whether there is anything to
  // dispatch.
  return LUMISCOPE_SIMD ? SimdLevel::Vector : SimdLevel::Portable;
}

}  // namespace lumiscope
