// The lumiscope element in GstHarness: its output against the library's own scan of the same
// frame, for every format and view; properties changed between frames; caps; EOS, flushing and
// QoS; and errors on the bus.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lumiscope.h"
#include "support/loaded_cascade.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"

namespace {

using lumiscope::testing::cascade_path;
using lumiscope::testing::LoadedCascade;

// The face cascade is the default for scan(), and the tests expect the element to use it when its
// cascade property is unset. heatmap() is handed these bare file names, while the cascade property
// and scan() get full paths built with cascade_path().
constexpr const char *kFace = "haarcascade_frontalface_default.xml";
constexpr const char *kEye = "haarcascade_eye.xml";

// A packed RGB frame; the width is odd, so that GStreamer pads the rows of RGB and BGR.
struct Rgb {
  // The pixels hold width * height * 3 bytes, red first, with no padding between rows. Strides and
  // channel orders belong to buffer_of() and read_back(), so a test can compare two frames byte by
  // byte.
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// The frame is cut out on the first call and kept for the whole run. Element stores a reference to
// its frame rather than a copy, so a frame with static storage can be passed to it freely.
const Rgb &photo() {
  static const Rgb frame = [] {
    const auto image = lumiscope::testing::read_png_rgb(
        lumiscope::testing::data_path("golden/astronaut-320x240.png"));
    EXPECT_TRUE(image.has_value());
    // At 317 pixels a packed row takes 951 bytes, which GStreamer rounds up to a stride of 952 for
    // RGB and BGR. Code that took the stride for width * 3 would slip by one byte per row and fail
    // the comparisons.
    Rgb crop{317, 237, {}};
    for (uint32_t y = 0; y < crop.height; ++y) {
      // The crop begins at row 2, column 1: in an image 320 pixels wide that is byte 2 * 960 + 3 =
      // 1923. It covers rows 2 to 238 and columns 1 to 317, so it stays inside a 320x240 image.
      const uint8_t *row = image->pixels.data() + (std::size_t{y} + 2) * image->width * 3 + 3;
      crop.pixels.insert(crop.pixels.end(), row, row + crop.width * 3);
    }
    return crop;
  }();
  return frame;
}

// scan_image()'s heatmap of the frame.
std::vector<uint8_t> heatmap(const Rgb &frame, const std::string &cascade, uint32_t factor) {
  // This is the reference the element's default view is compared with. It goes through
  // scan_image() rather than lumiscope_scan(), and the output has the size of the input, three
  // bytes per pixel.
  LoadedCascade haar(cascade);
  std::vector<uint8_t> out(frame.pixels.size());
  scan_image(haar.get(), frame.width, frame.height, frame.pixels.data(), out.data(),
             frame.pixels.size(), factor, 0);
  return out;
}

// lumiscope_scan() of the frame with these options; the caller frees the result.
lumiscope_scan_result scan(const Rgb &frame, const lumiscope_scan_options &options,
                           const std::string &cascade = cascade_path(kFace)) {
  LoadedCascade haar(cascade);
  const lumiscope_frame f = {frame.width, frame.height, frame.pixels.data(), 0,
                             LUMISCOPE_PIXELS_RGB};
  // The structure is zeroed and its size filled in before the call. A failed scan is recorded with
  // the library's message but does not stop the test here, so callers assert that the arrays they
  // need are present.
  lumiscope_scan_result result = {};
  result.size = sizeof result;
  EXPECT_EQ(lumiscope_scan(haar.get(), &f, &options, &result), LUMISCOPE_OK) << result.message;
  return result;
}

// A file of the test's own, removed when the test ends.
class File {
 public:
  // The file has to outlive every element that loads it. Tests declare the File before the
  // Element, and since locals are destroyed in reverse order the element is gone before the file
  // is removed.
  File(const std::string &name, const std::string &contents)
      : path_(::testing::TempDir() + "/" + name) {
    FILE *file = std::fopen(path_.c_str(), "w");
    EXPECT_NE(file, nullptr);
    if (file) {
      std::fputs(contents.c_str(), file);
      std::fclose(file);
    }
  }
  ~File() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// One stage of one feature, the left half of the window against the whole: a window is
// accepted where its left half is brighter enough, in a few places of the photo.
constexpr const char *kLeftHalfCascade = R"(<?xml version="1.0"?>
<opencv_storage><cascade>
  <stageType>BOOST</stageType><featureType>HAAR</featureType><height>24</height><width>24</width>
  <stageParams><maxWeakCount>1</maxWeakCount></stageParams>
  <featureParams><maxCatCount>0</maxCatCount></featureParams>
  <stageNum>1</stageNum>
  <stages><_>
    <maxWeakCount>1</maxWeakCount><stageThreshold>0</stageThreshold>
    <weakClassifiers><_>
      <internalNodes>0 -1 0 20000</internalNodes><leafValues>-1. 1.</leafValues>
    </_></weakClassifiers>
  </_></stages>
  <features><_><rects><_>0 0 24 24 -1.</_><_>0 0 12 24 2.</_></rects></_></features>
</cascade></opencv_storage>
)";

// The same feature with a stage that every window passes.
std::string every_window_cascade() {
  // The leaf values are -1 and 1, so either outcome of the feature is far above a threshold of
  // -1e30 and no window is rejected. The search text must match the XML above exactly: if it were
  // not found, replace() would throw.
  std::string xml = kLeftHalfCascade;
  const std::string stage = "<stageThreshold>0</stageThreshold>";
  xml.replace(xml.find(stage), stage.size(), "<stageThreshold>-1e30</stageThreshold>");
  return xml;
}

// The fourth byte given to pixel (x, y) of a 4-byte input, which the output must carry.
uint8_t fourth(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 7 + y * 13); }

// The size is in bytes per pixel, and red and blue are byte offsets within the pixel. Green needs
// no field because it is byte 1 in each of the formats listed; a format with green elsewhere would
// not fit buffer_of() and read_back().
struct Format {
  const char *name;
  GstVideoFormat format;
  std::size_t size, red, blue;
};
// Tests pick formats by index, such as kFormats[1] for BGR and kFormats[3] for BGRA, so reordering
// the table changes which format a test covers. Elements keep references to these entries.
const Format kFormats[] = {
    {"RGB", GST_VIDEO_FORMAT_RGB, 3, 0, 2},   {"BGR", GST_VIDEO_FORMAT_BGR, 3, 2, 0},
    {"RGBA", GST_VIDEO_FORMAT_RGBA, 4, 0, 2}, {"BGRA", GST_VIDEO_FORMAT_BGRA, 4, 2, 0},
    {"RGBx", GST_VIDEO_FORMAT_RGBx, 4, 0, 2}, {"BGRx", GST_VIDEO_FORMAT_BGRx, 4, 2, 0},
};

// The frame rate agrees with the timestamps that buffer_of() writes, 40 ms per frame. The QoS test
// depends on those times.
std::string caps_of(const Format &format, const Rgb &frame) {
  return "video/x-raw,format=" + std::string(format.name) +
         ",width=" + std::to_string(frame.width) + ",height=" + std::to_string(frame.height) +
         ",framerate=25/1";
}

// The frame in `format`, with GStreamer's row strides, stamped as frame `index` at 25 per second.
GstBuffer *buffer_of(const Format &format, const Rgb &frame, int index = 0) {
  GstVideoInfo info;
  // This call works out the strides and the total size for the format, and both the allocation and
  // the mapping below rely on them. Padding bytes at the end of a row are left unwritten.
  gst_video_info_set_format(&info, format.format, frame.width, frame.height);
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstVideoFrame mapped;
  EXPECT_TRUE(gst_video_frame_map(&mapped, &info, buffer, GST_MAP_WRITE));
  auto *data = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
  for (uint32_t y = 0; y < frame.height; ++y)
    for (uint32_t x = 0; x < frame.width; ++x) {
      const uint8_t *rgb = &frame.pixels[(std::size_t{y} * frame.width + x) * 3];
      // Rows advance by GStreamer's stride and pixels by the format's size. In BGR, for example,
      // red goes to byte 2 and blue to byte 0 of each pixel, while green stays at byte 1.
      uint8_t *p = data + std::size_t(y) * stride + x * format.size;
      p[format.red] = rgb[0];
      p[1] = rgb[1];
      p[format.blue] = rgb[2];
      if (format.size == 4) p[3] = fourth(x, y);
    }
  gst_video_frame_unmap(&mapped);
  // Frame 2, for example, is stamped 80 ms. The index is what makes time advance, so tests that
  // push several frames through one element count it upwards.
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(index, GST_SECOND, 25);
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
  return buffer;
}

// An output buffer back in packed RGB, and whether every fourth byte is the input's.
struct Output {
  Rgb rgb;
  bool fourth_bytes_kept = true;
};

// Undoes buffer_of(). Only the dimensions and byte count of `like` are used, not its pixels. The
// buffer still belongs to the caller afterwards, and with 3-byte formats fourth_bytes_kept simply
// stays true.
Output read_back(const Format &format, GstBuffer *buffer, const Rgb &like) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, format.format, like.width, like.height);
  GstVideoFrame mapped;
  Output out;
  out.rgb = {like.width, like.height, std::vector<uint8_t>(like.pixels.size())};
  EXPECT_TRUE(gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ));
  const auto *data = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
  for (uint32_t y = 0; y < like.height; ++y)
    for (uint32_t x = 0; x < like.width; ++x) {
      const uint8_t *p = data + std::size_t(y) * stride + x * format.size;
      uint8_t *rgb = &out.rgb.pixels[(std::size_t{y} * like.width + x) * 3];
      rgb[0] = p[format.red];
      rgb[1] = p[1];
      rgb[2] = p[format.blue];
      if (format.size == 4 && p[3] != fourth(x, y)) out.fourth_bytes_kept = false;
    }
  gst_video_frame_unmap(&mapped);
  return out;
}

// The element in a harness, in PLAYING, its messages on a bus of its own; `properties` are
// "name=value" words, set once it plays (before the first frame).
class Element {
 public:
  // The format and the frame are held by reference and must live as long as the element.
  // Properties are set before the caps are sent, so even the first negotiation and frame see them.
  explicit Element(const Format &format, const Rgb &frame, const std::string &properties = "")
      : format_(format), frame_(frame) {
    h_ = gst_harness_new("lumiscope");
    // The harness element is in no pipeline, so without a bus of its own its errors, warnings and
    // QoS messages would be lost to the tests. The element takes its own reference, and the one
    // kept here is dropped in the destructor.
    bus_ = gst_bus_new();
    gst_element_set_bus(h_->element, bus_);
    // Words are split at spaces, so a value given here cannot contain one. Each word is split at
    // its first equals sign alone, so "cascade=/tmp/a=b.xml" sets the path /tmp/a=b.xml. An empty
    // string yields no words and leaves the defaults.
    gchar **words = g_strsplit(properties.c_str(), " ", -1);
    for (gchar **word = words; *word; ++word) {
      gchar **pair = g_strsplit(*word, "=", 2);
      if (pair[0] && pair[1]) set(pair[0], pair[1]);
      g_strfreev(pair);
    }
    g_strfreev(words);
    gst_harness_set_src_caps_str(h_, caps_of(format, frame).c_str());
  }
  ~Element() {
    // Teardown stops and releases the element before the test's last hold on the bus is dropped.
    gst_harness_teardown(h_);
    gst_object_unref(bus_);
  }
  Element(const Element &) = delete;
  Element &operator=(const Element &) = delete;

  // GStreamer converts the text to the property's own type, so numbers, booleans and enum names
  // can all be given as strings.
  void set(const char *name, const char *value) {
    gst_util_set_object_arg(G_OBJECT(h_->element), name, value);
  }

  // The harness takes ownership of the buffer. The push runs in the calling thread, so by the time
  // it returns the frame has been handled and any error is already on the bus. An output buffer
  // stays queued in the harness until it is pulled.
  GstFlowReturn push(int index = 0) {
    return gst_harness_push(h_, buffer_of(format_, frame_, index));
  }

  // Pushes the frame and reads its output back.
  Output run(int index = 0) {
    // A failed push or a missing output is recorded without ending the test. The caller then gets
    // an Output with no pixels, which does not equal a full frame.
    EXPECT_EQ(push(index), GST_FLOW_OK);
    GstBuffer *buffer = gst_harness_try_pull(h_);
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return {};
    Output out = read_back(format_, buffer, frame_);
    gst_buffer_unref(buffer);
    return out;
  }

  // Does not wait: null means that no such message was there. Messages of other types that are
  // passed over are discarded, so a test wanting two types must ask for them in the order they
  // were posted. The caller owns the result.
  GstMessage *pop(GstMessageType type) { return gst_bus_pop_filtered(bus_, type); }
  GstHarness *harness() const { return h_; }

 private:
  const Format &format_;
  const Rgb &frame_;
  GstHarness *h_ = nullptr;
  GstBus *bus_ = nullptr;
};

// Takes ownership of the message. Text and debug string are joined so that a test finds a path or
// phrase in either, and a null message becomes a fixed text, so a failed search prints something
// readable.
std::string error_text(GstMessage *message) {
  if (!message) return "(no error message)";
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = std::string(error->message) + " | " + (debug ? debug : "");
  g_error_free(error);
  g_free(debug);
  gst_message_unref(message);
  return text;
}

class ElementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The plugins the pipelines use and no others, in a registry of the suite's own, scanned in
    // this process: the same plugins are loaded whatever GStreamer packages the machine has.
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", LUMISCOPE_GST_TEST_PLUGINS, 1);
    // GStreamer reads these variables while it initialises, so they must be set before gst_init().
    // Clearing both plugin path variables keeps plugins named in the user's environment out of the
    // registry.
    setenv("GST_REGISTRY_1_0", LUMISCOPE_GST_TEST_REGISTRY, 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    unsetenv("GST_PLUGIN_PATH_1_0");
    unsetenv("GST_PLUGIN_PATH");
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    // The plugin under test is loaded from its file by name. The registry keeps it loaded after
    // the reference returned here is dropped, so gst_harness_new("lumiscope") can find the
    // element.
    GstPlugin *plugin = gst_plugin_load_file(LUMISCOPE_GST_PLUGIN, &error);
    ASSERT_NE(plugin, nullptr) << (error ? error->message : "");
    gst_object_unref(plugin);
  }
};

TEST_F(ElementTest, EveryFormatGivesTheLibrarysHeatmapAndKeepsTheFourthByte) {
  const Rgb &frame = photo();
  // One reference serves all the formats, because read_back() returns every output to packed RGB.
  // A wrong channel order or stride in the element shows up as a mismatch.
  const std::vector<uint8_t> expected = heatmap(frame, kFace, 6);
  for (const Format &format : kFormats) {
    SCOPED_TRACE(format.name);
    // One thread and every core give the same bytes.
    for (const char *threads : {"threads=1", "threads=0"}) {
      Element element(format, frame, std::string("min-face-factor=6 ") + threads);
      const Output out = element.run();
      EXPECT_TRUE(out.rgb.pixels == expected) << threads;
      EXPECT_TRUE(out.fourth_bytes_kept);
    }
  }
}

TEST_F(ElementTest, ColourMapOverlayAndViewsFollowTheLibrarysViews) {
  const Rgb &frame = photo();
  const std::size_t count = std::size_t{frame.width} * frame.height;
  // The library is scanned twice with the same settings but different colour maps. The viridis
  // result supplies the coloured heatmap and the levels, the binary one the raw arrays behind the
  // grey views. One element then steps through the views, so each set() also tests a change
  // between frames.
  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.min_face_factor = 5;
  options.views = LUMISCOPE_VIEW_ALL;
  options.colormap = LUMISCOPE_COLORMAP_VIRIDIS;
  lumiscope_scan_result viridis = scan(frame, options);
  options.colormap = LUMISCOPE_COLORMAP_BINARY;
  lumiscope_scan_result binary = scan(frame, options);
  ASSERT_NE(viridis.heatmap, nullptr);
  ASSERT_NE(binary.heatmap, nullptr);

  Element element(kFormats[3], frame, "min-face-factor=5 colormap=viridis");
  const Output heat = element.run();
  EXPECT_EQ(0, std::memcmp(heat.rgb.pixels.data(), viridis.heatmap, count * 3));

  element.set("overlay", "0");
  EXPECT_TRUE(element.run(1).rgb.pixels == frame.pixels) << "overlay 0 is the frame";

  element.set("overlay", "0.5");
  const Output half = element.run(2);
  // Doubling the output avoids fractions. For a frame byte of 10 and a heatmap byte of 13 the mean
  // is 11.5, and both 11 and 12 leave a difference of 1, so either way of rounding a half is
  // accepted.
  int worst = 0;
  for (std::size_t i = 0; i < count * 3; ++i)
    worst =
        std::max(worst, std::abs(2 * half.rgb.pixels[i] - frame.pixels[i] - viridis.heatmap[i]));
  EXPECT_LE(worst, 1) << "overlay 0.5 is the mean of frame and heatmap, rounded";

  // The overlay must go back to 1 first, or the frame would still be mixed into the views compared
  // below. The colour map is still viridis here, so the test also shows that the levels view stays
  // grey under it.
  element.set("overlay", "1");
  element.set("view", "levels");
  const Output levels = element.run(3);
  bool grey = true;
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) grey = grey && levels.rgb.pixels[3 * i + c] == viridis.levels[i];
  EXPECT_TRUE(grey) << "the levels view is the library's levels as grey";

  // Through the grey ramp a view's level is its grey: the drawing runs from its minimum to its
  // maximum in the library's levels, (v - min) / ceil((max - min) / 256), as the command-line
  // tool draws it; the work runs from 0 to the frame's most.
  element.set("colormap", "binary");
  element.set("view", "drawing");
  const Output drawing = element.run(4);
  const int64_t span = int64_t{binary.drawing_max} - binary.drawing_min;
  ASSERT_GT(span, 256);
  // This is the span divided by 256, rounded up. A span of 1000 gives 1255 / 256 = 4, so a value
  // 500 above the minimum becomes level 125. A span of 512 gives 2, which would take the maximum
  // to 256, hence the cap at 255 below. The assertion above makes the divisor at least 2.
  const int64_t divisor = (span + 255) / 256;
  int drawing_errors = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int64_t level =
        std::min<int64_t>(255, (binary.drawing[i] - binary.drawing_min) / divisor);
    // Comparing one channel is enough under the grey ramp, where a level is stored alike in red,
    // green and blue.
    drawing_errors += drawing.rgb.pixels[3 * i] != level;
  }
  EXPECT_EQ(drawing_errors, 0);

  element.set("view", "work");
  const Output work = element.run(5);
  // The scale is the largest value in this frame. With a maximum of 40, a pixel with 10 becomes 10
  // * 255 / 40 = 63, rounded down. The assertion that follows keeps the division from being by
  // zero.
  const uint64_t most = *std::max_element(binary.work, binary.work + count);
  ASSERT_GT(most, 0u);
  int work_errors = 0;
  for (std::size_t i = 0; i < count; ++i)
    work_errors += work.rgb.pixels[3 * i] != binary.work[i] * 255 / most;
  EXPECT_EQ(work_errors, 0);

  // The stages, from none to the cascade's stage count, as the library's stages view holds them.
  element.set("view", "stages");
  const Output stages = element.run(6);
  // Unlike the work view, this one is scaled by the cascade's stage count and not by the frame's
  // maximum: 5 of 20 stages gives 63. The assertion makes sure an all-black picture cannot pass.
  ASSERT_GT(*std::max_element(binary.stages, binary.stages + count), 0u);
  int stages_errors = 0;
  for (std::size_t i = 0; i < count; ++i)
    stages_errors += stages.rgb.pixels[3 * i] != binary.stages[i] * 255 / binary.stage_count;
  EXPECT_EQ(stages_errors, 0);

  lumiscope_scan_result_free(&viridis);
  lumiscope_scan_result_free(&binary);
}

// One byte of lumiscope_render's overlay, as the header states it (OpenCV's addWeighted).
uint8_t overlaid(uint8_t frame, uint8_t view, double overlay) {
  // The view's product is rounded to float first, then the frame's product and the sum are rounded
  // together. Splitting this into separate steps can move a value across a half. Halves go to the
  // even number: 255 under 0 with the overlay just below 0.5 / 255 sums to 254.5 in float and
  // becomes 254.
  const float sum = std::fma(float(frame), float(1.0 - overlay), float(view) * float(overlay));
  return static_cast<uint8_t>(std::clamp(std::nearbyint(sum), 0.0f, 255.0f));
}

TEST_F(ElementTest, AnOverlayBlendsAsTheLibrarysOverlayDoesEvenBelowOneLevel) {
  // 0.6 and 0.1 round most bytes up or down; 0.5 / 255 just below (which the element once took
  // for no overlay at all, and copied the frame) still turns a white frame byte under a black
  // view byte into 254.
  const std::string below = "0.0019607843137254897";
  // Checks that the literal, once parsed, is still below half a level; otherwise the last case
  // would test nothing special.
  ASSERT_LT(std::strtod(below.c_str(), nullptr), 0.5 / 255.0);
  Rgb white = photo();
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  // The cases refer to their frames rather than copying them, so `white` has to be declared before
  // them and outlive them.
  struct Case {
    const Rgb &frame;
    const char *colormap;
    std::string overlay;
  } cases[] = {{photo(), "plasma", "0.6"}, {photo(), "plasma", "0.1"}, {white, "binary", below}};
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.overlay);
    lumiscope_scan_options options;
    lumiscope_scan_options_init(&options, sizeof options);
    options.min_face_factor = 5;
    options.colormap =
        std::string(c.colormap) == "binary" ? LUMISCOPE_COLORMAP_BINARY : LUMISCOPE_COLORMAP_PLASMA;
    lumiscope_scan_result result = scan(c.frame, options);
    ASSERT_NE(result.heatmap, nullptr);
    Element element(kFormats[0], c.frame, "min-face-factor=5 colormap=" + std::string(c.colormap));
    element.set("overlay", c.overlay.c_str());
    const std::vector<uint8_t> out = element.run(index++).rgb.pixels;
    ASSERT_EQ(out.size(), c.frame.pixels.size());
    // The same text is parsed here and given to the element, so the expected bytes start from the
    // same decimal value as the property.
    const double overlay = std::strtod(c.overlay.c_str(), nullptr);
    int errors = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      errors += out[i] != overlaid(c.frame.pixels[i], result.heatmap[i], overlay);
    EXPECT_EQ(errors, 0);
    // Guards against an output that is merely a copy of the frame, which an overlay this small
    // could otherwise hide.
    EXPECT_FALSE(out == c.frame.pixels) << "the view shows";
    lumiscope_scan_result_free(&result);
  }
}

TEST_F(ElementTest, DefaultsAreFactorTwelveAndQosAndBothSpellingsNameNipySpectral) {
  const Rgb &frame = photo();
  Element element(kFormats[0], frame);
  guint factor = 0;
  gboolean qos = FALSE;
  // The variables must match the property types exactly, since the call writes through untyped
  // pointers, and the list has to end with a null.
  g_object_get(element.harness()->element, "min-face-factor", &factor, "qos", &qos, nullptr);
  EXPECT_EQ(factor, 12u);
  EXPECT_TRUE(qos) << "late frames are dropped without the property set";
  EXPECT_TRUE(element.run(0).rgb.pixels == heatmap(frame, kFace, 12));

  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.min_face_factor = 12;
  options.colormap = LUMISCOPE_COLORMAP_NIPY_SPECTRAL;
  lumiscope_scan_result nipy = scan(frame, options);
  ASSERT_NE(nipy.heatmap, nullptr);
  int index = 1;
  for (const char *name : {"nipy-spectral", "nipy_spectral"}) {
    SCOPED_TRACE(name);
    element.set("colormap", name);
    EXPECT_EQ(
        0, std::memcmp(element.run(index++).rgb.pixels.data(), nipy.heatmap, frame.pixels.size()));
    // Either reads back as the one name shown (gst-inspect, messages).
    GParamSpec *property =
        g_object_class_find_property(G_OBJECT_GET_CLASS(element.harness()->element), "colormap");
    gint current = 0;
    g_object_get(element.harness()->element, "colormap", &current, nullptr);
    // Two names can share one number in an enum, and this lookup returns the first entry with that
    // number. The hyphenated name therefore has to come first in the element's table for both
    // spellings to read back as it. Peeking at the class adds no reference, so there is none to
    // release.
    const GEnumValue *named =
        g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(property->value_type)), current);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(named->value_nick, "nipy-spectral");
  }
  lumiscope_scan_result_free(&nipy);

  // The plugin names its licence.
  GstPlugin *plugin = gst_registry_find_plugin(gst_registry_get(), "lumiscope");
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_license(plugin), "MIT/X11");
  gst_object_unref(plugin);
}

TEST_F(ElementTest, DetectorModeGivesTheDetectorsHeatmap) {
  const Rgb &frame = photo();
  const std::size_t count = std::size_t{frame.width} * frame.height;
  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.min_face_factor = 5;
  options.mode = LUMISCOPE_MODE_DETECTOR;
  lumiscope_scan_result detector = scan(frame, options);
  options.mode = LUMISCOPE_MODE_SPECIFIED;
  lumiscope_scan_result specified = scan(frame, options);
  ASSERT_NE(detector.heatmap, nullptr);
  // The two modes must differ on this photo. If they were alike, the comparisons below would pass
  // whichever mode the element used.
  ASSERT_NE(0, std::memcmp(detector.heatmap, specified.heatmap, count * 3));
  Element element(kFormats[0], frame, "min-face-factor=5 mode=detector");
  EXPECT_EQ(0, std::memcmp(element.run().rgb.pixels.data(), detector.heatmap, count * 3));
  element.set("mode", "specified");
  EXPECT_EQ(0, std::memcmp(element.run(1).rgb.pixels.data(), specified.heatmap, count * 3));
  lumiscope_scan_result_free(&detector);
  lumiscope_scan_result_free(&specified);
}

TEST_F(ElementTest, DetectionsViewOutlinesTheGroupedWindowsOverTheFrame) {
  const Rgb &frame = photo();
  const std::size_t count = std::size_t{frame.width} * frame.height;
  const File cascade("lumiscope-left-half.xml", kLeftHalfCascade);
  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.min_face_factor = 5;
  options.views = LUMISCOPE_VIEW_DETECTIONS;
  options.min_neighbors = 2;
  lumiscope_scan_result result = scan(frame, options, cascade.path());
  // Several detections are needed for the test to cover more than one box, including boxes that
  // may overlap.
  ASSERT_GT(result.detection_count, 1u);

  // Outlines one pixel thick (the frame is under 480 rows) in the map's last colour.
  Element element(kFormats[1], frame,
                  "view=detections colormap=binary min-neighbors=2 min-face-factor=5 cascade=" +
                      cascade.path());
  const Output boxes = element.run();
  // Marking pixels in a mask first means that a pixel shared by two outlines is expected once, as
  // plain white. For a box at x = 10 with a width of 24 the marked columns are 10 and 33, both
  // inside the box.
  std::vector<bool> outline(count, false);
  for (std::size_t k = 0; k < result.detection_count; ++k) {
    const lumiscope_detection &d = result.detections[k];
    for (uint32_t y = d.y; y < d.y + d.height; ++y)
      for (uint32_t x = d.x; x < d.x + d.width; ++x)
        if (x == d.x || y == d.y || x + 1 == d.x + d.width || y + 1 == d.y + d.height)
          outline[std::size_t{y} * frame.width + x] = true;
  }
  int errors = 0;
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c)
      errors += boxes.rgb.pixels[3 * i + c] != (outline[i] ? 255 : frame.pixels[3 * i + c]);
  EXPECT_EQ(errors, 0);
  lumiscope_scan_result_free(&result);
}

TEST_F(ElementTest, PropertiesChangedWhilePlayingApplyFromTheNextFrame) {
  const Rgb &frame = photo();
  Element element(kFormats[0], frame, "min-face-factor=4");
  EXPECT_TRUE(element.run(0).rgb.pixels == heatmap(frame, kFace, 4));
  element.set("min-face-factor", "7");
  EXPECT_TRUE(element.run(1).rgb.pixels == heatmap(frame, kFace, 7));
  element.set("cascade", cascade_path(kEye).c_str());
  EXPECT_TRUE(element.run(2).rgb.pixels == heatmap(frame, kEye, 7));
  // A second frame with nothing changed shows that the new cascade and the earlier factor both
  // stay in force.
  EXPECT_TRUE(element.run(3).rgb.pixels == heatmap(frame, kEye, 7));
  EXPECT_EQ(element.pop(GST_MESSAGE_ERROR), nullptr);

  // A cascade that cannot be loaded stops the stream with an error naming it.
  element.set("cascade", "/nonexistent/cascade.xml");
  // The path is accepted by set() and the failure comes with the next frame, as an error from the
  // push and a message on the bus.
  EXPECT_EQ(element.push(4), GST_FLOW_ERROR);
  const std::string error = error_text(element.pop(GST_MESSAGE_ERROR));
  EXPECT_NE(error.find("/nonexistent/cascade.xml"), std::string::npos) << error;
}

TEST_F(ElementTest, PropertiesSetFromAnotherThreadWhileStreamingGiveWholeFrames) {
  const Rgb &frame = photo();
  // Both possible answers are worked out before the second thread starts. A frame that matched
  // neither would have been scanned with a mixture of settings.
  const std::vector<uint8_t> four = heatmap(frame, kFace, 4), seven = heatmap(frame, kFace, 7);
  Element element(kFormats[2], frame, "min-face-factor=4 threads=2");
  std::atomic<bool> done = false;
  std::thread setter([&] {
    for (int i = 0; !done; ++i) element.set("min-face-factor", i % 2 ? "7" : "4");
  });
  int mixed = 0;
  for (int i = 0; i < 8; ++i) {
    const std::vector<uint8_t> out = element.run(i).rgb.pixels;
    mixed += out != four && out != seven;
  }
  // The flag has to be set before the join, or the loop would not end. The checks inside run() do
  // not leave the test early, so the thread is joined before the element it uses is destroyed.
  done = true;
  setter.join();
  EXPECT_EQ(mixed, 0) << "every frame is scanned with one factor";
}

TEST_F(ElementTest, AFailedScanStopsTheStreamWithTheLibrarysMessage) {
  // Too many accepted windows to group: the library refuses the scan with a status.
  const Rgb &frame = photo();
  // At factor 12 every scanned window is accepted, which gives the grouping step more than the
  // library agrees to handle.
  const File cascade("lumiscope-every-window.xml", every_window_cascade());
  Element element(kFormats[0], frame,
                  "view=detections min-neighbors=3 min-face-factor=12 cascade=" + cascade.path());
  EXPECT_EQ(element.push(), GST_FLOW_ERROR);
  const std::string error = error_text(element.pop(GST_MESSAGE_ERROR));
  // The first phrase is the element's and the second is the library's reason, so this checks that
  // the reason is passed on and not replaced.
  EXPECT_NE(error.find("Scanning a frame failed"), std::string::npos) << error;
  EXPECT_NE(error.find("too many to group"), std::string::npos) << error;
  // The raw windows can be drawn: the next frame goes through.
  element.set("min-neighbors", "0");
  EXPECT_EQ(element.run(1).rgb.pixels.size(), frame.pixels.size());
}

TEST_F(ElementTest, OutputCapsAreTheInputsAndOtherFormatsAreRefused) {
  const Rgb &frame = photo();
  for (const Format &format : kFormats) {
    Element element(format, frame);
    EXPECT_EQ(element.push(), GST_FLOW_OK);
    GstBuffer *buffer = gst_harness_try_pull(element.harness());
    ASSERT_NE(buffer, nullptr);
    gst_buffer_unref(buffer);
    // The caps are read from the harness's own sink pad, which holds what the element sent
    // downstream. The frame is pushed first so that negotiation is complete by then.
    GstCaps *out = gst_pad_get_current_caps(element.harness()->sinkpad);
    GstCaps *in = gst_caps_from_string(caps_of(format, frame).c_str());
    EXPECT_TRUE(gst_caps_is_equal(out, in)) << gst_caps_to_string(out);
    gst_caps_unref(out);
    gst_caps_unref(in);
  }
  // Formats the element does not take: planar YUV, grey, and RGB with its bytes in other places.
  for (const char *refused : {"I420", "GRAY8", "xRGB", "RGB16"}) {
    // A bare harness is used because Element needs a Format, and its fixed place for green and
    // single bytes per channel cannot describe these layouts. The buffer has the right size for
    // its caps, so the format is what gets refused.
    GstHarness *h = gst_harness_new("lumiscope");
    const std::string caps =
        std::string("video/x-raw,format=") + refused + ",width=32,height=24,framerate=25/1";
    gst_harness_set_src_caps_str(h, caps.c_str());
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_caps_from_string(caps.c_str()));
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    EXPECT_EQ(gst_harness_push(h, buffer), GST_FLOW_NOT_NEGOTIATED) << refused;
    gst_harness_teardown(h);
  }
}

TEST_F(ElementTest, EosAndFlushingPassThroughAndTheStreamGoesOn) {
  const Rgb &frame = photo();
  const std::vector<uint8_t> expected = heatmap(frame, kFace, 12);
  Element element(kFormats[4], frame);
  GstHarness *h = element.harness();
  EXPECT_TRUE(element.run(0).rgb.pixels == expected);

  EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
  // Between flush start and flush stop the pad refuses data, so frame 1 is turned away with a
  // flushing status and no error.
  EXPECT_EQ(element.push(1), GST_FLOW_FLUSHING);
  EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  // Flush stop also clears the segment, so a new one must be sent before the next buffer, as any
  // source does after a flush.
  EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
  EXPECT_TRUE(element.run(2).rgb.pixels == expected);

  EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  bool eos = false;
  // Earlier events such as caps and segments are queued ahead of the end of stream, so the queue
  // is drained until it is empty. Each event pulled is owned here and released.
  while (GstEvent *event = gst_harness_try_pull_event(h)) {
    eos = eos || GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    gst_event_unref(event);
  }
  EXPECT_TRUE(eos);
  // Frames 0 and 2 came out; frame 1 was refused during the flush.
  EXPECT_EQ(gst_harness_buffers_received(h), 2u);
  EXPECT_EQ(element.pop(GST_MESSAGE_ERROR), nullptr);
}

TEST_F(ElementTest, LateFramesAreDroppedBeforeTheyAreScanned) {
  const Rgb &frame = photo();
  Element element(kFormats[0], frame);
  GstHarness *h = element.harness();
  EXPECT_TRUE(element.run(0).rgb.pixels.size() == frame.pixels.size());
  // Downstream says frame 1 came a second late: frames before about 2 s are too late to show.
  EXPECT_TRUE(gst_harness_push_upstream_event(
      h, gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 0.5, GST_SECOND, GST_SECOND / 25)));
  // The event puts a lateness of one second on the frame stamped 40 ms. Frame 2 is stamped 80 ms,
  // far short of that, so it is dropped. Dropping is not a failure, hence the push still returns
  // OK.
  EXPECT_EQ(element.push(2), GST_FLOW_OK);
  // The count is cumulative and includes buffers already pulled, so 1 stands for frame 0 alone.
  EXPECT_EQ(gst_harness_buffers_received(h), 1u) << "the late frame was passed on";
  GstMessage *qos = element.pop(GST_MESSAGE_QOS);
  EXPECT_NE(qos, nullptr) << "a dropped frame is reported with a QoS message";
  if (qos) gst_message_unref(qos);
  // With QoS off, late frames are scanned.
  element.set("qos", "false");
  // The earlier lateness report still stands and frame 3, at 120 ms, would be late by it too. It
  // comes through because the property is off, which takes the count to 2.
  EXPECT_EQ(element.push(3), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_buffers_received(h), 2u);
}

// The texts of the warning messages on the element's bus, in order.
std::vector<std::string> warnings_of(Element &element) {
  // Empties the bus up to its last message, so each call reports what was posted since the
  // previous one. Other kinds of message are discarded on the way.
  std::vector<std::string> texts;
  while (GstMessage *message = element.pop(GST_MESSAGE_WARNING)) {
    GError *error = nullptr;
    gst_message_parse_warning(message, &error, nullptr);
    texts.push_back(error->message);
    g_error_free(error);
    gst_message_unref(message);
  }
  return texts;
}

TEST_F(ElementTest, ACascadeWithTiltedFeaturesWarnsOnceInTheSpecifiedMode) {
  const Rgb &frame = photo();
  const std::string upperbody = cascade_path("haarcascade_upperbody.xml");
  // The whole sentence is compared, counts included, so changing the element's wording or the
  // cascade file means changing this text.
  const std::string said = upperbody +
                           " has tilted features (474 of its 2423 features): the specified "
                           "evaluation draws and evaluates them upright; mode=detector evaluates "
                           "them as OpenCV does";
  Element element(kFormats[0], frame, "mode=detector cascade=" + upperbody);
  element.run(0);
  element.run(1);
  EXPECT_TRUE(warnings_of(element).empty()) << "detector mode evaluates them tilted";
  // The first frame in the specified mode says it, and only that frame.
  element.set("mode", "specified");
  element.run(2);
  element.run(3);
  EXPECT_EQ(warnings_of(element), std::vector<std::string>{said});
  // A cascade loaded again is said again; one without tilted features is not.
  element.set("cascade", upperbody.c_str());
  element.run(4);
  EXPECT_EQ(warnings_of(element), std::vector<std::string>{said});
  element.set("cascade", cascade_path(kEye).c_str());
  element.run(5);
  EXPECT_TRUE(warnings_of(element).empty());
}

TEST_F(ElementTest, ABadCascadeFailsThePipelineWithAnErrorNamingIt) {
  const File file(
      "lumiscope-bad-cascade.xml",
      "<opencv_storage><cascade><stageType>BOOST</stageType></cascade></opencv_storage>");
  const std::string &bad = file.path();
  struct Case {
    std::string path, words;
  };
  // One path does not exist and the other is a readable file without usable stages, and each must
  // give its own wording. The path is quoted in the pipeline text so that a space in it would not
  // split it.
  for (const Case &c : {Case{"/nonexistent/face.xml", "not found"}, Case{bad, "Cannot load"}}) {
    const std::string launch =
        "videotestsrc num-buffers=2 ! video/x-raw,width=32,height=24 ! "
        "videoconvert ! lumiscope cascade=\"" +
        c.path + "\" ! fakesink";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    // The cascade is loaded during the state change, so a bad one fails here before any frame
    // flows. That differs from a cascade changed while playing, which fails at the next push.
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus *bus = gst_element_get_bus(pipeline);
    const std::string text =
        error_text(gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR));
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_NE(text.find(c.words), std::string::npos) << text;
    // A pipeline must be back in the NULL state before its last reference is dropped, and this has
    // to succeed even after the failed start.
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
  }
}

}  // namespace
