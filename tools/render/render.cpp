/*
 * Scans a BGR frame with the library and turns one view of the result into a picture. render()
 * chooses which view to request, scans through scan() and scan_bgr(), lets drawn() call
 * lumiscope_render, and then joins on the original frame and the colour bar. The bar's ticks are
 * placed by level_of() for the drawing and heatmap and by linear_level() for the other views,
 * while its colours come from the library's table. view_extremes() makes the same kind of scan
 * without a picture, so that its range can be handed to render(). Library errors leave here as
 * Failure exceptions.
 */
#include "render/render.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "base/failure.hpp"
#include "base/signals.hpp"

namespace lumiscope::tool {
namespace {

std::uint32_t views_of(View view) {
  switch (view) {
    case View::Heatmap:
      return LUMISCOPE_VIEW_HEATMAP;
    case View::Drawing:
      return LUMISCOPE_VIEW_DRAWING;
    case View::Work:
      return LUMISCOPE_VIEW_WORK;
    case View::Stages:
      return LUMISCOPE_VIEW_STAGES;
    case View::Detections:
      return LUMISCOPE_VIEW_DETECTIONS;
  }
  // Reached only by a value not listed above. With no default label, a compiler's switch warning
  // can point here when View gains an enumerator.
  return 0;
}

ScanResult scan(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options,
                std::uint32_t views) {
  lumiscope_scan_options scan_options;
  // Must come before the assignments, which it would otherwise overwrite. group_eps and
  // scale_factor keep the value set here when their option is empty.
  lumiscope_scan_options_init(&scan_options, sizeof scan_options);
  scan_options.min_face_factor = options.min_face_factor;
  scan_options.views = views;
  scan_options.colormap = options.colormap;
  scan_options.first_stage = options.stages.first;
  scan_options.end_stage = options.stages.last;
  scan_options.min_window = options.window_sizes.first;
  scan_options.max_window = options.window_sizes.last;
  scan_options.min_neighbors = options.min_neighbors;
  if (options.group_eps) scan_options.group_eps = *options.group_eps;
  scan_options.mode = options.mode;
  if (options.scale_factor) scan_options.scale_factor = *options.scale_factor;
  scan_options.min_size = options.min_size;
  scan_options.max_size = options.max_size;
  return scan_bgr(haar, bgr, scan_options);
}

// A pass can be listed and still have no positions, so pass_count alone does not answer this. An
// empty list gives false.
bool any_window(const lumiscope_scan_result &result) {
  for (std::size_t i = 0; i < result.pass_count; ++i) {
    if (result.passes[i].columns > 0 && result.passes[i].rows > 0) return true;
  }
  return false;
}

// The colours of a colour map's grey levels, as BGR: the library's own table, so that the colour
// bar colours exactly as the library's pictures do.
cv::Mat colormap_bgr(std::uint32_t colormap) {
  // A newly made Mat is continuous, so the library can fill its 256 RGB triples through one
  // pointer. 256 entries is also the table size cv::LUT needs for 8-bit levels.
  cv::Mat rgb(1, 256, CV_8UC3);
  if (lumiscope_colormap_table(colormap, rgb.data) != LUMISCOPE_OK) {
    throw Failure("colour map " + std::to_string(colormap) + " is unknown to the library");
  }
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// cv::LUT looks up each channel on its own, so the grey level is first repeated in three channels:
// level 200 then reads the B, G and R of entry 200.
cv::Mat colour(const cv::Mat &levels, std::uint32_t colormap) {
  cv::Mat grey3, colours;
  cv::cvtColor(levels, grey3, cv::COLOR_GRAY2BGR);
  cv::LUT(grey3, colormap_bgr(colormap), colours);
  return colours;
}

// How a view's values are read on its colour bar.
struct Scale {
  ValueRange range;
  bool drawing = false;  // the library's levels (level_of), else linear_level
  std::string unit;
  // Has to use the same arithmetic as the picture of that view, or a tick would sit beside the
  // wrong colour.
  int level(std::int64_t v) const { return drawing ? level_of(v, range) : linear_level(v, range); }
};

// A colour bar beside a picture of `height` rows: level 255 (max) at the top, 0 (min) at the
// bottom, a tick and a label at max and min (and at 0 for the drawing), and the unit written
// upwards on the right. Its width fits the longest label.
cv::Mat legend(int height, const Scale &scale, std::uint32_t colormap) {
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  // Text follows the picture's height: 480 rows give 0.8, while 210 rows or fewer stay at 0.35 and
  // 600 or more at 1.0.
  const double font_scale = std::clamp(height / 600.0, 0.35, 1.0);
  const int thickness = 1;
  const std::string labels[] = {std::to_string(scale.range.max), "0",
                                std::to_string(scale.range.min)};
  int label_width = 0, baseline = 0, text_height = 0;
  for (const std::string &label : labels) {
    const cv::Size size = cv::getTextSize(label, font, font_scale, thickness, &baseline);
    label_width = std::max(label_width, size.width);
    text_height = std::max(text_height, size.height);
  }
  // This call also leaves the unit's own baseline in `baseline`, replacing the labels'. The
  // strip's width and the text canvas below both rely on that value.
  const cv::Size unit_size = cv::getTextSize(scale.unit, font, font_scale, thickness, &baseline);
  const int margin = std::max(4, height / 60), bar_width = std::max(10, height / 24), tick = 4;
  // The bar is inset by half a text height at both ends, because the end labels are centred on its
  // first and last rows and would otherwise be cut off.
  const int top = margin + text_height / 2, bottom = height - 1 - margin - text_height / 2;
  const int unit_x = margin + bar_width + tick + 2 + label_width + margin;
  cv::Mat strip(height, unit_x + unit_size.height + baseline + margin, CV_8UC3,
                cv::Scalar(255, 255, 255));
  // Too short for a bar: a blank strip with the full number of rows still lets the caller's
  // hconcat work, which needs equal heights.
  if (bottom <= top) return strip;
  cv::Mat levels(bottom - top + 1, 1, CV_8U);
  for (int row = 0; row < levels.rows; ++row) {
    levels.at<std::uint8_t>(row) = static_cast<std::uint8_t>(
        std::lround(255.0 * (levels.rows - 1 - row) / std::max(1, levels.rows - 1)));
  }
  cv::Mat bar;
  // Only the width changes here, so nearest-neighbour repeats each row's colour across the bar
  // without mixing levels.
  cv::resize(colour(levels, colormap), bar, {bar_width, levels.rows}, 0, 0, cv::INTER_NEAREST);
  bar.copyTo(strip(cv::Rect(margin, top, bar_width, levels.rows)));
  const int tick_x = margin + bar_width;
  // The inverse of the ramp above: level 255 lands on `top` and level 0 on `bottom`.
  auto row_of = [&](int level) {
    return bottom - static_cast<int>(std::lround((bottom - top) * level / 255.0));
  };
  auto mark = [&](int level, const std::string &label) {
    const int row = row_of(level);
    cv::line(strip, {tick_x, row}, {tick_x + tick - 1, row}, cv::Scalar(0, 0, 0));
    // putText takes the text's bottom-left corner, so half a text height is added to centre the
    // label on its tick.
    cv::putText(strip, label, {tick_x + tick + 2, row + text_height / 2}, font, font_scale,
                cv::Scalar(0, 0, 0), thickness, cv::LINE_AA);
  };
  mark(255, labels[0]);
  mark(0, labels[2]);
  // The drawing's 0 where it lies, unless it would cover the ends' labels.
  const int zero_row = row_of(scale.level(0));
  // With a range that starts at 0, zero_row equals `bottom`, the second distance is 0, and only
  // the end label is drawn.
  if (scale.drawing && zero_row - top > text_height + 2 && bottom - zero_row > text_height + 2) {
    mark(scale.level(0), "0");
  }
  // The unit, written upwards along the bar where it fits.
  if (unit_size.width + 2 * margin <= height) {
    // The baseline rows leave room for descenders. After the quarter turn these rows become
    // columns, exactly the width reserved for the unit in `strip`; the test above keeps y at least
    // `margin`.
    cv::Mat text(unit_size.height + baseline, unit_size.width, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::putText(text, scale.unit, {0, unit_size.height}, font, font_scale, cv::Scalar(0, 0, 0),
                thickness, cv::LINE_AA);
    cv::Mat upwards;
    cv::rotate(text, upwards, cv::ROTATE_90_COUNTERCLOCKWISE);
    const int y = (height - upwards.rows) / 2;
    upwards.copyTo(strip(cv::Rect(unit_x, y, upwards.cols, upwards.rows)));
  }
  return strip;
}

// The frame points at the Mat's pixels without copying them, so `bgr` must outlive its use.
// Passing the step lets a Mat with padded rows, such as a region of a larger one, be read
// correctly.
lumiscope_frame frame_of(const cv::Mat &bgr) {
  return {static_cast<std::uint32_t>(bgr.cols), static_cast<std::uint32_t>(bgr.rows), bgr.data,
          bgr.step, LUMISCOPE_PIXELS_BGR};
}

// A view of the result as lumiscope_render draws it, in BGR: over `range` when given, else the
// view's own; blended over `frame` by `overlay` (OpenCV's addWeighted arithmetic, in the
// library), the detections drawn over the frame too.
cv::Mat drawn(const lumiscope_scan_result &result, std::uint32_t view, std::uint32_t colormap,
              const std::optional<ValueRange> &range, const cv::Mat &frame, double overlay) {
  lumiscope_render_options options;
  lumiscope_render_options_init(&options, sizeof options);
  options.view = view;
  options.colormap = colormap;
  if (range) {
    options.use_range = 1;
    options.range_min = range->min;
    options.range_max = range->max;
  }
  options.overlay = overlay;
  options.format = LUMISCOPE_PIXELS_BGR;
  cv::Mat picture(static_cast<int>(result.height), static_cast<int>(result.width), CV_8UC3);
  // The library writes straight into the Mat's memory, so it needs the Mat's real row length in
  // bytes.
  options.stride = picture.step;
  const lumiscope_frame pixels = frame_of(frame);
  // An empty frame is passed as a null pointer rather than as a frame of size zero.
  if (lumiscope_render(&result, frame.empty() ? nullptr : &pixels, &options, picture.data) !=
      LUMISCOPE_OK) {
    throw Failure("the library could not draw view " + std::to_string(view) + " of the scan");
  }
  return picture;
}

}  // namespace

void scan_failed(const lumiscope_scan_result &result) {
  throw Failure(std::string("the scan failed: ") + lumiscope_status_name(result.status) + ": " +
                result.message);
}

namespace {

// A first Ctrl-C cancels the scans under way (signals.hpp).
int cancel_when_interrupted(void *, std::uint64_t, std::uint64_t) {
  // A nonzero return asks the library to stop; scan_bgr() then sees LUMISCOPE_CANCELLED.
  return stop_requested() ? 1 : 0;
}

}  // namespace

ScanResult scan_bgr(const HaarClassifier *haar, const cv::Mat &bgr,
                    const lumiscope_scan_options &given) {
  // Works on a copy so that the default callback can be added without changing the caller's
  // options. A caller's own callback is kept, and Ctrl-C then stops the scan only if that callback
  // asks for it.
  lumiscope_scan_options options = given;
  if (!options.progress) options.progress = cancel_when_interrupted;
  const lumiscope_frame frame = frame_of(bgr);
  // Owned before the scan starts, so a throw below still frees whatever the library has put in it.
  // The braces zero the fields before size is set.
  ScanResult result(new lumiscope_scan_result{});
  result->size = sizeof(lumiscope_scan_result);
  if (lumiscope_scan(haar, &frame, &options, result.get()) != LUMISCOPE_OK) {
    // A cancel without a stop request came from elsewhere, such as the caller's callback, and is
    // reported like other failures.
    if (result->status == LUMISCOPE_CANCELLED && stop_requested()) {
      throw Failure("interrupted; nothing was written");
    }
    scan_failed(*result);
  }
  return result;
}

int level_of(std::int64_t v, const ValueRange &range) {
  const std::int64_t span = range.max - range.min;
  const double q = static_cast<double>(span) * 0.00390625;
  const std::int64_t divisor = q > 1.0 ? static_cast<std::int64_t>(std::ceil(q)) : 1;
  const std::int64_t level = (std::clamp(v, range.min, range.max) - range.min) / divisor;
  return static_cast<int>(std::min<std::int64_t>(level, 255));
}

int linear_level(std::int64_t v, const ValueRange &range) {
  // Avoids dividing by a zero span and calling std::clamp with reversed bounds.
  if (range.max <= range.min) return 0;
  using Wide = unsigned __int128;
  // 128 bits, because the offset times 255 can exceed 64 bits. An offset of 3 in a span of 10
  // gives 765 / 10 = 76.
  const Wide offset = static_cast<Wide>(std::clamp(v, range.min, range.max) - range.min);
  const Wide span = static_cast<Wide>(range.max - range.min);
  return static_cast<int>(offset * 255 / span);
}

// The factor divides, so it must not be 0. A 200x1200 frame at factor 4 starts at 300 px, wider
// than its 200 px side; factor 8 would start at 150 px.
std::string no_window_reason(cv::Size frame, std::uint32_t min_face_factor) {
  const std::uint32_t first = static_cast<std::uint32_t>(frame.height) / min_face_factor;
  const int shorter = std::min(frame.width, frame.height);
  if (first >= static_cast<std::uint32_t>(shorter)) {
    return "the smallest window, the frame height / " + std::to_string(min_face_factor) + " = " +
           std::to_string(first) + " px, is not smaller than the frame's shorter side (" +
           std::to_string(shorter) + " px); give a larger --min-face-factor";
  }
  return "the cascade's model window does not fit in the " + std::to_string(frame.width) + "x" +
         std::to_string(frame.height) + " frame at any window size";
}

namespace {

// `work` is read only when there are pixels, and must then come from a scan that asked for
// LUMISCOPE_VIEW_WORK. The width is widened first so that the product is not computed in 32 bits.
std::int64_t largest_work(const lumiscope_scan_result &result) {
  const std::size_t n = std::size_t{result.width} * result.height;
  const std::uint64_t *work = result.work;
  return n == 0 ? 0 : static_cast<std::int64_t>(*std::max_element(work, work + n));
}

}  // namespace

ValueRange view_extremes(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options) {
  switch (options.view) {
    case View::Work: {
      const ScanResult result = scan(haar, bgr, options, LUMISCOPE_VIEW_WORK);
      return {0, largest_work(*result)};
    }
    case View::Stages:
    case View::Detections: {
      // No view is requested: the stage count, like the drawing's extremes below, is a plain field
      // of the result.
      const ScanResult result = scan(haar, bgr, options, 0);
      return {0, result->stage_count};
    }
    case View::Heatmap:
    case View::Drawing:
      break;
  }
  const ScanResult result = scan(haar, bgr, options, 0);
  return {result->drawing_min, result->drawing_max};
}

Rendered render(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options,
                const std::optional<ValueRange> &range) {
  const auto start = std::chrono::steady_clock::now();
  // The heatmap over a given range is drawn from the drawing.
  const std::uint32_t views = options.view == View::Heatmap && range
                                  ? std::uint32_t{LUMISCOPE_VIEW_DRAWING}
                                  : views_of(options.view);
  const ScanResult result = scan(haar, bgr, options, views);
  Rendered rendered;
  rendered.scan_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rendered.drawing = {result->drawing_min, result->drawing_max};
  rendered.scanned = any_window(*result);
  rendered.passes = result->pass_count;
  rendered.frame_size = bgr.size();
  rendered.detections = result->detection_count;
  rendered.stage_count = result->stage_count;

  // The picture, blended over the frame, is the library's; its values' range is read here for
  // the colour bar. The detections are the accepted windows outlined in the colour map's
  // brightest colour inside their rectangles, the library's width: one pixel per 240 of the
  // frame's shorter side, at least one.
  Scale scale;
  // Detections keep this view and the default Scale, so `values` stays 0 to 0 and no bar is added.
  std::uint32_t view = LUMISCOPE_RENDER_DETECTIONS;
  switch (options.view) {
    case View::Heatmap:
    case View::Drawing:
      scale = {range.value_or(rendered.drawing), true, "drawing"};
      view = options.view == View::Heatmap ? LUMISCOPE_RENDER_HEATMAP : LUMISCOPE_RENDER_DRAWING;
      break;
    case View::Work:
      // Stays this frame's own maximum even when a shared range sets the colours.
      rendered.peak = largest_work(*result);
      scale = {range.value_or(ValueRange{0, rendered.peak}), false, "weak classifiers evaluated"};
      view = LUMISCOPE_RENDER_WORK;
      break;
    case View::Stages: {
      const std::uint32_t *most = result->stages;
      const std::size_t n = std::size_t{result->width} * result->height;
      if (n != 0 && !most) throw Failure("the library gave no stages view");
      rendered.peak = n == 0 ? 0 : *std::max_element(most, most + n);
      scale = {range.value_or(ValueRange{0, result->stage_count}), false, "stages passed"};
      view = LUMISCOPE_RENDER_STAGES;
      break;
    }
    case View::Detections:
      break;
  }
  rendered.values = scale.range;
  // Receives the optional `range`, not scale.range: without one the library picks the view's own
  // range, and scale.range serves the bar.
  cv::Mat picture =
      drawn(*result, view, options.colormap, range, bgr, options.overlay.value_or(1.0));
  // Done before the bar is added, so the order is frame, picture, bar. The row count does not
  // change, so the bar's height still fits.
  if (options.side_by_side) cv::hconcat(bgr, picture, picture);
  if (options.legend && options.view != View::Detections) {
    cv::hconcat(picture, legend(picture.rows, scale, options.colormap), picture);
  }
  rendered.image = picture;
  return rendered;
}

}  // namespace lumiscope::tool
