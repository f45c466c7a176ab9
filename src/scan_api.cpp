// lumiscope_scan and its result: the scan with options and views, answering every failure with a
// status and a message.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/color.hpp"
#include "core/workers.hpp"
#include "detector/engine.hpp"
#include "handle.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "scan_result.hpp"
#include "sweepview/engine.hpp"

namespace {

using namespace lumiscope::scan_api;

// Frames of more pixels than this are refused: a scan holds about 24 bytes per frame pixel.
constexpr std::uint64_t kMaxPixels = (std::uint64_t{1} << 31) - 1;
// The size of the first version of lumiscope_scan_result, which every caller's has at least:
// fields added later go after `internal`, and this stays.
constexpr std::size_t kResultV1Size = offsetof(lumiscope_scan_result, internal) + sizeof(void *);

// Every format not named here counts as 3 bytes, so an unknown value has to be refused before this
// is called, as read_frame does.
std::size_t bytes_per_pixel(std::uint32_t format) {
  if (format == LUMISCOPE_PIXELS_GREY) return 1;
  return format == LUMISCOPE_PIXELS_RGBA || format == LUMISCOPE_PIXELS_BGRA ? 4 : 3;
}

// Rows of RGB pixels one after the other: the layout the scan reads in place.
bool is_packed_rgb(const lumiscope_frame &frame) {
  // A stride of 0 stands for rows without padding. For a width of 640, strides 0 and 1920 qualify,
  // while 2048 makes read_frame copy the rows together.
  return frame.format == LUMISCOPE_PIXELS_RGB &&
         (frame.stride == 0 || frame.stride == std::size_t{frame.width} * 3);
}

// The options a caller gave, fields beyond its size at their defaults; or why they cannot be used.
std::variant<lumiscope_scan_options, Failure> read_options(const lumiscope_scan_options *given) {
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  if (given) {
    if (given->size < sizeof(std::size_t)) {
      return Failure{LUMISCOPE_ERROR_ARGUMENT, "options.size is " + std::to_string(given->size) +
                                                   ": set it with lumiscope_scan_options_init()"};
    }
    std::memcpy(static_cast<void *>(&o), given, std::min(given->size, sizeof o));
    o.size = sizeof o;
  }
  const auto bad = [](const std::string &message) {
    return Failure{LUMISCOPE_ERROR_ARGUMENT, message};
  };
  if (o.min_face_factor == 0) return bad("min_face_factor must be at least 1");
  if ((o.views & ~std::uint32_t{LUMISCOPE_VIEW_ALL}) != 0) {
    return bad("views has unknown bits: " + std::to_string(o.views));
  }
  if (o.colormap > LUMISCOPE_COLORMAP_BINARY) {
    return bad("colormap " + std::to_string(o.colormap) + " is not one of the four colour maps");
  }
  if (o.first_stage > o.end_stage) {
    return bad("first_stage " + std::to_string(o.first_stage) + " is after end_stage " +
               std::to_string(o.end_stage));
  }
  if (o.min_window > o.max_window) {
    return bad("min_window " + std::to_string(o.min_window) + " is above max_window " +
               std::to_string(o.max_window));
  }
  if (!(o.group_eps >= 0.0) || !std::isfinite(o.group_eps)) {
    return bad("group_eps must be a finite number of at least 0");
  }
  if (o.mode > LUMISCOPE_MODE_DETECTOR) {
    return bad("mode " + std::to_string(o.mode) + " is not an evaluation mode");
  }
  // detectMultiScale's own check: any factor above 1 (an infinite one scans the first scale). Any
  // min_size and max_size are taken, as OpenCV takes them: when no scale's window lies between
  // them, the one nearest min_size is scanned.
  if (!(o.scale_factor > 1.0)) return bad("scale_factor must be above 1");
  return o;
}

// The frame as packed RGB, or why it cannot be scanned. A frame already in packed RGB is read
// where it is: the image returned then holds its size only.
std::variant<lumiscope::RgbImage, Failure> read_frame(const lumiscope_frame *frame) {
  const auto bad = [](const std::string &message) {
    return Failure{LUMISCOPE_ERROR_ARGUMENT, message};
  };
  if (!frame) return bad("no frame given");
  if (frame->format > LUMISCOPE_PIXELS_GREY) {
    return bad("frame format " + std::to_string(frame->format) + " is not a pixel layout");
  }
  const std::uint32_t w = frame->width, h = frame->height;
  if (w == 0 || h == 0) {
    return bad("the frame has no pixels (" + std::to_string(w) + " x " + std::to_string(h) + ")");
  }
  if (std::uint64_t{w} * h > kMaxPixels) {
    return Failure{LUMISCOPE_ERROR_TOO_LARGE, "a " + std::to_string(w) + " x " + std::to_string(h) +
                                                  " frame has more pixels than a scan can hold (" +
                                                  std::to_string(kMaxPixels) + ")"};
  }
  if (!frame->pixels) return bad("the frame has no pixel data");
  const std::size_t bpp = bytes_per_pixel(frame->format);
  const std::size_t row_bytes = std::size_t{w} * bpp;
  const std::size_t stride = frame->stride == 0 ? row_bytes : frame->stride;
  if (stride < row_bytes) {
    return bad("the frame's stride " + std::to_string(stride) + " is less than a row's " +
               std::to_string(row_bytes) + " bytes");
  }
  if (is_packed_rgb(*frame)) return lumiscope::RgbImage{w, h, {}};
  lumiscope::RgbImage rgb{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  const bool reversed =
      frame->format == LUMISCOPE_PIXELS_BGR || frame->format == LUMISCOPE_PIXELS_BGRA;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t *in = frame->pixels + y * stride;
    std::uint8_t *out = rgb.pixels.data() + y * w * 3;
    if (bpp == 3 && !reversed) {
      std::memcpy(out, in, row_bytes);
      continue;
    }
    if (bpp == 1) {
      for (std::size_t x = 0; x < w; ++x, out += 3) out[0] = out[1] = out[2] = in[x];
      continue;
    }
    for (std::size_t x = 0; x < w; ++x, in += bpp, out += 3) {
      out[0] = in[reversed ? 2 : 0];
      out[1] = in[1];
      out[2] = in[reversed ? 0 : 2];
    }
  }
  return rgb;
}

// The scan request of checked options.
lumiscope::engines::ScanRequest request_of(const lumiscope_scan_options &o,
                                           const lumiscope::Heatmap &heatmap) {
  lumiscope::engines::ScanRequest request;
  request.views = o.views;
  request.heatmap = (o.views & LUMISCOPE_VIEW_HEATMAP) ? &heatmap : nullptr;
  request.first_drawn_stage = o.first_stage;
  request.drawn_stage_end = o.end_stage;
  request.min_face_factor = o.min_face_factor;
  request.min_window = o.min_window;
  request.max_window = o.max_window;
  request.scale_factor = o.scale_factor;
  request.min_size = o.min_size;
  request.max_size = o.max_size;
  request.threads = o.threads == 0 ? lumiscope::default_scan_threads()
                                   : lumiscope::fast::threads_in_effect(o.threads);
  return request;
}

// The scan proper, once every argument has been checked, by the engine of the options' mode.
// Throws std::bad_alloc when memory runs out.
int scan(const HaarClassifier &handle, const lumiscope::engines::FrameView &frame,
         const lumiscope_scan_options &o, lumiscope_scan_result *result) {
  namespace engines = lumiscope::engines;
  const lumiscope::Heatmap heatmap(color_map(o.colormap));
  engines::ScanRequest request = request_of(o, heatmap);
  std::optional<lumiscope::ScanControl> control;
  if (o.progress) request.control = &control.emplace(o.progress, o.progress_user_data);
  engines::ScanRecord record;
  if (o.mode == LUMISCOPE_MODE_DETECTOR) {
    const auto &cascade = handle.detector_cascade();
    if (const auto *why = std::get_if<std::string>(&cascade)) {
      return fail(result,
                  {LUMISCOPE_ERROR_CASCADE, "detector mode cannot use the cascade: " + *why});
    }
    const engines::DetectorForm form{std::get<lumiscope::detector::Cascade>(cascade),
                                     &handle.detector_shapes(), &handle.detector_buffers()};
    engines::scan_detector(form, frame, request, record);
  } else {
    engines::scan_specified(handle.classifier, frame, request, record);
  }
  return deliver_record(std::move(record), o.views, o.min_neighbors, o.group_eps, result);
}

}  // namespace

extern "C" {

// The names are string literals: they stay valid for the life of the process and must not be
// freed.
LUMISCOPE_API const char *lumiscope_status_name(int status) {
  switch (status) {
    case LUMISCOPE_OK:
      return "ok";
    case LUMISCOPE_ERROR_ARGUMENT:
      return "bad argument";
    case LUMISCOPE_ERROR_CASCADE:
      return "cascade cannot be scanned";
    case LUMISCOPE_ERROR_TOO_LARGE:
      return "frame too large";
    case LUMISCOPE_ERROR_NO_MEMORY:
      return "out of memory";
    case LUMISCOPE_CANCELLED:
      return "cancelled";
    default:
      return "unknown status";
  }
}

LUMISCOPE_API void lumiscope_scan_options_init(lumiscope_scan_options *given, size_t size) {
  if (!given || size < sizeof(std::size_t)) return;
  lumiscope_scan_options defaults{};
  lumiscope_scan_options *options = &defaults;
  options->min_face_factor = LUMISCOPE_DEFAULT_MIN_FACE_FACTOR;
  options->views = LUMISCOPE_VIEW_HEATMAP;
  options->colormap = LUMISCOPE_COLORMAP_PLASMA;
  options->first_stage = 0;
  options->end_stage = std::numeric_limits<std::uint32_t>::max();
  options->min_window = 0;
  options->max_window = std::numeric_limits<std::uint32_t>::max();
  options->threads = 0;
  options->min_neighbors = 0;
  options->group_eps = 0.2;
  options->mode = LUMISCOPE_MODE_SPECIFIED;
  options->scale_factor = 1.2;
  options->min_size = 0;
  options->max_size = 0;
  // The fields the caller's struct has.
  options->size = std::min(size, sizeof defaults);
  std::memcpy(static_cast<void *>(given), options, options->size);
}

LUMISCOPE_API int lumiscope_scan(const HaarClassifier *classifier, const lumiscope_frame *frame,
                                 const lumiscope_scan_options *options,
                                 lumiscope_scan_result *result) {
  // A result too small for the first version's fields cannot even carry the message.
  if (!result || result->size < kResultV1Size) return LUMISCOPE_ERROR_ARGUMENT;
  if (!classifier) return fail(result, {LUMISCOPE_ERROR_ARGUMENT, "no classifier given"});
  if (!HaarClassifier::alive(classifier)) {
    return fail(result, {LUMISCOPE_ERROR_ARGUMENT,
                         "the classifier is not a live handle (never made, or already freed)"});
  }
  auto o = read_options(options);
  if (auto *failure = std::get_if<Failure>(&o)) return fail(result, *failure);
  try {
    auto rgb = read_frame(frame);
    if (auto *failure = std::get_if<Failure>(&rgb)) return fail(result, *failure);
    if (const std::optional<std::string> &fault = classifier->scan_fault) {
      return fail(result, {LUMISCOPE_ERROR_CASCADE, "the cascade cannot be scanned: " + *fault});
    }
    const lumiscope::RgbImage &image = std::get<lumiscope::RgbImage>(rgb);
    // A packed RGB frame is read where it is; any other was converted into `image`.
    const lumiscope::engines::FrameView view =
        image.pixels.empty()
            ? lumiscope::engines::FrameView{image.width, image.height, frame->pixels,
                                            std::size_t{image.width} * image.height * 3}
            : lumiscope::engines::view_of(image);
    return scan(*classifier, view, std::get<lumiscope_scan_options>(o), result);
  } catch (const std::bad_alloc &) {
    return fail(result, {LUMISCOPE_ERROR_NO_MEMORY, "out of memory"});
  } catch (const std::length_error &) {
    return fail(result, {LUMISCOPE_ERROR_TOO_LARGE, "the frame is too large to scan"});
  }
}

LUMISCOPE_API int lumiscope_colormap_table(uint32_t colormap, uint8_t table[768]) {
  if (!table || colormap > LUMISCOPE_COLORMAP_BINARY) return LUMISCOPE_ERROR_ARGUMENT;
  // A 256 x 1 image holding each grey level once comes out of the colouring as the table itself:
  // 256 entries of 3 bytes, 768 in all.
  lumiscope::GreyImage levels{256, 1, std::vector<std::uint8_t>(256)};
  for (std::size_t j = 0; j < 256; ++j) levels.pixels[j] = static_cast<std::uint8_t>(j);
  const lumiscope::RgbImage colors =
      lumiscope::Heatmap(color_map(colormap)).convert_image(std::move(levels));
  std::memcpy(table, colors.pixels.data(), 768);
  return LUMISCOPE_OK;
}

LUMISCOPE_API void lumiscope_scan_result_free(lumiscope_scan_result *result) {
  if (!result) return;
  // Takes the ownership back, so the storage goes when the function ends and every pointer the
  // result gave out ends with it. `internal` must be null or come from a scan; a struct that was
  // never filled must not be passed.
  std::unique_ptr<ResultStorage> storage(static_cast<ResultStorage *>(result->internal));
  const std::size_t size = result->size;
  // The pointers are wiped, which makes a second call harmless, while the status and message
  // remain readable after the free.
  lumiscope_scan_result empty{};
  empty.size = size;
  empty.status = result->status;
  std::memcpy(empty.message, result->message, sizeof empty.message);
  deliver(empty, result);
}

}  // extern "C"
