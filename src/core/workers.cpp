#include "core/workers.hpp"

// WebAssembly has no oneTBB: its modules run the tasks on standard threads, as ThreadSanitizer
// builds do (a module built without threads runs one at a time on the calling thread).
#if !defined(__EMSCRIPTEN__)
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumiscope::fast {

#if defined(__EMSCRIPTEN__)

// The processors the browser or node reports (navigator.hardwareConcurrency) in a module with
// threads; one in a module without them, where no thread can start.
unsigned available_threads() {
#if defined(__EMSCRIPTEN_PTHREADS__)
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1u;
#else
  return 1;
#endif
}

#else

unsigned available_threads() {
  const int processors = tbb::info::default_concurrency();
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const std::size_t threads = std::min<std::size_t>(processors > 0 ? processors : 1, allowed);
  return threads > 0 ? static_cast<unsigned>(threads) : 1u;
}

#endif

unsigned threads_in_effect(unsigned asked) {
  if (asked == 1) return 1;  // without asking oneTBB anything
  const unsigned available = available_threads();
  return asked == 0 ? available : std::min(asked, available);
}

#if defined(__SANITIZE_THREAD__) || defined(__EMSCRIPTEN__)

// Under ThreadSanitizer the tasks run on threads of the standard library, whose synchronisation
// the checker follows: oneTBB is not built for it, and the hand-over of objects between its
// threads would look like races. So they do in WebAssembly, which has no oneTBB. Each thread
// takes the next task not yet taken.
void run_tasks(unsigned threads, std::size_t count, const std::function<void(std::size_t)> &task) {
  if (threads > 1) threads = threads_in_effect(threads);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads && t < count; ++t) helpers.emplace_back(work);
  work();
  for (std::thread &helper : helpers) helper.join();
}

#else

namespace {

// One arena per thread count asked for, made on first use and kept for the process.
tbb::task_arena &arena_for(unsigned threads) {
  static std::mutex mutex;
  static std::map<unsigned, std::unique_ptr<tbb::task_arena> > arenas;
  const std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<tbb::task_arena> &arena = arenas[threads];
  if (!arena) arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  return *arena;
}

}  // namespace

// One loop per thread of the arena, each taking the next task not yet taken: the tasks start in
// index order, the first ones (the largest, as callers order them) first.
void run_tasks(unsigned threads, std::size_t count, const std::function<void(std::size_t)> &task) {
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  // Callers pass counts in effect already; an arena is never made larger than oneTBB would run.
  threads = threads_in_effect(threads);
  std::atomic<std::size_t> next{0};
  const std::size_t loops = std::min<std::size_t>(threads, count);
  arena_for(threads).execute([&] {
    tbb::parallel_for(
        std::size_t{0}, loops,
        [&](std::size_t) {
          for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
        },
        tbb::simple_partitioner());
  });
}

#endif

void run_in_pieces(unsigned threads, std::size_t count, std::size_t piece,
                   const std::function<void(std::size_t, std::size_t)> &part) {
  if (count == 0) return;
  const std::size_t pieces = (count + piece - 1) / piece;
  run_tasks(threads, pieces,
            [&](std::size_t k) { part(k * piece, std::min(count, (k + 1) * piece)); });
}

}  // namespace lumiscope::fast
