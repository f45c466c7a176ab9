/*
 * A native host of lumiscope_scan for the WebAssembly module's tests (web/test/), which compare
 * the module's answers with this build's:
 *
 *   scan_host load FILE
 *       loads FILE's bytes with lumiscope_classifier_load_buffer and prints "loaded" or
 *       "refused MESSAGE"
 *   scan_host scan CASCADE FRAME.ppm OUT MODE MIN_FACE_FACTOR THREADS
 *       loads CASCADE's bytes as "load" does, scans the frame (MODE "specified" or "detector")
 *       for the heatmap, levels, drawing and detections views; writes OUT.heatmap, OUT.levels and
 *       OUT.drawing (the views' bytes as the library gives them) and prints the counts, the
 *       drawing's range and the detections
 *   scan_host scan CASCADE FRAME.ppm OUT MODE MIN_FACE_FACTOR THREADS all
 *       also the work, stages and windows views: writes OUT.work, OUT.stages and OUT.windows
 *       (each pass's stages, then its scores, passes smallest first)
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumiscope.h"

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *file = fopen(path, "rb");
  if (!file) return NULL;
  unsigned char *data = NULL;
  size_t used = 0, capacity = 0;
  for (;;) {
    if (used == capacity) {
      capacity = capacity ? capacity * 2 : 65536;
      unsigned char *grown = realloc(data, capacity);
      if (!grown) break;
      data = grown;
    }
    const size_t got = fread(data + used, 1, capacity - used, file);
    if (got == 0) break;
    used += got;
  }
  fclose(file);
  *size = used;
  return data;
}

static int write_file(const char *prefix, const char *suffix, const void *data, size_t size) {
  char path[4096];
  snprintf(path, sizeof path, "%s.%s", prefix, suffix);
  FILE *file = fopen(path, "wb");
  if (!file) return 0;
  const int written = fwrite(data, 1, size, file) == size;
  return fclose(file) == 0 && written;
}

/* A binary PPM (P6, maxval 255) with single spaces or newlines between its header fields. */
static unsigned char *read_ppm(const char *path, unsigned *width, unsigned *height) {
  size_t size = 0;
  unsigned char *data = read_file(path, &size);
  unsigned maxval = 0;
  int header = 0;
  if (!data || sscanf((const char *)data, "P6 %u %u %u%n", width, height, &maxval, &header) != 3 ||
      maxval != 255 || (size_t)header + 1 + (size_t)*width * *height * 3 > size) {
    free(data);
    return NULL;
  }
  memmove(data, data + header + 1, (size_t)*width * *height * 3);
  return data;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "load") == 0) {
    size_t size = 0;
    unsigned char *text = read_file(argv[2], &size);
    if (!text) return 3;
    char message[1024];
    HaarClassifier *handle =
        lumiscope_classifier_load_buffer((const char *)text, size, message, sizeof message);
    if (handle) {
      printf("loaded\n");
    } else {
      printf("refused %s\n", message);
    }
    lumiscope_classifier_free(handle);
    free(text);
    return 0;
  }
  if ((argc == 8 || (argc == 9 && strcmp(argv[8], "all") == 0)) && strcmp(argv[1], "scan") == 0) {
    const int all = argc == 9;
    char message[1024];
    size_t size = 0;
    unsigned char *text = read_file(argv[2], &size);
    if (!text) {
      fprintf(stderr, "scan_host: cannot read %s\n", argv[2]);
      return 3;
    }
    /* From its bytes, as the WebAssembly module loads: no path in the messages. */
    HaarClassifier *handle =
        lumiscope_classifier_load_buffer((const char *)text, size, message, sizeof message);
    free(text);
    if (!handle) {
      fprintf(stderr, "scan_host: %s\n", message);
      return 3;
    }
    unsigned width = 0, height = 0;
    unsigned char *pixels = read_ppm(argv[3], &width, &height);
    if (!pixels) {
      fprintf(stderr, "scan_host: cannot read %s\n", argv[3]);
      return 3;
    }
    lumiscope_scan_options options;
    lumiscope_scan_options_init(&options, sizeof options);
    options.views = LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_LEVELS | LUMISCOPE_VIEW_DRAWING |
                    LUMISCOPE_VIEW_DETECTIONS;
    if (all) options.views |= LUMISCOPE_VIEW_WORK | LUMISCOPE_VIEW_STAGES | LUMISCOPE_VIEW_WINDOWS;
    options.mode =
        strcmp(argv[5], "detector") == 0 ? LUMISCOPE_MODE_DETECTOR : LUMISCOPE_MODE_SPECIFIED;
    options.min_face_factor = (uint32_t)strtoul(argv[6], NULL, 10);
    options.threads = (uint32_t)strtoul(argv[7], NULL, 10);
    const lumiscope_frame frame = {width, height, pixels, 0, LUMISCOPE_PIXELS_RGB};
    lumiscope_scan_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    if (lumiscope_scan(handle, &frame, &options, &result) != LUMISCOPE_OK) {
      fprintf(stderr, "scan_host: %s\n", result.message);
      return 4;
    }
    const size_t count = (size_t)width * height;
    if (!write_file(argv[4], "heatmap", result.heatmap, count * 3) ||
        !write_file(argv[4], "levels", result.levels, count) ||
        !write_file(argv[4], "drawing", result.drawing, count * sizeof(int32_t))) {
      fprintf(stderr, "scan_host: cannot write %s.*\n", argv[4]);
      return 3;
    }
    if (all) {
      char path[4096];
      snprintf(path, sizeof path, "%s.windows", argv[4]);
      FILE *windows = fopen(path, "wb");
      int written = windows != NULL;
      for (size_t k = 0; written && k < result.pass_count; ++k) {
        const lumiscope_pass *p =
            (const lumiscope_pass *)((const char *)result.passes + k * result.pass_size);
        const size_t cells = (size_t)p->columns * p->rows;
        written = fwrite(p->stages, sizeof *p->stages, cells, windows) == cells &&
                  fwrite(p->scores, sizeof *p->scores, cells, windows) == cells;
      }
      if (windows && fclose(windows) != 0) written = 0;
      if (!written || !write_file(argv[4], "work", result.work, count * sizeof(uint64_t)) ||
          !write_file(argv[4], "stages", result.stages, count * sizeof(uint32_t))) {
        fprintf(stderr, "scan_host: cannot write %s.*\n", argv[4]);
        return 3;
      }
    }
    printf("windows %d %d\n", (int)result.accepted, (int)result.rejected);
    printf("drawing %d %d\n", (int)result.drawing_min, (int)result.drawing_max);
    printf("passes %zu\n", result.pass_count);
    printf("detections %zu\n", result.detection_count);
    for (size_t i = 0; i < result.detection_count; ++i) {
      const lumiscope_detection *d = (const lumiscope_detection *)((const char *)result.detections +
                                                                   i * result.detection_size);
      printf("%u %u %u %u %u %u\n", d->x, d->y, d->width, d->height, d->pass, d->neighbors);
    }
    lumiscope_scan_result_free(&result);
    lumiscope_classifier_free(handle);
    free(pixels);
    return 0;
  }
  fprintf(stderr,
          "usage: scan_host load FILE | scan CASCADE FRAME.ppm OUT MODE FACTOR THREADS [all]\n");
  return 2;
}
