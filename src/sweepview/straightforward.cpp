// The straightforward evaluation of a scan: one window at a time through scan_window, into a pass
// drawing that is folded back pixel by pixel. It is the literal statement of the scan, and the
// oracle the fast evaluation is tested against.
#include <algorithm>
#include <cstdint>

#include "base/numbers.hpp"
#include "heatmap/heatmap.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {

namespace {

// One window at a time through scan_window, into a pass drawing that is folded back pixel by
// pixel: the literal statement of the scan.
class StraightforwardEvaluator final : public scan_detail::PassEvaluator {
 public:
  explicit StraightforwardEvaluator(const HaarClassifier &cascade) : cascade_(cascade) {}

  void start(const engines::FrameView &frame) override {
    grey_ = to_grey(frame.rgb, frame.bytes, frame.width, frame.height);
    drawing_ = Drawing(grey_.height, grey_.width);
  }

  void prepare(const scan_detail::PassGeometry &g) override {
    const GreyImage resampled = resize_catmull_rom(grey_, g.width, g.height);
    ii_ = HaarClassifier::integral_image(resampled);
    scaled_ = Drawing(g.height, g.width);
  }

  void evaluate(scan_detail::WindowCounts &counts) override {
    const std::size_t width = ii_.cols(), height = ii_.rows();
    // A pass whose resampled image is not larger than the model window has no positions.
    if (width <= cascade_.width || height <= cascade_.height) return;
    const std::size_t first_drawn = first_drawn_stage();
    const std::size_t drawn_end = drawn_stage_end();
    scan_detail::PassRecord *record = record_of(pass_);
    for (std::size_t x = 0; x < width - cascade_.width; ++x) {
      for (std::size_t y = 0; y < height - cascade_.height; ++y) {
        const HaarClassifier::WindowTrace trace =
            cascade_.trace_window(ii_, scaled_, x, y, first_drawn, drawn_end);
        if (trace.accepted) {
          counts.accepted = wrapping_add(counts.accepted, 1);
        } else {
          counts.rejected = wrapping_add(counts.rejected, 1);
        }
        if (record) {
          record->stages[y * record->columns + x] = trace.stages;
          if (!record->scores.empty()) record->scores[y * record->columns + x] = trace.score;
        }
      }
      if (!advance(height - cascade_.height)) return;
    }
  }

  void fold(const scan_detail::PassGeometry &g) override {
    scan_detail::fold_back(scaled_, g.f, drawing_);
    scaled_ = Drawing();
    ii_ = IntegralImage();
  }

  std::optional<scan_detail::Extremes> finish() override {
    const std::optional<std::int32_t> max = drawing_.max(), min = drawing_.min();
    if (!max || !min) return std::nullopt;
    return scan_detail::Extremes{*max, *min};
  }

  scan_detail::Levels levels(const scan_detail::Extremes &extremes, bool) override {
    return {scan_detail::normalise(drawing_, extremes.max, extremes.min), std::nullopt};
  }

  void copy_drawing(std::int32_t *out) const override {
    std::copy(drawing_.data(), drawing_.data() + drawing_.size(), out);
  }

 private:
  const HaarClassifier &cascade_;
  GreyImage grey_;
  Drawing drawing_;
  IntegralImage ii_;
  Drawing scaled_;
};

}  // namespace

Outcome HaarClassifier::scan_image(RgbImage frame, const Heatmap *heatmap,
                                   std::uint32_t min_face_factor) const {
  engines::ScanRequest request;
  request.heatmap = heatmap;
  request.min_face_factor = min_face_factor;
  return scan_detail::scan_straightforward(*this, engines::view_of(frame), request);
}

Outcome scan_detail::scan_straightforward(const HaarClassifier &cascade,
                                          const engines::FrameView &frame,
                                          const engines::ScanRequest &request,
                                          engines::ScanRecord *record) {
  StraightforwardEvaluator evaluator(cascade);
  return run_scan(cascade, frame, evaluator, request, record);
}

}  // namespace lumiscope
