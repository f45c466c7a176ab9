// Random cascades and frames for the differential suites: the fast scan against the
// straightforward one.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/image.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope {

// Random cascades: rectangles inside the model window, weights from small to the int16 limits,
// thresholds and leaf values that are sometimes NaN or infinite, empty stages and stages whose
// threshold rejects or passes everything.
class CascadeMaker {
 public:
  explicit CascadeMaker(std::uint32_t seed) : rng_(seed) {}

  HaarClassifier make() {
    HaarClassifier c;
    c.width = static_cast<std::uint8_t>(pick(1, 14));
    c.height = static_cast<std::uint8_t>(pick(1, 14));
    const int stage_count = pick(0, 6);
    for (int s = 0; s < stage_count; ++s) {
      HaarClassifierStage stage;
      const int weak_count = chance(0.1) ? 0 : pick(1, 8);
      double leaf_spread = 0;
      for (int k = 0; k < weak_count; ++k) {
        stage.weak_classifiers.push_back(make_weak(c));
        leaf_spread += 1.0;
      }
      stage.max_weak_count = stage.weak_classifiers.size();
      stage.treshold = special(0.08, uniform(-leaf_spread, leaf_spread * 0.6));
      c.stages.push_back(std::move(stage));
    }
    c.stage_num = c.stages.size();
    return c;
  }

  // A cascade of the features the trainer makes: edges, lines, centre-surround and
  // checkerboards, with the trainer's weights (-1 for the whole, 2, 3 or 9 for the parts) or,
  // now and then, others, and either sign.
  HaarClassifier make_trainer_like() {
    HaarClassifier c;
    c.width = static_cast<std::uint8_t>(pick(6, 20));
    c.height = static_cast<std::uint8_t>(pick(6, 20));
    const int stage_count = pick(1, 4);
    for (int s = 0; s < stage_count; ++s) {
      HaarClassifierStage stage;
      const int weak_count = pick(1, 12);
      for (int k = 0; k < weak_count; ++k) stage.weak_classifiers.push_back(make_feature(c));
      stage.max_weak_count = stage.weak_classifiers.size();
      stage.treshold = uniform(-0.6, 0.2) * weak_count;
      c.stages.push_back(std::move(stage));
    }
    c.stage_num = c.stages.size();
    return c;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }

 private:
  // The value, or with probability p one of NaN, +inf, -inf.
  double special(double p, double value) {
    if (!chance(p)) return value;
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    return specials[pick(0, 2)];
  }

  std::int16_t weight() {
    switch (pick(0, 5)) {
      case 0:
        return static_cast<std::int16_t>(chance(0.5) ? 32767 : -32768);
      case 1:
        return static_cast<std::int16_t>(pick(-32768, 32767));
      case 2:
        return 0;
      default:
        return static_cast<std::int16_t>(pick(-3, 3));
    }
  }

  HaarClassifierStageClassifier make_weak(const HaarClassifier &c) {
    HaarClassifierStageClassifier weak;
    const int rect_count = pick(0, 4);
    double scale = 0;
    for (int r = 0; r < rect_count; ++r) {
      HaarClassifierFeatureRect rect;
      rect.tl_x = static_cast<std::uint8_t>(pick(0, c.width));
      rect.tl_y = static_cast<std::uint8_t>(pick(0, c.height));
      rect.width = static_cast<std::uint8_t>(pick(0, c.width - rect.tl_x));
      rect.height = static_cast<std::uint8_t>(pick(0, c.height - rect.tl_y));
      rect.weight = weight();
      scale += std::abs(rect.weight) * rect.width * rect.height * 128.0;
      weak.feature.rects.push_back(rect);
    }
    // Around the values the feature takes, so that both leaves are taken.
    weak.threshold = special(0.08, uniform(-0.5, 0.5) * scale);
    weak.leaf_values = {special(0.03, uniform(-1, 1)), special(0.03, uniform(-1, 1))};
    return weak;
  }

  HaarClassifierStageClassifier make_feature(const HaarClassifier &c) {
    const int kind = pick(0, 3);  // edge, line, centre-surround, checkerboard
    const int across = kind == 0 || kind == 3 ? 2 : 3;
    const int down = kind == 2 ? 3 : kind == 3 ? 2 : 1;
    const int u = pick(1, c.width / across), v = pick(1, c.height / down);
    const int x = pick(0, c.width - across * u), y = pick(0, c.height - down * v);
    const int sign = chance(0.5) ? 1 : -1;
    const int trainer_part[] = {2, 3, 9, 2};
    const int whole = chance(0.85) ? -sign : sign * pick(-4, 4);
    const int part = chance(0.85) ? sign * trainer_part[kind] : pick(-1000, 1000);
    auto rect = [](int rx, int ry, int rw, int rh, int weight) {
      return HaarClassifierFeatureRect{static_cast<std::uint8_t>(rx), static_cast<std::uint8_t>(ry),
                                       static_cast<std::uint8_t>(rw), static_cast<std::uint8_t>(rh),
                                       static_cast<std::int16_t>(weight)};
    };
    HaarClassifierStageClassifier weak;
    weak.feature.rects.push_back(rect(x, y, across * u, down * v, whole));
    switch (kind) {
      case 0:
        weak.feature.rects.push_back(rect(x + u * pick(0, 1), y, u, v, part));
        break;
      case 1:
        weak.feature.rects.push_back(rect(x + u, y, u, v, part));
        break;
      case 2:
        weak.feature.rects.push_back(rect(x + u, y + v, u, v, part));
        break;
      default:
        weak.feature.rects.push_back(rect(x, y, u, v, part));
        weak.feature.rects.push_back(rect(x + u, y + v, u, v, part));
    }
    // Around the values the feature takes on the frames below, so that both leaves are taken.
    weak.threshold = uniform(-60.0, 60.0) * u * v * (std::abs(part) + std::abs(whole));
    weak.leaf_values = {uniform(-1, 1), uniform(-1, 1)};
    return weak;
  }

  std::mt19937 rng_;
};

inline RgbImage random_frame(std::mt19937 &rng, std::uint32_t width, std::uint32_t height,
                             int kind) {
  RgbImage frame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    switch (kind) {
      case 0:
        frame.pixels[i] = static_cast<std::uint8_t>(byte(rng));
        break;
      case 1:
        frame.pixels[i] = 255;
        break;  // the largest rectangle sums
      default: {
        const std::size_t pixel = i / 3;
        const bool light = ((pixel % width) / 3 + (pixel / width) / 2) % 2 == 0;
        frame.pixels[i] = static_cast<std::uint8_t>(light ? 200 + byte(rng) % 56 : byte(rng) % 40);
      }
    }
  }
  return frame;
}

}  // namespace lumiscope
