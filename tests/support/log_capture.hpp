// Collects the library's log records while it is alive (the in-process facade).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace lumiscope::testing {

struct Record {
  int level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(log::Level max_level = log::Level::Info);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<Record> records() const;
  // The messages whose text starts with the prefix, in order.
  std::vector<std::string> messages_starting(const std::string &prefix) const;

 private:
  static void sink(void *self, int level, const char *target, const char *message);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace lumiscope::testing
