// Real frames whose heatmaps and log texts are known byte for byte.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <variant>

#include "heatmap/heatmap.hpp"
#include "support/fast_scans.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/run.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope {
namespace {

// Runs the cascade scan on stored frames and holds the heatmap and log messages to recorded
// results. A regex reader turns the JSON case list into structs, and the single test loops over
// them, loading each case's cascade, frame and expected heatmap. The first scan is checked against
// both image and log texts; a repeat scan is then compared with the first, and the fast scans with
// the stored image.
struct GoldenCase {
  std::string frame, cascade, heatmap;
  unsigned min_face_factor;
  std::vector<std::string> window_sizes;
  std::string max_min, count;
};

// Reads cases.json: a flat list of objects with string, number and string-list fields.
std::vector<GoldenCase> read_cases() {
  std::string json = testing::read_text_file(testing::data_path("golden/cases.json"));
  std::vector<GoldenCase> cases;
  // Braces are excluded from the body, so a match is one innermost object; a brace inside a string
  // value would split it wrongly.
  std::regex object(R"(\{([^{}]*)\})");
  auto field = [](const std::string &body, const std::string &key) {
    std::smatch m;
    // Group 2 holds a quoted value without its quotes, group 3 a bare number: "count": 12 yields
    // "12". A missing key yields an empty string, on which std::stoul throws for the numeric
    // field.
    std::regex_search(body, m, std::regex("\"" + key + "\":\\s*(\"([^\"]*)\"|(\\d+))"));
    return m[2].matched ? m[2].str() : m[3].str();
  };
  for (auto it = std::sregex_iterator(json.begin(), json.end(), object);
       it != std::sregex_iterator(); ++it) {
    std::string body = (*it)[1];
    GoldenCase c{field(body, "frame"),
                 field(body, "cascade"),
                 field(body, "heatmap"),
                 static_cast<unsigned>(std::stoul(field(body, "min_face_factor"))),
                 {},
                 field(body, "max_min_record"),
                 field(body, "count_record")};
    std::smatch list;
    std::regex_search(body, list, std::regex(R"("window_size_records":\s*\[([^\]]*)\])"));
    // A named copy, because the iterators below point into it while they run.
    std::string items = list[1];
    std::regex item("\"([^\"]*)\"");
    for (auto i = std::sregex_iterator(items.begin(), items.end(), item);
         i != std::sregex_iterator(); ++i) {
      c.window_sizes.push_back((*i)[1]);
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(Golden, HeatmapsAndLogTextsMatchByteForByte) {
  std::vector<GoldenCase> cases = read_cases();
  // Without this, a reader that matched nothing would leave the loop empty and the test passing.
  ASSERT_EQ(cases.size(), 4u);
  for (const GoldenCase &c : cases) {
    SCOPED_TRACE(c.frame + " / " + c.cascade);
    auto loaded = HaarClassifier::from_xml(testing::cascade_path(c.cascade));
    ASSERT_TRUE(std::holds_alternative<HaarClassifier>(loaded));
    const HaarClassifier &cascade = std::get<HaarClassifier>(loaded);
    std::optional<RgbImage> frame = testing::read_png_rgb(testing::data_path("golden/" + c.frame));
    std::optional<RgbImage> expected =
        testing::read_png_rgb(testing::data_path("golden/" + c.heatmap));
    ASSERT_TRUE(frame && expected);

    testing::LogCapture capture;
    const Heatmap heatmap(ColorMaps::Plasma);
    Outcome outcome = cascade.scan_image(*frame, &heatmap, c.min_face_factor);
    const RgbImage &got = std::get<RgbImage>(outcome.dynamic_img);
    EXPECT_EQ(got.width, expected->width);
    EXPECT_EQ(got.height, expected->height);
    std::size_t differing = 0;
    // The size checks above don't stop the test, so the loop is bounded by the shorter buffer.
    for (std::size_t i = 0; i < got.pixels.size() && i < expected->pixels.size(); ++i) {
      differing += got.pixels[i] != expected->pixels[i];
    }
    EXPECT_EQ(differing, 0u) << "bytes differ";
    // The log is compared before the later scans run, so these lists cover the first scan alone;
    // the two single-element vectors also demand exactly one message each.
    EXPECT_EQ(capture.messages_starting("Window size: "), c.window_sizes);
    EXPECT_EQ(capture.messages_starting("Maximum pixel value"),
              std::vector<std::string>{c.max_min});
    EXPECT_EQ(capture.messages_starting("Count accepted"), std::vector<std::string>{c.count});

    // The same frame again gives the same bytes.
    Outcome again = cascade.scan_image(*frame, &heatmap, c.min_face_factor);
    EXPECT_EQ(std::get<RgbImage>(again.dynamic_img), got);

    // The fast path, with and without vector instructions, gives them too.
    const Classifier classifier(cascade);
    for (SimdLevel level : {SimdLevel::Vector, SimdLevel::Portable}) {
      Outcome fast = testing::fast_scan(classifier, *frame, &heatmap, c.min_face_factor, level);
      EXPECT_EQ(std::get<RgbImage>(fast.dynamic_img), *expected) << static_cast<int>(level);
    }
  }
}

}  // namespace
}  // namespace lumiscope
