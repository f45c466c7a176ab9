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

// Runs part(begin, end) over [0, count) in pieces of `piece` (the last one shorter), on at most
// `threads` threads, as run_tasks does.
void run_in_pieces(unsigned threads, std::size_t count, std::size_t piece,
                   const std::function<void(std::size_t, std::size_t)> &part);

}  // namespace lumiscope::fast
