// Monotonic timers: elapsed whole milliseconds, and nanoseconds added up over phases.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumiscope {

class Timer {
 public:
  Timer() : start_(std::chrono::steady_clock::now()) {}
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Adds the nanoseconds of its lifetime to *total when it ends; does nothing for a null total.
class PhaseTimer {
 public:
  explicit PhaseTimer(std::int64_t *total) : total_(total) {
    if (total_) start_ = std::chrono::steady_clock::now();
  }
  ~PhaseTimer() {
    if (total_) {
      *total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
    }
  }
  PhaseTimer(const PhaseTimer &) = delete;
  PhaseTimer &operator=(const PhaseTimer &) = delete;

 private:
  std::int64_t *total_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace lumiscope
