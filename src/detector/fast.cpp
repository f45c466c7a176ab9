// Detector mode's fast form (detector/fast.hpp): the levels prepared, their rows cut into tasks
// for the threads, the tasks' drawings folded into the frame's, and the views from the records.
// The levels' compiled form is in compiled_level.cpp, the kernels in rows_portable.cpp and
// hwy/windows.cpp.
#include "detector/fast.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/buffer_pool.hpp"
#include "core/color.hpp"
#include "core/frame_difference.hpp"
#include "core/kernels.hpp"
#include "core/workers.hpp"

namespace lumiscope::detector::fast {

namespace {

// Counts the sum and squares tables, plus the tilted one if needed, without image or padding. A
// 640 x 480 level without tilted features takes 641 * 481 * 4 * 2 = 2466568 bytes.
std::size_t table_bytes(const Level &level, bool tilted) {
  return std::size_t(level.width + 1) * (level.height + 1) * sizeof(std::uint32_t) *
         (tilted ? 3 : 2);
}

// Levels prepared at once hold at most this much in tables (a level alone may hold more).
constexpr std::size_t kBatchBytes = std::size_t{64} << 20;

// The difference arrays the tasks draw into, one per thread at most: taken and given back.
class DrawingPool {
 public:
  // The arrays are only grown, so a scan with fewer threads keeps the storage of a larger one. The
  // free list holds indices into them.
  DrawingPool(unsigned threads, std::vector<std::vector<std::uint32_t>> &arrays) : arrays_(arrays) {
    if (arrays_.size() < threads) arrays_.resize(threads);
    for (unsigned k = 0; k < threads; ++k) free_.push_back(k);
  }
  // An array taken for one task (none without a pool), given back when it ends.
  struct Taken {
    explicit Taken(DrawingPool *pool) : pool(pool), array(pool ? &pool->take() : nullptr) {}
    ~Taken() {
      if (array) pool->give(*array);
    }
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;
    DrawingPool *pool;
    std::vector<std::uint32_t> *array;
  };

 private:
  std::vector<std::uint32_t> &take() {
    // The lock covers the free list only; the array itself belongs to its taker until given back.
    // At most as many tasks as the pool's threads may hold arrays at once, since nothing here
    // handles an empty list.
    const std::lock_guard<std::mutex> lock(mutex_);
    const unsigned k = free_.back();
    free_.pop_back();
    return arrays_[k];
  }
  void give(std::vector<std::uint32_t> &array) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The index is recovered from the array's address, so `arrays_` must not be resized while an
    // array is out.
    free_.push_back(static_cast<unsigned>(&array - arrays_.data()));
  }

  std::mutex mutex_;
  std::vector<std::vector<std::uint32_t>> &arrays_;
  std::vector<unsigned> free_;
};

// Adds the level rows [first_row, first_row + rows) of `d` (in the level's layout) at the frame
// entries they map to.
void add_level_rows(lumiscope::fast::FrameDifference &frame, const PreparedLevel &p,
                    const std::uint32_t *d, int first_row, int rows) {
  const std::int32_t stride = p.compiled.layout.stride;
  lumiscope::fast::FrameDifference::Adder adder(frame);
  for (int r = 0; r < rows; ++r, d += stride) {
    adder.add(p.frame_rows[first_row + r], p.frame_columns.data(), d, std::size_t(stride));
  }
}

// A task's share of the scan's progress (ScanControl): the windows its sink has counted so far.
struct TaskProgress {
  ScanControl *control = nullptr;
  std::uint64_t reported = 0;
};

bool report_row(void *context, std::uint64_t evaluated) {
  auto *t = static_cast<TaskProgress *>(context);
  t->control->count(evaluated - t->reported);
  t->reported = evaluated;
  return t->control->report();
}

struct Task {
  std::uint32_t level = 0;  // within the batch
  // In level pixel rows, `y_end` excluded; both are multiples of the level's step.
  int y_begin = 0, y_end = 0;
};

}  // namespace

std::vector<std::uint64_t> work_view(const Scan &scan, int width, int height) {
  std::vector<std::uint64_t> cells(std::size_t(width + 1) * (height + 1), 0);
  const std::size_t stride = std::size_t(width) + 1;
  for (std::size_t k = 0; k < scan.levels.size(); ++k) {
    const Level &level = scan.levels[k];
    const LevelRecord &record = scan.records[k];
    for (int j = 0; j < record.rows; ++j) {
      for (int i = 0; i < record.columns; ++i) {
        const std::size_t cell = std::size_t(j) * record.columns + i;
        if (record.stages[cell] == kSkipped || record.weak[cell] == 0) continue;
        const Rect c = clip(window_rect(level, i * level.step, j * level.step), width, height);
        if (c.width <= 0 || c.height <= 0) continue;
        const std::uint64_t value = record.weak[cell];
        // Four corner entries per window instead of a loop over its pixels. Subtraction wraps as
        // unsigned and cancels in the running sums. Edges at `width` or `height` fall in the spare
        // column and row.
        cells[c.y * stride + c.x] += value;
        cells[c.y * stride + c.x + c.width] -= value;
        cells[(c.y + c.height) * stride + c.x] -= value;
        cells[(c.y + c.height) * stride + c.x + c.width] += value;
      }
    }
  }
  std::vector<std::uint64_t> out(std::size_t(width) * height);
  running_sums(cells.data(), width, height, out.data());
  return out;
}

Views scan_views(const Cascade &cascade, const engines::FrameView &frame,
                 const ScanOptions &options, const ViewRequest &request) {
  const int width = static_cast<int>(frame.width), height = static_cast<int>(frame.height);
  const unsigned threads = std::max(options.threads, 1u);
  const lumiscope::fast::Kernels &kernels =
      options.kernels ? *options.kernels : lumiscope::fast::kernels(options.simd);
  Plane grey{width, height, std::vector<std::uint8_t>(std::size_t(width) * height)};
  lumiscope::fast::run_in_pieces(threads, grey.pixels.size(), lumiscope::fast::kPixelsPerPiece,
                                 [&](std::size_t begin, std::size_t end) {
                                   grey_bt601(frame.rgb + 3 * begin, end - begin,
                                              grey.pixels.data() + begin);
                                 });
  Views out;
  Scan &scan = out.scan;
  scan.levels =
      levels(width, height, cascade, options.scale_factor, options.min_size, options.max_size);
  // Progress and cancellation: the caller's, or none to report to.
  ScanControl quiet(nullptr, nullptr);
  ScanControl &control = request.control ? *request.control : quiet;
  std::uint64_t total = 0;
  for (const Level &l : scan.levels) {
    LevelRecord record;
    record.columns = l.grid_columns();
    record.rows = l.grid_rows();
    const std::size_t cells = std::size_t(record.columns) * record.rows;
    record.stages.assign(cells, kSkipped);
    record.scores.assign(cells, 0.0);
    record.weak.assign(cells, 0);
    scan.records.push_back(std::move(record));
    total += cells;
  }
  // Rows per task: one level per task on one thread, else pieces of a few thousand windows.
  const std::size_t task_cells =
      std::clamp<std::size_t>(total / (std::size_t(threads) * 8), 256, 16384);
  control.set_total(total);
  // The buffers: from the handle's pool, kept for its next scans, or this scan's own.
  std::optional<BufferPool> own_pool;
  BufferPool &buffer_pool = options.buffers ? *options.buffers : own_pool.emplace();
  const lumiscope::fast::PooledSet<BufferPool> buffers(buffer_pool);
  lumiscope::fast::FrameDifference corners(buffers->frame);
  if (request.drawing) corners.start(std::size_t(width), std::size_t(height), threads > 1);
  // The cascade's shapes: the caller's, kept from scan to scan, or made for this scan.
  std::optional<CascadeShapes> made;
  if (!options.shapes) made = cascade_shapes(cascade);
  const CascadeShapes &shapes = options.shapes ? *options.shapes : *made;
  DrawingPool pool(threads, buffers->drawings);

  for (std::size_t k0 = 0; k0 < scan.levels.size();) {
    std::size_t k1 = k0, bytes = 0;
    while (k1 < scan.levels.size() &&
           (k1 == k0 || bytes + table_bytes(scan.levels[k1], cascade.has_tilted) <= kBatchBytes)) {
      bytes += table_bytes(scan.levels[k1], cascade.has_tilted);
      ++k1;
    }
    std::vector<PreparedLevel> &prepared = buffers->prepared;
    if (prepared.size() < k1 - k0) prepared.resize(k1 - k0);
    lumiscope::fast::run_tasks(threads, k1 - k0, [&](std::size_t i) {
      PreparedLevel &p = prepared[i];
      const Level &level = scan.levels[k0 + i];
      if (level.grid_columns() == 0 || level.grid_rows() == 0) return;
      resize_linear_exact(grey, level.width, level.height, p.image, p.scratch);
      integrals(p.image, cascade.has_tilted, p.ii, kPadding);
      const Layout layout{p.ii.width, level.step == 2};
      if (layout.split) {
        split_rows(p.ii.sum, layout, p.ii.height, p.row);
        split_rows(p.ii.squares, layout, p.ii.height, p.row);
        split_rows(p.ii.tilted, layout, p.ii.height, p.row);
      }
      compile_level(cascade, shapes, level, p.ii, request.drawing, p.compiled);
      p.kernel = lumiscope::fast::detector_rows_for(kernels, p.compiled);
      if (request.drawing) {
        p.frame_columns.resize(layout.stride);
        for (std::int32_t u = 0; u < layout.stride; ++u) {
          p.frame_columns[layout.position(u)] =
              static_cast<std::uint32_t>(std::min(to_frame(level, u), width));
        }
        p.frame_rows.resize(std::size_t(level.height) + 1);
        for (int v = 0; v <= level.height; ++v) {
          p.frame_rows[v] = std::size_t(std::min(to_frame(level, v), height));
        }
      }
    });

    std::vector<Task> tasks;
    for (std::size_t k = k0; k < k1; ++k) {
      const Level &level = scan.levels[k];
      const std::size_t columns = std::size_t(level.grid_columns());
      const int rows = level.grid_rows();
      if (columns == 0 || rows == 0) continue;
      const int per_task =
          threads == 1 ? rows : int(std::max<std::size_t>(task_cells / columns, 1));
      for (int j = 0; j < rows; j += per_task) {
        tasks.push_back({static_cast<std::uint32_t>(k - k0), j * level.step,
                         std::min(j + per_task, rows) * level.step});
      }
    }
    std::vector<std::vector<std::uint32_t>> accepted(tasks.size());
    lumiscope::fast::run_tasks(threads, tasks.size(), [&](std::size_t t) {
      const Task &task = tasks[t];
      const PreparedLevel &p = prepared[task.level];
      LevelRecord &record = scan.records[k0 + task.level];
      RowSink sink;
      sink.stages = record.stages.data();
      sink.scores = record.scores.data();
      sink.weak = record.weak.data();
      sink.first_drawn = request.first_drawn_stage;
      sink.drawn_end = request.drawn_stage_end;
      sink.first_row = task.y_begin;
      TaskProgress task_progress{&control, 0};
      sink.row = report_row;
      sink.context = &task_progress;
      // The level rows the task's windows draw on: from its first row to the model height below
      // its last one.
      const int last_row = (task.y_end - 1) / p.compiled.level.step * p.compiled.level.step;
      const int drawn_rows = last_row - task.y_begin + cascade.height + 1;
      DrawingPool::Taken drawing(request.drawing ? &pool : nullptr);
      if (drawing.array) {
        drawing.array->assign(std::size_t(drawn_rows) * p.compiled.layout.stride + kPadding, 0);
        sink.drawing = drawing.array->data();
      }
      if (p.kernel(p.compiled, task.y_begin, task.y_end, sink)) {
        report_row(&task_progress, sink.evaluated);
        if (sink.drawing) add_level_rows(corners, p, sink.drawing, task.y_begin, drawn_rows);
      }
      std::sort(sink.accepted.begin(), sink.accepted.end());
      accepted[t] = std::move(sink.accepted);
    });
    // The caller hears of the windows the other threads finished last.
    if (!control.report()) {
      scan.cancelled = true;
      return out;
    }
    // The accepted windows in OpenCV's order: level, row, column.
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      const std::uint32_t k = static_cast<std::uint32_t>(k0 + tasks[t].level);
      const Level &level = scan.levels[k];
      const LevelRecord &record = scan.records[k];
      for (const std::uint32_t cell : accepted[t]) {
        const int x = int(cell % record.columns) * level.step;
        const int y = int(cell / record.columns) * level.step;
        scan.candidates.push_back({window_rect(level, x, y), k, record.scores[cell]});
      }
    }
    k0 = k1;
  }
  if (request.drawing && width > 0 && height > 0) {
    // The drawing and its extremes from the frame's difference array, by the kernels' prefix sums.
    Extremes extremes;
    corners.finish(kernels, extremes.max, extremes.min);
    out.extremes = extremes;
    out.drawing.resize(std::size_t(width) * height);
    const std::uint32_t *drawing = corners.drawing();
    lumiscope::fast::run_in_pieces(threads, out.drawing.size(), lumiscope::fast::kPixelsPerPiece,
                                   [&](std::size_t begin, std::size_t end) {
                                     for (std::size_t k = begin; k < end; ++k)
                                       out.drawing[k] = static_cast<std::int32_t>(drawing[k]);
                                   });
  } else if (request.drawing) {
    out.drawing.resize(std::size_t(width) * height);
  }
  if (request.work) out.work = work_view(scan, width, height);
  return out;
}

GreyImage drawing_levels(const std::vector<std::int32_t> &drawing, std::uint32_t width,
                         std::uint32_t height, std::int32_t max, std::int32_t min, unsigned threads,
                         SimdLevel simd) {
  GreyImage out{width, height, std::vector<std::uint8_t>(drawing.size())};
  lumiscope::fast::levels_into(reinterpret_cast<const std::uint32_t *>(drawing.data()),
                               drawing.size(), max, min, out.pixels.data(), simd,
                               std::max(threads, 1u));
  return out;
}

}  // namespace lumiscope::detector::fast
