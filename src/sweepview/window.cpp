// One window of the scan, evaluated literally: four corner reads per rectangle, features in
// float64, the drawing of every feature whose value reaches its threshold.
#include <cstdint>
#include <string>

#include "base/fatal.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope {

// Evaluates the cascade for one window position on an integral image and draws the features that
// respond. trace_window runs the stages in order; each weak classifier sums its weighted
// rectangles through compute_feature and compute_rect, picks one of two leaf values, and may draw
// the same rectangles into the output. The first stage whose sum falls below its threshold ends
// the window. find_scan_fault looks through a cascade beforehand for leaf lists and rectangles
// that could make a scan end in fatal.
double HaarClassifierFeatureRect::compute_rect(const IntegralImage &image_window, std::size_t x,
                                               std::size_t y) const {
  const std::size_t x0 = x + tl_x, y0 = y + tl_y;
  const std::size_t x1 = x0 + width, y1 = y0 + height;
  const std::size_t rows = image_window.rows(), cols = image_window.cols();
  // x1 and y1 are read as corners, so they must be valid indices themselves. The test of x0 and y0
  // matters when x0 + width or y0 + height wraps around.
  if (!(x1 < cols && y1 < rows) || !(x0 < cols && y0 < rows)) {
    fatal("index out of bounds: a rectangle reaches row " + std::to_string(y1) + ", column " +
          std::to_string(x1) + " of an integral image of " + std::to_string(rows) + " rows and " +
          std::to_string(cols) + " columns");
  }
  // Intermediate results may wrap, but modulo 2^32 the total is right whenever the rectangle's own
  // sum fits in 32 bits.
  const std::uint32_t sum =
      image_window(y0, x0) + image_window(y1, x1) - image_window(y0, x1) - image_window(y1, x0);
  return static_cast<double>(sum);
}

// No bounds are tested here: the drawing has to cover the rectangle. trace_window draws after
// compute_feature has tested the same rectangles against the integral image, so a drawing of at
// least that size suffices.
void HaarClassifierFeatureRect::draw(Drawing &draw_window, std::size_t x, std::size_t y) const {
  const std::size_t x0 = x + tl_x, y0 = y + tl_y;
  for (std::size_t row = y0; row < y0 + height; ++row) {
    std::int32_t *out = draw_window.row(row);
    for (std::size_t col = x0; col < x0 + width; ++col) out[col] = wrapping_add(out[col], weight);
  }
}

double HaarClassifierFeature::compute_feature(const IntegralImage &image_window, std::size_t x,
                                              std::size_t y) const {
  double value = 0.0;
  for (const HaarClassifierFeatureRect &rect : rects) {
    const double weighted =
        static_cast<double>(rect.weight) * rect.compute_rect(image_window, x, y);
    value = value + weighted;
  }
  return value;
}

void HaarClassifierFeature::draw(Drawing &draw_window, std::size_t x, std::size_t y) const {
  for (const HaarClassifierFeatureRect &rect : rects) rect.draw(draw_window, x, y);
}

namespace {
[[noreturn]] void leaf_out_of_range(std::size_t len, std::size_t index,
                                    std::source_location where = std::source_location::current()) {
  fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
            std::to_string(index),
        where);
}
}  // namespace

bool HaarClassifier::scan_window(const IntegralImage &integral_window, Drawing &output_window,
                                 std::size_t x, std::size_t y) const {
  return trace_window(integral_window, output_window, x, y, 0, SIZE_MAX).accepted;
}

// In the result, stages counts the stages passed and score is the sum of the last one evaluated: a
// window rejected by the third stage has stages 2 and the third stage's sum. Features are drawn as
// they are evaluated, so a rejected window leaves its marks too.
HaarClassifier::WindowTrace HaarClassifier::trace_window(const IntegralImage &integral_window,
                                                         Drawing &output_window, std::size_t x,
                                                         std::size_t y, std::size_t first_drawn,
                                                         std::size_t drawn_end) const {
  WindowTrace trace;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const HaarClassifierStage &stage = stages[s];
    const bool drawn = s >= first_drawn && s < drawn_end;
    double sum = 0.0;
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      const double value = weak.feature.compute_feature(integral_window, x, y);
      double chosen;
      if (value < weak.threshold) {
        if (weak.leaf_values.empty()) leaf_out_of_range(0, 0);
        chosen = weak.leaf_values[0];
      } else {
        // Also when either side is NaN.
        if (weak.leaf_values.size() < 2) leaf_out_of_range(weak.leaf_values.size(), 1);
        if (drawn) weak.feature.draw(output_window, x, y);
        chosen = weak.leaf_values[1];
      }
      sum += chosen;
    }
    trace.score = sum;
    // A sum equal to the threshold passes, and so does a NaN sum, because the comparison is then
    // false.
    if (stage.treshold > sum) {
      trace.accepted = false;
      return trace;
    }
    ++trace.stages;
  }
  return trace;
}

std::optional<std::string> HaarClassifier::find_scan_fault() const {
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const auto &weak_classifiers = stages[s].weak_classifiers;
    for (std::size_t k = 0; k < weak_classifiers.size(); ++k) {
      const HaarClassifierStageClassifier &weak = weak_classifiers[k];
      const std::string where =
          "weak classifier " + std::to_string(k) + " of stage " + std::to_string(s);
      // trace_window reads leaf 0 or leaf 1 depending on the feature value, so both must exist.
      if (weak.leaf_values.size() < 2) {
        return where + " has " + std::to_string(weak.leaf_values.size()) +
               " leaf values; a decision needs two";
      }
      for (const HaarClassifierFeatureRect &r : weak.feature.rects) {
        // Touching the edge is allowed: x 20 with width 4 fits a window 24 wide. As long as a scan
        // keeps x + width below the image's columns, and likewise for rows, such a rectangle
        // passes the test in compute_rect.
        if (r.tl_x + r.width > width || r.tl_y + r.height > height) {
          return "a rectangle of " + where + " (x " + std::to_string(r.tl_x) + ", y " +
                 std::to_string(r.tl_y) + ", " + std::to_string(r.width) + " x " +
                 std::to_string(r.height) + ") reaches outside the " + std::to_string(width) +
                 " x " + std::to_string(height) + " model window";
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace lumiscope
