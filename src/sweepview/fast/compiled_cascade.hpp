// The cascade as the fast scan reads it: flat arrays, compiled once when a cascade is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sweepview/cascade.hpp"

namespace lumiscope {

// A cascade as flat arrays, built once at load and only read afterwards.
//
// Each weak classifier keeps its rectangles twice:
// - as "corners": the rectangles' integral-image corners merged by position, each with the sum
//   of the signed weights that meet there (+w at the top-left and bottom-right corner of a
//   rectangle, -w at the other two; the same four positions are where its drawn block starts
//   and ends in a difference array, with the same signs). The feature value is the sum of
//   coefficient x integral entry over the corners, and the drawing adds the coefficients;
// - as rectangles with float64 weights, for the float64 formula of the feature value.
// The corner form gives the float64 formula's value exactly when the feature is "exact": see
// CompiledCascade::CompiledCascade.
class CompiledCascade {
 public:
  struct Corner {
    std::uint8_t dx = 0;            // column offset from the window position
    std::uint8_t dy = 0;            // row offset
    std::uint32_t coefficient = 0;  // modulo 2^32
  };
  struct Rect {
    std::uint8_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // corners: (x0, y0) top-left, (x1, y1)
    double weight = 0;
  };
  struct Weak {
    std::uint32_t first_corner = 0, corner_count = 0;
    std::uint32_t first_rect = 0, rect_count = 0;
    // The corner sum in 32-bit integers is the feature value; then value < threshold exactly
    // when the corner sum is below exact_threshold.
    bool exact = false;
    std::uint32_t shape = 0;       // as Run::shape
    std::uint32_t multiplier = 0;  // m of the shape
    // A shaped weak classifier whose value lies within [-32768, 32766] for every window: its
    // corner sum modulo 2^16, read as a signed 16-bit number, is the value, and comparing it with
    // exact_threshold clamped to 16 bits gives the same answer.
    bool short_value = false;
    std::int32_t exact_threshold = 0;
    double threshold = 0;
    double below = 0;  // leaf value taken when value < threshold
    double above = 0;  // leaf value taken otherwise (also on NaN): the feature is drawn
  };
  // Corner forms whose value takes one multiplication instead of one per corner: every
  // coefficient is +1, -1, +m, -m, +2m or -2m for one multiplier m >= 2, and the value is
  //   (sum of the +1 entries - sum of the -1 entries)
  //     + m x (sum of the +m entries - sum of the -m entries
  //            + 2 x (sum of the +2m entries - sum of the -2m entries)),
  // which is the corner sum modulo 2^32. A shape gives how many corners have each coefficient,
  // in that order, which is also the order of a shaped weak classifier's corners. The shapes are
  // those of the trainer's features, corners merged: two-rectangle edges (m = 2), three-band
  // lines (m = 3, or 2 where two bands weigh the same), centre-surround (m = 9) and the
  // four-rectangle checkerboard of either sign (m = 2, 2m where its quarters meet).
  struct Shape {
    std::uint8_t unit_plus, unit_minus, multiple_plus, multiple_minus, double_plus, double_minus;
  };
  static constexpr Shape kShapes[] = {
      {2, 2, 2, 2, 0, 0},  // lines, centre-surround
      {2, 2, 1, 1, 0, 0},  // edges
      {4, 0, 0, 4, 1, 0},  // checkerboard
      {0, 4, 4, 0, 0, 1},  // checkerboard, negated
  };
  // The weak classifiers of a stage can be evaluated in any order, as long as their leaf values
  // are added in stage order. The vector kernel evaluates them in runs of weak classifiers with
  // the same form (exact or not), shape and number of corners, so that each run is one loop of a
  // fixed shape. A run is order()[first .. first + count): weak classifier indices. The corners
  // of the weak classifiers of a run are consecutive, in that order: corner_count corners each.
  struct Run {
    std::uint32_t first = 0, count = 0;
    std::uint32_t corner_count = 0;
    bool exact = false;
    std::uint32_t shape = 0;         // 0: none; else kShapes[shape - 1] (exact runs only)
    std::uint32_t first_corner = 0;  // the first weak classifier's
    bool short_value = false;        // Weak::short_value of every weak classifier of the run
  };
  // What the vector kernel reads per weak classifier, compact so that the early stages' share
  // stays in the first-level cache: per place in order(), the threshold of the integer value,
  // the weak classifier's place in its stage and the multiplier m of its shape; per weak
  // classifier, its leaf values.
  struct Step {
    std::int32_t exact_threshold = 0;  // clamped to 16 bits for a short value
    std::uint32_t slot = 0;
    std::uint32_t multiplier = 0;
  };
  struct Leaves {
    double below = 0, above = 0;
  };
  struct Stage {
    std::uint32_t first_weak = 0, weak_count = 0;
    std::uint32_t first_run = 0, run_count = 0;
    double threshold = 0;  // the stage rejects when threshold > stage sum
  };

  explicit CompiledCascade(const HaarClassifier &cascade);

  // False when the cascade has what would end a scan (HaarClassifier::find_scan_fault): its
  // scans then take the straightforward path, which ends them where the first window meets it.
  bool usable() const { return usable_; }
  std::uint8_t width() const { return width_; }
  std::uint8_t height() const { return height_; }
  const std::vector<Stage> &stages() const { return stages_; }
  const std::vector<Weak> &weaks() const { return weaks_; }
  const std::vector<Corner> &corners() const { return corners_; }
  const std::vector<Rect> &rects() const { return rects_; }
  const std::vector<Run> &runs() const { return runs_; }
  const std::vector<std::uint32_t> &order() const { return order_; }
  const std::vector<Step> &steps() const { return steps_; }
  const std::vector<Leaves> &leaves() const { return leaves_; }
  // The largest weak_count of a stage.
  std::uint32_t widest_stage() const { return widest_stage_; }
  // Whether the vector kernel may draw into 16-bit planes. A plane entry of a pass receives each
  // corner of the cascade at most once (from the one window position whose corner lands there,
  // if that window draws the feature), and only corners whose column offset has the entry's
  // plane as its residue modulo 16 (16-bit planes are sixteen). So its sum lies between the sum of
  // the negative and the sum of the positive coefficients of that residue; when those fit 16-bit
  // signed integers for every residue, the 16-bit sum, sign-extended, is the 32-bit one.
  bool short_planes() const { return short_planes_; }
  // Whether any weak classifier has a short value (the vector kernel then reads a 16-bit copy of
  // the integral image for them, with short planes).
  bool short_values() const { return short_values_; }

 private:
  static void find_shape(Weak &weak, std::vector<Corner> &corners);

  bool usable_ = false;
  bool short_values_ = false;
  std::uint8_t width_ = 0, height_ = 0;
  std::vector<Stage> stages_;
  std::vector<Weak> weaks_;
  std::vector<Corner> corners_;
  std::vector<Rect> rects_;
  std::vector<Run> runs_;
  std::vector<std::uint32_t> order_;
  std::vector<Step> steps_;
  std::vector<Leaves> leaves_;
  std::uint32_t widest_stage_ = 0;
  bool short_planes_ = false;
};

}  // namespace lumiscope
