// The default mode's window kernel written with Highway, in whole scans of the photo with
// frontalface_default: the table of processors without AVX2, the table this processor takes, the
// portable kernels, and Highway's narrowed to SSE4 (every Highway kernel of the frame on SSE4).
// Arguments: width, height, min_face_factor, kernel (0 Highway's table, 1 this processor's table,
// 2 portable, 3 Highway's table on SSE4). Counters: the window evaluation's share of a frame
// (evaluate_ms, drawing into the planes or difference arrays and merging the planes included).
// Alternating runs: --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/kernels.hpp"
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
      settings.kernels = &fast::highway_kernels();
      break;
    case 1:
      state.SetLabel(detected_simd_level() == SimdLevel::Avx2 ? "table avx2" : "table");
      break;
    case 3:
      state.SetLabel("highway sse4");
      settings.kernels = &fast::highway_kernels();
      break;
    default:
      state.SetLabel("portable");
      request.simd = SimdLevel::Portable;
  }
  const NarrowedTargets narrowed(state, state.range(3) == 3 ? HWY_SSE4 : 0);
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
    ->ArgsProduct({{640}, {480}, {20}, {0, 1, 2, 3}})
    ->ArgsProduct({{1280}, {720}, {4}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumiscope::bench
