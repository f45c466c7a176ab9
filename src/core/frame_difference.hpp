// The frame's drawing as one two-dimensional difference array, which both evaluations fold their
// pass or level difference arrays into and one prefix sum turns into the drawing.
//
// A pass's (or a level's) drawing is the prefix sum of its difference array D, and the frame reads
// it at the pass row and column each frame row and column maps to; both maps are non-decreasing,
// so entry D[a][b] reaches exactly the frame pixels at and beyond the first frame row and column
// mapped at or beyond a and b. Adding D[a][b] at that frame entry folds the pass in without
// forming its drawing. All arithmetic is modulo 2^32, so the order in which pieces are added does
// not matter, and pieces from several threads add under a lock per stripe of frame rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/kernels.hpp"

namespace lumiscope::fast {

class FrameDifference {
 public:
  // Frame rows per lock.
  static constexpr std::size_t kStripeRows = 32;

  // Over `cells`, a buffer kept from scan to scan.
  explicit FrameDifference(std::vector<std::uint32_t> &cells) : cells_(cells) {}

  // (height + 1) x (width + 1) zero entries; with `locked`, pieces are added under the stripes'
  // locks (Adder), for additions from several threads at once.
  void start(std::size_t width, std::size_t height, bool locked) {
    width_ = width;
    height_ = height;
    cells_.assign((width + 1) * (height + 1), 0);
    stripes_.reset(locked ? new std::mutex[height / kStripeRows + 1] : nullptr);
  }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  // One task's additions, holding the lock of at most one stripe at a time (none when the array
  // was started without locks).
  class Adder {
   public:
    explicit Adder(FrameDifference &frame) : frame_(frame) {}
    ~Adder() {
      if (held_ != kNone) frame_.stripes_[held_].unlock();
    }
    Adder(const Adder &) = delete;
    Adder &operator=(const Adder &) = delete;

    // Adds source[k] at entry columns[k] of frame row `row` (at most the height: the last row is
    // not read), for k < count.
    template <class Index>
    void add(std::size_t row, const Index *columns, const std::uint32_t *source,
             std::size_t count) {
      if (frame_.stripes_) {
        const std::size_t stripe = row / kStripeRows;
        if (stripe != held_) {
          if (held_ != kNone) frame_.stripes_[held_].unlock();
          frame_.stripes_[stripe].lock();
          held_ = stripe;
        }
      }
      std::uint32_t *target = frame_.cells_.data() + row * (frame_.width_ + 1);
      for (std::size_t k = 0; k < count; ++k) target[columns[k]] += source[k];
    }

   private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    FrameDifference &frame_;
    std::size_t held_ = kNone;
  };

  // The frame's drawing, in place: the prefix sums of `kernels` leave it (modulo 2^32) in the
  // first width x height entries, with its extremes as signed values. Not for an empty frame.
  void finish(const Kernels &kernels, std::int32_t &max, std::int32_t &min) {
    max = std::numeric_limits<std::int32_t>::min();
    min = std::numeric_limits<std::int32_t>::max();
    // The drawing's rows (width entries each) start at or before the difference array's (width
    // + 1 each), so each entry is read before it is written over.
    kernels.finish(cells_.data(), width_, height_, cells_.data(), max, min);
  }
  // After finish(): the drawing, width x height values in row order.
  const std::uint32_t *drawing() const { return cells_.data(); }

 private:
  std::vector<std::uint32_t> &cells_;
  std::size_t width_ = 0, height_ = 0;
  std::unique_ptr<std::mutex[]> stripes_;
};

}  // namespace lumiscope::fast
