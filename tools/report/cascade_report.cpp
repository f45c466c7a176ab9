/*
 * Prints what a cascade holds and, when an image is named, how a scan of it goes at each window
 * size. inspect() loads the cascade, read_model() copies the library's description into a
 * CascadeModel, and print_model() writes its totals, stage table and feature shapes. The shapes
 * are names that feature_shape() derives from rectangle geometry. print_passes() then loads the
 * cascade again with the image, takes its counts from one scan of the whole size range, and times
 * each size with a further scan. Problems are thrown as Failure, possibly after part of the report
 * has been written.
 */
#include "report/cascade_report.hpp"

#include <lumiscope.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <ostream>
#include <set>

#include "base/cascade.hpp"
#include "base/failure.hpp"
#include "io/image_io.hpp"
#include "render/render.hpp"

namespace lumiscope::tool {
namespace {

// Text beyond 511 characters is cut off. The values go through C varargs, so strings must be
// passed as c_str() and each type must match its conversion.
std::string format(const char *pattern, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Geometry without the weight, since layouts are told apart by position and size alone.
struct Box {
  int x, y, w, h;
};

// A tilted feature's rectangles run along the diagonals: (x, y, w, h) has its corners at (x, y),
// (x + w, y + w), (x - h, y + h). In the coordinates u = x + y, v = y - x they are upright
// boxes of 2w x 2h at (x + y, y - x), which are classified as upright ones are.
std::vector<ModelRect> upright(const ModelFeature &feature) {
  std::vector<ModelRect> rects = feature.rects;
  if (!feature.tilted) return rects;
  // The new values are all computed from the old r before it is assigned. A tilted (3, 1, 2, 4)
  // becomes (4, -2, 4, 8): its corner (5, 3) maps to u = 8, v = -2, and (-1, 5) to u = 4, v = 6.
  for (ModelRect &r : rects) r = {r.x + r.y, r.y - r.x, 2 * r.width, 2 * r.height, r.weight};
  return rects;
}

// Takes the rectangle of largest area as the outer one, the first on a tie, and compares the
// others with it. Sizes are compared by multiplying, as in 3 * i.w == o.w, because dividing would
// round and accept widths that are not exact thirds.
std::string layout_of(const std::vector<ModelRect> &rects) {
  const std::size_t n = rects.size();
  if (n == 0) return "no rectangles";
  if (n == 1) return "one rectangle";
  const auto area = [](const ModelRect &r) { return static_cast<long>(r.width) * r.height; };
  const std::size_t outer_index = static_cast<std::size_t>(
      std::max_element(rects.begin(), rects.end(),
                       [&](const ModelRect &a, const ModelRect &b) { return area(a) < area(b); }) -
      rects.begin());
  const Box o{rects[outer_index].x, rects[outer_index].y, rects[outer_index].width,
              rects[outer_index].height};
  std::vector<Box> inner;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == outer_index) continue;
    const ModelRect &r = rects[k];
    // One rectangle reaching outside the outer one is enough for the fallback name, so the tests
    // below can assume containment.
    if (r.x < o.x || r.y < o.y || r.x + r.width > o.x + o.w || r.y + r.height > o.y + o.h) {
      return std::to_string(n) + " rectangles, other layout";
    }
    inner.push_back({r.x, r.y, r.width, r.height});
  }
  if (n == 2) {
    // With an outer box (2, 3, 12, 8), an inner (6, 3, 4, 8) has full height, a third of the width
    // and starts one third in: three side by side. An inner (5, 3, 6, 8) is half as wide and
    // starts a quarter in, 4 * 3 = 12, so it is the wide middle.
    const Box &i = inner[0];
    const bool full_height = i.h == o.h, full_width = i.w == o.w;
    if (full_height && 2 * i.w == o.w && (i.x == o.x || i.x == o.x + i.w))
      return "edge: two halves side by side";
    if (full_width && 2 * i.h == o.h && (i.y == o.y || i.y == o.y + i.h))
      return "edge: two halves one above the other";
    if (full_height && 3 * i.w == o.w && i.x == o.x + i.w) return "line: three side by side";
    if (full_width && 3 * i.h == o.h && i.y == o.y + i.h) return "line: three one above the other";
    if (full_height && 2 * i.w == o.w && 4 * (i.x - o.x) == o.w) return "line: wide middle across";
    if (full_width && 2 * i.h == o.h && 4 * (i.y - o.y) == o.h) return "line: wide middle down";
    if (3 * i.w == o.w && 3 * i.h == o.h && i.x == o.x + i.w && i.y == o.y + i.h)
      return "centre-surround";
  }
  if (n == 3) {
    const Box &a = inner[0], &b = inner[1];
    const bool quarters = 2 * a.w == o.w && 2 * a.h == o.h && 2 * b.w == o.w && 2 * b.h == o.h;
    // Opposite corners: the two quarters differ in both their column and their row.
    if (quarters && a.x != b.x && a.y != b.y) return "checkerboard";
  }
  // Also reached by four or more rectangles that all lie inside the outer one.
  return std::to_string(n) + " rectangles, other layout";
}

// Totals for one shape name. Sizes are those of a feature's largest rectangle, ranked by area;
// they mean nothing while `features` is 0.
struct ShapeCount {
  std::size_t rects = 0, features = 0;
  int smallest_w = 0, smallest_h = 0, largest_w = 0, largest_h = 0;
};

void print_model(const std::string &path, const CascadeModel &model, std::ostream &out) {
  std::size_t weak = 0;
  std::map<std::size_t, std::size_t> trees;  // splits -> weak classifiers
  // A set, so a feature used by several splits is counted once and the shapes below weigh it once.
  std::set<std::size_t> used;
  for (const ModelStage &stage : model.stages) {
    weak += stage.splits.size();
    for (const std::size_t s : stage.splits) ++trees[s];
    used.insert(stage.features.begin(), stage.features.end());
  }
  out << "cascade: " << path << " (" << model.layout << ")\n";
  out << "model window: " << model.width << "x" << model.height << "\n";
  out << "stages: " << model.stages.size() << "\n";
  out << "weak classifiers: " << weak;
  // Only a cascade whose sole split count is 1 is called stumps. With 20 stumps and 5 trees of
  // three splits, the other branch prints "20 with 1 split, 5 with 3 splits".
  if (trees.size() == 1 && trees.begin()->first == 1) {
    out << ", each a single split (a stump)\n";
  } else {
    out << "; trees of";
    const char *sep = " ";
    for (const auto &[splits, count] : trees) {
      out << sep << count << " with " << splits << " split" << (splits == 1 ? "" : "s");
      sep = ", ";
    }
    out << "\n";
  }
  out << "features: " << used.size() << " used by the weak classifiers, of "
      << model.features.size() << " listed\n\n";

  out << "stage  weak classifiers     threshold  evaluations to pass\n";
  std::size_t evaluations = 0;
  for (std::size_t s = 0; s < model.stages.size(); ++s) {
    // A running sum, as a window reaches a stage only through the earlier ones: stages of 9 and 16
    // weak classifiers show 9, then 25.
    evaluations += model.stages[s].splits.size();
    out << format("%5zu  %16zu  %12.6g  %19zu\n", s, model.stages[s].splits.size(),
                  model.stages[s].threshold, evaluations);
  }

  std::map<std::string, ShapeCount> shapes;
  for (const std::size_t index : used) {
    // read_model() copies feature numbers without comparing them with the feature count, so the
    // check must come before the indexing below. The stage table has already been printed when
    // this throws.
    if (index >= model.features.size()) {
      throw Failure("cannot read " + path + ": a weak classifier names feature " +
                    std::to_string(index) + " of " + std::to_string(model.features.size()));
    }
    const ModelFeature &feature = model.features[index];
    ShapeCount &count = shapes[feature_shape(feature)];
    int w = 0, h = 0;
    // Uses the rectangles as the model lists them, not the doubled boxes of upright(), so tilted
    // features also show their sizes in model pixels.
    for (const ModelRect &r : feature.rects) {
      if (static_cast<long>(r.width) * r.height > static_cast<long>(w) * h) {
        w = r.width;
        h = r.height;
      }
    }
    // The first feature sets both extremes, since the initial zeros would otherwise win as
    // smallest. Strict comparisons keep the lowest-numbered feature when areas are equal.
    if (count.features == 0 || w * h < count.smallest_w * count.smallest_h) {
      count.smallest_w = w;
      count.smallest_h = h;
    }
    if (count.features == 0 || w * h > count.largest_w * count.largest_h) {
      count.largest_w = w;
      count.largest_h = h;
    }
    // Overwriting is enough: a shape name implies its number of rectangles, so features that share
    // a name agree on it.
    count.rects = feature.rects.size();
    ++count.features;
  }
  out << "\nfeature shapes (by the layout of their rectangles; sizes in model pixels):\n";
  // Starts at the length of the heading "shape", so the column is never narrower than its title.
  int width = 5;
  for (const auto &shape : shapes) width = std::max(width, static_cast<int>(shape.first.size()));
  out << format("%-*s  rectangles  features  smallest  largest\n", width, "shape");
  for (const auto &[shape, count] : shapes) {
    const std::string smallest =
        std::to_string(count.smallest_w) + "x" + std::to_string(count.smallest_h);
    const std::string largest =
        std::to_string(count.largest_w) + "x" + std::to_string(count.largest_h);
    out << format("%-*s  %10zu  %8zu  %8s  %7s\n", width, shape.c_str(), count.rects,
                  count.features, smallest.c_str(), largest.c_str());
  }
}

// A scan on one thread, and how long the call took in milliseconds.
ScanResult scan_once(const HaarClassifier *haar, const cv::Mat &bgr, std::uint32_t factor,
                     Span sizes, std::uint32_t views, double &ms) {
  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.min_face_factor = factor;
  options.views = views;
  options.min_window = sizes.first;
  options.max_window = sizes.last;
  // One thread keeps the times of different window sizes comparable.
  options.threads = 1;
  // The clock covers scan_bgr() alone, not the setting of options. If the scan throws, `ms` is
  // left as it was.
  const auto start = std::chrono::steady_clock::now();
  ScanResult result = scan_bgr(haar, bgr, options);
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

void print_passes(const InspectOptions &options, std::ostream &out) {
  const Classifier haar = load_cascade(options.cascade);
  const DecodedImage image = read_image(options.image);
  const cv::Mat &bgr = image.bgr;
  double total_ms = 0;
  // The windows view is requested for the per-window stages read by the histogram at the end. This
  // result must stay alive until then, because each `p` refers into it.
  const ScanResult result = scan_once(haar.get(), bgr, options.min_face_factor,
                                      options.window_sizes, LUMISCOPE_VIEW_WINDOWS, total_ms);
  out << "\nimage: " << options.image << " (" << bgr.cols << "x" << bgr.rows
      << "), min face factor " << options.min_face_factor << ", " << result->pass_count
      << " window size" << (result->pass_count == 1 ? "" : "s") << " scanned\n";
  out << "pass  window     scale   positions     windows  accepted  weak evaluations    time ms\n";
  std::uint64_t windows = 0, accepted = 0, evaluations = 0;
  for (std::size_t k = 0; k < result->pass_count; ++k) {
    const lumiscope_pass &p = result->passes[k];
    double ms = 0;
    // Run only for its time: the range holds this one size and the result is freed at once. N
    // sizes therefore cost N + 1 scans in total.
    scan_once(haar.get(), bgr, options.min_face_factor, {p.window_size, p.window_size}, 0, ms);
    // Widened before multiplying, so a large grid does not wrap at 32 bits.
    const std::uint64_t count = std::uint64_t{p.columns} * p.rows;
    const std::string positions = std::to_string(p.columns) + " x " + std::to_string(p.rows);
    out << format("%4zu  %6u  %8.4f  %10s  %10llu  %8u  %16llu  %9.2f\n", k, p.window_size, p.scale,
                  positions.c_str(), static_cast<unsigned long long>(count), p.accepted,
                  static_cast<unsigned long long>(p.weak_evaluations), ms);
    windows += count;
    accepted += p.accepted;
    evaluations += p.weak_evaluations;
  }
  out << format("all: %llu windows, %llu accepted, %llu weak classifier evaluations, %.2f ms\n",
                static_cast<unsigned long long>(windows), static_cast<unsigned long long>(accepted),
                static_cast<unsigned long long>(evaluations), total_ms);
  out << "(time: a scan of that window size alone, on one thread, its grey conversion "
         "included; all: one scan of every size)\n";

  const std::uint32_t stages = result->stage_count;
  out << "\nstage reached (stage:windows that stopped there, rejected by it; " << stages
      << ": accepted; stages that stopped no window left out):\n";
  for (std::size_t k = 0; k < result->pass_count; ++k) {
    const lumiscope_pass &p = result->passes[k];
    // One slot for each stage and a last one for accepted windows. With 3 stages and windows that
    // passed 0, 0, 2 and 3 of them, the line reads "0:2 2:1 3:1". The std::min below keeps the
    // index inside the vector.
    std::vector<std::uint64_t> histogram(std::size_t{stages} + 1, 0);
    for (std::size_t w = 0; w < std::size_t{p.columns} * p.rows; ++w) {
      ++histogram[std::min<std::size_t>(p.stages[w], stages)];
    }
    out << format("%4zu  %6u px:", k, p.window_size);
    for (std::size_t s = 0; s < histogram.size(); ++s) {
      if (histogram[s] != 0) {
        out << " " << s << ":" << histogram[s];
      }
    }
    out << "\n";
  }
}

}  // namespace

CascadeModel read_model(const HaarClassifier *haar, const std::string &path) {
  lumiscope_cascade_description *d = nullptr;
  // Starts as an empty string so that the message below is readable even if nothing is written to
  // it.
  char error[512] = "";
  if (lumiscope_classifier_describe(haar, &d, error, sizeof error) != LUMISCOPE_OK) {
    throw Failure("cannot read " + path + ": " + error);
  }
  // Takes ownership only after the call has succeeded, and frees the description even if building
  // the model throws. The model keeps copies, so it does not depend on `d` afterwards.
  const std::unique_ptr<lumiscope_cascade_description,
                        decltype(&lumiscope_cascade_description_free)>
      own(d, lumiscope_cascade_description_free);
  // The description's arrays are read with the library's element sizes.
  const auto at = [](auto *first, std::size_t size, std::size_t k) {
    // Steps by bytes: element k lies at k * size, which stays right when the library's struct is
    // larger than the one compiled here. Plain indexing would then land inside an earlier element.
    return reinterpret_cast<decltype(first)>(reinterpret_cast<const char *>(first) + k * size);
  };
  CascadeModel model;
  model.layout =
      d->layout == LUMISCOPE_LAYOUT_OLDER ? "opencv-haar-classifier" : "opencv-cascade-classifier";
  model.width = static_cast<int>(d->window_width);
  model.height = static_cast<int>(d->window_height);
  for (std::uint32_t s = 0; s < d->stage_count; ++s) {
    const lumiscope_cascade_stage *st = at(d->stages, d->stage_size, s);
    ModelStage stage;
    stage.threshold = st->threshold;
    for (std::uint32_t w = 0; w < st->weak_count; ++w) {
      const lumiscope_cascade_weak *weak = at(st->weak, d->weak_size, w);
      // `splits` has one entry per weak classifier, while `features` is one flat list for the
      // stage, in the same order: splits of 1 and 3 cover its first feature and the next three.
      stage.splits.push_back(weak->node_count);
      for (std::uint32_t n = 0; n < weak->node_count; ++n) {
        const int feature = at(weak->nodes, d->node_size, n)->feature;
        // A negative number is raised to 0 first, because converting it to std::size_t would give
        // a huge index.
        stage.features.push_back(static_cast<std::size_t>(std::max(0, feature)));
      }
    }
    model.stages.push_back(std::move(stage));
  }
  for (std::uint64_t f = 0; f < d->feature_count; ++f) {
    const lumiscope_cascade_feature *ft = at(d->features, d->feature_size, f);
    ModelFeature feature;
    feature.tilted = ft->tilted != 0;
    for (std::uint32_t r = 0; r < ft->rect_count; ++r) {
      const lumiscope_cascade_rect *q = at(ft->rects, d->rect_size, r);
      feature.rects.push_back({q->x, q->y, q->width, q->height, q->weight});
    }
    model.features.push_back(std::move(feature));
  }
  return model;
}

// The prefix keeps tilted features in groups of their own, although layout_of() gives both kinds
// the same names.
std::string feature_shape(const ModelFeature &feature) {
  const std::string layout = layout_of(upright(feature));
  return feature.tilted ? "tilted " + layout : layout;
}

int inspect(const InspectOptions &options, std::ostream &out) {
  const Classifier haar = load_cascade(options.cascade);
  print_model(options.cascade, read_model(haar.get(), options.cascade), out);
  // Without an image nothing is scanned. print_passes() loads its own classifier, so `haar` here
  // serves only the model.
  if (!options.image.empty()) print_passes(options, out);
  return 0;
}

}  // namespace lumiscope::tool
