// lumiscope_render: a scan result's view as a picture, for every host alike.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "lumiscope.h"
#include "render/picture.hpp"

namespace {

bool is_output_layout(std::uint32_t format) {
  return format == LUMISCOPE_PIXELS_RGB || format == LUMISCOPE_PIXELS_BGR ||
         format == LUMISCOPE_PIXELS_RGBA || format == LUMISCOPE_PIXELS_BGRA;
}

// Any format other than grey and the two four-byte layouts counts as three bytes, so the callers
// check the format before they rely on the answer.
std::size_t bytes_per_pixel(std::uint32_t format) {
  if (format == LUMISCOPE_PIXELS_GREY) return 1;
  return format == LUMISCOPE_PIXELS_RGBA || format == LUMISCOPE_PIXELS_BGRA ? 4 : 3;
}

}  // namespace

extern "C" {

// Builds a complete set of defaults locally, then copies only the first `size` bytes, so a caller
// whose struct is shorter gets no write past its end. The stored size is the smaller of the two,
// which lumiscope_render() later reads to know how many fields were given.
LUMISCOPE_API void lumiscope_render_options_init(lumiscope_render_options *given, size_t size) {
  if (!given || size < sizeof(std::size_t)) return;
  lumiscope_render_options defaults{};
  defaults.view = LUMISCOPE_RENDER_HEATMAP;
  defaults.colormap = LUMISCOPE_COLORMAP_PLASMA;
  defaults.use_range = 0;
  defaults.overlay = 1.0;
  defaults.box_thickness = 0;
  defaults.box_color = LUMISCOPE_RENDER_BOX_COLORMAP;
  defaults.format = LUMISCOPE_PIXELS_RGB;
  defaults.stride = 0;
  defaults.size = std::min(size, sizeof defaults);
  std::memcpy(static_cast<void *>(given), &defaults, defaults.size);
}

LUMISCOPE_API int lumiscope_render(const lumiscope_scan_result *result,
                                   const lumiscope_frame *frame,
                                   const lumiscope_render_options *options, uint8_t *out) {
  // The size is tested before the status is read: a result must reach at least through `internal`.
  // A failed or cancelled scan has nothing to draw.
  if (!result || !out ||
      result->size < offsetof(lumiscope_scan_result, internal) + sizeof(void *) ||
      result->status != LUMISCOPE_OK) {
    return LUMISCOPE_ERROR_ARGUMENT;
  }
  // Defaults go in first and the caller's bytes over them, so fields beyond the caller's size keep
  // their default.
  lumiscope_render_options o;
  lumiscope_render_options_init(&o, sizeof o);
  if (options) {
    if (options->size < sizeof(std::size_t)) return LUMISCOPE_ERROR_ARGUMENT;
    std::memcpy(static_cast<void *>(&o), options, std::min(options->size, sizeof o));
  }
  // The negated form of the overlay test also refuses NaN, which fails both comparisons. Equal
  // range ends pass.
  if (o.view > LUMISCOPE_RENDER_DETECTIONS || !is_output_layout(o.format) ||
      !(o.overlay >= 0.0 && o.overlay <= 1.0) || (o.use_range && o.range_min > o.range_max)) {
    return LUMISCOPE_ERROR_ARGUMENT;
  }
  // Widened to size_t before multiplying, so a large width cannot wrap at 32 bits. A 640 pixel RGB
  // row needs 1920 bytes; any smaller stride but 0 is refused.
  const std::size_t row_bytes = std::size_t{result->width} * bytes_per_pixel(o.format);
  if (o.stride != 0 && o.stride < row_bytes) return LUMISCOPE_ERROR_ARGUMENT;
  if (frame) {
    if (frame->width != result->width || frame->height != result->height || !frame->pixels ||
        frame->format > LUMISCOPE_PIXELS_GREY ||
        (frame->stride != 0 &&
         frame->stride < std::size_t{frame->width} * bytes_per_pixel(frame->format))) {
      return LUMISCOPE_ERROR_ARGUMENT;
    }
  }
  lumiscope::render::Picture picture;
  picture.view = o.view;
  if (lumiscope_colormap_table(o.colormap, picture.colours.data()) != LUMISCOPE_OK) {
    return LUMISCOPE_ERROR_ARGUMENT;
  }
  if (o.use_range) picture.range = lumiscope::render::ValueRange{o.range_min, o.range_max};
  picture.overlay = o.overlay;
  picture.box_thickness = o.box_thickness;
  if (o.box_color == LUMISCOPE_RENDER_BOX_COLORMAP) {
    // Level 255 starts at byte 255 * 3 = 765, so the boxes take the colour of the map's top level.
    picture.box = {picture.colours[765], picture.colours[766], picture.colours[767]};
  } else {
    // Red is in the high byte: 0xFF8000 becomes 255, 128, 0.
    if (o.box_color > 0xFFFFFF) return LUMISCOPE_ERROR_ARGUMENT;
    picture.box = {std::uint8_t(o.box_color >> 16), std::uint8_t(o.box_color >> 8),
                   std::uint8_t(o.box_color)};
  }
  picture.format = o.format;
  picture.stride = o.stride;
  return lumiscope::render::draw(*result, frame, picture, out) ? LUMISCOPE_OK
                                                               : LUMISCOPE_ERROR_ARGUMENT;
}

}  // extern "C"
