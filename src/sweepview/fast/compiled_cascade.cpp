// Compiling a cascade for the fast scan: corners merged, the exact integer form where it gives the
// float64 formula's value, the trainer's feature shapes, and runs of weak classifiers of one form.
#include "sweepview/fast/compiled_cascade.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "base/saturate.hpp"

namespace lumiscope {

// Exactness of the integer feature value. In the float64 formula every product weight x S is
// exact: |weight| <= 2^15 and a rectangle sum S is the true sum of at most 255 x 255 bytes (the
// difference of four integral entries modulo 2^32 is exact because the true sum is below 2^32,
// whatever the integral image's own wrap-around), so S <= 255 x 255 x 255 < 2^24 and
// |weight x S| < 2^39. Let B be the sum of |weight| x 255 x area over the feature's rectangles.
// Every partial sum of the formula then has a magnitude of at most B; while B < 2^53 each is
// exactly representable, so the formula yields the exact integer value v. The corner sum is
// congruent to v modulo 2^32 and, when B <= 2^31 - 2, equals v as a signed 32-bit number. So for
// B <= 2^31 - 2 the 32-bit corner sum is the float64 value, and for an integer v,
// v < t  <=>  v < ceil(t), with ceil(t) saturated to 32 bits (|v| <= B leaves room on both sides)
// and a NaN threshold, which no value is below, mapped to INT32_MIN. Larger B uses the float64
// formula itself.
namespace {

// The group of a corner coefficient in a shape with multiplier m (see CompiledCascade::Shape):
// 0 for +1, 1 for -1, 2 for +m, 3 for -m, 4 for +2m, 5 for -2m; -1 for any other.
int shape_group(std::int64_t coefficient, std::int64_t m) {
  const std::int64_t values[] = {1, -1, m, -m, 2 * m, -2 * m};
  for (int g = 0; g < 6; ++g) {
    if (coefficient == values[g]) return g;
  }
  return -1;
}

}  // namespace

// Gives an exact weak classifier the shape its merged corners have, if any, and puts the corners
// in the shape's order (row by row within a group).
void CompiledCascade::find_shape(Weak &weak, std::vector<Corner> &corners) {
  std::int64_t m = 0;
  for (const Corner &c : corners) {
    const std::int64_t magnitude = std::abs(std::int64_t{static_cast<std::int32_t>(c.coefficient)});
    if (magnitude != 1 && (m == 0 || magnitude < m)) m = magnitude;
  }
  if (m < 2) return;
  std::uint8_t counts[6] = {};
  for (const Corner &c : corners) {
    const int g = shape_group(static_cast<std::int32_t>(c.coefficient), m);
    if (g < 0) return;
    ++counts[g];
  }
  for (std::size_t k = 0; k < std::size(kShapes); ++k) {
    const Shape &shape = kShapes[k];
    const std::uint8_t wanted[6] = {shape.unit_plus,      shape.unit_minus,  shape.multiple_plus,
                                    shape.multiple_minus, shape.double_plus, shape.double_minus};
    if (!std::equal(std::begin(counts), std::end(counts), std::begin(wanted))) continue;
    weak.shape = static_cast<std::uint32_t>(k + 1);
    weak.multiplier = static_cast<std::uint32_t>(m);
    std::stable_sort(corners.begin(), corners.end(), [m](const Corner &a, const Corner &b) {
      return shape_group(static_cast<std::int32_t>(a.coefficient), m) <
             shape_group(static_cast<std::int32_t>(b.coefficient), m);
    });
    return;
  }
}

CompiledCascade::CompiledCascade(const HaarClassifier &cascade)
    : width_(cascade.width), height_(cascade.height) {
  if (cascade.find_scan_fault()) return;
  usable_ = true;
  constexpr std::uint64_t exact_bound = (std::uint64_t{1} << 31) - 2;
  std::vector<std::vector<Corner>> stage_corners;  // per weak classifier of the stage
  for (const HaarClassifierStage &stage : cascade.stages) {
    Stage compiled_stage;
    compiled_stage.first_weak = static_cast<std::uint32_t>(weaks_.size());
    compiled_stage.weak_count = static_cast<std::uint32_t>(stage.weak_classifiers.size());
    compiled_stage.threshold = stage.treshold;
    widest_stage_ = std::max(widest_stage_, compiled_stage.weak_count);
    stage_corners.clear();
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      Weak w;
      w.threshold = weak.threshold;
      w.below = weak.leaf_values[0];
      w.above = weak.leaf_values[1];
      w.first_rect = static_cast<std::uint32_t>(rects_.size());
      w.rect_count = static_cast<std::uint32_t>(weak.feature.rects.size());
      std::vector<Corner> merged;
      auto add_corner = [&merged](std::uint8_t dx, std::uint8_t dy, std::uint32_t coefficient) {
        for (Corner &c : merged) {
          if (c.dx == dx && c.dy == dy) {
            c.coefficient += coefficient;
            return;
          }
        }
        merged.push_back(Corner{dx, dy, coefficient});
      };
      std::uint64_t bound = 0;
      std::int64_t highest = 0, lowest = 0;  // of the value, for short_value
      for (const HaarClassifierFeatureRect &r : weak.feature.rects) {
        const std::uint8_t x1 = static_cast<std::uint8_t>(r.tl_x + r.width);
        const std::uint8_t y1 = static_cast<std::uint8_t>(r.tl_y + r.height);
        rects_.push_back(Rect{r.tl_x, r.tl_y, x1, y1, static_cast<double>(r.weight)});
        const std::uint64_t magnitude = static_cast<std::uint64_t>(std::abs(int{r.weight}));
        bound = std::min(bound + magnitude * 255 * r.width * r.height, exact_bound + 1);
        const std::int64_t reach = std::int64_t{r.weight} * 255 * r.width * r.height;
        (reach > 0 ? highest : lowest) += reach;
        const std::uint32_t plus = static_cast<std::uint32_t>(std::int32_t{r.weight});
        const std::uint32_t minus = 0u - plus;
        add_corner(r.tl_x, r.tl_y, plus);
        add_corner(x1, y1, plus);
        add_corner(x1, r.tl_y, minus);
        add_corner(r.tl_x, y1, minus);
      }
      std::erase_if(merged, [](const Corner &c) { return c.coefficient == 0; });
      // Row by row, for the locality of the reads.
      std::sort(merged.begin(), merged.end(), [](const Corner &a, const Corner &b) {
        return a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx;
      });
      w.corner_count = static_cast<std::uint32_t>(merged.size());
      w.exact = bound <= exact_bound;
      if (w.exact) find_shape(w, merged);
      w.exact_threshold = std::isnan(weak.threshold)
                              ? std::numeric_limits<std::int32_t>::min()
                              : saturating_cast<std::int32_t>(std::ceil(weak.threshold));
      // At most 32766, so that a threshold of 32767 or more, clamped to 32767, is above every
      // value.
      w.short_value = w.shape != 0 && highest <= 32766 && lowest >= -32768;
      short_values_ = short_values_ || w.short_value;
      weaks_.push_back(w);
      leaves_.push_back(Leaves{w.below, w.above});
      stage_corners.push_back(std::move(merged));
    }
    // The runs: exact weak classifiers first, by shape and number of corners, stage order within
    // a run.
    const std::size_t order_start = order_.size();
    for (std::uint32_t k = 0; k < compiled_stage.weak_count; ++k) {
      order_.push_back(compiled_stage.first_weak + k);
    }
    std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(order_start), order_.end(),
                     [this](std::uint32_t a, std::uint32_t b) {
                       const Weak &wa = weaks_[a], &wb = weaks_[b];
                       if (wa.exact != wb.exact) return wa.exact;
                       if (wa.shape != wb.shape) return wa.shape < wb.shape;
                       if (wa.short_value != wb.short_value) return wa.short_value;
                       return wa.corner_count < wb.corner_count;
                     });
    compiled_stage.first_run = static_cast<std::uint32_t>(runs_.size());
    for (std::size_t i = order_start; i < order_.size(); ++i) {
      Weak &w = weaks_[order_[i]];
      w.first_corner = static_cast<std::uint32_t>(corners_.size());
      const std::vector<Corner> &merged = stage_corners[order_[i] - compiled_stage.first_weak];
      corners_.insert(corners_.end(), merged.begin(), merged.end());
      if (i == order_start || runs_.back().exact != w.exact || runs_.back().shape != w.shape ||
          runs_.back().corner_count != w.corner_count ||
          runs_.back().short_value != w.short_value) {
        runs_.push_back(Run{static_cast<std::uint32_t>(i), 0, w.corner_count, w.exact, w.shape,
                            w.first_corner, w.short_value});
      }
      ++runs_.back().count;
      const std::int32_t threshold =
          w.short_value ? std::clamp(w.exact_threshold, -32768, 32767) : w.exact_threshold;
      steps_.push_back(Step{threshold, order_[i] - compiled_stage.first_weak, w.multiplier});
    }
    compiled_stage.run_count = static_cast<std::uint32_t>(runs_.size()) - compiled_stage.first_run;
    stages_.push_back(compiled_stage);
  }
  // Per residue of the column offset modulo 16, the sums of the positive and of the negative
  // coefficients.
  std::int64_t positive[16] = {}, negative[16] = {};
  for (const Corner &c : corners_) {
    const std::int64_t coefficient = static_cast<std::int32_t>(c.coefficient);
    (coefficient > 0 ? positive : negative)[c.dx % 16] += coefficient;
  }
  short_planes_ = *std::max_element(std::begin(positive), std::end(positive)) <=
                      std::numeric_limits<std::int16_t>::max() &&
                  *std::min_element(std::begin(negative), std::end(negative)) >=
                      std::numeric_limits<std::int16_t>::min();
}

}  // namespace lumiscope
