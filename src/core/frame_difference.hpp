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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/kernels.hpp"
#include "core/workers.hpp"

namespace lumiscope::fast {

class FrameDifference {
 public:
  // Frame rows per lock.
  static constexpr std::size_t kStripeRows = 32;

  // Of a buffer kept from scan to scan: whether every entry that finish() reads for a frame of
  // width x height is zero (the last row and column, which it does not read, may hold anything).
  struct Cleared {
    std::size_t width = 0, height = 0;
    bool zero = false;
  };

  // Over `cells`, a buffer kept from scan to scan; and where `spare` is given (another such
  // buffer), finish() on several threads makes the drawing there, in pieces of rows, and clears
  // the rows it has read, which `cleared` (kept with the buffers) then says for the next scan.
  explicit FrameDifference(std::vector<std::uint32_t> &cells,
                           std::vector<std::uint32_t> *spare = nullptr, Cleared *cleared = nullptr)
      : cells_(cells), spare_(spare), cleared_(cleared) {}

  // (height + 1) x (width + 1) entries, zero where finish() reads them: cleared in pieces on
  // `threads` threads, unless the scan before, of a frame of this size, left them so. With
  // `locked`, pieces are added under the stripes' locks (Adder), for additions from several
  // threads at once.
  void start(std::size_t width, std::size_t height, bool locked, unsigned threads = 1) {
    width_ = width;
    height_ = height;
    drawing_ = nullptr;
    const std::size_t entries = (width + 1) * (height + 1);
    const bool zero = cleared_ && cleared_->zero && cleared_->width == width &&
                      cleared_->height == height && cells_.size() == entries;
    if (cleared_) cleared_->zero = false;  // the passes add into them
    if (zero) {
      // As the scan before left them.
    } else if (threads <= 1) {
      cells_.assign(entries, 0);
    } else {
      // Entries a larger buffer adds are cleared as it grows; all of them again here.
      cells_.resize(entries);
      std::uint32_t *cells = cells_.data();
      run_in_pieces(threads, entries, pixels_per_piece(threads, entries),
                    [cells](std::size_t begin, std::size_t end) {
                      std::fill(cells + begin, cells + end, 0u);
                    });
    }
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
  //
  // On several threads (with a spare buffer and at least two pieces' worth of rows), the rows in
  // pieces, into the spare buffer: a piece's drawing is the running sums of its own rows once the
  // column totals of every row above it are added into its first row (a prefix sum is linear, and
  // the sums wrap modulo 2^32, so the bytes are those of one sweep). The difference array is
  // spent then.
  void finish(const Kernels &kernels, std::int32_t &max, std::int32_t &min, unsigned threads = 1) {
    max = std::numeric_limits<std::int32_t>::min();
    min = std::numeric_limits<std::int32_t>::max();
    const std::size_t rows = piece_rows(threads);
    if (rows >= height_) {
      // The drawing's rows (width entries each) start at or before the difference array's
      // (width + 1 each), so each entry is read before it is written over.
      kernels.finish(cells_.data(), width_, height_, cells_.data(), max, min);
      drawing_ = cells_.data();
      return;
    }
    finish_in_pieces(kernels, rows, threads, max, min);
  }
  // After finish(): the drawing, width x height values in row order.
  const std::uint32_t *drawing() const { return drawing_; }

 private:
  // The rows of a piece of finish() on `threads` threads: the height (one piece) on one thread or
  // without a spare buffer.
  std::size_t piece_rows(unsigned threads) const {
    if (threads <= 1 || spare_ == nullptr || width_ == 0) return height_;
    const std::size_t rows = pixels_per_piece(threads, width_ * height_) / width_;
    return rows > 0 ? rows : 1;
  }

  // into[i] += the sum of rows[j * stride + i] over j < count, for i < width, wrapping. Sixteen
  // columns (a cache line) at a time down the rows, in sums the compiler keeps in vectors.
  static void add_columns(const std::uint32_t *rows, std::size_t stride, std::size_t count,
                          std::size_t width, std::uint32_t *into) {
    constexpr std::size_t kColumns = 16;
    std::size_t i = 0;
    for (; i + kColumns <= width; i += kColumns) {
      std::uint32_t sums[kColumns];
      std::copy(into + i, into + i + kColumns, sums);
      const std::uint32_t *d = rows + i;
      for (std::size_t j = 0; j < count; ++j, d += stride) {
        for (std::size_t q = 0; q < kColumns; ++q) sums[q] += d[q];
      }
      std::copy(sums, sums + kColumns, into + i);
    }
    for (; i < width; ++i) {
      std::uint32_t sum = into[i];
      for (std::size_t j = 0; j < count; ++j) sum += rows[j * stride + i];
      into[i] = sum;
    }
  }

  void finish_in_pieces(const Kernels &kernels, std::size_t rows, unsigned threads,
                        std::int32_t &max, std::int32_t &min) {
    const std::size_t stride = width_ + 1;
    const std::size_t pieces = (height_ + rows - 1) / rows;
    // The drawing, then each piece's column totals (of its difference rows, their first width
    // entries), but for the last piece's, which no piece reads.
    spare_->resize(width_ * height_ + (pieces - 1) * width_);
    std::uint32_t *const cells = cells_.data();
    std::uint32_t *const drawing = spare_->data();
    std::uint32_t *const totals = drawing + width_ * height_;
    const std::size_t width = width_, height = height_;
    run_tasks(threads, pieces - 1, [&](std::size_t k) {
      std::fill(totals + k * width, totals + (k + 1) * width, 0u);
      add_columns(cells + k * rows * stride, stride, rows, width, totals + k * width);
    });
    // Each piece's extremes start empty (the portable kernel widens those it is given).
    std::vector<std::int32_t> maxima(pieces, std::numeric_limits<std::int32_t>::min());
    std::vector<std::int32_t> minima(pieces, std::numeric_limits<std::int32_t>::max());
    run_tasks(threads, pieces, [&](std::size_t k) {
      std::uint32_t *first = cells + k * rows * stride;
      add_columns(totals, width, k, width, first);
      const std::size_t own = std::min(rows, height - k * rows);
      kernels.finish(first, width, own, drawing + k * rows * width, maxima[k], minima[k]);
      // Read for the last time, and in this thread's cache: cleared for the next scan.
      std::fill(first, first + own * stride, 0u);
    });
    for (std::size_t k = 0; k < pieces; ++k) {
      max = std::max(max, maxima[k]);
      min = std::min(min, minima[k]);
    }
    drawing_ = drawing;
    if (cleared_) *cleared_ = {width_, height_, true};
  }

  std::vector<std::uint32_t> &cells_;
  std::vector<std::uint32_t> *spare_;
  Cleared *cleared_;
  const std::uint32_t *drawing_ = nullptr;
  std::size_t width_ = 0, height_ = 0;
  std::unique_ptr<std::mutex[]> stripes_;
};

}  // namespace lumiscope::fast
