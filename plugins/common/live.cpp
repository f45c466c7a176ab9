// The scan of one live frame and the rendering of its view (live.h).
#include "live.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The library's colour maps by the names the hosts show; the lookup tables are the library's own
// (lumiscope_colormap_table).
struct NamedMap {
  const char *name;
  // The LUMISCOPE_COLORMAP_ value handed to the scan and the renderer; live_colormap_from_name()
  // returns it as an int.
  uint32_t id;
};
constexpr std::array<NamedMap, 4> kMaps = {{
    {"plasma", LUMISCOPE_COLORMAP_PLASMA},
    {"viridis", LUMISCOPE_COLORMAP_VIRIDIS},
    {"nipy-spectral", LUMISCOPE_COLORMAP_NIPY_SPECTRAL},
    {"binary", LUMISCOPE_COLORMAP_BINARY},
}};

// Has to agree with bytes_per_pixel() on the size of a pixel: a value outside the enum is RGB here
// and 3 bytes there. With no default label, compilers can warn when a new enumerator is left out.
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

std::size_t bytes_per_pixel(live_pixels pixels) {
  return pixels == LIVE_PIXELS_RGBA || pixels == LIVE_PIXELS_BGRA ? 4 : 3;
}

// The scan's views a picture needs, and the picture lumiscope_render() draws of them.
struct ViewOf {
  uint32_t scan;
  uint32_t render;
};

// Pairs the two constants so that the scan computes the very view the renderer then draws. The
// heat map is also the result for a value outside the enum.
ViewOf view_of(live_view view) {
  switch (view) {
    case LIVE_VIEW_LEVELS:
      return {LUMISCOPE_VIEW_LEVELS, LUMISCOPE_RENDER_LEVELS};
    case LIVE_VIEW_DRAWING:
      return {LUMISCOPE_VIEW_DRAWING, LUMISCOPE_RENDER_DRAWING};
    case LIVE_VIEW_WORK:
      return {LUMISCOPE_VIEW_WORK, LUMISCOPE_RENDER_WORK};
    case LIVE_VIEW_DETECTIONS:
      return {LUMISCOPE_VIEW_DETECTIONS, LUMISCOPE_RENDER_DETECTIONS};
    case LIVE_VIEW_STAGES:
      return {LUMISCOPE_VIEW_STAGES, LUMISCOPE_RENDER_STAGES};
    case LIVE_VIEW_HEATMAP:
      break;
  }
  return {LUMISCOPE_VIEW_HEATMAP, LUMISCOPE_RENDER_HEATMAP};
}

// Copies row by row because the two strides may differ, and leaves any padding after the pixels
// untouched: a 640 pixel RGB row is 1920 bytes whatever the stride. A row whose source and
// destination are the same address is skipped, so a frame processed in place with equal strides
// costs no copying.
void copy_frame(uint32_t width, uint32_t height, live_pixels pixels, const uint8_t *in,
                std::size_t in_stride, uint8_t *out, std::size_t out_stride) {
  const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel(pixels);
  for (uint32_t y = 0; y < height; ++y)
    if (out + y * out_stride != in + y * in_stride)
      std::memcpy(out + y * out_stride, in + y * in_stride, row_bytes);
}

}  // namespace

extern "C" {

void live_settings_init(live_settings *settings) {
  settings->min_face_factor = LIVE_DEFAULT_MIN_FACE_FACTOR;
  settings->view = LIVE_VIEW_HEATMAP;
  settings->colormap = LUMISCOPE_COLORMAP_PLASMA;
  settings->overlay = 1.0;
  // 0 stands for every core available to the caller; live_process() resolves it on each frame.
  settings->threads = 0;
  settings->min_neighbors = 3;
  settings->mode = LUMISCOPE_MODE_SPECIFIED;
}

// The match is exact and case-sensitive. A null or unknown name gives -1, which callers must test
// before storing the result in the unsigned colormap setting.
int live_colormap_from_name(const char *name) {
  if (!name) return -1;
  for (const NamedMap &m : kMaps)
    if (std::strcmp(name, m.name) == 0) return static_cast<int>(m.id);
  // matplotlib's own spelling of the one name with a separator.
  if (std::strcmp(name, "nipy_spectral") == 0) return LUMISCOPE_COLORMAP_NIPY_SPECTRAL;
  return -1;
}

// Counts the cores the calling thread may run on, so a process pinned to 2 cores of 16 gets 2.
uint32_t live_available_cores(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<uint32_t>(CPU_COUNT(&set));
  // Reached when the affinity call fails, for instance because the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency() may return 0 for unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Returns 1 when a notice was written and 0 otherwise, in which case text is left as it was and
// must not be read. A notice longer than size is cut short but still terminated, and still returns
// 1.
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

// Returns a LUMISCOPE_ status. A null message or a message_size of 0 turns the text off without
// affecting the status.
int live_process(const HaarClassifier *classifier, const live_settings *settings, uint32_t width,
                 uint32_t height, live_pixels pixels, const uint8_t *in, size_t in_stride,
                 uint8_t *out, size_t out_stride, char *message, size_t message_size) {
  // Clamps to 0..1: 1.5 becomes 1.0 and -0.2 becomes 0. NaN fails the comparison and so also
  // becomes 0.
  const double overlay = settings->overlay >= 0.0 ? std::min(settings->overlay, 1.0) : 0.0;
  if (message && message_size > 0) message[0] = '\0';
  // Overlay 0 blends to the frame's own bytes: nothing to scan. (Any overlay above 0 may change a
  // byte: the blend rounds frame + overlay x (view - frame) in float.)
  if (overlay == 0.0 && settings->view != LIVE_VIEW_DETECTIONS) {
    copy_frame(width, height, pixels, in, in_stride, out, out_stride);
    return LUMISCOPE_OK;
  }
  const ViewOf view = view_of(settings->view);
  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.min_face_factor = settings->min_face_factor;
  options.views = view.scan;
  options.colormap = settings->colormap;
  options.threads = settings->threads == 0 ? live_available_cores() : settings->threads;
  options.min_neighbors = settings->min_neighbors;
  options.mode = settings->mode;
  const lumiscope_frame frame = {width, height, in, in_stride, library_format(pixels)};
  lumiscope_scan_result result = {};
  // The size is set after the zeroing, which would otherwise wipe it; it tells the library which
  // layout of the struct the caller was built with.
  result.size = sizeof result;
  int status = lumiscope_scan(classifier, &frame, &options, &result);
  // Copied whatever the status, and before the result is freed below.
  if (message && message_size > 0) std::snprintf(message, message_size, "%s", result.message);
  if (status == LUMISCOPE_OK) {
    lumiscope_render_options render;
    lumiscope_render_options_init(&render, sizeof render);
    render.view = view.render;
    render.colormap = settings->colormap;
    // The detections are drawn over the frame itself, whatever the overlay.
    render.overlay = settings->view == LIVE_VIEW_DETECTIONS ? 1.0 : overlay;
    render.format = library_format(pixels);
    render.stride = out_stride;
    // Replaces the scan's status, so a failed drawing is reported even though the scan succeeded.
    status = lumiscope_render(&result, &frame, &render, out);
    if (status != LUMISCOPE_OK && message && message_size > 0)
      std::snprintf(message, message_size, "the view could not be drawn");
  }
  // Runs on every path that reached the scan, failed ones included; an early return added above
  // would skip it.
  lumiscope_scan_result_free(&result);
  return status;
}

}  // extern "C"
