// lumiscope_classifier_describe: the full model of a handle's cascade (cascade::Model), copied
// into one library-owned block of C arrays that the host frees.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cascade/model.hpp"
#include "handle.hpp"
#include "lumiscope.h"

namespace {

// The description and the arrays it points into. The host holds the base; the free casts back.
struct Description : lumiscope_cascade_description {
  // These lists own the memory that the public structs point into, so they have to stay as they
  // are once describe has run: an append that reallocates would leave the host's pointers
  // dangling.
  std::vector<lumiscope_cascade_stage> stage_list;
  std::vector<lumiscope_cascade_weak> weak_list;
  std::vector<lumiscope_cascade_node> node_list;
  std::vector<double> leaf_list;
  std::vector<lumiscope_cascade_feature> feature_list;
  std::vector<lumiscope_cascade_rect> rect_list;
};

// Cuts a message that does not fit and still terminates it: with size 5, "out of memory" becomes
// "out " and the terminator. A null buffer or a size of 0 writes nothing.
void copy_message(const std::string &message, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = std::min(message.size(), size - 1);
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

// Fills the lists first and points into them after, when none of them moves any more.
void describe(const lumiscope::cascade::Model &model, Description &d) {
  // A first pass over the model counts the elements of each list, because the pointers taken
  // during the filling pass hold only if no push_back reallocates.
  std::size_t weak = 0, nodes = 0, leaves = 0, rects = 0;
  for (const auto &stage : model.stages) {
    weak += stage.trees.size();
    for (const auto &tree : stage.trees) {
      nodes += tree.nodes.size();
      leaves += tree.leaves.size();
    }
  }
  for (const auto &feature : model.features) rects += feature.rects.size();
  d.stage_list.reserve(model.stages.size());
  d.weak_list.reserve(weak);
  d.node_list.reserve(nodes);
  d.leaf_list.reserve(leaves);
  d.feature_list.reserve(model.features.size());
  d.rect_list.reserve(rects);

  for (const auto &feature : model.features) {
    // The pointer is taken before the feature's rectangles are appended and names the slot where
    // the first will land: after a feature of two rectangles, the next one starts at data() + 2.
    d.feature_list.push_back({d.rect_list.data() + d.rect_list.size(),
                              static_cast<std::uint32_t>(feature.rects.size()),
                              feature.tilted ? 1u : 0u});
    for (const auto &r : feature.rects) {
      d.rect_list.push_back({r.x, r.y, r.width, r.height, r.weight});
    }
  }
  for (const auto &stage : model.stages) {
    // As with the rectangles, this points at the stage's first weak classifier before the loop
    // below appends it.
    d.stage_list.push_back({stage.threshold, d.weak_list.data() + d.weak_list.size(),
                            static_cast<std::uint32_t>(stage.trees.size())});
    for (const auto &tree : stage.trees) {
      d.weak_list.push_back({d.node_list.data() + d.node_list.size(),
                             static_cast<std::uint32_t>(tree.nodes.size()),
                             static_cast<std::uint32_t>(tree.leaves.size()),
                             d.leaf_list.data() + d.leaf_list.size()});
      for (const auto &n : tree.nodes) {
        // left and right are copied as they stand, without adding the tree's position in
        // node_list.
        d.node_list.push_back({n.left, n.right, n.feature, n.threshold});
      }
      d.leaf_list.insert(d.leaf_list.end(), tree.leaves.begin(), tree.leaves.end());
    }
  }

  lumiscope_cascade_description &head = d;
  // Assigning through the base reference clears the public fields alone; the lists in the derived
  // part keep their contents.
  head = {};
  head.size = sizeof(lumiscope_cascade_description);
  head.layout = model.older_layout ? LUMISCOPE_LAYOUT_OLDER : LUMISCOPE_LAYOUT_TRAINER;
  head.window_width = static_cast<std::uint32_t>(model.width);
  head.window_height = static_cast<std::uint32_t>(model.height);
  head.stage_count = static_cast<std::uint32_t>(d.stage_list.size());
  head.stages = d.stage_list.data();
  head.feature_count = d.feature_list.size();
  head.features = d.feature_list.data();
  // The element sizes as this library was compiled, which a host can compare with its own before
  // it indexes the arrays.
  head.stage_size = sizeof(lumiscope_cascade_stage);
  head.weak_size = sizeof(lumiscope_cascade_weak);
  head.node_size = sizeof(lumiscope_cascade_node);
  head.feature_size = sizeof(lumiscope_cascade_feature);
  head.rect_size = sizeof(lumiscope_cascade_rect);
}

}  // namespace

extern "C" {

LUMISCOPE_API int lumiscope_classifier_describe(const HaarClassifier *classifier,
                                                lumiscope_cascade_description **description,
                                                char *error_buffer, size_t error_buffer_size) {
  // The handle is checked before anything is read from it, and *description is left untouched on
  // this path; later failures leave it null.
  if (description == nullptr || !HaarClassifier::alive(classifier)) {
    copy_message("no handle or no place for the description", error_buffer, error_buffer_size);
    return LUMISCOPE_ERROR_ARGUMENT;
  }
  *description = nullptr;
  const lumiscope::cascade::Model *model = classifier->facts.full.get();
  if (model == nullptr || model->unread) {
    copy_message(model ? *model->unread : "the cascade's model was not kept", error_buffer,
                 error_buffer_size);
    return LUMISCOPE_ERROR_CASCADE;
  }
  // The unique_ptr keeps ownership until the description is complete, so an allocation that fails
  // halfway frees what was built.
  try {
    auto made = std::make_unique<Description>();
    describe(*model, *made);
    *description = made.release();
  } catch (const std::bad_alloc &) {
    copy_message("out of memory", error_buffer, error_buffer_size);
    return LUMISCOPE_ERROR_NO_MEMORY;
  }
  // Success empties the buffer, so that no message of an earlier call remains in it.
  copy_message("", error_buffer, error_buffer_size);
  return LUMISCOPE_OK;
}

LUMISCOPE_API void lumiscope_cascade_description_free(lumiscope_cascade_description *description) {
  // The cast back to Description is needed for the lists' destructors to run. Null is accepted and
  // does nothing.
  std::unique_ptr<Description>(static_cast<Description *>(description));
}

}  // extern "C"
