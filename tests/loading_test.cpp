// The host loads: from memory as from a file, OpenCV's older layout read into the same model as
// the trainer's, and the reasons they give for what they refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumiscope.h"
#include "support/loaded_cascade.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TempDir;

const std::string licence_plate = "haarcascade_licence_plate_rus_16stages.xml";

// A load through one of the exports: the handle (null on failure) and the message.
struct Load {
  ::HaarClassifier *handle = nullptr;
  std::string message;

  Load() = default;
  Load(const Load &) = delete;
  Load &operator=(const Load &) = delete;
  ~Load() { lumiscope_classifier_free(handle); }
};

void load_file(Load &out, const std::string &path) {
  char message[1024] = "untouched";
  out.handle = lumiscope_classifier_load(path.c_str(), message, sizeof message);
  out.message = message;
}

void load_buffer(Load &out, const std::string &text) {
  char message[1024] = "untouched";
  out.handle = lumiscope_classifier_load_buffer(text.data(), text.size(), message, sizeof message);
  out.message = message;
}

// A frame with edges at several scales, so that every window size sees features fire.
std::vector<std::uint8_t> structured_frame(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> frame(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        const std::uint32_t block = ((x / 7) * 31 + (y / 5) * 17 + c * 11) % 97;
        frame[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<std::uint8_t>(block * 2 + x * 40 / width + ((x * y) % 13));
      }
    }
  }
  return frame;
}

std::vector<std::uint8_t> heatmap(const ::HaarClassifier *handle, std::uint32_t width,
                                  std::uint32_t height) {
  const std::vector<std::uint8_t> frame = structured_frame(width, height);
  std::vector<std::uint8_t> out(frame.size());
  scan_image(handle, width, height, frame.data(), out.data(), frame.size(), 3, 0);
  return out;
}

// Detector mode's drawing and raw detections of a handle on the structured frame.
std::pair<std::vector<std::int32_t>, std::vector<std::uint32_t>> detector_scan(
    const ::HaarClassifier *handle, std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> frame = structured_frame(width, height);
  lumiscope_scan_options options;
  lumiscope_scan_options_init(&options, sizeof options);
  options.mode = LUMISCOPE_MODE_DETECTOR;
  options.min_face_factor = 3;
  options.views = LUMISCOPE_VIEW_DRAWING | LUMISCOPE_VIEW_DETECTIONS;
  const lumiscope_frame f{width, height, frame.data(), 0, LUMISCOPE_PIXELS_RGB};
  testing::ScanResult result;
  EXPECT_EQ(lumiscope_scan(handle, &f, &options, &result.r), LUMISCOPE_OK) << result.r.message;
  if (result.r.status != LUMISCOPE_OK) return {};
  std::vector<std::int32_t> drawing(result.r.drawing,
                                    result.r.drawing + std::size_t(width) * height);
  std::vector<std::uint32_t> boxes;
  for (std::size_t i = 0; i < result.r.detection_count; ++i) {
    const lumiscope_detection &d = result.r.detections[i];
    boxes.insert(boxes.end(), {d.x, d.y, d.width, d.height, d.pass});
  }
  return {drawing, boxes};
}

// The same cascade in the trainer's layout, written from the older layout's tree with pugixml:
// every tree's feature appended to one list, the tree itself as internalNodes "0 -1 <index>
// <threshold>" and leafValues "<left_val> <right_val>". The texts of the numbers are copied.
std::string trainer_layout_of(const std::string &older) {
  pugi::xml_document in;
  EXPECT_TRUE(in.load_string(older.c_str()));
  pugi::xml_node cascade = in.document_element().first_child();
  while (cascade.type() != pugi::node_element) cascade = cascade.next_sibling();
  std::istringstream size(cascade.child_value("size"));
  std::string width, height;
  size >> width >> height;

  std::ostringstream stages, features;
  std::size_t feature_count = 0, max_weak = 0;
  for (pugi::xml_node stage : cascade.child("stages").children("_")) {
    std::ostringstream weak;
    std::size_t trees = 0;
    for (pugi::xml_node tree : stage.child("trees").children("_")) {
      pugi::xml_node node = tree.child("_");
      weak << "<_><internalNodes>0 -1 " << feature_count << " " << node.child_value("threshold")
           << "</internalNodes><leafValues>" << node.child_value("left_val") << " "
           << node.child_value("right_val") << "</leafValues></_>";
      features << "<_><rects>";
      for (pugi::xml_node rect : node.child("feature").child("rects").children("_")) {
        features << "<_>" << rect.child_value() << "</_>";
      }
      features << "</rects></_>";
      ++feature_count;
      ++trees;
    }
    max_weak = std::max(max_weak, trees);
    stages << "<_><maxWeakCount>" << trees << "</maxWeakCount><stageThreshold>"
           << stage.child_value("stage_threshold") << "</stageThreshold><weakClassifiers>"
           << weak.str() << "</weakClassifiers></_>";
  }
  return "<opencv_storage><cascade><stageType>BOOST</stageType><featureType>HAAR</featureType>"
         "<height>" +
         height + "</height><width>" + width + "</width><stageParams><maxWeakCount>" +
         std::to_string(max_weak) +
         "</maxWeakCount></stageParams><featureParams><maxCatCount>0</maxCatCount>"
         "</featureParams><stages>" +
         stages.str() + "</stages><features>" + features.str() + "</features></cascade>" +
         "</opencv_storage>";
}

HaarClassifier loaded(std::variant<HaarClassifier, CascadeError> result) {
  if (auto *error = std::get_if<CascadeError>(&result)) {
    ADD_FAILURE() << "load failed: " << error->message;
    return {};
  }
  return std::get<HaarClassifier>(std::move(result));
}

// A small cascade in the older layout; tests edit it.
const std::string older_cascade = R"(<?xml version="1.0"?>
<opencv_storage>
<small type_id="opencv-haar-classifier">
  <size>
    20 10</size>
  <stages>
    <_>
      <!-- stage 0 -->
      <trees>
        <_>
          <_>
            <feature>
              <rects>
                <_>
                  0 0 4 2 -1.</_>
                <_>
                  2 0 2 2 2.</_></rects>
              <tilted>0</tilted></feature>
            <threshold>1.5e-002</threshold>
            <left_val>-0.75</left_val>
            <right_val>0.5</right_val></_></_>
        <_>
          <_>
            <feature>
              <rects>
                <_>
                  1 1 6 3 -1.</_>
                <_>
                  1 2 6 1 3.</_></rects>
              <tilted>1</tilted></feature>
            <threshold>-2.5e-003</threshold>
            <left_val>0.25</left_val>
            <right_val>-1.</right_val></_></_></trees>
      <stage_threshold>-1.25</stage_threshold>
      <parent>-1</parent>
      <next>-1</next></_>
    <_>
      <!-- stage 1 -->
      <trees>
        <_>
          <_>
            <feature>
              <rects>
                <_>
                  10 5 8 4 -1.</_>
                <_>
                  14 5 4 4 2.</_></rects>
              <tilted>0</tilted></feature>
            <threshold>0.125</threshold>
            <left_val>-0.5</left_val>
            <right_val>0.875</right_val></_></_></trees>
      <stage_threshold>-0.5</stage_threshold>
      <parent>0</parent>
      <next>-1</next></_></stages></small>
</opencv_storage>
)";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The model read from the older layout, field by field against the fixture's text: features in
// tree order, each weak classifier the trainer's single split, "tilted" not read.
TEST(OlderLayout, ReadsIntoTheTrainersModel) {
  HaarClassifier c = loaded(HaarClassifier::from_host_text(older_cascade));
  EXPECT_EQ(c.width, 20);
  EXPECT_EQ(c.height, 10);
  EXPECT_EQ(c.stage_max_weak_count, 2u);
  EXPECT_EQ(c.feature_max_cat_count, 0);
  EXPECT_EQ(c.stage_num, 4u);  // two entries, each after a line break
  ASSERT_EQ(c.stages.size(), 2u);
  ASSERT_EQ(c.features.size(), 3u);
  EXPECT_EQ(c.stages[0].max_weak_count, 2u);
  EXPECT_EQ(c.stages[0].treshold, -1.25);
  EXPECT_EQ(c.stages[1].treshold, -0.5);
  ASSERT_EQ(c.stages[0].weak_classifiers.size(), 2u);
  ASSERT_EQ(c.stages[1].weak_classifiers.size(), 1u);
  const HaarClassifierStageClassifier &second = c.stages[0].weak_classifiers[1];
  EXPECT_EQ(second.left, 0.0f);
  EXPECT_EQ(second.right, -1.0f);
  EXPECT_EQ(second.threshold, -2.5e-3);
  EXPECT_EQ(second.leaf_values, (std::vector<double>{0.25, -1.0}));
  EXPECT_EQ(second.feature.rects,
            (std::vector<HaarClassifierFeatureRect>{{1, 1, 6, 3, -1}, {1, 2, 6, 1, 3}}));
  EXPECT_FALSE(second.feature.tilted);
  EXPECT_EQ(c.features[1], second.feature);
  EXPECT_EQ(c.features[2], c.stages[1].weak_classifiers[0].feature);
}

// The licence-plate cascade of opencv-data, the one in the older layout: its model equals the one
// read by the trainer's reader from its own rewriting in that layout, and so do the heatmaps of
// the two handles.
TEST(OlderLayout, LicencePlateCascadeEqualsItsTrainerLayout) {
  const std::string path = testing::cascade_path(licence_plate);
  const std::string older = testing::read_text_file(path);
  TempDir dir;
  const std::string trainer = dir.write("plate.xml", trainer_layout_of(older));

  HaarClassifier converted = loaded(HaarClassifier::from_host_file(path));
  HaarClassifier rewritten = loaded(HaarClassifier::from_xml(trainer));
  EXPECT_EQ(converted.stages.size(), 16u);
  EXPECT_EQ(converted.features.size(), 91u);
  EXPECT_EQ(converted.width, 64);
  EXPECT_EQ(converted.height, 16);
  // The rewriting has no whitespace between its stages; all else is the same.
  EXPECT_EQ(rewritten.stage_num, 16u);
  rewritten.stage_num = converted.stage_num;
  EXPECT_TRUE(converted == rewritten);
  // Spot checks against the file's text: stage 0, tree 0, and stage 15's threshold.
  const HaarClassifierStageClassifier &first = converted.stages[0].weak_classifiers[0];
  EXPECT_EQ(first.feature.rects,
            (std::vector<HaarClassifierFeatureRect>{{32, 2, 8, 6, -1}, {32, 4, 8, 2, 3}}));
  EXPECT_EQ(first.threshold, 1.6915600746870041e-002);
  EXPECT_EQ(first.leaf_values,
            (std::vector<double>{-9.5547717809677124e-001, 8.9129137992858887e-001}));
  EXPECT_EQ(converted.stages[0].treshold, -2.0683259963989258e+000);
  EXPECT_EQ(converted.stages[15].treshold, -9.1314977407455444e-001);

  Load from_older, from_trainer;
  load_file(from_older, path);
  load_file(from_trainer, trainer);
  ASSERT_NE(from_older.handle, nullptr) << from_older.message;
  ASSERT_NE(from_trainer.handle, nullptr) << from_trainer.message;
  const std::vector<std::uint8_t> expected = heatmap(from_trainer.handle, 200, 72);
  EXPECT_NE(std::count(expected.begin(), expected.end(), expected[0]),
            static_cast<std::ptrdiff_t>(expected.size()))
      << "a flat heatmap shows nothing";
  EXPECT_EQ(heatmap(from_older.handle, 200, 72), expected);
}

// classifier_new keeps to the trainer's layout: the older one and LBP still end the process
// with the reader's errors.
TEST(OlderLayout, ClassifierNewStillRefusesIt) {
  testing::RunResult r = testing::run_program({testing::host_program(), testing::library_path(),
                                               "load", testing::cascade_path(licence_plate)});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, MatchesRegex("missing value: no element \"features\" in the cascade element "
                                  "at src/sweepview/xml_reader.cpp:[0-9]+:[0-9]+\n"));
  const std::string lbp =
      std::string(LUMISCOPE_CASCADE_DIR) + "/../lbpcascades/lbpcascade_frontalface.xml";
  r = testing::run_program({testing::host_program(), testing::library_path(), "load", lbp});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, HasSubstr("cannot load the cascade: Int { kind: PosOverflow"));
}

// The older layout's type_id on a trainer-layout body: the body decides, so the host loads read
// the cascade classifier_new reads, and give its heatmap. The older reading is still chosen by
// the type_id when there is no feature list (its message then names "size").
TEST(OlderLayout, TypeIdOnATrainerBodyLoadsAsClassifierNewReadsIt) {
  const std::string eye = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  const std::string relabelled = replaced(eye, "<cascade type_id=\"opencv-cascade-classifier\">",
                                          "<cascade type_id=\"opencv-haar-classifier\">");
  TempDir dir;
  const std::string path = dir.write("relabelled.xml", relabelled);
  const HaarClassifier expected = loaded(HaarClassifier::from_xml(path));
  EXPECT_TRUE(loaded(HaarClassifier::from_host_text(relabelled)) == expected);
  EXPECT_TRUE(loaded(HaarClassifier::from_host_file(path)) == expected);

  Load file, original;
  load_file(file, path);
  load_file(original, testing::cascade_path("haarcascade_eye.xml"));
  ASSERT_NE(file.handle, nullptr) << file.message;
  ASSERT_NE(original.handle, nullptr) << original.message;
  EXPECT_EQ(heatmap(file.handle, 120, 90), heatmap(original.handle, 120, 90));
  // Detector mode reads the file again with a reader of its own, which takes the same layout.
  const auto relabelled_scan = detector_scan(file.handle, 120, 90);
  EXPECT_FALSE(relabelled_scan.first.empty());
  EXPECT_EQ(relabelled_scan, detector_scan(original.handle, 120, 90));

  Load bare;
  load_buffer(bare,
              "<opencv_storage><c type_id=\"opencv-haar-classifier\"><stages/></c>"
              "</opencv_storage>");
  EXPECT_EQ(bare.handle, nullptr);
  EXPECT_EQ(bare.message, "not an OpenCV cascade: no element \"size\" in the cascade element");
}

// Every cascade of opencv-data reads the same from memory as from its file, and the Haar ones in
// the trainer's layout as classifier_new's reader reads them. Through the exports, the handles
// of both loads give the same heatmap.
TEST(BufferLoad, GivesTheSameCascadeAsTheFile) {
  int compared = 0;
  for (const auto &entry : std::filesystem::directory_iterator(LUMISCOPE_CASCADE_DIR)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    const std::string text = testing::read_text_file(path);
    HaarClassifier from_file = loaded(HaarClassifier::from_host_file(path));
    EXPECT_TRUE(loaded(HaarClassifier::from_host_text(text)) == from_file);
    if (entry.path().filename() != licence_plate) {
      EXPECT_TRUE(loaded(HaarClassifier::from_xml(path)) == from_file);
    }
    ++compared;
  }
  EXPECT_GE(compared, 17);

  for (const std::string name : {"haarcascade_eye.xml", licence_plate.c_str()}) {
    SCOPED_TRACE(name);
    const std::string path = testing::cascade_path(name);
    Load file, buffer;
    load_file(file, path);
    load_buffer(buffer, testing::read_text_file(path));
    ASSERT_NE(file.handle, nullptr) << file.message;
    ASSERT_NE(buffer.handle, nullptr) << buffer.message;
    EXPECT_EQ(buffer.message, "");
    EXPECT_EQ(heatmap(buffer.handle, 120, 90), heatmap(file.handle, 120, 90));
  }
}

// The text need not end in NUL and may hold bytes after the cascade's size; a null pointer is
// refused, and a short error buffer gets a terminated, truncated message.
TEST(BufferLoad, ReadsExactlySizeBytes) {
  const std::string text = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  std::string padded = text + "<unclosed";
  char message[256];
  ::HaarClassifier *handle =
      lumiscope_classifier_load_buffer(padded.data(), text.size(), message, sizeof message);
  EXPECT_NE(handle, nullptr) << message;
  lumiscope_classifier_free(handle);
  EXPECT_EQ(lumiscope_classifier_load_buffer(padded.data(), padded.size(), message, sizeof message),
            nullptr);
  EXPECT_THAT(message, MatchesRegex("not well-formed XML: .+"));
  EXPECT_EQ(lumiscope_classifier_load_buffer(nullptr, 0, message, sizeof message), nullptr);
  EXPECT_STREQ(message, "no cascade data given");
  char small[8];
  EXPECT_EQ(lumiscope_classifier_load_buffer("", 0, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "not wel");
}

// What the host loads say about what they refuse: the reason alone from memory, the path and the
// reason from a file, in words about the cascade rather than the reader's internals.
TEST(HostLoadMessages, SayWhyInAUsersWords) {
  const std::string base = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  const std::string deeper_tree =
      replaced(older_cascade, "<right_val>-1.</right_val></_></_>",
               "<right_node>1</right_node></_><_><feature><rects><_>0 0 1 1 1.</_></rects>"
               "</feature><threshold>0</threshold><left_val>0</left_val><right_val>1</right_val>"
               "</_></_>");
  struct Case {
    const char *name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"HOG features", replaced(base, "<featureType>HAAR", "<featureType>HOG"),
       "a HOG cascade: lumiscope reads Haar-feature cascades"},
      {"other features", replaced(base, "<featureType>HAAR", "<featureType>SURF"),
       "a cascade of \"SURF\" features: lumiscope reads Haar-feature cascades"},
      {"older tree of two splits", deeper_tree,
       "tree 1 of stage 0 is deeper than one split: lumiscope reads cascades whose trees are "
       "single splits"},
      {"older tree of one node pointing further",
       replaced(older_cascade, "<left_val>0.25</left_val>", "<left_node>1</left_node>"),
       "tree 1 of stage 0 is deeper than one split: lumiscope reads cascades whose trees are "
       "single splits"},
      {"tree of stages", replaced(older_cascade, "<parent>0</parent>", "<parent>-1</parent>"),
       "a tree of stages (stage 1 follows stage -1): lumiscope reads cascades whose stages run "
       "one after another"},
      {"stage with a next",
       replaced(older_cascade, "<next>-1</next></_>\n    <_>", "<next>1</next></_>\n    <_>"),
       "a tree of stages (stage 0 has a next stage, 1): lumiscope reads cascades whose stages "
       "run one after another"},
      {"older size of one number", replaced(older_cascade, "20 10</size>", "20</size>"),
       "a malformed cascade: \"size\" holds 1 numbers, not a width and a height"},
      {"older node without its threshold",
       replaced(older_cascade, "<threshold>0.125</threshold>", ""),
       "a malformed cascade: no element \"threshold\" in a tree node"},
      {"older rectangle of four numbers", replaced(older_cascade, "10 5 8 4 -1.", "10 5 8 4"),
       "a malformed cascade: a rectangle of 4 numbers; x, y, width, height and weight are "
       "expected"},
      {"not a cascade", "<opencv_storage><x>1</x></opencv_storage>",
       "not an OpenCV cascade: no element \"features\" in the cascade element"},
      {"an empty document element", "<opencv_storage/>",
       "not an OpenCV cascade: the document element has no element child"},
      {"not XML", "<opencv_storage><cascade>",
       "not well-formed XML: Start-end tags mismatch at 1:25"},
      {"not UTF-8", "<opencv_storage>\xFF</opencv_storage>",
       "not UTF-8 text (valid up to byte 16)"},
      {"too large a height", replaced(base, "<height>20</height>", "<height>256</height>"),
       "a malformed cascade: number too large to fit in target type: \"256\" in \"height\""},
      {"feature index beyond the list",
       replaced(base, "0 -1 0 1.2963959574699402e-01", "0 -1 9999 1.2963959574699402e-01"),
       "a malformed cascade: a weak classifier names feature 9999 of 1066"},
      {"one leaf value",
       replaced(base,
                "<leafValues>\n            -7.7304208278656006e-01 "
                "6.8350148200988770e-01</leafValues>",
                "<leafValues>0.5</leafValues>"),
       "weak classifier 0 of stage 0 has 1 leaf values; a decision needs two"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Load buffer, file;
    load_buffer(buffer, c.text);
    EXPECT_EQ(buffer.handle, nullptr);
    EXPECT_EQ(buffer.message, c.reason);
    const std::string path = dir.write("case.xml", c.text);
    load_file(file, path);
    EXPECT_EQ(file.handle, nullptr);
    EXPECT_EQ(file.message, path + ": " + c.reason);
  }
}

// Every file of opencv-data's cascade directories either loads or is refused in a user's words,
// the path named once; and an unreadable file says so.
TEST(HostLoadMessages, OpenCvDataFiles) {
  const std::filesystem::path share = std::filesystem::path(LUMISCOPE_CASCADE_DIR).parent_path();
  int refused = 0, accepted = 0;
  for (const char *kind : {"haarcascades", "lbpcascades", "hogcascades"}) {
    if (!std::filesystem::is_directory(share / kind)) continue;
    for (const auto &entry : std::filesystem::directory_iterator(share / kind)) {
      const std::string path = entry.path().string();
      SCOPED_TRACE(path);
      Load file;
      load_file(file, path);
      if (std::string(kind) == "haarcascades") {
        EXPECT_NE(file.handle, nullptr) << file.message;
        ++accepted;
      } else {
        EXPECT_EQ(file.message,
                  path + ": " +
                      (std::string(kind) == "lbpcascades" ? "an LBP cascade" : "a HOG cascade") +
                      ": lumiscope reads Haar-feature cascades");
        ++refused;
      }
    }
  }
  EXPECT_GE(accepted, 17);
  EXPECT_GE(refused, 5);

  TempDir dir;
  Load missing;
  load_file(missing, dir.file("absent.xml"));
  EXPECT_EQ(missing.message,
            dir.file("absent.xml") + ": cannot read the file: No such file or directory");
  Load not_utf8_path;
  load_file(not_utf8_path, "\xFF.xml");
  EXPECT_EQ(not_utf8_path.message, "the cascade path is not UTF-8 text (valid up to byte 0)");
}

std::uint64_t occurrences(const std::string &text, const std::string &what) {
  std::uint64_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

lumiscope_cascade_info info_of(const ::HaarClassifier *handle) {
  lumiscope_cascade_info info{};
  info.size = sizeof info;
  EXPECT_EQ(lumiscope_classifier_info(handle, &info), LUMISCOPE_OK);
  return info;
}

// What lumiscope_classifier_info tells of every Haar cascade of opencv-data, against counts of
// the files' own text: the trainer layout has one internalNodes per weak classifier and one
// rects per feature; the older one (the licence plate) one node per tree, each with its feature.
// Nine of them mark features tilted; the count is the same for a classifier_new handle.
TEST(ClassifierInfo, DescribesEveryOpenCvDataCascade) {
  int with_tilted = 0, described = 0;
  for (const auto &entry : std::filesystem::directory_iterator(LUMISCOPE_CASCADE_DIR)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    const std::string text = testing::read_text_file(path);
    Load file;
    load_file(file, path);
    ASSERT_NE(file.handle, nullptr) << file.message;
    const lumiscope_cascade_info info = info_of(file.handle);
    EXPECT_EQ(info.size, sizeof info);
    const HaarClassifier model = loaded(HaarClassifier::from_host_file(path));
    EXPECT_EQ(info.window_width, model.width);
    EXPECT_EQ(info.window_height, model.height);
    EXPECT_EQ(info.stage_count, model.stages.size());
    EXPECT_EQ(info.tilted_count, occurrences(text, "<tilted>1</tilted>"));
    if (entry.path().filename() == licence_plate) {
      EXPECT_EQ(info.layout, static_cast<std::uint32_t>(LUMISCOPE_LAYOUT_OLDER));
      EXPECT_EQ(info.window_width, 64u);
      EXPECT_EQ(info.window_height, 16u);
      EXPECT_EQ(info.weak_count, occurrences(text, "<threshold>"));
      EXPECT_EQ(info.feature_count, occurrences(text, "<threshold>"));
    } else {
      EXPECT_EQ(info.layout, static_cast<std::uint32_t>(LUMISCOPE_LAYOUT_TRAINER));
      EXPECT_EQ(info.stage_count, occurrences(text, "<stageThreshold>"));
      EXPECT_EQ(info.weak_count, occurrences(text, "<internalNodes>"));
      EXPECT_EQ(info.feature_count, occurrences(text, "<rects>"));
      ::HaarClassifier *specified = classifier_new(path.c_str());
      const lumiscope_cascade_info same = info_of(specified);
      lumiscope_classifier_free(specified);
      EXPECT_EQ(std::memcmp(&same, &info, sizeof info), 0);
    }
    Load buffer;
    load_buffer(buffer, text);
    const lumiscope_cascade_info from_memory = info_of(buffer.handle);
    EXPECT_EQ(std::memcmp(&from_memory, &info, sizeof info), 0);
    with_tilted += info.tilted_count > 0;
    ++described;
  }
  EXPECT_GE(described, 17);
  EXPECT_EQ(with_tilted, 9);
  // The older layout's mark, counted in the small fixture (its second tree), and a mark other
  // than 1 counts as OpenCV reads it.
  Load older, marked;
  load_buffer(older, older_cascade);
  EXPECT_EQ(info_of(older.handle).tilted_count, 1u);
  load_buffer(marked, replaced(older_cascade,
                               "<tilted>0</tilted></feature>\n            "
                               "<threshold>0.125",
                               "<tilted> 2 </tilted></feature>\n            <threshold>0.125"));
  EXPECT_EQ(info_of(marked.handle).tilted_count, 2u);
}

// A caller's struct of an older size gets only its fields; bad arguments get a status.
TEST(ClassifierInfo, WritesTheCallersFieldsAndRefusesBadArguments) {
  Load eye;
  load_file(eye, testing::cascade_path("haarcascade_eye.xml"));
  ASSERT_NE(eye.handle, nullptr) << eye.message;
  std::vector<std::uint8_t> bytes(sizeof(lumiscope_cascade_info), 0xAB);
  auto *known = reinterpret_cast<lumiscope_cascade_info *>(bytes.data());
  const std::size_t prefix = offsetof(lumiscope_cascade_info, stage_count);
  known->size = prefix;
  ASSERT_EQ(lumiscope_classifier_info(eye.handle, known), LUMISCOPE_OK);
  EXPECT_EQ(known->size, prefix);
  EXPECT_EQ(known->window_width, 20u);
  EXPECT_EQ(known->window_height, 20u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + prefix, bytes.end()),
            std::vector<std::uint8_t>(bytes.size() - prefix, 0xAB));

  lumiscope_cascade_info info{};
  info.size = sizeof info;
  EXPECT_EQ(lumiscope_classifier_info(nullptr, &info), LUMISCOPE_ERROR_ARGUMENT);
  EXPECT_EQ(lumiscope_classifier_info(eye.handle, nullptr), LUMISCOPE_ERROR_ARGUMENT);
  ::HaarClassifier *freed =
      lumiscope_classifier_load(testing::cascade_path("haarcascade_eye.xml").c_str(), nullptr, 0);
  lumiscope_classifier_free(freed);
  EXPECT_EQ(lumiscope_classifier_info(freed, &info), LUMISCOPE_ERROR_ARGUMENT);
  info.size = 0;
  EXPECT_EQ(lumiscope_classifier_info(eye.handle, &info), LUMISCOPE_ERROR_ARGUMENT);
}

}  // namespace
}  // namespace lumiscope
