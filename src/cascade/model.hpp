// The full model of a cascade file, as OpenCV's loader reads it: every feature's rectangles with
// their weights as read and its tilted mark, every weak classifier's tree (nodes and leaves) and
// the stage thresholds, in either of OpenCV's layouts. It is read once, from the document the
// library's own reader parsed at load; detector mode compiles its Cascade from it
// (detector::compile_cascade) and lumiscope_classifier_describe hands it to hosts.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace lumiscope::cascade {

// Numbers are kept as OpenCV's file storage reads them: reals as double, integers rounded to
// the nearest (lrint); detector mode narrows the reals to float when it compiles.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  double weight = 0;
};

struct Feature {
  std::vector<Rect> rects;
  bool tilted = false;
};

// A node of a tree: values below the threshold go left. A child above 0 is a node of the same
// tree, 0 or below names leaf -child of the tree.
struct Node {
  int left = 0, right = 0;
  int feature = 0;  // an index into Model::features
  double threshold = 0;
};

struct Tree {
  std::vector<Node> nodes;  // the root first
  std::vector<double> leaves;
};

struct Stage {
  double threshold = 0;  // as read
  std::vector<Tree> trees;
};

struct Model {
  bool older_layout = false;  // OpenCV's older layout: features live in the trees' nodes
  int width = 0, height = 0;  // the model window
  std::vector<Stage> stages;
  std::vector<Feature> features;
  // Why detector mode cannot evaluate the cascade: the first refusal of OpenCV's rules in the
  // order OpenCV's loader meets them (a number that does not read, a missing element, a
  // rectangle outside the model window, a tree index out of range, ...). Empty when it can.
  std::optional<std::string> refusal;
  // What could not be read, when something could not: the model then stops there.
  std::optional<std::string> unread;
};

// Reads the cascade element `cascade` (the first element child of the document element) of a
// document parsed with whitespace text, comments and processing instructions kept.
Model read_model(pugi::xml_node cascade);

}  // namespace lumiscope::cascade
