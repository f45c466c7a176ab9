/*
 * A minimal host of the library, in plain C: loads liblumiscope.so with dlopen and calls its
 * exports through the public header's types, as a video-grabbing program would.
 *
 *   host LIBRARY test X
 *   host LIBRARY version            (prints lumiscope_version() and lumiscope_version_string())
 *   host LIBRARY load PATH | load-null
 *   host LIBRARY scan CASCADE IN.ppm OUT.ppm MIN_FACE_FACTOR DEBUG [options]
 *        options: --width W --height H  (override the frame size passed to scan_image)
 *                 --length N            (override the length passed)
 *                 --repeat N            (scan N times, writing the last result)
 *                 --null-input | --null-buffer | --null-haar
 *                 --in-place            (input and output in one buffer)
 *                 --guard N             (N extra output bytes set to 0xAB, checked afterwards)
 *                 --debug-pattern 1011  (one call per character, debug set where it is 1)
 *                 --log LEVEL           (install a logger printing "log LEVEL TARGET MESSAGE")
 *                 --threads N           (N threads at once, each making the calls above on one
 *                                        handle with its own output buffer; thread 0's is written)
 */
#include <dlfcn.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lumiscope.h"

typedef int32_t (*test_fn)(int32_t);
typedef HaarClassifier *(*classifier_new_fn)(const char *);
typedef void (*set_logger_fn)(lumiscope_log_fn, void *, int);
typedef void (*scan_image_fn)(const HaarClassifier *, uint64_t, uint64_t, const uint8_t *,
                              uint8_t *, uint64_t, uint64_t, uint8_t);

static void *symbol(void *library, const char *name) {
  void *address = dlsym(library, name);
  if (!address) {
    fprintf(stderr, "host: no symbol %s\n", name);
    exit(3);
  }
  return address;
}

/* One thread of --threads: the same calls as the single-threaded loop, into its own buffer. */
struct scan_thread {
  scan_image_fn scan_image;
  const HaarClassifier *handle;
  uint64_t width, height, length, min_face_factor;
  const uint8_t *input;
  uint8_t *output;
  int repeat;
  uint8_t debug;
  const char *debug_pattern;
};

static void *run_scan_thread(void *argument) {
  struct scan_thread *t = argument;
  for (int r = 0; r < t->repeat; ++r) {
    uint8_t debug_now = t->debug_pattern ? (uint8_t)(t->debug_pattern[r] == '1') : t->debug;
    t->scan_image(t->handle, t->width, t->height, t->input, t->output, t->length,
                  t->min_face_factor, debug_now);
  }
  return NULL;
}

static void print_record(void *user_data, int level, const char *target, const char *message) {
  (void)user_data;
  printf("log %d %s %s\n", level, target, message);
  fflush(stdout);
}

/* Reads a binary PPM (P6, maxval 255). */
static uint8_t *read_ppm(const char *path, unsigned *width, unsigned *height) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned maxval = 0;
  if (fscanf(f, "P6 %u %u %u", width, height, &maxval) != 3 || maxval != 255 || fgetc(f) == EOF) {
    fclose(f);
    return NULL;
  }
  size_t size = (size_t)*width * *height * 3;
  uint8_t *pixels = malloc(size ? size : 1);
  if (fread(pixels, 1, size, f) != size) {
    free(pixels);
    pixels = NULL;
  }
  fclose(f);
  return pixels;
}

static int write_ppm(const char *path, const uint8_t *pixels, unsigned width, unsigned height) {
  FILE *f = fopen(path, "wb");
  if (!f) return 0;
  fprintf(f, "P6\n%u %u\n255\n", width, height);
  size_t size = (size_t)width * height * 3;
  int ok = fwrite(pixels, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: host LIBRARY COMMAND ...\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 3;
  }
  const char *command = argv[2];
  if (strcmp(command, "test") == 0 && argc == 4) {
    test_fn test = (test_fn)symbol(library, "test");
    printf("%" PRId32 "\n", test((int32_t)strtol(argv[3], NULL, 10)));
    return 0;
  }
  if (strcmp(command, "version") == 0 && argc == 3) {
    unsigned (*version)(void) = (unsigned (*)(void))symbol(library, "lumiscope_version");
    const char *(*version_string)(void) =
        (const char *(*)(void))symbol(library, "lumiscope_version_string");
    printf("%u %s\n", version(), version_string());
    return 0;
  }
  classifier_new_fn classifier_new = (classifier_new_fn)symbol(library, "classifier_new");
  if (strcmp(command, "load-null") == 0) {
    classifier_new(NULL);
    return 0;
  }
  if (strcmp(command, "threads-then-unload") == 0 && argc == 4) {
    /* A scan on several library threads, then the library closed while its threads live on. */
    unsigned (*set_threads)(unsigned) =
        (unsigned (*)(unsigned))symbol(library, "lumiscope_set_threads");
    scan_image_fn scan_image = (scan_image_fn)symbol(library, "scan_image");
    void (*release)(HaarClassifier *) =
        (void (*)(HaarClassifier *))symbol(library, "lumiscope_classifier_free");
    HaarClassifier *handle = classifier_new(argv[3]);
    set_threads(4);
    enum { W = 320, H = 240 };
    static uint8_t frame[W * H * 3], heatmap[W * H * 3];
    for (size_t i = 0; i < sizeof frame; ++i) frame[i] = (uint8_t)(i * 2654435761u >> 24);
    scan_image(handle, W, H, frame, heatmap, sizeof frame, 12, 0);
    release(handle);
    dlclose(library);
    usleep(200000);
    printf("unloaded\n");
    return 0;
  }
  if (strcmp(command, "load") == 0 && argc == 4) {
    HaarClassifier *handle = classifier_new(argv[3]);
    printf("handle %s\n", handle ? "ok" : "null");
    return 0;
  }
  if (strcmp(command, "scan") == 0 && argc >= 8) {
    scan_image_fn scan_image = (scan_image_fn)symbol(library, "scan_image");
    unsigned width = 0, height = 0;
    uint8_t *frame = read_ppm(argv[4], &width, &height);
    if (!frame) {
      fprintf(stderr, "host: cannot read %s\n", argv[4]);
      return 3;
    }
    uint64_t min_face_factor = strtoull(argv[6], NULL, 10);
    uint8_t debug = (uint8_t)atoi(argv[7]);
    uint64_t pass_width = width, pass_height = height;
    uint64_t length = (uint64_t)width * height * 3;
    int repeat = 1, in_place = 0, null_input = 0, null_buffer = 0, null_haar = 0, threads = 1;
    size_t guard = 0;
    const char *debug_pattern = NULL;
    for (int i = 8; i < argc; ++i) {
      if (strcmp(argv[i], "--width") == 0 && i + 1 < argc)
        pass_width = strtoull(argv[++i], NULL, 10);
      else if (strcmp(argv[i], "--height") == 0 && i + 1 < argc)
        pass_height = strtoull(argv[++i], NULL, 10);
      else if (strcmp(argv[i], "--length") == 0 && i + 1 < argc)
        length = strtoull(argv[++i], NULL, 10);
      else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
        repeat = atoi(argv[++i]);
      else if (strcmp(argv[i], "--guard") == 0 && i + 1 < argc)
        guard = strtoull(argv[++i], NULL, 10);
      else if (strcmp(argv[i], "--debug-pattern") == 0 && i + 1 < argc)
        debug_pattern = argv[++i];
      else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
        threads = atoi(argv[++i]);
      else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
        set_logger_fn set_logger = (set_logger_fn)symbol(library, "lumiscope_set_logger");
        set_logger(print_record, NULL, atoi(argv[++i]));
      } else if (strcmp(argv[i], "--in-place") == 0)
        in_place = 1;
      else if (strcmp(argv[i], "--null-input") == 0)
        null_input = 1;
      else if (strcmp(argv[i], "--null-buffer") == 0)
        null_buffer = 1;
      else if (strcmp(argv[i], "--null-haar") == 0)
        null_haar = 1;
      else {
        fprintf(stderr, "host: unknown option %s\n", argv[i]);
        return 2;
      }
    }
    HaarClassifier *handle = classifier_new(argv[3]);
    size_t frame_size = (size_t)width * height * 3;
    /* Input and output are as long as `length` says (at least the frame), plus the guard. A
     * length far beyond the frame is not backed by memory: it serves to show that the library
     * refuses sizes before reading. */
    size_t size =
        (length > frame_size && length - frame_size <= (1u << 20) ? length : frame_size) + guard;
    uint8_t *input = calloc(size ? size : 1, 1);
    memcpy(input, frame, frame_size);
    uint8_t *output = in_place ? input : malloc(size ? size : 1);
    if (!in_place) memset(output, 0xAB, size);
    for (size_t i = frame_size; i < size; ++i) output[i] = 0xAB;
    if (debug_pattern) repeat = (int)strlen(debug_pattern);
    if (threads > 1) {
      if (in_place || threads > 64) {
        fprintf(stderr, "host: --threads takes 2 to 64 threads and no --in-place\n");
        return 2;
      }
      pthread_t ids[64];
      struct scan_thread work[64];
      for (int t = 0; t < threads; ++t) {
        uint8_t *own = t == 0 ? output : malloc(size ? size : 1);
        if (t > 0) memcpy(own, output, size);
        work[t] = (struct scan_thread){scan_image,
                                       null_haar ? NULL : handle,
                                       pass_width,
                                       pass_height,
                                       length,
                                       min_face_factor,
                                       null_input ? NULL : input,
                                       null_buffer ? NULL : own,
                                       repeat,
                                       debug,
                                       debug_pattern};
      }
      for (int t = 0; t < threads; ++t) {
        if (pthread_create(&ids[t], NULL, run_scan_thread, &work[t]) != 0) {
          fprintf(stderr, "host: cannot start a thread\n");
          return 3;
        }
      }
      for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
      for (int t = 1; t < threads; ++t) {
        if (!null_buffer && memcmp(work[t].output, output, size) != 0) {
          fprintf(stderr, "host: thread %d's output differs from thread 0's\n", t);
          return 4;
        }
        free(work[t].output);
      }
      repeat = 0;
    }
    for (int r = 0; r < repeat; ++r) {
      if (in_place && r > 0) memcpy(input, frame, frame_size);
      uint8_t debug_now = debug_pattern ? (uint8_t)(debug_pattern[r] == '1') : debug;
      scan_image(null_haar ? NULL : handle, pass_width, pass_height, null_input ? NULL : input,
                 null_buffer ? NULL : output, length, min_face_factor, debug_now);
    }
    for (size_t i = frame_size; i < size; ++i) {
      if (output[i] != 0xAB) {
        fprintf(stderr, "host: output byte %zu beyond the frame was written\n", i);
        return 4;
      }
    }
    if (!write_ppm(argv[5], output, width, height)) {
      fprintf(stderr, "host: cannot write %s\n", argv[5]);
      return 3;
    }
    printf("scanned %ux%u\n", width, height);
    return 0;
  }
  fprintf(stderr, "host: bad command\n");
  return 2;
}
