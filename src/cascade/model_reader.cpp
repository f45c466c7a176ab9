// read_model: a cascade element read by OpenCV's rules, in the new layout (stageType BOOST,
// featureType HAAR, one feature list) or the older one (type_id "opencv-haar-classifier", the
// features in the trees' nodes), converted as OpenCV converts it when it loads it.
//
// The reading goes on after a refusal (a rectangle outside the model window, say), so that the
// model can still be described; the refusal kept is the first one met, which is the one OpenCV's
// loader, stopping there, would give. What cannot be read stops the reading.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/numbers.hpp"
#include "cascade/model.hpp"
#include "sweepview/xml_detail.hpp"

namespace lumiscope::cascade {
namespace {

struct Unread {
  std::string message;
};

[[noreturn]] void unread(const std::string &message) { throw Unread{message}; }

struct Reader {
  Model &model;

  // A refusal that leaves the rest readable.
  void refuse(const std::string &message) {
    if (!model.refusal) model.refusal = message;
  }

  // The element's text as a document parsed without whitespace-only text nodes sees it (OpenCV's
  // reading): its first CDATA section or text node that holds more than whitespace.
  static std::string_view text_of(pugi::xml_node node) {
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_cdata) return child.value();
      if (child.type() == pugi::node_pcdata) {
        const std::string_view value = child.value();
        if (value.find_first_not_of(" \t\n\r") != std::string_view::npos) return value;
      }
    }
    return {};
  }

  static std::vector<double> numbers(pugi::xml_node node, const char *what) {
    std::vector<double> out;
    const std::string_view text = text_of(node);
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i == text.size()) break;
      std::size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      double value = 0;
      const char *first = text.data() + i;
      if (*first == '+') ++first;
      const auto [ptr, ec] = read_double(first, text.data() + end, value);
      if (ec != std::errc{} || ptr != text.data() + end) {
        unread(std::string("a number of ") + what + " does not read: \"" +
               std::string(text.substr(i, end - i)) + "\"");
      }
      out.push_back(value);
      i = end;
    }
    return out;
  }

  static double number(pugi::xml_node parent, const char *name) {
    pugi::xml_node node = parent.child(name);
    if (!node) unread(std::string("no ") + name);
    const std::vector<double> v = numbers(node, name);
    if (v.size() != 1) unread(std::string(name) + " is not one number");
    return v[0];
  }

  // An integer as OpenCV's file storage reads one (a real number is rounded).
  static int integer(double value) { return static_cast<int>(std::lrint(value)); }

  static std::vector<pugi::xml_node> entries(pugi::xml_node list) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node n : list.children()) {
      if (n.type() == pugi::node_element) out.push_back(n);
    }
    return out;
  }

  // The deepest tree so far, for the check of a stump's leaves.
  int max_nodes_per_tree = 0;

  void read_stages(pugi::xml_node root) {
    pugi::xml_node list = root.child("stages");
    if (!list) unread("no stages");
    for (pugi::xml_node s : entries(list)) {
      Stage &stage = model.stages.emplace_back();
      stage.threshold = number(s, "stageThreshold");
      const std::vector<pugi::xml_node> trees = entries(s.child("weakClassifiers"));
      if (trees.empty()) refuse("a stage without weak classifiers");
      for (pugi::xml_node w : trees) {
        pugi::xml_node inner = w.child("internalNodes"), leaf_node = w.child("leafValues");
        if (!inner || !leaf_node) unread("a weak classifier without internalNodes or leafValues");
        const std::vector<double> values = numbers(inner, "internalNodes");
        const std::vector<double> leaves = numbers(leaf_node, "leafValues");
        if (values.empty() || values.size() % 4 != 0) {
          unread("internalNodes does not hold nodes of four numbers");
        }
        Tree &tree = stage.trees.emplace_back();
        const std::size_t node_count = values.size() / 4;
        for (std::size_t k = 0; k < values.size(); k += 4) {
          Node node;
          node.left = integer(values[k]);
          node.right = integer(values[k + 1]);
          node.feature = integer(values[k + 2]);
          node.threshold = values[k + 3];
          for (int child : {node.left, node.right}) {
            const bool inside = child > 0 ? std::uint32_t(child) < node_count
                                          : std::uint32_t(-std::int64_t{child}) < leaves.size();
            if (!inside) refuse("a tree names a node or leaf it does not have");
          }
          tree.nodes.push_back(node);
        }
        tree.leaves = leaves;
        max_nodes_per_tree = std::max(max_nodes_per_tree, static_cast<int>(node_count));
        if (max_nodes_per_tree == 1 && leaves.size() < 2) refuse("a stump with one leaf");
      }
    }
    if (model.stages.empty()) refuse("no stages");
  }

  // One feature element (rects, tilted), appended to the model's features.
  void read_feature(pugi::xml_node f) {
    const std::vector<pugi::xml_node> rects = entries(f.child("rects"));
    if (rects.size() > 3) refuse("a feature of more than three rectangles");
    Feature feature;
    for (pugi::xml_node r : rects) {
      const std::vector<double> v = numbers(r, "rects");
      if (v.size() != 5) unread("a rectangle is not five numbers");
      feature.rects.push_back(
          Rect{integer(v[0]), integer(v[1]), integer(v[2]), integer(v[3]), v[4]});
    }
    if (pugi::xml_node tilted = f.child("tilted")) {
      const std::vector<double> v = numbers(tilted, "tilted");
      if (v.empty()) unread("tilted holds no number");
      feature.tilted = integer(v[0]) != 0;
    }
    // Every corner the evaluation reads must lie in the window's (width + 1) x (height + 1)
    // tables.
    for (const Rect &q : feature.rects) {
      const bool inside =
          q.width >= 0 && q.height >= 0 && q.x >= 0 && q.y >= 0 &&
          (feature.tilted ? q.x - q.height >= 0 && q.x + q.width <= model.width &&
                                q.y + q.width + q.height <= model.height
                          : q.x + q.width <= model.width && q.y + q.height <= model.height);
      if (!inside) refuse("a rectangle reaches outside the model window");
    }
    model.features.push_back(std::move(feature));
  }

  void read_features(pugi::xml_node root) {
    pugi::xml_node list = root.child("features");
    if (!list) unread("no features");
    for (pugi::xml_node f : entries(list)) read_feature(f);
    for (const Stage &stage : model.stages) {
      for (const Tree &tree : stage.trees) {
        for (const Node &n : tree.nodes) {
          if (n.feature < 0 || std::size_t(n.feature) >= model.features.size()) {
            refuse("a node names a feature the cascade does not have");
          }
        }
      }
    }
  }

  void read_trainer_layout(pugi::xml_node root) {
    if (std::string_view(text_of(root.child("stageType"))).find("BOOST") ==
        std::string_view::npos) {
      refuse("stageType is not BOOST");
    }
    if (std::string_view(text_of(root.child("featureType"))).find("HAAR") ==
        std::string_view::npos) {
      refuse("featureType is not HAAR");
    }
    model.width = integer(number(root, "width"));
    model.height = integer(number(root, "height"));
    if (model.width < 3 || model.height < 3) refuse("the model window is smaller than 3 x 3");
    pugi::xml_node params = root.child("featureParams");
    if (!params) unread("no featureParams");
    if (params.child("maxCatCount") && integer(number(params, "maxCatCount")) != 0) {
      refuse("categorical features (maxCatCount above 0)");
    }
    read_stages(root);
    read_features(root);
  }

  // OpenCV's older layout:
  //
  //   <size>W H</size>
  //   <stages><_>
  //     <trees><_>                                   a tree: its nodes, the root first
  //       <_><feature><rects>...</rects><tilted>t</tilted></feature><threshold>v</threshold>
  //          <left_val>a</left_val> or <left_node>i</left_node>, the same for right</_>
  //     </_>...</trees>
  //     <stage_threshold>s</stage_threshold><parent>p</parent><next>n</next>
  //   </_>...</stages>
  //
  // Each node's feature becomes the next entry of the feature list; a child node i (counted
  // from the tree's root, 0) stays node i, and the leaf values become the tree's leaves in the
  // order of the nodes, left before right, so that a stump's first leaf is its left value.
  // parent and next are not read: the stages run one after another.
  static bool is_older_layout(pugi::xml_node root) {
    if (root.child("features")) return false;  // a new-layout body, whatever its type_id says
    return std::string_view(root.attribute("type_id").value()) == "opencv-haar-classifier" ||
           (!root.child("stageType") && root.child("size"));
  }

  void read_older_layout(pugi::xml_node root) {
    model.older_layout = true;
    pugi::xml_node size = root.child("size");
    if (!size) unread("no size");
    const std::vector<double> wh = numbers(size, "size");
    if (wh.size() != 2) unread("size is not a width and a height");
    model.width = integer(wh[0]);
    model.height = integer(wh[1]);
    if (model.width < 3 || model.height < 3) refuse("the model window is smaller than 3 x 3");
    pugi::xml_node list = root.child("stages");
    if (!list) unread("no stages");
    for (pugi::xml_node s : entries(list)) {
      Stage &stage = model.stages.emplace_back();
      stage.threshold = number(s, "stage_threshold");
      const std::vector<pugi::xml_node> trees = entries(s.child("trees"));
      if (trees.empty()) refuse("a stage without trees");
      for (pugi::xml_node t : trees) {
        const std::vector<pugi::xml_node> nodes = entries(t);
        if (nodes.empty()) refuse("a tree without nodes");
        Tree &tree = stage.trees.emplace_back();
        int leaf_count = 0;
        for (pugi::xml_node n : nodes) {
          pugi::xml_node feature = n.child("feature");
          if (!feature) unread("a tree node without a feature");
          Node node;
          node.feature = static_cast<int>(model.features.size());
          read_feature(feature);
          node.threshold = number(n, "threshold");
          const auto child = [&](const char *node_name, const char *value_name) {
            if (n.child(node_name)) {
              const int index = integer(number(n, node_name));
              if (index <= 0 || std::size_t(index) >= nodes.size()) {
                refuse("a tree names a node it does not have");
              }
              return index;
            }
            tree.leaves.push_back(number(n, value_name));
            return -leaf_count++;
          };
          node.left = child("left_node", "left_val");
          node.right = child("right_node", "right_val");
          tree.nodes.push_back(node);
        }
      }
    }
    if (model.stages.empty()) refuse("no stages");
  }
};

}  // namespace

Model read_model(pugi::xml_node cascade) {
  Model model;
  Reader reader{model};
  try {
    if (!cascade) unread("no cascade in the file");
    if (Reader::is_older_layout(cascade)) {
      reader.read_older_layout(cascade);
    } else {
      reader.read_trainer_layout(cascade);
    }
  } catch (const Unread &e) {
    model.unread = e.message;
    if (!model.refusal) model.refusal = e.message;
  }
  return model;
}

}  // namespace lumiscope::cascade

namespace lumiscope::xml {

std::shared_ptr<const cascade::Model> full_model(pugi::xml_node cascade) {
  return std::make_shared<const cascade::Model>(cascade::read_model(cascade));
}

}  // namespace lumiscope::xml
