// The end-to-end frame runner of `make bench`: for the committed photo at 640 x 480 and
// 1280 x 720, two cascades and three values of min_face_factor, the milliseconds per frame of the
// fast and the straightforward scan, their ratio, the weak-classifier evaluations, and OpenCV's
// detectMultiScale on the same grey frame with the same cascade as a single-threaded peer. Then
// where the fast scan's time goes, and one frame on several threads against OpenCV on as many.
// Beside the fast scan's own figures, what a host sees: scan_image through the C export, called in
// a loop in a process of its own with the default allocator, its time and its page faults.
#include <hwy/targets.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/color.hpp"
#include "core/targets.hpp"
#include "core/workers.hpp"
#include "fast_scan.hpp"
#include "frames.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "port_bound.hpp"
#include "sweepview/fast/grey.hpp"

namespace lumiscope::bench {
namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median time of one run, over at least min_runs runs and until budget_ms have passed (at
// most max_runs).
double median_ms(const std::function<void()> &run, int min_runs, int max_runs, double budget_ms) {
  std::vector<double> times;
  const Clock::time_point begin = Clock::now();
  while (static_cast<int>(times.size()) < max_runs &&
         (static_cast<int>(times.size()) < min_runs || elapsed_ms(begin) < budget_ms)) {
    const Clock::time_point start = Clock::now();
    run();
    times.push_back(elapsed_ms(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// OpenCV's detector as the peer, on the threads cv::setNumThreads gave it: scaleFactor 1.2,
// minNeighbors 0, the first window as minSize. The median milliseconds of one frame.
double peer_ms(cv::CascadeClassifier &peer, const cv::Mat &grey, int first_window, int max_runs,
               double budget_ms) {
  std::vector<cv::Rect> objects;
  return median_ms(
      [&] {
        peer.detectMultiScale(grey, objects, 1.2, 0, 0, cv::Size(first_window, first_window));
      },
      5, max_runs, budget_ms);
}

// What a host sees of scan_image, called in a loop on one frame.
struct HostLoop {
  double ms = 0;      // the median time of a call
  double faults = 0;  // minor page faults per call, the first call left out
};

long minor_faults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// scan_image through the C export in a loop, as a host calls it, on the default allocator: the
// loop of a process doing nothing else (this program started afresh with --host-loop), whose
// allocator's state is its own. The host's input and output buffers are resident before the first
// call, which is left out. The frame comes through a file of raw RGB bytes.
HostLoop host_loop_here(const std::string &cascade, std::uint32_t width, std::uint32_t height,
                        std::uint32_t factor, const std::string &raw) {
  HostLoop result{-1, -1};
  std::vector<std::uint8_t> input(std::size_t{width} * height * 3);
  std::FILE *file = std::fopen(raw.c_str(), "rb");
  if (file == nullptr) return result;
  const bool complete = std::fread(input.data(), 1, input.size(), file) == input.size();
  std::fclose(file);
  char message[256];
  ::HaarClassifier *handle = lumiscope_classifier_load(cascade.c_str(), message, sizeof message);
  if (!complete || handle == nullptr) return result;
  std::vector<std::uint8_t> output(input.size(), 0);
  const auto call = [&] {
    scan_image(handle, width, height, input.data(), output.data(), input.size(), factor, 0);
  };
  call();
  long runs = 0;
  const long before = minor_faults();
  result.ms = median_ms(
      [&] {
        ++runs;
        call();
      },
      5, 200, 1500);
  result.faults = static_cast<double>(minor_faults() - before) / static_cast<double>(runs);
  return result;
}

HostLoop host_loop(const std::string &cascade, const RgbImage &frame, std::uint32_t factor) {
  HostLoop result{-1, -1};
  char raw[] = "/tmp/lumiscope-frames-XXXXXX";
  const int fd = mkstemp(raw);
  if (fd < 0) return result;
  const bool written = write(fd, frame.pixels.data(), frame.pixels.size()) ==
                       static_cast<ssize_t>(frame.pixels.size());
  close(fd);
  int fds[2];
  if (written && pipe(fds) == 0) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      const std::string width = std::to_string(frame.width), height = std::to_string(frame.height),
                        mff = std::to_string(factor), path = cascade_path(cascade);
      execl("/proc/self/exe", "lumiscope_frames", "--host-loop", path.c_str(), width.c_str(),
            height.c_str(), mff.c_str(), raw, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char text[128] = {};
    std::size_t got = 0;
    ssize_t n = 0;
    while (got + 1 < sizeof text && (n = read(fds[0], text + got, sizeof text - 1 - got)) > 0) {
      got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (std::sscanf(text, "%lf %lf", &result.ms, &result.faults) != 2) result = {-1, -1};
  }
  unlink(raw);
  return result;
}

struct Config {
  std::uint32_t width, height;
  std::string cascade;
  std::uint32_t min_face_factor;
};

struct Profile {
  Config config;
  ScanStats stats;  // summed over `runs`
  int runs = 0;
  double grey_ms = 0, color_ms = 0, total_ms = 0;
  std::uint64_t weak_per_frame = 0;
  // The window kernel on each target measured: its name, group size, memory operations on one
  // frame, and its evaluation time summed over `runs`.
  struct Target {
    std::string name;
    PortCount ports;
    std::int64_t evaluate_ns = 0;
    int runs = 0;
  };
  std::vector<Target> targets;
};

// One frame on several threads: milliseconds per frame at 1, 2, 4, 8 and all threads, the
// speed-up over one thread and its efficiency, and OpenCV's detectMultiScale with as many threads
// (cv::setNumThreads) on the same grey frame. The bytes must be those of one thread.
int threads_table() {
  const unsigned all = fast::available_threads();
  std::vector<unsigned> counts = {1, 2, 4, 8};
  counts.erase(std::remove_if(counts.begin(), counts.end(), [all](unsigned n) { return n >= all; }),
               counts.end());
  counts.push_back(all);
  struct Case {
    std::uint32_t width, height, factor;
  };
  const std::vector<Case> cases = {
      {640, 480, 8}, {640, 480, 20}, {1280, 720, 8}, {1280, 720, 20}, {1920, 1080, 12}};
  const std::string name = "haarcascade_frontalface_default.xml";
  const Classifier classifier(load_cascade(name));
  cv::CascadeClassifier peer;
  if (!peer.load(cascade_path(name))) return 1;
  const Heatmap heatmap(ColorMaps::Plasma);
  std::printf("\nOne frame on several threads (%s; %u threads available). Times are medians.\n",
              name.c_str(), all);
  std::printf("%-9s %3s %7s %9s %8s %10s %10s %7s %5s %9s %10s\n", "frame", "mff", "threads", "ms",
              "speed-up", "efficiency", "opencv ms", "us/ocv", "same", "bands ms", "bands busy");
  for (const Case &c : cases) {
    const RgbImage frame = photo(c.width, c.height);
    const GreyImage grey = to_grey(frame);
    cv::Mat grey_mat(static_cast<int>(c.height), static_cast<int>(c.width), CV_8UC1,
                     const_cast<std::uint8_t *>(grey.pixels.data()));
    const int first_window = static_cast<int>(std::max<std::uint32_t>(c.height / c.factor, 5));
    const Outcome serial = bench::fast_scan(classifier, frame, &heatmap, c.factor);
    double one_ms = 0;
    for (unsigned threads : counts) {
      Outcome outcome;
      ScanStats stats;
      int runs = 0;
      const double ms = median_ms(
          [&] {
            ++runs;
            outcome = bench::fast_scan(classifier, frame, &heatmap, c.factor, SimdLevel::Vector,
                                       &stats, threads);
          },
          5, 100, 2000);
      if (threads == 1) one_ms = ms;
      cv::setNumThreads(static_cast<int>(threads));
      const double opencv_ms = peer_ms(peer, grey_mat, first_window, 100, 2000);
      const bool same =
          std::get<RgbImage>(outcome.dynamic_img) == std::get<RgbImage>(serial.dynamic_img);
      // Of the threads' time in the bands of all passes, the share they were busy (the rest is
      // idle at the end of the bands, waiting for the last ones); the steps outside the bands run
      // on one thread or in pieces of their own.
      const double bands_ms = static_cast<double>(stats.bands_wall_ns) / 1e6 / runs;
      const double busy = stats.bands_wall_ns > 0
                              ? static_cast<double>(stats.bands_busy_ns) /
                                    static_cast<double>(stats.bands_wall_ns) / threads
                              : 1.0;
      std::printf("%4ux%-4u %3u %7u %9.2f %7.2fx %9.0f%% %10.2f %7.2f %5s %9.2f %9.0f%%\n", c.width,
                  c.height, c.factor, threads, ms, one_ms / ms, 100.0 * one_ms / ms / threads,
                  opencv_ms, ms / opencv_ms, same ? "yes" : "NO", threads > 1 ? bands_ms : 0.0,
                  100.0 * busy);
      std::fflush(stdout);
    }
  }
  cv::setNumThreads(1);
  return 0;
}

// Where one frame's time goes on 1, 6 and all threads, as scan_image runs it (the colours straight
// into the host's buffer): the frame's start (grey image and the cleared difference array), the
// planning of the bands, the bands, the drawing's finish, levels and colours, and the rest (the
// driver, the buffers taken and given back). Means per frame over the timed runs; the total is
// the median.
int steps_table() {
  const unsigned all = fast::available_threads();
  std::vector<unsigned> counts = {1, 6};
  counts.erase(std::remove_if(counts.begin(), counts.end(), [all](unsigned n) { return n >= all; }),
               counts.end());
  counts.push_back(all);
  struct Case {
    std::uint32_t width, height, factor;
    const char *cascade;
  };
  const std::vector<Case> cases = {{640, 480, 20, "haarcascade_frontalface_default.xml"},
                                   {1280, 720, 8, "haarcascade_frontalface_default.xml"},
                                   {1280, 720, 4, "haarcascade_eye.xml"},
                                   {1920, 1080, 12, "haarcascade_frontalface_default.xml"}};
  const Heatmap heatmap(ColorMaps::Plasma);
  std::printf("\nWhere a frame's time goes on several threads (ms per frame; %u available):\n",
              all);
  std::printf("%-9s %-22s %3s %7s %7s %7s %7s %6s %7s %7s %7s %7s\n", "frame", "cascade", "mff",
              "threads", "start", "plan", "bands", "busy", "finish", "levels", "other", "total");
  for (const Case &c : cases) {
    const std::string name = c.cascade;
    const Classifier classifier(load_cascade(name));
    const RgbImage frame = photo(c.width, c.height);
    std::vector<std::uint8_t> out(frame.pixels.size());
    for (unsigned threads : counts) {
      engines::ScanRequest request;
      request.heatmap = &heatmap;
      request.min_face_factor = c.factor;
      request.threads = threads;
      FastSettings settings;
      settings.out = out.data();
      (void)scan_fast(classifier, engines::view_of(frame), request, settings);
      ScanStats stats;
      settings.stats = &stats;
      int runs = 0;
      const double total = median_ms(
          [&] {
            ++runs;
            (void)scan_fast(classifier, engines::view_of(frame), request, settings);
          },
          5, 200, 2000);
      const auto ms = [runs](std::int64_t ns) { return static_cast<double>(ns) / 1e6 / runs; };
      // On one thread the bands' phases are timed one by one (the workers' start, a small part
      // of the frame's, among the resampling).
      const double bands =
          threads > 1
              ? ms(stats.bands_wall_ns)
              : ms(stats.resample_ns + stats.integral_ns + stats.evaluate_ns + stats.fold_ns);
      const double start = ms(stats.start_ns), plan = ms(stats.plan_ns),
                   finish = ms(stats.finish_ns), levels = ms(stats.levels_ns);
      // The share of the bands' wall time the threads were busy in them.
      const double busy = threads > 1 && stats.bands_wall_ns > 0
                              ? static_cast<double>(stats.bands_busy_ns) /
                                    static_cast<double>(stats.bands_wall_ns) / threads
                              : 1.0;
      std::printf("%4ux%-4u %-22s %3u %7u %7.3f %7.3f %7.2f %5.0f%% %7.3f %7.3f %7.3f %7.2f\n",
                  c.width, c.height, name.substr(12, name.size() - 16).c_str(), c.factor, threads,
                  start, plan, bands, 100.0 * busy, finish, levels,
                  total - (start + plan + bands + finish + levels), total);
      std::fflush(stdout);
    }
  }
  return 0;
}

// Cycles per live window x weak classifier evaluation in the window kernel (its time, drawing and
// merging the planes included, at this core's clock) beside the fewest the core's load and store
// ports allow for the kernel's instruction mix (port_bound.hpp), and how far the groups' lanes
// were live.
void ports_table(const std::vector<Profile> &profiles) {
  const Ports ports = this_core();
  const double ghz = cycles_per_ns();
  std::printf(
      "\nWindow evaluation against the load/store ports (%s; clock %.2f GHz from a chain of "
      "dependent additions), per target.\n",
      ports.name.empty() ? "no port model for this core" : ports.name.c_str(), ghz);
  std::printf(
      "Per live window x weak evaluation: cycles taken, the ports' bound, their ratio; lane "
      "use = live / evaluated lanes; whole = group evaluations on whole groups or pairs.\n");
  std::printf("%-9s %-26s %3s %-7s %9s %8s %9s %9s %8s %9s %6s\n", "frame", "cascade", "mff",
              "target", "lane use", "whole", "general", "cycles", "bound", "x bound", "check");
  for (const Profile &p : profiles) {
    for (const Profile::Target &t : p.targets) {
      const PortCount &c = t.ports;
      const double evaluate_cycles = static_cast<double>(t.evaluate_ns) / t.runs * ghz;
      const double live = static_cast<double>(c.live_weaks);
      const double cycles = evaluate_cycles / live;
      const double bound = ports.name.empty() ? 0 : bound_cycles(c, ports) / live;
      const double groups = static_cast<double>(c.group_weaks);
      std::printf("%4ux%-4u %-26s %3u %-7s %8.0f%% %7.0f%% %8.1f%% %9.2f %8.2f %8.2fx %6s\n",
                  p.config.width, p.config.height,
                  p.config.cascade.substr(12, p.config.cascade.size() - 16).c_str(),
                  p.config.min_face_factor, t.name.c_str(),
                  100.0 * live / static_cast<double>(c.lane_weaks),
                  100.0 * static_cast<double>(c.whole_weaks) / groups,
                  100.0 * static_cast<double>(c.general_weaks) / groups, cycles, bound,
                  bound > 0 ? cycles / bound : 0.0,
                  c.live_weaks == p.weak_per_frame ? "same" : "DIFF");
    }
  }
}

int run(bool quick) {
  cv::setNumThreads(1);
  const Heatmap heatmap(ColorMaps::Plasma);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{640, 480}, {1280, 720}};
  const std::vector<std::string> cascades = {"haarcascade_frontalface_default.xml",
                                             "haarcascade_eye.xml"};
  const std::vector<std::uint32_t> factors = {4, 8, 20};
  const std::string simd =
      detected_simd_level() == SimdLevel::Vector
          ? std::string("Highway, ") + hwy::TargetName(fast::highway::window_dispatched_target())
          : "portable";

  std::printf("End-to-end scan of one frame (one thread; fast path: %s). Times are medians.\n",
              simd.c_str());
  std::printf(
      "'export ms' is scan_image called in a loop by a host (its own process, the default\n"
      "allocator), with its minor page faults per call; 'fast ms' the fast scan inside.\n");
  std::printf("%-9s %-26s %3s %4s %9s %10s %9s %10s %7s %9s %9s %8s %6s %4s %9s %7s %8s\n", "frame",
              "cascade", "mff", "win", "windows", "weak/frame", "fast ms", "plain ms", "ratio",
              "Mweak/s", "opencv ms", "us/ocv", "fps", "same", "export ms", "faults", "exp/ocv");
  std::vector<Profile> profiles;
  for (const std::string &name : cascades) {
    const HaarClassifier cascade = load_cascade(name);
    const Classifier classifier(cascade);
    cv::CascadeClassifier peer;
    if (!peer.load(cascade_path(name))) {
      std::fprintf(stderr, "OpenCV cannot load %s\n", name.c_str());
      return 1;
    }
    for (const auto &[width, height] : sizes) {
      const RgbImage frame = photo(width, height);
      const GreyImage grey = to_grey(frame);
      cv::Mat grey_mat(static_cast<int>(height), static_cast<int>(width), CV_8UC1,
                       const_cast<std::uint8_t *>(grey.pixels.data()));
      for (std::uint32_t factor : factors) {
        const Config config{width, height, name, factor};
        Profile profile{config, {}, 0, 0, 0, 0, 0, {}};
        // Warm-up, and the counts of one frame.
        ScanStats one;
        const Outcome fast =
            bench::fast_scan(classifier, frame, &heatmap, factor, SimdLevel::Vector, &one);
        const double fast_ms = median_ms(
            [&] {
              ++profile.runs;
              bench::fast_scan(classifier, frame, &heatmap, factor, SimdLevel::Vector,
                               &profile.stats);
            },
            5, 200, 1500);
        Outcome plain;
        const double plain_ms =
            median_ms([&] { plain = cascade.scan_image(frame, &heatmap, factor); }, 1,
                      quick ? 1 : 3, quick ? 0 : 4000);
        const bool same =
            std::get<RgbImage>(plain.dynamic_img) == std::get<RgbImage>(fast.dynamic_img);

        const int first_window = static_cast<int>(std::max<std::uint32_t>(height / factor, 5));
        const double opencv_ms = peer_ms(peer, grey_mat, first_window, 200, 1500);

        const HostLoop host = host_loop(name, frame, factor);

        const double weak_per_frame = static_cast<double>(one.weak_evaluations);
        std::printf(
            "%4ux%-4u %-26s %3u %4d %9llu %10.0f %9.2f %10.1f %6.1fx %9.0f %9.2f %8.2f %6.1f %4s "
            "%9.2f %7.0f %8.2f\n",
            width, height, name.substr(12, name.size() - 16).c_str(), factor, first_window,
            static_cast<unsigned long long>(one.windows), weak_per_frame, fast_ms, plain_ms,
            plain_ms / fast_ms, weak_per_frame / fast_ms / 1e3, opencv_ms, fast_ms / opencv_ms,
            1e3 / fast_ms, same ? "yes" : "NO", host.ms, host.faults, host.ms / opencv_ms);
        std::fflush(stdout);

        // The phases outside the evaluator, timed on their own, as the fast scan runs them.
        profile.grey_ms =
            median_ms([&] { (void)to_grey_fast(frame, detected_simd_level()); }, 5, 100, 300);
        GreyImage levels{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
        for (std::size_t i = 0; i < levels.pixels.size(); ++i)
          levels.pixels[i] = static_cast<std::uint8_t>(i);
        profile.color_ms = median_ms([&] { (void)color_fast(heatmap, levels); }, 5, 100, 300);
        profile.total_ms = fast_ms;
        profile.weak_per_frame = one.weak_evaluations;
        // The window kernel on this processor's best target, and narrowed to SSE4 (as an
        // x86-64 processor without AVX2 runs it) where both run here.
        const std::int64_t best = fast::highway::window_dispatched_target();
        std::vector<std::pair<std::int64_t, unsigned>> targets = {
            {best, best == HWY_AVX2 || best == HWY_AVX3 ? 8u : 4u}};
        if (best != HWY_SSE4 && (hwy::SupportedTargets() & HWY_SSE4) != 0)
          targets.push_back({HWY_SSE4, 4u});
        std::vector<unsigned> group_lanes;
        for (const auto &target : targets) group_lanes.push_back(target.second);
        const std::vector<PortCount> counts = count_ports(classifier, frame, factor, group_lanes);
        for (std::size_t i = 0; i < targets.size(); ++i) {
          Profile::Target t{hwy::TargetName(targets[i].first), counts[i], 0, 0};
          if (i == 0) {
            t.evaluate_ns = profile.stats.evaluate_ns;
            t.runs = profile.runs;
          } else {
            hwy::SetSupportedTargetsForTest(targets[i].first);
            ScanStats narrowed;
            median_ms(
                [&] {
                  ++t.runs;
                  bench::fast_scan(classifier, frame, &heatmap, factor, SimdLevel::Vector,
                                   &narrowed);
                },
                3, 50, 600);
            hwy::SetSupportedTargetsForTest(0);
            t.evaluate_ns = narrowed.evaluate_ns;
          }
          profile.targets.push_back(std::move(t));
        }
        profiles.push_back(profile);
      }
    }
  }

  std::printf("\nWhere the fast scan's time goes (ms per frame, mean over the timed runs):\n");
  std::printf("%-9s %-26s %3s %7s %7s %9s %9s %7s %7s %7s %7s %7s %7s\n", "frame", "cascade", "mff",
              "grey", "resamp", "integral", "evaluate", "fold", "finish", "levels", "colour",
              "other", "total");
  for (const Profile &p : profiles) {
    const double n = p.runs;
    const auto ms = [n](std::int64_t ns) { return static_cast<double>(ns) / 1e6 / n; };
    const double resample = ms(p.stats.resample_ns), integral = ms(p.stats.integral_ns),
                 evaluate = ms(p.stats.evaluate_ns), fold = ms(p.stats.fold_ns),
                 finish = ms(p.stats.finish_ns), levels = ms(p.stats.levels_ns);
    const double other = p.total_ms - (p.grey_ms + resample + integral + evaluate + fold + finish +
                                       levels + p.color_ms);
    std::printf("%4ux%-4u %-26s %3u %7.2f %7.2f %9.2f %9.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n",
                p.config.width, p.config.height,
                p.config.cascade.substr(12, p.config.cascade.size() - 16).c_str(),
                p.config.min_face_factor, p.grey_ms, resample, integral, evaluate, fold, finish,
                levels, p.color_ms, other, p.total_ms);
  }
  ports_table(profiles);
  if (threads_table() != 0) return 1;
  return steps_table();
}

}  // namespace
}  // namespace lumiscope::bench

// --quick: one straightforward run per configuration; --threads: only the table of threads;
// --steps: only the table of a frame's steps on several threads;
// --host-loop CASCADE WIDTH HEIGHT FACTOR RAW: one host loop (host_loop), printed as
// "ms faults".
int main(int argc, char **argv) {
  const std::string option = argc > 1 ? argv[1] : "";
  if (option == "--host-loop" && argc == 7) {
    const auto number = [&](int k) { return static_cast<std::uint32_t>(std::stoul(argv[k])); };
    const lumiscope::bench::HostLoop loop =
        lumiscope::bench::host_loop_here(argv[2], number(3), number(4), number(5), argv[6]);
    std::printf("%.4f %.2f\n", loop.ms, loop.faults);
    return loop.ms < 0 ? 1 : 0;
  }
  if (option == "--threads") return lumiscope::bench::threads_table();
  if (option == "--steps") return lumiscope::bench::steps_table();
  return lumiscope::bench::run(option == "--quick");
}
