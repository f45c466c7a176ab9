/*
 * Resets a worker for a new scan and recycles buffer sets between scans. A set leaves the pool
 * through take and comes back through give_back, which keeps or frees it. The idle list and its
 * byte total change together under one mutex.
 */
#include "sweepview/fast/scan_buffers.hpp"

#include <utility>

namespace lumiscope::fast {

void Worker::start(const GreyImage &grey, SimdLevel level) {
  resampler.set_source(grey, level);
  tally = {};
  pass = {};
  strip_x0 = SIZE_MAX;
}

std::size_t ScanBuffers::bytes() const {
  std::size_t total =
      grey.pixels.capacity() + difference.capacity() * sizeof(std::uint32_t) + main.bytes();
  for (const std::unique_ptr<Worker> &worker : workers) total += worker->bytes();
  for (const auto &[blocks, made] : offsets) total += made.bytes();
  return total;
}

std::unique_ptr<ScanBuffers> BufferPool::take() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<ScanBuffers> buffers = std::move(idle_.back());
      idle_.pop_back();
      // Equals what give_back added, as long as an idle set's capacities do not change.
      idle_bytes_ -= buffers->bytes();
      return buffers;
    }
  }
  return std::make_unique<ScanBuffers>();
}

void BufferPool::give_back(std::unique_ptr<ScanBuffers> buffers) {
  if (!buffers) return;
  const std::size_t bytes = buffers->bytes();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The total never exceeds kMaxIdleBytes, so the subtraction cannot wrap. With 200 MiB idle, a
    // 60 MiB set is freed.
    if (idle_.size() < kMaxIdleSets && bytes <= kMaxIdleBytes - idle_bytes_) {
      idle_bytes_ += bytes;
      idle_.push_back(std::move(buffers));
      return;
    }
  }
  buffers.reset();  // freed outside the lock
}

std::size_t BufferPool::idle_sets() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

std::size_t BufferPool::idle_bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return idle_bytes_;
}

}  // namespace lumiscope::fast
