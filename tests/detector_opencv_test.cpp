// Detector mode against OpenCV itself: its grey conversion, resize and integral images piece by
// piece, and whole scans against cv::CascadeClassifier::detectMultiScale (raw candidates,
// minNeighbors 0) and detectMultiScale3 (reject levels and weights) on OpenCV's own cascades.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "detector/detector.hpp"
#include "detector/fast.hpp"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/random_cascades.hpp"
#include "support/run.hpp"

namespace {

namespace det = lumiscope::detector;
using lumiscope::RgbImage;
using lumiscope::testing::data_path;

// The Mat constructor only wraps the plane's bytes, so the clone is what gives the result pixels
// of its own that outlive p. The const_cast serves the constructor's signature; nothing is written
// through it.
cv::Mat grey_mat(const det::Plane &p) {
  return cv::Mat(p.height, p.width, CV_8UC1, const_cast<std::uint8_t *>(p.pixels.data())).clone();
}

// Copies row by row because a Mat may pad its rows, while a Plane is packed: row y starts at y *
// cols, so with 67 columns row 2 starts at byte 134. The packed form lets whole images be compared
// as plain vectors.
det::Plane plane_of(const cv::Mat &m) {
  det::Plane p{m.cols, m.rows, std::vector<std::uint8_t>(std::size_t(m.cols) * m.rows)};
  for (int y = 0; y < m.rows; ++y)
    std::copy_n(m.ptr<std::uint8_t>(y), m.cols, &p.pixels[y * m.cols]);
  return p;
}

// The frame in OpenCV's channel order, which detectMultiScale turns grey with BGR2GRAY.
cv::Mat bgr_mat(const RgbImage &frame) {
  // A header over the frame's own bytes, without a copy. cvtColor writes into bgr, which allocates
  // its own storage, so the returned image does not depend on the frame's lifetime.
  cv::Mat rgb(int(frame.height), int(frame.width), CV_8UC3,
              const_cast<std::uint8_t *>(frame.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

RgbImage photo(const std::string &name) {
  auto image = lumiscope::testing::read_png_rgb(data_path("golden/" + name));
  // ADD_FAILURE records the failure and goes on, since the fatal ASSERT macros cannot be used in a
  // function that returns a value. The caller then gets an empty frame, and the test is already
  // marked as failed.
  if (!image) ADD_FAILURE() << "cannot read " << name;
  return image.value_or(RgbImage{});
}

// A frame with smooth light and dark blobs on noise: windows of every kind of variance.
RgbImage blobs_frame(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 rng(seed);
  RgbImage frame = lumiscope::random_frame(rng, width, height, 0);
  cv::Mat m = bgr_mat(frame);
  // A kernel size of zero makes OpenCV derive it from the sigma of 3. The blur comes before the
  // circles, so the noise is softened while the discs keep sharp edges and flat insides.
  cv::GaussianBlur(m, m, cv::Size(0, 0), 3.0);
  for (int k = 0; k < 12; ++k) {
    // Centres lie inside the frame and radii run from 5 to 44, so a disc may cross the border,
    // where OpenCV clips it. Later discs paint over earlier ones.
    cv::circle(m, cv::Point(int(rng() % width), int(rng() % height)), int(5 + rng() % 40),
               cv::Scalar(rng() % 256, rng() % 256, rng() % 256), cv::FILLED);
  }
  cv::cvtColor(m, m, cv::COLOR_BGR2RGB);
  // One flat copy is enough because an image that OpenCV allocates itself has no gaps between
  // rows, so its bytes line up with the frame's width * height * 3.
  std::copy_n(m.data, frame.pixels.size(), frame.pixels.begin());
  return frame;
}

TEST(DetectorPieces, GreyIsCvtColorRgb2Gray) {
  std::mt19937 rng(7);
  for (int kind : {0, 2}) {
    // A width of 67 is no multiple of 8, 16 or 32, so a conversion that works on blocks of pixels
    // also has to get its leftover pixels right.
    const RgbImage frame = lumiscope::random_frame(rng, 67, 45, kind);
    cv::Mat rgb(45, 67, CV_8UC3, const_cast<std::uint8_t *>(frame.pixels.data())), grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(det::grey_bt601(lumiscope::engines::view_of(frame)).pixels, plane_of(grey).pixels)
        << "kind " << kind;
  }
  // Equal channels give their level back, as OpenCV reads a grey image: a grey frame given to the
  // library as (v, v, v) is the detector's grey image itself.
  RgbImage levels{256, 1, std::vector<std::uint8_t>(256 * 3)};
  std::vector<std::uint8_t> expected(256);
  for (int v = 0; v < 256; ++v) {
    std::fill_n(levels.pixels.begin() + 3 * v, 3, std::uint8_t(v));
    expected[v] = std::uint8_t(v);
  }
  // All 256 levels are checked, so channel weights or a rounding that shift even one level by one
  // fail here.
  EXPECT_EQ(det::grey_bt601(lumiscope::engines::view_of(levels)).pixels, expected);
}

TEST(DetectorPieces, ResizeIsInterLinearExact) {
  std::mt19937 rng(11);
  // Both sides are odd, so no target size below is exactly half of this image; that ratio gets its
  // own source further down.
  det::Plane src{97, 61, std::vector<std::uint8_t>(97 * 61)};
  for (auto &v : src.pixels) v = static_cast<std::uint8_t>(rng());
  // Down by the detector's factors, exactly half (the box filter), up, one row or column, same.
  const std::vector<std::pair<int, int>> sizes = {{81, 51}, {67, 42}, {56, 35},  {47, 29},
                                                  {20, 13}, {49, 31}, {150, 90}, {1, 61},
                                                  {97, 1},  {97, 61}, {3, 2},    {96, 60}};
  for (auto [w, h] : sizes) {
    cv::Mat out;
    // With both scale factors zero, OpenCV derives the ratios from the target size.
    // INTER_LINEAR_EXACT is its bit-exact variant, which is why the pixels are compared for
    // equality and not within a tolerance.
    cv::resize(grey_mat(src), out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR_EXACT);
    EXPECT_EQ(det::resize_linear_exact(src, w, h).pixels, plane_of(out).pixels) << w << "x" << h;
  }
  // 96 x 60 to 48 x 30 is a ratio of exactly two on both axes, the case that the odd-sized source
  // above cannot produce.
  det::Plane even{96, 60, std::vector<std::uint8_t>(96 * 60)};
  for (auto &v : even.pixels) v = static_cast<std::uint8_t>(rng());
  cv::Mat half;
  cv::resize(grey_mat(even), half, cv::Size(48, 30), 0, 0, cv::INTER_LINEAR_EXACT);
  EXPECT_EQ(det::resize_linear_exact(even, 48, 30).pixels, plane_of(half).pixels);
}

TEST(DetectorPieces, IntegralsAreCvIntegral) {
  std::mt19937 rng(5);
  // 255 everywhere makes the squared sums wrap at 32 bits.
  for (int kind : {0, 1}) {
    // With 255 everywhere the last squared sum is 300 * 260 * 65025 = 5,071,950,000. That is past
    // 4,294,967,296, so 32 bits keep 776,982,704. The plain sum, 19,890,000, fits easily.
    det::Plane p{300, 260, std::vector<std::uint8_t>(300 * 260)};
    for (auto &v : p.pixels) v = kind == 1 ? 255 : static_cast<std::uint8_t>(rng());
    cv::Mat sum, squares, tilted;
    cv::integral(grey_mat(p), sum, squares, tilted, CV_32S, CV_32S);
    const det::Integrals ii = det::integrals(p, true);
    // Reads OpenCV's signed entries as unsigned ones with the same bits, so sums that wrapped
    // compare equal. OpenCV's tables have one more row and column than the image, 301 x 261 here,
    // and the detector's tables must have that layout too for the vectors to match.
    const auto table = [](const cv::Mat &m) {
      std::vector<std::uint32_t> v;
      for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) v.push_back(static_cast<std::uint32_t>(m.at<int>(y, x)));
      }
      return v;
    };
    EXPECT_EQ(ii.sum, table(sum)) << kind;
    EXPECT_EQ(ii.squares, table(squares)) << kind;
    EXPECT_EQ(ii.tilted, table(tilted)) << kind;
  }
}

// Every cascade of opencv-data, by file name.
std::vector<std::string> cascades() {
  std::vector<std::string> names;
  // The iterator throws if the directory cannot be opened. It lists entries in no set order, hence
  // the sort below, which keeps the order of the parameterised tests stable.
  for (const auto &entry : std::filesystem::directory_iterator(LUMISCOPE_CASCADE_DIR)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    if (name.rfind("haarcascade_", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DetectorPieces, ReadsEveryCascade) {
  for (const std::string &name : cascades()) {
    const auto read = det::read_cascade(lumiscope::testing::cascade_path(name));
    // The streamed text is evaluated only when the check fails. That matters because std::get for
    // the error string would throw on a variant that holds a cascade.
    EXPECT_TRUE(std::holds_alternative<det::Cascade>(read))
        << name << ": " << std::get<std::string>(read);
  }
}

using Rects = std::vector<std::tuple<int, int, int, int>>;

// Sorting takes the order out of the comparison but keeps duplicates, so a window found twice on
// one side and once on the other still fails.
Rects sorted(const std::vector<cv::Rect> &rects) {
  Rects out;
  for (const cv::Rect &r : rects) out.emplace_back(r.x, r.y, r.width, r.height);
  std::sort(out.begin(), out.end());
  return out;
}

struct Frame {
  std::string name;
  RgbImage pixels;
};

// The frames are built once and shared by every cascade and every test of this suite, as decoding
// and drawing them per cascade would be repeated work. Tests must only read them.
class DetectorVsOpenCV : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // This setting is global to the process. With one thread OpenCV scans its stripes one after
    // another.
    cv::setNumThreads(1);
    // The flat frame has no variance in any window, which exercises the normalisation at its
    // limit; the 37-row photo leaves room for only a few scales of a typical window.
    frames_ = new std::vector<Frame>{
        {"astronaut", photo("astronaut-640x480.png")},
        {"coffee", photo("coffee-160x120.png")},
        {"chelsea", photo("chelsea-100x37.png")},
        {"blobs", blobs_frame(200, 150, 3)},
        {"flat", RgbImage{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 128)}},
    };
  }
  static void TearDownTestSuite() {
    delete frames_;
    frames_ = nullptr;
  }
  static std::vector<Frame> *frames_;
};
std::vector<Frame> *DetectorVsOpenCV::frames_ = nullptr;

// One straightforward scan of a frame against detectMultiScale (minNeighbors 0) and against
// detectMultiScale3's survivors, reject levels and weights; returns the raw detections found.
std::size_t expect_opencvs_windows(const det::Cascade &cascade, cv::CascadeClassifier &opencv,
                                   const RgbImage &frame, double scale_factor, int min_size,
                                   int max_size = 0) {
  // This function returns a value, so its checks are EXPECT ones, and a mismatch in the first
  // comparison does not stop the second.
  const cv::Mat bgr = bgr_mat(frame);
  det::ScanOptions options;
  options.scale_factor = scale_factor;
  options.min_size = {min_size, min_size};
  // A max_size of 0 becomes an empty Size for OpenCV, which then takes the image size as the upper
  // limit.
  options.max_size = {max_size, max_size};
  const det::Scan scan =
      det::scan(cascade, det::grey_bt601(lumiscope::engines::view_of(frame)), options);
  std::vector<cv::Rect> raw;
  const std::vector<det::Rect> ours =
      det::raw_detections(scan, int(frame.width), int(frame.height));
  for (const det::Rect &r : ours) raw.emplace_back(r.x, r.y, r.width, r.height);
  const cv::Size min(min_size, min_size), max(max_size, max_size);

  std::vector<cv::Rect> theirs;
  // A minNeighbors of 0 turns grouping off, so each accepted window comes back as a rectangle of
  // its own, clipped to the image.
  opencv.detectMultiScale(bgr, theirs, scale_factor, 0, 0, min, max);
  EXPECT_EQ(sorted(raw), sorted(theirs));

  std::vector<cv::Rect> survivors;
  std::vector<int> reject_levels;
  std::vector<double> weights;
  // The final true asks for reject levels and weights. The three output vectors run in parallel:
  // entry i of each describes the same window.
  opencv.detectMultiScale(bgr, survivors, reject_levels, weights, scale_factor, 0, 0, min, max,
                          true);
  // Survivors with their weights, as sets (OpenCV's order depends on its stripes).
  std::vector<std::tuple<int, int, int, int, double>> ours_weighted, theirs_weighted;
  for (const det::Candidate &c : scan.candidates) {
    const det::Rect r = det::clip(c.rect, int(frame.width), int(frame.height));
    // A scaled window can reach past the frame. OpenCV drops rectangles that are empty after
    // clipping, so the same must happen here or the two lists would differ in length.
    if (r.width > 0 && r.height > 0)
      ours_weighted.emplace_back(r.x, r.y, r.width, r.height, c.weight);
  }
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    const cv::Rect &r = survivors[i];
    theirs_weighted.emplace_back(r.x, r.y, r.width, r.height, weights[i]);
    // A survivor has passed the whole cascade, so its reject level must be the number of stages.
    EXPECT_EQ(reject_levels[i], int(cascade.stages.size())) << i;
  }
  std::sort(ours_weighted.begin(), ours_weighted.end());
  std::sort(theirs_weighted.begin(), theirs_weighted.end());
  // The weights are compared as exact doubles. A sum that adds the same leaf values in another
  // order or precision can therefore fail even when the windows agree.
  EXPECT_EQ(ours_weighted, theirs_weighted);
  return ours.size();
}

TEST_P(DetectorVsOpenCV, RawDetectionsLevelsAndWeights) {
  const std::string path = lumiscope::testing::cascade_path(GetParam());
  const auto read = det::read_cascade(path);
  ASSERT_TRUE(std::holds_alternative<det::Cascade>(read)) << std::get<std::string>(read);
  const det::Cascade &cascade = std::get<det::Cascade>(read);
  cv::CascadeClassifier opencv(path);
  ASSERT_FALSE(opencv.empty());
  std::size_t found = 0;
  for (const Frame &frame : *frames_) {
    for (int factor : {4, 8, 20}) {
      SCOPED_TRACE(frame.name + " factor " + std::to_string(factor));
      // The smallest window follows the frame height: 480 rows give 120, 60 and 24, and 37 rows
      // give 9, 4 and 1. Sizes below the cascade's own window exclude no scale.
      const int m = int(frame.pixels.height) / factor;
      found += expect_opencvs_windows(cascade, opencv, frame.pixels, 1.2, m);
    }
  }
  // The count goes into the test report only. A cascade that finds nothing in these frames still
  // passes, as long as OpenCV finds nothing either.
  RecordProperty("detections", std::to_string(found));
}

// The words of an element's text.
std::vector<std::string> words(pugi::xml_node node) {
  // Stream extraction skips spaces and line breaks alike, so number lists that wrap over several
  // lines are split correctly. An element without text gives an empty list.
  std::istringstream in(node.child_value());
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// OpenCV's older layout of a new-layout cascade file, its numbers' texts copied: each weak
// classifier a tree of nodes with their features inline, leaves as left_val / right_val, inner
// children as left_node / right_node.
std::string older_layout_of(const std::string &path) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(path.c_str())) << path;
  const pugi::xml_node root = doc.document_element().first_child();
  // The newer layout refers to features by their position in this list, while the older one
  // repeats the feature inside each node, so the handles are collected for lookup by index.
  std::vector<pugi::xml_node> features;
  for (pugi::xml_node f : root.child("features").children("_")) features.push_back(f);
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<converted type_id=\"opencv-haar-classifier\">"
      << "<size>" << root.child_value("width") << " " << root.child_value("height")
      << "</size>\n<stages>\n";
  int stage = 0;
  for (pugi::xml_node s : root.child("stages").children("_")) {
    out << "<_><trees>\n";
    for (pugi::xml_node weak : s.child("weakClassifiers").children("_")) {
      const std::vector<std::string> nodes = words(weak.child("internalNodes"));
      const std::vector<std::string> leaves = words(weak.child("leafValues"));
      out << "<_>\n";
      // Each node is four words: left child, right child, feature index, threshold. Writing the
      // bound as k + 3 < size avoids an unsigned underflow on an empty list and ignores an
      // incomplete last group.
      for (std::size_t k = 0; k + 3 < nodes.size(); k += 4) {
        const pugi::xml_node f = features.at(std::stoul(nodes[k + 2]));
        out << "<_><feature><rects>";
        for (pugi::xml_node r : f.child("rects").children("_"))
          out << "<_>" << r.child_value() << "</_>";
        out << "</rects><tilted>" << (f.child("tilted") ? f.child_value("tilted") : "0")
            << "</tilted></feature><threshold>" << nodes[k + 3] << "</threshold>";
        for (const auto &[side, index] :
             {std::pair{"left", nodes[k]}, std::pair{"right", nodes[k + 1]}}) {
          // A positive index names another node of the tree; zero or a negative one names leaf
          // -index. Zero can only mean a leaf, since node 0 is the root and nobody's child. For
          // the nodes "1 0 25 0.5 -1 -2 7 0.3" the root gets left_node 1 and right_val leaves[0],
          // and node 1 gets leaves[1] and leaves[2].
          const int child = std::stoi(index);
          if (child > 0) {
            out << "<" << side << "_node>" << child << "</" << side << "_node>";
          } else {
            out << "<" << side << "_val>" << leaves.at(std::size_t(-child)) << "</" << side
                << "_val>";
          }
        }
        out << "</_>\n";
      }
      out << "</_>\n";
    }
    // Each stage names the one before it as its parent, which makes a plain chain: stage 0 writes
    // -1, for no parent, and stage 1 writes 0.
    out << "</trees><stage_threshold>" << s.child_value("stageThreshold")
        << "</stage_threshold><parent>" << stage - 1 << "</parent><next>-1</next></_>\n";
    ++stage;
  }
  out << "</stages></converted>\n</opencv_storage>\n";
  return out.str();
}

// An older-layout cascade cut to its first `stages` stages.
std::string first_stages(const std::string &text, std::size_t stages) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str()));
  pugi::xml_node list = doc.document_element().first_child().child("stages");
  // The handles are copied out first, because removing a child while walking the list itself would
  // invalidate the iterator. Stages go from the tail only, so the parent of each kept stage is
  // still there.
  std::vector<pugi::xml_node> entries(list.children("_").begin(), list.children("_").end());
  for (std::size_t k = stages; k < entries.size(); ++k) list.remove_child(entries[k]);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// Older-layout cascades scan as OpenCV runs them: the licence-plate cascade of opencv-data cut to
// its first stages (which accept many windows), and cascades with trees of several nodes and
// tilted features written in the older layout.
TEST(DetectorOlderLayout, ScansAsOpenCVRunsIt) {
  cv::setNumThreads(1);
  const std::string plate = lumiscope::testing::read_text_file(
      lumiscope::testing::cascade_path("haarcascade_licence_plate_rus_16stages.xml"));
  const std::string eyes =
      older_layout_of(lumiscope::testing::cascade_path("haarcascade_eye_tree_eyeglasses.xml"));
  const std::pair<std::string, std::string> cases[] = {
      {"plate, 3 stages", first_stages(plate, 3)},
      {"plate, 8 stages", first_stages(plate, 8)},
      {"eye_tree_eyeglasses, 5 stages", first_stages(eyes, 5)},
      {"eye_tree_eyeglasses", eyes},
      {"frontalface_alt2",
       older_layout_of(lumiscope::testing::cascade_path("haarcascade_frontalface_alt2.xml"))},
  };
  const RgbImage frames[] = {photo("astronaut-320x240.png"), photo("coffee-160x120.png"),
                             blobs_frame(200, 150, 5)};
  lumiscope::testing::TempDir dir;
  for (const auto &[name, text] : cases) {
    SCOPED_TRACE(name);
    // The detector reads the text from memory and OpenCV reads the same text from a file. The file
    // name is reused for each case, which works because the classifier loads everything in its
    // constructor.
    const auto read = det::read_cascade_text(text);
    ASSERT_TRUE(std::holds_alternative<det::Cascade>(read)) << std::get<std::string>(read);
    cv::CascadeClassifier opencv(dir.write("older.xml", text));
    ASSERT_FALSE(opencv.empty());
    std::size_t found = 0;
    for (const RgbImage &frame : frames) {
      for (int factor : {4, 12}) {
        found += expect_opencvs_windows(std::get<det::Cascade>(read), opencv, frame, 1.2,
                                        int(frame.height) / factor);
      }
    }
    // Two empty lists also compare equal, so this makes sure that each cascade was compared on
    // real detections.
    EXPECT_GT(found, 0u);
    RecordProperty(name, std::to_string(found));
  }
}

// The fast form gives the straightforward form's windows (stages, scores bit for bit, trees),
// detections, drawing and work: with the best table's kernel (Highway's) and the portable one, on
// one thread and on three, with the first stage drawn or not.
TEST_P(DetectorVsOpenCV, FastFormMatchesStraightforward) {
  const auto read = det::read_cascade(lumiscope::testing::cascade_path(GetParam()));
  ASSERT_TRUE(std::holds_alternative<det::Cascade>(read));
  const det::Cascade &cascade = std::get<det::Cascade>(read);
  struct Case {
    int factor;
    std::uint32_t first_drawn, drawn_end;
  };
  // The drawn stages are a half-open range: the first case draws all of them, the second only
  // stages 1 to 5.
  const Case cases[] = {{4, 0, std::numeric_limits<std::uint32_t>::max()}, {20, 1, 6}};
  struct Form {
    lumiscope::SimdLevel simd;
    unsigned threads;
  };
  const Form forms[] = {{lumiscope::SimdLevel::Vector, 1},
                        {lumiscope::SimdLevel::Vector, 3},
                        {lumiscope::SimdLevel::Portable, 1},
                        {lumiscope::SimdLevel::Portable, 3}};
  for (const Frame &frame : *frames_) {
    for (const Case &c : cases) {
      det::ScanOptions options;
      const int m = int(frame.pixels.height) / c.factor;
      options.min_size = {m, m};
      det::ViewRequest request;
      request.drawing = true;
      request.work = true;
      request.first_drawn_stage = c.first_drawn;
      request.drawn_stage_end = c.drawn_end;
      // The reference must be made before the loop below turns options.fast on, since the same
      // options object is then reused for each form.
      const det::Views slow =
          det::scan_views(cascade, lumiscope::engines::view_of(frame.pixels), options, request);
      for (const Form &form : forms) {
        SCOPED_TRACE(frame.name + " factor " + std::to_string(c.factor) +
                     (form.simd == lumiscope::SimdLevel::Vector ? " avx2 " : " portable ") +
                     std::to_string(form.threads) + " threads");
        options.fast = true;
        options.simd = form.simd;
        options.threads = form.threads;
        const det::Views fast =
            det::scan_views(cascade, lumiscope::engines::view_of(frame.pixels), options, request);
        // Fatal, because the loop indexes both record lists by the same k.
        ASSERT_EQ(fast.scan.records.size(), slow.scan.records.size());
        for (std::size_t k = 0; k < slow.scan.records.size(); ++k) {
          EXPECT_EQ(fast.scan.records[k].stages, slow.scan.records[k].stages) << k;
          EXPECT_EQ(fast.scan.records[k].weak, slow.scan.records[k].weak) << k;
          const auto &a = fast.scan.records[k].scores, &b = slow.scan.records[k].scores;
          ASSERT_EQ(a.size(), b.size());
          // Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 differ here. The size
          // check before it keeps memcmp from reading past the shorter array.
          EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double))) << k;
        }
        ASSERT_EQ(fast.scan.candidates.size(), slow.scan.candidates.size());
        // Candidates are compared in order, not as sets, so a scan on three threads must deliver
        // them in the sequence of the straightforward scan.
        for (std::size_t i = 0; i < slow.scan.candidates.size(); ++i) {
          EXPECT_EQ(fast.scan.candidates[i].rect, slow.scan.candidates[i].rect);
          EXPECT_EQ(fast.scan.candidates[i].level, slow.scan.candidates[i].level);
          EXPECT_EQ(fast.scan.candidates[i].weight, slow.scan.candidates[i].weight);
        }
        EXPECT_EQ(fast.drawing, slow.drawing);
        EXPECT_EQ(fast.work, slow.work);
      }
    }
  }
}

// The cascade's shapes made once, as a handle keeps them, serve frames of other sizes in turn and
// two scans at once, giving what the straightforward form gives for each frame.
TEST(DetectorFast, KeptShapesServeEveryFrameSizeAndThreadsAtOnce) {
  const auto read =
      det::read_cascade(lumiscope::testing::cascade_path("haarcascade_frontalface_default.xml"));
  ASSERT_TRUE(std::holds_alternative<det::Cascade>(read));
  const det::Cascade &cascade = std::get<det::Cascade>(read);
  // The options carry only a pointer to these shapes, so they have to outlive every scan below,
  // the one on the second thread included.
  const det::fast::CascadeShapes shapes = det::fast::cascade_shapes(cascade);
  const RgbImage frames[] = {photo("astronaut-640x480.png"), blobs_frame(203, 151, 7)};
  det::ViewRequest request;
  request.drawing = true;
  const auto views = [&](const RgbImage &frame, bool fast) {
    det::ScanOptions options;
    const int m = int(frame.height) / 4;
    options.min_size = {m, m};
    options.fast = fast;
    options.shapes = fast ? &shapes : nullptr;
    return det::scan_views(cascade, lumiscope::engines::view_of(frame), options, request);
  };
  // An ASSERT in here leaves only this lambda; the test itself continues with the next frame.
  const auto expect_same = [](const det::Views &fast, const det::Views &slow) {
    ASSERT_EQ(fast.scan.records.size(), slow.scan.records.size());
    for (std::size_t k = 0; k < slow.scan.records.size(); ++k) {
      EXPECT_EQ(fast.scan.records[k].stages, slow.scan.records[k].stages) << k;
    }
    EXPECT_EQ(fast.scan.candidates.size(), slow.scan.candidates.size());
    EXPECT_EQ(fast.drawing, slow.drawing);
  };
  const det::Views slow[] = {views(frames[0], false), views(frames[1], false)};
  // Two rounds alternate the 640 x 480 frame with the 203 x 151 one, so each size is scanned again
  // after the other has used the same shapes.
  for (int round = 0; round < 2; ++round) {
    for (int f : {0, 1}) expect_same(views(frames[f], true), slow[f]);
  }
  det::Views at_once[2];
  // Each thread writes its own array element, and the results are read only after the join, so the
  // test adds no data race of its own. The comparisons stay on the main thread.
  std::thread other([&] { at_once[1] = views(frames[1], true); });
  at_once[0] = views(frames[0], true);
  other.join();
  for (int f : {0, 1}) expect_same(at_once[f], slow[f]);
}

// The buffers a handle keeps for its detector scans (ScanOptions::buffers) serve frames of other
// sizes in turn and two scans at once, giving the bytes of scans that allocate their own; between
// scans the pool holds what they gave back, within its bounds.
TEST(DetectorFast, KeptBuffersServeEveryFrameSizeAndStayBounded) {
  const auto read =
      det::read_cascade(lumiscope::testing::cascade_path("haarcascade_frontalface_default.xml"));
  ASSERT_TRUE(std::holds_alternative<det::Cascade>(read));
  const det::Cascade &cascade = std::get<det::Cascade>(read);
  const det::fast::CascadeShapes shapes = det::fast::cascade_shapes(cascade);
  const RgbImage frames[] = {photo("astronaut-640x480.png"), blobs_frame(203, 151, 7)};
  det::ViewRequest request;
  request.drawing = true;
  request.work = true;
  const auto views = [&](const RgbImage &frame, det::fast::BufferPool *pool) {
    det::ScanOptions options;
    const int m = int(frame.height) / 4;
    options.min_size = {m, m};
    options.fast = true;
    options.threads = 2;
    options.shapes = &shapes;
    options.buffers = pool;
    return det::scan_views(cascade, lumiscope::engines::view_of(frame), options, request);
  };
  const auto expect_same = [](const det::Views &kept, const det::Views &own) {
    ASSERT_EQ(kept.scan.records.size(), own.scan.records.size());
    for (std::size_t k = 0; k < own.scan.records.size(); ++k) {
      EXPECT_EQ(kept.scan.records[k].stages, own.scan.records[k].stages) << k;
    }
    EXPECT_EQ(kept.scan.candidates.size(), own.scan.candidates.size());
    EXPECT_EQ(kept.drawing, own.drawing);
    EXPECT_EQ(kept.work, own.work);
  };
  using Pool = det::fast::BufferPool;
  Pool pool;
  // A null pool gives the reference results, and the check after it confirms that these scans left
  // nothing in the pool.
  const det::Views own[] = {views(frames[0], nullptr), views(frames[1], nullptr)};
  EXPECT_EQ(pool.idle_sets(), 0u);
  for (int round = 0; round < 2; ++round) {
    for (int f : {0, 1}) {
      expect_same(views(frames[f], &pool), own[f]);
      // The count must stay at one through all four scans: each has to take the idle set and give
      // it back. If a scan added a set without reusing the idle one, the count would grow to two.
      EXPECT_EQ(pool.idle_sets(), 1u);
      EXPECT_GT(pool.idle_bytes(), 0u);
      EXPECT_LE(pool.idle_bytes(), Pool::kMaxIdleBytes);
    }
  }
  det::Views at_once[2];
  std::thread other([&] { at_once[1] = views(frames[1], &pool); });
  at_once[0] = views(frames[0], &pool);
  other.join();
  for (int f : {0, 1}) expect_same(at_once[f], own[f]);
  // How many sets come back depends on timing. Scans that overlap need one each, while a scan that
  // starts after the other has ended can reuse its set, so only a range can be checked.
  EXPECT_GE(pool.idle_sets(), 1u);
  EXPECT_LE(pool.idle_sets(), Pool::kMaxIdleSets);
  EXPECT_LE(pool.idle_bytes(), Pool::kMaxIdleBytes);
}

// Every cascade of opencv-data, the licence-plate one in OpenCV's older layout among them.
INSTANTIATE_TEST_SUITE_P(OpenCVData, DetectorVsOpenCV, ::testing::ValuesIn(cascades()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           // The prefix haarcascade_ is 12 characters and .xml is 4, so 16 are
                           // dropped in all: haarcascade_eye.xml has 19 and leaves the 3 of eye.
                           std::string name = info.param.substr(12, info.param.size() - 16);
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
