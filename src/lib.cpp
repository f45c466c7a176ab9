// The exported C entry points.
#include "lumiscope.h"

#include <cstdint>

extern "C" {

LUMISCOPE_API int32_t test(int32_t x) {
  // Doubling with two's-complement wrap-around, done unsigned to stay defined.
  return static_cast<int32_t>(static_cast<uint32_t>(x) * 2u);
}

}  // extern "C"
