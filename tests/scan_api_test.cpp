// lumiscope_scan through the C boundary: a status and a message for every bad argument, the
// specified heatmap with default options, the frame layouts and colour maps, the views' shapes,
// progress and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/cascade_xml.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "support/loaded_cascade.hpp"
#include "support/paths.hpp"
#include "support/random_cascades.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

using Result = testing::ScanResult;

// The fixed seed makes this repeatable: two calls with the same size give the same pixels, so a
// failing comparison can be rerun on the same picture.
RgbImage photo_like(std::uint32_t width, std::uint32_t height) {
  std::mt19937 rng(11);
  return random_frame(rng, width, height, 2);
}

// The frame borrows the image's pixels, so the image must outlive it; a temporary passed here
// would leave a dangling pointer. The stride of 0 stands for rows packed without padding, here
// width * 3 bytes each.
lumiscope_frame frame_of(const RgbImage &image) {
  return lumiscope_frame{image.width, image.height, image.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
}

// The struct starts uninitialised and gets its values from the library's own initialiser, which is
// told the full size. Tests change single fields afterwards, so each states only what differs from
// the defaults.
lumiscope_scan_options defaults() {
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  return o;
}

// The path is built on the first call and kept for the whole run, which is why a reference can be
// returned.
const std::string &frontalface() {
  static const std::string path = testing::cascade_path("haarcascade_frontalface_default.xml");
  return path;
}

// The default factor is the hosts' one, 12, which scan_image is given here.
TEST(ScanApi, DefaultOptionsGiveScanImagesBytes) {
  // The header's constant is pinned when the test is compiled and the initialiser's value when it
  // runs, so neither can drift from the 12 passed to scan_image below.
  static_assert(LUMISCOPE_DEFAULT_MIN_FACE_FACTOR == 12);
  EXPECT_EQ(defaults().min_face_factor, 12u);
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(160, 120);
  std::vector<std::uint8_t> expected(frame.pixels.size());
  // The reference bytes come from the C++ entry point, with the same cascade and pixels, so the
  // comparison below tests the C boundary and not a stored picture.
  scan_image(cascade.get(), frame.width, frame.height, frame.pixels.data(), expected.data(),
             expected.size(), 12, 0);
  const lumiscope_frame f = frame_of(frame);
  Result result;
  // Null options mean the defaults, so this call also covers a host that passes none. It is an
  // ASSERT because the lines below read through the result's pointers.
  ASSERT_EQ(lumiscope_scan(cascade.get(), &f, nullptr, &result.r), LUMISCOPE_OK)
      << result.r.message;
  EXPECT_STREQ(result.r.message, "");
  ASSERT_NE(result.r.heatmap, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(result.r.heatmap, result.r.heatmap + expected.size()),
            expected);
  // Views not asked for are not given.
  EXPECT_EQ(result.r.drawing, nullptr);
  EXPECT_EQ(result.r.work, nullptr);
  EXPECT_EQ(result.r.detections, nullptr);
  // This has to stop the test on failure, since passes[0] is read next.
  ASSERT_GT(result.r.pass_count, 0u);
  EXPECT_EQ(result.r.passes[0].stages, nullptr);
  EXPECT_EQ(result.r.passes[0].window_size, 10u);  // 120 / 12
}

// One scan of tightly packed RGB serves as the reference. The same picture is then fed in through
// other layouts and strides, and afterwards through other colour maps, and compared with that
// reference byte by byte.
TEST(ScanApi, LayoutsStridesAndColourMapsGiveTheSameScan) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(90, 70);
  const lumiscope_frame rgb = frame_of(frame);
  lumiscope_scan_options o = defaults();
  o.min_face_factor = 6;
  o.views = LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_LEVELS | LUMISCOPE_VIEW_DRAWING;
  Result reference;
  ASSERT_EQ(lumiscope_scan(cascade.get(), &rgb, &o, &reference.r), LUMISCOPE_OK);
  const std::size_t pixels = std::size_t{frame.width} * frame.height;

  // Each layout, with rows 7 bytes apart more than they need.
  for (const std::uint32_t format :
       {LUMISCOPE_PIXELS_RGB, LUMISCOPE_PIXELS_BGR, LUMISCOPE_PIXELS_RGBA, LUMISCOPE_PIXELS_BGRA}) {
    SCOPED_TRACE("format " + std::to_string(format));
    // This relies on the two four-byte codes being numbered from LUMISCOPE_PIXELS_RGBA up and the
    // two three-byte ones below it. The grey layout is not in this loop, so its one byte per pixel
    // needs no case here.
    const std::size_t bpp = format >= LUMISCOPE_PIXELS_RGBA ? 4 : 3;
    const bool reversed = format == LUMISCOPE_PIXELS_BGR || format == LUMISCOPE_PIXELS_BGRA;
    // For the 90 pixel wide frame this gives 277 bytes a row with three bytes per pixel and 367
    // with four, so rows start at odd offsets and a reader that ignores the stride drifts by 7
    // bytes a row.
    const std::size_t stride = frame.width * bpp + 7;
    // The filler stays in the row padding and in the fourth byte of RGBA and BGRA pixels. If the
    // scan took either for colour, its result would differ from the reference.
    std::vector<std::uint8_t> bytes(stride * frame.height, 0x5A);
    for (std::size_t y = 0; y < frame.height; ++y) {
      for (std::size_t x = 0; x < frame.width; ++x) {
        const std::uint8_t *p = frame.pixels.data() + (y * frame.width + x) * 3;
        std::uint8_t *q = bytes.data() + y * stride + x * bpp;
        // Red and blue change places for the BGR orders while green stays in the middle. A source
        // pixel (10, 20, 30) is stored as 30, 20, 10.
        q[0] = p[reversed ? 2 : 0];
        q[1] = p[1];
        q[2] = p[reversed ? 0 : 2];
      }
    }
    const lumiscope_frame f{frame.width, frame.height, bytes.data(), stride, format};
    Result result;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &result.r), LUMISCOPE_OK);
    // The heatmap has three bytes per pixel whatever the input layout, while the drawing has one
    // 32-bit integer per pixel, hence the 4 in the next line.
    EXPECT_EQ(0, std::memcmp(result.r.heatmap, reference.r.heatmap, pixels * 3));
    EXPECT_EQ(0, std::memcmp(result.r.drawing, reference.r.drawing, pixels * 4));
  }

  // Every colour map colours the same levels through its own table.
  const std::pair<std::uint32_t, ColorMaps> maps[] = {
      {LUMISCOPE_COLORMAP_PLASMA, ColorMaps::Plasma},
      {LUMISCOPE_COLORMAP_VIRIDIS, ColorMaps::Viridis},
      {LUMISCOPE_COLORMAP_NIPY_SPECTRAL, ColorMaps::NipySpectral},
      {LUMISCOPE_COLORMAP_BINARY, ColorMaps::Binary}};
  // Only the colour map changes between these scans, so the levels must stay those of the
  // reference and the heatmap must be exactly those levels looked up in the chosen map.
  for (const auto &[code, map] : maps) {
    o.colormap = code;
    Result result;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &rgb, &o, &result.r), LUMISCOPE_OK);
    const Heatmap heatmap(map);
    // The levels are copied out of the result because convert_image takes its image by move, and
    // the result's own levels are read again below.
    GreyImage levels{frame.width, frame.height,
                     std::vector<std::uint8_t>(result.r.levels, result.r.levels + pixels)};
    const RgbImage colored = heatmap.convert_image(std::move(levels));
    EXPECT_EQ(0, std::memcmp(result.r.heatmap, colored.pixels.data(), pixels * 3)) << code;
    EXPECT_EQ(0, std::memcmp(result.r.levels, reference.r.levels, pixels));
    // The exported table gives the same colours.
    std::uint8_t table[768];
    ASSERT_EQ(lumiscope_colormap_table(code, table), LUMISCOPE_OK);
    // The table holds 256 colours of three bytes, indexed by level: a pixel at level 200 must have
    // bytes 600 to 602. The ASSERT ends the test at the first wrong pixel instead of reporting
    // thousands.
    for (std::size_t k = 0; k < pixels; ++k) {
      ASSERT_EQ(0, std::memcmp(result.r.heatmap + 3 * k, table + 3 * result.r.levels[k], 3));
    }
  }
  std::uint8_t table[768];
  // Both refusals come back as a status: 4 is the first code past the maps, and a null table gives
  // nowhere to write.
  EXPECT_EQ(lumiscope_colormap_table(4, table), LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_EQ(lumiscope_colormap_table(0, nullptr), LUMISCOPE_ERROR_ARGUMENT);
}

// A grey frame is scanned as the RGB frame of its levels on all three channels, in either mode;
// in detector mode that is OpenCV's own reading of a grey image (its grey conversion gives v back).
TEST(ScanApi, AGreyFrameIsScannedAsItsLevelsOnEveryChannel) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage photo = photo_like(120, 90);
  const std::size_t pixels = std::size_t{photo.width} * photo.height;
  // Five bytes of padding per row, 125 for 120 pixels, check that the stride is honoured for
  // one-byte pixels too. The 0xA5 filler would show up as a grey level if it were read.
  const std::size_t stride = photo.width + 5;
  std::vector<std::uint8_t> grey(stride * photo.height, 0xA5);
  RgbImage equal{photo.width, photo.height, std::vector<std::uint8_t>(pixels * 3)};
  for (std::size_t y = 0; y < photo.height; ++y) {
    for (std::size_t x = 0; x < photo.width; ++x) {
      const std::size_t i = y * photo.width + x;
      // The photo's middle channel serves as the grey level. The same v goes into the padded grey
      // buffer and three times into the packed RGB one, so the two frames differ in layout only.
      const std::uint8_t v = photo.pixels[3 * i + 1];
      grey[y * stride + x] = v;
      equal.pixels[3 * i] = equal.pixels[3 * i + 1] = equal.pixels[3 * i + 2] = v;
    }
  }
  const lumiscope_frame grey_frame{photo.width, photo.height, grey.data(), stride,
                                   LUMISCOPE_PIXELS_GREY};
  const lumiscope_frame rgb_frame = frame_of(equal);
  for (const std::uint32_t mode : {LUMISCOPE_MODE_SPECIFIED, LUMISCOPE_MODE_DETECTOR}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    lumiscope_scan_options o = defaults();
    o.mode = mode;
    o.min_face_factor = 6;
    o.views = LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_DRAWING | LUMISCOPE_VIEW_DETECTIONS;
    Result from_grey, from_rgb;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &grey_frame, &o, &from_grey.r), LUMISCOPE_OK)
        << from_grey.r.message;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &rgb_frame, &o, &from_rgb.r), LUMISCOPE_OK);
    EXPECT_EQ(0, std::memcmp(from_grey.r.heatmap, from_rgb.r.heatmap, pixels * 3));
    EXPECT_EQ(0, std::memcmp(from_grey.r.drawing, from_rgb.r.drawing, pixels * 4));
    // Without this, two blank drawings would compare equal and the check above would prove
    // nothing.
    EXPECT_NE(from_grey.r.drawing_min, from_grey.r.drawing_max);
    // The loop below indexes both arrays with one count, so a mismatch has to stop the test first.
    ASSERT_EQ(from_grey.r.detection_count, from_rgb.r.detection_count);
    for (std::size_t k = 0; k < from_grey.r.detection_count; ++k) {
      EXPECT_EQ(from_grey.r.detections[k].x, from_rgb.r.detections[k].x);
      EXPECT_EQ(from_grey.r.detections[k].y, from_rgb.r.detections[k].y);
      EXPECT_EQ(from_grey.r.detections[k].width, from_rgb.r.detections[k].width);
    }
  }
}

TEST(ScanApi, ViewsHaveTheirShapes) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(120, 96);
  const lumiscope_frame f = frame_of(frame);
  lumiscope_scan_options o = defaults();
  o.min_face_factor = 8;
  o.views = LUMISCOPE_VIEW_ALL;
  // Several threads are asked for so that the sums below are checked on views and counts put
  // together from parallel work.
  o.threads = 3;
  Result result;
  ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &result.r), LUMISCOPE_OK) << result.r.message;
  const lumiscope_scan_result &r = result.r;
  // The number of stages in this cascade file; another cascade would need another value here.
  EXPECT_EQ(r.stage_count, 25u);
  std::int64_t accepted = 0, rejected = 0;
  for (std::size_t k = 0; k < r.pass_count; ++k) {
    const lumiscope_pass &p = r.passes[k];
    ASSERT_NE(p.stages, nullptr);
    // The model window is 24 pixels wide. A resampled width of 120 gives 96 columns, one fewer
    // than the 97 places where such a window fits, and the count is meant to be exactly this.
    EXPECT_EQ(p.columns, p.resampled_width - 24);
    std::uint64_t evaluations = 0;
    // The product is widened before multiplying so that columns times rows cannot wrap in 32 bits.
    for (std::size_t w = 0; w < std::size_t{p.columns} * p.rows; ++w) {
      // Stages count from 0, so a value is the index of the stage that rejected the window, and
      // stage_count itself is allowed for a window that none rejected.
      ASSERT_LE(p.stages[w], r.stage_count);
      // A window rejected by the first stage stopped on a score below that stage's threshold.
      if (p.stages[w] == 0) {
        EXPECT_LT(p.scores[w], -0.82);
      }
      // A window stopped at stage 2 has been through stages 0, 1 and 2 and adds 3. Stages may hold
      // more than one weak classifier, so the sum is a lower bound and the check below is not an
      // equality.
      evaluations += p.stages[w] + 1;  // at least one weak classifier per stage reached
    }
    EXPECT_GE(p.weak_evaluations, evaluations);
    accepted += p.accepted;
    rejected += p.rejected;
  }
  EXPECT_EQ(accepted, r.accepted);
  EXPECT_EQ(rejected, r.rejected);
  // The extremes start at the opposite ends of the range, so the first pixel replaces both
  // whatever its sign.
  std::int32_t lo = std::numeric_limits<std::int32_t>::max(),
               hi = std::numeric_limits<std::int32_t>::min();
  for (std::size_t k = 0; k < std::size_t{r.width} * r.height; ++k) {
    lo = std::min(lo, r.drawing[k]);
    hi = std::max(hi, r.drawing[k]);
  }
  EXPECT_EQ(lo, r.drawing_min);
  EXPECT_EQ(hi, r.drawing_max);
  // Each accepted window is a detection of its own here because min_neighbors keeps its default.
  // Turning grouping on would merge windows and the counts need no longer agree.
  EXPECT_EQ(r.detection_count, static_cast<std::size_t>(r.accepted));
  // The work view holds every window's evaluations once per pixel of its model window's area.
  std::uint64_t work = 0;
  for (std::size_t k = 0; k < std::size_t{r.width} * r.height; ++k) work += r.work[k];
  EXPECT_GT(work, 0u);
}

// Records each report in the vector passed as user data and returns 0, which lets the scan go on.
// The vector has no lock, so this depends on reports arriving on the calling thread, which the
// Stopper check covers.
int count_calls(void *user, std::uint64_t done, std::uint64_t total) {
  auto *calls = static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>> *>(user);
  calls->emplace_back(done, total);
  EXPECT_LE(done, total);
  return 0;
}

// State handed to stop_after through the user pointer: when to ask for the stop, and whether a
// report came from a thread other than the one that started the scan.
struct Stopper {
  // Counts the report that asks for the stop: with 2, the first report passes and the second
  // cancels.
  int calls_left;
  std::thread::id caller;
  // Stays set once a stray thread has been seen, so one check after the scan covers all its
  // reports.
  bool off_thread = false;
};

// Counts down and returns 1 once nothing is left, and goes on returning 1 if it is called again.
// The thread is checked before the count, so the cancelling report is covered as well.
int stop_after(void *user, std::uint64_t, std::uint64_t) {
  auto *s = static_cast<Stopper *>(user);
  if (std::this_thread::get_id() != s->caller) s->off_thread = true;
  return --s->calls_left <= 0 ? 1 : 0;
}

TEST(ScanApi, ProgressReachesTheTotalAndCancelsOnRequest) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(320, 240);
  const lumiscope_frame f = frame_of(frame);
  lumiscope_scan_options o = defaults();
  o.min_face_factor = 10;
  // One report per band, each further than the last: on one thread a pass of this frame is one
  // band, so every window size with windows is reported once and the last report is the total.
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    o.progress = count_calls;
    // The options outlive this round's vector, so the pointer must be set again before each scan;
    // left over from the previous round it would point at a destroyed object.
    o.progress_user_data = &calls;
    o.threads = threads;
    Result result;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &result.r), LUMISCOPE_OK);
    ASSERT_FALSE(calls.empty());
    std::uint64_t windows = 0;
    std::size_t with_windows = 0;
    for (std::size_t k = 0; k < result.r.pass_count; ++k) {
      // The expected total is rebuilt from the passes' own shapes, independently of what the
      // callback was told.
      const std::uint64_t n = std::uint64_t{result.r.passes[k].columns} * result.r.passes[k].rows;
      windows += n;
      // A pass with no columns or no rows has nothing to evaluate and sends no report, so it must
      // not be counted among those expected.
      with_windows += n != 0;
    }
    for (std::size_t k = 1; k < calls.size(); ++k) {
      EXPECT_GT(calls[k].first, calls[k - 1].first) << "report " << k;
    }
    // The total is known before the first report and never revised, so a host can show a fraction
    // from the start.
    for (const auto &call : calls) EXPECT_EQ(call.second, windows);
    // With several threads the calling thread may evaluate few bands or none: it hears of the
    // others' at the end, so the last report is the total there too.
    if (threads == 1) {
      EXPECT_EQ(calls.size(), with_windows);
    }
    EXPECT_EQ(calls.back().first, windows);
  }
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // On several threads the calling thread may hear only the closing report.
    Stopper stopper{threads == 1 ? 2 : 1, std::this_thread::get_id()};
    // On one thread the first report lets the scan continue and the second stops it, so the
    // cancellation falls after some work has been done.
    o.progress = stop_after;
    o.progress_user_data = &stopper;
    o.threads = threads;
    // Every view is requested so that the null pointers below show the cancelled scan giving no
    // partial arrays, not views that were never asked for.
    o.views = LUMISCOPE_VIEW_ALL;
    Result result;
    EXPECT_EQ(lumiscope_scan(cascade.get(), &f, &o, &result.r), LUMISCOPE_CANCELLED);
    // The status is both returned and stored in the result, and the two must agree.
    EXPECT_EQ(result.r.status, LUMISCOPE_CANCELLED);
    EXPECT_STREQ(result.r.message, "cancelled");
    EXPECT_EQ(result.r.heatmap, nullptr);
    EXPECT_EQ(result.r.drawing, nullptr);
    EXPECT_EQ(result.r.passes, nullptr);
    EXPECT_FALSE(stopper.off_thread);
  }
}

// Each report carries news: no two calls in a row with the same count, in either mode, on one
// thread or several.
TEST(ScanApi, ProgressReportsEachCountOnce) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(320, 240);
  const lumiscope_frame f = frame_of(frame);
  for (const std::uint32_t mode : {LUMISCOPE_MODE_SPECIFIED, LUMISCOPE_MODE_DETECTOR}) {
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(threads) + " threads");
      lumiscope_scan_options o = defaults();
      o.min_face_factor = 8;
      o.mode = mode;
      o.threads = threads;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
      o.progress = count_calls;
      o.progress_user_data = &calls;
      Result result;
      ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &result.r), LUMISCOPE_OK);
      // The calling thread's own bands or rows, or on several threads at least the closing report.
      ASSERT_GE(calls.size(), threads == 1 ? 2u : 1u);
      // adjacent_find compares whole pairs, done and total together, and returns the end when no
      // two neighbours are equal.
      EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end()), calls.end());
    }
  }
}

// A callback for scans that must be refused: arguments have to be checked before any work is
// reported, so being called at all is a failure.
int never_called(void *, std::uint64_t, std::uint64_t) {
  ADD_FAILURE() << "a refused scan reported progress";
  return 0;
}

// Each case spoils one thing in an otherwise valid call and expects a status, a telling part of
// the message and no heatmap. Calls that do not fit the table, with no frame or no usable result,
// follow it.
TEST(ScanApi, BadArgumentsGiveAStatusAndAMessage) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(40, 30);
  const lumiscope_frame good = frame_of(frame);

  // A cascade classifier_new accepts but no scan can run: a rectangle outside the model window.
  testing::TempDir dir;
  HaarClassifier outside;
  outside.width = outside.height = 4;
  HaarClassifierStageClassifier weak;
  // The rectangle starts at x = 3 and is 2 wide, so it ends at 5 in a window 4 wide, while its
  // height fits. Only this one edge is at fault.
  weak.feature.rects.push_back({3, 0, 2, 2, 1});
  weak.leaf_values = {0.0, 1.0};
  outside.stages.push_back({1, 0.0, {weak}});
  outside.stage_num = 1;
  ::HaarClassifier *faulty =
      classifier_new(dir.write("outside.xml", fuzzing::write_cascade_xml(outside)).c_str());
  ::HaarClassifier *freed = classifier_new(frontalface().c_str());
  // The pointer is kept after the release to be passed as a dead handle. No classifier should be
  // created between here and the table's scans: it could be given the same address, and the handle
  // would be live again.
  lumiscope_classifier_free(freed);

  struct Case {
    const char *name;
    const ::HaarClassifier *classifier;
    lumiscope_frame frame;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It runs on
    // fresh default options just before the scan.
    void (*change)(lumiscope_scan_options &);
    int status;
    // Only a part of the expected message, looked for anywhere in the text, so the wording around
    // it may change.
    const char *message;
  };
  // For the cases whose fault lies in the classifier or the frame, which leave the options as they
  // are.
  const auto keep = [](lumiscope_scan_options &) {};
  // The pixel pointer is valid here, so the zero width alone must cause the refusal; the next
  // frame has it the other way round.
  const lumiscope_frame empty{0, 30, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  const lumiscope_frame no_pixels{40, 30, nullptr, 0, LUMISCOPE_PIXELS_RGB};
  const lumiscope_frame bad_format{40, 30, frame.pixels.data(), 0, 9};
  // A row of 40 RGB pixels takes 120 bytes, so 119 is the largest stride that must be refused.
  const lumiscope_frame short_stride{40, 30, frame.pixels.data(), 119, LUMISCOPE_PIXELS_RGB};
  // 65536 * 32768 is 2^31 pixels, one more than a signed 32-bit integer holds. The buffer behind
  // it has only 40 * 30 pixels, so the refusal must come before any pixel is read.
  const lumiscope_frame huge{65536, 32768, frame.pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  const Case cases[] = {
      {"null classifier", nullptr, good, keep, LUMISCOPE_ERROR_ARGUMENT, "no classifier given"},
      {"freed handle", freed, good, keep, LUMISCOPE_ERROR_ARGUMENT, "not a live handle"},
      {"faulty cascade", faulty, good, keep, LUMISCOPE_ERROR_CASCADE,
       "reaches outside the 4 x 4 model window"},
      {"empty frame", cascade.get(), empty, keep, LUMISCOPE_ERROR_ARGUMENT, "no pixels (0 x 30)"},
      {"no pixel data", cascade.get(), no_pixels, keep, LUMISCOPE_ERROR_ARGUMENT, "no pixel data"},
      {"unknown layout", cascade.get(), bad_format, keep, LUMISCOPE_ERROR_ARGUMENT,
       "format 9 is not a pixel layout"},
      {"stride below a row", cascade.get(), short_stride, keep, LUMISCOPE_ERROR_ARGUMENT,
       "stride 119 is less than a row's 120 bytes"},
      {"too many pixels", cascade.get(), huge, keep, LUMISCOPE_ERROR_TOO_LARGE,
       "more pixels than a scan can hold"},
      {"factor 0", cascade.get(), good, [](lumiscope_scan_options &o) { o.min_face_factor = 0; },
       LUMISCOPE_ERROR_ARGUMENT, "min_face_factor must be at least 1"},
      {"unknown view", cascade.get(), good, [](lumiscope_scan_options &o) { o.views = 1u << 9; },
       LUMISCOPE_ERROR_ARGUMENT, "views has unknown bits"},
      {"unknown colour map", cascade.get(), good, [](lumiscope_scan_options &o) { o.colormap = 4; },
       LUMISCOPE_ERROR_ARGUMENT, "colormap 4"},
      {"stages reversed", cascade.get(), good,
       [](lumiscope_scan_options &o) {
         // Both values lie within the cascade's 25 stages, so only their order is wrong.
         o.first_stage = 3;
         o.end_stage = 2;
       },
       LUMISCOPE_ERROR_ARGUMENT, "first_stage 3 is after end_stage 2"},
      {"window sizes reversed", cascade.get(), good,
       [](lumiscope_scan_options &o) {
         o.min_window = 30;
         o.max_window = 20;
       },
       LUMISCOPE_ERROR_ARGUMENT, "min_window 30 is above max_window 20"},
      {"negative eps", cascade.get(), good, [](lumiscope_scan_options &o) { o.group_eps = -1; },
       LUMISCOPE_ERROR_ARGUMENT, "group_eps"},
      {"NaN eps", cascade.get(), good,
       [](lumiscope_scan_options &o) { o.group_eps = std::numeric_limits<double>::quiet_NaN(); },
       LUMISCOPE_ERROR_ARGUMENT, "group_eps"},
      {"options without size", cascade.get(), good, [](lumiscope_scan_options &o) { o.size = 0; },
       LUMISCOPE_ERROR_ARGUMENT, "options.size is 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Options are built anew for each case, so one case's fault cannot leak into the next.
    lumiscope_scan_options o = defaults();
    o.progress = never_called;
    c.change(o);
    Result result;
    EXPECT_EQ(lumiscope_scan(c.classifier, &c.frame, &o, &result.r), c.status);
    EXPECT_EQ(result.r.status, c.status);
    // The message is looked for in the result, not just the status, since many cases share
    // LUMISCOPE_ERROR_ARGUMENT and could otherwise be refused for the wrong reason.
    EXPECT_NE(std::string(result.r.message).find(c.message), std::string::npos) << result.r.message;
    EXPECT_EQ(result.r.heatmap, nullptr);
  }
  // No frame; a result too small to carry a message.
  Result result;
  EXPECT_EQ(lumiscope_scan(cascade.get(), nullptr, nullptr, &result.r), LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_STREQ(result.r.message, "no frame given");
  lumiscope_scan_result small{};
  small.size = 8;
  EXPECT_EQ(lumiscope_scan(cascade.get(), &good, nullptr, &small), LUMISCOPE_ERROR_ARGUMENT);
  // With no result there is nowhere to put a message, so the returned status is all the caller
  // gets.
  EXPECT_EQ(lumiscope_scan(cascade.get(), &good, nullptr, nullptr), LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_STREQ(lumiscope_status_name(LUMISCOPE_CANCELLED), "cancelled");
  // The table holds this raw handle, so it is released after the last scan. The checks above are
  // EXPECTs, which do not leave the test, so a failed one does not skip this.
  lumiscope_classifier_free(faulty);
}

TEST(ScanApi, TooManyAcceptedWindowsToGroupAreRefusedButGivenRaw) {
  // A cascade whose one stage accepts every window: far more than grouping takes, in either mode.
  testing::TempDir dir;
  // Both leaves are 1.0, so the only stage sums to 1.0 for any pixels, far above its threshold of
  // -1e9, and no window can be rejected.
  const testing::LoadedCascade cascade(dir.write(
      "all.xml",
      "<?xml version=\"1.0\"?><opencv_storage><cascade><stageType>BOOST</stageType>"
      "<featureType>HAAR</featureType><height>4</height><width>4</width><stageParams>"
      "<maxWeakCount>1</maxWeakCount></stageParams><featureParams><maxCatCount>0</maxCatCount>"
      "</featureParams><stageNum>1</stageNum><stages><_><maxWeakCount>1</maxWeakCount>"
      "<stageThreshold>-1e9</stageThreshold><weakClassifiers><_><internalNodes>0 -1 0 0.0"
      "</internalNodes><leafValues>1.0 1.0</leafValues></_></weakClassifiers></_></stages>"
      "<features><_><rects><_>0 0 2 2 -1.</_><_>0 0 1 1 4.</_></rects></_></features></cascade>"
      "</opencv_storage>\n"));
  const RgbImage frame = photo_like(400, 300);
  const lumiscope_frame f = frame_of(frame);
  for (const std::uint32_t mode : {LUMISCOPE_MODE_SPECIFIED, LUMISCOPE_MODE_DETECTOR}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    lumiscope_scan_options o = defaults();
    o.mode = mode;
    // A high factor makes the smallest window tiny: 300 / 60 is 5 pixels, just above the 4 pixel
    // model, which gives very many positions to accept.
    o.min_face_factor = 60;
    o.views = LUMISCOPE_VIEW_DETECTIONS;
    o.min_neighbors = 3;
    Result grouped;
    EXPECT_EQ(lumiscope_scan(cascade.get(), &f, &o, &grouped.r), LUMISCOPE_ERROR_TOO_LARGE);
    EXPECT_NE(std::string(grouped.r.message).find("too many to group (at most 50000)"),
              std::string::npos)
        << grouped.r.message;
    // Zero turns grouping off, and with it the limit. Nothing else changes, so the same windows
    // that were refused above must now come back ungrouped.
    o.min_neighbors = 0;
    Result raw;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &raw.r), LUMISCOPE_OK) << raw.r.message;
    // Shows that the raw count is indeed past the grouping limit, so the refusal above was for the
    // right reason.
    EXPECT_GT(raw.r.detection_count, 50000u);
    EXPECT_EQ(raw.r.detection_count, static_cast<std::size_t>(raw.r.accepted));
  }
}

TEST(ScanApi, OptionsOfAnOlderSizeKeepTheirLaterFieldsDefault) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(64, 48);
  const lumiscope_frame f = frame_of(frame);
  // A caller that knows the fields up to views only: its colour map field is garbage to us.
  lumiscope_scan_options o;
  // Setting every bit makes the fields left unset plainly invalid, so a library that read past the
  // declared size would not give the default picture.
  std::memset(&o, 0xFF, sizeof o);
  // The offset of colormap is the size of a struct that ends just before it. A field added ahead
  // of colormap would have to be set below, or it would be read as 0xFF bytes.
  o.size = offsetof(lumiscope_scan_options, colormap);
  o.min_face_factor = LUMISCOPE_DEFAULT_MIN_FACE_FACTOR;
  o.views = LUMISCOPE_VIEW_HEATMAP;
  Result older, current;
  ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &older.r), LUMISCOPE_OK) << older.r.message;
  ASSERT_EQ(lumiscope_scan(cascade.get(), &f, nullptr, &current.r), LUMISCOPE_OK);
  EXPECT_EQ(0, std::memcmp(older.r.heatmap, current.r.heatmap, 64 * 48 * 3));

  // Initialising such a struct writes its fields only.
  std::vector<std::uint8_t> bytes(sizeof(lumiscope_scan_options), 0xAB);
  auto *known = reinterpret_cast<lumiscope_scan_options *>(bytes.data());
  const std::size_t prefix = offsetof(lumiscope_scan_options, colormap);
  // The initialiser is told only the prefix, so it must record that as the size and not the full
  // struct's, and leave the 0xAB bytes behind it alone.
  lumiscope_scan_options_init(known, prefix);
  EXPECT_EQ(known->size, prefix);
  EXPECT_EQ(known->min_face_factor, 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + prefix, bytes.end()),
            std::vector<std::uint8_t>(bytes.size() - prefix, 0xAB));
}

TEST(ScanApi, ResultsGiveTheSizesOfTheirElements) {
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(96, 72);
  const lumiscope_frame f = frame_of(frame);
  for (const std::uint32_t mode : {LUMISCOPE_MODE_SPECIFIED, LUMISCOPE_MODE_DETECTOR}) {
    SCOPED_TRACE(mode);
    lumiscope_scan_options o = defaults();
    o.mode = mode;
    o.views = LUMISCOPE_VIEW_WINDOWS | LUMISCOPE_VIEW_DETECTIONS;
    Result scanned;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &scanned.r), LUMISCOPE_OK) << scanned.r.message;
    ASSERT_GT(scanned.r.pass_count, 0u);
    // A caller can step through an array by these sizes instead of its own sizeof, which matters
    // when its header has a shorter or longer element.
    EXPECT_EQ(scanned.r.pass_size, sizeof(lumiscope_pass));
    EXPECT_EQ(scanned.r.detection_size, sizeof(lumiscope_detection));
    // A refused scan has no arrays, but says how they would be laid out all the same.
    o.min_face_factor = 0;
    Result refused;
    // The options are made anew for each mode, so the zero factor that causes this refusal does
    // not reach the next round.
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &refused.r), LUMISCOPE_ERROR_ARGUMENT);
    EXPECT_EQ(refused.r.pass_size, sizeof(lumiscope_pass));
    EXPECT_EQ(refused.r.detection_size, sizeof(lumiscope_detection));
  }
}

// A host built with the first header's lumiscope_scan_result, which ended at `internal`: the
// library writes its fields and nothing after them, on success, failure and release alike.
TEST(ScanApi, AResultOfAnOlderSizeGetsNothingWrittenPastIt) {
  // Ends just after the internal pointer, so everything from this offset on belongs to fields the
  // older caller does not know.
  constexpr std::size_t kOlderSize = offsetof(lumiscope_scan_result, internal) + sizeof(void *);
  // If nothing followed internal, there would be no later fields for the library to leave alone
  // and the test would lose its point.
  static_assert(kOlderSize < sizeof(lumiscope_scan_result));
  const testing::LoadedCascade cascade(frontalface());
  const RgbImage frame = photo_like(96, 72);
  const lumiscope_frame f = frame_of(frame);
  // As long as the part of the buffer beyond the older size. The 64 bytes past the current struct
  // catch writes that overrun even that one.
  const std::vector<std::uint8_t> untouched(sizeof(lumiscope_scan_result) + 64 - kOlderSize, 0xAB);
  for (const std::uint32_t mode : {LUMISCOPE_MODE_SPECIFIED, LUMISCOPE_MODE_DETECTOR}) {
    SCOPED_TRACE(mode);
    lumiscope_scan_options o = defaults();
    o.mode = mode;
    o.views = LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_WINDOWS | LUMISCOPE_VIEW_DETECTIONS;
    Result current;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, &current.r), LUMISCOPE_OK);

    // The buffer is used as a result struct through a cast, so it needs that type's alignment,
    // which a byte array alone would not have.
    alignas(lumiscope_scan_result) std::uint8_t bytes[sizeof(lumiscope_scan_result) + 64];
    std::memset(bytes, 0xAB, sizeof bytes);
    auto *older = reinterpret_cast<lumiscope_scan_result *>(bytes);
    // Copies the tail afresh at each call, so every check sees the memory as it is after the
    // latest library call.
    const auto beyond = [&] {
      return std::vector<std::uint8_t>(bytes + kOlderSize, bytes + sizeof bytes);
    };
    // The size must be set before the scan: it is how the library learns where to stop writing,
    // and the fill has left 0xAB bytes in it.
    older->size = kOlderSize;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, older), LUMISCOPE_OK) << older->message;
    EXPECT_EQ(beyond(), untouched);
    EXPECT_EQ(older->size, kOlderSize);
    // Its fields are those of a current caller's result.
    EXPECT_EQ(older->pass_count, current.r.pass_count);
    EXPECT_EQ(older->detection_count, current.r.detection_count);
    EXPECT_EQ(0, std::memcmp(older->heatmap, current.r.heatmap, std::size_t{96} * 72 * 3));
    // This result is a bare struct in a byte buffer, so it is released by hand. The pointers must
    // be null afterwards, so that no stale one is left to read.
    lumiscope_scan_result_free(older);
    EXPECT_EQ(older->heatmap, nullptr);
    EXPECT_EQ(beyond(), untouched);

    // Reversed stages make the scan fail, to follow the error path through the same buffer.
    o.first_stage = 2;
    o.end_stage = 1;
    // Set again rather than counting on what the release left in the field.
    older->size = kOlderSize;
    ASSERT_EQ(lumiscope_scan(cascade.get(), &f, &o, older), LUMISCOPE_ERROR_ARGUMENT);
    EXPECT_STRNE(older->message, "");
    EXPECT_EQ(beyond(), untouched);
    // A failed scan's result goes through the release as well, and that too must stay within the
    // older size.
    lumiscope_scan_result_free(older);
    EXPECT_EQ(beyond(), untouched);
  }
}

}  // namespace
}  // namespace lumiscope
