// The straightforward evaluation of a scan: one window at a time through scan_window, into a pass
// drawing that is folded back pixel by pixel. It is the literal statement of the scan, and the
// oracle the fast evaluation is tested against.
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

  void start(const GreyImage &grey) override {
    grey_ = &grey;
    drawing_ = Drawing(grey.height, grey.width);
  }

  void prepare(const scan_detail::PassGeometry &g) override {
    const GreyImage resampled = resize_catmull_rom(*grey_, g.width, g.height);
    ii_ = HaarClassifier::integral_image(resampled);
    scaled_ = Drawing(g.height, g.width);
  }

  void evaluate(scan_detail::WindowCounts &counts) override {
    const std::size_t width = ii_.cols(), height = ii_.rows();
    // A pass whose resampled image is not larger than the model window has no positions.
    if (width <= cascade_.width || height <= cascade_.height) return;
    for (std::size_t x = 0; x < width - cascade_.width; ++x) {
      for (std::size_t y = 0; y < height - cascade_.height; ++y) {
        if (cascade_.scan_window(ii_, scaled_, x, y)) {
          counts.accepted = wrapping_add(counts.accepted, 1);
        } else {
          counts.rejected = wrapping_add(counts.rejected, 1);
        }
      }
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

  GreyImage levels(const scan_detail::Extremes &extremes) override {
    return scan_detail::normalise(drawing_, extremes.max, extremes.min);
  }

 private:
  const HaarClassifier &cascade_;
  const GreyImage *grey_ = nullptr;
  Drawing drawing_;
  IntegralImage ii_;
  Drawing scaled_;
};

}  // namespace

Outcome HaarClassifier::scan_image(RgbImage frame, const Heatmap *heatmap,
                                   std::uint32_t min_face_factor) const {
  StraightforwardEvaluator evaluator(*this);
  return scan_detail::run_scan(*this, std::move(frame), heatmap, min_face_factor, evaluator);
}

}  // namespace lumiscope
