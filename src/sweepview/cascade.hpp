// A loaded Haar-feature cascade: plain records, built once by the reader and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/array2d.hpp"
#include "base/image.hpp"

namespace lumiscope {

namespace cascade {
struct Model;
}
struct Heatmap;

// ii[y][x]: the sum of the pixels in rows 0..y and columns 0..x, modulo 2^32.
using IntegralImage = Array2D<std::uint32_t>;
// Per-pixel sums of drawn rectangle weights; additions wrap at 32 bits.
using Drawing = Array2D<std::int32_t>;

// Adds with two's-complement wrap-around.
inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// One weighted rectangle of a feature, in model-window coordinates.
struct HaarClassifierFeatureRect {
  std::uint8_t tl_x = 0;
  std::uint8_t tl_y = 0;
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  std::int16_t weight = 0;  // the file's weight truncated toward zero

  bool operator==(const HaarClassifierFeatureRect &) const = default;

  // The sum of the width x height pixels whose top-left pixel is (x + tl_x + 1, y + tl_y + 1),
  // read from four corners of the integral image. A corner outside it is a fatal error.
  double compute_rect(const IntegralImage &image_window, std::size_t x, std::size_t y) const;
  // Adds the weight to the width x height block of the drawing starting at (x + tl_x, y + tl_y).
  void draw(Drawing &draw_window, std::size_t x, std::size_t y) const;
};

// One Haar-like feature: a list of weighted rectangles.
struct HaarClassifierFeature {
  std::vector<HaarClassifierFeatureRect> rects;
  bool tilted = false;  // never read from the file: every feature is upright

  bool operator==(const HaarClassifierFeature &) const = default;

  // Sum of weight x rectangle sum over the rectangles, in order, in float64.
  double compute_feature(const IntegralImage &image_window, std::size_t x, std::size_t y) const;
  void draw(Drawing &draw_window, std::size_t x, std::size_t y) const;
};

// One weak classifier: a decision on one feature with two leaves.
struct HaarClassifierStageClassifier {
  float left = 0;
  float right = 0;
  HaarClassifierFeature feature;  // a copy of the feature the file's index names
  double threshold = 0;
  std::vector<double> leaf_values;

  bool operator==(const HaarClassifierStageClassifier &) const = default;
};

struct HaarClassifierStage {
  std::size_t max_weak_count = 0;
  double treshold = 0;  // the stage threshold
  std::vector<HaarClassifierStageClassifier> weak_classifiers;

  bool operator==(const HaarClassifierStage &) const = default;
};

struct CascadeError;

// What a cascade file says beyond the model, which leaves it out: the layout it was read from,
// and how many features of its list the file marks tilted (a "tilted" other than 0). The scan
// reads no "tilted" and evaluates and draws every feature upright. `full` is the whole model as
// OpenCV reads it (float weights, tilted features, trees), read from the same parsed document.
struct CascadeFacts {
  bool older_layout = false;
  std::size_t tilted_features = 0;
  std::shared_ptr<const cascade::Model> full;
};

// What a scan produces: the heatmap (RGB) when a Heatmap is given, else the grey levels.
struct Outcome {
  Image dynamic_img;
};

struct HaarClassifier {
  std::uint8_t height = 0;  // model window height
  std::uint8_t width = 0;   // model window width
  std::size_t stage_max_weak_count = 0;
  std::uint8_t feature_max_cat_count = 0;
  std::size_t stage_num = 0;  // child nodes of the stages element, of every kind
  std::vector<HaarClassifierStage> stages;
  std::vector<HaarClassifierFeature> features;

  bool operator==(const HaarClassifier &) const = default;

  // Reads a cascade file (OpenCV cascade-trainer XML). Returns the cascade or what went wrong.
  // A syntax error is also reported on standard output ("Error: ...") unless told otherwise.
  // `facts`, when given, receives what the file says beyond the model (a successful read only).
  static std::variant<HaarClassifier, CascadeError> from_xml(const std::string &filename,
                                                             bool print_syntax_error = true,
                                                             CascadeFacts *facts = nullptr);

  // The loads that hand their errors back to the host. They read cascade XML from memory or from
  // a file, in the trainer's layout or in OpenCV's older one (no feature list, with type_id
  // "opencv-haar-classifier" or a "size"; its trees of a single split become the same model), and
  // refuse cascades of other features (LBP, HOG), older-layout trees of more than one split and
  // trees of stages. They print nothing; every error carries its reason in a user's words, the
  // file's path named in none.
  static std::variant<HaarClassifier, CascadeError> from_host_text(std::string_view text,
                                                                   CascadeFacts *facts = nullptr);
  static std::variant<HaarClassifier, CascadeError> from_host_file(const std::string &filename,
                                                                   CascadeFacts *facts = nullptr);

  static IntegralImage integral_image(const GreyImage &image);

  // What in this cascade would end a scan: a rectangle reaching outside the model window, or a
  // weak classifier with fewer than two leaf values. Empty when there is nothing.
  std::optional<std::string> find_scan_fault() const;

  // Runs the stages on the window at (x, y) of the integral image, drawing every feature whose
  // value reaches its threshold. True when every stage passes.
  bool scan_window(const IntegralImage &integral_window, Drawing &output_window, std::size_t x,
                   std::size_t y) const;

  // How far a window got: the stages it passed, and the sum of the last stage evaluated on it
  // (0.0 for a cascade without stages).
  struct WindowTrace {
    std::uint32_t stages = 0;
    double score = 0.0;
    bool accepted = true;
  };
  // scan_window, telling how far the window got, and drawing only the firing features of the
  // stages s with first_drawn <= s < drawn_end.
  WindowTrace trace_window(const IntegralImage &integral_window, Drawing &output_window,
                           std::size_t x, std::size_t y, std::size_t first_drawn,
                           std::size_t drawn_end) const;

  // Scans every window position at every window size, from frame.height / min_face_factor up in
  // steps of 1.2, and turns the drawing into grey levels, coloured when a heatmap is given.
  Outcome scan_image(RgbImage frame, const Heatmap *heatmap, std::uint32_t min_face_factor) const;
};

enum class CascadeErrorKind {
  // Returned to the caller of the loading entry point.
  Xml,    // the document is not well-formed XML
  Int,    // a text is not an unsigned number of the field's width
  Float,  // a text is not a float
  // Fatal at the loading entry point, at the location of the failing check.
  Io,               // the file cannot be read or is not UTF-8
  MissingValue,     // an expected element, text or token is absent
  TokenCount,       // a rectangle entry does not hold five numbers
  IndexOutOfRange,  // a feature index beyond the feature list
  BadNumber,        // a number inside internalNodes or leafValues does not convert
  // Only from the host loads.
  Unsupported,  // a cascade lumiscope does not evaluate (other features, deeper trees)
};

struct CascadeError {
  CascadeErrorKind kind;
  std::string message;            // plain form, for people
  std::string debug;              // debug form: kind and details, texts quoted
  std::source_location location;  // the check that failed
  std::string reason;             // why, in a user's words, for the host loads' messages

  // The kinds the reader would treat as ending the process on its own.
  bool is_fatal() const {
    return kind != CascadeErrorKind::Xml && kind != CascadeErrorKind::Int &&
           kind != CascadeErrorKind::Float && kind != CascadeErrorKind::Unsupported;
  }
};

}  // namespace lumiscope
