// Detector mode's window kernels beside each other in whole fast scans on one thread: Highway's
// (its best target here, and SSE4, as an x86-64 processor without AVX2 runs it) and the portable
// one, each in the table of the vector kernels with only the window kernel changed (hwy-sse4
// narrows every Highway kernel of the table to SSE4). The kernels take turns, round after round,
// each round starting with the next one, so that a busy machine slows each of them alike; each
// time is the median of its rounds.
#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "core/kernels.hpp"
#include "core/simd.hpp"
#include "core/targets.hpp"
#include "detector/detector.hpp"
#include "detector/fast.hpp"
#include "frames.hpp"

namespace {

namespace det = lumiscope::detector;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const lumiscope::fast::Kernels &best = lumiscope::fast::kernels(lumiscope::SimdLevel::Vector);
  lumiscope::fast::Kernels highway = best, portable = best;
  highway.detector_rows = det::fast::highway::evaluate_rows;
  highway.detector_handles = det::fast::highway::handles;
  portable.detector_rows = lumiscope::fast::kernels(lumiscope::SimdLevel::Portable).detector_rows;
  portable.detector_handles = nullptr;
  struct Kernel {
    const char *name;
    const lumiscope::fast::Kernels *table;
    std::int64_t target = 0;  // Highway's choice narrowed to this target (0: its best)
  };
  std::vector<Kernel> kernels = {{"highway", &highway}, {"portable", &portable}};
#if defined(__x86_64__)
  // What an x86-64 processor without AVX2 runs.
  if (hwy::SupportedTargets() & HWY_SSE4) kernels.push_back({"hwy-sse4", &highway, HWY_SSE4});
#endif

  std::printf("detector mode's window kernels, one thread, median of %d alternating rounds\n",
              rounds);
  std::printf("%-34s %-9s %-10s %10s %8s\n", "cascade", "frame", "view", "kernel", "ms");
  struct Config {
    const char *cascade;
    std::uint32_t width, height, factor;
  };
  const Config configs[] = {{"haarcascade_frontalface_default.xml", 640, 480, 20},
                            {"haarcascade_frontalface_default.xml", 1280, 720, 4},
                            {"haarcascade_eye_tree_eyeglasses.xml", 640, 480, 20},
                            {"haarcascade_eye_tree_eyeglasses.xml", 1280, 720, 4}};
  for (const Config &config : configs) {
    const auto read = det::read_cascade(lumiscope::bench::cascade_path(config.cascade));
    if (!std::holds_alternative<det::Cascade>(read)) {
      std::fprintf(stderr, "%s: %s\n", config.cascade, std::get<std::string>(read).c_str());
      return 1;
    }
    const det::Cascade &cascade = std::get<det::Cascade>(read);
    const lumiscope::RgbImage frame = lumiscope::bench::photo(config.width, config.height);
    for (const bool drawing : {false, true}) {
      det::ScanOptions options;
      const int m = int(config.height / config.factor);
      options.min_size = {m, m};
      options.fast = true;
      det::fast::BufferPool pool;
      options.buffers = &pool;
      det::ViewRequest request;
      request.drawing = drawing;
      std::vector<std::vector<double>> times(kernels.size());
      std::size_t windows = 0;
      for (int round = -1; round < rounds; ++round) {  // round -1 warms the buffers up
        for (std::size_t turn = 0; turn < kernels.size(); ++turn) {
          // Each round starts with the next kernel: none always follows the same one.
          const std::size_t k = (turn + std::size_t(round + 1)) % kernels.size();
          options.kernels = kernels[k].table;
          hwy::SetSupportedTargetsForTest(kernels[k].target);
          const auto start = std::chrono::steady_clock::now();
          const det::Views views =
              det::scan_views(cascade, lumiscope::engines::view_of(frame), options, request);
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
          hwy::SetSupportedTargetsForTest(0);
          if (round >= 0) times[k].push_back(ms);
          if (k == 0) windows = views.scan.candidates.size();
        }
      }
      const double reference = median(times[0]);
      for (std::size_t k = 0; k < kernels.size(); ++k) {
        const double ms = median(times[k]);
        std::printf("%-34s %4ux%-4u %-10s %10s %8.3f  (%.3f of %s; %zu accepted)\n", config.cascade,
                    config.width, config.height, drawing ? "drawing" : "detections",
                    kernels[k].name, ms, ms / reference, "highway", windows);
      }
    }
  }
  return 0;
}
