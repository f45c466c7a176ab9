// Hostile cascade files: truncated and mutated real cascades, deep nesting, very large files and
// numbers at and beyond every field's range. Each must end in its own outcome: a cascade or a
// returned error value from the reader, never anything else, and no allocation beyond what the
// file's size calls for: this suite counts the live bytes of every allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/memory_file.hpp"
#include "fuzz/reader_check.hpp"
#include "support/counting_allocator.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"
#include "sweepview/cascade.hpp"

namespace lumiscope {
namespace {

using testing::PeakAllocation;

// One stage, one weak classifier, one feature, in the trainer's layout.
const std::string small_cascade = R"(<?xml version="1.0"?>
<opencv_storage>
<cascade>
  <height>24</height>
  <width>20</width>
  <stageParams><maxWeakCount>1</maxWeakCount></stageParams>
  <featureParams><maxCatCount>0</maxCatCount></featureParams>
  <stages>
    <_>
      <maxWeakCount>1</maxWeakCount>
      <stageThreshold>-1.5</stageThreshold>
      <weakClassifiers>
        <_>
          <internalNodes>0 -1 0 -3.5e-01</internalNodes>
          <leafValues>0.5 -0.25</leafValues></_></weakClassifiers></_></stages>
  <features>
    <_>
      <rects>
        <_>1 2 3 4 -1.</_></rects></_></features></cascade>
</opencv_storage>
)";

// Only the first occurrence is replaced, so a caller has to choose a `from` text that first
// appears in the field it means. If the text is absent, the test is marked as failed and the text
// comes back unchanged; the check on npos keeps replace from throwing out_of_range.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Gives each test one in-memory file and a single way to load cascade text through it. Tests keep
// earlier results while later loads write to the same file, so a returned cascade has to stand on
// its own once from_xml is done.
class HostileReader : public ::testing::Test {
 protected:
  // Malformed XML is ordinary input here, so printing of syntax errors is turned off. The result
  // comes back as a variant and the caller must look at which side it holds before using std::get,
  // which throws on the wrong one.
  std::variant<HaarClassifier, CascadeError> load(const std::string &text) {
    return HaarClassifier::from_xml(file_.write(text), /*print_syntax_error=*/false);
  }
  fuzzing::MemoryFile file_;
};

// Turns a result into a word, so that one string comparison covers success and every error kind
// and a failed test prints both names. The switch has no default: a new kind needs its own case,
// or it would drop out of the switch and read as "ok".
std::string outcome(const std::variant<HaarClassifier, CascadeError> &result) {
  if (const auto *error = std::get_if<CascadeError>(&result)) {
    switch (error->kind) {
      case CascadeErrorKind::Xml:
        return "Xml";
      case CascadeErrorKind::Int:
        return "Int";
      case CascadeErrorKind::Float:
        return "Float";
      case CascadeErrorKind::Io:
        return "Io";
      case CascadeErrorKind::MissingValue:
        return "MissingValue";
      case CascadeErrorKind::TokenCount:
        return "TokenCount";
      case CascadeErrorKind::IndexOutOfRange:
        return "IndexOutOfRange";
      case CascadeErrorKind::BadNumber:
        return "BadNumber";
      case CascadeErrorKind::Unsupported:
        return "Unsupported";
    }
  }
  return "ok";
}

// Cut anywhere before the end of the document element, a real cascade is a syntax error; cut
// after it, it loads as the whole file does.
TEST_F(HostileReader, TruncatedRealCascadesAreSyntaxErrors) {
  for (const char *name : {"haarcascade_eye.xml", "haarcascade_smile.xml"}) {
    SCOPED_TRACE(name);
    const std::string text = testing::read_text_file(testing::cascade_path(name));
    // The closing tag is 17 characters long, so root_end is the offset just past it. If the tag
    // were missing, npos + 17 would wrap round to 16 and the assertion below would stop the test.
    const std::size_t root_end = text.rfind("</opencv_storage>") + 17;
    ASSERT_GT(root_end, 17u);
    // The uncut file must load first, since it is the reference that every cut behind the root
    // element is compared with.
    const auto whole = load(text);
    ASSERT_EQ(outcome(whole), "ok");
    // The pair root_end - 1 and root_end brackets the boundary: the first loses only the final '>'
    // and must fail, the second is the shortest prefix that must load. Cut 0 is the empty file.
    std::vector<std::size_t> cuts = {0, 1, 5, 22, root_end - 1, root_end, text.size() - 1};
    // Adds 47 evenly spread cuts, at 1/48 to 47/48 of the file, wherever in the markup they happen
    // to land.
    for (std::size_t k = 1; k < 48; ++k) cuts.push_back(text.size() * k / 48);
    // Inside a number: just after the sign of the first leaf value.
    cuts.push_back(text.find("<leafValues>") + 12 + 14);
    for (std::size_t cut : cuts) {
      const auto result = load(text.substr(0, cut));
      // substr(0, cut) holds the bytes before the cut, so a cut equal to root_end still contains
      // the whole closing tag and belongs to the loading side.
      if (cut < root_end) {
        EXPECT_EQ(outcome(result), "Xml") << "cut at " << cut;
      } else {
        // This one is an ASSERT because the std::get below would throw if the load had returned an
        // error.
        ASSERT_EQ(outcome(result), "ok") << "cut at " << cut;
        EXPECT_EQ(std::get<HaarClassifier>(result), std::get<HaarClassifier>(whole));
      }
    }
  }
}

// Fixed mutations each have an expected kind; random ones have none and are judged only by the two
// consistency checks. Both groups also load the text from memory with from_host_text and compare
// that with the file load.
TEST_F(HostileReader, MutatedRealCascadesEndInTheirKind) {
  const std::string eye = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  struct Case {
    const char *name;
    // These are std::string because one replacement contains a NUL byte; a C string would end
    // there and silently drop the rest of the number.
    std::string from, to;
    const char *kind;
  } cases[] = {
      {"closing tag gone", "</weakClassifiers>", "", "Xml"},
      {"stray less-than", "<leafValues>", "<leafValues><", "Xml"},
      {"NUL byte in a number", "<stageThreshold>-1.4562760591506958e+00",
       std::string("<stageThreshold>-1.45") + '\0' + "62760591506958e+00", "Xml"},
      {"invalid UTF-8", "<featureType>", "<featureType>\xC3\x28", "Io"},
      {"overlong UTF-8", "<featureType>", "<featureType>\xC0\xAF", "Io"},
      {"model height 2000", "<height>20</height>", "<height>2000</height>", "Int"},
      {"lower-case nan weight", " -1.</_>", " nan</_>", "Float"},
      {"feature index far beyond", "0 -1 0 ", "0 -1 4000000000 ", "IndexOutOfRange"},
      {"feature index beyond 64 bits", "0 -1 0 ", "0 -1 18446744073709551616 ", "BadNumber"},
      {"hexadecimal leaf", "<leafValues>\n            ", "<leafValues>\n            0x1p3 ",
       "BadNumber"},
      {"rect with six numbers", " -1.</_>", " -1. 7</_>", "TokenCount"},
      {"stages tag mismatched", "<stages>", "<stagez>", "Xml"},
      {"rects tag mismatched", "<rects>", "<rectz>", "Xml"},
      {"rect coordinates far outside", "<_>\n          0 8 20 12 -1.</_>",
       "<_>\n          255 255 255 255 -1.</_>", "ok"},
  };
  // Each case starts from a new copy of the eye cascade, so the damage never adds up and an
  // outcome belongs to its own edit.
  for (const Case &c : cases) {
    std::string text = eye;
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    const auto result = load(text);
    EXPECT_EQ(outcome(result), c.kind) << c.name;
    // The view takes its length from text.size(), so bytes after an embedded NUL are included. It
    // owns nothing and is valid only while text stays unchanged.
    const std::span bytes(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    EXPECT_EQ(fuzzing::check_reader_result(bytes, result), "") << c.name;
    EXPECT_EQ(fuzzing::check_host_result(result, HaarClassifier::from_host_text(text)), "")
        << c.name;
  }
  // Random damage: whatever the reader makes of it, it is a cascade or one of its own errors;
  // the host load from memory agrees with it, on this cascade and on the older layout's one.
  const std::string plate =
      testing::read_text_file(testing::cascade_path("haarcascade_licence_plate_rus_16stages.xml"));
  // The seed is fixed so that a failing mutant number can be reproduced by running the same build
  // again.
  std::mt19937 random(20240601);
  for (int n = 0; n < 120; ++n) {
    std::string text = n % 2 == 0 ? eye : plate;
    // One to four edits, tied to the parity of n: the eye cascade (even n) gets 1 or 3, the plate
    // cascade (odd n) gets 2 or 4.
    for (int edits = 1 + n % 4; edits > 0; --edits) {
      // The size is read again for each edit because erasing and inserting change it. It must not
      // be zero for the remainder; an edit removes at most 64 bytes, so a file of more than 192
      // bytes still has some left at the fourth edit.
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          // Only the low byte of the draw is kept, so any byte value can appear, including NUL and
          // bytes that break UTF-8.
          text[at] = static_cast<char>(random());
          break;
        case 1:
          // Removes 1 to 64 bytes; erase stops at the end of the text when fewer remain.
          text.erase(at, 1 + random() % 64);
          break;
        default:
          // Duplicates a piece of 1 to 64 bytes from elsewhere in the same text. substr returns a
          // copy, so the piece may overlap the place it is inserted at.
          text.insert(at, text.substr(random() % text.size(), 1 + random() % 64));
          break;
      }
    }
    const auto result = load(text);
    const std::span bytes(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    EXPECT_EQ(fuzzing::check_reader_result(bytes, result), "") << "mutant " << n;
    EXPECT_EQ(fuzzing::check_host_result(result, HaarClassifier::from_host_text(text)), "")
        << "mutant " << n;
  }
}

// The full length is reserved up front, so building strings of many megabytes does not reallocate
// and copy along the way. Zero times gives an empty string.
std::string repeated(const std::string &unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// A walk that recursed once per level would need 200000 stack frames here. The cases put the
// nesting where it is ignored, where a value is expected, and ahead of or around the cascade
// element.
TEST_F(HostileReader, DeepNestingIsWalkedNoDeeperThanTheLayout) {
  constexpr std::size_t depth = 200000;
  // The two strings balance each other. Only the case around the whole cascade uses the opening
  // half alone, which leaves 200000 elements unclosed and therefore expects a syntax error.
  const std::string open = repeated("<a>", depth), close = repeated("</a>", depth);
  struct Case {
    const char *name;
    std::string from, to;
    const char *kind;
  } cases[] = {
      {"inside an element nothing reads", "<cascade>",
       "<cascade><stageType>" + open + close + "</stageType>", "ok"},
      {"inside a rectangle entry", "<_>1 2 3 4 -1.</_>", "<_>" + open + close + "1 2 3 4 -1.</_>",
       "MissingValue"},
      {"around the whole cascade", "<cascade>", open + "<cascade>", "Xml"},
      {"a feature entry made of nesting", "<features>", "<features><_>" + open + close + "</_>",
       "MissingValue"},
      {"closed around the cascade", "<cascade>", "<wrap>" + open + close + "</wrap><cascade>",
       "MissingValue"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(outcome(load(replaced(small_cascade, c.from, c.to))), c.kind) << c.name;
  }
}

TEST_F(HostileReader, VeryLargeFilesLoadInFull) {
  const std::string empty_stage =
      "<_><maxWeakCount>0</maxWeakCount><stageThreshold>0</stageThreshold><weakClassifiers/></_>";
  // The 200000 empty stages go in front of the fixture's own stage, which gives the 200001
  // expected below.
  auto many_stages =
      load(replaced(small_cascade, "<stages>", "<stages>" + repeated(empty_stage, 200000)));
  ASSERT_EQ(outcome(many_stages), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(many_stages).stages.size(), 200001u);

  // The trailing space in the unit matters: without it "-0.25" and the next "0.5" would run
  // together. Two values repeated 500000 times give the million leaves.
  auto many_leaves = load(replaced(small_cascade, "0.5 -0.25", repeated("0.5 -0.25 ", 500000)));
  ASSERT_EQ(outcome(many_leaves), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(many_leaves).stages[0].weak_classifiers[0].leaf_values.size(),
            1000000u);

  // Numbers of a million digits: the nearest value, or the range's end.
  const std::string digits = repeated("0", 1000000);
  // A 1 followed by a million zeros is 10^1000000, far above the largest double of about 1.8e308.
  // It is expected to load as infinity, not to be refused as a bad number.
  auto huge =
      load(replaced(small_cascade, "-1.5</stageThreshold>", "1" + digits + "</stageThreshold>"));
  ASSERT_EQ(outcome(huge), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(huge).stages[0].treshold, INFINITY);
  // The opposite end: 10^-1000001 is below the smallest double and becomes zero.
  auto tiny =
      load(replaced(small_cascade, "-1.5</stageThreshold>", "0." + digits + "1</stageThreshold>"));
  ASSERT_EQ(outcome(tiny), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(tiny).stages[0].treshold, 0.0);
  // Leading zeros do not change the value, so a field limited to 255 must still accept 24 however
  // many digits are written.
  auto padded =
      load(replaced(small_cascade, "<height>24</height>", "<height>" + digits + "24</height>"));
  ASSERT_EQ(outcome(padded), "ok");
  EXPECT_EQ(std::get<HaarClassifier>(padded).height, 24);

  // 20 << 20 makes a single comment of 20971520 characters.
  auto commented =
      load(replaced(small_cascade, "<stages>", "<!--" + repeated("x", 20 << 20) + "--><stages>"));
  EXPECT_EQ(outcome(commented), "ok");

  // The stage list is reserved for every child node of "stages": a million tiny ones cost
  // memory in proportion to the file, no more.
  const std::string crowded =
      replaced(small_cascade, "<stages>", "<stages>" + repeated("<!---->", 1000000));
  // Created after the input text is complete and read straight after the load, before the
  // assertions build strings of their own, so the measurement brackets the load.
  PeakAllocation peak;
  auto many_nodes = load(crowded);
  const std::size_t held = peak.bytes();
  ASSERT_EQ(outcome(many_nodes), "ok");
  // stage_num follows the child nodes, not the stages: a million comments, the whitespace before
  // the one stage entry, and that entry make 1000002.
  EXPECT_EQ(std::get<HaarClassifier>(many_nodes).stage_num, 1000000u + 2);
  // Each comment is 7 characters, so the limit allows 112 bytes for a node and its reserved place
  // in the stage list together.
  EXPECT_LE(held, 16 * crowded.size());
}

// Every numeric field at the end of its range and one beyond.
TEST_F(HostileReader, NumbersAtAndBeyondEveryFieldsRange) {
  // The largest pointer-sized number and the next, as text (64-bit and 32-bit processors).
  const std::string usize_max = std::to_string(std::numeric_limits<std::size_t>::max());
  // Adding 1 in size_t would wrap to 0. With 64 bits the next number is therefore written out as
  // text; with 32 bits it is computed in 64-bit arithmetic, giving 4294967296.
  const std::string usize_over =
      sizeof(std::size_t) == 8
          ? "18446744073709551616"
          : std::to_string(std::uint64_t{std::numeric_limits<std::size_t>::max()} + 1);
  // Both maxWeakCount fields have the same text in the fixture, so the cases tell them apart by
  // what follows: "</stageParams>" for the cascade's, a line break for the stage's. A feature
  // index of the largest size_t can still be read and fails as out of range, while one more cannot
  // be read and is a BadNumber.
  struct Case {
    const char *name;
    std::string from, to;
    const char *kind;
  } cases[] = {
      {"height 255", "<height>24</height>", "<height>255</height>", "ok"},
      {"height 256", "<height>24</height>", "<height>256</height>", "Int"},
      {"width 255", "<width>20</width>", "<width>255</width>", "ok"},
      {"width 256", "<width>20</width>", "<width>256</width>", "Int"},
      {"maxCatCount 255", "<maxCatCount>0", "<maxCatCount>255", "ok"},
      {"maxCatCount 256", "<maxCatCount>0", "<maxCatCount>256", "Int"},
      {"cascade maxWeakCount usize max", "<maxWeakCount>1</maxWeakCount></stageParams>",
       "<maxWeakCount>" + usize_max + "</maxWeakCount></stageParams>", "ok"},
      {"cascade maxWeakCount usize max + 1", "<maxWeakCount>1</maxWeakCount></stageParams>",
       "<maxWeakCount>" + usize_over + "</maxWeakCount></stageParams>", "Int"},
      {"stage maxWeakCount usize max", "<maxWeakCount>1</maxWeakCount>\n",
       "<maxWeakCount>" + usize_max + "</maxWeakCount>\n", "ok"},
      {"stage maxWeakCount usize max + 1", "<maxWeakCount>1</maxWeakCount>\n",
       "<maxWeakCount>" + usize_over + "</maxWeakCount>\n", "Int"},
      {"rect x 255", "1 2 3 4 -1.", "255 2 3 4 -1.", "ok"},
      {"rect x 256", "1 2 3 4 -1.", "256 2 3 4 -1.", "Int"},
      {"rect y 256", "1 2 3 4 -1.", "1 256 3 4 -1.", "Int"},
      {"rect width 256", "1 2 3 4 -1.", "1 2 256 4 -1.", "Int"},
      {"rect height 255", "1 2 3 4 -1.", "1 2 3 255 -1.", "ok"},
      {"rect height 256", "1 2 3 4 -1.", "1 2 3 256 -1.", "Int"},
      {"feature index usize max", "0 -1 0 -3.5e-01", "0 -1 " + usize_max + " -3.5e-01",
       "IndexOutOfRange"},
      {"feature index usize max + 1", "0 -1 0 -3.5e-01", "0 -1 " + usize_over + " -3.5e-01",
       "BadNumber"},
      {"stage threshold beyond float64", "-1.5</stageThreshold>", "-1e309</stageThreshold>", "ok"},
      {"left beyond float32", "0 -1 0 -3.5e-01", "3.5e38 -1 0 -3.5e-01", "ok"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(outcome(load(replaced(small_cascade, c.from, c.to))), c.kind) << c.name;
  }
  // What the extremes become.
  auto values = [&](const std::string &from, const std::string &to) {
    // std::get throws if the load failed, so a case used here has to be one that loads.
    return std::get<HaarClassifier>(load(replaced(small_cascade, from, to)));
  };
  EXPECT_EQ(values("-1.5</stageThreshold>", "-1e309</stageThreshold>").stages[0].treshold,
            -INFINITY);
  // 3.5e38 fits a double but lies just above the largest float, about 3.4e38, so left becomes
  // infinite.
  EXPECT_EQ(
      values("0 -1 0 -3.5e-01", "3.5e38 -1e-50 0 -3.5e-01").stages[0].weak_classifiers[0].left,
      INFINITY);
  // -1e-50 is too small for a float. Negative zero compares equal to 0.0f, so the sign of the
  // result is not checked.
  EXPECT_EQ(
      values("0 -1 0 -3.5e-01", "3.5e38 -1e-50 0 -3.5e-01").stages[0].weak_classifiers[0].right,
      0.0f);
  // Rectangle weights beyond 16 bits saturate; NaN becomes 0.
  for (auto [text, weight] :
       {std::pair{"1e9", 32767}, std::pair{"-1e9", -32768}, std::pair{"inf", 32767},
        std::pair{"-inf", -32768}, std::pair{"NaN", 0}, std::pair{"32767.9", 32767},
        std::pair{"-32768.9", -32768}}) {
    // Saturation is what is tested: simply keeping the low 16 bits of 1e9 would give -13824
    // instead of 32767. The values ending in .9 show that a fraction past the limit does not push
    // the weight over it.
    EXPECT_EQ(values("1 2 3 4 -1.", std::string("1 2 3 4 ") + text).features[0].rects[0].weight,
              weight)
        << text;
  }
}

}  // namespace
}  // namespace lumiscope
