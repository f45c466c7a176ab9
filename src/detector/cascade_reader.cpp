// Detector mode's cascade reader: OpenCV's new layout and its older one, into the flat Cascade
// the evaluation runs.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <pugixml.hpp>
#include <string_view>

#include "detector/detector.hpp"

namespace lumiscope::detector {
namespace {

// --- Reading --------------------------------------------------------------------------------

struct ReadError {
  // The reason alone; read_cascade_document puts the file's name in front when it catches this.
  std::string message;
};

[[noreturn]] void refuse(const std::string &message) { throw ReadError{message}; }

// Splits the node's text at white space and reads each piece as a double. Missing or blank text
// gives an empty list rather than an error, so callers check the count they need.
std::vector<double> numbers(pugi::xml_node node, const char *what) {
  std::vector<double> out;
  std::string_view text = node.child_value();
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    double value = 0;
    const char *first = text.data() + i;
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over.
    if (*first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, text.data() + end, value);
    // The whole piece has to be consumed: "1.5x" stops at the x and is refused, as is a value out
    // of double's range.
    if (ec != std::errc{} || ptr != text.data() + end) {
      refuse(std::string("a number of ") + what + " does not read: \"" +
             std::string(text.substr(i, end - i)) + "\"");
    }
    out.push_back(value);
    i = end;
  }
  return out;
}

// Reads a required child that holds exactly one number; an absent, blank or longer one is refused
// under its name.
double number(pugi::xml_node parent, const char *name) {
  pugi::xml_node node = parent.child(name);
  if (!node) refuse(std::string("no ") + name);
  const std::vector<double> v = numbers(node, name);
  if (v.size() != 1) refuse(std::string(name) + " is not one number");
  return v[0];
}

// An integer as OpenCV's file storage reads one (a real number is rounded).
int integer(double value) { return static_cast<int>(std::lrint(value)); }

// Keeps the element children in document order and drops comments and text between them. A missing
// list gives no entries, which is how a stage without a weakClassifiers element reaches the same
// refusal as one with an empty element.
std::vector<pugi::xml_node> entries(pugi::xml_node list) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node n : list.children()) {
    if (n.type() == pugi::node_element) out.push_back(n);
  }
  return out;
}

// Flattens stages, trees, nodes and leaves into the cascade's shared arrays, where each stage and
// tree records its first index and, for trees and nodes, a count. Feature indices are not checked
// here, since the features are read afterwards.
void read_stages(pugi::xml_node root, Cascade &c) {
  pugi::xml_node list = root.child("stages");
  if (!list) refuse("no stages");
  for (pugi::xml_node s : entries(list)) {
    Stage stage;
    // The value is narrowed to float before 1e-5f is taken off, so the subtraction is done in
    // single precision. Subtracting in double first could store a different threshold.
    stage.threshold = static_cast<float>(number(s, "stageThreshold")) - 1e-5f;
    pugi::xml_node weak = s.child("weakClassifiers");
    const std::vector<pugi::xml_node> trees = entries(weak);
    if (trees.empty()) refuse("a stage without weak classifiers");
    // The index is taken before this stage's trees are appended, so it names the first of them.
    stage.first_tree = static_cast<std::uint32_t>(c.trees.size());
    stage.tree_count = static_cast<std::uint32_t>(trees.size());
    for (pugi::xml_node w : trees) {
      pugi::xml_node inner = w.child("internalNodes"), leaf_node = w.child("leafValues");
      if (!inner || !leaf_node) refuse("a weak classifier without internalNodes or leafValues");
      const std::vector<double> values = numbers(inner, "internalNodes");
      const std::vector<double> leaves = numbers(leaf_node, "leafValues");
      if (values.empty() || values.size() % 4 != 0) {
        refuse("internalNodes does not hold nodes of four numbers");
      }
      Tree tree;
      tree.first_node = static_cast<std::uint32_t>(c.nodes.size());
      tree.node_count = static_cast<std::uint32_t>(values.size() / 4);
      tree.first_leaf = static_cast<std::uint32_t>(c.leaves.size());
      // Four numbers make a node: left, right, feature, threshold. Eight numbers are therefore two
      // nodes, numbered 0 and 1 within their tree.
      for (std::size_t k = 0; k < values.size(); k += 4) {
        Node node;
        node.left = integer(values[k]);
        node.right = integer(values[k + 1]);
        node.feature = integer(values[k + 2]);
        node.threshold = static_cast<float>(values[k + 3]);
        // A positive child is a node of the same tree; zero or a negative one is the leaf at its
        // negated value. A stump with children 0 and -1 thus needs two leaves. Zero can stand for
        // a leaf because the root, node 0, is never a child. The negation is done in 64 bits, as
        // the lowest int has no positive counterpart.
        for (int child : {node.left, node.right}) {
          const bool inside = child > 0 ? std::uint32_t(child) < tree.node_count
                                        : std::uint32_t(-std::int64_t{child}) < leaves.size();
          if (!inside) refuse("a tree names a node or leaf it does not have");
        }
        c.nodes.push_back(node);
      }
      for (double v : leaves) c.leaves.push_back(static_cast<float>(v));
      c.max_nodes_per_tree = std::max(c.max_nodes_per_tree, static_cast<int>(tree.node_count));
      // Applies while every tree read so far has a single node. Children 0 and 0 would pass the
      // index check above with one leaf, so the second leaf is asked for separately.
      if (c.max_nodes_per_tree == 1 && leaves.size() < 2) refuse("a stump with one leaf");
      c.trees.push_back(tree);
    }
    c.stages.push_back(stage);
  }
  if (c.stages.empty()) refuse("no stages");
}

// One feature element (rects, tilted), appended to the cascade's features.
void read_feature(pugi::xml_node f, Cascade &c) {
  Feature feature;
  const std::vector<pugi::xml_node> rects = entries(f.child("rects"));
  // This limit comes before the loop, so rect_count is 0, 1 or 2 whenever it is used as an index
  // below.
  if (rects.size() > 3) refuse("a feature of more than three rectangles");
  for (pugi::xml_node r : rects) {
    const std::vector<double> v = numbers(r, "rects");
    if (v.size() != 5) refuse("a rectangle is not five numbers");
    Rect &q = feature.rects[feature.rect_count];
    q = Rect{integer(v[0]), integer(v[1]), integer(v[2]), integer(v[3])};
    feature.weights[feature.rect_count] = static_cast<float>(v[4]);
    ++feature.rect_count;
  }
  pugi::xml_node tilted = f.child("tilted");
  // An absent tilted element means an upright feature.
  feature.tilted = tilted && integer(numbers(tilted, "tilted").at(0)) != 0;
  // Every corner the evaluation reads must lie in the window's (width + 1) x (height + 1)
  // tables.
  for (int k = 0; k < feature.rect_count; ++k) {
    const Rect &q = feature.rects[k];
    // A tilted rectangle has its top corner at (x, y) and reaches height columns to the left,
    // width columns to the right and width + height rows down. In a 24 x 24 window, x 10, y 2,
    // width 4, height 6 spans columns 4 to 14 and rows 2 to 12. The bounds come from c.width and
    // c.height, which must be set before any feature is read.
    const bool inside = q.width >= 0 && q.height >= 0 && q.x >= 0 && q.y >= 0 &&
                        (feature.tilted ? q.x - q.height >= 0 && q.x + q.width <= c.width &&
                                              q.y + q.width + q.height <= c.height
                                        : q.x + q.width <= c.width && q.y + q.height <= c.height);
    if (!inside) refuse("a rectangle reaches outside the model window");
  }
  c.has_tilted = c.has_tilted || feature.tilted;
  c.features.push_back(feature);
}

// Runs once the feature list is complete, since the new layout's nodes name features by index
// before those are read. The older layout needs no such pass: each node there gets the feature
// appended for it.
void check_node_features(const Cascade &c) {
  for (const Node &n : c.nodes) {
    if (n.feature < 0 || std::size_t(n.feature) >= c.features.size()) {
      refuse("a node names a feature the cascade does not have");
    }
  }
}

void read_features(pugi::xml_node root, Cascade &c) {
  pugi::xml_node list = root.child("features");
  if (!list) refuse("no features");
  for (pugi::xml_node f : entries(list)) read_feature(f, c);
  check_node_features(c);
}

// OpenCV's older layout (type_id "opencv-haar-classifier"), which OpenCV converts to the new one
// when it loads it:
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
// Each node's feature becomes the next entry of the feature list; a child node i (counted from
// the tree's root, 0) stays node i, and the leaf values become the tree's leaves in the order of
// the nodes, left before right, so that a stump's first leaf is its left value. parent and next
// are not read: the stages run one after another.
bool is_older_layout(pugi::xml_node root) {
  if (root.child("features")) return false;  // a new-layout body, whatever its type_id says
  // Without a features list, either the type_id or the pair of a size and no stageType marks the
  // older layout, so a body whose type_id is missing is still recognised.
  return std::string_view(root.attribute("type_id").value()) == "opencv-haar-classifier" ||
         (!root.child("stageType") && root.child("size"));
}

// Fills the same arrays as read_stages and read_features, in one walk, because each node here
// carries its own feature. The window size is read first for read_feature's bounds check.
void read_older_layout(pugi::xml_node root, Cascade &c) {
  pugi::xml_node size = root.child("size");
  if (!size) refuse("no size");
  const std::vector<double> wh = numbers(size, "size");
  if (wh.size() != 2) refuse("size is not a width and a height");
  c.width = integer(wh[0]);
  c.height = integer(wh[1]);
  if (c.width < 3 || c.height < 3) refuse("the model window is smaller than 3 x 3");
  pugi::xml_node list = root.child("stages");
  if (!list) refuse("no stages");
  for (pugi::xml_node s : entries(list)) {
    Stage stage;
    // Narrowed and lowered in the same order as in read_stages, so both layouts give the same
    // float for the same number.
    stage.threshold = static_cast<float>(number(s, "stage_threshold")) - 1e-5f;
    const std::vector<pugi::xml_node> trees = entries(s.child("trees"));
    if (trees.empty()) refuse("a stage without trees");
    stage.first_tree = static_cast<std::uint32_t>(c.trees.size());
    stage.tree_count = static_cast<std::uint32_t>(trees.size());
    for (pugi::xml_node t : trees) {
      const std::vector<pugi::xml_node> nodes = entries(t);
      if (nodes.empty()) refuse("a tree without nodes");
      Tree tree;
      tree.first_node = static_cast<std::uint32_t>(c.nodes.size());
      tree.node_count = static_cast<std::uint32_t>(nodes.size());
      tree.first_leaf = static_cast<std::uint32_t>(c.leaves.size());
      int leaf_count = 0;
      for (pugi::xml_node n : nodes) {
        pugi::xml_node feature = n.child("feature");
        if (!feature) refuse("a tree node without a feature");
        Node node;
        // The index is the list's size before read_feature appends, which makes it the new
        // feature's position.
        node.feature = static_cast<int>(c.features.size());
        read_feature(feature, c);
        node.threshold = static_cast<float>(number(n, "threshold"));
        // Returns the child in the new layout's encoding. If the root has left_node 1 and a
        // right_val, and node 1 has two values, the root becomes (1, 0) and node 1 becomes (-1,
        // -2), with three leaves stored in that order.
        const auto child = [&](const char *node_name, const char *value_name) {
          if (n.child(node_name)) {
            const int index = integer(number(n, node_name));
            // Index 0 is refused as well: it would read as leaf 0 in this encoding, and the root
            // is no node's child.
            if (index <= 0 || std::uint32_t(index) >= tree.node_count) {
              refuse("a tree names a node it does not have");
            }
            return index;
          }
          c.leaves.push_back(static_cast<float>(number(n, value_name)));
          // The leaf's number is negated before the count goes up, so the first leaf is 0 and the
          // second -1. It counts from the tree's first_leaf, not from the start of c.leaves.
          return -leaf_count++;
        };
        node.left = child("left_node", "left_val");
        node.right = child("right_node", "right_val");
        c.nodes.push_back(node);
      }
      c.max_nodes_per_tree = std::max(c.max_nodes_per_tree, static_cast<int>(tree.node_count));
      c.trees.push_back(tree);
    }
    c.stages.push_back(stage);
  }
  if (c.stages.empty()) refuse("no stages");
}

}  // namespace

// The cascade of a parsed file, or why it cannot be evaluated here.
static std::variant<Cascade, std::string> read_cascade_document(const pugi::xml_document &doc,
                                                                const std::string &name) {
  // The cascade is the first element inside the document element; comments ahead of it are
  // skipped. An empty document ends with a null root, refused below.
  pugi::xml_node root = doc.document_element().first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  try {
    if (!root) refuse("no cascade in the file");
    if (is_older_layout(root)) {
      Cascade c;
      read_older_layout(root, c);
      return c;
    }
    // A missing stageType reads as an empty text and is refused here too; the same goes for
    // featureType.
    if (std::string_view(root.child_value("stageType")).find("BOOST") == std::string_view::npos) {
      refuse("stageType is not BOOST");
    }
    if (std::string_view(root.child_value("featureType")).find("HAAR") == std::string_view::npos) {
      refuse("featureType is not HAAR");
    }
    Cascade c;
    c.width = integer(number(root, "width"));
    c.height = integer(number(root, "height"));
    if (c.width < 3 || c.height < 3) refuse("the model window is smaller than 3 x 3");
    pugi::xml_node params = root.child("featureParams");
    if (!params) refuse("no featureParams");
    // An absent maxCatCount counts as 0. With categories, OpenCV's nodes hold category subsets in
    // place of one threshold, which the four-number reading in read_stages does not cover.
    if (params.child("maxCatCount") && integer(number(params, "maxCatCount")) != 0) {
      refuse("categorical features (maxCatCount above 0)");
    }
    // Stages may come first because their nodes only store feature indices; read_features checks
    // those at its end.
    read_stages(root, c);
    read_features(root, c);
    return c;
  } catch (const ReadError &e) {
    // The partly filled cascade is dropped here, so a caller gets either a complete one or a
    // message.
    return name + e.message;
  }
}

// Parse errors and refusals both carry the path in front, in the same form.
std::variant<Cascade, std::string> read_cascade(const std::string &path) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed) return path + ": " + parsed.description();
  return read_cascade_document(doc, path + ": ");
}

// Text in memory has no name to report, so its messages stand without a prefix.
std::variant<Cascade, std::string> read_cascade_text(std::string_view text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) return parsed.description();
  return read_cascade_document(doc, "");
}

}  // namespace lumiscope::detector
