// libFuzzer target: the scan of a small random frame with a small random cascade, through the
// scanner and through the C export on a handle loaded from the cascade written out as a file,
// and through lumiscope_scan with options decoded from the same input.
// The library's own fatal errors are expected outcomes (fatal() throws in fuzz builds); any
// other end, a result of the wrong shape or colours, or a difference between the two ways is a
// fault.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/log.hpp"
#include "fuzz/cascade_xml.hpp"
#include "fuzz/memory_file.hpp"
#include "fuzz/scan_budget.hpp"
#include "fuzz/scan_case.hpp"
#include "fuzz/scan_checks.hpp"
#include "fuzz/scan_options.hpp"

namespace {

void check(const std::string &failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "scan fault: %s\n", failure.c_str());
  std::abort();
}

// Every record is formatted and dropped, so that the log texts are exercised too.
void drop_record(void *, int, const char *, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // classifier_new prints a line per load; libFuzzer reports on standard error.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  lumiscope::log::set_sink(drop_record, nullptr, lumiscope::log::Level::Trace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace lumiscope::fuzzing;
  const ScanCase sc = decode_scan_case(std::span(data, size));
  // Too costly to be worth a run; kept out of the corpus.
  if (!within_budget(scan_cost(sc))) return -1;

  const ScanRun scanned = run_scanner(sc);
  check(check_scan_run(sc, scanned));

  static MemoryFile file;
  const std::string &path = file.write(write_cascade_xml(sc.cascade));
  check(check_cascade_file(sc, path));
  check(check_export_run(sc, scanned, run_export(sc, path)));
  check(check_options_run(sc, path, std::span(data, size)));
  return 0;
}
