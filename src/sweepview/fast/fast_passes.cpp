// The fast evaluator on several threads: every band of every pass a task of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/timer.hpp"
#include "core/workers.hpp"
#include "sweepview/fast/fast_evaluator.hpp"

namespace lumiscope::fast_evaluation {

void FastEvaluator::evaluate_passes(const std::vector<scan_detail::Pass> &passes,
                                    scan_detail::WindowCounts &counts, PassListener &listener) {
  // One thread: the passes one after the other, each in bands that carry the rows below them to
  // the next (evaluate).
  if (threads_ <= 1) {
    PassEvaluator::evaluate_passes(passes, counts, listener);
    return;
  }
  std::optional<PhaseTimer> planning;
  if (stats_) planning.emplace(&stats_->plan_ns);
  std::vector<Band> bands;
  targets_.assign(passes.size(), {});
  fast::Tiling tiling = tiling_;
  tiling.budget = std::max<std::size_t>(tiling.budget / threads_, std::size_t{2} << 20);
  for (std::size_t k = 0; k < passes.size(); ++k) {
    const scan_detail::PassGeometry &g = passes[k].geometry;
    if (!has_windows(g)) continue;
    const std::size_t window_columns = g.width - compiled_.width();
    const std::size_t window_rows = g.height - compiled_.height();
    fast::TilePlan plan = plan_pass(g, tiling);
    // Bands that share a pass among the threads, two or more each, as high as the model (and
    // 32 rows) at least: the model-height rows below a band are resampled and summed again by
    // the band below it.
    if (tiling.rows == 0) {
      const std::size_t share = (window_rows + 2 * threads_ - 1) / (2 * threads_);
      plan.rows = std::min(plan.rows, std::max<std::size_t>({32, compiled_.height(), share}));
    }
    for (std::size_t x0 = 0; x0 < window_columns; x0 += plan.columns) {
      for (std::size_t y0 = 0; y0 < window_rows; y0 += plan.rows) {
        bands.push_back(Band{k, x0, std::min(plan.columns, window_columns - x0), y0,
                             std::min(plan.rows, window_rows - y0)});
      }
    }
  }
  // The fold maps of the passes with windows and the offsets of every width class not yet made
  // (one width stands for its class), made on the threads too; the bands then only read them.
  std::map<std::size_t, std::size_t> missing;  // plane_blocks -> a width of that class
  for (const Band &band : bands) {
    const std::size_t width = band.columns + compiled_.width();
    if (!offsets_.contains(fast::plane_blocks(width)))
      missing.emplace(fast::plane_blocks(width), width);
  }
  const std::vector<std::pair<std::size_t, std::size_t>> classes(missing.begin(), missing.end());
  std::vector<std::optional<fast::CornerOffsets>> made(classes.size());
  fast::run_tasks(threads_, passes.size() + classes.size(), [&](std::size_t k) {
    if (k >= passes.size()) {
      made[k - passes.size()].emplace(compiled_, classes[k - passes.size()].second);
    } else if (has_windows(passes[k].geometry)) {
      targets_[k] = fold_targets(passes[k].geometry);
    }
  });
  for (std::size_t k = 0; k < classes.size(); ++k) {
    offsets_.emplace(classes[k].first, std::move(*made[k]));
  }
  std::vector<std::atomic<std::int64_t>> pass_ns(passes.size());
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<Worker>> &idle = buffers_.workers;
  planning.reset();
  const auto bands_start = std::chrono::steady_clock::now();
  fast::run_tasks(threads_, bands.size(), [&](std::size_t i) {
    if (cancelled()) return;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Worker> worker;
    {
      const std::lock_guard<std::mutex> lock(idle_mutex);
      if (!idle.empty()) {
        worker = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!worker) {
      worker = std::make_unique<Worker>();
      worker->resampler.set_source(*grey_, kernels_.level);
    }
    const Band &band = bands[i];
    evaluate_band(*worker, passes[band.pass].geometry, targets_[band.pass], band, 0, true, nullptr,
                  record_of(band.pass));
    advance(band.columns * band.rows);
    pass_ns[band.pass].fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count(),
                                 std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(idle_mutex);
    idle.push_back(std::move(worker));
  });
  // The calling thread hears of the bands the other threads finished after its own last one (it
  // may have had none), so the last report is the scan's total.
  report();
  fast::Tally tally;
  for (const std::unique_ptr<Worker> &worker : idle) {
    tally.accepted += worker->tally.accepted;
    tally.rejected += worker->tally.rejected;
    tally.weak_evaluations += worker->tally.weak_evaluations;
  }
  add_tally(tally, counts);
  if (stats_) {
    for (const Band &band : bands) stats_->windows += band.columns * band.rows;
    stats_->weak_evaluations += tally.weak_evaluations;
  }
  if (stats_) {
    stats_->bands_wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - bands_start)
                                 .count();
    for (const std::atomic<std::int64_t> &ns : pass_ns) stats_->bands_busy_ns += ns.load();
  }
  for (std::size_t k = 0; k < passes.size() && !cancelled(); ++k) {
    listener.started(k);
    listener.done(k, pass_ns[k].load() / 1000000);
  }
}

}  // namespace lumiscope::fast_evaluation
