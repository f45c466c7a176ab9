// libFuzzer target: the cascade reader on arbitrary bytes. The bytes become the file that
// from_xml reads; any result other than a cascade or one of the reader's error values (a crash,
// a sanitizer report, a leak, a hang) is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/memory_file.hpp"
#include "fuzz/reader_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace lumiscope;
  static fuzzing::MemoryFile file;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto result = HaarClassifier::from_xml(file.write(bytes), /*print_syntax_error=*/false);
  const std::string failure = fuzzing::check_reader_result(bytes, result);
  if (!failure.empty()) {
    std::fprintf(stderr, "reader fault: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
