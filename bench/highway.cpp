// The kernels written with Highway beside the portable ones, on a 1280 x 720 frame. Argument: 0
// Highway (its best target here), 1 Highway narrowed to SSE4, 2 portable.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/image.hpp"
#include "base/resample_filter.hpp"
#include "core/kernels.hpp"
#include "core/targets.hpp"
#include "frames.hpp"
#include "highway_targets.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::bench {
namespace {

constexpr std::size_t kWidth = 1280, kHeight = 720;

// The kernel of the argument; `narrowed` holds Highway's choice to SSE4 for argument 1.
template <typename Kernel>
Kernel pick(benchmark::State &state, Kernel highway, std::type_identity_t<Kernel> portable) {
  switch (state.range(0)) {
    case 0:
      state.SetLabel("highway");
      return highway;
    case 1:
      state.SetLabel("highway sse4");
      return highway;
    default:
      state.SetLabel("portable");
      return portable;
  }
}

// Highway's choice narrowed to SSE4 while a benchmark of argument 1 runs.
std::int64_t narrowing(const benchmark::State &state) { return state.range(0) == 1 ? HWY_SSE4 : 0; }

void BM_KernelGrey(benchmark::State &state) {
  const auto grey = pick(state, fast::highway::grey, fast::portable::grey);
  const NarrowedTargets narrowed(state, narrowing(state));
  const RgbImage frame = photo(kWidth, kHeight);
  std::vector<std::uint8_t> out(kWidth * kHeight);
  for (auto _ : state) {
    grey(frame.pixels.data(), out.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_KernelGrey)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A difference array of small random entries, as drawings have.
std::vector<std::uint32_t> difference_array() {
  std::vector<std::uint32_t> difference((kWidth + 1) * (kHeight + 1));
  std::uint32_t seed = 1;
  for (std::uint32_t &d : difference) d = (seed = seed * 1664525u + 1013904223u) >> 20;
  return difference;
}

void BM_KernelFinish(benchmark::State &state) {
  const auto finish = pick(state, fast::highway::finish, fast::portable::finish);
  const NarrowedTargets narrowed(state, narrowing(state));
  const std::vector<std::uint32_t> difference = difference_array();
  std::vector<std::uint32_t> drawing(kWidth * kHeight);
  for (auto _ : state) {
    std::int32_t max = INT32_MIN, min = INT32_MAX;
    finish(difference.data(), kWidth, kHeight, drawing.data(), max, min);
    benchmark::DoNotOptimize(drawing.data());
    benchmark::DoNotOptimize(max);
    benchmark::DoNotOptimize(min);
  }
}
BENCHMARK(BM_KernelFinish)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Second argument: 1 for a drawing whose range takes no division.
void BM_KernelLevels(benchmark::State &state) {
  const auto levels = pick(state, fast::highway::levels, fast::portable::levels);
  const NarrowedTargets narrowed(state, narrowing(state));
  const std::vector<std::uint32_t> difference = difference_array();
  std::vector<std::uint32_t> drawing(kWidth * kHeight);
  std::int32_t max = INT32_MIN, min = INT32_MAX;
  fast::portable::finish(difference.data(), kWidth, kHeight, drawing.data(), max, min);
  if (state.range(1)) max = min + 200;
  const double divisor = static_cast<double>(scan_detail::level_divisor(max, min));
  std::vector<std::uint8_t> out(drawing.size());
  for (auto _ : state) {
    levels(drawing.data(), drawing.size(), static_cast<std::uint32_t>(min), divisor, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_KernelLevels)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Second argument: the new height of the frame's 720 rows (up, down, a late pass's).
void BM_KernelResampleVertical(benchmark::State &state) {
  const auto vertical =
      pick(state, fast::highway::resample_vertical, fast::portable::resample_vertical);
  const NarrowedTargets narrowed(state, narrowing(state));
  const GreyImage grey = to_grey(photo(kWidth, kHeight));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const resample::Filter filter = resample::make_filter(kHeight, height);
  fast::ResampleScratch scratch;
  GreyImage out{kWidth, height, std::vector<std::uint8_t>(kWidth * height)};
  for (auto _ : state) {
    vertical(grey, filter, scratch, out, 0, 0);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_KernelResampleVertical)
    ->ArgsProduct({{0, 1, 2}, {756, 360, 81, 25}})
    ->Unit(benchmark::kMicrosecond);

// Second argument: the new width of the frame's 1280 columns (up, down, a late pass's).
void BM_KernelResampleHorizontal(benchmark::State &state) {
  const auto horizontal =
      pick(state, fast::highway::resample_horizontal, fast::portable::resample_horizontal);
  const NarrowedTargets narrowed(state, narrowing(state));
  const GreyImage grey = to_grey(photo(kWidth, kHeight));
  const auto width = static_cast<std::uint32_t>(state.range(1));
  const resample::Filter filter = resample::make_filter(kWidth, width);
  fast::ColumnGroups groups;
  fast::group_columns(filter, kWidth, groups);
  fast::ResampleScratch scratch;
  GreyImage out{width, kHeight, std::vector<std::uint8_t>(width * kHeight)};
  for (auto _ : state) {
    horizontal(grey, filter, groups, scratch, out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_KernelResampleHorizontal)
    ->ArgsProduct({{0, 1, 2}, {1344, 640, 144, 44}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumiscope::bench
