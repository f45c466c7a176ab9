// What the tool tells the user on standard error while it works: a progress bar on a terminal,
// the library's log records with --verbose, one summary line at the end.
#pragma once

#include <chrono>
#include <string>

namespace lumiscope::tool {

class Progress {
 public:
  // total: the number of frames, or -1 when unknown. The bar is drawn only when shown and
  // standard error is a terminal.
  Progress(long total, bool shown);
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void frame_done();
  // Ends the bar's line; the summary comes after.
  void finish();
  long frames() const { return done_; }
  double seconds() const;

 private:
  void draw();

  long total_;
  long done_ = 0;
  bool terminal_;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

// Writes one line to standard error, clearing a progress bar first. Safe from any thread.
void print_line(const std::string &line);

// Installs the library's logger, printing records up to the given level.
void install_log_printer(int max_level);

}  // namespace lumiscope::tool
