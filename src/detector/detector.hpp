// Detector mode: OpenCV's own Haar evaluation (cv::CascadeClassifier::detectMultiScale on one
// thread), stated step by step so that each piece can be checked against
// OpenCV: its grey image, its scale sequence, its bit-exact bilinear resize, its integral images,
// the variance normalisation of each window, the stage early exit, the window stepping and the
// rectangles mapped back to the frame.
//
// Its cascade is compiled from the full model read at load (cascade::Model): the detector needs
// what the library's own model does not keep (float weights, tilted features, trees of several
// nodes).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/image.hpp"
#include "core/buffer_pool.hpp"
#include "core/progress.hpp"
#include "core/scan.hpp"
#include "core/simd.hpp"

namespace lumiscope::cascade {
struct Model;
}
namespace lumiscope::fast {
struct Kernels;
}

namespace lumiscope::detector {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect &) const = default;
};

// A Haar feature: up to three weighted rectangles, upright or tilted by 45 degrees.
struct Feature {
  bool tilted = false;
  int rect_count = 0;
  Rect rects[3];
  float weights[3] = {0.0f, 0.0f, 0.0f};
};

// A node of a weak classifier's tree: values below the threshold go left. A child index above 0
// is a node of the same tree, 0 or below names leaf -index.
struct Node {
  int feature = 0;
  float threshold = 0.0f;
  int left = 0, right = 0;
};

struct Tree {
  std::uint32_t first_node = 0, node_count = 0, first_leaf = 0;
};

struct Stage {
  float threshold = 0.0f;  // the file's threshold as float, minus 1e-5f
  std::uint32_t first_tree = 0, tree_count = 0;
};

struct Cascade {
  int width = 0, height = 0;  // the model window
  bool has_tilted = false;
  int max_nodes_per_tree = 0;
  std::vector<Feature> features;
  std::vector<Node> nodes;
  std::vector<float> leaves;
  std::vector<Tree> trees;
  std::vector<Stage> stages;
};

// The cascade as OpenCV's loader makes it from the full model (either layout, converted as
// OpenCV converts it), or why it cannot be evaluated here (the model's refusal: also a rectangle
// reaching outside the model window, a tree index out of range, more than three rectangles in a
// feature).
std::variant<Cascade, std::string> compile_cascade(const cascade::Model &model);
// The same from a cascade file, or from its text in memory, parsed as a load parses it: for
// callers without a handle (a handle reads the model once, at load).
std::variant<Cascade, std::string> read_cascade(const std::string &path);
std::variant<Cascade, std::string> read_cascade_text(std::string_view text);

// An 8-bit grey plane, row-major without gaps.
struct Plane {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

// cvtColor(..., COLOR_RGB2GRAY) as OpenCV 4.6 computes it for 8 bits, in 15-bit fixed point:
// (9798 R + 19235 G + 3735 B + 16384) >> 15.
Plane grey_bt601(const engines::FrameView &frame);
// The same for `count` packed RGB pixels.
void grey_bt601(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out);

// resize(src, dst, Size(width, height), 0, 0, INTER_LINEAR_EXACT) for 8-bit grey: a copy at the
// same size, the 2 x 2 box average at exactly half size, else the fixed-point bilinear filter
// (8-bit coefficients, 16-bit horizontal sums, rounded once after the vertical pass).
Plane resize_linear_exact(const Plane &src, int width, int height);
// The same into `out`, with the filtered rows in `scratch`: both keep their storage.
struct ResizeScratch {
  std::vector<std::uint32_t> rows;
};
void resize_linear_exact(const Plane &src, int width, int height, Plane &out,
                         ResizeScratch &scratch);

// integral(image, sum, sqsum, tilted, CV_32S, CV_32S): (width + 1) x (height + 1) tables, sums
// modulo 2^32; tilted[Y][X] sums the pixels (x, y) with y < Y and |x - X + 1| <= Y - 1 - y.
struct Integrals {
  int width = 0, height = 0;  // the table's: image size + 1
  std::vector<std::uint32_t> sum, squares, tilted;
  std::size_t index(int x, int y) const { return std::size_t(y) * width + x; }
};
Integrals integrals(const Plane &image, bool tilted);
// The same into `out`, keeping its storage, each table followed by `padding` zero entries.
void integrals(const Plane &image, bool tilted, Integrals &out, std::size_t padding);

// One scale of the detector: the image resized to width x height, windows at x < columns and
// y < row_end stepped by `step` (2 below scale 2, else 1), mapped back with `scale`.
struct Level {
  float scale = 0.0f;
  int width = 0, height = 0;
  int step = 2;
  int window_width = 0, window_height = 0;  // in frame pixels
  int columns = 0, rows = 0;                // the working size: window positions that fit
  int row_end = 0;                          // rows below it are scanned (OpenCV's stripes)
  // The grid of step positions: cell (i, j) is the window at (i * step, j * step).
  int grid_columns() const { return (columns + step - 1) / step; }
  int grid_rows() const { return (row_end + step - 1) / step; }
};

struct Size {
  int width = 0, height = 0;
};

// detectMultiScale's scales for a frame: factors 1, f, f^2, ... (in double, kept as float) while
// the rounded window fits the frame, then those whose window lies within [min_size, max_size]
// (a zero max_size is the frame), or the nearest one when none does. Empty when the frame is
// smaller than the model window.
std::vector<Level> levels(int frame_width, int frame_height, const Cascade &cascade,
                          double scale_factor, Size min_size, Size max_size);

// How a window fared: OpenCV's runAt answer (1 accepted, -s rejected by stage s, -1 when the
// normalisation refused the window), the stages passed, the sum of the last stage evaluated
// (0.0 when none was), and the weak classifiers (trees) evaluated.
struct WindowOutcome {
  int result = -1;
  bool normalised = false;
  std::uint32_t stages = 0;
  double score = 0.0;
  std::uint32_t weak_evaluations = 0;
};

// Window cells the detector steps over, in the stage grids.
inline constexpr std::uint32_t kSkipped = std::numeric_limits<std::uint32_t>::max();

// Evaluates the window at (x, y) of the integrals. visit(stage, feature, fired) is called for
// every node evaluated, fired when its feature's value is not below the node's threshold.
struct NoVisit {
  void operator()(std::uint32_t, int, bool) const {}
};
template <class Visit>
WindowOutcome evaluate_window(const Cascade &cascade, const Integrals &ii, int x, int y,
                              Visit &&visit);

// An accepted window: its rectangle in frame pixels as OpenCV gives it before clipping, its level.
struct Candidate {
  Rect rect;
  std::uint32_t level = 0;
  double weight = 0.0;  // the last stage's sum (detectMultiScale3's level weight)
};

// Per level, per grid cell: stages passed (kSkipped for a stepped-over cell) and score.
struct LevelRecord {
  int columns = 0, rows = 0;
  std::vector<std::uint32_t> stages;
  std::vector<double> scores;
  std::vector<std::uint32_t> weak;  // trees evaluated per cell
};

struct Scan {
  std::vector<Level> levels;
  std::vector<LevelRecord> records;
  std::vector<Candidate> candidates;  // in OpenCV's order: level, row, column
  bool cancelled = false;
};

// The straightforward detector over a frame's grey plane, level by level, rows from the top, as
// OpenCV's one-thread loop runs: a window rejected by the first stage makes the scan step over
// the next position of its row. observer.window(level, x, y) is called before each window
// evaluated and observer(stage, feature, fired) for each of its nodes.
// scan() is the straightforward form; scan_views with `fast` runs the fast form
// (detector/fast.hpp: windows compiled per level, eight at a time where the processor has AVX2,
// on `threads` threads, at most the instruction set `simd`), which gives the same bytes.
namespace fast {
struct CascadeShapes;
// What a fast scan allocates besides its results (detector/fast.hpp), kept in the handle for its
// next scans: at most two idle sets, holding at most 96 MiB together.
struct ScanBuffers;
using BufferPool = lumiscope::fast::BoundedPool<ScanBuffers, 2, std::size_t{96} << 20>;
}  // namespace fast
struct ScanOptions {
  double scale_factor = 1.2;
  Size min_size, max_size;
  bool fast = false;
  unsigned threads = 1;
  SimdLevel simd = SimdLevel::Vector;
  // The fast form's fast::cascade_shapes of the cascade, when the caller keeps them (else each
  // fast scan makes its own).
  const fast::CascadeShapes *shapes = nullptr;
  // The pool the fast form takes its buffers from, when the caller keeps one (else each fast
  // scan allocates its own).
  fast::BufferPool *buffers = nullptr;
  // The kernel table the fast form takes its kernels from, when a test or benchmark chooses one
  // (else lumiscope::fast::kernels(simd)).
  const lumiscope::fast::Kernels *kernels = nullptr;
};
// observer.row(level, y) is called before each row of windows; false stops the scan there (the
// scan then says cancelled).
struct NoObserver {
  bool row(std::uint32_t, int) { return true; }
  void window(std::uint32_t, int, int) {}
  void operator()(std::uint32_t, int, bool) {}
};
template <class Observer>
Scan scan(const Cascade &cascade, const Plane &grey, const ScanOptions &options,
          Observer &observer);
inline Scan scan(const Cascade &cascade, const Plane &grey, const ScanOptions &options) {
  NoObserver none;
  return scan(cascade, grey, options, none);
}

// The frame rectangle of window (x, y) of a level, as detectMultiScale writes it (unclipped).
Rect window_rect(const Level &level, int x, int y);
// A rectangle clipped to the frame (empty: width or height 0).
Rect clip(const Rect &r, int frame_width, int frame_height);
// Frame coordinate of level coordinate u: cvRound(u * scale) in float.
int to_frame(const Level &level, int u);

// The detections as detectMultiScale(..., minNeighbors=0) returns them: clipped, empty ones
// dropped.
std::vector<Rect> raw_detections(const Scan &scan, int frame_width, int frame_height);

// The views of a detector scan of a frame (detector/views.cpp).
struct ViewRequest {
  bool drawing = false;  // the frame's drawing (also for levels and heatmap)
  bool work = false;
  std::uint32_t first_drawn_stage = 0;
  std::uint32_t drawn_stage_end = std::numeric_limits<std::uint32_t>::max();
  // Progress and cancellation (core/progress.hpp): the scan sets its total, and reports before
  // each row of windows the windows evaluated so far (ScanControl::report; the straightforward
  // form ScanControl::tell); a cancelled scan says so. Null: nothing to report to.
  ScanControl *control = nullptr;
};
using Extremes = engines::Extremes;
struct Views {
  Scan scan;
  // Per frame pixel, row-major: the summed weights of the firing features' rectangles drawn at
  // their windows' scale (wrapping at 32 bits), and the weak classifiers evaluated by the windows
  // covering the pixel.
  std::vector<std::int32_t> drawing;
  std::vector<std::uint64_t> work;
  // The drawing's largest and smallest value, with a drawing of at least one pixel.
  std::optional<Extremes> extremes;
};
Views scan_views(const Cascade &cascade, const engines::FrameView &frame,
                 const ScanOptions &options, const ViewRequest &request);

// The frame pixels a window's feature rectangle covers, before clipping: an upright rectangle's
// own, a tilted one's upright bounding box, each edge mapped with to_frame.
Rect drawn_rect(const Level &level, int x, int y, const Feature &feature, int r);

}  // namespace lumiscope::detector

#include "detector/window_eval.inl"
