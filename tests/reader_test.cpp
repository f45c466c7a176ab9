// The cascade reader: layout, number texts, returned errors and the errors that end a load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>

#include "support/paths.hpp"
#include "support/run.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// A small cascade in the trainer's layout; tests edit it with replace().
const std::string base_cascade = R"(<?xml version="1.0"?>
<opencv_storage>
<cascade type_id="opencv-cascade-classifier"><stageType>BOOST</stageType>
  <featureType>HAAR</featureType>
  <height>24</height>
  <width>20</width>
  <stageParams>
    <boostType>GAB</boostType>
    <maxWeakCount>3</maxWeakCount></stageParams>
  <featureParams>
    <maxCatCount>0</maxCatCount></featureParams>
  <stageNum>1</stageNum>
  <stages>
    <_>
      <maxWeakCount>2</maxWeakCount>
      <stageThreshold>-1.5</stageThreshold>
      <weakClassifiers>
        <_>
          <internalNodes>
            0 -1 0 -3.5e-01</internalNodes>
          <leafValues>
            0.5 -0.25</leafValues></_>
        <_>
          <internalNodes>
            0 -1 1 2.</internalNodes>
          <leafValues>
            -0.75 1.</leafValues></_></weakClassifiers></_></stages>
  <features>
    <_>
      <rects>
        <_>
          0 0 2 4 -1.</_>
        <_>
          1 2 3 1 2.7</_></rects>
      <tilted>1</tilted></_>
    <_>
      <rects>
        <_>
          3 4 5 6 3.</_></rects></_></features></cascade>
</opencv_storage>
)";

// Edits only the first match and returns a changed copy, so the shared fixture stays as it is. A
// missing match records a failure but still returns the unedited text, and the calling test goes
// on with it.
std::string replace(std::string text, const std::string &from, const std::string &to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Edits every match, which is what renaming a tag needs: "features>" occurs in both the opening
// and the closing tag. The search resumes after the inserted text, so a replacement that contains
// the searched text is not replaced again. The searched text must not be empty, or the loop would
// never end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  EXPECT_NE(text.find(from), std::string::npos) << "fixture lacks: " << from;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Passes XML text to the reader through a real file in a directory object that each test gets
// anew. Within a test the loads share one file name, so a later load takes the place of an earlier
// one; results are held by value.
class ReaderTest : public ::testing::Test {
 protected:
  std::variant<HaarClassifier, CascadeError> load(const std::string &xml) {
    return HaarClassifier::from_xml(dir_.write("cascade.xml", xml));
  }
  // ASSERT macros work only in functions returning void, so a failed load is recorded with
  // ADD_FAILURE and an empty classifier is returned. The test keeps running, so it should check a
  // list's size before indexing into it.
  HaarClassifier load_ok(const std::string &xml) {
    auto result = load(xml);
    if (auto *error = std::get_if<CascadeError>(&result)) {
      ADD_FAILURE() << "load failed: " << error->message;
      return {};
    }
    return std::get<HaarClassifier>(std::move(result));
  }
  // The mirror of load_ok: an unexpected success is recorded as a failure, and a placeholder error
  // with empty texts lets the caller finish its checks.
  CascadeError load_error(const std::string &xml) {
    auto result = load(xml);
    if (!std::holds_alternative<CascadeError>(result)) {
      ADD_FAILURE() << "load succeeded";
      return {CascadeErrorKind::Xml, "", "", {}, ""};
    }
    return std::get<CascadeError>(std::move(result));
  }
  TempDir dir_;
};

TEST_F(ReaderTest, ReadsTheWholeLayout) {
  HaarClassifier c = load_ok(base_cascade);
  EXPECT_EQ(c.height, 24);
  EXPECT_EQ(c.width, 20);
  EXPECT_EQ(c.stage_max_weak_count, 3u);
  EXPECT_EQ(c.feature_max_cat_count, 0);
  ASSERT_EQ(c.features.size(), 2u);
  ASSERT_EQ(c.stages.size(), 1u);
  const HaarClassifierStage &stage = c.stages[0];
  EXPECT_EQ(stage.max_weak_count, 2u);
  EXPECT_EQ(stage.treshold, -1.5);
  ASSERT_EQ(stage.weak_classifiers.size(), 2u);
  const HaarClassifierStageClassifier &first = stage.weak_classifiers[0];
  // The internal nodes text "0 -1 0 -3.5e-01" is read in the order left, right, feature index,
  // threshold.
  EXPECT_EQ(first.left, 0.0f);
  EXPECT_EQ(first.right, -1.0f);
  EXPECT_EQ(first.threshold, -0.35);
  EXPECT_EQ(first.leaf_values, (std::vector<double>{0.5, -0.25}));
  // Feature 0: weights -1. and 2.7 truncate to -1 and 2; "tilted" is never read.
  EXPECT_EQ(first.feature.rects,
            (std::vector<HaarClassifierFeatureRect>{{0, 0, 2, 4, -1}, {1, 2, 3, 1, 2}}));
  EXPECT_FALSE(first.feature.tilted);
  // The third number, 0, has been resolved to the feature itself: the weak classifier holds the
  // feature's contents, not its index.
  EXPECT_EQ(first.feature, c.features[0]);
  // Features follow the stages in this file and are still found.
  EXPECT_EQ(stage.weak_classifiers[1].feature.rects,
            (std::vector<HaarClassifierFeatureRect>{{3, 4, 5, 6, 3}}));
  EXPECT_EQ(stage.weak_classifiers[1].leaf_values, (std::vector<double>{-0.75, 1.0}));
}

TEST_F(ReaderTest, StageNumCountsEveryChildNode) {
  const std::string stage =
      "<_><maxWeakCount>0</maxWeakCount><stageThreshold>0</stageThreshold>"
      "<weakClassifiers/></_>";
  std::string xml = base_cascade;
  // The cut runs from the opening tag up to, but not including, the closing tag, so the new text
  // supplies only the opening one.
  xml = xml.replace(xml.find("<stages>"), xml.find("</stages>") - xml.find("<stages>"),
                    "<stages>\n<!-- two stages -->\n" + stage + "\n" + stage + "\n");
  HaarClassifier c = load_ok(xml);
  // The seven nodes are the comment, the two stages and the four line breaks around them. The
  // value comes from the list's children, not from the file's own stageNum, which still says 1.
  // Use stages.size() for the number of stages.
  EXPECT_EQ(c.stage_num, 7u);
  EXPECT_EQ(c.stages.size(), 2u);
  EXPECT_EQ(c.stages[1].weak_classifiers.size(), 0u);
}

TEST_F(ReaderTest, WeightsTruncateTowardZero) {
  struct Case {
    const char *text;
    int16_t weight;
  } cases[] = {{"-1.", -1}, {"3.", 3}, {"0.5", 0}, {"-2.9", -2}, {"1e2", 100}, {"-0", 0}};
  // The negative rows tell truncation from rounding down: "-2.9" must give -2, where rounding down
  // would give -3. "0.5" gives 0, so a weight can vanish entirely.
  for (const Case &c : cases) {
    HaarClassifier loaded =
        load_ok(replace(base_cascade, "3 4 5 6 3.", std::string("3 4 5 6 ") + c.text));
    ASSERT_EQ(loaded.features.size(), 2u);
    EXPECT_EQ(loaded.features[1].rects[0].weight, c.weight) << c.text;
  }
}

TEST_F(ReaderTest, WeakClassifiersOwnEqualCopiesOfASharedFeature) {
  // The edit makes both weak classifiers name feature 0.
  HaarClassifier c = load_ok(replace(base_cascade, "0 -1 1 2.", "0 -1 0 2."));
  const auto &weak = c.stages[0].weak_classifiers;
  EXPECT_EQ(weak[0].feature, weak[1].feature);
  // Equal contents at different addresses: each classifier has its own rectangle buffer, so
  // changing one leaves the other alone.
  EXPECT_NE(weak[0].feature.rects.data(), weak[1].feature.rects.data());
}

TEST_F(ReaderTest, OnlyUnderscoreEntriesCountAsFeaturesStagesAndWeakClassifiers) {
  // The stranger goes ahead of the real features. If it were counted, the list would hold three
  // entries and index 1 would name the wrong feature.
  std::string xml =
      replace(base_cascade, "<features>", "<features><skipped><rects/></skipped><!-- c -->");
  xml = replace(xml, "<weakClassifiers>", "<weakClassifiers><other/>");
  xml = replace(xml, "</stages>", "<notastage/></stages>");
  // Rectangle entries may carry any name.
  xml = replace(xml, "<_>\n          3 4 5 6 3.</_>", "<rect>3 4 5 6 3.</rect><!-- x -->");
  HaarClassifier c = load_ok(xml);
  ASSERT_EQ(c.features.size(), 2u);
  EXPECT_EQ(c.features[1].rects.size(), 1u);
  EXPECT_EQ(c.stages.size(), 1u);
  EXPECT_EQ(c.stages[0].weak_classifiers.size(), 2u);
  // Index 1 still leads to the second real feature, so the skipped elements have not shifted the
  // numbering.
  EXPECT_EQ(c.stages[0].weak_classifiers[1].feature, c.features[1]);
}

TEST_F(ReaderTest, FirstElementOfANameWinsAndNothingDeeperIsSearched) {
  // The second height would not even fit the field, so the load also shows that its text is never
  // converted.
  HaarClassifier c = load_ok(
      replace(base_cascade, "<height>24</height>", "<height>30</height><height>999</height>"));
  EXPECT_EQ(c.height, 30);
  // A "height" nested one level down is not the cascade's height.
  CascadeError e =
      load_error(replace(base_cascade, "<height>24</height>", "<x><height>24</height></x>"));
  EXPECT_EQ(e.kind, CascadeErrorKind::MissingValue);
  EXPECT_THAT(e.message, HasSubstr("\"height\""));
}

TEST_F(ReaderTest, NamespacePrefixesPlayNoPartInMatching) {
  // The prefix is declared on the element itself, which keeps the document well-formed; only the
  // local name "height" has to match.
  HaarClassifier c = load_ok(
      replace(base_cascade, "<height>24</height>", "<n:height xmlns:n=\"urn:x\">25</n:height>"));
  EXPECT_EQ(c.height, 25);
}

// The literals are split after some escapes because a \x escape takes in every hex digit that
// follows: "\xA0" joined to "1" would be read as the single escape \xA01.
TEST_F(ReaderTest, MultiNumberTextsSplitAtEveryUnicodeWhiteSpace) {
  // U+00A0, U+2003, U+3000, U+0085 and ASCII whitespace between the numbers, around them too.
  HaarClassifier c = load_ok(replace(base_cascade, "0 -1 0 -3.5e-01",
                                     "\xC2\xA0"
                                     "1\xE2\x80\x83"
                                     "2\xE3\x80\x80"
                                     "0\t\r\n"
                                     "0.25\xC2\x85 7 8\xE2\x80\xA8"));
  // The text splits into 1, 2, 0, 0.25, 7 and 8, and the first four fill the fields. U+2028 at the
  // end counts as white space as well.
  const HaarClassifierStageClassifier &weak = c.stages[0].weak_classifiers[0];
  EXPECT_EQ(weak.left, 1.0f);
  EXPECT_EQ(weak.right, 2.0f);
  EXPECT_EQ(weak.threshold, 0.25);  // extra numbers are ignored
  c = load_ok(replace(base_cascade, "0.5 -0.25", " \n\t "));
  // White space alone is a text with no numbers, which gives an empty list. An element with no
  // text at all is an error instead, as the "empty leafValues" row further down shows.
  EXPECT_TRUE(c.stages[0].weak_classifiers[0].leaf_values.empty());
  c = load_ok(replace(base_cascade, "0 0 2 4 -1.",
                      "0\xE2\x80\x83"
                      "0 2\xC2\xA0"
                      "4 -1."));
  EXPECT_EQ(c.features[0].rects[0], (HaarClassifierFeatureRect{0, 0, 2, 4, -1}));
}

// Single-number texts are not trimmed: a plus sign and leading zeros pass, but white space on
// either side fails, unlike in the multi-number texts above. The limit is that of 8 bits, so 255
// loads and 256 does not.
TEST_F(ReaderTest, NumberTextsFollowTheirGrammar) {
  struct Case {
    const char *height;  // text of <height>
    bool ok;
    uint8_t value;
  } cases[] = {{"24", true, 24},  {"+24", true, 24},  {"0255", true, 255}, {"255", true, 255},
               {"256", false, 0}, {"\n24", false, 0}, {"24 ", false, 0},   {"-1", false, 0},
               {"+", false, 0},   {"2.0", false, 0},  {"0x1", false, 0},   {"", false, 0}};
  for (const Case &c : cases) {
    std::string xml = replace(base_cascade, "<height>24</height>",
                              std::string("<height>") + c.height + "</height>");
    auto result = load(xml);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<HaarClassifier>(result)) << c.height;
      EXPECT_EQ(std::get<HaarClassifier>(result).height, c.value);
    } else {
      ASSERT_TRUE(std::holds_alternative<CascadeError>(result)) << c.height;
      // An element without text is missing its value; any other bad text is a conversion error.
      EXPECT_EQ(std::get<CascadeError>(result).kind,
                *c.height ? CascadeErrorKind::Int : CascadeErrorKind::MissingValue)
          << c.height;
    }
  }
}

// This grammar differs from that of from_chars. A leading plus is accepted and out-of-range texts
// become infinity or 0 instead of errors. The special words are matched by exact spelling: "inf"
// and "NaN" load, while "nan" and "infinity" are refused.
TEST_F(ReaderTest, FloatTextsFollowTheirGrammar) {
  struct Case {
    const char *text;
    bool ok;
    double value;
  } cases[] = {
      {"-1.5", true, -1.5},
      {"+2", true, 2},
      {"1.", true, 1},
      {".5", true, 0.5},
      {"-3.5e-01", true, -0.35},
      {"2E+3", true, 2000},
      {"1e400", true, INFINITY},
      {"-1e400", true, -INFINITY},
      {"1e-400", true, 0},
      {"inf", true, INFINITY},
      {"-inf", true, -INFINITY},
      {"NaN", true, NAN},
      {"", false, 0},
      {".", false, 0},
      {"1e", false, 0},
      {"e5", false, 0},
      {"nan", false, 0},
      {"infinity", false, 0},
      {"0x1p3", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1,5", false, 0},
      {"--1", false, 0},
  };
  for (const Case &c : cases) {
    auto result = load(replace(base_cascade, "<stageThreshold>-1.5</stageThreshold>",
                               std::string("<stageThreshold>") + c.text + "</stageThreshold>"));
    if (!c.ok) {
      ASSERT_TRUE(std::holds_alternative<CascadeError>(result)) << c.text;
      EXPECT_EQ(std::get<CascadeError>(result).kind,
                *c.text ? CascadeErrorKind::Float : CascadeErrorKind::MissingValue)
          << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HaarClassifier>(result)) << c.text;
    double got = std::get<HaarClassifier>(result).stages[0].treshold;
    // NaN compares unequal to itself, so the expected value cannot be tested with EXPECT_EQ.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << c.text;
    } else {
      EXPECT_EQ(got, c.value) << c.text;
    }
  }
}

TEST_F(ReaderTest, FloatFieldsRoundOnceToTheirOwnWidth) {
  // 1.00000005960464477539062500000001 lies just above the midpoint between 1 and the next
  // float: rounding straight to float gives the upper neighbour, via double it would give 1.
  HaarClassifier c = load_ok(
      replace(base_cascade, "0 -1 0 -3.5e-01", "1.00000005960464477539062500000001 -1 0 -3.5e-01"));
  // The final digit adds about 1e-32, far below what a double near 1 can hold. A double would land
  // exactly on the midpoint, and the tie would then round to the even neighbour, 1.
  EXPECT_EQ(c.stages[0].weak_classifiers[0].left, std::nextafter(1.0f, 2.0f));
}

TEST_F(ReaderTest, PointerSizedCountsAcceptTheirWholeRange) {
  // The largest pointer-sized number: 2^64 - 1, or 2^32 - 1 on 32-bit processors.
  const std::size_t largest = std::numeric_limits<std::size_t>::max();
  // Building the text from the limit itself keeps the test valid for either pointer width.
  HaarClassifier c =
      load_ok(replace(base_cascade, "<maxWeakCount>2</maxWeakCount>",
                      "<maxWeakCount>" + std::to_string(largest) + "</maxWeakCount>"));
  // A failed load returns a classifier without stages, so this check must come before stages[0].
  ASSERT_FALSE(c.stages.empty());
  EXPECT_EQ(c.stages[0].max_weak_count, largest);
  // The cascade-wide maximum is as wide as a stage's own count (stock cascades declare 406).
  c = load_ok(
      replace(base_cascade, "<maxWeakCount>3</maxWeakCount>", "<maxWeakCount>406</maxWeakCount>"));
  EXPECT_EQ(c.stage_max_weak_count, 406u);
}

// Each returned error kind, and the fatal kinds, from one edit of the fixture.
TEST_F(ReaderTest, FailuresReportTheirKind) {
  // Some rows fix an order as well as a kind. In "x 4 5 6 y" both ends are bad, and the error must
  // name "y", so the weight is converted before the coordinates. The overflow row uses 2^64, one
  // more than a 64-bit count can hold. The comment row shows that text counts only when nothing
  // comes before it in the element.
  struct Case {
    const char *name;
    std::string from, to;
    CascadeErrorKind kind;
    const char *message;  // a part of the plain message
  } cases[] = {
      {"height 256", "<height>24</height>", "<height>256</height>", CascadeErrorKind::Int,
       "too large"},
      {"width line break", "<width>20</width>", "<width>\n20</width>", CascadeErrorKind::Int,
       "invalid digit"},
      {"stage count", "<maxWeakCount>3</maxWeakCount>", "<maxWeakCount>x</maxWeakCount>",
       CascadeErrorKind::Int, "maxWeakCount"},
      {"cat count", "<maxCatCount>0</maxCatCount>", "<maxCatCount>300</maxCatCount>",
       CascadeErrorKind::Int, "maxCatCount"},
      {"rect width 300", "3 4 5 6 3.", "3 4 300 6 3.", CascadeErrorKind::Int, "300"},
      {"rect weight first", "3 4 5 6 3.", "x 4 5 6 y", CascadeErrorKind::Float, "\"y\""},
      {"rect x after weight", "3 4 5 6 3.", "x 4 5 6 3.", CascadeErrorKind::Int, "\"x\""},
      {"stage maxWeakCount", "<maxWeakCount>2</maxWeakCount>", "<maxWeakCount>-1</maxWeakCount>",
       CascadeErrorKind::Int, "-1"},
      {"stage maxWeakCount overflow", "<maxWeakCount>2</maxWeakCount>",
       "<maxWeakCount>18446744073709551616</maxWeakCount>", CascadeErrorKind::Int, "too large"},
      {"stageThreshold", "<stageThreshold>-1.5</stageThreshold>",
       "<stageThreshold>-1.5x</stageThreshold>", CascadeErrorKind::Float, "stageThreshold"},
      {"no features", "features>", "featurez>", CascadeErrorKind::MissingValue, "\"features\""},
      {"no stages", "stages>", "stagez>", CascadeErrorKind::MissingValue, "\"stages\""},
      {"no stageParams", "stageParams>", "stageParamz>", CascadeErrorKind::MissingValue,
       "\"stageParams\""},
      {"no featureParams", "featureParams>", "featureParamz>", CascadeErrorKind::MissingValue,
       "\"featureParams\""},
      {"no maxCatCount", "<maxCatCount>0</maxCatCount>", "", CascadeErrorKind::MissingValue,
       "\"maxCatCount\""},
      {"empty width", "<width>20</width>", "<width/>", CascadeErrorKind::MissingValue, "\"width\""},
      {"no rects", "rects>", "rectz>", CascadeErrorKind::MissingValue, "\"rects\""},
      {"rect without text", "<_>\n          3 4 5 6 3.</_>", "<_/>", CascadeErrorKind::MissingValue,
       "no text"},
      {"comment before threshold", "<stageThreshold>-1.5", "<stageThreshold><!-- t -->-1.5",
       CascadeErrorKind::MissingValue, "\"stageThreshold\""},
      {"no weakClassifiers", "weakClassifiers>", "weakClassifierz>", CascadeErrorKind::MissingValue,
       "\"weakClassifiers\""},
      {"three internal nodes", "0 -1 1 2.", "0 -1 1", CascadeErrorKind::MissingValue, "token 4"},
      {"no internalNodes text", "<internalNodes>\n            0 -1 1 2.</internalNodes>",
       "<internalNodes></internalNodes>", CascadeErrorKind::MissingValue, "\"internalNodes\""},
      {"empty leafValues", "<leafValues>\n            -0.75 1.</leafValues>", "<leafValues/>",
       CascadeErrorKind::MissingValue, "\"leafValues\""},
      {"bad left", "0 -1 1 2.", "a -1 1 2.", CascadeErrorKind::BadNumber,
       "Float { kind: Invalid, text: \"a\""},
      {"bad index", "0 -1 1 2.", "0 -1 -1 2.", CascadeErrorKind::BadNumber,
       "Int { kind: InvalidDigit"},
      {"bad leaf", "-0.75 1.", "-0.75 one", CascadeErrorKind::BadNumber, "\"one\""},
      {"index out of range", "0 -1 1 2.", "0 -1 2 2.", CascadeErrorKind::IndexOutOfRange,
       "index out of bounds: the len is 2 but the index is 2"},
  };
  for (const Case &c : cases) {
    // Every row starts from the untouched fixture. All matches are replaced because renaming just
    // one tag of a pair would give a syntax error instead of the missing element under test.
    CascadeError e = load_error(replace_all(base_cascade, c.from, c.to));
    EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.message;
    EXPECT_THAT(e.message, HasSubstr(c.message)) << c.name;
    // Int, Float and Xml are the kinds that are not fatal. A new kind counts as fatal here unless
    // it is added to this condition.
    EXPECT_EQ(e.is_fatal(), c.kind != CascadeErrorKind::Int && c.kind != CascadeErrorKind::Float &&
                                c.kind != CascadeErrorKind::Xml);
    // The location must lie in the reader's own source, not in a helper elsewhere. The prefix also
    // depends on the build recording paths that begin at src/.
    EXPECT_THAT(e.location.file_name(), StartsWith("src/sweepview/xml_reader.cpp")) << c.name;
  }
}
TEST_F(ReaderTest, MissingFeaturesIsReportedBeforeAnyNumber) {
  std::string xml = replace_all(base_cascade, "features>", "featurez>");
  // The file now has two faults, and the bad height stands earlier in the text. The error must
  // still name the features, so they are looked up before the height is converted.
  xml = replace(xml, "<height>24</height>", "<height>bad</height>");
  CascadeError e = load_error(xml);
  EXPECT_EQ(e.kind, CascadeErrorKind::MissingValue);
  EXPECT_THAT(e.message, HasSubstr("\"features\""));
}

TEST_F(ReaderTest, DocumentElementWithoutElementChild) {
  // The document is well-formed, so the parser accepts it. The load fails afterwards, because text
  // and a comment do not stand in for the cascade element.
  CascadeError e =
      load_error("<?xml version=\"1.0\"?><opencv_storage>text<!-- c --></opencv_storage>");
  EXPECT_EQ(e.kind, CascadeErrorKind::MissingValue);
}

TEST_F(ReaderTest, RectangleEntriesHoldExactlyFiveNumbers) {
  // The lone space is a text with zero numbers and so a count error, while an entry with no text
  // at all is reported as a missing value in the table above.
  for (auto [text, count] :
       {std::pair{"3 4 5 6", 4}, std::pair{"3 4 5 6 3. 7", 6}, std::pair{" ", 0}}) {
    CascadeError e = load_error(replace(base_cascade, "3 4 5 6 3.", text));
    EXPECT_EQ(e.kind, CascadeErrorKind::TokenCount);
    // The whole message is compared, so any change in its wording or line breaks fails here.
    // "left" is the count found: 4, 6 or 0.
    EXPECT_EQ(e.message,
              "assertion failed: `(left == right)`\n  left: `" + std::to_string(count) +
                  "`,\n right: `5`: Expected values for features: x, y, width, height, weight");
  }
}

TEST_F(ReaderTest, EmptyListsAreAllowed) {
  // The second feature keeps its rects element, now holding only a comment, which gives an empty
  // list rather than an error.
  std::string xml = replace(base_cascade, "<_>\n          3 4 5 6 3.</_>", "<!-- none -->");
  // The second weak classifier is pointed at feature 0, so none of them uses the feature without
  // rectangles.
  xml = replace(xml, "0 -1 1 2.", "0 -1 0 2.");
  HaarClassifier c = load_ok(xml);
  EXPECT_TRUE(c.features[1].rects.empty());
  std::string no_stages = base_cascade;
  no_stages.replace(no_stages.find("<stages>"),
                    no_stages.find("</stages>") - no_stages.find("<stages>"), "<stages>\n");
  c = load_ok(no_stages);
  EXPECT_TRUE(c.stages.empty());
  // The line break left between the tags is still one child node, so stage_num is 1 although no
  // stage was read.
  EXPECT_EQ(c.stage_num, 1u);
}

TEST_F(ReaderTest, SyntaxErrorsPrintOneLineAndReturnTheXmlError) {
  // The four texts are a missing closing tag, an empty file, a declaration without a root element,
  // and tags closed in the wrong order.
  for (std::string xml : {replace(base_cascade, "</cascade>", ""), std::string(""),
                          std::string("<?xml version=\"1.0\"?>"), std::string("<a><b></a>")}) {
    ::testing::internal::CaptureStdout();
    CascadeError e = load_error(xml);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.kind, CascadeErrorKind::Xml) << xml;
    // Comparing the complete captured output proves that the load prints this line once and
    // nothing else.
    EXPECT_EQ(out, "Error: " + e.message + ".\n");
    EXPECT_THAT(e.debug, StartsWith("Xml {"));
  }
}

TEST_F(ReaderTest, UnreadableFilesEndTheLoad) {
  // std::get throws if the load unexpectedly succeeds, which fails the test without a separate
  // check.
  CascadeError missing = std::get<CascadeError>(HaarClassifier::from_xml(dir_.file("absent.xml")));
  EXPECT_EQ(missing.kind, CascadeErrorKind::Io);
  // Code 2 is ENOENT, the system's error for a file that does not exist.
  EXPECT_THAT(missing.debug, HasSubstr("code: 2"));
  CascadeError empty_path = std::get<CascadeError>(HaarClassifier::from_xml(""));
  EXPECT_EQ(empty_path.kind, CascadeErrorKind::Io);
  CascadeError directory = std::get<CascadeError>(HaarClassifier::from_xml(dir_.path()));
  EXPECT_EQ(directory.kind, CascadeErrorKind::Io);
  // The byte FF never occurs in UTF-8. The damage sits in the file's text, yet it is reported as a
  // read error, not as an XML error.
  CascadeError not_utf8 = load_error(replace(base_cascade, "<stageType>", "<stageType>\xFF"));
  EXPECT_EQ(not_utf8.kind, CascadeErrorKind::Io);
  EXPECT_THAT(not_utf8.message, HasSubstr("valid UTF-8"));
}

// Every cascade of Debian's opencv-data in the trainer's layout loads, tilted features read as
// upright, with the stage count, model size and number of weak classifiers the file declares.
TEST(RealCascades, LoadWithTheirDeclaredShape) {
  int loaded = 0;
  for (const auto &entry : std::filesystem::directory_iterator(LUMISCOPE_CASCADE_DIR)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start, so this keeps names that begin with the
    // prefix. The excluded cascade has a different layout and its own test below.
    if (name.rfind("haarcascade_", 0) != 0 ||
        name == "haarcascade_licence_plate_rus_16stages.xml") {
      continue;
    }
    SCOPED_TRACE(name);
    std::string text = testing::read_text_file(entry.path().string());
    // Reads the first number after the opening tag straight from the text, so the expected values
    // do not depend on the reader under test. If the tag is absent, the check fails and stoul then
    // throws on the empty match, which ends the test.
    auto number = [&](const char *tag) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(text, m, std::regex(std::string("<") + tag + ">\\s*(\\d+)")));
      return std::stoul(m[1]);
    };
    std::size_t internal_nodes = 0;
    // Each weak classifier has one internalNodes element, so counting the tags gives their total.
    // Stepping by one is enough to get past the match just found.
    for (std::size_t at = 0; (at = text.find("<internalNodes>", at)) != std::string::npos; ++at) {
      ++internal_nodes;
    }
    auto result = HaarClassifier::from_xml(entry.path().string());
    ASSERT_TRUE(std::holds_alternative<HaarClassifier>(result));
    const HaarClassifier &c = std::get<HaarClassifier>(result);
    // The declared number is compared with the stages read, not with stage_num, which also counts
    // the white space between them.
    EXPECT_EQ(c.stages.size(), number("stageNum"));
    EXPECT_EQ(c.height, number("height"));
    EXPECT_EQ(c.width, number("width"));
    std::size_t weak = 0;
    for (const HaarClassifierStage &stage : c.stages) {
      weak += stage.weak_classifiers.size();
      for (const auto &w : stage.weak_classifiers) {
        EXPECT_FALSE(w.feature.tilted);
        // One internal node splits two ways, so each weak classifier needs at least two leaf
        // values.
        EXPECT_GE(w.leaf_values.size(), 2u);
      }
    }
    EXPECT_EQ(weak, internal_nodes);
    ++loaded;
  }
  // Without a minimum, a directory with no matching files would let the test pass having checked
  // nothing.
  EXPECT_GE(loaded, 15);
}

TEST(RealCascades, OlderLayoutLacksItsFeatureParams) {
  auto result =
      HaarClassifier::from_xml(testing::cascade_path("haarcascade_licence_plate_rus_16stages.xml"));
  // Checking the variant first gives a plain failure if the file loads, where std::get on the next
  // line would throw.
  ASSERT_TRUE(std::holds_alternative<CascadeError>(result));
  EXPECT_EQ(std::get<CascadeError>(result).kind, CascadeErrorKind::MissingValue);
}

}  // namespace
}  // namespace lumiscope
