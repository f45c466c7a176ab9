// The full model read once at load: lumiscope_classifier_describe against OpenCV's own reading
// of every opencv-data cascade, and detector mode served from the model without the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "lumiscope.h"
#include "support/loaded_cascade.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

using lumiscope::testing::LoadedCascade;

// Lists the file names in the cascade directory that begin with "haarcascade_"; rfind with
// position 0 tests the prefix alone. A directory iterator gives no particular order, so sorting
// keeps the sequence of cascades the same from run to run.
std::vector<std::string> cascades() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(LUMISCOPE_CASCADE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("haarcascade_", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Owns what the describe call returns. The destructor also runs when an ASSERT leaves the test
// early, and the initial null covers a describe that fails, since the free function takes null.
struct Description {
  lumiscope_cascade_description *d = nullptr;
  ~Description() { lumiscope_cascade_description_free(d); }
};

// Steps through an array by the element size that the description states, not by sizeof(T), so the
// walk stays right even if the library's structs are larger than this header's. With a size of 40,
// element 2 starts 80 bytes after the first. The caller must keep k below the matching count.
template <typename T>
const T &element(const T *first, std::size_t size, std::size_t k) {
  return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(first) + k * size);
}

// What OpenCV's file storage reads of a node: the numbers of a sequence, or of one value.
std::vector<double> numbers(const cv::FileNode &node) {
  std::vector<double> v;
  // A single number is not a sequence in OpenCV's storage, so it is read on its own. An empty node
  // yields an empty vector, which the callers' size checks then notice.
  if (node.isSeq()) {
    node >> v;
  } else if (!node.empty()) {
    v.push_back(static_cast<double>(node));
  }
  return v;
}

// Compares one feature of the description with OpenCV's node for it. An ASSERT leaves this
// function but not its caller, so one bad feature does not stop the comparison of the following
// ones.
void expect_feature(const lumiscope_cascade_description &d, std::size_t index,
                    const cv::FileNode &node) {
  // The index is checked before the array is touched, because the older layout counts its features
  // while walking the trees and could run past the end.
  ASSERT_LT(index, d.feature_count);
  const auto &f = element(d.features, d.feature_size, index);
  std::vector<std::vector<double>> rects;
  for (const cv::FileNode &r : node["rects"]) rects.push_back(numbers(r));
  ASSERT_EQ(f.rect_count, rects.size()) << "feature " << index;
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const auto &r = element(f.rects, d.rect_size, k);
    ASSERT_EQ(rects[k].size(), 5u);
    // OpenCV's reading gives doubles for the whole sequence, so the four coordinates are rounded
    // back to integers. The weight stays a double and must match exactly.
    EXPECT_EQ(r.x, std::lrint(rects[k][0]));
    EXPECT_EQ(r.y, std::lrint(rects[k][1]));
    EXPECT_EQ(r.width, std::lrint(rects[k][2]));
    EXPECT_EQ(r.height, std::lrint(rects[k][3]));
    EXPECT_EQ(r.weight, rects[k][4]) << "feature " << index << " rect " << k;
  }
  const cv::FileNode tilted = node["tilted"];
  // An absent mark counts as 0, and any number other than 0 counts as 1.
  EXPECT_EQ(f.tilted, !tilted.empty() && static_cast<int>(tilted) != 0 ? 1u : 0u);
}

// Walks OpenCV's nodes and the description side by side, from stages to weak classifiers to tree
// nodes, and then goes through the features. The counts are asserted before the elements at each
// level, so a shorter array is never read beyond its end.
void expect_trainer_layout(const lumiscope_cascade_description &d, const cv::FileNode &cascade) {
  EXPECT_EQ(d.layout, LUMISCOPE_LAYOUT_TRAINER);
  EXPECT_EQ(d.window_width, static_cast<std::uint32_t>(static_cast<int>(cascade["width"])));
  EXPECT_EQ(d.window_height, static_cast<std::uint32_t>(static_cast<int>(cascade["height"])));
  const cv::FileNode stages = cascade["stages"];
  ASSERT_EQ(d.stage_count, stages.size());
  std::size_t s = 0;
  for (const cv::FileNode &stage_node : stages) {
    const auto &stage = element(d.stages, d.stage_size, s);
    EXPECT_EQ(stage.threshold, static_cast<double>(stage_node["stageThreshold"])) << "stage " << s;
    const cv::FileNode weak_nodes = stage_node["weakClassifiers"];
    ASSERT_EQ(stage.weak_count, weak_nodes.size());
    std::size_t w = 0;
    for (const cv::FileNode &weak_node : weak_nodes) {
      const auto &weak = element(stage.weak, d.weak_size, w++);
      const std::vector<double> inner = numbers(weak_node["internalNodes"]);
      const std::vector<double> leaves = numbers(weak_node["leafValues"]);
      // The file stores a tree as a flat list with four numbers for each node: left, right,
      // feature and threshold. Two nodes make eight numbers, and the threshold of the second is at
      // 4 * 1 + 3 = 7.
      ASSERT_EQ(std::size_t{weak.node_count} * 4, inner.size());
      for (std::size_t n = 0; n < weak.node_count; ++n) {
        const auto &node = element(weak.nodes, d.node_size, n);
        EXPECT_EQ(node.left, std::lrint(inner[4 * n]));
        EXPECT_EQ(node.right, std::lrint(inner[4 * n + 1]));
        EXPECT_EQ(node.feature, std::lrint(inner[4 * n + 2]));
        EXPECT_EQ(node.threshold, inner[4 * n + 3]);
      }
      // Comparing whole vectors checks the number of leaves together with their values and order.
      EXPECT_EQ(std::vector<double>(weak.leaves, weak.leaves + weak.leaf_count), leaves);
    }
    ++s;
  }
  const cv::FileNode features = cascade["features"];
  ASSERT_EQ(d.feature_count, features.size());
  std::size_t f = 0;
  // Trees refer to features by position, so the description has to keep them in the file's order.
  for (const cv::FileNode &feature : features) expect_feature(d, f++, feature);
}

// The older layout: the features are the nodes', in the order of the nodes; a node's children
// are nodes (left_node) or the tree's leaves in the order of the nodes, left before right.
void expect_older_layout(const lumiscope_cascade_description &d, const cv::FileNode &top) {
  EXPECT_EQ(d.layout, LUMISCOPE_LAYOUT_OLDER);
  // The window size is a single sequence here, width before height, and not two elements as in the
  // trainer's layout.
  const std::vector<double> size = numbers(top["size"]);
  ASSERT_EQ(size.size(), 2u);
  EXPECT_EQ(d.window_width, static_cast<std::uint32_t>(size[0]));
  EXPECT_EQ(d.window_height, static_cast<std::uint32_t>(size[1]));
  const cv::FileNode stages = top["stages"];
  ASSERT_EQ(d.stage_count, stages.size());
  // The feature counter lives outside the loops and is never reset: it runs on through all trees
  // and stages, because this layout has no feature list of its own and the description numbers the
  // features as they are met.
  std::size_t s = 0, feature = 0;
  for (const cv::FileNode &stage_node : stages) {
    const auto &stage = element(d.stages, d.stage_size, s++);
    EXPECT_EQ(stage.threshold, static_cast<double>(stage_node["stage_threshold"]));
    const cv::FileNode trees = stage_node["trees"];
    ASSERT_EQ(stage.weak_count, trees.size());
    std::size_t t = 0;
    for (const cv::FileNode &tree : trees) {
      const auto &weak = element(stage.weak, d.weak_size, t++);
      ASSERT_EQ(weak.node_count, tree.size());
      std::vector<double> leaves;
      std::size_t n = 0;
      for (const cv::FileNode &split : tree) {
        const auto &node = element(weak.nodes, d.node_size, n++);
        EXPECT_EQ(node.feature, static_cast<std::int32_t>(feature));
        expect_feature(d, feature++, split["feature"]);
        EXPECT_EQ(node.threshold, static_cast<double>(split["threshold"]));
        // Returns the expected child reference. If the split names a node, that index is used;
        // otherwise its value joins the tree's leaves and leaf k is returned as -k. A tree with
        // one split and two values therefore has left 0 and right -1. Zero can stand for a leaf
        // because the root is never a child.
        const auto child = [&](const char *node_name, const char *value_name) {
          if (!split[node_name].empty()) return static_cast<std::int32_t>(split[node_name]);
          leaves.push_back(static_cast<double>(split[value_name]));
          return -static_cast<std::int32_t>(leaves.size() - 1);
        };
        // The left call has to stay before the right one, since each may append a leaf and the
        // order of the calls decides the leaf numbers.
        EXPECT_EQ(node.left, child("left_node", "left_val"));
        EXPECT_EQ(node.right, child("right_node", "right_val"));
      }
      EXPECT_EQ(std::vector<double>(weak.leaves, weak.leaves + weak.leaf_count), leaves);
    }
  }
  // The total after the walk must equal the description's count, so it holds no feature that the
  // trees do not use.
  EXPECT_EQ(d.feature_count, feature);
}

// For each cascade the library accepts, its description is compared with an independent reading of
// the same file by OpenCV.
TEST(Describe, GivesEveryOpenCvDataCascadeAsOpenCvReadsIt) {
  std::size_t older = 0, trainer = 0;
  for (const std::string &name : cascades()) {
    SCOPED_TRACE(name);
    const std::string path = lumiscope::testing::cascade_path(name);
    char error[256];
    HaarClassifier *handle = lumiscope_classifier_load(path.c_str(), error, sizeof error);
    if (handle == nullptr) continue;  // refused by the library's own reader
    Description description;
    // The starting text lets the later check tell a message that was cleared from one that was
    // never written.
    char message[256] = "untouched";
    ASSERT_EQ(lumiscope_classifier_describe(handle, &description.d, message, sizeof message),
              LUMISCOPE_OK)
        << message;
    lumiscope_classifier_free(handle);  // the description outlives the handle
    EXPECT_STREQ(message, "");
    const lumiscope_cascade_description &d = *description.d;
    EXPECT_EQ(d.size, sizeof d);
    cv::FileStorage storage(path, cv::FileStorage::READ);
    ASSERT_TRUE(storage.isOpened());
    // The file itself decides which comparison applies: a top-level "cascade" element means the
    // trainer's layout. In the older one the top element has a name of its own, so the first
    // top-level node is taken.
    if (!storage["cascade"].empty()) {
      expect_trainer_layout(d, storage["cascade"]);
      ++trainer;
    } else {
      expect_older_layout(d, storage.getFirstTopLevelNode());
      ++older;
    }
  }
  // Without these two counts the test would also pass if the directory held no cascades, or if all
  // those of one layout were refused.
  EXPECT_GT(trainer, 0u);
  EXPECT_GT(older, 0u);
}

TEST(Describe, RefusesBadArgumentsAndAModelItCannotRead) {
  Description description;
  EXPECT_EQ(lumiscope_classifier_describe(nullptr, &description.d, nullptr, 0),
            LUMISCOPE_ERROR_ARGUMENT);
  {
    const LoadedCascade eye("haarcascade_eye.xml");
    EXPECT_EQ(lumiscope_classifier_describe(eye.get(), nullptr, nullptr, 0),
              LUMISCOPE_ERROR_ARGUMENT);
  }
  // A handle that has been freed must get the argument error, just as null does. Nothing is loaded
  // between the free and the call, since a new handle could receive the same address and be
  // accepted.
  HaarClassifier *freed = lumiscope_classifier_load(
      lumiscope::testing::cascade_path("haarcascade_eye.xml").c_str(), nullptr, 0);
  ASSERT_NE(freed, nullptr);
  lumiscope_classifier_free(freed);
  EXPECT_EQ(lumiscope_classifier_describe(freed, &description.d, nullptr, 0),
            LUMISCOPE_ERROR_ARGUMENT);
  // None of the refused calls may have stored a description, so the pointer is still the null it
  // began with.
  EXPECT_EQ(description.d, nullptr);
  lumiscope_cascade_description_free(nullptr);
}

// An empty "tilted": the library's own reader does not read the mark, OpenCV's reading finds
// no number in it. Detector mode refuses the cascade, describe says why.
TEST(Describe, EmptyTiltedMarkIsRefusedNotFatal) {
  std::string text =
      lumiscope::testing::read_text_file(lumiscope::testing::cascade_path("haarcascade_smile.xml"));
  const std::size_t at = text.find("<tilted>1</tilted>");
  ASSERT_NE(at, std::string::npos);
  // The 18 is the length of the text taken out. The element stays but has no content, which
  // differs from leaving it out: an absent mark is read as 0.
  text.replace(at, 18, "<tilted></tilted>");
  char error[256];
  HaarClassifier *handle =
      lumiscope_classifier_load_buffer(text.data(), text.size(), error, sizeof error);
  // The load has to succeed, so the refusal below belongs to describe and to detector mode.
  ASSERT_NE(handle, nullptr) << error;
  Description description;
  char message[256] = "";
  EXPECT_EQ(lumiscope_classifier_describe(handle, &description.d, message, sizeof message),
            LUMISCOPE_ERROR_CASCADE);
  EXPECT_EQ(description.d, nullptr);
  EXPECT_STREQ(message, "tilted holds no number");

  // A plain grey frame of 64 x 48 with three bytes for each pixel is enough, because the scan is
  // refused on account of the cascade.
  const std::vector<std::uint8_t> pixels(64 * 48 * 3, 90);
  lumiscope_frame frame{64, 48, pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  o.mode = LUMISCOPE_MODE_DETECTOR;
  lumiscope::testing::ScanResult result;
  EXPECT_EQ(lumiscope_scan(handle, &frame, &o, &result.r), LUMISCOPE_ERROR_CASCADE);
  // The scan gives the same reason as describe, after a prefix that says which mode was refused.
  EXPECT_STREQ(result.r.message, "detector mode cannot use the cascade: tilted holds no number");
  lumiscope_classifier_free(handle);
}

// Detector mode's cascade comes from the model read at load: the file may be gone by the first
// detector scan, whose result is the one of a handle whose file is still there.
TEST(DetectorMode, NeedsNoSecondReadOfTheFile) {
  const lumiscope::testing::TempDir dir;
  const std::string name = "haarcascade_eye_tree_eyeglasses.xml";
  const std::string path =
      dir.write(name, lumiscope::testing::read_text_file(lumiscope::testing::cascade_path(name)));
  // One handle is loaded from the temporary copy and the other from the original. Both loads come
  // before the removal, so whatever detector mode needs must already be in the handle.
  const LoadedCascade moved(path), kept(name);
  // The removal is asserted, since the test would prove nothing if the copy were still in place.
  ASSERT_EQ(std::remove(path.c_str()), 0);

  std::vector<std::uint8_t> pixels(160 * 120 * 3);
  // A repeatable pattern stands in for a picture. The remainder keeps the values from 0 to 250,
  // inside a byte: index 35 gives 245 and index 36 gives 252 % 251 = 1.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  lumiscope_frame frame{160, 120, pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  o.mode = LUMISCOPE_MODE_DETECTOR;
  // Both views are requested because the comparison below covers both, the drawing and the work
  // counts.
  o.views = LUMISCOPE_VIEW_DRAWING | LUMISCOPE_VIEW_WORK;
  o.min_face_factor = 8;
  lumiscope::testing::ScanResult a, b;
  ASSERT_EQ(lumiscope_scan(moved.get(), &frame, &o, &a.r), LUMISCOPE_OK) << a.r.message;
  ASSERT_EQ(lumiscope_scan(kept.get(), &frame, &o, &b.r), LUMISCOPE_OK) << b.r.message;
  // The views are compared over one value for each pixel, 19200 in all.
  const std::size_t n = 160 * 120;
  EXPECT_EQ(std::vector<std::int32_t>(a.r.drawing, a.r.drawing + n),
            std::vector<std::int32_t>(b.r.drawing, b.r.drawing + n));
  EXPECT_EQ(std::vector<std::uint64_t>(a.r.work, a.r.work + n),
            std::vector<std::uint64_t>(b.r.work, b.r.work + n));
  // Two scans that did nothing would be equal too, so the work must be above zero in at least one
  // place.
  EXPECT_NE(*std::max_element(b.r.work, b.r.work + n), 0u);
}

}  // namespace
