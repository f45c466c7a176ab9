// The glue web/index.js calls: plain numbers, strings and pointers in, pointers and lengths out,
// so that the JavaScript never knows the layout of a C struct. Options are set one by one by name,
// a scan's result is read back view by view and field by field, and everything made here is freed
// here.
#include <emscripten.h>
#include <wasm_simd128.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "lumiscope.h"

namespace {

// A scan's settings, as web/index.js fills them in, with the id its progress callback answers to.
struct WebOptions {
  lumiscope_scan_options options;
  int progress_id = 0;
};

struct WebScan {
  lumiscope_scan_result result;
  std::vector<uint8_t> heatmap_rgba;  // made when asked for
};

uint32_t to_u32(double value) {
  if (!(value >= 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

const lumiscope_pass *pass_at(const WebScan *scan, uint32_t index) {
  if (scan == nullptr || index >= scan->result.pass_count) return nullptr;
  return reinterpret_cast<const lumiscope_pass *>(
      reinterpret_cast<const char *>(scan->result.passes) + index * scan->result.pass_size);
}

const lumiscope_detection *detection_at(const WebScan *scan, uint32_t index) {
  if (scan == nullptr || index >= scan->result.detection_count) return nullptr;
  return reinterpret_cast<const lumiscope_detection *>(
      reinterpret_cast<const char *>(scan->result.detections) +
      index * scan->result.detection_size);
}

}  // namespace

// Asks the page's callback (Module.lumiscopeProgress, set by web/index.js) whether to go on;
// lumiscope_scan calls it on the calling thread only, which is the one running the JavaScript.
EM_JS(int, lumiscope_web_progress_js, (int id, double done, double total),
      { return Module["lumiscopeProgress"](id, done, total) ? 1 : 0; });

namespace {

int progress(void *user_data, uint64_t done, uint64_t total) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(user_data));
  return lumiscope_web_progress_js(id, static_cast<double>(done), static_cast<double>(total));
}

}  // namespace

extern "C" {

// The value of one of the header's constants by its name (LUMISCOPE_VIEW_HEATMAP, ...), so that
// the JavaScript takes them from the library it runs; NaN for a name not in this list.
EMSCRIPTEN_KEEPALIVE double lumiscope_web_constant(const char *name) {
  struct Constant {
    const char *name;
    double value;
  };
  static const Constant constants[] = {
      {"LUMISCOPE_OK", LUMISCOPE_OK},
      {"LUMISCOPE_CANCELLED", LUMISCOPE_CANCELLED},
      {"LUMISCOPE_PIXELS_RGB", LUMISCOPE_PIXELS_RGB},
      {"LUMISCOPE_PIXELS_BGR", LUMISCOPE_PIXELS_BGR},
      {"LUMISCOPE_PIXELS_RGBA", LUMISCOPE_PIXELS_RGBA},
      {"LUMISCOPE_PIXELS_BGRA", LUMISCOPE_PIXELS_BGRA},
      {"LUMISCOPE_PIXELS_GREY", LUMISCOPE_PIXELS_GREY},
      {"LUMISCOPE_COLORMAP_PLASMA", LUMISCOPE_COLORMAP_PLASMA},
      {"LUMISCOPE_COLORMAP_VIRIDIS", LUMISCOPE_COLORMAP_VIRIDIS},
      {"LUMISCOPE_COLORMAP_NIPY_SPECTRAL", LUMISCOPE_COLORMAP_NIPY_SPECTRAL},
      {"LUMISCOPE_COLORMAP_BINARY", LUMISCOPE_COLORMAP_BINARY},
      {"LUMISCOPE_VIEW_HEATMAP", LUMISCOPE_VIEW_HEATMAP},
      {"LUMISCOPE_VIEW_LEVELS", LUMISCOPE_VIEW_LEVELS},
      {"LUMISCOPE_VIEW_DRAWING", LUMISCOPE_VIEW_DRAWING},
      {"LUMISCOPE_VIEW_WORK", LUMISCOPE_VIEW_WORK},
      {"LUMISCOPE_VIEW_WINDOWS", LUMISCOPE_VIEW_WINDOWS},
      {"LUMISCOPE_VIEW_DETECTIONS", LUMISCOPE_VIEW_DETECTIONS},
      {"LUMISCOPE_VIEW_STAGES", LUMISCOPE_VIEW_STAGES},
      {"LUMISCOPE_MODE_SPECIFIED", LUMISCOPE_MODE_SPECIFIED},
      {"LUMISCOPE_MODE_DETECTOR", LUMISCOPE_MODE_DETECTOR},
      {"LUMISCOPE_LAYOUT_TRAINER", LUMISCOPE_LAYOUT_TRAINER},
      {"LUMISCOPE_LAYOUT_OLDER", LUMISCOPE_LAYOUT_OLDER},
      {"LUMISCOPE_WINDOW_SKIPPED", LUMISCOPE_WINDOW_SKIPPED},
      {"LUMISCOPE_RENDER_HEATMAP", LUMISCOPE_RENDER_HEATMAP},
      {"LUMISCOPE_RENDER_LEVELS", LUMISCOPE_RENDER_LEVELS},
      {"LUMISCOPE_RENDER_DRAWING", LUMISCOPE_RENDER_DRAWING},
      {"LUMISCOPE_RENDER_WORK", LUMISCOPE_RENDER_WORK},
      {"LUMISCOPE_RENDER_STAGES", LUMISCOPE_RENDER_STAGES},
      {"LUMISCOPE_RENDER_DETECTIONS", LUMISCOPE_RENDER_DETECTIONS},
  };
  if (name == nullptr) return std::numeric_limits<double>::quiet_NaN();
  for (const Constant &c : constants) {
    if (std::string_view(c.name) == name) return c.value;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Options with the library's defaults; null when memory is short.
EMSCRIPTEN_KEEPALIVE WebOptions *lumiscope_web_options_new() {
  WebOptions *web = new (std::nothrow) WebOptions;
  if (web != nullptr) lumiscope_scan_options_init(&web->options, sizeof web->options);
  return web;
}

EMSCRIPTEN_KEEPALIVE void lumiscope_web_options_free(WebOptions *web) { delete web; }

// Sets one option by its C name (min_face_factor, views, ...; "progress" is the id the callback
// receives, 0 for none). Integer fields take the value saturated to 0 .. 2^32 - 1. Returns 0 for
// a name it does not know.
EMSCRIPTEN_KEEPALIVE int lumiscope_web_options_set(WebOptions *web, const char *name,
                                                   double value) {
  if (web == nullptr || name == nullptr) return 0;
  lumiscope_scan_options &o = web->options;
  const std::string_view key(name);
  if (key == "min_face_factor") {
    o.min_face_factor = to_u32(value);
  } else if (key == "views") {
    o.views = to_u32(value);
  } else if (key == "colormap") {
    o.colormap = to_u32(value);
  } else if (key == "first_stage") {
    o.first_stage = to_u32(value);
  } else if (key == "end_stage") {
    o.end_stage = to_u32(value);
  } else if (key == "min_window") {
    o.min_window = to_u32(value);
  } else if (key == "max_window") {
    o.max_window = to_u32(value);
  } else if (key == "threads") {
    o.threads = to_u32(value);
  } else if (key == "min_neighbors") {
    o.min_neighbors = to_u32(value);
  } else if (key == "group_eps") {
    o.group_eps = value;
  } else if (key == "mode") {
    o.mode = to_u32(value);
  } else if (key == "scale_factor") {
    o.scale_factor = value;
  } else if (key == "min_size") {
    o.min_size = to_u32(value);
  } else if (key == "max_size") {
    o.max_size = to_u32(value);
  } else if (key == "progress") {
    web->progress_id = static_cast<int>(value);
    o.progress = web->progress_id != 0 ? progress : nullptr;
    o.progress_user_data = reinterpret_cast<void *>(static_cast<intptr_t>(web->progress_id));
  } else {
    return 0;
  }
  return 1;
}

// Scans a frame of width x height pixels in `format` (LUMISCOPE_PIXELS_*; stride 0: rows without
// gaps). Always returns a scan to read and free (null only when memory is short): its status says
// whether it succeeded.
EMSCRIPTEN_KEEPALIVE WebScan *lumiscope_web_scan(const HaarClassifier *classifier, uint32_t width,
                                                 uint32_t height, const uint8_t *pixels,
                                                 uint32_t stride, uint32_t format,
                                                 const WebOptions *web) {
  WebScan *scan = new (std::nothrow) WebScan;
  if (scan == nullptr) return nullptr;
  std::memset(&scan->result, 0, sizeof scan->result);
  scan->result.size = sizeof scan->result;
  const lumiscope_frame frame = {width, height, pixels, stride, format};
  lumiscope_scan(classifier, &frame, web != nullptr ? &web->options : nullptr, &scan->result);
  return scan;
}

EMSCRIPTEN_KEEPALIVE void lumiscope_web_scan_free(WebScan *scan) {
  if (scan == nullptr) return;
  lumiscope_scan_result_free(&scan->result);
  delete scan;
}

EMSCRIPTEN_KEEPALIVE int lumiscope_web_status(const WebScan *scan) {
  return scan != nullptr ? scan->result.status : LUMISCOPE_ERROR_NO_MEMORY;
}

EMSCRIPTEN_KEEPALIVE const char *lumiscope_web_message(const WebScan *scan) {
  return scan != nullptr ? scan->result.message : "out of memory";
}

// A number of the result by its C name: width, height, stage_count, accepted, rejected,
// drawing_min, drawing_max, pass_count, detection_count. NaN for a name it does not know.
EMSCRIPTEN_KEEPALIVE double lumiscope_web_number(const WebScan *scan, const char *name) {
  if (scan == nullptr || name == nullptr) return std::numeric_limits<double>::quiet_NaN();
  const lumiscope_scan_result &r = scan->result;
  const std::string_view key(name);
  if (key == "width") return r.width;
  if (key == "height") return r.height;
  if (key == "stage_count") return r.stage_count;
  if (key == "accepted") return r.accepted;
  if (key == "rejected") return r.rejected;
  if (key == "drawing_min") return r.drawing_min;
  if (key == "drawing_max") return r.drawing_max;
  if (key == "pass_count") return static_cast<double>(r.pass_count);
  if (key == "detection_count") return static_cast<double>(r.detection_count);
  return std::numeric_limits<double>::quiet_NaN();
}

// A per-pixel view by its name (heatmap: 3 bytes a pixel; levels: 1 byte; drawing: int32; work:
// uint64; stages: uint32): its address, null when the scan has none.
EMSCRIPTEN_KEEPALIVE const void *lumiscope_web_view(const WebScan *scan, const char *name) {
  if (scan == nullptr || name == nullptr) return nullptr;
  const lumiscope_scan_result &r = scan->result;
  const std::string_view key(name);
  if (key == "heatmap") return r.heatmap;
  if (key == "levels") return r.levels;
  if (key == "drawing") return r.drawing;
  if (key == "work") return r.work;
  if (key == "stages") return r.stages;
  return nullptr;
}

// The heatmap as RGBA, opaque (made on the first call and kept with the scan): 4 bytes a pixel;
// null when the scan has no heatmap or memory is short. Four pixels at a time: twelve bytes
// spread over sixteen by one shuffle, the alpha bytes set by one OR.
EMSCRIPTEN_KEEPALIVE const uint8_t *lumiscope_web_heatmap_rgba(WebScan *scan) {
  if (scan == nullptr || scan->result.heatmap == nullptr) return nullptr;
  const std::size_t count = std::size_t{scan->result.width} * scan->result.height;
  if (scan->heatmap_rgba.size() != 4 * count) {
    try {
      scan->heatmap_rgba.resize(4 * count);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    const uint8_t *rgb = scan->result.heatmap;
    uint8_t *out = scan->heatmap_rgba.data();
    const v128_t spread = wasm_i8x16_make(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const v128_t alpha = wasm_i32x4_splat(static_cast<int32_t>(0xFF000000u));
    std::size_t i = 0;
    // A load takes sixteen bytes: the steps stop where that would pass the last pixel.
    for (; 3 * i + 16 <= 3 * count; i += 4) {
      const v128_t pixels = wasm_v128_load(rgb + 3 * i);
      wasm_v128_store(out + 4 * i, wasm_v128_or(wasm_i8x16_swizzle(pixels, spread), alpha));
    }
    for (; i < count; ++i) {
      std::memcpy(out + 4 * i, rgb + 3 * i, 3);
      out[4 * i + 3] = 255;
    }
  }
  return scan->heatmap_rgba.data();
}

// A field of pass `index` by its C name (window_size, scale, resampled_width, resampled_height,
// columns, rows, accepted, rejected, weak_evaluations). NaN for an unknown name or index.
EMSCRIPTEN_KEEPALIVE double lumiscope_web_pass(const WebScan *scan, uint32_t index,
                                               const char *name) {
  const lumiscope_pass *p = pass_at(scan, index);
  if (p == nullptr || name == nullptr) return std::numeric_limits<double>::quiet_NaN();
  const std::string_view key(name);
  if (key == "window_size") return p->window_size;
  if (key == "scale") return p->scale;
  if (key == "resampled_width") return p->resampled_width;
  if (key == "resampled_height") return p->resampled_height;
  if (key == "columns") return p->columns;
  if (key == "rows") return p->rows;
  if (key == "accepted") return p->accepted;
  if (key == "rejected") return p->rejected;
  if (key == "weak_evaluations") return static_cast<double>(p->weak_evaluations);
  return std::numeric_limits<double>::quiet_NaN();
}

// The windows view of pass `index`: "stages" (uint32) or "scores" (float64), columns x rows
// values; null without that view.
EMSCRIPTEN_KEEPALIVE const void *lumiscope_web_pass_view(const WebScan *scan, uint32_t index,
                                                         const char *name) {
  const lumiscope_pass *p = pass_at(scan, index);
  if (p == nullptr || name == nullptr) return nullptr;
  const std::string_view key(name);
  if (key == "stages") return p->stages;
  if (key == "scores") return p->scores;
  return nullptr;
}

// Draws a successful scan's picture with lumiscope_render into `out` (width x height RGBA pixels,
// rows without gaps): `view` LUMISCOPE_RENDER_*, over the frame it scanned (its pixels, stride and
// format as lumiscope_web_scan took them; null for none) with weight `overlay`. Returns the
// library's status.
EMSCRIPTEN_KEEPALIVE int lumiscope_web_render(const WebScan *scan, const uint8_t *pixels,
                                              uint32_t stride, uint32_t format, uint32_t view,
                                              uint32_t colormap, double overlay, uint8_t *out) {
  if (scan == nullptr) return LUMISCOPE_ERROR_ARGUMENT;
  lumiscope_render_options options;
  lumiscope_render_options_init(&options, sizeof options);
  options.view = view;
  options.colormap = colormap;
  options.overlay = overlay;
  options.format = LUMISCOPE_PIXELS_RGBA;
  const lumiscope_frame frame = {scan->result.width, scan->result.height, pixels, stride, format};
  return lumiscope_render(&scan->result, pixels != nullptr ? &frame : nullptr, &options, out);
}

// A field of detection `index` by its C name (x, y, width, height, pass, neighbors); -1 for an
// unknown name or index.
EMSCRIPTEN_KEEPALIVE double lumiscope_web_detection(const WebScan *scan, uint32_t index,
                                                    const char *name) {
  const lumiscope_detection *d = detection_at(scan, index);
  if (d == nullptr || name == nullptr) return -1;
  const std::string_view key(name);
  if (key == "x") return d->x;
  if (key == "y") return d->y;
  if (key == "width") return d->width;
  if (key == "height") return d->height;
  if (key == "pass") return d->pass;
  if (key == "neighbors") return d->neighbors;
  return -1;
}

// The cascade's model window and counts by C name (window_width, window_height, stage_count,
// layout, weak_count, feature_count, tilted_count); NaN for an unknown name or a bad handle.
EMSCRIPTEN_KEEPALIVE double lumiscope_web_cascade_info(const HaarClassifier *classifier,
                                                       const char *name) {
  lumiscope_cascade_info info{};
  info.size = sizeof info;
  if (name == nullptr || lumiscope_classifier_info(classifier, &info) != LUMISCOPE_OK) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const std::string_view key(name);
  if (key == "window_width") return info.window_width;
  if (key == "window_height") return info.window_height;
  if (key == "stage_count") return info.stage_count;
  if (key == "layout") return info.layout;
  if (key == "weak_count") return static_cast<double>(info.weak_count);
  if (key == "feature_count") return static_cast<double>(info.feature_count);
  if (key == "tilted_count") return static_cast<double>(info.tilted_count);
  return std::numeric_limits<double>::quiet_NaN();
}

}  // extern "C"
