// The lumiscope frei0r filter: every RGBA8888 frame becomes its heatmap, blended over the frame.
//
// Parameters, in this order (FFmpeg: -vf frei0r=lumiscope:FACTOR|OVERLAY|MAP|CASCADE|THREADS|MODE):
//   0 "min face factor"  double: the factor itself (frame height / factor is the smallest window),
//                        rounded, 1 at least; default 12
//   1 "overlay"          double, 0 (the frame) .. 1 (the heatmap alone); default 1
//   2 "colormap"         string: plasma, viridis, nipy-spectral (or nipy_spectral) or binary;
//                        default plasma
//   3 "cascade"          string: path of the cascade; default Debian's frontalface_default
//   4 "threads"          double: threads of one frame's scan, 0 (the default) = every core
//   5 "mode"             string: specified (the library's own evaluation, the default) or
//                        detector (OpenCV's detector's evaluation of the cascade)
// The fourth byte of every pixel is copied from the input. frei0r gives a filter no way to report
// an error: a cascade that cannot be loaded, an unknown colour map or mode, or a failed scan is
// said once on standard error, and the frames pass through unchanged until it is put right.
// A cascade with tilted features is said once on standard error too, at its first frame in the
// specified mode, which draws and evaluates them upright (mode detector: as OpenCV does).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "live.h"

// frei0r.h declares its entry points without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

namespace {

constexpr const char *kDefaultCascade =
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

enum Param { kFactor, kOverlay, kColormap, kCascade, kThreads, kMode, kParamCount };

struct Instance {
  unsigned width = 0, height = 0;
  double factor = LIVE_DEFAULT_MIN_FACE_FACTOR;
  double overlay = 1.0;
  std::string colormap = "plasma";
  std::string cascade = kDefaultCascade;
  double threads = 0.0;
  std::string mode = "specified";

  HaarClassifier *classifier = nullptr;
  std::string loaded;    // the cascade path `classifier` was loaded from
  std::string reported;  // the last error said, so that each is said once
  // Said of the loaded cascade's tilted features at its first frame in the specified mode, then
  // empty; empty from the start for a cascade without them.
  std::string tilted_notice;

  ~Instance() { lumiscope_classifier_free(classifier); }

  void report(const std::string &error) {
    if (error == reported) return;
    reported = error;
    std::fprintf(stderr, "lumiscope frei0r: %s; frames pass through unchanged\n", error.c_str());
  }

  // The classifier of the current path, loaded when the path has changed; null on failure.
  const HaarClassifier *current() {
    if (classifier && loaded == cascade) return classifier;
    char message[512];
    HaarClassifier *next = lumiscope_classifier_load(cascade.c_str(), message, sizeof message);
    if (!next) {
      report("cannot load cascade " + cascade + ": " + message);
      return nullptr;
    }
    lumiscope_classifier_free(classifier);
    classifier = next;
    loaded = cascade;
    char notice[1024];
    tilted_notice.clear();
    if (live_tilted_notice(classifier, cascade.c_str(), "mode detector", notice, sizeof notice))
      tilted_notice = notice;
    return classifier;
  }

  void update(const uint32_t *in, uint32_t *out) {
    const auto *src = reinterpret_cast<const uint8_t *>(in);
    auto *dst = reinterpret_cast<uint8_t *>(out);
    const std::size_t stride = std::size_t{width} * 4;
    const int map = live_colormap_from_name(colormap.c_str());
    const int evaluation = mode == "specified"  ? LUMISCOPE_MODE_SPECIFIED
                           : mode == "detector" ? LUMISCOPE_MODE_DETECTOR
                                                : -1;
    const HaarClassifier *haar = current();
    if (map < 0) report("unknown colour map \"" + colormap + "\"");
    if (evaluation < 0) report("unknown mode \"" + mode + "\" (specified or detector)");
    if (map >= 0 && evaluation >= 0 && haar) {
      live_settings settings;
      live_settings_init(&settings);
      settings.min_face_factor = static_cast<uint32_t>(std::clamp(factor, 1.0, 1e6) + 0.5);
      settings.overlay = overlay;
      settings.colormap = static_cast<uint32_t>(map);
      settings.threads = static_cast<uint32_t>(std::clamp(threads, 0.0, 1024.0) + 0.5);
      settings.mode = static_cast<uint32_t>(evaluation);
      char message[256];
      const int status = live_process(haar, &settings, width, height, LIVE_PIXELS_RGBA, src, stride,
                                      dst, stride, message, sizeof message);
      if (status == LUMISCOPE_OK) {
        if (evaluation == LUMISCOPE_MODE_SPECIFIED && !tilted_notice.empty()) {
          std::fprintf(stderr, "lumiscope frei0r: %s\n", tilted_notice.c_str());
          tilted_notice.clear();
        }
        return;
      }
      report(std::string("scan failed: ") + message);
    }
    if (dst != src) std::memcpy(dst, src, stride * height);
  }
};

}  // namespace

extern "C" {

int f0r_init(void) { return 1; }

void f0r_deinit(void) {}

void f0r_get_plugin_info(f0r_plugin_info_t *info) {
  info->name = "lumiscope";
  info->author = "The lumiscope developers (MIT licence)";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = LUMISCOPE_VERSION_MAJOR;
  info->minor_version = LUMISCOPE_VERSION_MINOR;
  info->num_params = kParamCount;
  info->explanation = "Heatmap of where a Haar cascade spends its work on each frame";
}

void f0r_get_param_info(f0r_param_info_t *info, int index) {
  switch (index) {
    case kFactor:
      info->name = "min face factor";
      info->type = F0R_PARAM_DOUBLE;
      info->explanation =
          "Frame height / factor is the smallest window (the factor itself, 1 or "
          "more; default 12)";
      break;
    case kOverlay:
      info->name = "overlay";
      info->type = F0R_PARAM_DOUBLE;
      info->explanation = "Blend of the heatmap over the frame: 0 the frame, 1 the heatmap alone";
      break;
    case kColormap:
      info->name = "colormap";
      info->type = F0R_PARAM_STRING;
      info->explanation = "plasma, viridis, nipy-spectral (or nipy_spectral) or binary";
      break;
    case kCascade:
      info->name = "cascade";
      info->type = F0R_PARAM_STRING;
      info->explanation = "Path of the Haar cascade (OpenCV cascade-trainer XML)";
      break;
    case kThreads:
      info->name = "threads";
      info->type = F0R_PARAM_DOUBLE;
      info->explanation = "Threads scanning one frame; 0 is every core";
      break;
    case kMode:
      info->name = "mode";
      info->type = F0R_PARAM_STRING;
      info->explanation =
          "specified (the library's evaluation) or detector (OpenCV's detector's evaluation)";
      break;
    default:
      break;
  }
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  auto *instance = new Instance;
  instance->width = width;
  instance->height = height;
  return instance;
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance *>(instance); }

void f0r_set_param_value(f0r_instance_t handle, f0r_param_t param, int index) {
  auto *instance = static_cast<Instance *>(handle);
  // A number that is not finite leaves its parameter as it was.
  const auto number = [param](double previous) {
    const double value = *static_cast<const f0r_param_double *>(param);
    return std::isfinite(value) ? value : previous;
  };
  switch (index) {
    case kFactor:
      instance->factor = number(instance->factor);
      break;
    case kOverlay:
      instance->overlay = std::clamp(number(instance->overlay), 0.0, 1.0);
      break;
    case kColormap:
      instance->colormap = *static_cast<const f0r_param_string *>(param);
      break;
    case kCascade:
      instance->cascade = *static_cast<const f0r_param_string *>(param);
      break;
    case kThreads:
      instance->threads = number(instance->threads);
      break;
    case kMode:
      instance->mode = *static_cast<const f0r_param_string *>(param);
      break;
    default:
      break;
  }
}

void f0r_get_param_value(f0r_instance_t handle, f0r_param_t param, int index) {
  auto *instance = static_cast<Instance *>(handle);
  switch (index) {
    case kFactor:
      *static_cast<f0r_param_double *>(param) = instance->factor;
      break;
    case kOverlay:
      *static_cast<f0r_param_double *>(param) = instance->overlay;
      break;
    case kColormap:
      *static_cast<f0r_param_string *>(param) = const_cast<char *>(instance->colormap.c_str());
      break;
    case kCascade:
      *static_cast<f0r_param_string *>(param) = const_cast<char *>(instance->cascade.c_str());
      break;
    case kThreads:
      *static_cast<f0r_param_double *>(param) = instance->threads;
      break;
    case kMode:
      *static_cast<f0r_param_string *>(param) = const_cast<char *>(instance->mode.c_str());
      break;
    default:
      break;
  }
}

void f0r_update(f0r_instance_t handle, double, const uint32_t *in, uint32_t *out) {
  static_cast<Instance *>(handle)->update(in, out);
}

}  // extern "C"
