// A benchmark's Highway kernels narrowed to one target for its run
// (hwy::SetSupportedTargetsForTest), so that a processor measures its lesser targets too; the
// choice is Highway's own again after it.
#pragma once

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>

namespace lumiscope::bench {

class NarrowedTargets {
 public:
  // Narrows the choice to `target` (0: Highway's own), or skips the benchmark where this processor
  // does not run it.
  NarrowedTargets(benchmark::State &state, std::int64_t target) : narrowed_(target != 0) {
    if (!narrowed_) return;
    if ((hwy::SupportedTargets() & target) == 0) {
      state.SkipWithError("this processor does not run the target");
      narrowed_ = false;
      return;
    }
    hwy::SetSupportedTargetsForTest(target);
  }
  ~NarrowedTargets() {
    if (narrowed_) hwy::SetSupportedTargetsForTest(0);
  }
  NarrowedTargets(const NarrowedTargets &) = delete;
  NarrowedTargets &operator=(const NarrowedTargets &) = delete;

 private:
  bool narrowed_;
};

}  // namespace lumiscope::bench
