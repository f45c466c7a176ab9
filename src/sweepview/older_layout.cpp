// OpenCV's older cascade layout (type_id "opencv-haar-classifier"), read into the same model as
// the trainer's layout. There every stage holds "trees", each tree its nodes, each node its
// feature inline:
//
//   <size>W H</size>
//   <stages><_>
//     <trees><_><_>
//       <feature><rects><_>x y w h weight</_>...</rects><tilted>0</tilted></feature>
//       <threshold>t</threshold><left_val>a</left_val><right_val>b</right_val>
//     </_></_>...</trees>
//     <stage_threshold>s</stage_threshold><parent>-1</parent><next>-1</next>
//   </_>...</stages>
//
// A tree of one node is the trainer's single split, "internalNodes" 0 -1 <feature> t and
// "leafValues" a b; its feature becomes the next entry of the feature list, so that the model
// equals the one read from the same cascade in the trainer's layout. "tilted" is not read, as in
// the trainer's layout. Deeper trees (left_node / right_node) and trees of stages (parent and
// next other than a chain) are refused.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "base/numbers.hpp"
#include "sweepview/xml_detail.hpp"

namespace lumiscope::xml {
namespace {

// The text of a one-number element, without the whitespace around the number.
std::string word(pugi::xml_node element, Location where) {
  const std::string text = require_text(element, where);
  const std::vector<std::string_view> words = split_white_space(text);
  return words.size() == 1 ? std::string(words[0]) : text;
}

double number(pugi::xml_node element, Location where = Location::current()) {
  return to_double(word(element, where), local_name(element), where);
}

std::string place(std::size_t tree, std::size_t stage) {
  return "tree " + std::to_string(tree) + " of stage " + std::to_string(stage);
}

HaarClassifierStageClassifier read_tree(pugi::xml_node tree, std::size_t index, std::size_t stage,
                                        std::vector<HaarClassifierFeature> &features) {
  std::size_t splits = 0;
  pugi::xml_node node;
  for (pugi::xml_node child : tree.children()) {
    if (!is_entry(child)) continue;
    if (++splits == 1) node = child;
  }
  if (!node) fail_missing("no node in " + place(index, stage), Location::current());
  if (splits > 1 || child_named(node, "left_node") || child_named(node, "right_node")) {
    fail_unsupported(place(index, stage) +
                         " is deeper than one split: lumiscope reads cascades whose trees are "
                         "single splits",
                     Location::current());
  }
  HaarClassifierStageClassifier weak;
  weak.feature = read_feature(require_child(node, "feature", "a tree node"));
  weak.threshold = number(require_child(node, "threshold", "a tree node"));
  const double left = number(require_child(node, "left_val", "a tree node"));
  const double right = number(require_child(node, "right_val", "a tree node"));
  // The trainer's single split: the left child is leaf 0, the right one leaf 1.
  weak.left = 0.0f;
  weak.right = -1.0f;
  weak.leaf_values = {left, right};
  features.push_back(weak.feature);
  return weak;
}

// parent and next, when present, must make the stages a chain: each after the one before it.
void check_chain(pugi::xml_node entry, std::size_t stage) {
  const std::string refused = ": lumiscope reads cascades whose stages run one after another";
  if (pugi::xml_node parent = child_named(entry, "parent")) {
    if (number(parent) != static_cast<double>(stage) - 1) {
      fail_unsupported("a tree of stages (stage " + std::to_string(stage) + " follows stage " +
                           word(parent, Location::current()) + ")" + refused,
                       Location::current());
    }
  }
  if (pugi::xml_node next = child_named(entry, "next")) {
    if (number(next) != -1) {
      fail_unsupported("a tree of stages (stage " + std::to_string(stage) + " has a next stage, " +
                           word(next, Location::current()) + ")" + refused,
                       Location::current());
    }
  }
}

HaarClassifierStage read_stage(pugi::xml_node entry, std::size_t index,
                               std::vector<HaarClassifierFeature> &features) {
  HaarClassifierStage stage;
  pugi::xml_node trees = require_child(entry, "trees", "a stage entry");
  for (pugi::xml_node tree : trees.children()) {
    if (!is_entry(tree)) continue;
    stage.weak_classifiers.push_back(
        read_tree(tree, stage.weak_classifiers.size(), index, features));
  }
  stage.max_weak_count = stage.weak_classifiers.size();
  stage.treshold = number(require_child(entry, "stage_threshold", "a stage entry"));
  check_chain(entry, index);
  return stage;
}

}  // namespace

// The body decides, not the type_id alone: a cascade element with a feature list is read as the
// trainer's layout whatever its type_id says, as classifier_new's reader reads it, so that the
// older reading is tried only on what that reader refuses for want of "features".
bool is_older_layout(pugi::xml_node cascade) {
  if (child_named(cascade, "features")) return false;
  return std::string_view(cascade.attribute("type_id").value()) == "opencv-haar-classifier" ||
         child_named(cascade, "size");
}

HaarClassifier read_older_layout(pugi::xml_node cascade) {
  HaarClassifier classifier;
  pugi::xml_node size = require_child(cascade, "size", "the cascade element");
  const std::string size_text = require_text(size);
  const std::vector<std::string_view> size_words = split_white_space(size_text);
  if (size_words.size() != 2) {
    const std::string what = "a width and a height in \"size\"";
    fail(CascadeErrorKind::MissingValue, "missing value: " + what,
         "MissingValue { " + debug_quote(what) + " }",
         malformed + "\"size\" holds " + std::to_string(size_words.size()) +
             " numbers, not a width and a height",
         Location::current());
  }
  classifier.width = static_cast<std::uint8_t>(to_unsigned(size_words[0], max_u8, "size"));
  classifier.height = static_cast<std::uint8_t>(to_unsigned(size_words[1], max_u8, "size"));

  pugi::xml_node stages = require_child(cascade, "stages", "the cascade element");
  classifier.stage_num = count_child_nodes(stages);
  for (pugi::xml_node entry : stages.children()) {
    if (!is_entry(entry)) continue;
    classifier.stages.push_back(read_stage(entry, classifier.stages.size(), classifier.features));
    classifier.stage_max_weak_count =
        std::max(classifier.stage_max_weak_count, classifier.stages.back().max_weak_count);
  }
  return classifier;
}

}  // namespace lumiscope::xml
