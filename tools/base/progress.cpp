/*
 * Shares standard error between a progress bar and whole lines of text. Each finished frame is
 * counted and may redraw the bar; a printed line wipes the bar and leaves it to a later redraw.
 * Both sides write under one mutex and keep bar_shown in step with what is on the current line.
 */
#include "base/progress.hpp"

#include <lumiscope.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace lumiscope::tool {
namespace {

// Guards standard error: log records arrive from the scanning threads while the bar is drawn.
std::mutex stderr_mutex;
bool bar_shown = false;  // a bar is on the current line, without a line end

std::string clock_text(double seconds) {
  // Rounds to the nearest second: 89.6 becomes 90 and prints as 1:30.
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

const char *level_name(int level) {
  switch (level) {
    case LUMISCOPE_LOG_ERROR:
      return "error";
    case LUMISCOPE_LOG_WARN:
      return "warn";
    case LUMISCOPE_LOG_INFO:
      return "info";
    case LUMISCOPE_LOG_DEBUG:
      return "debug";
    default:
      return "trace";
  }
}

void print_record(void *, int level, const char *target, const char *message) {
  print_line(std::string("[") + level_name(level) + " " + target + "] " + message);
}

}  // namespace

Progress::Progress(long total, bool shown)
    : total_(total),
      terminal_(shown && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::frame_done() {
  ++done_;
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // Redraws are at least 100 ms apart, except that the last frame is drawn at once so the bar ends
  // full.
  if (done_ != total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw();
}

void Progress::draw() {
  const double elapsed = seconds();
  const double fps = elapsed > 0 ? done_ / elapsed : 0;
  char text[160];
  // A total of -1 or 0 takes the other branch, so the bar never divides by zero.
  if (total_ > 0) {
    constexpr int width = 30;
    // With 45 of 300 frames, 30 * 45 / 300 is cut to 4 marks; min() keeps a count above the total
    // from making width - filled negative.
    const int filled = static_cast<int>(width * std::min(done_, total_) / total_);
    std::string bar(filled, '#');
    bar.append(width - filled, '.');
    const double left = fps > 0 ? (total_ - done_) / fps : 0;
    std::snprintf(text, sizeof text, "[%s] %ld/%ld frames, %.1f fps, %s left", bar.c_str(), done_,
                  total_, fps, clock_text(left).c_str());
  } else {
    std::snprintf(text, sizeof text, "%ld frames, %.1f fps, %s", done_, fps,
                  clock_text(elapsed).c_str());
  }
  std::lock_guard lock(stderr_mutex);
  std::fprintf(stderr, "\r%s\x1b[K", text);
  std::fflush(stderr);
  bar_shown = true;
}

void Progress::finish() {
  if (!terminal_) return;
  // Drawn before the lock is taken: draw() locks the same non-recursive mutex and would deadlock.
  draw();
  std::lock_guard lock(stderr_mutex);
  std::fputc('\n', stderr);
  bar_shown = false;
}

void print_line(const std::string &line) {
  std::lock_guard lock(stderr_mutex);
  // The bar is redrawn by the next frame that finishes.
  if (bar_shown) std::fputs("\r\x1b[K", stderr);
  bar_shown = false;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void install_log_printer(int max_level) { lumiscope_set_logger(print_record, nullptr, max_level); }

}  // namespace lumiscope::tool
