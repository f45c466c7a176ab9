// Detector mode's form of a cascade: the full model (cascade::Model) flattened into the arrays
// the evaluation runs, its reals narrowed to float as OpenCV narrows them.
#include <algorithm>
#include <pugixml.hpp>

#include "cascade/model.hpp"
#include "detector/detector.hpp"

namespace lumiscope::detector {

// Appends the nodes, leaves and trees of all stages to shared arrays, while a Stage or Tree keeps
// start indices and counts into them. A model with a refusal returns that text before anything is
// copied, so the loops below rely on the limits the refusal stands for.
std::variant<Cascade, std::string> compile_cascade(const cascade::Model &model) {
  if (model.refusal) return *model.refusal;
  Cascade c;
  c.width = model.width;
  c.height = model.height;
  c.features.reserve(model.features.size());
  for (const cascade::Feature &f : model.features) {
    Feature feature;
    feature.tilted = f.tilted;
    for (const cascade::Rect &r : f.rects) {
      // There are three slots, and a feature with more rectangles is among the refused models.
      // Slots left unfilled keep a zero rectangle and weight 0, which compile_level relies on.
      feature.rects[feature.rect_count] = Rect{r.x, r.y, r.width, r.height};
      feature.weights[feature.rect_count] = static_cast<float>(r.weight);
      ++feature.rect_count;
    }
    c.has_tilted = c.has_tilted || feature.tilted;
    c.features.push_back(feature);
  }
  for (const cascade::Stage &s : model.stages) {
    Stage stage;
    // The subtraction is done in float after narrowing, so it can round away: near 1000 floats lie
    // about 6.1e-5 apart and the threshold stays as it was.
    stage.threshold = static_cast<float>(s.threshold) - 1e-5f;
    // Taken before this stage's trees are appended: after a first stage of 3 trees, the second
    // starts at 3.
    stage.first_tree = static_cast<std::uint32_t>(c.trees.size());
    stage.tree_count = static_cast<std::uint32_t>(s.trees.size());
    for (const cascade::Tree &t : s.trees) {
      Tree tree;
      tree.first_node = static_cast<std::uint32_t>(c.nodes.size());
      tree.node_count = static_cast<std::uint32_t>(t.nodes.size());
      tree.first_leaf = static_cast<std::uint32_t>(c.leaves.size());
      for (const cascade::Node &n : t.nodes) {
        // Child indices are copied unchanged and stay relative to their tree, so first_node and
        // first_leaf are the bases to add.
        c.nodes.push_back(Node{n.feature, static_cast<float>(n.threshold), n.left, n.right});
      }
      for (double v : t.leaves) c.leaves.push_back(static_cast<float>(v));
      c.max_nodes_per_tree = std::max(c.max_nodes_per_tree, static_cast<int>(tree.node_count));
      c.trees.push_back(tree);
    }
    c.stages.push_back(stage);
  }
  return c;
}

namespace {

// The document as a load parses it (xml_reader.cpp), then its model compiled.
std::variant<Cascade, std::string> read_document(const pugi::xml_document &doc,
                                                 const pugi::xml_parse_result &parsed,
                                                 const std::string &name) {
  if (!parsed) return name + parsed.description();
  // The load flags keep comments, processing instructions and blank text as nodes, so the first
  // child may not be an element. With no element child the loop ends on a null node.
  pugi::xml_node root = doc.document_element().first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  auto compiled = compile_cascade(cascade::read_model(root));
  if (auto *why = std::get_if<std::string>(&compiled)) *why = name + *why;
  return compiled;
}

constexpr unsigned load_flags =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;

}  // namespace

std::variant<Cascade, std::string> read_cascade(const std::string &path) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_file(path.c_str(), load_flags, pugi::encoding_utf8);
  return read_document(doc, parsed, path + ": ");
}

// The buffer is parsed from a copy, with its length given, so the text needs no terminator and
// must live only for this call.
std::variant<Cascade, std::string> read_cascade_text(std::string_view text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), load_flags, pugi::encoding_utf8);
  return read_document(doc, parsed, "");
}

}  // namespace lumiscope::detector
