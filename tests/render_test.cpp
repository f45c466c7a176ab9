// lumiscope_render and the stages view against straightforward forms: each view's picture from a
// small hand-made result, pixel by pixel from the mappings the header states; the stages plane of
// real scans, in both modes, from every window visited on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lumiscope.h"
#include "render/levels.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"

namespace lumiscope {
namespace {

std::vector<std::uint8_t> table_of(std::uint32_t colormap) {
  std::vector<std::uint8_t> table(768);
  EXPECT_EQ(lumiscope_colormap_table(colormap, table.data()), LUMISCOPE_OK);
  return table;
}

// A 4 x 3 result holding every view, made by hand (no scan).
struct HandResult {
  HandResult() {
    r.size = sizeof r;
    r.status = LUMISCOPE_OK;
    r.width = 4;
    r.height = 3;
    r.stage_count = 7;
    drawing = {-300, -1, 0, 5, 1000, 2, -7, 40, 800, -299, 3, 0};
    r.drawing_min = -300;
    r.drawing_max = 1000;
    work = {0, 3, 9, 12, 1, 0, 5, 7, 11, 2, 4, 6};
    stages = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 0};
    levels = {0, 9, 200, 255, 17, 4, 3, 128, 99, 1, 2, 250};
    heatmap.resize(36);
    for (std::size_t k = 0; k < heatmap.size(); ++k) heatmap[k] = static_cast<std::uint8_t>(7 * k);
    detections = {{0, 0, 4, 3, 0, 0}, {1, 1, 1, 1, 0, 0}};
    r.drawing = drawing.data();
    r.work = work.data();
    r.stages = stages.data();
    r.levels = levels.data();
    r.heatmap = heatmap.data();
    r.detection_count = detections.size();
    r.detections = detections.data();
  }
  lumiscope_scan_result r{};
  std::vector<std::int32_t> drawing;
  std::vector<std::uint64_t> work;
  std::vector<std::uint32_t> stages;
  std::vector<std::uint8_t> levels, heatmap;
  std::vector<lumiscope_detection> detections;
};

std::vector<std::uint8_t> render(const lumiscope_scan_result &r, const lumiscope_frame *frame,
                                 const lumiscope_render_options &o, int *status = nullptr) {
  const std::size_t bpp =
      o.format == LUMISCOPE_PIXELS_RGBA || o.format == LUMISCOPE_PIXELS_BGRA ? 4 : 3;
  std::vector<std::uint8_t> out(std::size_t{r.width} * r.height * bpp, 0xAB);
  const int s = lumiscope_render(&r, frame, &o, out.data());
  if (status)
    *status = s;
  else
    EXPECT_EQ(s, LUMISCOPE_OK);
  return out;
}

lumiscope_render_options options_for(std::uint32_t view, std::uint32_t colormap) {
  lumiscope_render_options o;
  lumiscope_render_options_init(&o, sizeof o);
  o.view = view;
  o.colormap = colormap;
  return o;
}

// Each view's level per pixel, written out from the header's mappings.
struct LevelCase {
  const char *name;
  std::uint32_t view;
  bool use_range;
  std::int64_t min, max;
  std::vector<int> levels;  // per pixel of HandResult
};

TEST(Render, EachViewColoursTheLevelsItsMappingGives) {
  const HandResult h;
  const std::vector<LevelCase> cases = {
      // drawing over its own -300 .. 1000: divisor ceil(1300 / 256) = 6.
      {"drawing",
       LUMISCOPE_RENDER_DRAWING,
       false,
       0,
       0,
       {0, 49, 50, 50, 216, 50, 48, 56, 183, 0, 50, 50}},
      // over -10 .. 10: divisor 1, values held to the range.
      {"drawing over a range",
       LUMISCOPE_RENDER_DRAWING,
       true,
       -10,
       10,
       {0, 9, 10, 15, 20, 12, 3, 20, 20, 0, 13, 10}},
      // the heatmap over a range is the drawing's picture over it.
      {"heatmap over a range",
       LUMISCOPE_RENDER_HEATMAP,
       true,
       -10,
       10,
       {0, 9, 10, 15, 20, 12, 3, 20, 20, 0, 13, 10}},
      // work over 0 .. 12: 255 * v / 12 rounded down.
      {"work",
       LUMISCOPE_RENDER_WORK,
       false,
       0,
       0,
       {0, 63, 191, 255, 21, 0, 106, 148, 233, 42, 85, 127}},
      {"work over a range",
       LUMISCOPE_RENDER_WORK,
       true,
       2,
       6,
       {0, 63, 255, 255, 0, 0, 191, 255, 255, 0, 127, 255}},
      // stages over 0 .. 7.
      {"stages",
       LUMISCOPE_RENDER_STAGES,
       false,
       0,
       0,
       {0, 36, 72, 109, 145, 182, 218, 255, 255, 218, 182, 0}},
      {"stages over a one-value range",
       LUMISCOPE_RENDER_STAGES,
       true,
       3,
       3,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  std::uint32_t colormap = 0;
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.name);
    colormap = (colormap + 1) % 4;  // every colour map in turn
    lumiscope_render_options o = options_for(c.view, colormap);
    o.use_range = c.use_range;
    o.range_min = c.min;
    o.range_max = c.max;
    const std::vector<std::uint8_t> table = table_of(colormap);
    std::vector<std::uint8_t> expected;
    for (const int level : c.levels) {
      expected.insert(expected.end(), table.begin() + 3 * level, table.begin() + 3 * level + 3);
    }
    EXPECT_EQ(render(h.r, nullptr, o), expected);
  }
}

#if defined(__SIZEOF_INT128__)
// The linear levels (work, stages) are computed without a 128-bit type: against it, over ranges
// up to the whole 64-bit one and values at and next to every level's edge.
TEST(Render, LinearLevelsAreTheExactQuotientOverEveryRange) {
  using Wide = unsigned __int128;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const render::ValueRange ranges[] = {{0, 1},
                                       {0, 254},
                                       {0, 255},
                                       {-7, 1000},
                                       {0, kMax},
                                       {kMin, kMax},
                                       {kMin, 0},
                                       {kMax - 300, kMax},
                                       {kMin, -1},
                                       {1, kMax},
                                       {-(std::int64_t{1} << 56), std::int64_t{1} << 57}};
  std::mt19937_64 random(3);
  for (const render::ValueRange &range : ranges) {
    const Wide span = static_cast<std::uint64_t>(range.max) - static_cast<std::uint64_t>(range.min);
    std::vector<std::int64_t> values = {range.min, range.max, kMin, kMax};
    for (int level = 0; level <= 255; ++level) {
      // The smallest offset of each level, and the ones next to it.
      const Wide edge = (span * level + 254) / 255;
      for (int d = -1; d <= 1; ++d) {
        const Wide offset = edge + d;
        if (edge == 0 && d < 0) continue;
        if (offset <= span)
          values.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(range.min) +
                                                     static_cast<std::uint64_t>(offset)));
      }
    }
    for (int i = 0; i < 200; ++i) values.push_back(static_cast<std::int64_t>(random()));
    for (const std::int64_t v : values) {
      const std::int64_t held = std::clamp(v, range.min, range.max);
      const Wide offset = static_cast<std::uint64_t>(held) - static_cast<std::uint64_t>(range.min);
      ASSERT_EQ(render::linear_level(v, range), static_cast<int>(offset * 255 / span))
          << v << " in " << range.min << " .. " << range.max;
    }
  }
  EXPECT_EQ(render::linear_level(5, {5, 5}), 0);
}
#endif

TEST(Render, TheHeatmapAndLevelsComeFromWhatTheResultHolds) {
  HandResult h;
  const std::vector<std::uint8_t> viridis = table_of(LUMISCOPE_COLORMAP_VIRIDIS);
  std::vector<std::uint8_t> from_levels, grey;
  for (const std::uint8_t v : h.levels) {
    from_levels.insert(from_levels.end(), viridis.begin() + 3 * v, viridis.begin() + 3 * v + 3);
    grey.insert(grey.end(), {v, v, v});
  }
  EXPECT_EQ(render(h.r, nullptr, options_for(LUMISCOPE_RENDER_HEATMAP, 1)), from_levels);
  EXPECT_EQ(render(h.r, nullptr, options_for(LUMISCOPE_RENDER_LEVELS, 1)), grey);
  // Without levels: the drawing's own levels (those of the drawing case above), as grey.
  h.r.levels = nullptr;
  const std::vector<int> drawn = {0, 49, 50, 50, 216, 50, 48, 56, 183, 0, 50, 50};
  std::vector<std::uint8_t> drawn_grey;
  for (const int v : drawn) drawn_grey.insert(drawn_grey.end(), 3, static_cast<std::uint8_t>(v));
  EXPECT_EQ(render(h.r, nullptr, options_for(LUMISCOPE_RENDER_LEVELS, 1)), drawn_grey);
  // With the heatmap alone, the heatmap as it was scanned.
  h.r.drawing = nullptr;
  EXPECT_EQ(render(h.r, nullptr, options_for(LUMISCOPE_RENDER_HEATMAP, 1)), h.heatmap);
}

// The levels' pictures in each output layout, with and without gaps between rows, and over a
// frame that is not blended in (overlay 1): each pixel the level's colour (or grey) in the layout's
// byte order, a fourth byte of 255, the gaps untouched.
TEST(Render, LevelsPicturesAreEachLevelsColourInEveryLayout) {
  const HandResult h;
  const std::vector<std::uint8_t> viridis = table_of(LUMISCOPE_COLORMAP_VIRIDIS);
  std::vector<std::uint8_t> frame_pixels(4 * 3 * 3, 77);
  const lumiscope_frame rgb_frame = {4, 3, frame_pixels.data(), 0, LUMISCOPE_PIXELS_RGB};
  struct Layout {
    std::uint32_t format;
    std::size_t size, red, blue;
  };
  const Layout layouts[] = {{LUMISCOPE_PIXELS_RGB, 3, 0, 2},
                            {LUMISCOPE_PIXELS_BGR, 3, 2, 0},
                            {LUMISCOPE_PIXELS_RGBA, 4, 0, 2},
                            {LUMISCOPE_PIXELS_BGRA, 4, 2, 0}};
  for (const std::uint32_t view : {LUMISCOPE_RENDER_HEATMAP, LUMISCOPE_RENDER_LEVELS}) {
    for (const Layout &l : layouts) {
      for (const std::size_t gap : {std::size_t{0}, std::size_t{5}}) {
        for (const lumiscope_frame *frame :
             {static_cast<const lumiscope_frame *>(nullptr), &rgb_frame}) {
          SCOPED_TRACE(::testing::Message() << "view " << view << " format " << l.format << " gap "
                                            << gap << (frame ? " over a frame" : ""));
          lumiscope_render_options o = options_for(view, LUMISCOPE_COLORMAP_VIRIDIS);
          o.format = l.format;
          const std::size_t stride = gap ? 4 * l.size + gap : 0;
          o.stride = stride;
          const std::size_t row = stride ? stride : 4 * l.size;
          std::vector<std::uint8_t> expected(3 * row, 0xAB), out(3 * row, 0xAB);
          for (std::size_t k = 0; k < h.levels.size(); ++k) {
            const std::uint8_t v = h.levels[k];
            std::uint8_t *p = expected.data() + k / 4 * row + k % 4 * l.size;
            const bool coloured = view == LUMISCOPE_RENDER_HEATMAP;
            p[l.red] = coloured ? viridis[3 * v] : v;
            p[1] = coloured ? viridis[3 * v + 1] : v;
            p[l.blue] = coloured ? viridis[3 * v + 2] : v;
            if (l.size == 4) p[3] = 255;
          }
          ASSERT_EQ(lumiscope_render(&h.r, frame, &o, out.data()), LUMISCOPE_OK);
          EXPECT_EQ(out, expected);
        }
      }
    }
  }
}

// The frame of HandResult's size: RGBA, every byte different.
std::vector<std::uint8_t> rgba_frame() {
  std::vector<std::uint8_t> pixels(4 * 3 * 4);
  for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<std::uint8_t>(5 * k + 1);
  return pixels;
}

TEST(Render, OverlayBlendsIntoTheOutputLayoutKeepingTheFramesFourthByte) {
  const HandResult h;
  const std::vector<std::uint8_t> pixels = rgba_frame();
  const lumiscope_frame frame = {4, 3, pixels.data(), 0, LUMISCOPE_PIXELS_RGBA};
  lumiscope_render_options o = options_for(LUMISCOPE_RENDER_WORK, LUMISCOPE_COLORMAP_PLASMA);
  const std::vector<std::uint8_t> view = render(h.r, nullptr, o);  // packed RGB
  o.overlay = 0.5;
  o.format = LUMISCOPE_PIXELS_BGRA;
  const std::vector<std::uint8_t> out = render(h.r, &frame, o);
  for (std::size_t k = 0; k < 12; ++k) {
    for (std::size_t c = 0; c < 3; ++c) {
      // The header's arithmetic (render_overlay_test checks it against OpenCV's): at 0.5 the
      // mean, halves rounded to even.
      const float f = pixels[4 * k + c], v = view[3 * k + c];
      const float blended = std::nearbyint(std::fma(f, 0.5f, v * 0.5f));
      EXPECT_EQ(out[4 * k + 2 - c], blended) << k << " " << c;
    }
    EXPECT_EQ(out[4 * k + 3], pixels[4 * k + 3]);
  }
  // Overlay 0 is the frame; without a frame any overlay is the view alone.
  o.overlay = 0.0;
  o.format = LUMISCOPE_PIXELS_RGBA;
  EXPECT_EQ(render(h.r, &frame, o), pixels);
  o.format = LUMISCOPE_PIXELS_RGB;
  EXPECT_EQ(render(h.r, nullptr, o), view);
  // In place: out is the frame's own memory, as the plugins pass it.
  o.overlay = 0.3;
  o.format = LUMISCOPE_PIXELS_RGBA;
  const std::vector<std::uint8_t> apart = render(h.r, &frame, o);
  std::vector<std::uint8_t> same = pixels;
  const lumiscope_frame own = {4, 3, same.data(), 16, LUMISCOPE_PIXELS_RGBA};
  o.stride = 16;
  ASSERT_EQ(lumiscope_render(&h.r, &own, &o, same.data()), LUMISCOPE_OK);
  EXPECT_EQ(same, apart);
}

TEST(Render, DetectionsAreOutlinedInsideTheirRectangles) {
  HandResult h;
  // A grey frame: the picture's base.
  const std::vector<std::uint8_t> grey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const lumiscope_frame frame = {4, 3, grey.data(), 0, LUMISCOPE_PIXELS_GREY};
  lumiscope_render_options o = options_for(LUMISCOPE_RENDER_DETECTIONS, LUMISCOPE_COLORMAP_BINARY);
  // The whole frame's box, one pixel wide (the default below 480 pixels), in binary's level 255,
  // and the 1 x 1 box at (1, 1): every pixel but (2, 1).
  std::vector<std::uint8_t> expected;
  for (std::size_t k = 0; k < 12; ++k) expected.insert(expected.end(), 3, k == 6 ? 7 : 255);
  EXPECT_EQ(render(h.r, &frame, o), expected);
  // Two pixels wide in a colour of its own, held to the 1 x 1 box; without a frame, on black.
  o.box_thickness = 2;
  o.box_color = 0x102030;
  h.detections = {{1, 0, 3, 3, 0, 0}};
  h.r.detection_count = 1;
  h.r.detections = h.detections.data();
  expected.clear();
  // The 3 x 3 box two pixels wide covers all of it: columns 1 .. 3; column 0 is black.
  for (std::size_t k = 0; k < 12; ++k) {
    if (k % 4 == 0)
      expected.insert(expected.end(), 3, 0);
    else
      expected.insert(expected.end(), {0x10, 0x20, 0x30});
  }
  EXPECT_EQ(render(h.r, nullptr, o), expected);
  // A box reaching past the frame is clipped to it.
  h.detections = {{2, 1, 5, 5, 0, 0}};
  h.r.detections = h.detections.data();
  o.box_thickness = 1;
  expected.clear();
  for (std::size_t k = 0; k < 12; ++k) {
    const bool edge = (k / 4 == 1 && k % 4 >= 2) || (k / 4 >= 1 && k % 4 == 2);
    if (edge)
      expected.insert(expected.end(), {0x10, 0x20, 0x30});
    else
      expected.insert(expected.end(), 3, 0);
  }
  EXPECT_EQ(render(h.r, nullptr, o), expected);
}

TEST(Render, RefusesWhatItCannotDrawAndLeavesTheOutputAlone) {
  struct Refusal {
    const char *name;
    void (*spoil)(HandResult &, lumiscope_render_options &, lumiscope_frame &);
  };
  const std::vector<Refusal> refusals = {
      {"no work", [](HandResult &h, auto &o, auto &) { h.r.work = nullptr, o.view = 3; }},
      {"no drawing for a range",
       [](HandResult &h, auto &o, auto &) {
         h.r.drawing = nullptr, o.view = LUMISCOPE_RENDER_HEATMAP, o.use_range = 1;
       }},
      {"no stages", [](HandResult &h, auto &o, auto &) { h.r.stages = nullptr, o.view = 4; }},
      {"a result older than the stages plane",
       [](HandResult &h, auto &o, auto &) {
         h.r.size = offsetof(lumiscope_scan_result, stages), o.view = 4;
       }},
      {"a failed result", [](HandResult &h, auto &, auto &) { h.r.status = LUMISCOPE_CANCELLED; }},
      {"an unknown view", [](HandResult &, auto &o, auto &) { o.view = 6; }},
      {"an unknown colour map", [](HandResult &, auto &o, auto &) { o.colormap = 4; }},
      {"an overlay above 1", [](HandResult &, auto &o, auto &) { o.overlay = 1.5; }},
      {"a NaN overlay", [](HandResult &, auto &o, auto &) { o.overlay = std::nan(""); }},
      {"a range upside down",
       [](HandResult &, auto &o, auto &) { o.use_range = 1, o.range_min = 2, o.range_max = 1; }},
      {"a grey output", [](HandResult &, auto &o, auto &) { o.format = LUMISCOPE_PIXELS_GREY; }},
      {"a short output stride", [](HandResult &, auto &o, auto &) { o.stride = 11; }},
      {"a box colour beyond RGB", [](HandResult &, auto &o, auto &) { o.box_color = 1u << 24; }},
      {"a frame of another size", [](HandResult &, auto &, auto &f) { f.width = 5; }},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    HandResult h;
    lumiscope_render_options o = options_for(LUMISCOPE_RENDER_DRAWING, 0);
    const std::vector<std::uint8_t> pixels = rgba_frame();
    lumiscope_frame frame = {4, 3, pixels.data(), 0, LUMISCOPE_PIXELS_RGBA};
    refusal.spoil(h, o, frame);
    int status = LUMISCOPE_OK;
    const std::vector<std::uint8_t> out = render(h.r, &frame, o, &status);
    EXPECT_EQ(status, LUMISCOPE_ERROR_ARGUMENT);
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xAB));
  }
  const HandResult h;
  std::uint8_t out[36];
  EXPECT_EQ(lumiscope_render(nullptr, nullptr, nullptr, out), LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_EQ(lumiscope_render(&h.r, nullptr, nullptr, nullptr), LUMISCOPE_ERROR_ARGUMENT);
  // Null options are the defaults: the heatmap in plasma.
  EXPECT_EQ(lumiscope_render(&h.r, nullptr, nullptr, out), LUMISCOPE_OK);
}

// --- The stages plane of real scans ---------------------------------------------------------

struct Handle {
  explicit Handle(const std::string &name) {
    char message[512];
    haar = lumiscope_classifier_load(testing::cascade_path(name).c_str(), message, sizeof message);
    EXPECT_NE(haar, nullptr) << message;
    info.size = sizeof info;
    EXPECT_EQ(lumiscope_classifier_info(haar, &info), LUMISCOPE_OK);
  }
  ~Handle() { lumiscope_classifier_free(haar); }
  HaarClassifier *haar = nullptr;
  lumiscope_cascade_info info{};
};

// Default mode: every window of the first pass adds its stages to the frame pixels that fold
// (trunc(i / scale), held to the resampled image) into its model window, each window on its own.
std::vector<std::uint32_t> folded_plane(const lumiscope_scan_result &r) {
  std::vector<std::uint32_t> most(std::size_t{r.width} * r.height, 0);
  if (r.pass_count == 0) return most;
  const lumiscope_pass &p = r.passes[0];
  const std::uint32_t model_w = p.resampled_width - p.columns;
  const std::uint32_t model_h = p.resampled_height - p.rows;
  auto fold = [&](std::uint32_t i, std::uint32_t resampled) {
    return std::min(static_cast<std::uint32_t>(i / p.scale), resampled - 1);
  };
  for (std::uint32_t y = 0; y < p.rows; ++y) {
    for (std::uint32_t x = 0; x < p.columns; ++x) {
      const std::uint32_t s = p.stages[y * p.columns + x];
      for (std::uint32_t j = 0; j < r.height; ++j) {
        const std::uint32_t u = fold(j, p.resampled_height);
        if (u < y || u >= y + model_h) continue;
        for (std::uint32_t i = 0; i < r.width; ++i) {
          const std::uint32_t t = fold(i, p.resampled_width);
          std::uint32_t &m = most[std::size_t{j} * r.width + i];
          if (t >= x && t < x + model_w) m = std::max(m, s);
        }
      }
    }
  }
  return most;
}

// Detector mode: every window of the first scale that the detector evaluated adds its stages to
// its rectangle in the frame (at round(x * step * scale) in float, window_size wide and
// round(model height * scale) tall, clipped).
std::vector<std::uint32_t> detector_plane(const lumiscope_scan_result &r, std::uint32_t model_h) {
  std::vector<std::uint32_t> most(std::size_t{r.width} * r.height, 0);
  if (r.pass_count == 0) return most;
  const lumiscope_pass &p = r.passes[0];
  const int step = p.scale < 2 ? 2 : 1;
  const float scale = static_cast<float>(p.scale);
  const int width = static_cast<int>(p.window_size);
  const int height = static_cast<int>(std::lrintf(static_cast<float>(model_h) * scale));
  for (std::uint32_t y = 0; y < p.rows; ++y) {
    for (std::uint32_t x = 0; x < p.columns; ++x) {
      const std::uint32_t s = p.stages[y * p.columns + x];
      if (s == LUMISCOPE_WINDOW_SKIPPED) continue;
      const int x0 = static_cast<int>(std::lrintf(static_cast<float>(x * step) * scale));
      const int y0 = static_cast<int>(std::lrintf(static_cast<float>(y * step) * scale));
      for (int j = y0; j < std::min(y0 + height, static_cast<int>(r.height)); ++j) {
        for (int i = x0; i < std::min(x0 + width, static_cast<int>(r.width)); ++i) {
          std::uint32_t &m = most[static_cast<std::size_t>(j) * r.width + i];
          m = std::max(m, s);
        }
      }
    }
  }
  return most;
}

struct StagesCase {
  const char *image, *cascade;
  std::uint32_t factor, mode, min_window;
};

TEST(StagesView, EqualsEveryWindowVisitedOnItsOwnInBothModes) {
  const std::vector<StagesCase> cases = {
      {"astronaut-320x240.png", "haarcascade_frontalface_default.xml", 8, 0, 0},
      {"astronaut-320x240.png", "haarcascade_frontalface_default.xml", 8, 0, 40},
      {"coffee-160x120.png", "haarcascade_eye.xml", 3, 0, 0},
      {"chelsea-100x37.png", "haarcascade_frontalface_alt2.xml", 6, 0, 0},
      {"astronaut-320x240.png", "haarcascade_frontalface_default.xml", 8, 1, 0},
      {"astronaut-320x240.png", "haarcascade_frontalface_default.xml", 2, 1, 0},  // scale >= 2
      {"coffee-160x120.png", "haarcascade_eye.xml", 3, 1, 0},
      {"chelsea-100x37.png", "haarcascade_frontalface_alt2.xml", 2, 1, 0},
  };
  for (const StagesCase &c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.cascade + " factor " + std::to_string(c.factor) +
                 " mode " + std::to_string(c.mode) + " min_window " + std::to_string(c.min_window));
    const Handle handle(c.cascade);
    const auto image = testing::read_png_rgb(testing::data_path(std::string("golden/") + c.image));
    ASSERT_TRUE(image);
    const lumiscope_frame frame = {image->width, image->height, image->pixels.data(), 0,
                                   LUMISCOPE_PIXELS_RGB};
    lumiscope_scan_options o;
    lumiscope_scan_options_init(&o, sizeof o);
    o.min_face_factor = c.factor;
    o.mode = c.mode;
    o.min_window = c.min_window;
    o.views = LUMISCOPE_VIEW_STAGES | LUMISCOPE_VIEW_WINDOWS;
    lumiscope_scan_result both{};
    both.size = sizeof both;
    ASSERT_EQ(lumiscope_scan(handle.haar, &frame, &o, &both), LUMISCOPE_OK) << both.message;
    ASSERT_NE(both.stages, nullptr);
    ASSERT_GT(both.pass_count, 0u);
    const std::size_t n = std::size_t{both.width} * both.height;
    const std::vector<std::uint32_t> expected =
        c.mode == 0 ? folded_plane(both) : detector_plane(both, handle.info.window_height);
    EXPECT_EQ(std::vector<std::uint32_t>(both.stages, both.stages + n), expected);
    EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 0u);  // something to compare
    // Asked alone, the same plane, and no windows view.
    o.views = LUMISCOPE_VIEW_STAGES;
    lumiscope_scan_result alone{};
    alone.size = sizeof alone;
    ASSERT_EQ(lumiscope_scan(handle.haar, &frame, &o, &alone), LUMISCOPE_OK) << alone.message;
    EXPECT_EQ(std::vector<std::uint32_t>(alone.stages, alone.stages + n), expected);
    EXPECT_EQ(alone.passes[0].stages, nullptr);
    lumiscope_scan_result_free(&alone);
    lumiscope_scan_result_free(&both);
  }
}

TEST(StagesView, AResultOfTheOlderSizeIsWrittenOnlyAsFarAsItReaches) {
  const Handle handle("haarcascade_frontalface_default.xml");
  const auto image = testing::read_png_rgb(testing::data_path("golden/chelsea-100x37.png"));
  ASSERT_TRUE(image);
  const lumiscope_frame frame = {image->width, image->height, image->pixels.data(), 0,
                                 LUMISCOPE_PIXELS_RGB};
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  o.min_face_factor = 6;
  o.views = LUMISCOPE_VIEW_ALL;
  struct {
    lumiscope_scan_result r;
  } older{};
  older.r.size = offsetof(lumiscope_scan_result, stages);
  std::uint32_t sentinel = 0;
  older.r.stages = &sentinel;
  ASSERT_EQ(lumiscope_scan(handle.haar, &frame, &o, &older.r), LUMISCOPE_OK);
  EXPECT_EQ(older.r.stages, &sentinel);
  EXPECT_NE(older.r.heatmap, nullptr);
  lumiscope_scan_result_free(&older.r);
  EXPECT_EQ(older.r.stages, &sentinel);
}

}  // namespace
}  // namespace lumiscope
