#include "base/signals.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "base/failure.hpp"

namespace lumiscope::tool {
namespace {

// The handlers read the registrations without locks: a slot is filled while its state is
// `filling` and only read once it is `armed`. Slots are never reused, so a handler never reads a
// path that is being overwritten.
enum SlotState : int { unused, filling, armed, released };

struct Slot {
  std::atomic<int> state{unused};
  RemoveOnSignal::Kind kind = RemoveOnSignal::Kind::File;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int slot_count = 64;
Slot slots[slot_count];
std::atomic<int> slots_used{0};

std::atomic<bool> stop{false};
pid_t main_thread = 0;
bool stderr_is_terminal = false;

void write_stderr(const char *text) {
  // A progress bar may be on the line: clear it first, as print_line does.
  if (stderr_is_terminal) (void)!::write(STDERR_FILENO, "\r\x1b[K", 4);
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// The layout the getdents64 system call fills in.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Removes a directory and the files in it, with system calls only.
void remove_directory(const char *path) {
  for (int pass = 0; pass < 4 && ::rmdir(path) != 0 && errno == ENOTEMPTY; ++pass) {
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[8192];
    for (;;) {
      const long size = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (size <= 0) break;
      for (long at = 0; at < size;) {
        const auto *entry = reinterpret_cast<const DirectoryEntry *>(buffer + at);
        if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0) {
          ::unlinkat(dir, entry->name, 0);
        }
        at += entry->length;
      }
    }
    ::close(dir);
  }
}

void remove_registered() {
  const int used = std::min(slots_used.load(std::memory_order_acquire), slot_count);
  for (int i = 0; i < used; ++i) {
    Slot &slot = slots[i];
    if (slot.state.load(std::memory_order_acquire) != armed) continue;
    if (slot.kind == RemoveOnSignal::Kind::File) {
      ::unlink(slot.path);
    } else {
      remove_directory(slot.path);
    }
  }
}

void on_signal(int signal) {
  const int saved_errno = errno;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) != main_thread) {
    ::syscall(SYS_tgkill, ::getpid(), main_thread, signal);
    errno = saved_errno;
    return;
  }
  if (signal == SIGINT && !stop.exchange(true)) {
    write_stderr("lumiscope: interrupted; stopping (Ctrl-C again stops at once)\n");
    errno = saved_errno;
    return;
  }
  remove_registered();
  if (signal == SIGINT) {
    write_stderr("lumiscope: interrupted again; stopped at once, nothing was written\n");
    ::_exit(exit_interrupted);
  }
  // Ends the process by the same signal once this handler returns (it is blocked until then).
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
  errno = saved_errno;
}

}  // namespace

void install_signal_handlers() {
  main_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
  struct sigaction action = {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(signal, &action, nullptr);
}

bool stop_requested() { return stop.load(); }

RemoveOnSignal::RemoveOnSignal(const std::string &path, Kind kind) {
  if (path.size() >= PATH_MAX) throw Failure("cannot write " + path + ": the name is too long");
  const int slot = slots_used.fetch_add(1);
  if (slot >= slot_count) throw Failure("cannot write " + path + ": too many temporary files");
  Slot &s = slots[slot];
  s.state.store(filling, std::memory_order_relaxed);
  s.kind = kind;
  std::memcpy(s.path, path.c_str(), path.size() + 1);
  s.state.store(armed, std::memory_order_release);
  slot_ = slot;
}

RemoveOnSignal &RemoveOnSignal::operator=(RemoveOnSignal &&other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void RemoveOnSignal::release() {
  if (slot_ >= 0) slots[slot_].state.store(released, std::memory_order_release);
  slot_ = -1;
}

}  // namespace lumiscope::tool
