// A fixed set of threads running submitted jobs in the order given.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumiscope::tool {

class WorkerPool {
 public:
  // The count must be at least 1: with 0 no thread takes jobs, and waiting on a future from
  // submit() would block.
  explicit WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  // Jobs not yet started are dropped; running ones are waited for.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Destroying a task that never ran breaks its promise, so get() on that job's future throws
      // std::future_error instead of blocking.
      jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) thread.join();
  }
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  template <typename F>
  auto submit(F job) -> std::future<decltype(job())> {
    // std::function needs a callable it can copy, while a std::packaged_task can only be moved, so
    // the queued lambda holds the task through a shared pointer.
    auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result;
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with the lock released, so that other threads can take and submit jobs meanwhile.
      // What the job throws is stored for its future by the packaged task and does not end this
      // thread.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumiscope::tool
