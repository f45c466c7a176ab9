// A cascade written as a file in the trainer's XML layout, and the comparison that tells whether
// the reader gives the same cascade back. Used by the scan fuzz target and its replay (the scan
// through the C export loads the cascade from such a file), the reader's seed maker and the
// hostile-scan tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "sweepview/cascade.hpp"

namespace lumiscope::fuzzing {

inline std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The cascade in the trainer's layout: the entries of c.features in order, then the features of
// weak classifiers that c.features lacks.
inline std::string write_cascade_xml(const HaarClassifier &c) {
  std::vector<HaarClassifierFeature> features = c.features;
  for (const HaarClassifierStage &stage : c.stages) {
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      if (std::find(features.begin(), features.end(), weak.feature) == features.end()) {
        features.push_back(weak.feature);
      }
    }
  }
  std::string xml = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n";
  xml += "<height>" + std::to_string(c.height) + "</height>\n";
  xml += "<width>" + std::to_string(c.width) + "</width>\n";
  xml += "<stageParams><maxWeakCount>" + std::to_string(c.stage_max_weak_count) +
         "</maxWeakCount></stageParams>\n";
  xml += "<featureParams><maxCatCount>" + std::to_string(c.feature_max_cat_count) +
         "</maxCatCount></featureParams>\n";
  xml += "<stages>";
  for (const HaarClassifierStage &stage : c.stages) {
    xml += "\n<_><maxWeakCount>" + std::to_string(stage.max_weak_count) + "</maxWeakCount>";
    xml += "<stageThreshold>" + number_text(stage.treshold) + "</stageThreshold><weakClassifiers>";
    for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
      std::size_t index = 0;
      while (!(features[index] == weak.feature)) ++index;
      xml += "<_><internalNodes>" + number_text(weak.left) + " " + number_text(weak.right) + " " +
             std::to_string(index) + " " + number_text(weak.threshold) + "</internalNodes>";
      xml += "<leafValues>";
      for (double leaf : weak.leaf_values) xml += " " + number_text(leaf);
      xml += " </leafValues></_>";
    }
    xml += "</weakClassifiers></_>";
  }
  xml += "\n</stages>\n<features>";
  for (const HaarClassifierFeature &feature : features) {
    xml += "<_><rects>";
    for (const HaarClassifierFeatureRect &r : feature.rects) {
      xml += "<_>" + std::to_string(r.tl_x) + " " + std::to_string(r.tl_y) + " " +
             std::to_string(r.width) + " " + std::to_string(r.height) + " " +
             std::to_string(r.weight) + "</_>";
    }
    xml += "</rects></_>";
  }
  xml += "</features>\n</cascade>\n</opencv_storage>\n";
  return xml;
}

// Equal values, NaN equal to NaN, zeros told apart by sign.
inline bool same_number(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

inline bool same_cascade(const HaarClassifier &a, const HaarClassifier &b) {
  if (a.height != b.height || a.width != b.width ||
      a.stage_max_weak_count != b.stage_max_weak_count ||
      a.feature_max_cat_count != b.feature_max_cat_count || a.stage_num != b.stage_num ||
      a.features != b.features || a.stages.size() != b.stages.size()) {
    return false;
  }
  for (std::size_t s = 0; s < a.stages.size(); ++s) {
    const HaarClassifierStage &x = a.stages[s], &y = b.stages[s];
    if (x.max_weak_count != y.max_weak_count || !same_number(x.treshold, y.treshold) ||
        x.weak_classifiers.size() != y.weak_classifiers.size()) {
      return false;
    }
    for (std::size_t k = 0; k < x.weak_classifiers.size(); ++k) {
      const HaarClassifierStageClassifier &p = x.weak_classifiers[k], &q = y.weak_classifiers[k];
      if (!same_number(p.left, q.left) || !same_number(p.right, q.right) ||
          !(p.feature == q.feature) || !same_number(p.threshold, q.threshold) ||
          p.leaf_values.size() != q.leaf_values.size()) {
        return false;
      }
      for (std::size_t l = 0; l < p.leaf_values.size(); ++l) {
        if (!same_number(p.leaf_values[l], q.leaf_values[l])) return false;
      }
    }
  }
  return true;
}

}  // namespace lumiscope::fuzzing
