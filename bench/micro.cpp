// Google Benchmark micro-benchmarks: loading the largest stock cascade, the fast scan at the
// target configurations, and the fast path's pieces.
#include <benchmark/benchmark.h>

#include <variant>

#include "base/resample_fast.hpp"
#include "frames.hpp"
#include "heatmap/builtin.hpp"
#include "sweepview/kernel.hpp"

namespace lumiscope::bench {
namespace {

// haarcascade_frontalface_alt_tree.xml is 2.7 MB.
void BM_LoadCascade(benchmark::State &state) {
  const std::string path = cascade_path("haarcascade_frontalface_alt_tree.xml");
  for (auto _ : state) {
    auto loaded = HaarClassifier::from_xml(path);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadCascade)->Unit(benchmark::kMillisecond);

void BM_CompileCascade(benchmark::State &state) {
  const HaarClassifier cascade = load_cascade("haarcascade_frontalface_alt_tree.xml");
  for (auto _ : state) {
    CompiledCascade compiled(cascade);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompileCascade)->Unit(benchmark::kMillisecond);

// Arguments: width, height, min_face_factor, 1 for the portable path.
void BM_ScanFast(benchmark::State &state) {
  const HaarClassifier cascade = load_cascade("haarcascade_frontalface_default.xml");
  const CompiledCascade compiled(cascade);
  const Heatmap heatmap(ColorMaps::Plasma);
  const RgbImage frame =
      photo(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  const SimdLevel level = state.range(3) ? SimdLevel::Portable : SimdLevel::Avx2;
  for (auto _ : state) {
    Outcome outcome = scan_image_fast(cascade, compiled, frame, &heatmap,
                                      static_cast<std::uint32_t>(state.range(2)), level);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ScanFast)
    ->Args({640, 480, 20, 0})
    ->Args({640, 480, 20, 1})
    ->Args({1280, 720, 8, 0})
    ->Args({1280, 720, 8, 1})
    ->Unit(benchmark::kMillisecond);

// Argument: 1 for the portable path. The first pass of 640 x 480 at min_face_factor 20.
void BM_ResampleFirstPass(benchmark::State &state) {
  const GreyImage grey = to_grey(photo(640, 480));
  BlockResampler resampler;
  const SimdLevel level = state.range(0) ? SimdLevel::Portable : SimdLevel::Avx2;
  for (auto _ : state) benchmark::DoNotOptimize(resampler.resize(grey, 669, 502, level));
}
BENCHMARK(BM_ResampleFirstPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ResampleFirstPassLineByLine(benchmark::State &state) {
  const GreyImage grey = to_grey(photo(640, 480));
  for (auto _ : state) benchmark::DoNotOptimize(resize_catmull_rom(grey, 669, 502));
}
BENCHMARK(BM_ResampleFirstPassLineByLine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumiscope::bench

BENCHMARK_MAIN();
