// Detector mode's views: the drawing of the features that fire, and the work of the windows, both
// on the frame, through difference arrays summed once.
#include <algorithm>
#include <cmath>

#include "detector/detector.hpp"
#include "detector/fast.hpp"

namespace lumiscope::detector {

// Maps the rectangle's edges to the frame and subtracts, rather than scaling its size, so
// rectangles that share an edge in the level still share it after rounding. A tilted rectangle is
// drawn as its upright bounding box: at q.x = 10 with width 4 and height 3 it spans x from 7 to 14
// and is 7 high.
Rect drawn_rect(const Level &level, int x, int y, const Feature &feature, int r) {
  const Rect &q = feature.rects[r];
  const int x0 = feature.tilted ? q.x - q.height : q.x;
  const int x1 = q.x + q.width;
  const int y1 = feature.tilted ? q.y + q.width + q.height : q.y + q.height;
  const int fx0 = to_frame(level, x + x0), fy0 = to_frame(level, y + q.y);
  return {fx0, fy0, to_frame(level, x + x1) - fx0, to_frame(level, y + y1) - fy0};
}

namespace {

// A (width + 1) x (height + 1) difference array of the frame: a clipped rectangle adds its value
// at four corners, and the running sums along rows and then columns give each pixel its total.
template <class T>
class Corners {
 public:
  // The extra column and row hold the closing corners of rectangles that end exactly at the
  // frame's right or bottom edge.
  Corners(int width, int height)
      : width_(width), height_(height), cells_(std::size_t(width + 1) * (height + 1), T{0}) {}

  // Costs four writes whatever the rectangle's size. In one row, x = 2 with width 3 adds the value
  // at 2 and takes it away at 5, so the running sum carries it over pixels 2, 3 and 4. A rectangle
  // wholly outside the frame adds nothing.
  void add(const Rect &r, T value) {
    const Rect c = clip(r, width_, height_);
    if (c.width <= 0 || c.height <= 0) return;
    const std::size_t stride = std::size_t(width_) + 1;
    const std::size_t top = std::size_t(c.y) * stride,
                      bottom = std::size_t(c.y + c.height) * stride;
    cells_[top + c.x] += value;
    cells_[top + c.x + c.width] -= value;
    cells_[bottom + c.x] -= value;
    cells_[bottom + c.x + c.width] += value;
  }

  std::vector<T> sums() const {
    std::vector<T> out(std::size_t(width_) * height_);
    fast::running_sums(cells_.data(), width_, height_, out.data());
    return out;
  }

 private:
  int width_, height_;
  std::vector<T> cells_;
};

// Holds references to the cascade, levels and request, which must outlive it. window() has to come
// before the firing calls for that window, since they read the position and coordinate table it
// sets.
class DrawingObserver {
 public:
  DrawingObserver(const Cascade &cascade, const std::vector<Level> &levels, int width, int height,
                  const ViewRequest &request)
      : cascade_(cascade),
        levels_(levels),
        request_(request),
        corners_(request.drawing ? width : 0, request.drawing ? height : 0) {}

  // Reports the windows seen so far; without a control the answer is true.
  bool row(std::uint32_t, int) { return !request_.control || request_.control->tell(done_); }
  void window(std::uint32_t level, int x, int y) {
    // The table depends on the level alone, so it is built at the first window and again only when
    // the level changes.
    if (request_.drawing && (map_.empty() || level != level_)) {
      // Frame coordinates of every level coordinate a rectangle edge can have.
      const Level &l = levels_[level];
      // The margin beyond the longer side leaves room for edges that reach past the level.
      map_.resize(std::size_t(std::max(l.width, l.height)) +
                  2 * (cascade_.width + cascade_.height));
      for (std::size_t u = 0; u < map_.size(); ++u) map_[u] = to_frame(l, int(u));
    }
    level_ = level;
    x_ = x;
    y_ = y;
    ++done_;
  }
  void operator()(std::uint32_t stage, int feature, bool fired) {
    if (!request_.drawing || !fired) return;
    // The drawn stages are a half-open range: first 2 and end 5 draw stages 2, 3 and 4.
    if (stage < request_.first_drawn_stage || stage >= request_.drawn_stage_end) return;
    const Feature &f = cascade_.features[feature];
    for (int r = 0; r < f.rect_count; ++r) {
      // drawn_rect, through the level's table.
      const Rect &q = f.rects[r];
      const int x0 = x_ + (f.tilted ? q.x - q.height : q.x), x1 = x_ + q.x + q.width;
      const int y0 = y_ + q.y, y1 = y_ + (f.tilted ? q.y + q.width + q.height : q.y + q.height);
      const int fx0 = map_[x0], fy0 = map_[y0];
      corners_.add({fx0, fy0, map_[x1] - fx0, map_[y1] - fy0}, fast::drawn_weight(f.weights[r]));
    }
  }
  std::vector<std::int32_t> drawing() const {
    // The totals are kept modulo 2^32, so negative weights cancel correctly; converting to signed
    // afterwards turns 4294967295 back into -1.
    const std::vector<std::uint32_t> sums = corners_.sums();
    return std::vector<std::int32_t>(sums.begin(), sums.end());
  }

 private:
  const Cascade &cascade_;
  const std::vector<Level> &levels_;
  const ViewRequest &request_;
  std::uint64_t done_ = 0;
  Corners<std::uint32_t> corners_;
  std::uint32_t level_ = 0;
  int x_ = 0, y_ = 0;
  std::vector<int> map_;
};

}  // namespace

Views scan_views(const Cascade &cascade, const engines::FrameView &frame,
                 const ScanOptions &options, const ViewRequest &request) {
  if (options.fast) return fast::scan_views(cascade, frame, options, request);
  const int width = static_cast<int>(frame.width), height = static_cast<int>(frame.height);
  const Plane grey = grey_bt601(frame);
  // The levels are known before the scan: the observer maps windows with them.
  const std::vector<Level> planned =
      levels(width, height, cascade, options.scale_factor, options.min_size, options.max_size);
  // Counts every grid position of every level, widened before multiplying so that large grids do
  // not overflow.
  std::uint64_t total = 0;
  for (const Level &l : planned) total += std::uint64_t(l.grid_columns()) * l.grid_rows();
  if (request.control) request.control->set_total(total);
  // The observer looks levels up in planned by the index the scan passes, so both must list the
  // same levels in the same order.
  DrawingObserver observer(cascade, planned, width, height, request);
  Views out;
  out.scan = scan(cascade, grey, options, observer);
  // A cancelled scan returns with the drawing, extremes and work left unset, as its sums would be
  // partial.
  if (out.scan.cancelled) return out;
  if (request.drawing) {
    out.drawing = observer.drawing();
    // On an empty drawing minmax_element returns end iterators, which must not be dereferenced.
    if (!out.drawing.empty()) {
      const auto [lowest, highest] = std::minmax_element(out.drawing.begin(), out.drawing.end());
      out.extremes = Extremes{*highest, *lowest};
    }
  }
  if (request.work) out.work = fast::work_view(out.scan, width, height);
  return out;
}

}  // namespace lumiscope::detector
