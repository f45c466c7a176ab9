#include "render/picture.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace lumiscope::render {
namespace {

struct Layout {
  std::size_t size = 3;           // bytes per pixel
  std::size_t red = 0, blue = 2;  // offsets; green is at 1 (grey: all 0)
};

Layout layout_of(std::uint32_t format) {
  switch (format) {
    case LUMISCOPE_PIXELS_BGR:
      return {3, 2, 0};
    case LUMISCOPE_PIXELS_RGBA:
      return {4, 0, 2};
    case LUMISCOPE_PIXELS_BGRA:
      return {4, 2, 0};
    case LUMISCOPE_PIXELS_GREY:
      return {1, 0, 0};
    default:
      return {3, 0, 2};
  }
}

// One pixel's colour.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Where a view's colours come from, a row at a time.
class ViewRows {
 public:
  ViewRows(const lumiscope_scan_result &result, const lumiscope_frame *frame,
           const Picture &picture)
      : result_(result), frame_(frame), picture_(picture), width_(result.width) {
    if (frame) {
      frame_layout_ = layout_of(frame->format);
      frame_stride_ = frame->stride ? frame->stride : width_ * frame_layout_.size;
    }
  }

  // False when the result lacks the values of the view.
  bool ready() {
    const std::size_t count = width_ * result_.height;
    const ValueRange own_drawing = {result_.drawing_min, result_.drawing_max};
    switch (picture_.view) {
      case LUMISCOPE_RENDER_HEATMAP:
        if (picture_.range) return use_drawing(*picture_.range);
        if (result_.levels) return use(Source::Levels);
        if (result_.drawing) return use_drawing(own_drawing);
        return result_.heatmap && use(Source::Heatmap);
      case LUMISCOPE_RENDER_LEVELS:
        coloured_ = false;
        if (result_.levels) return use(Source::Levels);
        return use_drawing(own_drawing);
      case LUMISCOPE_RENDER_DRAWING:
        return use_drawing(picture_.range.value_or(own_drawing));
      case LUMISCOPE_RENDER_WORK: {
        if (!result_.work) return false;
        const std::uint64_t most =
            count == 0 ? 0 : *std::max_element(result_.work, result_.work + count);
        const auto top = static_cast<std::int64_t>(std::min<std::uint64_t>(most, INT64_MAX));
        range_ = picture_.range.value_or(ValueRange{0, top});
        return use(Source::Work);
      }
      case LUMISCOPE_RENDER_STAGES:
        stages_ = stages_of(result_);
        if (!stages_) return false;
        range_ = picture_.range.value_or(ValueRange{0, result_.stage_count});
        return use(Source::Stages);
      case LUMISCOPE_RENDER_DETECTIONS:
        mark_boxes();
        return use(Source::Boxes);
      default:
        return false;
    }
  }

  // Row y's colours, valid until the next call.
  const Rgb *row(std::uint32_t y) {
    row_.resize(width_);
    const std::size_t first = y * width_;
    for (std::size_t x = 0; x < width_; ++x) {
      const std::size_t k = first + x;
      switch (source_) {
        case Source::Heatmap:
          row_[x] = {result_.heatmap[3 * k], result_.heatmap[3 * k + 1],
                     result_.heatmap[3 * k + 2]};
          break;
        case Source::Levels:
          row_[x] = colour(result_.levels[k]);
          break;
        case Source::Drawing:
          row_[x] = colour(drawing_level(result_.drawing[k], range_));
          break;
        case Source::Work:
          row_[x] = colour(linear_level(
              static_cast<std::int64_t>(std::min<std::uint64_t>(result_.work[k], INT64_MAX)),
              range_));
          break;
        case Source::Stages:
          row_[x] = colour(linear_level(stages_[k], range_));
          break;
        case Source::Boxes:
          row_[x] = boxes_[k] ? Rgb{picture_.box[0], picture_.box[1], picture_.box[2]}
                              : frame_pixel(x, y);
          break;
      }
    }
    return row_.data();
  }

  // The frame's colour at (x, y); black without a frame.
  Rgb frame_pixel(std::size_t x, std::size_t y) const {
    if (!frame_) return {};
    const Layout &l = frame_layout_;
    const std::uint8_t *p = frame_->pixels + y * frame_stride_ + x * l.size;
    if (l.size == 1) return {p[0], p[0], p[0]};
    return {p[l.red], p[1], p[l.blue]};
  }

 private:
  enum class Source { Heatmap, Levels, Drawing, Work, Stages, Boxes };

  bool use(Source source) {
    source_ = source;
    return true;
  }

  bool use_drawing(const ValueRange &range) {
    if (!result_.drawing) return false;
    range_ = range;
    return use(Source::Drawing);
  }

  Rgb colour(int level) const {
    const auto j = static_cast<std::size_t>(level);
    if (!coloured_) return {std::uint8_t(j), std::uint8_t(j), std::uint8_t(j)};
    return {picture_.colours[3 * j], picture_.colours[3 * j + 1], picture_.colours[3 * j + 2]};
  }

  // Every detection's outline, `thickness` wide inside its rectangle, clipped to the frame.
  void mark_boxes() {
    const std::size_t height = result_.height;
    boxes_.assign(width_ * height, 0);
    const std::uint32_t shorter = std::min(result_.width, result_.height);
    const std::uint32_t thickness =
        picture_.box_thickness ? picture_.box_thickness : std::max<std::uint32_t>(1, shorter / 240);
    auto fill = [&](std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) {
      x1 = std::min<std::uint64_t>(x1, width_);
      y1 = std::min<std::uint64_t>(y1, height);
      for (std::uint64_t y = y0; y < y1; ++y) {
        for (std::uint64_t x = x0; x < x1; ++x) boxes_[y * width_ + x] = 1;
      }
    };
    for (std::size_t k = 0; k < result_.detection_count && result_.detections; ++k) {
      const lumiscope_detection &d = result_.detections[k];
      const std::uint64_t t = std::min({thickness, d.width, d.height});
      const std::uint64_t left = d.x, top = d.y;
      const std::uint64_t right = left + d.width, bottom = top + d.height;
      fill(left, top, right, top + t);
      fill(left, bottom - t, right, bottom);
      fill(left, top, left + t, bottom);
      fill(right - t, top, right, bottom);
    }
  }

  const lumiscope_scan_result &result_;
  const lumiscope_frame *frame_;
  const Picture &picture_;
  std::size_t width_;
  Layout frame_layout_;
  std::size_t frame_stride_ = 0;
  Source source_ = Source::Heatmap;
  bool coloured_ = true;
  ValueRange range_;
  const std::uint32_t *stages_ = nullptr;
  std::vector<std::uint8_t> boxes_;
  std::vector<Rgb> row_;
};

}  // namespace

const std::uint32_t *stages_of(const lumiscope_scan_result &result) {
  constexpr std::size_t reach = offsetof(lumiscope_scan_result, stages) + sizeof(std::uint32_t *);
  return result.size >= reach ? result.stages : nullptr;
}

bool draw(const lumiscope_scan_result &result, const lumiscope_frame *frame, const Picture &picture,
          std::uint8_t *out) {
  ViewRows rows(result, frame, picture);
  if (!rows.ready()) return false;
  const Layout l = layout_of(picture.format);
  const std::size_t width = result.width;
  const std::size_t stride = picture.stride ? picture.stride : width * l.size;
  const bool blended = frame && picture.weight < 255;
  const bool frame_alpha = frame && layout_of(frame->format).size == 4;
  const std::size_t frame_stride =
      frame ? (frame->stride ? frame->stride : width * layout_of(frame->format).size) : 0;
  for (std::uint32_t y = 0; y < result.height; ++y) {
    const Rgb *colours = rows.row(y);
    std::uint8_t *o = out + y * stride;
    for (std::size_t x = 0; x < width; ++x, o += l.size) {
      Rgb c = colours[x];
      // Read whatever of the frame's pixel is needed before writing: out may be the frame.
      const std::uint8_t alpha = frame_alpha ? frame->pixels[y * frame_stride + x * 4 + 3] : 255;
      if (blended) {
        const Rgb f = rows.frame_pixel(x, y);
        c = {blend(f.r, c.r, picture.weight), blend(f.g, c.g, picture.weight),
             blend(f.b, c.b, picture.weight)};
      }
      o[l.red] = c.r;
      o[1] = c.g;
      o[l.blue] = c.b;
      if (l.size == 4) o[3] = alpha;
    }
  }
  return true;
}

}  // namespace lumiscope::render
