// Detector mode's straightforward pieces: the cascade reader, grey conversion, resize, integral
// images, the scale sequence and the mapping back to the frame.
#include "detector/detector.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <pugixml.hpp>
#include <string_view>

namespace lumiscope::detector {
namespace {

// --- Reading --------------------------------------------------------------------------------

struct ReadError {
  std::string message;
};

[[noreturn]] void refuse(const std::string &message) { throw ReadError{message}; }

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
    if (*first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, text.data() + end, value);
    if (ec != std::errc{} || ptr != text.data() + end) {
      refuse(std::string("a number of ") + what + " does not read: \"" +
             std::string(text.substr(i, end - i)) + "\"");
    }
    out.push_back(value);
    i = end;
  }
  return out;
}

double number(pugi::xml_node parent, const char *name) {
  pugi::xml_node node = parent.child(name);
  if (!node) refuse(std::string("no ") + name);
  const std::vector<double> v = numbers(node, name);
  if (v.size() != 1) refuse(std::string(name) + " is not one number");
  return v[0];
}

// An integer as OpenCV's file storage reads one (a real number is rounded).
int integer(double value) { return static_cast<int>(std::lrint(value)); }

std::vector<pugi::xml_node> entries(pugi::xml_node list) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node n : list.children()) {
    if (n.type() == pugi::node_element) out.push_back(n);
  }
  return out;
}

void read_stages(pugi::xml_node root, Cascade &c) {
  pugi::xml_node list = root.child("stages");
  if (!list) refuse("no stages");
  for (pugi::xml_node s : entries(list)) {
    Stage stage;
    stage.threshold = static_cast<float>(number(s, "stageThreshold")) - 1e-5f;
    pugi::xml_node weak = s.child("weakClassifiers");
    const std::vector<pugi::xml_node> trees = entries(weak);
    if (trees.empty()) refuse("a stage without weak classifiers");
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
      for (std::size_t k = 0; k < values.size(); k += 4) {
        Node node;
        node.left = integer(values[k]);
        node.right = integer(values[k + 1]);
        node.feature = integer(values[k + 2]);
        node.threshold = static_cast<float>(values[k + 3]);
        for (int child : {node.left, node.right}) {
          const bool inside = child > 0 ? std::uint32_t(child) < tree.node_count
                                        : std::uint32_t(-std::int64_t{child}) < leaves.size();
          if (!inside) refuse("a tree names a node or leaf it does not have");
        }
        c.nodes.push_back(node);
      }
      for (double v : leaves) c.leaves.push_back(static_cast<float>(v));
      c.max_nodes_per_tree = std::max(c.max_nodes_per_tree, static_cast<int>(tree.node_count));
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
  feature.tilted = tilted && integer(numbers(tilted, "tilted").at(0)) != 0;
  // Every corner the evaluation reads must lie in the window's (width + 1) x (height + 1)
  // tables.
  for (int k = 0; k < feature.rect_count; ++k) {
    const Rect &q = feature.rects[k];
    const bool inside = q.width >= 0 && q.height >= 0 && q.x >= 0 && q.y >= 0 &&
                        (feature.tilted ? q.x - q.height >= 0 && q.x + q.width <= c.width &&
                                              q.y + q.width + q.height <= c.height
                                        : q.x + q.width <= c.width && q.y + q.height <= c.height);
    if (!inside) refuse("a rectangle reaches outside the model window");
  }
  c.has_tilted = c.has_tilted || feature.tilted;
  c.features.push_back(feature);
}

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
  return std::string_view(root.attribute("type_id").value()) == "opencv-haar-classifier" ||
         (!root.child("stageType") && !root.child("features") && root.child("size"));
}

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
        node.feature = static_cast<int>(c.features.size());
        read_feature(feature, c);
        node.threshold = static_cast<float>(number(n, "threshold"));
        const auto child = [&](const char *node_name, const char *value_name) {
          if (n.child(node_name)) {
            const int index = integer(number(n, node_name));
            if (index <= 0 || std::uint32_t(index) >= tree.node_count) {
              refuse("a tree names a node it does not have");
            }
            return index;
          }
          c.leaves.push_back(static_cast<float>(number(n, value_name)));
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
  pugi::xml_node root = doc.document_element().first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  try {
    if (!root) refuse("no cascade in the file");
    if (is_older_layout(root)) {
      Cascade c;
      read_older_layout(root, c);
      return c;
    }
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
    if (params.child("maxCatCount") && integer(number(params, "maxCatCount")) != 0) {
      refuse("categorical features (maxCatCount above 0)");
    }
    read_stages(root, c);
    read_features(root, c);
    return c;
  } catch (const ReadError &e) {
    return name + e.message;
  }
}

std::variant<Cascade, std::string> read_cascade(const std::string &path) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed) return path + ": " + parsed.description();
  return read_cascade_document(doc, path + ": ");
}

std::variant<Cascade, std::string> read_cascade_text(std::string_view text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) return parsed.description();
  return read_cascade_document(doc, "");
}

// --- Images ---------------------------------------------------------------------------------

Plane grey_bt601(const RgbImage &frame) {
  Plane out{static_cast<int>(frame.width), static_cast<int>(frame.height), {}};
  const std::size_t n = std::size_t(frame.width) * frame.height;
  out.pixels.resize(n);
  grey_bt601(frame.pixels.data(), n, out.pixels.data());
  return out;
}

void grey_bt601(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  for (std::size_t i = 0; i < count; ++i, rgb += 3) {
    out[i] = static_cast<std::uint8_t>(
        (9798u * rgb[0] + 19235u * rgb[1] + 3735u * rgb[2] + 16384u) >> 15);
  }
}

namespace {

// The taps of one axis of the bit-exact bilinear filter: for destination d < low, the first
// source sample; from high on, the last; between, offset[d] and offset[d] + 1 weighted
// 256 - frac[d] and frac[d] (eighths of... 1/256 units).
struct Taps {
  std::vector<int> offset;
  std::vector<std::uint32_t> frac;
  int low = 0, high = 0;
};

Taps taps(int src, int dst) {
  Taps t;
  t.offset.assign(dst, 0);
  t.frac.assign(dst, 0);
  t.high = dst;
  const double scale = 1.0 / (static_cast<double>(dst) / src);
  for (int d = 0; d < dst; ++d) {
    const double f = scale * (static_cast<double>(d) + 0.5) - 0.5;
    const int i = static_cast<int>(std::floor(f));
    if (i >= 0 && src > 1) {
      if (i < src - 1) {
        t.offset[d] = i;
        const double r = (f - i) * 256.0;
        t.frac[d] = r < 0 ? 0u : static_cast<std::uint32_t>(std::lrint(r));
      } else {
        t.offset[d] = src - 1;
        t.high = std::min(t.high, d);
      }
    } else {
      t.low = std::max(t.low, d + 1);
    }
  }
  return t;
}

// One source row filtered horizontally into `out`: 8.8 fixed point.
void horizontal(const Plane &src, int row, const Taps &tx, int width, std::uint32_t *out) {
  const std::uint8_t *s = src.pixels.data() + std::size_t(row) * src.width;
  for (int d = 0; d < width; ++d) {
    if (d < tx.low) {
      out[d] = std::uint32_t{s[0]} << 8;
    } else if (d < tx.high) {
      const int o = tx.offset[d];
      out[d] = (256u - tx.frac[d]) * s[o] + tx.frac[d] * s[o + 1];
    } else {
      out[d] = std::uint32_t{s[tx.offset[width - 1]]} << 8;
    }
  }
}

std::uint8_t saturate_u8(std::uint32_t v) { return static_cast<std::uint8_t>(std::min(v, 255u)); }

}  // namespace

Plane resize_linear_exact(const Plane &src, int width, int height) {
  Plane out;
  ResizeScratch scratch;
  resize_linear_exact(src, width, height, out, scratch);
  return out;
}

void resize_linear_exact(const Plane &src, int width, int height, Plane &out,
                         ResizeScratch &scratch) {
  out.width = width;
  out.height = height;
  if (width == src.width && height == src.height) {
    out.pixels = src.pixels;
    return;
  }
  out.pixels.resize(std::size_t(width) * height);
  const double sx = 1.0 / (static_cast<double>(width) / src.width);
  const double sy = 1.0 / (static_cast<double>(height) / src.height);
  const auto exactly_two = [](double s) {
    return std::lrint(s) == 2 && std::abs(s - 2.0) < 2.220446049250313e-16;
  };
  if (exactly_two(sx) && exactly_two(sy)) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t s = src.at(2 * x, 2 * y) + src.at(2 * x + 1, 2 * y) +
                                src.at(2 * x, 2 * y + 1) + src.at(2 * x + 1, 2 * y + 1);
        out.pixels[std::size_t(y) * width + x] = static_cast<std::uint8_t>((s + 2) >> 2);
      }
    }
    return;
  }
  const Taps tx = taps(src.width, width), ty = taps(src.height, height);
  // Two filtered source rows, kept while the next output rows read the same ones.
  scratch.rows.resize(2 * std::size_t(width));
  std::uint32_t *held[2] = {scratch.rows.data(), scratch.rows.data() + width};
  int held_row[2] = {-1, -1};
  const auto filtered = [&](int row) {
    for (int k = 0; k < 2; ++k) {
      if (held_row[k] == row) return held[k];
    }
    // Replace the one the following rows no longer need: the lower source row.
    const int k = held_row[0] < held_row[1] ? 0 : 1;
    horizontal(src, row, tx, width, held[k]);
    held_row[k] = row;
    return held[k];
  };
  for (int y = 0; y < height; ++y) {
    std::uint8_t *o = out.pixels.data() + std::size_t(y) * width;
    if (y < ty.low || y >= ty.high) {
      const std::uint32_t *h = filtered(y < ty.low ? 0 : src.height - 1);
      for (int x = 0; x < width; ++x) o[x] = saturate_u8((h[x] + 128u) >> 8);
      continue;
    }
    const std::uint32_t *h0 = filtered(ty.offset[y]);
    const std::uint32_t *h1 = filtered(ty.offset[y] + 1);
    const std::uint32_t c1 = ty.frac[y], c0 = 256u - c1;
    for (int x = 0; x < width; ++x) o[x] = saturate_u8((c0 * h0[x] + c1 * h1[x] + 32768u) >> 16);
  }
}

Integrals integrals(const Plane &image, bool tilted) {
  Integrals ii;
  integrals(image, tilted, ii, 0);
  return ii;
}

void integrals(const Plane &image, bool tilted, Integrals &ii, std::size_t padding) {
  ii.width = image.width + 1;
  ii.height = image.height + 1;
  const std::size_t n = std::size_t(ii.width) * ii.height;
  ii.sum.assign(n + padding, 0);
  ii.squares.assign(n + padding, 0);
  for (int y = 0; y < image.height; ++y) {
    std::uint32_t row = 0, row_squares = 0;
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t v = image.at(x, y);
      row += v;
      row_squares += v * v;
      ii.sum[ii.index(x + 1, y + 1)] = ii.sum[ii.index(x + 1, y)] + row;
      ii.squares[ii.index(x + 1, y + 1)] = ii.squares[ii.index(x + 1, y)] + row_squares;
    }
  }
  ii.tilted.clear();
  if (!tilted) return;
  // T(X, Y) = T(X - 1, Y - 1) + T(X + 1, Y - 1) - T(X, Y - 2) + I(X - 1, Y - 1) + I(X - 1, Y - 2),
  // over columns widened by the height on both sides, where the triangles hold no pixel.
  const int pad = ii.height + 1;
  const int wide = ii.width + 2 * pad;
  std::vector<std::uint32_t> prev2(wide, 0), prev1(wide, 0), cur(wide, 0);
  ii.tilted.assign(n + padding, 0);
  const auto pixel = [&](int x, int y) -> std::uint32_t {
    return x >= 0 && x < image.width && y >= 0 && y < image.height ? image.at(x, y) : 0u;
  };
  for (int Y = 1; Y < ii.height; ++Y) {
    for (int k = 0; k < wide; ++k) {
      const int X = k - pad;
      const std::uint32_t left = k > 0 ? prev1[k - 1] : 0u;
      const std::uint32_t right = k + 1 < wide ? prev1[k + 1] : 0u;
      cur[k] = left + right - prev2[k] + pixel(X - 1, Y - 1) + pixel(X - 1, Y - 2);
    }
    for (int X = 0; X < ii.width; ++X) ii.tilted[ii.index(X, Y)] = cur[X + pad];
    prev2.swap(prev1);
    prev1.swap(cur);
  }
}

Integrals level_integrals(const Plane &grey, const Level &level, bool tilted) {
  return integrals(resize_linear_exact(grey, level.width, level.height), tilted);
}

// --- Scales and rectangles -------------------------------------------------------------------

namespace {

int round_float(float v) { return static_cast<int>(std::lrintf(v)); }

Size window_of(const Cascade &c, float scale) {
  return {round_float(static_cast<float>(c.width) * scale),
          round_float(static_cast<float>(c.height) * scale)};
}

}  // namespace

std::vector<Level> levels(int frame_width, int frame_height, const Cascade &cascade,
                          double scale_factor, Size min_size, Size max_size) {
  std::vector<Level> out;
  if (max_size.width == 0 || max_size.height == 0) max_size = {frame_width, frame_height};
  if (frame_height < cascade.height || frame_width < cascade.width) return out;
  std::vector<float> all, chosen;
  for (double factor = 1;; factor *= scale_factor) {
    // A window that cannot round into the frame ends the sequence before it is rounded (a huge
    // factor would not convert).
    if (!(cascade.width * factor <= frame_width + 1.0) ||
        !(cascade.height * factor <= frame_height + 1.0)) {
      break;
    }
    const int w = static_cast<int>(std::lrint(cascade.width * factor));
    const int h = static_cast<int>(std::lrint(cascade.height * factor));
    if (w > frame_width || h > frame_height) break;
    all.push_back(static_cast<float>(factor));
  }
  for (float s : all) {
    const Size win = window_of(cascade, s);
    if (win.width > max_size.width || win.height > max_size.height) break;
    if (win.width < min_size.width || win.height < min_size.height) continue;
    chosen.push_back(s);
  }
  if (chosen.empty() && !all.empty()) {
    // The scale whose window is nearest to min_size.
    std::size_t best = 0;
    double best_distance = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Size win = window_of(cascade, all[k]);
      const double dw = min_size.width - win.width, dh = min_size.height - win.height;
      const double d = dw * dw + dh * dh;
      if (k == 0 || best_distance > d) {
        best = k;
        best_distance = d;
      }
    }
    chosen.push_back(all[best]);
  }
  for (float s : chosen) {
    Level level;
    level.scale = s;
    level.width = round_float(static_cast<float>(frame_width) / s);
    level.height = round_float(static_cast<float>(frame_height) / s);
    level.step = s >= 2 ? 1 : 2;
    const Size win = window_of(cascade, s);
    level.window_width = win.width;
    level.window_height = win.height;
    level.columns = std::max(level.width + 1 - cascade.width, 0);
    level.rows = std::max(level.height + 1 - cascade.height, 0);
    out.push_back(level);
  }
  if (out.empty()) return out;
  // OpenCV cuts the rows into stripes, as many as the first level's working width / 32 (rounded
  // up), each a whole number of steps tall; rows beyond the last stripe are not scanned.
  const int stripes = static_cast<int>(std::ceil(out[0].columns / 32.0));
  for (Level &level : out) {
    const int per_stripe =
        std::max((level.rows / level.step + stripes - 1) / std::max(stripes, 1), 1) * level.step;
    level.row_end = std::min(stripes * per_stripe, level.rows);
  }
  return out;
}

int to_frame(const Level &level, int u) { return round_float(static_cast<float>(u) * level.scale); }

Rect window_rect(const Level &level, int x, int y) {
  return {to_frame(level, x), to_frame(level, y), level.window_width, level.window_height};
}

Rect clip(const Rect &r, int frame_width, int frame_height) {
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = std::min(r.x + r.width, frame_width), y1 = std::min(r.y + r.height, frame_height);
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<Rect> raw_detections(const Scan &scan, int frame_width, int frame_height) {
  std::vector<Rect> out;
  for (const Candidate &c : scan.candidates) {
    const Rect r = clip(c.rect, frame_width, frame_height);
    if (r.width > 0 && r.height > 0) out.push_back(r);
  }
  return out;
}

}  // namespace lumiscope::detector
