// Aligned views into ordinary buffers.
#pragma once

#include <cstdint>

namespace lumiscope {

// The first 32-byte boundary at or after p; the buffer needs 32 bytes to spare.
template <class T>
T *align32(T *p) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<T *>((address + 31) & ~std::uintptr_t{31});
}

}  // namespace lumiscope
