#include "sweepview/fast/workers.hpp"

#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <map>
#include <mutex>

namespace lumiscope::fast {
namespace {

// One arena per thread count asked for, made on first use and kept for the process.
tbb::task_arena &arena_for(unsigned threads) {
  static std::mutex mutex;
  static std::map<unsigned, std::unique_ptr<tbb::task_arena>> arenas;
  const std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<tbb::task_arena> &arena = arenas[threads];
  if (!arena) arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  return *arena;
}

}  // namespace

unsigned available_threads() {
  const int threads = tbb::info::default_concurrency();
  return threads > 0 ? static_cast<unsigned>(threads) : 1u;
}

void run_tasks(unsigned threads, std::size_t count, const std::function<void(std::size_t)> &task) {
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  // oneTBB's own synchronisation is invisible to thread checkers, so the hand-over of memory to
  // the tasks and back is also made through atomics of our own: a release before the tasks start
  // and an acquire in each, a release at the end of each and an acquire after them all.
  std::atomic<bool> published{false};
  std::atomic<std::size_t> done{0};
  published.store(true, std::memory_order_release);
  arena_for(threads).execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t> &range) {
          (void)published.load(std::memory_order_acquire);
          for (std::size_t i = range.begin(); i != range.end(); ++i) task(i);
          done.fetch_add(range.size(), std::memory_order_release);
        },
        tbb::simple_partitioner());
  });
  (void)done.load(std::memory_order_acquire);
}

}  // namespace lumiscope::fast
