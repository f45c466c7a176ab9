// lumiscope inspect: what a cascade is made of (the library's description of the loaded model)
// and, with an image, how each window size's windows fared (from lumiscope_scan's windows view).
#pragma once

#include <lumiscope.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/options.hpp"

namespace lumiscope::tool {

struct ModelRect {
  int x = 0, y = 0, width = 0, height = 0;
  double weight = 0;
};

struct ModelFeature {
  std::vector<ModelRect> rects;
  bool tilted = false;
};

struct ModelStage {
  double threshold = 0;
  std::vector<std::size_t> splits;    // per weak classifier: the splits (nodes) of its tree
  std::vector<std::size_t> features;  // every feature its nodes compare, by index
};

struct CascadeModel {
  std::string layout;  // "opencv-cascade-classifier" or "opencv-haar-classifier"
  int width = 0, height = 0;
  std::vector<ModelStage> stages;
  std::vector<ModelFeature> features;
};

// The model of a loaded cascade, from lumiscope_classifier_describe. Throws Failure, naming
// path, when the library cannot describe it.
CascadeModel read_model(const HaarClassifier *haar, const std::string &path);

// The shape of a feature by the layout of its rectangles, e.g. "edge: halves side by side".
std::string feature_shape(const ModelFeature &feature);

// Prints the model and, with an image, the passes; returns the exit status.
int inspect(const InspectOptions &options, std::ostream &out);

}  // namespace lumiscope::tool
