// Inputs on which a fuzz target once failed (tests/data/fuzz-regressions/TARGET/), replayed and
// judged by the target's own checks (fuzz/*.hpp). Outside fuzz builds fatal errors end the
// process, so the cases that must end that way are run as death tests at the C boundary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/cascade_xml.hpp"
#include "fuzz/memory_file.hpp"
#include "fuzz/reader_check.hpp"
#include "fuzz/scan_budget.hpp"
#include "fuzz/scan_case.hpp"
#include "fuzz/scan_checks.hpp"
#include "fuzz/scan_options.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

// Turns each saved file into one parameterized test, listed when the tests are registered and
// sorted so that their order does not depend on the file system. Reader inputs are parsed from a
// file and from text, and both results are checked. Scan inputs are decoded into a case, whose
// cascade is written to a file, and the case itself decides whether the run must complete, die
// with a given error, or may do either. The check functions return an empty string on success and
// a description otherwise. A missing directory gives no tests rather than an error.
std::vector<std::string> saved_inputs(const std::string &target) {
  std::vector<std::string> names;
  const std::filesystem::path dir = testing::data_path("fuzz-regressions/" + target);
  if (!std::filesystem::is_directory(dir)) return names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::uint8_t> input_bytes(const std::string &target, const std::string &name) {
  const std::string text =
      testing::read_text_file(testing::data_path("fuzz-regressions/" + target + "/" + name));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// GoogleTest accepts only letters, digits and underscores here, so "a-1.xml" becomes "a_1_xml".
// Two files whose names differ only in punctuation would collide, and duplicate names are refused.
// The cast is needed because isalnum is undefined for negative char values.
std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
  std::string name = info.param;
  for (char &c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class ReaderRegression : public ::testing::TestWithParam<std::string> {};

TEST_P(ReaderRegression, EndsInACascadeOrAnErrorValue) {
  const std::vector<std::uint8_t> bytes = input_bytes("reader", GetParam());
  fuzzing::MemoryFile file;
  const auto result = HaarClassifier::from_xml(file.write(bytes), /*print_syntax_error=*/false);
  EXPECT_EQ(fuzzing::check_reader_result(bytes, result), "");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(fuzzing::check_host_result(result, HaarClassifier::from_host_text(text)), "");
}

INSTANTIATE_TEST_SUITE_P(Saved, ReaderRegression, ::testing::ValuesIn(saved_inputs("reader")),
                         test_name);
// Without this, GoogleTest reports a failure when the directory holds no inputs.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReaderRegression);

class ScanRegression : public ::testing::TestWithParam<std::string> {};

// Completes, or ends with an index error during window evaluation: which one, only the scan can
// tell. A child runs the scanner and then the export and reports each step on standard error.
bool exited_or_aborted(int status) {
  // An abort is accepted as well as a normal exit; the pattern on standard error then decides
  // whether the abort was the expected one.
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
         (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

// Runs in the child process of a death test and never returns. A failed check still exits with 0,
// but its text is printed in place of "export matched", so the caller's pattern rejects it. Using
// _exit skips the exit handlers and static destructors inherited from the parent.
void scanner_then_export(const fuzzing::ScanCase &sc, const std::string &path) {
  const fuzzing::ScanRun scanned = fuzzing::run_scanner(sc);
  std::string failure = fuzzing::check_scan_run(sc, scanned);
  if (failure.empty()) {
    std::fprintf(stderr, "scanner completed\n");
    failure = fuzzing::check_export_run(sc, scanned, fuzzing::run_export(sc, path));
  }
  std::fprintf(stderr, "%s\n", failure.empty() ? "export matched" : failure.c_str());
  _exit(0);
}

TEST_P(ScanRegression, EndsAsItMust) {
  const fuzzing::ScanCase sc = fuzzing::decode_scan_case(input_bytes("scan", GetParam()));
  // Fatal, so that a case over the budget is never scanned.
  ASSERT_TRUE(fuzzing::within_budget(fuzzing::scan_cost(sc)));
  fuzzing::MemoryFile file;
  const std::string &path = file.write(fuzzing::write_cascade_xml(sc.cascade));
  EXPECT_EQ(fuzzing::check_cascade_file(sc, path), "");
  EXPECT_EQ(fuzzing::check_options_run(sc, path, input_bytes("scan", GetParam())), "");

  // When the export refuses the case for its length, that is its only outcome, so the branches
  // below leave the export out.
  if (fuzzing::export_refuses_length(sc)) {
    EXPECT_DEATH(fuzzing::run_export(sc, path), "missing value.* at src/lib\\.cpp:");
  }
  // The expectation is worked out from the case alone, before any scan has run.
  switch (fuzzing::expected_scan(sc)) {
    case fuzzing::Expected::Completes: {
      const fuzzing::ScanRun scanned = fuzzing::run_scanner(sc);
      EXPECT_EQ(fuzzing::check_scan_run(sc, scanned), "");
      if (!fuzzing::export_refuses_length(sc)) {
        EXPECT_EQ(fuzzing::check_export_run(sc, scanned, fuzzing::run_export(sc, path)), "");
      }
      break;
    }
    case fuzzing::Expected::DivideByZero:
      if (!fuzzing::export_refuses_length(sc)) {
        EXPECT_DEATH(fuzzing::run_export(sc, path), "attempt to divide by zero at src/sweepview/");
      }
      break;
    case fuzzing::Expected::EmptyDrawing:
      if (!fuzzing::export_refuses_length(sc)) {
        EXPECT_DEATH(fuzzing::run_export(sc, path), "missing value.* at src/sweepview/");
      }
      break;
    case fuzzing::Expected::MayBeOutOfRange:
      if (!fuzzing::export_refuses_length(sc)) {
        // The pattern is anchored at both ends and so covers everything the child prints. Either
        // both steps succeed, or the index error comes before the scanner's own line; an export
        // that aborts after the scanner completed matches neither form.
        EXPECT_EXIT(scanner_then_export(sc, path), exited_or_aborted,
                    "^(scanner completed\nexport matched\n|"
                    "index out of bounds[^\n]* at src/sweepview/[^\n]*\n)$");
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Saved, ScanRegression, ::testing::ValuesIn(saved_inputs("scan")),
                         test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ScanRegression);

}  // namespace
}  // namespace lumiscope
