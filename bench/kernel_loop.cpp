// One configuration of the fast scan in a fixed loop, for comparing builds of the window kernel on
// a busy machine: this thread's CPU time per frame (the least and the median over the runs: time
// the thread waits for a core is not counted), the window evaluation's share of it, and a hash of
// the heatmap's bytes. Where the processor's counters are readable (perf_event_open), also the
// user-space cycles and instructions of the loop.
//
//   lumiscope_kernel_loop CASCADE WIDTH HEIGHT MFF [RUNS [portable]]
//
// CASCADE is a file name of opencv-data (haarcascade_eye.xml) or a path.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "fast_scan.hpp"
#include "frames.hpp"
#include "heatmap/heatmap.hpp"

namespace {

// A user-space counter of this thread, or -1 where the kernel refuses one.
int open_counter(std::uint64_t config) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = config;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

std::uint64_t read_counter(int fd) {
  std::uint64_t value = 0;
  if (fd < 0 || read(fd, &value, sizeof value) != sizeof value) return 0;
  return value;
}

double thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// FNV-1a over the bytes.
std::uint64_t hash_of(const std::vector<std::uint8_t> &bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace lumiscope;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s CASCADE WIDTH HEIGHT MFF [RUNS [portable]]\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const auto number = [&](int k) { return static_cast<std::uint32_t>(std::stoul(argv[k])); };
  const std::uint32_t width = number(2), height = number(3), factor = number(4);
  const int runs = std::max(1, argc > 5 ? static_cast<int>(number(5)) : 10);
  const SimdLevel level =
      argc > 6 && std::string(argv[6]) == "portable" ? SimdLevel::Portable : SimdLevel::Vector;
  lumiscope::HaarClassifier cascade;
  if (name.find('/') == std::string::npos) {
    cascade = bench::load_cascade(name);
  } else {
    auto loaded = lumiscope::HaarClassifier::from_xml(name);
    if (!std::holds_alternative<lumiscope::HaarClassifier>(loaded)) return 1;
    cascade = std::get<lumiscope::HaarClassifier>(std::move(loaded));
  }
  const Classifier classifier(cascade);
  const Heatmap heatmap(ColorMaps::Plasma);
  const RgbImage frame = bench::photo(width, height);
  const Outcome first = bench::fast_scan(classifier, frame, &heatmap, factor, level);
  const std::uint64_t hash = hash_of(std::get<RgbImage>(first.dynamic_img).pixels);

  const int cycles = open_counter(PERF_COUNT_HW_CPU_CYCLES);
  const int instructions = open_counter(PERF_COUNT_HW_INSTRUCTIONS);
  for (int fd : {cycles, instructions}) {
    if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  }
  std::vector<double> times, evaluate_shares;
  std::uint64_t weak_evaluations = 0;
  for (int r = 0; r < runs; ++r) {
    ScanStats stats;
    const double start = thread_ns();
    bench::fast_scan(classifier, frame, &heatmap, factor, level, &stats);
    times.push_back(thread_ns() - start);
    evaluate_shares.push_back(static_cast<double>(stats.evaluate_ns) / times.back());
    weak_evaluations = stats.weak_evaluations;
  }
  for (int fd : {cycles, instructions}) {
    if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  }
  const std::vector<double> order = times;
  std::sort(times.begin(), times.end());
  const double least = times.front(), median = times[times.size() / 2];
  const double share = evaluate_shares[static_cast<std::size_t>(
      std::min_element(order.begin(), order.end()) - order.begin())];
  std::printf(
      "%s %ux%u mff %u %s: CPU ms/frame least %.2f median %.2f; evaluate %.0f%% (%.2f ms), "
      "%.2f ns per live window x weak; hash %016llx\n",
      name.c_str(), width, height, factor, level == SimdLevel::Vector ? "vector" : "portable",
      least / 1e6, median / 1e6, 100.0 * share, least * share / 1e6,
      least * share / static_cast<double>(weak_evaluations), static_cast<unsigned long long>(hash));
  if (cycles >= 0) {
    const double c = static_cast<double>(read_counter(cycles)) / runs;
    const double i = static_cast<double>(read_counter(instructions)) / runs;
    std::printf("  %.1f Mcycles, %.1f Minstructions per frame (IPC %.2f)\n", c / 1e6, i / 1e6,
                c > 0 ? i / c : 0.0);
  }
  return 0;
}
