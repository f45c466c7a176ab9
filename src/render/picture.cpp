/*
 * Draws one view of a scan result into the caller's pixel buffer, alone or blended over the frame.
 * ViewRows first settles in ready() where the view's values come from and which range they span,
 * then hands out each row as packed RGB. A row composer, chosen once per picture, turns that RGB
 * into the output's byte order and does the blending and the fourth byte. A view made of plain
 * levels, with nothing needed from the frame, skips both and copies ready-made pixels from a
 * table.
 */
#include "render/picture.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "render/blend.hpp"

namespace lumiscope::render {
namespace {

// Describes both the frame's pixels and the output's. In the three- and four-byte layouts blue
// sits at 2 - red, which compose_row relies on.
struct Layout {
  std::size_t size = 3;           // bytes per pixel
  std::size_t red = 0, blue = 2;  // offsets; green is at 1 (grey: all 0)
};

// A format not listed here is treated as three-byte RGB, not refused.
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
  // Keeps references to the result and picture and the frame's pointer, so all of them must
  // outlive this object. A frame stride of 0 means tightly packed rows: 640 RGBA pixels give 2560
  // bytes.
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
    // Has to succeed before levels() or row() is used, since the cases below set the source,
    // range, colouring, stages and box marks those read.
    const std::size_t count = width_ * result_.height;
    const ValueRange own_drawing = {result_.drawing_min, result_.drawing_max};
    switch (picture_.view) {
      case LUMISCOPE_RENDER_HEATMAP:
        // A given range needs the raw drawing values, because levels and heatmap are already
        // scaled. Without a drawing this fails even if the other two exist.
        if (picture_.range) return use_drawing(*picture_.range);
        if (result_.levels) return use(Source::Levels);
        if (result_.drawing) return use_drawing(own_drawing);
        return result_.heatmap && use(Source::Heatmap);
      case LUMISCOPE_RENDER_LEVELS:
        coloured_ = false;
        if (result_.levels) return use(Source::Levels);
        // The picture's range plays no part in this view, unlike in the drawing view below.
        return use_drawing(own_drawing);
      case LUMISCOPE_RENDER_DRAWING:
        return use_drawing(picture_.range.value_or(own_drawing));
      case LUMISCOPE_RENDER_WORK: {
        if (!result_.work) return false;
        // An empty result has no largest element, and max_element would return the end pointer,
        // which must not be read.
        const std::uint64_t most =
            count == 0 ? 0 : *std::max_element(result_.work, result_.work + count);
        const auto top = static_cast<std::int64_t>(std::min<std::uint64_t>(most, INT64_MAX));
        range_ = picture_.range.value_or(ValueRange{0, top});
        return use(Source::Work);
      }
      case LUMISCOPE_RENDER_STAGES:
        stages_ = stages_of(result_);
        if (!stages_) return false;
        // With 25 stages and no given range, a value of 5 becomes level 255 * 5 / 25 = 51, and 25
        // becomes 255.
        range_ = picture_.range.value_or(ValueRange{0, result_.stage_count});
        return use(Source::Stages);
      case LUMISCOPE_RENDER_DETECTIONS:
        mark_boxes();
        return use(Source::Boxes);
      default:
        return false;
    }
  }

  // The result's levels when the view's colours are those of its levels, else null.
  const std::uint8_t *levels() const {
    return source_ == Source::Levels ? result_.levels : nullptr;
  }

  // Each level's colour as the four bytes of an output pixel in layout l (the fourth 255).
  std::array<std::uint8_t, 1024> level_pixels(const Layout &l) const {
    // Entries are four bytes apart even for three-byte output, whose copy leaves the last byte
    // out. For BGR, level 10 has blue at 40, green at 41 and red at 42.
    std::array<std::uint8_t, 1024> table{};
    for (std::size_t j = 0; j < 256; ++j) {
      const Rgb c = colour(j);
      table[4 * j + l.red] = c.r;
      table[4 * j + 1] = c.g;
      table[4 * j + l.blue] = c.b;
      table[4 * j + 3] = 255;
    }
    return table;
  }

  // Row y's colours as packed RGB, valid until the next call.
  const std::uint8_t *row(std::uint32_t y) {
    const std::size_t first = y * width_;
    // The result already holds packed RGB, so the pointer goes straight into it and row_ stays
    // unused.
    if (source_ == Source::Heatmap) return result_.heatmap + 3 * first;
    row_.resize(3 * width_);
    std::uint8_t *out = row_.data();
    switch (source_) {
      case Source::Heatmap:
        break;
      case Source::Levels:
        for (std::size_t x = 0; x < width_; ++x) put(out, x, result_.levels[first + x]);
        break;
      case Source::Drawing:
        for (std::size_t x = 0; x < width_; ++x)
          put(out, x, drawing_level(result_.drawing[first + x], range_));
        break;
      case Source::Work:
        for (std::size_t x = 0; x < width_; ++x) {
          // A larger value would turn negative in the signed cast. ready() holds the top of the
          // range to the same limit.
          const std::uint64_t v = std::min<std::uint64_t>(result_.work[first + x], INT64_MAX);
          put(out, x, linear_level(static_cast<std::int64_t>(v), range_));
        }
        break;
      case Source::Stages:
        for (std::size_t x = 0; x < width_; ++x)
          put(out, x, linear_level(stages_[first + x], range_));
        break;
      case Source::Boxes:
        for (std::size_t x = 0; x < width_; ++x) {
          const Rgb c = boxes_[first + x] ? Rgb{picture_.box[0], picture_.box[1], picture_.box[2]}
                                          : frame_pixel(x, y);
          out[3 * x] = c.r;
          out[3 * x + 1] = c.g;
          out[3 * x + 2] = c.b;
        }
        break;
    }
    return row_.data();
  }

  // The frame's colour at (x, y); black without a frame.
  Rgb frame_pixel(std::size_t x, std::size_t y) const {
    if (!frame_) return {};
    const Layout &l = frame_layout_;
    const std::uint8_t *p = frame_->pixels + y * frame_stride_ + x * l.size;
    // A grey pixel is one byte; reading p[1] would take the next pixel's, or run past the end at
    // the last one.
    if (l.size == 1) return {p[0], p[0], p[0]};
    return {p[l.red], p[1], p[l.blue]};
  }

 private:
  enum class Source { Heatmap, Levels, Drawing, Work, Stages, Boxes };

  bool use(Source source) {
    source_ = source;
    return true;
  }

  // Fails before touching the range or source when the result has no drawing.
  bool use_drawing(const ValueRange &range) {
    if (!result_.drawing) return false;
    range_ = range;
    return use(Source::Drawing);
  }

  // Pixel x of a row: level's colour, or its grey when the view is not coloured.
  void put(std::uint8_t *out, std::size_t x, int level) const {
    const Rgb c = colour(static_cast<std::size_t>(level));
    out[3 * x] = c.r;
    out[3 * x + 1] = c.g;
    out[3 * x + 2] = c.b;
  }

  // Level must lie in 0 .. 255, so the picture's colours are read up to index 767.
  Rgb colour(std::size_t level) const {
    if (!coloured_) {
      const auto v = static_cast<std::uint8_t>(level);
      return {v, v, v};
    }
    return {picture_.colours[3 * level], picture_.colours[3 * level + 1],
            picture_.colours[3 * level + 2]};
  }

  // Every detection's outline, `thickness` wide inside its rectangle, clipped to the frame.
  void mark_boxes() {
    const std::size_t height = result_.height;
    boxes_.assign(width_ * height, 0);
    // The default thickness follows the shorter side: a 1920 x 1080 result gives 1080 / 240 = 4
    // pixels, and anything under 480 gives 1.
    const std::uint32_t shorter = std::min(result_.width, result_.height);
    const std::uint32_t thickness =
        picture_.box_thickness ? picture_.box_thickness : std::max<std::uint32_t>(1, shorter / 240);
    // x1 and y1 are exclusive. Only they need clipping: a start beyond the frame leaves the loops
    // empty.
    auto fill = [&](std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) {
      x1 = std::min<std::uint64_t>(x1, width_);
      y1 = std::min<std::uint64_t>(y1, height);
      for (std::uint64_t y = y0; y < y1; ++y) {
        for (std::uint64_t x = x0; x < x1; ++x) boxes_[y * width_ + x] = 1;
      }
    };
    for (std::size_t k = 0; k < result_.detection_count && result_.detections; ++k) {
      const lumiscope_detection &d = result_.detections[k];
      // Held to the rectangle's own size so that bottom - t and right - t stay inside it. A box 10
      // wide and 3 high at thickness 4 gets t = 3 and is filled; an empty box marks nothing.
      const std::uint64_t t = std::min({thickness, d.width, d.height});
      const std::uint64_t left = d.x, top = d.y;
      const std::uint64_t right = left + d.width, bottom = top + d.height;
      // Top, bottom, left, right; the corners are marked twice, harmlessly. A 30 x 30 box at (10,
      // 20) with t = 2 marks rows 20-21 and 48-49 and columns 10-11 and 38-39.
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
  std::vector<std::uint8_t> row_;
};

}  // namespace

// The result's size field tells how much of the struct its owner has. If it ends before the stages
// pointer, that member must not be read, and the answer is null as if there were no stages.
const std::uint32_t *stages_of(const lumiscope_scan_result &result) {
  constexpr std::size_t reach = offsetof(lumiscope_scan_result, stages) + sizeof(std::uint32_t *);
  return result.size >= reach ? result.stages : nullptr;
}

namespace {

// One output row of Size bytes per pixel (red at Red, blue at 2 - Red) from the view's packed RGB
// colours; blended over the frame's row when Blend (the table's blend of each frame byte and view
// byte), the fourth byte from the frame's own when FrameAlpha (else 255).
template <std::size_t Size, std::size_t Red, bool Blend, bool FrameAlpha>
void compose_row(const std::uint8_t *colours, const ViewRows &rows, const lumiscope_frame *frame,
                 std::size_t frame_stride, const BlendTable *blends, std::uint32_t y,
                 std::size_t width, std::uint8_t *out) {
  constexpr std::size_t Blue = 2 - Red;
  for (std::size_t x = 0; x < width; ++x, colours += 3, out += Size) {
    // Whatever of the frame's pixel is needed is read before writing: out may be the frame.
    std::uint8_t alpha = 255;
    if constexpr (FrameAlpha) alpha = frame->pixels[y * frame_stride + x * 4 + 3];
    if constexpr (Blend) {
      // All three channels are taken before the first write: with out on the frame and the colour
      // order swapped, writing red would destroy the frame's blue. A frame byte of 100 under a
      // view byte of 200 looks up entry 25800.
      const Rgb f = rows.frame_pixel(x, y);
      const BlendTable &table = *blends;
      out[Red] = table[f.r * 256u + colours[0]];
      out[1] = table[f.g * 256u + colours[1]];
      out[Blue] = table[f.b * 256u + colours[2]];
    } else {
      out[Red] = colours[0];
      out[1] = colours[1];
      out[Blue] = colours[2];
    }
    if constexpr (Size == 4) out[3] = alpha;
  }
}

using ComposeRow = void (*)(const std::uint8_t *, const ViewRows &, const lumiscope_frame *,
                            std::size_t, const BlendTable *, std::uint32_t, std::size_t,
                            std::uint8_t *);

// Turns the run-time layout into template arguments, so the pixel loop carries no tests for them.
// Three-byte output has no fourth byte, so FrameAlpha is dropped there.
template <bool Blend, bool FrameAlpha>
ComposeRow compose_for(const Layout &l) {
  if (l.size == 4) {
    return l.red == 0 ? compose_row<4, 0, Blend, FrameAlpha> : compose_row<4, 2, Blend, FrameAlpha>;
  }
  return l.red == 0 ? compose_row<3, 0, Blend, false> : compose_row<3, 2, Blend, false>;
}

}  // namespace

// Returns false before writing to out when the result lacks the view's values. The frame is read
// at the result's width and height, so it must cover them.
bool draw(const lumiscope_scan_result &result, const lumiscope_frame *frame, const Picture &picture,
          std::uint8_t *out) {
  ViewRows rows(result, frame, picture);
  if (!rows.ready()) return false;
  const Layout l = layout_of(picture.format);
  const std::size_t width = result.width;
  const std::size_t stride = picture.stride ? picture.stride : width * l.size;
  // Overlay 1 blends to the view's bytes exactly: those are copied.
  const bool blended = frame && picture.overlay < 1.0;
  // The table takes 64 KiB, so it lives on the heap and is built just for blending. Otherwise the
  // pointer stays null and the chosen composer does not read it.
  std::unique_ptr<BlendTable> blends;
  if (blended) {
    blends = std::make_unique<BlendTable>();
    fill_blend_table(blend_weights(picture.overlay), *blends);
  }
  const bool frame_alpha = frame && layout_of(frame->format).size == 4;
  // Must follow the same rule as the stride in ViewRows: compose_row reads alpha through this one
  // and colours through the other.
  const std::size_t frame_stride =
      frame ? (frame->stride ? frame->stride : width * layout_of(frame->format).size) : 0;
  const ComposeRow compose =
      blended ? (frame_alpha ? compose_for<true, true>(l) : compose_for<true, false>(l))
              : (frame_alpha ? compose_for<false, true>(l) : compose_for<false, false>(l));
  const std::uint8_t *levels = rows.levels();
  // The table knows nothing but the level, so a pixel that also depends on the frame, by blending
  // or by its alpha, has to take the general path.
  if (levels && !blended && !frame_alpha && (l.size == 3 || l.size == 4)) {
    // What the rows and compose_row give here, a table entry a pixel: each level's output bytes.
    const std::array<std::uint8_t, 1024> table = rows.level_pixels(l);
    for (std::uint32_t y = 0; y < result.height; ++y) {
      const std::uint8_t *row = levels + std::size_t{y} * width;
      std::uint8_t *o = out + y * stride;
      if (l.size == 4) {
        for (std::size_t x = 0; x < width; ++x) std::memcpy(o + 4 * x, &table[4 * row[x]], 4);
      } else {
        for (std::size_t x = 0; x < width; ++x) std::memcpy(o + 3 * x, &table[4 * row[x]], 3);
      }
    }
    return true;
  }
  // Each row is composed before the next is fetched, as row() reuses its buffer. Drawing onto the
  // frame itself works when the strides match and an output pixel is no larger than a frame pixel;
  // otherwise writes would overtake pixels still to be read.
  for (std::uint32_t y = 0; y < result.height; ++y) {
    compose(rows.row(y), rows, frame, frame_stride, blends.get(), y, width, out + y * stride);
  }
  return true;
}

}  // namespace lumiscope::render
