// Detector mode's window kernel written with Highway against the portable kernel, in whole fast
// scans on opencv-data's cascades (stumps, trees of several nodes, tilted features, the older
// layout) under every Highway target this processor runs: each test runs once per target (its
// name ends in the target's), with Highway's choice narrowed to that target.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/kernels.hpp"
#include "core/progress.hpp"
#include "core/simd.hpp"
#include "core/targets.hpp"
#include "detector/detector.hpp"
#include "detector/fast.hpp"
#include "support/highway_targets.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/random_cascades.hpp"

namespace lumiscope {
namespace {

namespace det = detector;

// The portable table with the Highway detector kernel in it, as kernels.cpp's table for
// processors without AVX2 has it: the fast form then runs it on any processor.
fast::Kernels highway_table() {
  fast::Kernels table = fast::kernels(SimdLevel::Portable);
  table.detector_rows = det::fast::highway::evaluate_rows;
  table.detector_handles = det::fast::highway::handles;
  return table;
}

class HighwayDetector : public testing::OnEachTarget<&det::fast::highway::dispatched_target> {};

det::Cascade cascade(const std::string &name) {
  const auto read = det::read_cascade(testing::cascade_path(name));
  if (!std::holds_alternative<det::Cascade>(read)) {
    ADD_FAILURE() << name << ": " << std::get<std::string>(read);
    return {};
  }
  return std::get<det::Cascade>(read);
}

struct Frame {
  std::string name;
  RgbImage pixels;
};

std::vector<Frame> frames() {
  std::vector<Frame> out;
  for (const char *name : {"astronaut-320x240.png", "coffee-160x120.png"}) {
    auto image = testing::read_png_rgb(testing::data_path(std::string("golden/") + name));
    if (!image) ADD_FAILURE() << "cannot read " << name;
    out.push_back({name, image.value_or(RgbImage{})});
  }
  // The coffee photo with a flat block, whose windows have no variance (not normalised: nothing
  // evaluated) beside windows that have, in the same vectors.
  Frame flat{"coffee with a flat block", out[1].pixels};
  for (std::uint32_t y = 30; y < 100; ++y) {
    for (std::uint32_t x = 37; x < 131; ++x) {
      std::memset(&flat.pixels.pixels[(std::size_t(y) * flat.pixels.width + x) * 3], 90, 3);
    }
  }
  out.push_back(flat);
  // Noise in light and dark stripes (odd size: rows of every length modulo the lanes).
  std::mt19937 rng(17);
  out.push_back({"stripes 143x101", random_frame(rng, 143, 101, 2)});
  return out;
}

// Records, accepted windows, drawing and work equal, the scores bit for bit.
void expect_same_views(const det::Views &got, const det::Views &expected) {
  EXPECT_FALSE(got.scan.cancelled);
  ASSERT_EQ(got.scan.records.size(), expected.scan.records.size());
  for (std::size_t k = 0; k < expected.scan.records.size(); ++k) {
    EXPECT_EQ(got.scan.records[k].stages, expected.scan.records[k].stages) << "level " << k;
    EXPECT_EQ(got.scan.records[k].weak, expected.scan.records[k].weak) << "level " << k;
    const auto &a = got.scan.records[k].scores, &b = expected.scan.records[k].scores;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double))) << "level " << k;
  }
  ASSERT_EQ(got.scan.candidates.size(), expected.scan.candidates.size());
  for (std::size_t i = 0; i < expected.scan.candidates.size(); ++i) {
    EXPECT_EQ(got.scan.candidates[i].rect, expected.scan.candidates[i].rect) << i;
    EXPECT_EQ(got.scan.candidates[i].level, expected.scan.candidates[i].level) << i;
    EXPECT_EQ(got.scan.candidates[i].weight, expected.scan.candidates[i].weight) << i;
  }
  EXPECT_EQ(got.drawing, expected.drawing);
  EXPECT_EQ(got.work, expected.work);
}

// Stumps (frontalface_default, eye), trees of up to three nodes with tilted features
// (eye_tree_eyeglasses), tilted stumps (fullbody) and the older layout (the licence plate); and
// cut to their first stages (0: whole), so that many windows pass them all.
struct CascadeCase {
  const char *name;
  std::size_t stages;
};
const CascadeCase kCascades[] = {{"haarcascade_frontalface_default.xml", 0},
                                 {"haarcascade_frontalface_default.xml", 3},
                                 {"haarcascade_eye.xml", 0},
                                 {"haarcascade_eye_tree_eyeglasses.xml", 0},
                                 {"haarcascade_eye_tree_eyeglasses.xml", 4},
                                 {"haarcascade_fullbody.xml", 0},
                                 {"haarcascade_licence_plate_rus_16stages.xml", 0}};

// Whole scans with the detector kernel of `table` give the portable kernel's views.
void expect_portable_views(const fast::Kernels &table) {
  const std::vector<Frame> inputs = frames();
  struct Case {
    int factor;  // the smallest window: the frame's height over it
    std::uint32_t first_drawn, drawn_end;
    unsigned threads;
  };
  // Every stage drawn on one thread; the stages 1 to 5 drawn (not the first, whose drawing is
  // made per row) with the rows cut into tasks on three threads.
  const Case cases[] = {{4, 0, std::numeric_limits<std::uint32_t>::max(), 1}, {20, 1, 6, 3}};
  std::size_t accepted = 0, deep = 0;
  for (const CascadeCase &cc : kCascades) {
    det::Cascade c = cascade(cc.name);
    if (cc.stages != 0) c.stages.resize(cc.stages);
    for (const Frame &frame : inputs) {
      for (const Case &k : cases) {
        SCOPED_TRACE(std::string(cc.name) + " (" + std::to_string(c.stages.size()) + " stages), " +
                     frame.name + ", factor " + std::to_string(k.factor));
        det::ScanOptions options;
        const int m = int(frame.pixels.height) / k.factor;
        options.min_size = {m, m};
        options.fast = true;
        options.threads = k.threads;
        det::ViewRequest request;
        request.drawing = true;
        request.work = true;
        request.first_drawn_stage = k.first_drawn;
        request.drawn_stage_end = k.drawn_end;
        options.simd = SimdLevel::Portable;
        const det::Views expected =
            det::scan_views(c, engines::view_of(frame.pixels), options, request);
        options.kernels = &table;
        const det::Views got = det::scan_views(c, engines::view_of(frame.pixels), options, request);
        expect_same_views(got, expected);
        accepted += expected.scan.candidates.size();
        for (const det::LevelRecord &r : expected.scan.records) {
          for (const std::uint32_t stages : r.stages)
            deep += stages >= 3 && stages != det::kSkipped;
        }
      }
    }
  }
  // The windows go far through the stages (the queues), many of them to the end.
  std::printf("windows past 3 stages: %zu, accepted: %zu\n", deep, accepted);
  EXPECT_GT(deep, 10000u);
  EXPECT_GT(accepted, 1000u);
}

TEST_P(HighwayDetector, ScansGiveThePortableKernelsViews) {
  expect_portable_views(highway_table());
}

TEST(HighwayDetectorTable, UncappedScansTakeTheHighwayKernel) {
  // On every processor, AVX2 or not, x86-64 or not; the portable cap keeps the portable kernel.
  EXPECT_EQ(fast::kernels(SimdLevel::Vector).detector_rows, &det::fast::highway::evaluate_rows);
  EXPECT_EQ(fast::kernels(SimdLevel::Vector).detector_handles, &det::fast::highway::handles);
  EXPECT_EQ(fast::kernels(SimdLevel::Portable).detector_rows, &det::fast::evaluate_rows);
}

// What a scan's progress callback heard, and when it answered to stop.
struct Heard {
  std::vector<std::uint64_t> done;
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
  static int callback(void *user_data, std::uint64_t done, std::uint64_t) {
    auto *heard = static_cast<Heard *>(user_data);
    heard->done.push_back(done);
    return heard->done.size() >= heard->stop_after ? 1 : 0;
  }
};

// On one thread the calling thread reports before each row the windows evaluated so far: the
// Highway kernel counts the windows the stepping rule evaluates as the portable kernel does, and
// stops at the row where the callback asks it to.
TEST_P(HighwayDetector, ProgressAndStopAreThePortableKernels) {
  const fast::Kernels table = highway_table();
  const det::Cascade c = cascade("haarcascade_eye_tree_eyeglasses.xml");
  const std::vector<Frame> inputs = frames();
  const RgbImage &frame = inputs[0].pixels;
  const auto scan = [&](const fast::Kernels *kernels, Heard &heard) {
    det::ScanOptions options;
    options.min_size = {30, 30};
    options.fast = true;
    options.simd = SimdLevel::Portable;
    options.kernels = kernels;
    ScanControl control(&Heard::callback, &heard);
    det::ViewRequest request;
    request.drawing = true;
    request.control = &control;
    return det::scan_views(c, engines::view_of(frame), options, request);
  };
  Heard all_portable, all_highway;
  const det::Views whole = scan(nullptr, all_portable);
  expect_same_views(scan(&table, all_highway), whole);
  EXPECT_EQ(all_highway.done, all_portable.done);
  ASSERT_GT(all_portable.done.size(), 20u);
  // Stopped early, in the middle and at the last report.
  for (const std::size_t stop :
       {std::size_t{1}, std::size_t{7}, all_portable.done.size() / 2, all_portable.done.size()}) {
    Heard portable, highway;
    portable.stop_after = highway.stop_after = stop;
    const det::Views a = scan(nullptr, portable), b = scan(&table, highway);
    EXPECT_TRUE(a.scan.cancelled) << stop;
    EXPECT_TRUE(b.scan.cancelled) << stop;
    EXPECT_EQ(highway.done, portable.done) << stop;
    EXPECT_EQ(highway.done.size(), stop);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HighwayDetector,
    ::testing::ValuesIn(testing::runnable_targets(det::fast::highway::compiled_targets())),
    testing::target_name);

}  // namespace
}  // namespace lumiscope
