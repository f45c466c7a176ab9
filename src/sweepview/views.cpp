// What a scan shows besides its drawing, made from the windows of its passes: where the cascade's
// work went (the work view) and the windows it accepted (detections), raw or grouped.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <unordered_map>

#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::scan_detail {

// Turns the stage counts recorded for the windows of each pass into results in frame pixels: the
// weak-classifier evaluations spent on each pixel, and the accepted windows, raw or merged. Costs
// rest on weak_prefix, whose entry s is the number of weak classifiers before stage s; stages of 3
// and 5 give {0, 3, 8}. work_literal adds each cost pixel by pixel in the pass and then folds it,
// while work_by_corners adds it to a difference array over the frame. accepted_windows builds a
// list of the form group_windows takes. Entry k of the passes and entry k of the records must
// describe the same pass.
std::vector<std::uint64_t> weak_prefix(const HaarClassifier &cascade) {
  std::vector<std::uint64_t> prefix{0};
  for (const HaarClassifierStage &stage : cascade.stages) {
    prefix.push_back(prefix.back() + stage.weak_classifiers.size());
  }
  return prefix;
}

std::vector<std::uint64_t> PassEvaluator::work(const HaarClassifier &cascade,
                                               const std::vector<Pass> &passes,
                                               const std::vector<PassRecord> &records,
                                               std::uint32_t width, std::uint32_t height) {
  return work_literal(cascade, passes, records, width, height);
}

std::vector<std::uint64_t> work_literal(const HaarClassifier &cascade,
                                        const std::vector<Pass> &passes,
                                        const std::vector<PassRecord> &records, std::uint32_t width,
                                        std::uint32_t height) {
  const std::vector<std::uint64_t> prefix = weak_prefix(cascade);
  std::vector<std::uint64_t> work(std::size_t{width} * height, 0);
  if (work.empty()) return work;
  for (std::size_t k = 0; k < passes.size(); ++k) {
    const PassGeometry &g = passes[k].geometry;
    const PassRecord &record = records[k];
    if (record.columns == 0 || record.rows == 0) continue;
    // Costs are summed in the pass's own pixels, since only there does a window measure exactly
    // cascade.width by cascade.height.
    Array2D<std::uint64_t> scaled(g.height, g.width);
    for (std::size_t y = 0; y < record.rows; ++y) {
      for (std::size_t x = 0; x < record.columns; ++x) {
        const std::uint64_t e = window_evaluations(prefix, record.stages[y * record.columns + x]);
        for (std::size_t row = y; row < y + cascade.height; ++row) {
          for (std::size_t col = x; col < x + cascade.width; ++col) scaled(row, col) += e;
        }
      }
    }
    // These give the pass column or row that each frame column or row reads from, so one pass
    // pixel may serve several frame pixels.
    const std::vector<std::size_t> columns = fold_map(width, g.f, scaled.cols());
    const std::vector<std::size_t> rows = fold_map(height, g.f, scaled.rows());
    for (std::size_t j = 0; j < height; ++j) {
      for (std::size_t i = 0; i < width; ++i) {
        work[j * width + i] += scaled(rows[j], columns[i]);
      }
    }
  }
  return work;
}

namespace {

using FrameStarts = std::vector<std::size_t>;

// Calls visit(k, record, columns, rows) for each pass k with window positions, with the frame
// columns and rows where each of its columns and rows starts (fold_starts).
template <class Visit>
void for_each_pass_with_windows(const std::vector<Pass> &passes,
                                const std::vector<PassRecord> &records, std::uint32_t width,
                                std::uint32_t height, Visit visit) {
  for (std::size_t k = 0; k < passes.size(); ++k) {
    const PassGeometry &g = passes[k].geometry;
    const PassRecord &record = records[k];
    if (record.columns == 0 || record.rows == 0) continue;
    visit(k, record, fold_starts(width, g.f, g.width), fold_starts(height, g.f, g.height));
  }
}

}  // namespace

// Enters each window as a rectangle of frame pixels through four corner updates, whatever its
// size, and recovers the pixel values with running sums. It agrees with work_literal only as long
// as fold_starts and fold_map describe the same folding.
std::vector<std::uint64_t> work_by_corners(const HaarClassifier &cascade,
                                           const std::vector<Pass> &passes,
                                           const std::vector<PassRecord> &records,
                                           std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint64_t> prefix = weak_prefix(cascade);
  // One entry more than the frame in each direction, because a window's right or bottom edge may
  // equal width or height and still needs an entry to end at.
  const std::size_t stride = std::size_t{width} + 1;
  std::vector<std::uint64_t> difference(stride * (std::size_t{height} + 1), 0);
  if (width == 0 || height == 0) return {};
  for_each_pass_with_windows(
      passes, records, width, height,
      [&](std::size_t, const PassRecord &record, const FrameStarts &columns,
          const FrameStarts &rows) {
        for (std::size_t y = 0; y < record.rows; ++y) {
          std::uint64_t *top = difference.data() + rows[y] * stride;
          std::uint64_t *bottom = difference.data() + rows[y + cascade.height] * stride;
          for (std::size_t x = 0; x < record.columns; ++x) {
            const std::uint64_t e =
                window_evaluations(prefix, record.stages[y * record.columns + x]);
            const std::size_t left = columns[x], right = columns[x + cascade.width];
            // With e = 5 on columns 2 to 4 and rows 1 to 2, (column, row) entries (2, 1) and (5,
            // 3) gain 5 while (5, 1) and (2, 3) lose 5. A subtraction may wrap below zero, but
            // unsigned sums wrap back to the right total. Where left equals right the updates
            // cancel and the window adds nothing.
            top[left] += e;
            top[right] -= e;
            bottom[left] -= e;
            bottom[right] += e;
          }
        }
      });
  // Running sums along the rows, then down the columns, in place: pixel (i, j) goes to entry
  // j * width + i, at or before its difference entry j * (width + 1) + i, and every entry is read
  // before one at or after it is written.
  std::vector<std::uint64_t> above(width, 0);
  // After row j, above[i] is the finished value of pixel (i, j). Keeping it apart saves reading
  // back the previous row, which is already packed to the smaller stride.
  for (std::size_t j = 0; j < height; ++j) {
    std::uint64_t run = 0;
    const std::uint64_t *in = difference.data() + j * stride;
    std::uint64_t *out = difference.data() + j * width;
    for (std::size_t i = 0; i < width; ++i) {
      run += in[i];
      above[i] += run;
      out[i] = above[i];
    }
  }
  difference.resize(std::size_t{width} * height);
  return difference;
}

// Lists windows pass by pass, then row by row from the left, an order that group_windows carries
// into its groups. A window's frame size is the distance between two fold starts, so windows of
// one pass need not all be equally large.
std::vector<Detection> accepted_windows(const HaarClassifier &cascade,
                                        const std::vector<Pass> &passes,
                                        const std::vector<PassRecord> &records, std::uint32_t width,
                                        std::uint32_t height) {
  std::vector<Detection> found;
  const std::uint32_t all = static_cast<std::uint32_t>(cascade.stages.size());
  for_each_pass_with_windows(
      passes, records, width, height,
      [&](std::size_t k, const PassRecord &record, const FrameStarts &columns,
          const FrameStarts &rows) {
        for (std::size_t y = 0; y < record.rows; ++y) {
          for (std::size_t x = 0; x < record.columns; ++x) {
            // Only a window that got through every stage has the full count.
            if (record.stages[y * record.columns + x] != all) continue;
            Detection d;
            d.x = static_cast<std::uint32_t>(columns[x]);
            d.y = static_cast<std::uint32_t>(rows[y]);
            d.width = static_cast<std::uint32_t>(columns[x + cascade.width] - columns[x]);
            d.height = static_cast<std::uint32_t>(rows[y + cascade.height] - rows[y]);
            d.pass = static_cast<std::uint32_t>(k);
            found.push_back(d);
          }
        }
      });
  return found;
}

namespace {

// Union-find over window indices; classes are numbered in the order of their first window.
class Partition {
 public:
  explicit Partition(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    // The smaller root wins, so a class's root is always its smallest index. Joining 4 with 2 and
    // then 2 with 1 leaves 1 as the root of all three.
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

// Compares all four edges, with a tolerance from the smaller width and the smaller height. At eps
// 0.2, windows of 20 x 20 and 24 x 24 get delta = 0.2 * 40 * 0.5 = 4, so from the same top-left
// corner their far edges, 4 apart, still match. The relation is not transitive, so groups come
// from chains of matches.
bool similar(const Detection &a, const Detection &b, double eps) {
  const double delta =
      eps * static_cast<double>(std::min(a.width, b.width) + std::min(a.height, b.height)) * 0.5;
  const auto near = [delta](std::int64_t p, std::int64_t q) {
    return static_cast<double>(std::llabs(p - q)) <= delta;
  };
  return near(a.x, b.x) && near(a.y, b.y) &&
         near(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width) &&
         near(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
}

// Joins every similar pair. Similar windows lie within delta <= eps * (w + h) / 2 of each other
// in x and in y, for either window's w and h; so on a grid of cells at least that large, they are
// in the same or in neighbouring cells, and only those are compared. The groups are those of
// comparing every pair.
void join_similar(const std::vector<Detection> &windows, double eps, Partition &partition) {
  // Starting at 1 keeps the cell size from being zero, which the divisions below rely on, even
  // when eps is 0. A largest window of 24 x 24 at eps 0.2 gives 4.8, and so cells of 5.
  double reach = 1.0;
  for (const Detection &d : windows) {
    reach = std::max(reach, eps * (static_cast<double>(d.width) + d.height) * 0.5);
  }
  const std::uint64_t cell = static_cast<std::uint64_t>(std::ceil(reach));
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
  const auto key = [](std::uint64_t cx, std::uint64_t cy) { return cx << 32 | cy; };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    cells[key(windows[i].x / cell, windows[i].y / cell)].push_back(i);
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::uint64_t cx = windows[i].x / cell, cy = windows[i].y / cell;
    // At cell 0, cx - 1 would wrap to the largest 64-bit value and the loop would not run at all.
    for (std::uint64_t x = cx == 0 ? 0 : cx - 1; x <= cx + 1; ++x) {
      for (std::uint64_t y = cy == 0 ? 0 : cy - 1; y <= cy + 1; ++y) {
        const auto found = cells.find(key(x, y));
        if (found == cells.end()) continue;
        for (const std::size_t j : found->second) {
          // Each pair turns up from both sides; j > i tests it once and leaves out the window
          // itself.
          if (j > i && similar(windows[i], windows[j], eps)) partition.join(i, j);
        }
      }
    }
  }
}

// A coordinate sum of n windows averaged as float32 and rounded to nearest, ties to even.
std::uint32_t average(std::uint64_t sum, float scale) {
  // A sum of 31 over two windows is 15.5 and gives 16; 29 is 14.5 and gives 14.
  return static_cast<std::uint32_t>(std::lrint(static_cast<float>(sum) * scale));
}

}  // namespace

// Merges equal rectangles, joins similar ones, averages each group, and drops groups that are too
// small or lie within a better supported one. With min_neighbours 0 the windows come back as they
// are, ungrouped.
std::vector<Detection> group_windows(const std::vector<Detection> &windows,
                                     std::uint32_t min_neighbours, double eps) {
  if (min_neighbours == 0 || windows.empty()) return windows;
  const std::size_t n = windows.size();
  // Equal rectangles are always similar, so only distinct ones are compared (windows of several
  // positions often fold onto one rectangle of the frame).
  std::vector<Detection> distinct;
  std::vector<std::size_t> distinct_of(n);
  {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;
    for (std::size_t i = 0; i < n; ++i) {
      const Detection &w = windows[i];
      const std::uint64_t hash = (std::uint64_t{w.x} * 0x9E3779B97F4A7C15u) ^
                                 (std::uint64_t{w.y} << 21) ^ (std::uint64_t{w.width} << 42) ^
                                 w.height;
      // Different rectangles can share a hash, so the bucket's entries are compared field by
      // field.
      std::vector<std::size_t> &bucket = seen[hash];
      std::size_t found = SIZE_MAX;
      for (const std::size_t d : bucket) {
        const Detection &e = distinct[d];
        if (e.x == w.x && e.y == w.y && e.width == w.width && e.height == w.height) found = d;
      }
      if (found == SIZE_MAX) {
        found = distinct.size();
        distinct.push_back(w);
        bucket.push_back(found);
      }
      // Repeats keep an entry each, so they still count as neighbours and weigh in the average.
      distinct_of[i] = found;
    }
  }
  Partition partition(distinct.size());
  join_similar(distinct, eps, partition);
  std::vector<std::size_t> label(n), class_of_root(distinct.size(), SIZE_MAX);
  std::size_t classes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Classes are numbered by their first window, so the order of the result follows the input and
    // not the hash map.
    std::size_t &c = class_of_root[partition.find(distinct_of[i])];
    if (c == SIZE_MAX) c = classes++;
    label[i] = c;
  }
  struct Sum {
    std::uint64_t x = 0, y = 0, width = 0, height = 0;
    std::uint32_t count = 0, pass = 0;
  };
  std::vector<Sum> sums(classes);
  for (std::size_t i = 0; i < n; ++i) {
    Sum &s = sums[label[i]];
    if (s.count == 0) s.pass = windows[i].pass;
    s.x += windows[i].x;
    s.y += windows[i].y;
    s.width += windows[i].width;
    s.height += windows[i].height;
    ++s.count;
  }
  std::vector<Detection> averaged(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    const float scale = 1.0f / static_cast<float>(sums[c].count);
    averaged[c] = Detection{average(sums[c].x, scale),
                            average(sums[c].y, scale),
                            average(sums[c].width, scale),
                            average(sums[c].height, scale),
                            sums[c].pass,
                            sums[c].count};
  }
  std::vector<Detection> kept;
  for (std::size_t i = 0; i < classes; ++i) {
    const Detection &r1 = averaged[i];
    const std::uint32_t n1 = r1.neighbours;
    // A group needs more than min_neighbours windows: at 3, it takes 4.
    if (n1 <= min_neighbours) continue;
    bool inside = false;
    for (std::size_t j = 0; j < classes && !inside; ++j) {
      const Detection &r2 = averaged[j];
      const std::uint32_t n2 = r2.neighbours;
      if (j == i || n2 <= min_neighbours) continue;
      // The slack grows with the outer rectangle: a width of 50 at eps 0.2 allows 10 pixels on
      // either side.
      const std::int64_t dx = std::lrint(static_cast<double>(r2.width) * eps);
      const std::int64_t dy = std::lrint(static_cast<double>(r2.height) * eps);
      // Lying inside is not enough: the outer group also needs more than 3 windows and more than
      // the inner one, unless the inner one has fewer than 3. A group of 5 inside one of 9 goes;
      // inside another of 5 it stays. Signed 64-bit sums let r2.x - dx fall below zero.
      inside = std::int64_t{r1.x} >= std::int64_t{r2.x} - dx &&
               std::int64_t{r1.y} >= std::int64_t{r2.y} - dy &&
               std::int64_t{r1.x} + r1.width <= std::int64_t{r2.x} + r2.width + dx &&
               std::int64_t{r1.y} + r1.height <= std::int64_t{r2.y} + r2.height + dy &&
               (n2 > std::max<std::uint32_t>(3, n1) || n1 < 3);
    }
    if (!inside) kept.push_back(r1);
  }
  return kept;
}

}  // namespace lumiscope::scan_detail
