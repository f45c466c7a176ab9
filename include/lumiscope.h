/*
 * lumiscope: see where a Haar-feature cascade spends its work.
 *
 * A host loads a cascade (OpenCV cascade-trainer XML) once with classifier_new(), then hands every
 * frame to scan_image(), which writes a false-colour heatmap of the same size: bright where the
 * cascade's weak classifiers fired, over every window position and every window size.
 *
 * Frames are packed 8-bit RGB, red first, rows from the top, width * 3 bytes per row without gaps.
 * A call runs on the calling thread alone, and the library starts no thread, unless the host asks
 * for more with lumiscope_set_threads().
 */
#ifndef LUMISCOPE_H
#define LUMISCOPE_H

/* This header's version of the library (CMakeLists.txt checks it against project(VERSION)). */
#define LUMISCOPE_VERSION_MAJOR 0
#define LUMISCOPE_VERSION_MINOR 1
#define LUMISCOPE_VERSION_PATCH 0
#define LUMISCOPE_VERSION "0.1.0"
/* The same as one number, MAJOR * 10000 + MINOR * 100 + PATCH (0.1.0 is 100), for comparisons. */
#define LUMISCOPE_VERSION_NUMBER \
  (LUMISCOPE_VERSION_MAJOR * 10000 + LUMISCOPE_VERSION_MINOR * 100 + LUMISCOPE_VERSION_PATCH)

#include <stddef.h>
#include <stdint.h>

#if defined(LUMISCOPE_BUILDING)
#define LUMISCOPE_API __attribute__((visibility("default")))
#else
#define LUMISCOPE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded cascade. Opaque; made by classifier_new() or lumiscope_classifier_load(). */
typedef struct HaarClassifier HaarClassifier;

/* Returns 2 * x with 32-bit two's-complement wrap-around. */
LUMISCOPE_API int32_t test(int32_t x);

/*
 * Loads the cascade file at path s (NUL-terminated UTF-8) and returns its handle, never null.
 * Prints "Using cascade file: <path>" to standard output. Any failure (unreadable file, malformed
 * cascade) ends the process with a message on standard error; use lumiscope_classifier_load() to
 * get an error message instead. The handle stays valid until the process ends.
 */
LUMISCOPE_API HaarClassifier *classifier_new(const char *s);

/*
 * Scans one frame of width x height pixels (only the low 32 bits of each are used) and writes its
 * heatmap, in the same layout, to the first width * height * 3 bytes of buffer. input must hold at
 * least width * height * 3 readable bytes (length); input and buffer may be the same memory.
 * min_face_factor divides the frame height to give the smallest window size; it must not be 0.
 * With debug non-zero the frame is also saved as /tmp/last_frame<N>.png (N = 1, 2, ... per
 * process). A null haar, input or buffer makes the call do nothing.
 */
LUMISCOPE_API void scan_image(const HaarClassifier *haar, uint64_t width, uint64_t height,
                              const uint8_t *input, uint8_t *buffer, uint64_t length,
                              uint64_t min_face_factor, uint8_t debug);

/* --- Host conveniences ------------------------------------------------------------------ */

/*
 * The version of the library loaded at run time, which is the header's (LUMISCOPE_VERSION_NUMBER)
 * only when the host runs with the release it was built against: MAJOR * 10000 + MINOR * 100 +
 * PATCH, as LUMISCOPE_VERSION_NUMBER spells it, e.g.
 *   if (lumiscope_version() < LUMISCOPE_VERSION_NUMBER) ... an older library than the header ...
 */
LUMISCOPE_API unsigned lumiscope_version(void);

/* The same as text, "MAJOR.MINOR.PATCH" as LUMISCOPE_VERSION spells it; static, never null. */
LUMISCOPE_API const char *lumiscope_version_string(void);

/*
 * Loads a cascade like classifier_new(), but returns null instead of ending the process, with a
 * one-line message in error_buffer (truncated to error_buffer_size - 1 bytes, NUL-terminated;
 * "" on success): the path, then why, e.g. "<path>: an LBP cascade: lumiscope reads
 * Haar-feature cascades". Also reads OpenCV's older layout (type_id "opencv-haar-classifier")
 * when each of its trees is a single split, into the same model as the trainer's layout. Refuses
 * cascades that could not be scanned: LBP or HOG features, older-layout trees of more than one
 * split or trees of stages, a rectangle reaching outside the model window, or a weak classifier
 * with fewer than two leaf values. Prints nothing.
 */
LUMISCOPE_API HaarClassifier *lumiscope_classifier_load(const char *path, char *error_buffer,
                                                        size_t error_buffer_size);

/*
 * Loads a cascade from the size bytes at data (the XML text of a cascade file; no NUL needed)
 * exactly as lumiscope_classifier_load() loads a file, giving the same handle for the same text.
 * The message names no path. The bytes are only read during the call. A null data is refused.
 */
LUMISCOPE_API HaarClassifier *lumiscope_classifier_load_buffer(const char *data, size_t size,
                                                               char *error_buffer,
                                                               size_t error_buffer_size);

/*
 * Releases a handle from lumiscope_classifier_load() or classifier_new(). The caller must make
 * sure that no call using this handle is running, on any thread, when it is released, and that
 * none starts afterwards: the library does not count the calls on a handle, so a scan_image()
 * still running on it reads freed memory. Afterwards the handle is invalid, and releasing it a
 * second time is an error. Null is accepted and does nothing.
 */
LUMISCOPE_API void lumiscope_classifier_free(HaarClassifier *handle);

/* Log levels, as in lumiscope_set_logger(). */
enum {
  LUMISCOPE_LOG_OFF = 0,
  LUMISCOPE_LOG_ERROR = 1,
  LUMISCOPE_LOG_WARN = 2,
  LUMISCOPE_LOG_INFO = 3,
  LUMISCOPE_LOG_DEBUG = 4,
  LUMISCOPE_LOG_TRACE = 5
};

/*
 * Receives a log record: its level, target ("lumiscope_lib" or "lumiscope_lib::sweepview") and
 * message. May be called from any thread that calls into the library, several at once.
 */
typedef void (*lumiscope_log_fn)(void *user_data, int level, const char *target,
                                 const char *message);

/*
 * Installs the process-wide log sink, admitting records up to max_level (a LUMISCOPE_LOG_*
 * value). A null callback removes it. None is installed by default, so nothing is logged or
 * even formatted until a host installs one.
 */
LUMISCOPE_API void lumiscope_set_logger(lumiscope_log_fn callback, void *user_data, int max_level);

/*
 * Sets how many threads one scan_image() call may use, the caller's included: 1 (the default)
 * runs every call on its calling thread alone and starts no thread; 0 means one per processor
 * available to the process, and a count above that is capped there (more would only wait for a
 * processor). With more than one, a call shares the bands of its passes among that
 * many threads, which are started the first time they are needed and kept; calls made at once
 * from several host threads share the same threads. The heatmap and the log records (but for
 * their times) are the same for every count. Applies to the calls that start after it; returns
 * the count now in effect.
 */
LUMISCOPE_API unsigned lumiscope_set_threads(unsigned threads);

/* --- Scanning with options and views ---------------------------------------------------- */

/*
 * lumiscope_scan() is scan_image() for hosts that want more than the one picture: it takes its
 * settings in lumiscope_scan_options, never ends the process (every failure is a status with a
 * message), can be cancelled, and gives the views asked for in a lumiscope_scan_result that the
 * library allocates and lumiscope_scan_result_free() releases. With default options its heatmap
 * is scan_image()'s with min_face_factor LUMISCOPE_DEFAULT_MIN_FACE_FACTOR, byte for byte, and its
 * log records are scan_image()'s.
 *
 *   lumiscope_scan_options options;
 *   lumiscope_scan_options_init(&options, sizeof options);
 *   options.min_face_factor = 12;
 *   options.views = LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_DRAWING;
 *   lumiscope_frame frame = {width, height, pixels, 0, LUMISCOPE_PIXELS_RGB};
 *   lumiscope_scan_result result = {sizeof result};
 *   if (lumiscope_scan(handle, &frame, &options, &result) != LUMISCOPE_OK)
 *     fprintf(stderr, "%s\n", result.message);
 *   ... result.heatmap, result.drawing ...
 *   lumiscope_scan_result_free(&result);
 */

/* Status codes of lumiscope_scan(). */
enum {
  LUMISCOPE_OK = 0,
  LUMISCOPE_ERROR_ARGUMENT = 1,  /* a null pointer, an unknown or freed handle, an option or a
                                    frame field out of range */
  LUMISCOPE_ERROR_CASCADE = 2,   /* the cascade cannot be scanned (lumiscope_classifier_load()
                                    refuses such cascades; classifier_new() accepts them) */
  LUMISCOPE_ERROR_TOO_LARGE = 3, /* the frame has more pixels than a scan can hold */
  LUMISCOPE_ERROR_NO_MEMORY = 4,
  LUMISCOPE_CANCELLED = 5 /* the progress callback asked to stop */
};

/* The short English name of a status ("ok", "cancelled", ...); never null. */
LUMISCOPE_API const char *lumiscope_status_name(int status);

/* Pixel layouts of a frame. Every layout is scanned through the same grey levels as RGB. A grey
   pixel v is scanned as the RGB pixel (v, v, v): in detector mode its grey level is v itself, as
   OpenCV's detector takes a grey image; the specified evaluation's own grey conversion gives v or
   one level less (13 becomes 12). */
enum {
  LUMISCOPE_PIXELS_RGB = 0,  /* 3 bytes: red, green, blue */
  LUMISCOPE_PIXELS_BGR = 1,  /* 3 bytes: blue, green, red (OpenCV's order) */
  LUMISCOPE_PIXELS_RGBA = 2, /* 4 bytes: red, green, blue, and one that is not read */
  LUMISCOPE_PIXELS_BGRA = 3, /* 4 bytes: blue, green, red, and one that is not read */
  LUMISCOPE_PIXELS_GREY = 4  /* 1 byte: the grey level */
};

/* A frame: width x height pixels in `format`, rows from the top, `stride` bytes from the start of
   one row to the next (0: the rows follow each other without gaps). */
typedef struct lumiscope_frame {
  uint32_t width;
  uint32_t height;
  const uint8_t *pixels;
  size_t stride;
  uint32_t format;
} lumiscope_frame;

/* Colour maps of the heatmap view. */
enum {
  LUMISCOPE_COLORMAP_PLASMA = 0, /* scan_image()'s */
  LUMISCOPE_COLORMAP_VIRIDIS = 1,
  LUMISCOPE_COLORMAP_NIPY_SPECTRAL = 2,
  LUMISCOPE_COLORMAP_BINARY = 3 /* grey ramp: level j is (j, j, j) */
};

/* Views, as bits of lumiscope_scan_options.views. Each costs only when asked for. */
enum {
  LUMISCOPE_VIEW_HEATMAP = 1 << 0,    /* result.heatmap: width x height x 3 bytes, RGB */
  LUMISCOPE_VIEW_LEVELS = 1 << 1,     /* result.levels: the heatmap's grey levels, 1 byte/pixel */
  LUMISCOPE_VIEW_DRAWING = 1 << 2,    /* result.drawing: the drawing before normalisation */
  LUMISCOPE_VIEW_WORK = 1 << 3,       /* result.work: weak classifiers evaluated per pixel */
  LUMISCOPE_VIEW_WINDOWS = 1 << 4,    /* result.passes[i].stages and .scores */
  LUMISCOPE_VIEW_DETECTIONS = 1 << 5, /* result.detections */
  LUMISCOPE_VIEW_STAGES = 1 << 6,     /* result.stages: stages passed per pixel, 4 bytes/pixel */
  LUMISCOPE_VIEW_ALL = (1 << 7) - 1
};

/*
 * Called during a scan with the window positions evaluated so far and the scan's total; a
 * non-zero answer cancels the scan (status LUMISCOPE_CANCELLED, no views). Called on the thread
 * that called lumiscope_scan() only, one call at a time: once per window size that has window
 * positions, or once after every band of rows of a large one (with several threads, as the
 * calling thread finishes bands); each call has more positions done than the one before.
 */
typedef int (*lumiscope_progress_fn)(void *user_data, uint64_t done, uint64_t total);

/*
 * Evaluation modes, as lumiscope_scan_options.mode.
 *
 * LUMISCOPE_MODE_SPECIFIED (the default) is scan_image()'s evaluation.
 *
 * LUMISCOPE_MODE_DETECTOR is OpenCV 4.6's own Haar evaluation, as
 * cv::CascadeClassifier::detectMultiScale runs it on one thread with scaleFactor
 * options.scale_factor, minSize min_size x min_size (0: (frame height / min_face_factor) squared)
 * and maxSize max_size x max_size (0: the frame), whatever sizes they are: when no scale's window
 * lies between them (min_size above max_size or above the frame, max_size below the model
 * window), the one scale whose window is nearest min_size is scanned, as OpenCV does. Its grey
 * levels, scales and resized images, each window normalised by its standard deviation, features
 * compared with their thresholds, stages ending a window early, windows 2 pixels apart below
 * scale 2 (and the next window skipped after one the first stage rejects), rectangles mapped back
 * and clipped as OpenCV does. It reads the
 * cascade file again the first time a handle scans in this mode (for what the loaded cascade does
 * not keep: float weights, tilted features, trees), in either layout: OpenCV's older one
 * (type_id "opencv-haar-classifier") is converted as OpenCV converts it (its stages' parent and
 * next are not read). With threads (or lumiscope_set_threads()) above 1 it shares the rows of
 * windows of all scales among that many threads, started as for the default mode; every view
 * is the same for every count, the detections in the same order (scale, row, column). With 1 it
 * runs on the calling thread alone and starts no thread. min_window and max_window are not used.
 * Its views:
 *   detections  the raw ones are detectMultiScale(..., minNeighbors=0)'s rectangles, each with
 *               neighbors 1; with min_neighbors, the windows grouped as detectMultiScale groups
 *               them (every accepted window, however many), then clipped, with neighbors the
 *               numDetections detectMultiScale2 reports. pass is the index of the scale.
 *   passes      one per scale: window_size is the window's width in frame pixels, scale OpenCV's
 *               factor, resampled_* the resized image. Window cell (x, y) is the window at
 *               (x * step, y * step) of the resized image, step 2 when scale < 2, else 1; a cell
 *               the detector steps over has stages LUMISCOPE_WINDOW_SKIPPED and score 0.0, and
 *               is not counted. A window the normalisation refuses (too little variance) has
 *               passed 0 stages with score 0.0. The score of an accepted window is the
 *               levelWeight detectMultiScale3(..., outputRejectLevels=true) reports for it.
 *   drawing     for every window evaluated, every node whose feature value is not below its
 *               threshold (in the stages first_stage <= s < end_stage) adds each of the
 *               feature's rectangle weights (truncated toward zero) to the frame pixels that
 *               rectangle covers at the window's scale: model coordinate u of the window at
 *               (x, y) is frame coordinate cvRound((x + u) * scale) (in float), a tilted
 *               rectangle is drawn as its upright bounding box, and the result is clipped to the
 *               frame. levels and heatmap are made from it as in the default mode. The drawing
 *               is made only for these three views: without them drawing_min and drawing_max
 *               are 0.
 *   work        for every window evaluated, the weak classifiers (trees) it evaluated, added to
 *               the frame pixels of its detection rectangle (clipped).
 */
enum { LUMISCOPE_MODE_SPECIFIED = 0, LUMISCOPE_MODE_DETECTOR = 1 };

/* A window cell detector mode steps over (lumiscope_pass.stages). */
#define LUMISCOPE_WINDOW_SKIPPED UINT32_MAX

/* The default min_face_factor of lumiscope_scan_options_init(), which the hosts share. */
#define LUMISCOPE_DEFAULT_MIN_FACE_FACTOR 12

/*
 * Each field says which mode reads it: both modes, the specified mode only
 * (LUMISCOPE_MODE_SPECIFIED) or detector mode only (LUMISCOPE_MODE_DETECTOR). A field of the
 * other mode is not used, but is still checked (min_window above max_window, a scale_factor not
 * above 1 are refused in either mode).
 */
typedef struct lumiscope_scan_options {
  /* sizeof(lumiscope_scan_options) as the caller knows it: fields beyond it keep their defaults. */
  size_t size;
  /* Both modes (in detector mode, the default min_size). The frame height divided by it is the
     first window size; 1 or more. Default LUMISCOPE_DEFAULT_MIN_FACE_FACTOR (scan_image() takes
     its own). */
  uint32_t min_face_factor;
  /* Both modes. LUMISCOPE_VIEW_* bits. Default LUMISCOPE_VIEW_HEATMAP. */
  uint32_t views;
  /* Both modes. LUMISCOPE_COLORMAP_*. Default LUMISCOPE_COLORMAP_PLASMA. */
  uint32_t colormap;
  /* Both modes. Only the firing features of stages first_stage <= s < end_stage are drawn
     (stages count from 0); every window still runs through every stage it reaches, so the
     windows, work and detections views do not change. Default 0 and UINT32_MAX: every stage. */
  uint32_t first_stage;
  uint32_t end_stage;
  /* Specified mode only. Only the window sizes s with min_window <= s <= max_window are scanned
     (the sizes themselves stay those of min_face_factor). Default 0 and UINT32_MAX: every size.
     Detector mode's window sizes are min_size and max_size. */
  uint32_t min_window;
  uint32_t max_window;
  /* Both modes. Threads this scan may use, the caller's included, capped at the processors
     available to the process; 0 (the default): lumiscope_set_threads()'s count. */
  uint32_t threads;
  /* Both modes. Detections grouped by OpenCV's neighbour rule (groupRectangles): a group of
     similar windows (edges within group_eps x their size) is kept when it has more than
     min_neighbors windows.
     Default 0: the raw accepted windows, as detectMultiScale(..., minNeighbors=0) gives them.
     group_eps default 0.2; it must be at least 0. In the default mode more than 50000 accepted
     windows are not grouped: the scan answers LUMISCOPE_ERROR_TOO_LARGE. Detector mode groups
     every accepted window, as detectMultiScale does (the time grows with the square of the
     windows that lie near each other). */
  uint32_t min_neighbors;
  double group_eps;
  /* Both modes. Optional progress callback and its first argument. */
  lumiscope_progress_fn progress;
  void *progress_user_data;
  /* Chooses the mode: LUMISCOPE_MODE_*. Default LUMISCOPE_MODE_SPECIFIED. */
  uint32_t mode;
  /* Detector mode only: the scale step, above 1 (default 1.2; an infinite one scans the first
     scale alone), and the smallest and largest window sizes in frame pixels (default 0: from
     min_face_factor, and the frame), in any order (see LUMISCOPE_MODE_DETECTOR). */
  double scale_factor;
  uint32_t min_size;
  uint32_t max_size;
} lumiscope_scan_options;

/* Sets every field to its default and size to `size`: pass sizeof of your struct, so that a
   library newer than your header writes only the fields you know. */
LUMISCOPE_API void lumiscope_scan_options_init(lumiscope_scan_options *options, size_t size);

/* One window size of a scan. */
typedef struct lumiscope_pass {
  uint32_t window_size; /* in frame pixels */
  double scale;         /* frame pixels per resampled pixel */
  uint32_t resampled_width, resampled_height;
  /* Window positions: x < columns, y < rows (0 x 0 when no window fits). */
  uint32_t columns, rows;
  /* With LUMISCOPE_VIEW_WINDOWS (else null and 0): per window position (x, y), at
     [y * columns + x], the number of stages the window passed (the cascade's stage count for an
     accepted window) and its score, the sum of the last stage evaluated on it (0.0 for a cascade
     without stages); and the pass's window counts and weak classifier evaluations. */
  const uint32_t *stages;
  const double *scores;
  uint32_t accepted, rejected;
  uint64_t weak_evaluations;
} lumiscope_pass;

/* An accepted window in frame pixels: the frame columns x .. x + width - 1 and rows y ..
   y + height - 1 that fold from its model window's pixels in the resampled image (as the drawing
   folds back), and the index of its pass. neighbors is the number of windows grouped into it
   (raw windows: 0 in the default mode, 1 in detector mode, as detectMultiScale2 counts them). */
typedef struct lumiscope_detection {
  uint32_t x, y, width, height;
  uint32_t pass;
  uint32_t neighbors;
} lumiscope_detection;

typedef struct lumiscope_scan_result {
  /* sizeof(lumiscope_scan_result) as the caller knows it; set it before the call. */
  size_t size;
  int status;        /* what lumiscope_scan() returned */
  char message[256]; /* "" on success, else what went wrong, NUL-terminated */
  uint32_t width, height;
  uint32_t stage_count; /* the cascade's stages */
  /* The frame's window counts (signed 32-bit, wrapping, as scan_image() logs them). */
  int32_t accepted, rejected;
  uint8_t *heatmap;                 /* LUMISCOPE_VIEW_HEATMAP */
  uint8_t *levels;                  /* LUMISCOPE_VIEW_LEVELS */
  int32_t *drawing;                 /* LUMISCOPE_VIEW_DRAWING: width x height values, row-major */
  int32_t drawing_min, drawing_max; /* always, on success */
  /* LUMISCOPE_VIEW_WORK: per pixel, the weak classifiers evaluated by the windows covering it.
     A window covers the frame pixels its model window's resampled pixels fold back to (as in
     lumiscope_detection) and adds there the weak classifiers it evaluated: those of the stages it
     passed and, when rejected, of the stage that rejected it. Summed over every window size. */
  uint64_t *work;
  size_t pass_count;
  lumiscope_pass *passes; /* always: the window sizes scanned, smallest first */
  size_t detection_count;
  lumiscope_detection *detections; /* LUMISCOPE_VIEW_DETECTIONS */
  void *internal;                  /* the library's; do not touch */
  /* Added after the first version, so that lumiscope_pass and lumiscope_detection can grow: the
     bytes from one element of passes (detections) to the next, sizeof of the struct as the
     library knows it, set by every lumiscope_scan(). Hosts step by them, and read only the
     fields their header knows, so that a newer library's larger elements read right:
       const lumiscope_pass *p = (const lumiscope_pass *)((const char *)result.passes +
                                                          k * result.pass_size);
     A library older than these fields leaves them as the caller set them (0 after
     `result = {sizeof result}`): its elements are then of this header's sizes. A caller whose
     size ends before them gets nothing written past its size. */
  size_t pass_size;
  size_t detection_size;
  /* LUMISCOPE_VIEW_STAGES: per pixel (width x height, row-major), the most stages passed by a
     window of the smallest window size scanned (passes[0]) that covers it, 0 where none does. A
     window covers the pixels its model window folds back to, as in the work view; in detector
     mode, its rectangle in the frame, placed as its detection would be, and the cells the
     detector steps over are no windows. Set only when size reaches this field. */
  uint32_t *stages;
} lumiscope_scan_result;

/*
 * Scans `frame` with the cascade of `classifier` as the options say (null options: the defaults)
 * and fills `result`, whose size field the caller sets. Returns LUMISCOPE_OK or another status,
 * which is also in result->status with a message in result->message; on failure or cancellation
 * no view is given (every pointer null). Safe to call from several threads at once, on one handle
 * or several. Release the result with lumiscope_scan_result_free(), also after a failure.
 */
LUMISCOPE_API int lumiscope_scan(const HaarClassifier *classifier, const lumiscope_frame *frame,
                                 const lumiscope_scan_options *options,
                                 lumiscope_scan_result *result);

/* Releases what a result holds and sets its pointers to null; null is accepted. */
LUMISCOPE_API void lumiscope_scan_result_free(lumiscope_scan_result *result);

/*
 * The colours of a colour map as the heatmap view uses them: table[3 * j], table[3 * j + 1],
 * table[3 * j + 2] are the red, green and blue of grey level j (0 .. 255), for hosts that colour
 * levels of their own (a fixed range over a video, a colour bar). Returns LUMISCOPE_OK, or
 * LUMISCOPE_ERROR_ARGUMENT for an unknown colour map or a null table.
 */
LUMISCOPE_API int lumiscope_colormap_table(uint32_t colormap, uint8_t table[768]);

/* --- Pictures of a result ---------------------------------------------------------------- */

/* What lumiscope_render() shows (lumiscope_render_options.view). Level j of a view is coloured
   with the colour map's colour j (lumiscope_colormap_table()). */
enum {
  /* The heatmap: the drawing's grey levels (levels, else the drawing itself, else the heatmap as
     it was scanned) in the colour map; over a given range, the drawing as LUMISCOPE_RENDER_DRAWING
     colours it. Without a range it is scan_image()'s heatmap in that colour map, byte for byte. */
  LUMISCOPE_RENDER_HEATMAP = 0,
  /* The heatmap's grey levels as grey (the colour map is not used). */
  LUMISCOPE_RENDER_LEVELS = 1,
  /* The drawing over its range (default: drawing_min .. drawing_max) in the library's 256 levels:
     level (v - min) / ceil((max - min) / 256) (divisor 1 when that is not above 1), values held
     to the range: the same picture as the heatmap. */
  LUMISCOPE_RENDER_DRAWING = 2,
  /* The work over its range (default: 0 .. the frame's most): level 255 * (v - min) / (max - min),
     rounded down, 0 when the range is one value. */
  LUMISCOPE_RENDER_WORK = 3,
  /* The stages plane over its range (default: 0 .. stage_count), linear as the work. */
  LUMISCOPE_RENDER_STAGES = 4,
  /* The frame (black without one) with every detection outlined inside its rectangle. */
  LUMISCOPE_RENDER_DETECTIONS = 5
};

/* lumiscope_render_options.box_color: the colour map's brightest colour (its level 255). */
#define LUMISCOPE_RENDER_BOX_COLORMAP UINT32_MAX

typedef struct lumiscope_render_options {
  /* sizeof(lumiscope_render_options) as the caller knows it: fields beyond it keep their
     defaults. */
  size_t size;
  uint32_t view;     /* LUMISCOPE_RENDER_*. Default LUMISCOPE_RENDER_HEATMAP. */
  uint32_t colormap; /* LUMISCOPE_COLORMAP_*. Default LUMISCOPE_COLORMAP_PLASMA. */
  /* Non-zero: the view's colours span range_min .. range_max (a range shared by the frames of a
     video) instead of the frame's own; range_min must not be above range_max. Default 0. */
  uint32_t use_range;
  int64_t range_min, range_max;
  /* The view's weight over the frame, 0 (the frame) .. 1 (the view alone, the default), as
     OpenCV's addWeighted(frame, 1 - overlay, view, overlay, 0) blends 8-bit pixels: with the
     float weights a = (float)(1 - overlay) and b = (float)overlay, each byte is
     fmaf(frame, a, view * b) (the product view * b rounded to float, then one rounding), rounded
     to the nearest integer (ties to even) and held to 0 .. 255. Without a frame the view is shown
     alone. */
  double overlay;
  /* Detections: the outline's width in pixels (0, the default: one per 240 pixels of the frame's
     shorter side, at least one), held to the box, and its colour as 0xRRGGBB, or the default
     LUMISCOPE_RENDER_BOX_COLORMAP. */
  uint32_t box_thickness;
  uint32_t box_color;
  /* The layout of out: LUMISCOPE_PIXELS_RGB (the default), _BGR, _RGBA or _BGRA, and its bytes
     from one row to the next (0: rows without gaps). The fourth byte of a 4-byte pixel is the
     frame's own fourth byte when the frame has one, else 255. */
  uint32_t format;
  size_t stride;
} lumiscope_render_options;

/* Sets every field to its default and size to `size` (pass sizeof of your struct). */
LUMISCOPE_API void lumiscope_render_options_init(lumiscope_render_options *options, size_t size);

/*
 * Draws a successful result's view, as the options say (null options: the defaults), into out
 * (result->height rows in options->format). `frame`, for the overlay and the detections, may be
 * null; else it must have the result's width and height (any pixel layout). out may be the
 * frame's own pixels when its layout and stride are the frame's. Returns LUMISCOPE_OK, or
 * LUMISCOPE_ERROR_ARGUMENT (out untouched) for a null result or out, a failed result, a result
 * without the view's values (e.g. no work for LUMISCOPE_RENDER_WORK), or an option or frame out of
 * range. Needs no handle; the result is only read.
 */
LUMISCOPE_API int lumiscope_render(const lumiscope_scan_result *result,
                                   const lumiscope_frame *frame,
                                   const lumiscope_render_options *options, uint8_t *out);

/* --- What a loaded cascade holds ---------------------------------------------------------- */

/* The layout a cascade file was read in (lumiscope_cascade_info.layout). */
enum {
  LUMISCOPE_LAYOUT_TRAINER = 0, /* opencv_traincascade's: stageParams, featureParams, features */
  LUMISCOPE_LAYOUT_OLDER = 1    /* OpenCV's older one: size, stages of trees */
};

typedef struct lumiscope_cascade_info {
  /* sizeof(lumiscope_cascade_info) as the caller knows it; set it before the call. */
  size_t size;
  uint32_t window_width, window_height; /* the model window, in pixels */
  uint32_t stage_count;
  uint32_t layout;        /* LUMISCOPE_LAYOUT_* */
  uint64_t weak_count;    /* weak classifiers in all stages */
  uint64_t feature_count; /* features of the cascade's feature list */
  /* Features the file marks tilted (turned 45 degrees: a "tilted" other than 0 in either layout).
     The default mode (scan_image()'s evaluation) does not read the mark: it evaluates and draws
     these features upright. Detector mode evaluates them tilted, as OpenCV does. */
  uint64_t tilted_count;
} lumiscope_cascade_info;

/*
 * Describes the cascade of a handle from any of the loads (classifier_new() included): fills the
 * fields of *info that its size covers. Returns LUMISCOPE_OK, or LUMISCOPE_ERROR_ARGUMENT for a
 * null, unknown or freed handle, a null info or a size below sizeof(size_t).
 */
LUMISCOPE_API int lumiscope_classifier_info(const HaarClassifier *classifier,
                                            lumiscope_cascade_info *info);

/* --- The whole model of a loaded cascade --------------------------------------------------- */

/* The cascade as OpenCV reads its file, in either layout: reals as double, integers rounded to
   the nearest. Arrays are read with their element sizes (`stage_size` and the like in
   lumiscope_cascade_description), so that elements can grow fields:
     const lumiscope_cascade_stage *s = (const void *)((const char *)d->stages + k * d->stage_size);
 */
typedef struct lumiscope_cascade_rect {
  int32_t x, y, width, height; /* in model-window pixels; a tilted one runs along the diagonals */
  double weight;
} lumiscope_cascade_rect;

typedef struct lumiscope_cascade_feature {
  const lumiscope_cascade_rect *rects;
  uint32_t rect_count;
  uint32_t tilted; /* 1 for a feature the file marks tilted (turned 45 degrees), else 0 */
} lumiscope_cascade_feature;

/* A node of a weak classifier's tree: values below the threshold go left. A child above 0 is a
   node of the same tree; 0 or below names the tree's leaf -child. */
typedef struct lumiscope_cascade_node {
  int32_t left, right;
  int32_t feature; /* an index into lumiscope_cascade_description.features */
  double threshold;
} lumiscope_cascade_node;

typedef struct lumiscope_cascade_weak {
  const lumiscope_cascade_node *nodes; /* the root first; a stump has one */
  uint32_t node_count;
  uint32_t leaf_count;
  const double *leaves;
} lumiscope_cascade_weak;

typedef struct lumiscope_cascade_stage {
  double threshold; /* as the file gives it */
  const lumiscope_cascade_weak *weak;
  uint32_t weak_count;
} lumiscope_cascade_stage;

typedef struct lumiscope_cascade_description {
  size_t size;                          /* sizeof(lumiscope_cascade_description) of the library */
  uint32_t layout;                      /* LUMISCOPE_LAYOUT_* */
  uint32_t window_width, window_height; /* the model window, in pixels */
  uint32_t stage_count;
  const lumiscope_cascade_stage *stages;
  uint64_t feature_count; /* the feature list; the older layout's are its nodes' features */
  const lumiscope_cascade_feature *features;
  /* The sizes of the arrays' elements in this library. */
  size_t stage_size, weak_size, node_size, feature_size, rect_size;
} lumiscope_cascade_description;

/*
 * The whole model of the cascade of a handle from any of the loads, read once when it was
 * loaded: *description receives a description that stays valid until
 * lumiscope_cascade_description_free(), the handle's life notwithstanding. Returns LUMISCOPE_OK;
 * LUMISCOPE_ERROR_ARGUMENT for a null, unknown or freed handle or a null description;
 * LUMISCOPE_ERROR_CASCADE, with *description null and the reason in error_buffer (may be null),
 * when OpenCV's reading of the file cannot read all of it (detector mode then refuses it too).
 */
LUMISCOPE_API int lumiscope_classifier_describe(const HaarClassifier *classifier,
                                                lumiscope_cascade_description **description,
                                                char *error_buffer, size_t error_buffer_size);
/* Frees a description; null is allowed. */
LUMISCOPE_API void lumiscope_cascade_description_free(lumiscope_cascade_description *description);

#ifdef __cplusplus
}
#endif

#endif /* LUMISCOPE_H */
