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
 * Loads a cascade like classifier_new(), but returns null instead of ending the process, with a
 * one-line message in error_buffer (truncated to error_buffer_size - 1 bytes, NUL-terminated).
 * Also refuses cascades that could not be scanned: a rectangle reaching outside the model
 * window, or a weak classifier with fewer than two leaf values. Prints nothing.
 */
LUMISCOPE_API HaarClassifier *lumiscope_classifier_load(const char *path, char *error_buffer,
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
 * available to the process. With more than one, a call shares the bands of its passes among that
 * many threads, which are started the first time they are needed and kept; calls made at once
 * from several host threads share the same threads. The heatmap and the log records (but for
 * their times) are the same for every count. Applies to the calls that start after it; returns
 * the count now in effect.
 */
LUMISCOPE_API unsigned lumiscope_set_threads(unsigned threads);

#ifdef __cplusplus
}
#endif

#endif /* LUMISCOPE_H */
