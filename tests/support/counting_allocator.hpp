// Counts the live bytes of every allocation through the global operator new and delete of the
// process, the library's included, and measures the most held at once over a scope.
//
// Include from exactly one file of a test executable: the header defines the replacement global
// operator new and delete, which a program may define only once (a second file that includes it
// fails to link). It is not part of the support library, which every suite links and whose
// allocator it would replace everywhere.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void *counted(void *p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void *p) noexcept {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

void *aligned(std::size_t n, std::align_val_t a) {
  const std::size_t alignment = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment));
}
}  // namespace

void *operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void *operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void *operator new(std::size_t n, std::align_val_t a) { return aligned(n ? n : 1, a); }
void *operator new[](std::size_t n, std::align_val_t a) { return aligned(n ? n : 1, a); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return counted(std::malloc(n ? n : 1));
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
void operator delete(void *p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::size_t) noexcept { uncounted(p); }
void operator delete(void *p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { uncounted(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { uncounted(p); }

namespace lumiscope::testing {

// The most bytes held at once, beyond what was held before, while the scope lives.
class PeakAllocation {
 public:
  PeakAllocation() : base_(live_bytes.load()) { peak_bytes = base_; }
  std::size_t bytes() const { return peak_bytes.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace lumiscope::testing
