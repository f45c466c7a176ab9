// The scan of one live frame and the rendering of its view (live.h).
#include "live.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The library's colour maps by the names the hosts show; the lookup tables are the library's own
// (lumiscope_colormap_table).
struct NamedMap {
  const char *name;
  uint32_t id;
};
constexpr std::array<NamedMap, 4> kMaps = {{
    {"plasma", LUMISCOPE_COLORMAP_PLASMA},
    {"viridis", LUMISCOPE_COLORMAP_VIRIDIS},
    {"nipy-spectral", LUMISCOPE_COLORMAP_NIPY_SPECTRAL},
    {"binary", LUMISCOPE_COLORMAP_BINARY},
}};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
using Lut = std::array<Rgb, 256>;

const Lut &lut_of(uint32_t colormap) {
  static const std::array<Lut, 4> luts = [] {
    std::array<Lut, 4> tables{};
    for (std::size_t i = 0; i < kMaps.size(); ++i) {
      uint8_t rgb[768];
      lumiscope_colormap_table(kMaps[i].id, rgb);
      for (std::size_t j = 0; j < 256; ++j)
        tables[i][j] = {rgb[3 * j], rgb[3 * j + 1], rgb[3 * j + 2]};
    }
    return tables;
  }();
  for (std::size_t i = 0; i < kMaps.size(); ++i)
    if (kMaps[i].id == colormap) return luts[i];
  return luts[0];
}

struct Layout {
  std::size_t size;  // bytes per pixel
  std::size_t red;   // offsets of red and blue; green is at 1
  std::size_t blue;
};

Layout layout_of(live_pixels pixels) {
  switch (pixels) {
    case LIVE_PIXELS_BGR:
      return {3, 2, 0};
    case LIVE_PIXELS_RGBA:
      return {4, 0, 2};
    case LIVE_PIXELS_BGRA:
      return {4, 2, 0};
    case LIVE_PIXELS_RGB:
      break;
  }
  return {3, 0, 2};
}

uint32_t library_format(live_pixels pixels) {
  switch (pixels) {
    case LIVE_PIXELS_BGR:
      return LUMISCOPE_PIXELS_BGR;
    case LIVE_PIXELS_RGBA:
      return LUMISCOPE_PIXELS_RGBA;
    case LIVE_PIXELS_BGRA:
      return LUMISCOPE_PIXELS_BGRA;
    case LIVE_PIXELS_RGB:
      break;
  }
  return LUMISCOPE_PIXELS_RGB;
}

uint32_t views_of(live_view view) {
  switch (view) {
    case LIVE_VIEW_LEVELS:
      return LUMISCOPE_VIEW_LEVELS;
    case LIVE_VIEW_DRAWING:
      return LUMISCOPE_VIEW_DRAWING;
    case LIVE_VIEW_WORK:
      return LUMISCOPE_VIEW_WORK;
    case LIVE_VIEW_DETECTIONS:
      return LUMISCOPE_VIEW_DETECTIONS;
    case LIVE_VIEW_HEATMAP:
      break;
  }
  return LUMISCOPE_VIEW_HEATMAP;
}

// The colours of a view, a row at a time, as packed RGB.
class ViewColours {
 public:
  ViewColours(const lumiscope_scan_result &result, live_view view, uint32_t colormap)
      : result_(result), view_(view), lut_(lut_of(colormap)), row_(std::size_t{result.width} * 3) {
    const std::size_t count = std::size_t{result.width} * result.height;
    if (view == LIVE_VIEW_DRAWING)
      drawing_bound_ = std::max(std::abs(static_cast<int64_t>(result.drawing_min)),
                                std::abs(static_cast<int64_t>(result.drawing_max)));
    if (view == LIVE_VIEW_WORK)
      work_max_ = count == 0 ? 0 : *std::max_element(result.work, result.work + count);
  }

  // Row y's colours, valid until the next call.
  const uint8_t *row(uint32_t y) {
    const std::size_t width = result_.width, first = y * width;
    if (view_ == LIVE_VIEW_HEATMAP) return result_.heatmap + 3 * first;
    uint8_t *out = row_.data();
    for (std::size_t x = 0; x < width; ++x, out += 3) {
      Rgb c;
      if (view_ == LIVE_VIEW_LEVELS)
        c = {result_.levels[first + x], result_.levels[first + x], result_.levels[first + x]};
      else if (view_ == LIVE_VIEW_DRAWING)
        c = lut_[drawing_level(result_.drawing[first + x])];
      else
        c = lut_[work_level(result_.work[first + x])];
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
    }
    return row_.data();
  }

 private:
  // -bound .. 0 .. bound to 0 .. 128 .. 255; an empty drawing is all 128.
  std::size_t drawing_level(int32_t value) const {
    if (drawing_bound_ == 0) return 128;
    const long level = std::lround(127.5 + 127.5 * static_cast<double>(value) /
                                               static_cast<double>(drawing_bound_));
    return static_cast<std::size_t>(std::clamp(level, 0L, 255L));
  }

  // 0 .. the frame's most to 0 .. 255, rounded down.
  std::size_t work_level(uint64_t value) const {
    if (work_max_ == 0) return 0;
    return static_cast<std::size_t>(static_cast<unsigned __int128>(value) * 255 / work_max_);
  }

  const lumiscope_scan_result &result_;
  live_view view_;
  const Lut &lut_;
  std::vector<uint8_t> row_;
  int64_t drawing_bound_ = 0;
  uint64_t work_max_ = 0;
};

// (frame x (255 - w) + view x w) / 255, rounded: w = 255 gives the view's byte, w = 0 the frame's.
inline uint8_t blend(uint32_t frame, uint32_t view, uint32_t weight) {
  return static_cast<uint8_t>((frame * (255 - weight) + view * weight + 127) / 255);
}

// One row of the output from the view's RGB colours and the frame, in a layout of Size bytes
// with red at Red and blue at 2 - Red.
template <std::size_t Size, std::size_t Red>
void compose_row(const uint8_t *colours, uint32_t weight, uint32_t width, const uint8_t *src,
                 uint8_t *dst) {
  constexpr std::size_t Blue = 2 - Red;
  if (weight == 255) {
    for (uint32_t x = 0; x < width; ++x, colours += 3, src += Size, dst += Size) {
      dst[Red] = colours[0];
      dst[1] = colours[1];
      dst[Blue] = colours[2];
      if constexpr (Size == 4) dst[3] = src[3];
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, colours += 3, src += Size, dst += Size) {
    dst[Red] = blend(src[Red], colours[0], weight);
    dst[1] = blend(src[1], colours[1], weight);
    dst[Blue] = blend(src[Blue], colours[2], weight);
    if constexpr (Size == 4) dst[3] = src[3];
  }
}

void render_blend(ViewColours &colours, uint32_t weight, uint32_t width, uint32_t height,
                  Layout layout, const uint8_t *in, std::size_t in_stride, uint8_t *out,
                  std::size_t out_stride) {
  const auto compose = layout.size == 3 ? (layout.red == 0 ? compose_row<3, 0> : compose_row<3, 2>)
                                        : (layout.red == 0 ? compose_row<4, 0> : compose_row<4, 2>);
  for (uint32_t y = 0; y < height; ++y)
    compose(colours.row(y), weight, width, in + y * in_stride, out + y * out_stride);
}

void copy_frame(uint32_t width, uint32_t height, Layout layout, const uint8_t *in,
                std::size_t in_stride, uint8_t *out, std::size_t out_stride) {
  const std::size_t row_bytes = std::size_t{width} * layout.size;
  for (uint32_t y = 0; y < height; ++y)
    if (out + y * out_stride != in + y * in_stride)
      std::memcpy(out + y * out_stride, in + y * in_stride, row_bytes);
}

// The frame, with every detection's outline in the colour map's last colour, about 1/240 of the
// frame height thick (1 pixel at least), inside the detection's rectangle.
void render_detections(const lumiscope_scan_result &result, uint32_t colormap, uint32_t width,
                       uint32_t height, Layout layout, const uint8_t *in, std::size_t in_stride,
                       uint8_t *out, std::size_t out_stride) {
  copy_frame(width, height, layout, in, in_stride, out, out_stride);
  const Rgb colour = lut_of(colormap)[255];
  const uint32_t thickness = std::max<uint32_t>(1, height / 240);
  auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {  // [x0, x1) x [y0, y1)
    x1 = std::min(x1, width);
    y1 = std::min(y1, height);
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) {
        uint8_t *p = out + y * out_stride + std::size_t{x} * layout.size;
        p[layout.red] = colour.r;
        p[1] = colour.g;
        p[layout.blue] = colour.b;
      }
  };
  for (std::size_t k = 0; k < result.detection_count; ++k) {
    const lumiscope_detection &d = result.detections[k];
    const uint32_t t = std::min({thickness, d.width, d.height});
    const uint32_t right = d.x + d.width, bottom = d.y + d.height;
    fill(d.x, d.y, right, d.y + t);
    fill(d.x, bottom - t, right, bottom);
    fill(d.x, d.y, d.x + t, bottom);
    fill(right - t, d.y, right, bottom);
  }
}

}  // namespace

extern "C" {

void live_settings_init(live_settings *settings) {
  settings->min_face_factor = LIVE_DEFAULT_MIN_FACE_FACTOR;
  settings->view = LIVE_VIEW_HEATMAP;
  settings->colormap = LUMISCOPE_COLORMAP_PLASMA;
  settings->overlay = 1.0;
  settings->threads = 0;
  settings->min_neighbors = 3;
  settings->mode = LUMISCOPE_MODE_SPECIFIED;
}

int live_colormap_from_name(const char *name) {
  if (!name) return -1;
  for (const NamedMap &m : kMaps)
    if (std::strcmp(name, m.name) == 0) return static_cast<int>(m.id);
  // matplotlib's own spelling of the one name with a separator.
  if (std::strcmp(name, "nipy_spectral") == 0) return LUMISCOPE_COLORMAP_NIPY_SPECTRAL;
  return -1;
}

uint32_t live_available_cores(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<uint32_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int live_tilted_notice(const HaarClassifier *classifier, const char *name, const char *detector,
                       char *text, size_t size) {
  lumiscope_cascade_info info = {};
  info.size = sizeof info;
  if (lumiscope_classifier_info(classifier, &info) != LUMISCOPE_OK || info.tilted_count == 0 ||
      size == 0) {
    return 0;
  }
  std::snprintf(text, size,
                "%s has tilted features (%llu of its %llu features): the specified evaluation "
                "draws and evaluates them upright; %s evaluates them as OpenCV does",
                name, static_cast<unsigned long long>(info.tilted_count),
                static_cast<unsigned long long>(info.feature_count), detector);
  return 1;
}

int live_process(const HaarClassifier *classifier, const live_settings *settings, uint32_t width,
                 uint32_t height, live_pixels pixels, const uint8_t *in, size_t in_stride,
                 uint8_t *out, size_t out_stride, char *message, size_t message_size) {
  const Layout layout = layout_of(pixels);
  const double overlay = settings->overlay >= 0.0 ? std::min(settings->overlay, 1.0) : 0.0;
  const auto weight = static_cast<uint32_t>(std::lround(overlay * 255.0));
  if (message && message_size > 0) message[0] = '\0';
  // A view blended in with no weight shows the frame alone: nothing to scan.
  if (weight == 0 && settings->view != LIVE_VIEW_DETECTIONS) {
    copy_frame(width, height, layout, in, in_stride, out, out_stride);
    return LUMISCOPE_OK;
  }
  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.min_face_factor = settings->min_face_factor;
  options.views = views_of(settings->view);
  options.colormap = settings->colormap;
  options.threads = settings->threads == 0 ? live_available_cores() : settings->threads;
  options.min_neighbors = settings->min_neighbors;
  options.mode = settings->mode;
  const lumiscope_frame frame = {width, height, in, in_stride, library_format(pixels)};
  lumiscope_scan_result result = {};
  result.size = sizeof result;
  const int status = lumiscope_scan(classifier, &frame, &options, &result);
  if (message && message_size > 0) std::snprintf(message, message_size, "%s", result.message);
  if (status == LUMISCOPE_OK) {
    if (settings->view == LIVE_VIEW_DETECTIONS) {
      render_detections(result, settings->colormap, width, height, layout, in, in_stride, out,
                        out_stride);
    } else {
      ViewColours colours(result, settings->view, settings->colormap);
      render_blend(colours, weight, width, height, layout, in, in_stride, out, out_stride);
    }
  }
  lumiscope_scan_result_free(&result);
  return status;
}

}  // extern "C"
