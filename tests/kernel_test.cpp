// The fast scan against the straightforward one: the same heatmap bytes, log texts (timings
// aside) and window counts, on random cascades and frames and on the real cascades, with AVX2
// and with the portable path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/resample_filter.hpp"
#include "heatmap/heatmap.hpp"
#include "support/fast_scans.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/random_cascades.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/fast/block_resampler.hpp"
#include "sweepview/fast/fast_scan.hpp"
#include "sweepview/fast/pass_buffers.hpp"
#include "sweepview/fast/scan_buffers.hpp"
#include "sweepview/fast/tiling.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a scan shows: its image and its log records without the timings.
struct Observed {
  Image image;
  std::vector<std::string> records;
  bool operator==(const Observed &) const = default;
};

bool is_timing(const std::string &message) {
  for (const char *prefix :
       {"preprocessing: ", "\ttook: ", "Looping took: ", "postprocessing: ", "heatmap: "}) {
    if (message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

template <typename Scan>
Observed observe(Scan scan) {
  testing::LogCapture capture;
  Outcome outcome = scan();
  Observed seen{std::move(outcome.dynamic_img), {}};
  for (const testing::Record &r : capture.records()) {
    if (!is_timing(r.message)) seen.records.push_back(r.target + ": " + r.message);
  }
  return seen;
}

std::string count_record(const Observed &seen) {
  for (const std::string &r : seen.records) {
    if (r.find("Count accepted/rejected windows") != std::string::npos) return r;
  }
  return "";
}

// Scans with both paths (the fast one at every level) and expects the same result.
void expect_same_scan(const HaarClassifier &cascade, const RgbImage &frame,
                      std::uint32_t min_face_factor, const Heatmap *heatmap,
                      std::string *count = nullptr, std::vector<unsigned> thread_counts = {1}) {
  const Classifier classifier(cascade);
  const Observed expected =
      observe([&] { return cascade.scan_image(frame, heatmap, min_face_factor); });
  for (unsigned threads : thread_counts) {
    for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
      SCOPED_TRACE(std::string(level == SimdLevel::Vector ? "vector" : "portable") + ", " +
                   std::to_string(threads) + " threads");
      const Observed got = observe([&] {
        return testing::fast_scan(classifier, frame, heatmap, min_face_factor, level, threads);
      });
      EXPECT_EQ(got.records, expected.records);
      EXPECT_TRUE(got.image == expected.image) << "the images differ";
    }
  }
  if (count) *count = count_record(expected);
}

TEST(FastScan, MatchesTheStraightforwardScanOnRandomCascadesAndFrames) {
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(20240611);
  // Widths that leave a partial group of eight windows, frames where no window fits, tiny ones.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {1, 1}, {3, 2}, {2, 9}, {7, 5}, {13, 11}, {17, 16}, {37, 23}, {61, 40}, {100, 37}, {64, 48}};
  int accepted_some = 0, rejected_some = 0;
  for (int round = 0; round < 60; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(round));
    const HaarClassifier cascade = maker.make();
    const auto [width, height] = sizes[static_cast<std::size_t>(round) % sizes.size()];
    const RgbImage frame = random_frame(rng, width, height, round % 3);
    const std::uint32_t min_face_factor = static_cast<std::uint32_t>(maker.pick(1, 12));
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(width) + " x " +
                 std::to_string(height) + ", min_face_factor " + std::to_string(min_face_factor));
    std::string count;
    expect_same_scan(cascade, frame, min_face_factor, round % 7 == 0 ? nullptr : &heatmap, &count);
    if (count.find("windows: 0/") == std::string::npos) ++accepted_some;
    if (count.find("/0") == std::string::npos) ++rejected_some;
  }
  // The cases reach both answers of the cascade, not only one of them.
  EXPECT_GE(accepted_some, 5);
  EXPECT_GE(rejected_some, 5);
}

TEST(FastScan, MatchesOnTheTrainersFeatureShapes) {
  // The shaped runs take the value with one multiplication and draw without the coefficients:
  // every shape, with the trainer's weights and with others, against the straightforward scan.
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(99);
  std::vector<bool> shape_seen(std::size(CompiledCascade::kShapes) + 1);
  for (int round = 0; round < 24; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(1000 + round));
    const HaarClassifier cascade = maker.make_trainer_like();
    const CompiledCascade compiled(cascade);
    for (const CompiledCascade::Weak &w : compiled.weaks()) shape_seen[w.shape] = true;
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t width = static_cast<std::uint32_t>(maker.pick(30, 90));
    const std::uint32_t height = static_cast<std::uint32_t>(maker.pick(30, 70));
    expect_same_scan(cascade, random_frame(rng, width, height, round % 3),
                     static_cast<std::uint32_t>(maker.pick(1, 4)), &heatmap);
  }
  // Every shape, and weak classifiers of no shape, were among them.
  for (std::size_t k = 0; k < shape_seen.size(); ++k) EXPECT_TRUE(shape_seen[k]) << "shape " << k;
}

TEST(FastScan, SixteenBitPlanesHoldSumsUpToTheirBound) {
  // Two weak classifiers of one 16 x 1 rectangle of weight w: all four corners have column offset
  // 0 modulo 16 (the 16-bit planes are sixteen), two of them +w and two -w, so a plane entry
  // receives between -4 |w| and 4 |w|, and 4 w exactly where the windows that draw are those at
  // (x, y) with x / 16 + y even: a bright pixel there for w > 0. 4 x 8191 = 32764 still fits
  // 16-bit planes, 4 x 8192 = 32768 does not.
  const Heatmap heatmap(ColorMaps::Plasma);
  RgbImage frame{96, 48, std::vector<std::uint8_t>(96 * 48 * 3)};
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    const std::size_t pixel = i / 3;
    frame.pixels[i] = ((pixel % 96) / 16 + pixel / 96) % 2 == 0 ? 255 : 0;
  }
  for (const auto &[weight, short_planes] : {std::pair{8191, true}, std::pair{-8191, true},
                                             std::pair{8192, false}, std::pair{-8192, false}}) {
    SCOPED_TRACE("weight " + std::to_string(weight));
    HaarClassifier cascade;
    cascade.width = cascade.height = 16;
    HaarClassifierStage stage;
    for (int k = 0; k < 2; ++k) {
      HaarClassifierStageClassifier weak;
      weak.feature.rects = {{0, 0, 16, 1, static_cast<std::int16_t>(weight)}};
      weak.threshold = 128.0 * 16 * weight;
      weak.leaf_values = {0.5, 0.5};
      stage.weak_classifiers.push_back(weak);
    }
    stage.treshold = 0.0;
    cascade.stages = {stage};
    EXPECT_EQ(CompiledCascade(cascade).short_planes(), short_planes);
    expect_same_scan(cascade, frame, 3, &heatmap);
  }
}

TEST(FastScan, ShortValuesMatchOverTheirWholeRange) {
  // Two-rectangle edges, -1 over a 2a x b rectangle and +2 over its right half: the value lies
  // within +-510 a b, so for a b = 64 it is computed in 16-bit lanes (CompiledCascade's
  // short_value), for a b = 65 in 32-bit ones. Bars of 255 and 0 eight pixels wide give windows
  // both extremes of the value, 255 a b and -255 a b; the thresholds lie at them, next to them,
  // and beyond 16 bits (clamped for the 16-bit lanes), with NaN and the infinities.
  const Heatmap heatmap(ColorMaps::Plasma);
  RgbImage frame{80, 40, std::vector<std::uint8_t>(80 * 40 * 3)};
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    frame.pixels[i] = (i / 3 % 80) / 8 % 2 == 0 ? 255 : 0;
  }
  for (const auto &[a, b, short_value] : {std::tuple{8, 8, true}, std::tuple{5, 13, false}}) {
    SCOPED_TRACE(std::to_string(a) + " x " + std::to_string(b));
    HaarClassifier cascade;
    cascade.width = cascade.height = 16;
    HaarClassifierStage stage;
    const double extreme = 255.0 * a * b;
    for (double threshold : {extreme, extreme + 1, -extreme, -extreme + 1, 0.5, 32767.0, 32768.0,
                             40000.0, -32768.0, -32769.0, -40000.0, kNaN, kInf, -kInf}) {
      HaarClassifierStageClassifier weak;
      weak.feature.rects = {
          {0, 0, static_cast<std::uint8_t>(2 * a), static_cast<std::uint8_t>(b), -1},
          {static_cast<std::uint8_t>(a), 0, static_cast<std::uint8_t>(a),
           static_cast<std::uint8_t>(b), 2}};
      weak.threshold = threshold;
      weak.leaf_values = {-1.0 / 16, 1.0 / 16};
      stage.weak_classifiers.push_back(weak);
    }
    stage.treshold = 0.0;
    cascade.stages = {stage};
    const CompiledCascade compiled(cascade);
    ASSERT_TRUE(compiled.short_planes());
    for (const CompiledCascade::Weak &w : compiled.weaks()) {
      EXPECT_EQ(w.shape, 2u);
      EXPECT_EQ(w.short_value, short_value);
    }
    expect_same_scan(cascade, frame, 2, &heatmap);
  }
  // The stock cascades are mostly of short values, with some that are not.
  auto loaded =
      HaarClassifier::from_xml(testing::cascade_path("haarcascade_frontalface_default.xml"), false);
  ASSERT_TRUE(std::holds_alternative<HaarClassifier>(loaded));
  const CompiledCascade face(std::get<HaarClassifier>(loaded));
  const auto short_runs =
      std::count_if(face.runs().begin(), face.runs().end(),
                    [](const CompiledCascade::Run &r) { return r.short_value; });
  EXPECT_GT(short_runs, 0);
  EXPECT_LT(short_runs, static_cast<std::ptrdiff_t>(face.runs().size()));
}

TEST(FastScan, LargeWeightsTakeTheFloatFormulaAndStillMatch) {
  // A bright frame, rectangles of the whole model window with weights that overflow 32-bit sums.
  HaarClassifier cascade;
  cascade.width = cascade.height = 20;
  HaarClassifierStage stage;
  for (std::int16_t w : {std::int16_t{32767}, std::int16_t{-32768}, std::int16_t{1}}) {
    HaarClassifierStageClassifier weak;
    weak.feature.rects = {{0, 0, 20, 20, w}, {5, 5, 10, 10, static_cast<std::int16_t>(-w)}};
    weak.threshold = 255.0 * 300 * w;  // between the values of dark and bright windows
    weak.leaf_values = {-1.0, 1.0};
    stage.weak_classifiers.push_back(weak);
  }
  // Thresholds that no value is below (NaN, -inf) or that every value is below (+inf).
  for (double threshold : {kNaN, -kInf, kInf}) {
    HaarClassifierStageClassifier weak;
    weak.feature.rects = {{0, 0, 20, 20, 32767}};
    weak.threshold = threshold;
    weak.leaf_values = {-0.25, 0.25};
    stage.weak_classifiers.push_back(weak);
  }
  stage.treshold = -0.5;
  cascade.stages = {stage};
  const CompiledCascade compiled(cascade);
  ASSERT_TRUE(compiled.usable());
  for (std::size_t k : {0, 1, 3, 4, 5}) EXPECT_FALSE(compiled.weaks()[k].exact) << k;
  EXPECT_TRUE(compiled.weaks()[2].exact);
  std::mt19937 rng(7);
  const Heatmap heatmap(ColorMaps::Plasma);
  for (int kind : {0, 1, 2})
    expect_same_scan(cascade, random_frame(rng, 90, 70, kind), 3, &heatmap);
}

TEST(FastScan, CascadesThatWouldEndAScanTakeTheStraightforwardPath) {
  // A rectangle beyond the model window, in a stage that no window reaches: no scan ends.
  HaarClassifier cascade;
  cascade.width = cascade.height = 6;
  HaarClassifierStage never_passes;
  never_passes.treshold = 1.0;  // above the sum of an empty stage
  HaarClassifierStage faulty;
  HaarClassifierStageClassifier weak;
  weak.feature.rects = {{4, 4, 5, 5, 1}};
  weak.leaf_values = {0.0, 1.0};
  faulty.weak_classifiers = {weak};
  cascade.stages = {never_passes, faulty};
  const CompiledCascade compiled(cascade);
  EXPECT_FALSE(compiled.usable());
  std::mt19937 rng(3);
  expect_same_scan(cascade, random_frame(rng, 40, 30, 0), 2, nullptr);
}

// Passes cut into strips and bands of every shape, down to single columns and rows, against the
// straightforward scan (which holds each pass whole).
void expect_same_scan_in_pieces(const HaarClassifier &cascade, const RgbImage &frame,
                                std::uint32_t min_face_factor, const Heatmap *heatmap,
                                const std::vector<fast::Tiling> &tilings) {
  const Classifier classifier(cascade);
  ASSERT_TRUE(classifier.compiled().usable());
  const Observed expected =
      observe([&] { return cascade.scan_image(frame, heatmap, min_face_factor); });
  for (const fast::Tiling &tiling : tilings) {
    for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
      SCOPED_TRACE(std::string(level == SimdLevel::Vector ? "vector" : "portable") +
                   ", strips of " + std::to_string(tiling.columns) + " columns, bands of " +
                   std::to_string(tiling.rows) + " rows, budget " + std::to_string(tiling.budget));
      const Observed got = observe([&] {
        return testing::fast_scan(classifier, frame, heatmap, min_face_factor, level, 1, tiling);
      });
      EXPECT_EQ(got.records, expected.records);
      EXPECT_TRUE(got.image == expected.image) << "the images differ";
    }
  }
}

TEST(FastScan, PassesInStripsAndBandsGiveTheWholePassesBytes) {
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(5150);
  // Single rows and columns, pieces that leave partial groups of eight, a budget that forces
  // the planner itself to cut.
  const std::vector<fast::Tiling> tilings = {{1, 1}, {8, 1},  {3, 2},      {0, 1},
                                             {1, 0}, {13, 5}, {0, 0, 4096}};
  for (int round = 0; round < 16; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(500 + round));
    const HaarClassifier cascade = round % 2 == 0 ? maker.make() : maker.make_trainer_like();
    if (!CompiledCascade(cascade).usable()) continue;
    const std::uint32_t width = static_cast<std::uint32_t>(maker.pick(10, 60));
    const std::uint32_t height = static_cast<std::uint32_t>(maker.pick(10, 40));
    const std::uint32_t min_face_factor = static_cast<std::uint32_t>(maker.pick(1, 6));
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(width) + " x " +
                 std::to_string(height) + ", min_face_factor " + std::to_string(min_face_factor));
    expect_same_scan_in_pieces(cascade, random_frame(rng, width, height, round % 3),
                               min_face_factor, round % 5 == 0 ? nullptr : &heatmap, tilings);
  }
}

TEST(FastScan, WideAndTallModelsInPiecesGiveTheWholePassesBytes) {
  // Models up to 255 pixels each way, scanned from the smallest window: the first pass is 64
  // times the frame each way, the size that needs pieces; and a model 0 rows high, whose bands
  // carry no rows.
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(77);
  struct Model {
    std::uint8_t width, height;
  };
  for (const Model model : {Model{255, 255}, Model{255, 9}, Model{11, 200}, Model{30, 0}}) {
    SCOPED_TRACE(std::to_string(model.width) + " x " + std::to_string(model.height));
    HaarClassifier cascade;
    cascade.width = model.width;
    cascade.height = model.height;
    HaarClassifierStage stage;
    // Small rectangles (the straightforward scan draws every pixel of them) at the far corner of
    // the model, where the pieces' edges are, and near its origin.
    const auto u8 = [](int v) { return static_cast<std::uint8_t>(std::max(v, 0)); };
    const std::uint8_t h = std::min<std::uint8_t>(model.height, 2);
    for (int k = 0; k < 3; ++k) {
      HaarClassifierStageClassifier weak;
      weak.feature.rects = {{u8(model.width - 3 - k), u8(model.height - h), 3, h, -1},
                            {u8(k), 0, 2, h, 2}};
      weak.threshold = (k - 1) * 40.0;
      weak.leaf_values = {-0.5, 1.0};
      stage.weak_classifiers.push_back(weak);
    }
    stage.treshold = 0.0;
    cascade.stages = {stage, stage};
    // min_face_factor 2: the first window is 5, the smallest.
    expect_same_scan_in_pieces(cascade, random_frame(rng, 12, 10, 2), 2, &heatmap,
                               {{0, 0}, {64, 40}, {8, 300}, {0, 0, 1 << 20}});
  }
}

// The bands of all passes shared among threads, against the straightforward scan: the same
// bytes, log records in the same order (times aside) and counts, for every thread count.
TEST(FastScan, ThreadsGiveTheBytesAndRecordsOfOneThread) {
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(4242);
  const std::vector<fast::Tiling> tilings = {{}, {0, 1}, {5, 3}};
  for (int round = 0; round < 12; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(900 + round));
    const HaarClassifier cascade = round % 2 == 0 ? maker.make_trainer_like() : maker.make();
    const Classifier classifier(cascade);
    if (!classifier.compiled().usable()) continue;
    const std::uint32_t width = static_cast<std::uint32_t>(maker.pick(20, 90));
    const std::uint32_t height = static_cast<std::uint32_t>(maker.pick(20, 70));
    const RgbImage frame = random_frame(rng, width, height, round % 3);
    const std::uint32_t min_face_factor = static_cast<std::uint32_t>(maker.pick(2, 8));
    const Observed expected =
        observe([&] { return cascade.scan_image(frame, &heatmap, min_face_factor); });
    for (unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
      for (const fast::Tiling &tiling : tilings) {
        for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
          SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(threads) +
                       " threads, bands of " + std::to_string(tiling.rows) + " rows, " +
                       (level == SimdLevel::Vector ? "vector" : "portable"));
          const Observed got = observe([&] {
            return testing::fast_scan(classifier, frame, &heatmap, min_face_factor, level, threads,
                                      tiling);
          });
          EXPECT_EQ(got.records, expected.records);
          EXPECT_TRUE(got.image == expected.image) << "the images differ";
        }
      }
    }
  }
}

// One classifier keeps its scans' buffers from one scan to the next: frames of other sizes and
// factors in turn, larger after smaller and back, on one thread and several, into the caller's
// buffer (in place too) and as an outcome, without a heatmap too: every scan gives the
// straightforward scan's bytes, as if its buffers were new (a coloured scan of the size of the
// uncoloured one before it, too).
TEST(FastScan, KeptBuffersGiveEveryScanItsOwnBytes) {
  const Heatmap heatmap(ColorMaps::Plasma);
  std::mt19937 rng(777);
  for (int round = 0; round < 2; ++round) {
    CascadeMaker maker(static_cast<std::uint32_t>(5150 + round));
    const HaarClassifier cascade = round == 0 ? maker.make_trainer_like() : maker.make();
    const Classifier classifier(cascade);
    ASSERT_TRUE(classifier.compiled().usable());
    struct Case {
      std::uint32_t width, height, factor;
      unsigned threads;
      bool into, in_place, colored;
    };
    const std::vector<Case> cases = {
        {90, 70, 3, 1, true, false, true},  {13, 11, 2, 1, true, true, true},
        {90, 70, 3, 3, false, false, true}, {120, 33, 5, 1, false, false, false},
        {120, 33, 5, 1, true, false, true}, {31, 64, 2, 3, true, true, true},
        {13, 11, 2, 1, false, false, true}, {120, 33, 5, 4, true, false, true},
        {90, 70, 4, 1, true, false, true}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case &c = cases[k];
      SCOPED_TRACE("round " + std::to_string(round) + ", scan " + std::to_string(k));
      const RgbImage frame = random_frame(rng, c.width, c.height, static_cast<int>(k % 3));
      const Observed expected = observe(
          [&] { return cascade.scan_image(frame, c.colored ? &heatmap : nullptr, c.factor); });
      if (!c.into) {
        const Observed got = observe([&] {
          return testing::fast_scan(classifier, frame, c.colored ? &heatmap : nullptr, c.factor,
                                    SimdLevel::Vector, c.threads);
        });
        EXPECT_EQ(got.records, expected.records);
        EXPECT_TRUE(got.image == expected.image) << "the images differ";
        continue;
      }
      // Guard bytes after the output stay as they were.
      constexpr std::size_t kGuard = 16;
      std::vector<std::uint8_t> out(frame.pixels.size() + kGuard, 0xA5);
      const std::uint8_t *in = frame.pixels.data();
      if (c.in_place) {
        std::copy(frame.pixels.begin(), frame.pixels.end(), out.begin());
        in = out.data();
      }
      const Observed got = observe([&] {
        FastSettings into;
        into.out = out.data();
        scan_fast(classifier, {c.width, c.height, in, frame.pixels.size()},
                  testing::request_of(&heatmap, c.factor, SimdLevel::Vector, c.threads), into);
        return Outcome{};
      });
      EXPECT_EQ(got.records, expected.records);
      const std::vector<std::uint8_t> heat(out.begin(), out.end() - kGuard);
      EXPECT_EQ(heat, std::get<RgbImage>(expected.image).pixels);
      EXPECT_EQ(std::vector<std::uint8_t>(out.end() - kGuard, out.end()),
                std::vector<std::uint8_t>(kGuard, 0xA5));
    }
    EXPECT_GE(classifier.buffers().idle_sets(), 1u);
  }
}

// The pool makes a new set when none is idle, keeps at most kMaxIdleSets sets idle and
// kMaxIdleBytes in them, and gives back the sets it keeps.
TEST(BufferPool, KeepsAFewSetsOfBoundedSize) {
  using fast::BufferPool;
  using fast::ScanBuffers;
  BufferPool pool;
  EXPECT_EQ(pool.idle_sets(), 0u);
  std::vector<std::unique_ptr<ScanBuffers>> taken;
  for (std::size_t k = 0; k < BufferPool::kMaxIdleSets + 2; ++k) {
    taken.push_back(pool.take());
    ASSERT_NE(taken.back(), nullptr);
    taken.back()->grey.pixels.resize(1000 + k);
  }
  std::vector<const ScanBuffers *> given;
  for (std::unique_ptr<ScanBuffers> &set : taken) {
    given.push_back(set.get());
    pool.give_back(std::move(set));
  }
  EXPECT_EQ(pool.idle_sets(), BufferPool::kMaxIdleSets);
  EXPECT_GT(pool.idle_bytes(), 0u);
  // A set taken now is one given back, with what it held.
  std::unique_ptr<ScanBuffers> again = pool.take();
  EXPECT_NE(std::find(given.begin(), given.end(), again.get()), given.end());
  EXPECT_GE(again->grey.pixels.capacity(), 1000u);
  EXPECT_EQ(pool.idle_sets(), BufferPool::kMaxIdleSets - 1);
  // A set above the bound is freed, and so is one that would take the idle sets past it.
  again->difference.reserve(BufferPool::kMaxIdleBytes / sizeof(std::uint32_t) + 1);
  pool.give_back(std::move(again));
  EXPECT_EQ(pool.idle_sets(), BufferPool::kMaxIdleSets - 1);
  std::unique_ptr<ScanBuffers> half = pool.take(), other = pool.take();
  half->difference.reserve(BufferPool::kMaxIdleBytes / sizeof(std::uint32_t) / 2);
  other->difference.reserve(BufferPool::kMaxIdleBytes / sizeof(std::uint32_t) / 2);
  pool.give_back(std::move(half));
  pool.give_back(std::move(other));
  EXPECT_EQ(pool.idle_sets(), BufferPool::kMaxIdleSets - 2);
  EXPECT_LE(pool.idle_bytes(), BufferPool::kMaxIdleBytes);
}

TEST(FastScan, PiecesStayWithinTheirBudget) {
  // The planner's pieces hold at most the budget wherever a strip of eight columns in bands of
  // the model's height fits it; a pass that fits whole stays whole.
  struct Case {
    std::uint32_t frame_width, frame_height, window;
    std::uint8_t model_width, model_height;
  };
  for (const Case c :
       {Case{640, 480, 24, 24, 24}, Case{640, 480, 5, 255, 255}, Case{160, 120, 5, 255, 255},
        Case{3840, 2160, 21, 24, 24}, Case{20000, 20000, 5000, 24, 24}, Case{1280, 720, 5, 60, 24},
        Case{640, 480, 5, 8, 255}}) {
    const scan_detail::PassGeometry g =
        scan_detail::pass_geometry(c.window, c.model_width, c.frame_width, c.frame_height);
    SCOPED_TRACE(std::to_string(g.width) + " x " + std::to_string(g.height) + " pass, model " +
                 std::to_string(c.model_width) + " x " + std::to_string(c.model_height));
    for (std::size_t lane_bytes : {2, 4}) {
      fast::Tiling tiling;
      tiling.plane_lane_bytes = lane_bytes;
      const fast::TilePlan plan =
          fast::plan_tiles(g.width, g.height, c.model_width, c.model_height, c.frame_width, tiling);
      const std::size_t window_columns = g.width - c.model_width;
      const std::size_t window_rows = g.height - c.model_height;
      ASSERT_GE(plan.columns, 1u);
      ASSERT_GE(plan.rows, 1u);
      EXPECT_LE(plan.columns, window_columns);
      EXPECT_LE(plan.rows, window_rows);
      // The source columns that the widest strip's resampling reads.
      const resample::Filter filter = resample::make_filter(c.frame_width, g.width);
      std::size_t source_columns = 0;
      for (std::size_t x0 = 0; x0 < window_columns; x0 += plan.columns) {
        const std::size_t x1 = std::min<std::size_t>(x0 + plan.columns + c.model_width, g.width);
        source_columns = std::max<std::size_t>(
            source_columns,
            filter.taps[x1 - 1].left + filter.taps[x1 - 1].count - filter.taps[x0].left);
      }
      const std::size_t held =
          fast::held_row_bytes(plan.columns + c.model_width, source_columns, lane_bytes) *
          (plan.rows + c.model_height);
      EXPECT_LE(held, tiling.budget);
      const std::size_t whole = fast::held_row_bytes(g.width, c.frame_width, lane_bytes) * g.height;
      if (whole <= tiling.budget) {
        EXPECT_EQ(plan.columns, window_columns);
        EXPECT_EQ(plan.rows, window_rows);
      }
    }
  }
}

// The planes a band hands out are zero. merge_planes leaves the planes it merges zero, so the
// next band takes them as they are; a band whose planes were drawn into and not merged has them
// zeroed again.
TEST(PassBuffers, PlanesLeftUnmergedAreZeroForTheNextBand) {
  HaarClassifier cascade;
  cascade.width = cascade.height = 6;
  HaarClassifierStage stage;
  HaarClassifierStageClassifier weak;
  weak.feature.rects = {{0, 0, 3, 6, -1}, {3, 0, 3, 6, 2}};
  weak.leaf_values = {0.0, 1.0};
  stage.weak_classifiers = {weak};
  cascade.stages = {stage};
  const CompiledCascade compiled(cascade);
  constexpr std::size_t kWidth = 40, kRows = 5, kHeld = kRows + 6;
  const fast::CornerOffsets offsets(compiled, kWidth);
  GreyImage resampled{kWidth, kHeld, std::vector<std::uint8_t>(kWidth * kHeld, 9)};
  fast::PassBuffers buffers;
  buffers.start_strip(compiled, offsets, kWidth, true);
  buffers.add_integral_rows(resampled, 0, kHeld);
  const std::size_t entries = kHeld * offsets.plane_blocks * 64;
  const auto zero = [&](const fast::PassView &view) {
    return std::all_of(view.planes, view.planes + entries, [](std::uint32_t v) { return v == 0; });
  };
  fast::PassView view = buffers.band(kWidth - 5, kRows);
  ASSERT_TRUE(zero(view));
  std::fill(view.planes, view.planes + entries, 7u);
  view = buffers.band(kWidth - 5, kRows);
  EXPECT_TRUE(zero(view));
}

TEST(BlockResampler, GivesTheBytesOfTheLineResampler) {
  std::mt19937 rng(11);
  BlockResampler resampler;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sources = {
      {1, 1}, {5, 3}, {17, 9}, {64, 48}, {333, 97}};
  for (const auto &[width, height] : sources) {
    GreyImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    for (std::uint8_t &p : image.pixels) p = static_cast<std::uint8_t>(rng() % 256);
    for (double scale : {0.05, 0.31, 0.5, 1.0, 1.7, 4.3}) {
      const auto new_width = static_cast<std::uint32_t>(std::max(1.0, width * scale));
      const auto new_height = static_cast<std::uint32_t>(std::max(1.0, height * scale + 1));
      const GreyImage expected = resize_catmull_rom(image, new_width, new_height);
      for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
        EXPECT_EQ(resampler.resize(image, new_width, new_height, level), expected)
            << width << " x " << height << " to " << new_width << " x " << new_height;
      }
    }
  }
  GreyImage empty{0, 4, {}};
  EXPECT_EQ(resampler.resize(empty, 3, 2, SimdLevel::Vector), resize_catmull_rom(empty, 3, 2));
}

// Pieces of one size, as the scan asks for them: columns selected once, rows in bands.
TEST(BlockResampler, PiecesHoldTheBytesOfTheWholeImage) {
  std::mt19937 rng(13);
  GreyImage image{97, 61, std::vector<std::uint8_t>(97 * 61)};
  for (std::uint8_t &p : image.pixels) p = static_cast<std::uint8_t>(rng() % 256);
  for (const auto &[width, height] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1500, 900}, {97, 61}, {40, 23}, {9, 300}}) {
    const GreyImage whole = resize_catmull_rom(image, width, height);
    for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
      BlockResampler resampler;
      resampler.set_source(image, level);
      resampler.plan(width, height);
      for (const auto &[x0, x1] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
               {0, width}, {0, 1}, {width - 1, width}, {width / 3, width / 3 + 17}}) {
        if (x1 <= x0 || x1 > width) continue;
        resampler.select_columns(x0, x1);
        for (const auto &[y0, y1] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                 {0, 1}, {1, 9}, {9, height}, {height - 1, height}}) {
          if (y1 <= y0 || y1 > height) continue;
          GreyImage expected{x1 - x0, y1 - y0, {}};
          for (std::uint32_t y = y0; y < y1; ++y) {
            const auto row = whole.pixels.begin() + static_cast<std::ptrdiff_t>(y) * width;
            expected.pixels.insert(expected.pixels.end(), row + x0, row + x1);
          }
          EXPECT_EQ(resampler.resize_rows(y0, y1), expected)
              << width << " x " << height << ": columns " << x0 << ".." << x1 << ", rows " << y0
              << ".." << y1;
        }
      }
    }
  }
}

// One source, many sizes, as a scan resamples: the source is prepared once.
TEST(BlockResampler, ResamplesOneSourceToManySizes) {
  std::mt19937 rng(12);
  GreyImage image{141, 77, std::vector<std::uint8_t>(141 * 77)};
  for (std::uint8_t &p : image.pixels) p = static_cast<std::uint8_t>(rng() % 256);
  for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
    BlockResampler resampler;
    resampler.set_source(image, level);
    for (const auto &[width, height] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {160, 90}, {141, 77}, {70, 40}, {33, 9}, {7, 200}, {1, 1}}) {
      EXPECT_EQ(resampler.resize(width, height), resize_catmull_rom(image, width, height))
          << width << " x " << height;
    }
  }
}

RgbImage resized_photo(std::uint32_t width, std::uint32_t height) {
  const std::optional<RgbImage> photo =
      testing::read_png_rgb(testing::data_path("golden/astronaut-640x480.png"));
  if (!photo) return {};
  if (photo->width == width && photo->height == height) return *photo;
  // Each channel through the resampler.
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (int channel = 0; channel < 3; ++channel) {
    GreyImage plane{photo->width, photo->height, {}};
    for (std::size_t i = channel; i < photo->pixels.size(); i += 3)
      plane.pixels.push_back(photo->pixels[i]);
    const GreyImage small = resize_catmull_rom(plane, width, height);
    for (std::size_t i = 0; i < small.pixels.size(); ++i)
      out.pixels[i * 3 + channel] = small.pixels[i];
  }
  return out;
}

class RealCascade : public ::testing::TestWithParam<std::string> {};

TEST_P(RealCascade, FastScanMatchesOnThePhoto) {
  auto loaded = HaarClassifier::from_xml(testing::cascade_path(GetParam()), false);
  if (!std::holds_alternative<HaarClassifier>(loaded)) GTEST_SKIP() << "does not load";
  const HaarClassifier &cascade = std::get<HaarClassifier>(loaded);
  ASSERT_TRUE(CompiledCascade(cascade).usable());
  const Heatmap heatmap(ColorMaps::Plasma);
  // The full photo at a coarse factor (also on several threads: the per-pixel steps in several
  // pieces), and a smaller copy at a factor with many small windows.
  const RgbImage photo = resized_photo(640, 480);
  ASSERT_FALSE(photo.pixels.empty());
  expect_same_scan(cascade, photo, 3, &heatmap, nullptr, {1, 5});
  expect_same_scan(cascade, resized_photo(213, 160), 9, &heatmap);
}

std::vector<std::string> opencv_cascades() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(testing::cascade_path(""))) {
    if (entry.path().extension() == ".xml") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(OpenCvData, RealCascade, ::testing::ValuesIn(opencv_cascades()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param.substr(0, info.param.size() - 4);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace lumiscope
