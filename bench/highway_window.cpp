// The default mode's window kernel written with Highway, in whole scans of the photo with
// frontalface_default: the vector kernels (Highway's best target here), the portable kernels, and
// the vector kernels narrowed to SSE4 (every Highway kernel of the frame on SSE4). Arguments:
// width, height, min_face_factor, kernel (0 vector, 1 vector on SSE4, 2 portable). Counters: the
// window evaluation's share of a frame (evaluate_ms, drawing into the planes or difference arrays
// and merging the planes included). Alternating runs: --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/simd.hpp"
#include "frames.hpp"
#include "heatmap/heatmap.hpp"
#include "highway_targets.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope::bench {
namespace {

void BM_WindowKernel(benchmark::State &state) {
  const Classifier classifier(load_cascade("haarcascade_frontalface_default.xml"));
  const Heatmap heatmap(ColorMaps::Plasma);
  const RgbImage frame =
      photo(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  engines::ScanRequest request;
  request.heatmap = &heatmap;
  request.min_face_factor = static_cast<std::uint32_t>(state.range(2));
  FastSettings settings;
  switch (state.range(3)) {
    case 0:
      state.SetLabel("highway");
      break;
    case 1:
      state.SetLabel("highway sse4");
      break;
    default:
      state.SetLabel("portable");
      request.simd = SimdLevel::Portable;
  }
  const NarrowedTargets narrowed(state, state.range(3) == 1 ? HWY_SSE4 : 0);
  ScanStats stats;
  settings.stats = &stats;
  for (auto _ : state) {
    Outcome outcome = scan_fast(classifier, engines::view_of(frame), request, settings);
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["evaluate_ms"] = benchmark::Counter(static_cast<double>(stats.evaluate_ns) / 1e6 /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WindowKernel)
    ->ArgsProduct({{640}, {480}, {4, 8, 20}, {0, 1, 2}})
    ->ArgsProduct({{1280}, {720}, {4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumiscope::bench
