// Google Benchmark micro-benchmarks: loading the largest stock cascade, the fast scan at the
// target configurations, and the fast path's pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "core/color.hpp"
#include "core/kernels.hpp"
#include "fast_scan.hpp"
#include "frames.hpp"
#include "heatmap/heatmap.hpp"
#include "sweepview/fast/block_resampler.hpp"
#include "sweepview/fast/grey.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::bench {
namespace {

// The passes of a scan with the 24 x 24 model window of the face cascades.
std::vector<scan_detail::PassGeometry> pass_geometries(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t min_face_factor) {
  std::vector<scan_detail::PassGeometry> geometries;
  for (const scan_detail::Pass &p : scan_detail::scan_passes(width, height, 24, min_face_factor)) {
    geometries.push_back(p.geometry);
  }
  return geometries;
}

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
  const Classifier classifier(load_cascade("haarcascade_frontalface_default.xml"));
  const Heatmap heatmap(ColorMaps::Plasma);
  const RgbImage frame =
      photo(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  const SimdLevel level = state.range(3) ? SimdLevel::Portable : SimdLevel::Vector;
  for (auto _ : state) {
    Outcome outcome = bench::fast_scan(classifier, frame, &heatmap,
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
  const SimdLevel level = state.range(0) ? SimdLevel::Portable : SimdLevel::Vector;
  for (auto _ : state) benchmark::DoNotOptimize(resampler.resize(grey, 669, 502, level));
}
BENCHMARK(BM_ResampleFirstPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Arguments: width, height, min_face_factor. Every pass's resampling of one scan.
void BM_ResampleAllPasses(benchmark::State &state) {
  const std::uint32_t width = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t height = static_cast<std::uint32_t>(state.range(1));
  const GreyImage grey = to_grey(photo(width, height));
  const std::vector<scan_detail::PassGeometry> passes =
      pass_geometries(width, height, static_cast<std::uint32_t>(state.range(2)));
  for (auto _ : state) {
    // A new resampler per frame, as a scan has.
    BlockResampler resampler;
    resampler.set_source(grey, SimdLevel::Vector);
    for (const scan_detail::PassGeometry &g : passes) {
      benchmark::DoNotOptimize(resampler.resize(g.width, g.height));
    }
  }
}
BENCHMARK(BM_ResampleAllPasses)
    ->Args({640, 480, 4})
    ->Args({640, 480, 20})
    ->Args({1280, 720, 4})
    ->Args({1280, 720, 8})
    ->Unit(benchmark::kMillisecond);

// Arguments: width, height, new height. The vertical pass alone (the kernel), in MACs per second
// (taps x output rows x columns).
void BM_ResampleVertical(benchmark::State &state) {
  const std::uint32_t width = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t height = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t new_height = static_cast<std::uint32_t>(state.range(2));
  const GreyImage grey = to_grey(photo(width, height));
  const resample::Filter filter = resample::make_filter(height, new_height);
  fast::ResampleScratch scratch;
  GreyImage out{width, new_height, std::vector<std::uint8_t>(std::size_t{width} * new_height)};
  const fast::Kernels &kernels = fast::kernels(SimdLevel::Vector);
  for (auto _ : state) {
    kernels.resample_vertical(grey, filter, scratch, out, 0, 0);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  std::size_t taps = 0;
  for (const resample::Taps &t : filter.taps) taps += t.count;
  state.counters["MACs"] = benchmark::Counter(static_cast<double>(taps) * width,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ResampleVertical)
    ->Args({1280, 720, 81})
    ->Args({192, 720, 81})
    ->Args({1280, 720, 23})
    ->Args({640, 480, 97})
    ->Unit(benchmark::kMicrosecond);

// The frame's drawing from a 1280 x 720 difference array with its extremes, and its levels: the
// AVX2 kernels and the portable ones (argument 1).
void BM_FinishAndLevels(benchmark::State &state) {
  constexpr std::size_t kWidth = 1280, kHeight = 720;
  std::vector<std::uint32_t> difference((kWidth + 1) * (kHeight + 1));
  std::uint32_t seed = 1;
  for (std::uint32_t &d : difference) d = (seed = seed * 1664525u + 1013904223u) >> 20;
  std::vector<std::uint32_t> drawing(kWidth * kHeight);
  std::vector<std::uint8_t> levels(kWidth * kHeight);
  const fast::Kernels &kernels =
      fast::kernels(state.range(0) ? SimdLevel::Portable : SimdLevel::Vector);
  for (auto _ : state) {
    std::int32_t max = INT32_MIN, min = INT32_MAX;
    kernels.finish(difference.data(), kWidth, kHeight, drawing.data(), max, min);
    const double divisor = static_cast<double>(scan_detail::level_divisor(max, min));
    kernels.levels(drawing.data(), drawing.size(), static_cast<std::uint32_t>(min), divisor,
                   levels.data());
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_FinishAndLevels)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ResampleFirstPassLineByLine(benchmark::State &state) {
  const GreyImage grey = to_grey(photo(640, 480));
  for (auto _ : state) benchmark::DoNotOptimize(resize_catmull_rom(grey, 669, 502));
}
BENCHMARK(BM_ResampleFirstPassLineByLine)->Unit(benchmark::kMicrosecond);

// The grey conversion and the colouring of a 1280 x 720 frame: the fast path's and the readable
// versions (argument 1).
void BM_GreyFast(benchmark::State &state) {
  const RgbImage frame = photo(1280, 720);
  for (auto _ : state) {
    GreyImage grey = state.range(0) ? to_grey(frame) : to_grey_fast(frame, SimdLevel::Vector);
    benchmark::DoNotOptimize(grey);
  }
}
BENCHMARK(BM_GreyFast)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ColourFast(benchmark::State &state) {
  const Heatmap heatmap(ColorMaps::Plasma);
  const GreyImage grey = to_grey(photo(1280, 720));
  for (auto _ : state) {
    RgbImage out = state.range(0) ? heatmap.convert_image(grey) : color_fast(heatmap, grey);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ColourFast)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The colouring kernels alone, into a buffer kept from run to run: AVX2 and portable (argument 1).
void BM_ColourKernel(benchmark::State &state) {
  const Heatmap heatmap(ColorMaps::Plasma);
  const GreyImage grey = to_grey(photo(1280, 720));
  fast::ColorTable table;
  fast::color_table(heatmap, table);
  std::vector<std::uint8_t> out(grey.pixels.size() * 3);
  const SimdLevel level = state.range(0) ? SimdLevel::Portable : SimdLevel::Vector;
  for (auto _ : state) {
    fast::color_into(table, grey.pixels.data(), state.range(1) ? 65536 : grey.pixels.size(),
                     out.data(), level);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ColourKernel)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// A 1280 x 720 drawing of `values` values in random places (the worst case for the lookups)
// coloured: through a table of every value's colour, made first (argument 1: 0), or through its
// levels and the colour table, a step at a time (1). Scans take the table only for 48k values or
// fewer (FastEvaluator::kMostValueColors): the larger ones show why.
void BM_ColourValues(benchmark::State &state) {
  const Heatmap heatmap(ColorMaps::Plasma);
  fast::ColorTable table;
  fast::color_table(heatmap, table);
  const auto values = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint32_t> drawing(std::size_t{1280} * 720);
  std::uint32_t seed = 5;
  for (std::uint32_t &v : drawing) v = (seed = seed * 1664525u + 1013904223u) % values;
  const double divisor =
      static_cast<double>(scan_detail::level_divisor(static_cast<std::int32_t>(values - 1), 0));
  const fast::Kernels &kernels = fast::kernels();
  std::vector<std::uint8_t> out(drawing.size() * 3);
  std::vector<std::uint32_t> colors(values);
  std::vector<std::uint32_t> ramp(values);
  for (std::uint32_t v = 0; v < values; ++v) ramp[v] = v;
  std::vector<std::uint8_t> levels(std::max<std::size_t>(values, 2048));
  for (auto _ : state) {
    if (state.range(1) == 0) {
      kernels.levels(ramp.data(), values, 0, divisor, levels.data());
      for (std::uint32_t v = 0; v < values; ++v) colors[v] = table[levels[v]];
      kernels.color_values(colors.data(), drawing.data(), 0, drawing.size(), out.data());
    } else {
      for (std::size_t at = 0; at < drawing.size(); at += 2048) {
        const std::size_t n = std::min<std::size_t>(2048, drawing.size() - at);
        kernels.levels(drawing.data() + at, n, 0, divisor, levels.data());
        kernels.color(table.data(), levels.data(), n, out.data() + 3 * at);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ColourValues)
    ->ArgsProduct({{20000, 60000, 230400}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumiscope::bench

BENCHMARK_MAIN();
