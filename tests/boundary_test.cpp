// The C boundary, driven by a separate host process that loads the shared library with dlopen:
// exact standard-output and standard-error texts, frame layout, buffer handling, debug dumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "base/dump.hpp"
#include "lumiscope.h"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/ppm.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RunResult;
using testing::TempDir;

// Puts the host program and the library path before the test's words, so those words begin with
// the host's command, such as "scan" or "load". The library call then happens in a child process,
// and a test can examine an abort through the signal and the two output texts of the RunResult
// instead of dying with it.
RunResult host(std::vector<std::string> args) {
  args.insert(args.begin(), {testing::host_program(), testing::library_path()});
  return testing::run_program(args);
}

const std::string alt2 = "haarcascade_frontalface_alt2.xml";

// The golden frame of a 100 x 37 cat, its known heatmap, and a run of the host over it.
class ScanBoundaryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the temporary directory and the files in it
  // are not shared between tests. The golden frame is written out again as a PPM because the host
  // takes its input from a file.
  void SetUp() override {
    frame_ = *testing::read_png_rgb(testing::data_path("golden/chelsea-100x37.png"));
    expected_ = *testing::read_png_rgb(
        testing::data_path("golden/chelsea-100x37.frontalface_alt2.mff6.heatmap.png"));
    input_ = dir_.file("in.ppm");
    output_ = dir_.file("out.ppm");
    testing::write_ppm(input_, frame_);
  }
  // The first six words are positional and their order is fixed; the options follow them. The
  // factor count and the debug flag are passed as text, which lets a test send values wider than
  // 32 bits. The defaults, debug off and a factor of 6, are the ones the golden heatmap belongs
  // to.
  RunResult scan(std::vector<std::string> options, std::string debug = "0", std::string mff = "6") {
    std::vector<std::string> args = {"scan", testing::cascade_path(alt2), input_, output_, mff,
                                     debug};
    args.insert(args.end(), options.begin(), options.end());
    return host(args);
  }
  // An output that cannot be read becomes an empty image, so a comparison with the expected
  // heatmap fails with a message instead of ending the test program.
  RgbImage output() { return testing::read_ppm(output_).value_or(RgbImage{}); }
  // The golden frame has three bytes for each pixel without padding, so 100 x 37 gives 11100
  // bytes. The length tests count up or down from this value.
  std::size_t frame_bytes() const { return frame_.pixels.size(); }

  TempDir dir_;
  RgbImage frame_, expected_;
  std::string input_, output_;
};

TEST_F(ScanBoundaryTest, DeliversTheHeatmapInTheFrameLayout) {
  RunResult r = scan({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole text is compared, so an additional line printed by the library would fail here. The
  // load prints the first line and the host prints the second after the scan.
  EXPECT_EQ(r.out, "Using cascade file: " + testing::cascade_path(alt2) + "\nscanned 100x37\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(output(), expected_);
  // In place: input and output are one buffer.
  r = scan({"--in-place"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(output(), expected_);
}

// With 11100 bytes of frame, the stated length is 11400. The surplus has to be accepted, yet the
// heatmap must come out as if the length had been exact.
TEST_F(ScanBoundaryTest, ExtraLengthIsIgnoredAndBytesBeyondTheFrameAreUntouched) {
  // The host fails (status 4) if any of the 300 guard bytes after the frame changed.
  RunResult r = scan({"--length", std::to_string(frame_bytes() + 300), "--guard", "300"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(output(), expected_);
}

// The stated length is 11099, one less than the frame needs. Debug is on so that a dump made
// before the length check would betray itself by its line on standard output.
TEST_F(ScanBoundaryTest, OneByteShortEndsTheCallBeforeAnyEffect) {
  RunResult r = scan({"--length", std::to_string(frame_bytes() - 1)}, "1");
  EXPECT_EQ(r.signal, SIGABRT);
  // The load line stands alone: neither a dump line nor the host's closing line follows, so the
  // call ended at the check.
  EXPECT_EQ(r.out, "Using cascade file: " + testing::cascade_path(alt2) + "\n");
  EXPECT_THAT(r.err, MatchesRegex("missing value: .* at src/lib.cpp:[0-9]+:[0-9]+\n"));
  // 3 * W * H overflowing 64 bits is the same failure.
  r = scan({"--width", "4294967295", "--height", "4294967295", "--length", "18446744073709551615"});
  // The length given is the largest 64-bit value. Computed modulo 2^64, 3 * (2^32 - 1)^2 is 2^64 -
  // 3 * 2^33 + 3, which is below that length, so a product that silently wrapped would pass a
  // plain comparison. The abort shows that the overflow itself is noticed.
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, HasSubstr("missing value"));
}

// Each value is 2^32 plus the ordinary one, so cutting it to 32 bits leaves 100, 37 and 6, and the
// result has to be the golden heatmap. A library that used the full values would find the buffer
// far too short.
TEST_F(ScanBoundaryTest, OnlyTheLowThirtyTwoBitsOfSizesAndFactorCount) {
  RunResult r = scan({"--width", std::to_string((1ull << 32) + 100), "--height",
                      std::to_string((1ull << 32) + 37)},
                     "0", std::to_string((1ull << 32) + 6));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(output(), expected_);
  // A factor whose low bits are 0 divides by zero.
  r = scan({}, "0", std::to_string(1ull << 32));
  // 2^32 is not zero as a 64-bit number, so the division by zero shows that the factor was cut
  // before it was used.
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err,
              MatchesRegex("attempt to divide by zero at src/sweepview/scan.cpp:[0-9]+:[0-9]+\n"));
}

// Debug and a high log level are both requested, so the absence of a dump line and of log records
// says something about the null check: it comes before either of them.
TEST_F(ScanBoundaryTest, NullArgumentsHaveNoEffectEvenWithDebug) {
  for (const char *option : {"--null-input", "--null-buffer", "--null-haar"}) {
    RunResult r = scan({option, "--log", "5"}, "1");
    ASSERT_EQ(r.exit_code, 0) << option << r.err;
    // Only the load line and the host's own: no dump line, no log record.
    EXPECT_EQ(r.out, "Using cascade file: " + testing::cascade_path(alt2) + "\nscanned 100x37\n")
        << option;
    // With a null buffer there is no result to compare, so the file is examined for the other two
    // options. There the buffer must still hold 0xAB in all its bytes, and a call that wrote to it
    // would change that.
    if (std::string(option) != "--null-buffer") {
      EXPECT_EQ(output().pixels, std::vector<std::uint8_t>(frame_bytes(), 0xAB)) << option;
    }
  }
}

TEST_F(ScanBoundaryTest, TheEntryLogsOneRecordAtInfoOnly) {
  RunResult r = scan({"--log", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // These are substring matches because the load line and the host's own line share the same
  // output.
  EXPECT_THAT(r.out, HasSubstr("log 3 lumiscope_lib Scanning for faces took done\n"));
  EXPECT_THAT(r.out, HasSubstr("log 3 lumiscope_lib::sweepview Window size: 6 0.25 (149, 401)\n"));
  // Levels below 3 must silence the records. The search is for the bare prefix "log ", so a record
  // of another level or target would be found as well.
  for (const char *level : {"2", "0"}) {
    r = scan({"--log", level});
    EXPECT_EQ(r.out.find("log "), std::string::npos) << level;
  }
}

// All checks of the real "/tmp/last_frameN.png" files live in this one test, so that parallel
// test processes never race for the same names with different frames.
TEST_F(ScanBoundaryTest, DebugDumpsAreNumberedPerProcessAndHoldTheFrame) {
  // Three of the four digits in the pattern are 1, and three dumps are expected, numbered 1 to 3
  // without a gap: the number counts dumps, not scans. The 30 surplus bytes check that a dump is
  // cut to the frame and does not follow the stated length.
  RunResult r = scan({"--debug-pattern", "1011", "--length", std::to_string(frame_bytes() + 30)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Using cascade file: " + testing::cascade_path(alt2) +
                       "\nSaving debug! /tmp/last_frame1.png\nSaving debug! /tmp/last_frame2.png\n"
                       "Saving debug! /tmp/last_frame3.png\nscanned 100x37\n");
  EXPECT_EQ(output(), expected_);
  for (const char *name :
       {"/tmp/last_frame1.png", "/tmp/last_frame2.png", "/tmp/last_frame3.png"}) {
    std::optional<RgbImage> dumped = testing::read_png_rgb(name);
    ASSERT_TRUE(dumped) << name;
    // The dump must equal the input frame, not the heatmap, so it has to be taken from the pixels
    // as they were before the result was drawn.
    EXPECT_EQ(*dumped, frame_) << name;
  }
  // A new process starts again at 1.
  r = scan({}, "1");
  EXPECT_THAT(r.out, HasSubstr("Saving debug! /tmp/last_frame1.png\n"));
}

TEST(DebugDump, ReplacesASymbolicLinkInsteadOfFollowingIt) {
  TempDir dir;
  const std::string target = dir.write("precious.txt", "keep me");
  const std::string name = dir.file("last_frame1.png");
  ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  const RgbImage frame{2, 1, {1, 2, 3, 4, 5, 6}};
  ASSERT_TRUE(write_png_replacing(name, frame));
  // Writing through the link would have put PNG bytes into the target. Its unchanged text,
  // together with the link being gone from the name, shows that the name itself was replaced.
  EXPECT_EQ(testing::read_text_file(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(name));
  EXPECT_EQ(testing::read_png_rgb(name), frame);
  // Only the dump is left: no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(DebugDump, AnUnwritableDirectoryFailsQuietly) {
  TempDir dir;
  const RgbImage frame{2, 1, {1, 2, 3, 4, 5, 6}};
  // A regular file where the directory should be: not writable even for root.
  const std::string blocker = dir.write("not-a-dir", "");
  EXPECT_FALSE(write_png_replacing(blocker + "/last_frame1.png", frame));
  // The parent directory does not exist here, and the writer is expected to fail, not to create
  // it.
  EXPECT_FALSE(write_png_replacing(dir.file("missing/last_frame1.png"), frame));
  // The blocker is the one entry left, so neither failed attempt leaves a temporary file or a new
  // directory behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(LoadBoundary, TestDoublesThroughTheLibrary) {
  // Twice 2^30 is 2^31, one above the largest signed 32-bit value, so the expected result is the
  // wrapped one, -2^31, and not an abort.
  RunResult r = host({"test", "1073741824"});
  EXPECT_EQ(r.out, "-2147483648\n");
}

TEST(LoadBoundary, TheLoadedLibraryGivesTheHeadersVersion) {
  const RunResult r = host({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The number spells the same version as the text, both the header's.
  const unsigned number =
      LUMISCOPE_VERSION_MAJOR * 10000 + LUMISCOPE_VERSION_MINOR * 100 + LUMISCOPE_VERSION_PATCH;
  // The number and the text come from the loaded library by way of the host, while the expected
  // side is built from the header's macros at compile time. As an example, a version 1.2.3 would
  // be printed as "10203 1.2.3".
  EXPECT_EQ(r.out, std::to_string(number) + " " + LUMISCOPE_VERSION + "\n");
  EXPECT_EQ(std::string(LUMISCOPE_VERSION), std::to_string(LUMISCOPE_VERSION_MAJOR) + "." +
                                                std::to_string(LUMISCOPE_VERSION_MINOR) + "." +
                                                std::to_string(LUMISCOPE_VERSION_PATCH));
}

TEST(LoadBoundary, NullAndInvalidPathsEndTheProcessBeforePrinting) {
  RunResult r = host({"load-null"});
  EXPECT_EQ(r.signal, SIGABRT);
  // Standard output is empty, without even the "Using cascade file" line, so the path is checked
  // before it is announced.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              MatchesRegex("assertion failed: !s.is_null\\(\\) at src/lib.cpp:[0-9]+:[0-9]+\n"));
  // The byte 0xFF cannot occur in UTF-8, so zero bytes are valid and the bad sequence is one byte
  // long.
  r = host({"load", "\xFF"});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Utf8Error { valid_up_to: 0, error_len: Some(1) } at src/lib.cpp:"));
  // "ok" makes two valid bytes. E2 82 then begins a three-byte sequence that the string cuts off,
  // so the error has no length: more bytes could have completed it.
  r = host({"load", "ok\xE2\x82"});
  EXPECT_THAT(r.err, HasSubstr("Utf8Error { valid_up_to: 2, error_len: None }"));
}

TEST(LoadBoundary, ReaderFailuresPrintTheirTexts) {
  TempDir dir;
  // The storage element closes while the cascade element is still open, so the file is not
  // well-formed XML.
  const std::string broken = dir.write("broken.xml", "<opencv_storage><cascade></opencv_storage>");
  RunResult r = host({"load", broken});
  EXPECT_EQ(r.signal, SIGABRT);
  // The parser's own wording is left open; what is fixed is one "Error:" line that ends in a full
  // stop.
  EXPECT_THAT(r.out, MatchesRegex("Using cascade file: " + broken + "\nError: [^\n]+\\.\n"));
  EXPECT_THAT(r.err,
              MatchesRegex("cannot load the cascade: Xml \\{.*\\} at src/lib.cpp:[0-9]+:[0-9]+\n"));

  // The reader's own fatal errors name the reader's source.
  r = host({"load", ""});
  EXPECT_EQ(r.signal, SIGABRT);
  // Unlike the malformed file above, an unreadable one gives no "Error:" line on standard output.
  EXPECT_EQ(r.out, "Using cascade file: \n");
  EXPECT_THAT(
      r.err,
      MatchesRegex(
          "cannot read the cascade file \"\": .* at src/sweepview/xml_reader.cpp:[0-9]+:[0-9]+\n"));

  r = host({"load", testing::cascade_path("haarcascade_licence_plate_rus_16stages.xml")});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err,
              MatchesRegex("missing value: .* at src/sweepview/xml_reader.cpp:[0-9]+:[0-9]+\n"));

  std::string text = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  // The 19 is the length of the text taken out. 256 is the first value that does not fit eight
  // unsigned bits, which the load reports as a positive overflow. If the cascade did not contain
  // this height, replace would throw and the test would fail.
  text.replace(text.find("<height>20</height>"), 19, "<height>256</height>");
  r = host({"load", dir.write("tall.xml", text)});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, MatchesRegex("cannot load the cascade: Int \\{ kind: PosOverflow, text: "
                                  "\"256\".* at src/lib.cpp:[0-9]+:[0-9]+\n"));

  text = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  std::smatch rect;
  ASSERT_TRUE(std::regex_search(text, rect, std::regex(R"(<_>\s*\d+ \d+ \d+ \d+ -1\.</_>)")));
  // One rectangle loses its weight, so the reader finds four values where it needs five. The match
  // refers into the text, so its position and length have to be read before the text changes, as
  // they are here.
  text.replace(rect.position(), rect.length(), "<_>1 2 3 4</_>");
  r = host({"load", dir.write("four.xml", text)});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err,
              MatchesRegex("assertion failed: `\\(left == right\\)`\n  left: `4`,\n right: `5`: "
                           "Expected values for features: x, y, width, height, weight at "
                           "src/sweepview/xml_reader.cpp:[0-9]+:[0-9]+\n"));
}

TEST(LoadBoundary, NonAsciiPathsPassUnchanged) {
  TempDir dir;
  const std::string path = dir.file("gesichter-\xC3\xBC\xE2\x80\x83.xml");
  std::filesystem::copy_file(testing::cascade_path("haarcascade_eye.xml"), path);
  RunResult r = host({"load", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The name contains a two-byte and a three-byte UTF-8 sequence. Both must open the file and come
  // back in the output byte for byte.
  EXPECT_EQ(r.out, "Using cascade file: " + path + "\nhandle ok\n");
}

// These calls run inside the test program itself, not in the host, so an abort in place of an
// error return would end the whole run.
TEST(LoadBoundary, HostLoadsReturnErrorsInsteadOfEnding) {
  TempDir dir;
  char message[256] = "untouched";
  EXPECT_EQ(lumiscope_classifier_load(dir.file("absent.xml").c_str(), message, sizeof message),
            nullptr);
  EXPECT_THAT(message, HasSubstr("No such file"));
  // A null path is an ordinary error for this entry, whereas the one behind the host's "load-null"
  // command aborts on it.
  EXPECT_EQ(lumiscope_classifier_load(nullptr, message, sizeof message), nullptr);
  std::string text = testing::read_text_file(testing::cascade_path("haarcascade_eye.xml"));
  text.replace(text.find("<leafValues>"), 12, "<leafValues>1 ");
  // The first weak classifier's leaf list shrinks to one number. The replaced range ends before
  // the closing tag, so the XML stays well-formed and the refusal comes from the count of leaves.
  text.replace(text.find("<leafValues>"), text.find("</leafValues>") - text.find("<leafValues>"),
               "<leafValues>0.5");
  EXPECT_EQ(
      lumiscope_classifier_load(dir.write("one-leaf.xml", text).c_str(), message, sizeof message),
      nullptr);
  EXPECT_THAT(message, HasSubstr("1 leaf values"));
  // A short buffer gets a truncated, terminated message.
  char small[8];
  EXPECT_EQ(lumiscope_classifier_load("", small, sizeof small), nullptr);
  // Eight bytes hold seven characters and the terminator.
  EXPECT_EQ(std::string(small).size(), 7u);
  HaarClassifier *handle = lumiscope_classifier_load(
      testing::cascade_path("haarcascade_eye.xml").c_str(), message, sizeof message);
  ASSERT_NE(handle, nullptr);
  // The buffer still held the text of an earlier failure, so a successful load has to clear the
  // message.
  EXPECT_STREQ(message, "");
  lumiscope_classifier_free(handle);
  // Freeing null has to be accepted; the test passes this line simply by returning from it.
  lumiscope_classifier_free(nullptr);
}

}  // namespace
}  // namespace lumiscope

namespace lumiscope {
namespace {

TEST(HostProcess, ClosingTheLibraryAfterAThreadedScanLeavesTheHostRunning) {
  // The scan's threads outlive it; the library stays mapped for them after dlclose.
  const RunResult run =
      host({"threads-then-unload", testing::cascade_path("haarcascade_frontalface_default.xml")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The exit status alone would not prove that the host got as far as closing the library, so its
  // word for that is looked for too.
  EXPECT_NE(run.out.find("unloaded"), std::string::npos) << run.out;
}

// Under qemu-user a child that a signal ends gets one more line on its standard error; only that
// line, as qemu writes it for the signal that ended the child, is taken off.
TEST(HostProcess, OnlyQemusLineForTheEndingSignalIsTakenOffStandardError) {
  const std::string fatal = "missing value: x at src/lib.cpp:93:10\n";
  const std::string qemu = "qemu: uncaught target signal 6 (Aborted) - core dumped\n";
  // Each row gives the child's standard error, the signal that ended it and the text that should
  // remain. The line goes when it is the last one, complete with its newline, and names the same
  // signal; the words about a core dump may be there or not.
  const struct {
    std::string err;
    int signal;
    std::string expected;
  } cases[] = {
      {fatal + qemu, SIGABRT, fatal},
      {qemu, SIGABRT, ""},
      {fatal + "qemu: uncaught target signal 11 (Segmentation fault) - core dumped\n", SIGSEGV,
       fatal},
      {fatal + "qemu: uncaught target signal 9 (Killed)\n", SIGKILL, fatal},
      // Left as they are: no signal, another signal's line, a line not last, not qemu's words.
      {fatal + qemu, 0, fatal + qemu},
      {fatal + qemu, SIGSEGV, fatal + qemu},
      {qemu + fatal, SIGABRT, qemu + fatal},
      {fatal + "qemu: uncaught target signal 6 (Aborted) - core dumped", SIGABRT,
       fatal + "qemu: uncaught target signal 6 (Aborted) - core dumped"},
      {fatal + "xqemu: uncaught target signal 6 (Aborted) - core dumped\n", SIGABRT,
       fatal + "xqemu: uncaught target signal 6 (Aborted) - core dumped\n"},
      {"", SIGABRT, ""},
      {fatal, SIGABRT, fatal},
  };
  for (const auto &c : cases) {
    // The rows have no names, so a failure prints the signal and the input text to identify the
    // one concerned.
    EXPECT_EQ(testing::without_emulator_signal_line(c.err, c.signal), c.expected)
        << "signal " << c.signal << ", standard error: " << c.err;
  }
}

}  // namespace
}  // namespace lumiscope
