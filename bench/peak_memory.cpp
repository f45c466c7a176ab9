// Peak resident memory of one scan of a 3840 x 2160 frame through the C export, for several
// minimum face factors. Each configuration runs in a child process of its own, so that
// getrusage's ru_maxrss (the process's high-water mark) belongs to that one scan; the frame is
// made once, before the children are forked.
//
//   lumiscope_peak_memory [CASCADE_NAME]   (default haarcascade_frontalface_default.xml)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frames.hpp"
#include "lumiscope.h"
#include "sweepview/scan_detail.hpp"

namespace {

constexpr std::uint32_t kWidth = 3840, kHeight = 2160;

double mib(long long bytes) { return static_cast<double>(bytes) / (1 << 20); }

long long resident_bytes() {
  long long pages = 0, resident = 0;
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

long long peak_resident_bytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// The pixels of the first (largest) pass's resampled image, as the scan's arithmetic gives it.
std::uint64_t first_pass_pixels(std::uint8_t model_width, std::uint32_t factor) {
  const std::uint32_t s =
      std::max<std::uint32_t>(kHeight / factor, lumiscope::scan_detail::min_window_size);
  if (s >= std::min(kWidth, kHeight)) return 0;
  const auto g = lumiscope::scan_detail::pass_geometry(s, model_width, kWidth, kHeight);
  return std::uint64_t{g.width} * g.height;
}

// In a child: load, scan once, print one line.
void measure(const std::string &cascade, std::uint8_t model_width,
             const std::vector<std::uint8_t> &frame, std::uint32_t factor) {
  char message[512];
  HaarClassifier *handle = lumiscope_classifier_load(cascade.c_str(), message, sizeof message);
  if (handle == nullptr) {
    std::fprintf(stderr, "peak_memory: %s\n", message);
    _exit(1);
  }
  std::vector<std::uint8_t> heatmap(frame.size());
  heatmap.assign(frame.size(), 0);  // resident before the scan, as a host's buffer would be
  const long long before = resident_bytes(), peak_before = peak_resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  scan_image(handle, kWidth, kHeight, frame.data(), heatmap.data(), frame.size(), factor, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long long peak = peak_resident_bytes();
  std::printf(
      "  factor %3u: first pass %6.2f Mpixel | resident before the scan %6.1f MiB, peak %6.1f MiB, "
      "scan adds %6.1f MiB%s (%.1f s)\n",
      factor, static_cast<double>(first_pass_pixels(model_width, factor)) / 1e6, mib(before),
      mib(peak), mib(peak - before), peak > peak_before ? "" : " (not above the earlier peak)",
      seconds);
  std::fflush(stdout);
  lumiscope_classifier_free(handle);
  _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string name = argc > 1 ? argv[1] : "haarcascade_frontalface_default.xml";
  const std::string cascade = lumiscope::bench::cascade_path(name);
  const std::uint8_t model_width = lumiscope::bench::load_cascade(name).width;
  const std::vector<std::uint8_t> frame = lumiscope::bench::photo(kWidth, kHeight).pixels;
  std::printf("peak memory of one scan of a %u x %u frame (%.1f MiB of RGB), %s:\n", kWidth,
              kHeight, mib(static_cast<long long>(frame.size())), name.c_str());
  std::fflush(stdout);
  int status = 0;
  for (std::uint32_t factor : {4u, 10u, 20u, 40u, 100u}) {
    const pid_t child = fork();
    if (child == 0) measure(cascade, model_width, frame, factor);
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}
