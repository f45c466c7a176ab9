/*
 * What the GStreamer element and the frei0r filter share: one frame scanned with the element's
 * settings and its chosen view rendered into an output frame of the same layout.
 */
#ifndef LUMISCOPE_PLUGINS_LIVE_H
#define LUMISCOPE_PLUGINS_LIVE_H

#include <stddef.h>
#include <stdint.h>

#include "lumiscope.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the output shows. */
typedef enum {
  /* Each is lumiscope_render()'s view of the same name, as the command-line tool draws it. */
  LIVE_VIEW_HEATMAP = 0,    /* the library's heatmap in the chosen colour map */
  LIVE_VIEW_LEVELS = 1,     /* the heatmap's grey levels as grey */
  LIVE_VIEW_DRAWING = 2,    /* the drawing from its minimum to its maximum: the heatmap's levels */
  LIVE_VIEW_WORK = 3,       /* weak classifiers evaluated per pixel, 0 to the frame's most */
  LIVE_VIEW_DETECTIONS = 4, /* the frame with the accepted windows drawn as boxes */
  LIVE_VIEW_STAGES = 5      /* stages passed per pixel by the smallest windows, 0 to all */
} live_view;

/* Packed 8-bit layouts, in and out alike. The 4-byte ones carry a fourth byte (alpha or
   padding) that is not scanned and is copied from the input pixel to the output pixel. */
typedef enum {
  LIVE_PIXELS_RGB = 0,
  LIVE_PIXELS_BGR = 1,
  LIVE_PIXELS_RGBA = 2, /* also RGBx */
  LIVE_PIXELS_BGRA = 3  /* also BGRx */
} live_pixels;

typedef struct live_settings {
  uint32_t min_face_factor; /* 1 or more */
  live_view view;
  uint32_t colormap;      /* LUMISCOPE_COLORMAP_* */
  double overlay;         /* 0 (the frame) .. 1 (the view alone); ignored by the detections view */
  uint32_t threads;       /* threads of one scan, the caller's included; 0: every available core */
  uint32_t min_neighbors; /* grouping of the detections view (0: every accepted window) */
  uint32_t mode;          /* LUMISCOPE_MODE_SPECIFIED or LUMISCOPE_MODE_DETECTOR */
} live_settings;

/* The smallest window of the hosts' default scan is a twelfth of the frame height, as for every
   host of the library. */
#ifdef LUMISCOPE_DEFAULT_MIN_FACE_FACTOR
#define LIVE_DEFAULT_MIN_FACE_FACTOR LUMISCOPE_DEFAULT_MIN_FACE_FACTOR
#else
#define LIVE_DEFAULT_MIN_FACE_FACTOR 12
#endif

/* Defaults: factor 12, heatmap, plasma, overlay 1, every core, 3 neighbours, the library's own
   evaluation. */
void live_settings_init(live_settings *settings);

/* The colour map named "plasma", "viridis", "nipy-spectral" (also spelt "nipy_spectral", as
   matplotlib does) or "binary" (case as written), or -1. */
int live_colormap_from_name(const char *name);

/* The number of processors this process may run on (1 or more). */
uint32_t live_available_cores(void);

/*
 * The line the hosts say once of a cascade with features marked tilted: the specified mode draws
 * and evaluates them upright, detector mode as OpenCV does. `name` names the cascade and
 * `detector` how the host chooses detector mode (e.g. "mode=detector"). Writes it to `text`
 * (`size` bytes, NUL-terminated) and returns 1 when the cascade has tilted features; else, or
 * when the library cannot describe the handle, returns 0 and leaves `text` as it was.
 */
int live_tilted_notice(const HaarClassifier *classifier, const char *name, const char *detector,
                       char *text, size_t size);

/*
 * Scans the frame at `in` (width x height pixels of `layout`, in_stride bytes per row) and writes
 * the chosen view, blended over the frame by `overlay`, to `out` in the same layout (out_stride
 * bytes per row; it may be `in` with the same stride). Returns LUMISCOPE_OK or the scan's status,
 * with its message in `message` (message_size bytes, NUL-terminated); on failure `out` is
 * untouched. The blend is lumiscope_render()'s overlay (OpenCV's addWeighted arithmetic). Overlay
 * 0 copies the frame without scanning it, but for the detections view.
 */
int live_process(const HaarClassifier *classifier, const live_settings *settings, uint32_t width,
                 uint32_t height, live_pixels layout, const uint8_t *in, size_t in_stride,
                 uint8_t *out, size_t out_stride, char *message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* LUMISCOPE_PLUGINS_LIVE_H */
