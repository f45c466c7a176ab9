// Progress and cancellation of one scan, in either evaluation.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

namespace lumiscope {

// Progress and cancellation of one scan. Evaluators count the window positions they have
// evaluated (from any of the scan's threads); the callback is called on the thread that started
// the scan only, one call at a time, and a non-zero answer cancels the scan: evaluators then stop
// at their next report and the scan gives no result.
class ScanControl {
 public:
  using Callback = int (*)(void *user_data, std::uint64_t done, std::uint64_t total);

  ScanControl(Callback callback, void *user_data)
      : callback_(callback), user_data_(user_data), caller_(std::this_thread::get_id()) {}

  void set_total(std::uint64_t total) { total_ = total; }

  // The default mode's report: counts `windows` more positions as evaluated. False once the scan
  // is cancelled. The callback hears of every advance made on the calling thread, so each of its
  // calls has more positions done than the one before; nothing is reported for no positions.
  bool advance(std::uint64_t windows) {
    const std::uint64_t done = count(windows);
    if (windows != 0 && callback_ && on_caller() && !cancelled()) {
      reported_ = done;
      ask(done);
    }
    return !cancelled();
  }

  // Counts `windows` more positions as evaluated without telling the callback; the count so far.
  std::uint64_t count(std::uint64_t windows) {
    return done_.fetch_add(windows, std::memory_order_relaxed) + windows;
  }

  // Tells the callback of the positions counted so far when called on the calling thread, unless
  // it heard that same count last (the first report, of 0 too, is always heard). Detector mode
  // reports so before each row of windows and after each batch of levels; the default mode after
  // its threads' bands, whose counts other threads made. False once cancelled.
  bool report() {
    if (callback_ && on_caller() && !cancelled()) {
      const std::uint64_t done = done_.load(std::memory_order_relaxed);
      if (done != reported_) {
        reported_ = done;
        ask(done);
      }
    }
    return !cancelled();
  }

  // Tells the callback of `done` positions, as the straightforward detector counts them, before
  // each of its rows. False once cancelled.
  bool tell(std::uint64_t done) {
    if (callback_ && on_caller() && !cancelled()) ask(done);
    return !cancelled();
  }

  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  std::uint64_t total() const { return total_; }

 private:
  bool on_caller() const { return std::this_thread::get_id() == caller_; }
  void ask(std::uint64_t done) {
    if (callback_(user_data_, done, total_) != 0) cancelled_.store(true);
  }

  Callback callback_;
  void *user_data_;
  std::thread::id caller_;
  std::uint64_t total_ = 0;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> cancelled_{false};
  // The count the callback last heard (none yet: UINT64_MAX), on the calling thread only.
  std::uint64_t reported_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace lumiscope
