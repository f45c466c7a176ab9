// The portable window kernel: one window at a time, with the compiled cascade's arithmetic (the
// exact integer form or the float64 formula per weak classifier), drawing straight into the
// band's difference array.
#include "core/targets.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/pass_view.hpp"

namespace lumiscope::fast::portable {

// Tally counts and difference entries are added to, not reset, so they accumulate over calls.
void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  const CompiledCascade::Weak *weaks = cascade.weaks().data();
  const CompiledCascade::Corner *corners = cascade.corners().data();
  const CompiledCascade::Rect *rects = cascade.rects().data();
  for (std::size_t y = 0; y < pass.rows; ++y) {
    for (std::size_t x = 0; x < pass.columns; ++x) {
      // Both pointers stand at the window's top-left entry, but the strides may differ, hence
      // separate corner and draw offsets.
      const std::uint32_t *ii = pass.integral + y * pass.stride + x;
      std::uint32_t *difference = pass.difference + y * pass.difference_stride + x;
      bool accepted = true;
      std::uint32_t passed = 0;
      double score = 0.0;
      for (std::size_t s = 0; s < stage_count && accepted; ++s) {
        const CompiledCascade::Stage &stage = stages[s];
        // Stages outside this range still decide the window and count in the tally.
        const bool drawn = s >= pass.first_drawn && s < pass.drawn_end;
        tally.weak_evaluations += stage.weak_count;
        double sum = 0.0;
        for (std::uint32_t k = stage.first_weak; k < stage.first_weak + stage.weak_count; ++k) {
          const CompiledCascade::Weak &weak = weaks[k];
          const std::ptrdiff_t *offsets = pass.corner_offsets + weak.first_corner;
          bool below;
          if (weak.exact) {
            // Negative coefficients are stored modulo 2^32: 0xFFFFFFFF times 5 wraps to
            // 0xFFFFFFFB, which the signed cast below reads as -5.
            std::uint32_t value = 0;
            for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
              value += corners[weak.first_corner + c].coefficient * ii[offsets[c]];
            }
            below = static_cast<std::int32_t>(value) < weak.exact_threshold;
          } else {
            double value = 0.0;
            for (std::uint32_t r = 0; r < weak.rect_count; ++r) {
              const std::ptrdiff_t *o = pass.rect_offsets + 4 * (weak.first_rect + r);
              // With corner entries 10, 50, 20 and 30 the sum is 10 + 50 - 20 - 30 = 10;
              // wrap-around on the way cancels out.
              const std::uint32_t rect_sum = ii[o[0]] + ii[o[1]] - ii[o[2]] - ii[o[3]];
              value = value + rects[weak.first_rect + r].weight * static_cast<double>(rect_sum);
            }
            // A NaN threshold makes this false, so the window takes the above branch.
            below = value < weak.threshold;
          }
          if (below) {
            sum += weak.below;
          } else {
            // Drawn before the stage's verdict is known, so a stage that then rejects the window
            // leaves its drawing behind.
            if (drawn) {
              const std::ptrdiff_t *draw = pass.draw_offsets + weak.first_corner;
              for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
                // The prefix sums in finish spread these corners over the rectangles: +2 at column
                // 3 and -2 at column 7 put 2 on columns 3 to 6.
                difference[draw[c]] += corners[weak.first_corner + c].coefficient;
              }
            }
            sum += weak.above;
          }
        }
        score = sum;
        // A sum equal to the threshold passes.
        if (stage.threshold > sum) {
          accepted = false;
        } else {
          ++passed;
        }
      }
      if (pass.record_stages) {
        // For a rejected window this is the failing stage's index, and the score is that stage's
        // sum.
        pass.record_stages[y * pass.record_stride + x] = passed;
        if (pass.record_scores) pass.record_scores[y * pass.record_stride + x] = score;
      }
      if (accepted) {
        ++tally.accepted;
      } else {
        ++tally.rejected;
      }
    }
  }
}

}  // namespace lumiscope::fast::portable
