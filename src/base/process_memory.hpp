// The process's own memory as the kernel counts it, for the memory tests and benchmarks.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace lumiscope {

// Resident bytes now, from /proc/self/statm; -1 when it cannot be read.
inline long long resident_bytes() {
  long long pages = 0, resident = 0;
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

// The high-water mark of resident bytes (getrusage's ru_maxrss).
inline long long peak_resident_bytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

}  // namespace lumiscope
