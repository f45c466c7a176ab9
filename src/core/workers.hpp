// The threads a scan may use besides its caller's. Nothing here starts a thread until a scan asks
// for more than one; then the work runs in a oneTBB arena of exactly that many threads (the
// caller's included), shared by every scan that asks for the same number, so that scans running
// at once from several host threads share those threads rather than each bringing its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace lumiscope::fast {

// The number of threads the processors available to this process give (sched affinity counted,
// and a lower limit a host set through oneTBB's global_control).
unsigned available_threads();

// The count of threads a request for `asked` gets: 0 is every processor available, and more than
// those is capped there (oneTBB would not run more, and warns on standard error when asked to).
unsigned threads_in_effect(unsigned asked);

// Runs task(0) .. task(count - 1), each once, on at most `threads` threads (the caller's one of
// them), each thread taking the next one in index order as it becomes free; returns when all are
// done. Everything the
// caller wrote before the call is visible to the tasks, and everything the tasks wrote is visible
// to the caller after it. With `threads` <= 1 they run on the caller's thread, in order.
void run_tasks(unsigned threads, std::size_t count, const std::function<void(std::size_t)> &task);

// Pixels per piece of the per-pixel steps on several threads.
inline constexpr std::size_t kPixelsPerPiece = std::size_t{1} << 16;

// The fewest pixels a piece of a frame-sized step has on several threads: fewer would cost more
// in handing the pieces out than they take.
inline constexpr std::size_t kFewestPixelsPerPiece = std::size_t{1} << 14;

// Pixels per piece of a frame-sized step over `count` pixels on `threads` threads: about two
// pieces a thread, so that a thread slowed down holds the others up by half a share at most, but
// kFewestPixelsPerPiece at least; the whole on one thread.
inline std::size_t pixels_per_piece(unsigned threads, std::size_t count) {
  if (threads <= 1) return count > 0 ? count : 1;
  const std::size_t share = (count + 2 * std::size_t{threads} - 1) / (2 * std::size_t{threads});
  return share > kFewestPixelsPerPiece ? share : kFewestPixelsPerPiece;
}

// Runs part(begin, end) over [0, count) in pieces of `piece` (the last one shorter), on at most
// `threads` threads, as run_tasks does.
void run_in_pieces(unsigned threads, std::size_t count, std::size_t piece,
                   const std::function<void(std::size_t, std::size_t)> &part);

}  // namespace lumiscope::fast
