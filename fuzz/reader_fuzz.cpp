// libFuzzer target: the cascade reader on arbitrary bytes. The bytes become the file that
// from_xml reads, and the text that the host load from memory reads; any result other than a
// cascade or one of the readers' error values (a crash, a sanitizer report, a leak, a hang), or
// a host load that disagrees with the reader, is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz/memory_file.hpp"
#include "fuzz/reader_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace lumiscope;
  static fuzzing::MemoryFile file;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto result = HaarClassifier::from_xml(file.write(bytes), /*print_syntax_error=*/false);
  std::string failure = fuzzing::check_reader_result(bytes, result);
  if (failure.empty()) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    failure = fuzzing::check_host_result(result, HaarClassifier::from_host_text(text));
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "reader fault: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
