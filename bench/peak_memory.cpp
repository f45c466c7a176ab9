// Peak resident memory of one scan through the C export, for frames, cascades and factors that
// make the passes large: a 3840 x 2160 frame at several factors, a frame of 20000 x 20000, and a
// model 255 pixels wide and high scanned from the smallest window, whose first pass is 64 times
// the frame each way. Each configuration runs in a child process of its own, so that getrusage's
// ru_maxrss (the process's high-water mark) belongs to that one scan. Each line compares what the
// scan adds with the bound the scan keeps: 32 MiB and 24 bytes per frame pixel.
//
//   lumiscope_peak_memory [--quick]   (--quick: without the 20000 x 20000 frame)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process_memory.hpp"
#include "frames.hpp"
#include "lumiscope.h"
#include "sweepview/scan_detail.hpp"

namespace {

using lumiscope::peak_resident_bytes;
using lumiscope::resident_bytes;

double mib(long long bytes) { return static_cast<double>(bytes) / (1 << 20); }

struct Case {
  std::string cascade;  // a path
  std::string label;
  std::uint8_t model_width;
  std::uint32_t width, height, factor;
};

// The size of the first (largest) pass's resampled image, as the scan's arithmetic gives it.
std::string first_pass(const Case &c) {
  const auto passes =
      lumiscope::scan_detail::scan_passes(c.width, c.height, c.model_width, c.factor);
  if (passes.empty()) return "none";
  const auto &g = passes.front().geometry;
  return std::to_string(g.width) + " x " + std::to_string(g.height);
}

// In a child: make the frame and the host's output buffer, load, scan once, print one line.
void measure(const Case &c) {
  char message[512];
  HaarClassifier *handle = lumiscope_classifier_load(c.cascade.c_str(), message, sizeof message);
  if (handle == nullptr) {
    std::fprintf(stderr, "peak_memory: %s\n", message);
    _exit(1);
  }
  const std::vector<std::uint8_t> frame = lumiscope::bench::photo(c.width, c.height).pixels;
  std::vector<std::uint8_t> heatmap(frame.size());
  heatmap.assign(frame.size(), 0);  // resident before the scan, as a host's buffer would be
  const long long before = resident_bytes(), peak_before = peak_resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  scan_image(handle, c.width, c.height, frame.data(), heatmap.data(), frame.size(), c.factor, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long long peak = peak_resident_bytes();
  const long long added = peak - before;
  const long long bound = (32ll << 20) + 24ll * c.width * c.height;
  std::printf("%-22s %5u x %-5u %6u %15s %10.1f %10.1f %10.1f %10.1f  %-4s%s (%.1f s)\n",
              c.label.c_str(), c.width, c.height, c.factor, first_pass(c).c_str(), mib(before),
              mib(peak), mib(added), mib(bound), added <= bound ? "yes" : "NO",
              peak > peak_before ? "" : " (not above the earlier peak)", seconds);
  std::fflush(stdout);
  lumiscope_classifier_free(handle);
  _exit(0);
}

// One stage of one weak classifier, whose rectangles reach the far corner of a model 255 pixels
// each way: the widest model the cascade format allows.
std::string write_wide_cascade() {
  char path[] = "/tmp/lumiscope-peak-memory-XXXXXX.xml";
  const int fd = mkstemps(path, 4);
  if (fd < 0) return "";
  const char *xml =
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n"
      "<stageType>BOOST</stageType><featureType>HAAR</featureType>\n"
      "<height>255</height><width>255</width>\n"
      "<stageParams><maxWeakCount>1</maxWeakCount></stageParams>\n"
      "<featureParams><maxCatCount>0</maxCatCount></featureParams>\n"
      "<stageNum>1</stageNum>\n<stages>\n"
      "<_><maxWeakCount>1</maxWeakCount><stageThreshold>-1.</stageThreshold><weakClassifiers>"
      "<_><internalNodes>0 -1 0 100.</internalNodes><leafValues>-1. 1.</leafValues></_>"
      "</weakClassifiers></_>\n</stages>\n<features>\n"
      "<_><rects><_>0 0 255 255 -1.</_><_>250 250 5 5 9.</_></rects></_>\n"
      "</features>\n</cascade>\n</opencv_storage>\n";
  const bool written = write(fd, xml, std::strlen(xml)) == static_cast<ssize_t>(std::strlen(xml));
  close(fd);
  return written ? path : "";
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::string frontalface =
      lumiscope::bench::cascade_path("haarcascade_frontalface_default.xml");
  const std::uint8_t frontalface_width =
      lumiscope::bench::load_cascade("haarcascade_frontalface_default.xml").width;
  const std::string wide = write_wide_cascade();
  if (wide.empty()) {
    std::fprintf(stderr, "peak_memory: cannot write a cascade in /tmp\n");
    return 1;
  }
  std::vector<Case> cases;
  for (std::uint32_t factor : {4u, 10u, 20u, 40u, 100u}) {
    cases.push_back({frontalface, "frontalface_default", frontalface_width, 3840, 2160, factor});
  }
  cases.push_back({wide, "255 x 255, one stage", 255, 160, 120, 24});
  cases.push_back({wide, "255 x 255, one stage", 255, 640, 480, 96});
  if (!quick) {
    cases.push_back({frontalface, "frontalface_default", frontalface_width, 20000, 20000, 4});
  }

  std::printf(
      "peak memory of one scan through scan_image (MiB; the bound: 32 MiB + 24 bytes per "
      "frame pixel):\n");
  std::printf("%-22s %13s %6s %15s %10s %10s %10s %10s  %s\n", "cascade", "frame", "factor",
              "first pass", "before", "peak", "scan adds", "bound", "within");
  std::fflush(stdout);
  int status = 0;
  for (const Case &c : cases) {
    const pid_t child = fork();
    if (child == 0) measure(c);
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) {
      std::printf("%-22s %5u x %-5u %6u: the child ended abnormally\n", c.label.c_str(), c.width,
                  c.height, c.factor);
      status = 1;
    }
  }
  unlink(wide.c_str());
  return status;
}
