// The buffers a scan allocates besides its results, kept in the handle from one scan to the next,
// so that a frame after the first costs no page faults: one pool per handle and per evaluation,
// the same bounded pool for both (sweepview/fast/scan_buffers.hpp,
// detector/fast.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lumiscope::fast {

// The idle buffer sets of one handle. A scan takes a set and gives it back when it ends
// (PooledSet); a scan that finds none idle makes a new set rather than wait, so scans on one
// handle never wait for each other's buffers (only for the lock, held to move a pointer).
// Bounded: at most kMaxIdleSets sets stay idle, holding at most kMaxIdleBytes together; a set
// given back past either bound is freed. `Set` is default-constructible and says the bytes it
// holds (its capacities) through bytes().
template <class Set, std::size_t MaxIdleSets, std::size_t MaxIdleBytes>
class BoundedPool {
 public:
  using Buffers = Set;
  static constexpr std::size_t kMaxIdleSets = MaxIdleSets;
  static constexpr std::size_t kMaxIdleBytes = MaxIdleBytes;

  std::unique_ptr<Set> take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Set> buffers = std::move(idle_.back());
        idle_.pop_back();
        idle_bytes_ -= buffers->bytes();
        return buffers;
      }
    }
    return std::make_unique<Set>();
  }

  void give_back(std::unique_ptr<Set> buffers) {
    if (!buffers) return;
    const std::size_t bytes = buffers->bytes();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.size() < kMaxIdleSets && bytes <= kMaxIdleBytes - idle_bytes_) {
        idle_bytes_ += bytes;
        idle_.push_back(std::move(buffers));
        return;
      }
    }
    buffers.reset();  // freed outside the lock
  }

  // The sets idle now and the bytes they hold.
  std::size_t idle_sets() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }
  std::size_t idle_bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return idle_bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Set>> idle_;
  std::size_t idle_bytes_ = 0;
};

// A set taken from a pool for the length of one scan, given back when it ends.
template <class Pool>
class PooledSet {
 public:
  using Set = typename Pool::Buffers;
  explicit PooledSet(Pool &pool) : pool_(pool), buffers_(pool.take()) {}
  ~PooledSet() { pool_.give_back(std::move(buffers_)); }
  PooledSet(const PooledSet &) = delete;
  PooledSet &operator=(const PooledSet &) = delete;

  Set &operator*() const { return *buffers_; }
  Set *operator->() const { return buffers_.get(); }

 private:
  Pool &pool_;
  std::unique_ptr<Set> buffers_;
};

}  // namespace lumiscope::fast
