// lumiscope_render's overlay against OpenCV's addWeighted, which the command-line tool blended
// with before the library did: every pair of a frame byte and a view byte, at a table of overlays,
// from and to every pixel layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "lumiscope.h"

namespace lumiscope {
namespace {

constexpr int kSide = 256;

// A 256 x 256 result whose levels view is x at column x: its packed RGB is (x, x, x).
struct LevelsResult {
  LevelsResult() : levels(kSide * kSide) {
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) levels[y * kSide + x] = static_cast<std::uint8_t>(x);
    r.size = sizeof r;
    r.status = LUMISCOPE_OK;
    r.width = r.height = kSide;
    r.levels = levels.data();
  }
  lumiscope_scan_result r{};
  std::vector<std::uint8_t> levels;
};

// The frame's colour at row y: each channel runs through all 256 values down the rows, so that
// with the view's columns every channel meets every pair of bytes. The fourth byte varies too.
cv::Vec3b frame_rgb(int y) {
  return {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y + 85),
          static_cast<std::uint8_t>(y + 170)};
}
std::uint8_t frame_alpha(int x, int y) { return static_cast<std::uint8_t>(x ^ (3 * y)); }

struct Layout {
  const char *name;
  std::uint32_t format;
  int size;        // bytes per pixel
  int red, green;  // offsets of red and green (blue at 2 - red); grey: all at 0
};
const Layout kLayouts[] = {{"RGB", LUMISCOPE_PIXELS_RGB, 3, 0, 1},
                           {"BGR", LUMISCOPE_PIXELS_BGR, 3, 2, 1},
                           {"RGBA", LUMISCOPE_PIXELS_RGBA, 4, 0, 1},
                           {"BGRA", LUMISCOPE_PIXELS_BGRA, 4, 2, 1},
                           {"grey", LUMISCOPE_PIXELS_GREY, 1, 0, 0}};

// The frame's pixels in a layout, and the same frame as OpenCV's BGR.
std::vector<std::uint8_t> frame_pixels(const Layout &l, cv::Mat &bgr) {
  std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * l.size);
  bgr.create(kSide, kSide, CV_8UC3);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      std::uint8_t *p = &pixels[(std::size_t{kSide} * y + x) * l.size];
      const cv::Vec3b rgb = frame_rgb(y);
      if (l.size == 1) {
        p[0] = rgb[0];
        bgr.at<cv::Vec3b>(y, x) = {rgb[0], rgb[0], rgb[0]};
        continue;
      }
      p[l.red] = rgb[0];
      p[l.green] = rgb[1];
      p[2 - l.red] = rgb[2];
      if (l.size == 4) p[3] = frame_alpha(x, y);
      bgr.at<cv::Vec3b>(y, x) = {rgb[2], rgb[1], rgb[0]};
    }
  }
  return pixels;
}

std::vector<double> overlays() {
  std::vector<double> table = {0.0, 1.0, 0.5, 0.25, 1.0 / 3.0, 0.7, 0.999, 0.001, 0.1, 0.6,
                               // the weight the integer blend once rounded to 1 of 255, and below
                               0.5 / 255.0, std::nextafter(0.5 / 255.0, 0.0)};
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> any(0.0, 1.0);
  for (int k = 0; k < 6; ++k) table.push_back(any(random));
  return table;
}

TEST(RenderOverlay, IsOpenCvsAddWeightedForEveryPairOfBytesAndEveryLayout) {
  // OpenCV's own bytes depend on the code it dispatches to: its AVX2 code (which FMA3 comes with)
  // rounds a fused multiply-add, as the library does everywhere; its older code rounds twice.
  if (!cv::checkHardwareSupport(CV_CPU_AVX2) || !cv::checkHardwareSupport(CV_CPU_FMA3)) {
    GTEST_SKIP() << "OpenCV blends without fused multiply-adds on a processor without AVX2";
  }
  const LevelsResult levels;
  cv::Mat view(kSide, kSide, CV_8UC3);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) view.at<cv::Vec3b>(y, x) = cv::Vec3b::all(x);

  for (const Layout &in : kLayouts) {
    cv::Mat frame_bgr;
    const std::vector<std::uint8_t> pixels = frame_pixels(in, frame_bgr);
    const lumiscope_frame frame = {kSide, kSide, pixels.data(), 0, in.format};
    for (const double overlay : overlays()) {
      cv::Mat expected;
      cv::addWeighted(frame_bgr, 1.0 - overlay, view, overlay, 0.0, expected);
      for (const Layout &out : kLayouts) {
        if (out.size == 1) continue;  // no grey pictures
        SCOPED_TRACE(std::string(in.name) + " frame to " + out.name + " at overlay " +
                     std::to_string(overlay));
        lumiscope_render_options o;
        lumiscope_render_options_init(&o, sizeof o);
        o.view = LUMISCOPE_RENDER_LEVELS;
        o.overlay = overlay;
        o.format = out.format;
        cv::Mat picture(kSide, kSide, CV_8UC(out.size), cv::Scalar::all(0xAB));
        ASSERT_EQ(lumiscope_render(&levels.r, &frame, &o, picture.data), LUMISCOPE_OK);
        long wrong = 0, wrong_alpha = 0;
        for (int y = 0; y < kSide; ++y) {
          for (int x = 0; x < kSide; ++x) {
            const std::uint8_t *p = picture.ptr<std::uint8_t>(y) + x * out.size;
            const cv::Vec3b e = expected.at<cv::Vec3b>(y, x);
            wrong += p[out.red] != e[2] || p[out.green] != e[1] || p[2 - out.red] != e[0];
            if (out.size == 4) wrong_alpha += p[3] != (in.size == 4 ? frame_alpha(x, y) : 255);
          }
        }
        EXPECT_EQ(wrong, 0) << "pixels unlike addWeighted's";
        EXPECT_EQ(wrong_alpha, 0) << "fourth bytes not the frame's (or 255)";
      }
    }
  }
}

}  // namespace
}  // namespace lumiscope
