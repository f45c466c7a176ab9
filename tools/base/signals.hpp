// What the tool does when it is signalled.
//
// A first SIGINT asks the run to stop: the scans under way are cancelled through the library's
// progress callback (render.cpp), a read waiting on a pipe ends, and nothing is written; a second
// SIGINT ends the process at once with status 130.
// SIGTERM, SIGHUP and SIGPIPE end it at once, by that signal. Whatever ends it, the temporary
// names registered here are removed first, so that no partial output is left under any name.
// Signals that arrive on other threads are passed to the main thread, which is the only one that
// creates, registers and renames outputs: while its handler runs, nothing else touches them.
#pragma once

#include <string>

namespace lumiscope::tool {

// Installs the handlers; called once, from the main thread.
void install_signal_handlers();

// True once a first SIGINT has come.
bool stop_requested();

// Registers a temporary file or directory (with the files in it) for removal if a signal ends
// the process. Register a name before creating it; the registration ends with the object, or
// with release() once the name has been renamed or removed.
class RemoveOnSignal {
 public:
  enum class Kind { File, Directory };

  RemoveOnSignal() = default;
  RemoveOnSignal(const std::string &path, Kind kind);
  ~RemoveOnSignal() { release(); }
  RemoveOnSignal(RemoveOnSignal &&other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  RemoveOnSignal &operator=(RemoveOnSignal &&other) noexcept;
  RemoveOnSignal(const RemoveOnSignal &) = delete;
  RemoveOnSignal &operator=(const RemoveOnSignal &) = delete;

  void release();

 private:
  int slot_ = -1;
};

}  // namespace lumiscope::tool
