// The exported C entry points and the debug frame counter.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "base/dump.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"
#include "core/workers.hpp"
#include "handle.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"
#include "sweepview/cascade.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope {

// Numbers the debug frame files, from 1 in each process. Atomic, so that concurrent calls with
// debug set never share a number.
std::atomic<std::int32_t> IMAGENR{0};

}  // namespace lumiscope

namespace {

// The threads one scan may use (lumiscope_set_threads).
std::atomic<unsigned> scan_threads{1};

}  // namespace

namespace {

using lumiscope::fatal;

std::string utf8_error_debug(const lumiscope::Utf8Check &utf8) {
  return "Utf8Error { " + lumiscope::utf8_error_fields(utf8) + " }";
}

// The cascade of a successful load; every failure ends the process.
lumiscope::HaarClassifier load_or_die(const std::string &path, lumiscope::CascadeFacts &facts) {
  auto loaded = lumiscope::HaarClassifier::from_xml(path, /*print_syntax_error=*/true, &facts);
  if (auto *error = std::get_if<lumiscope::CascadeError>(&loaded)) {
    // Failures the reader treats as its own end the process where its check failed.
    if (error->is_fatal()) fatal(error->message, error->location);
    fatal("cannot load the cascade: " + error->debug);
  }
  return std::get<lumiscope::HaarClassifier>(std::move(loaded));
}

void save_debug_frame(const lumiscope::RgbImage &frame) {
  const std::int32_t number = lumiscope::IMAGENR.fetch_add(1) + 1;
  const std::string name = "/tmp/last_frame" + std::to_string(number) + ".png";
  std::printf("Saving debug! %s\n", name.c_str());
  std::fflush(stdout);
  // A frame that cannot be saved is not worth disturbing the host for.
  (void)lumiscope::write_png_replacing(name, frame);
}

}  // namespace

extern "C" {

LUMISCOPE_API int32_t test(int32_t x) {
  // Doubling with two's-complement wrap-around, done unsigned to stay defined.
  return static_cast<int32_t>(static_cast<uint32_t>(x) * 2u);
}

LUMISCOPE_API HaarClassifier *classifier_new(const char *s) {
  if (s == nullptr) fatal("assertion failed: !s.is_null()");
  std::string path(s);
  lumiscope::Utf8Check utf8 = lumiscope::check_utf8(path);
  if (!utf8.valid) fatal("the cascade path is not valid UTF-8: " + utf8_error_debug(utf8));
  std::printf("Using cascade file: %s\n", path.c_str());
  std::fflush(stdout);
  lumiscope::CascadeFacts facts;
  lumiscope::HaarClassifier cascade = load_or_die(path, facts);
  return new HaarClassifier{std::move(cascade), std::move(facts), path + ": "};
}

LUMISCOPE_API void scan_image(const HaarClassifier *haar, uint64_t width, uint64_t height,
                              const uint8_t *input, uint8_t *buffer, uint64_t length,
                              uint64_t min_face_factor, uint8_t debug) {
  if (haar == nullptr || input == nullptr || buffer == nullptr) return;
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  uint64_t size = 0;
  if (__builtin_mul_overflow(uint64_t{w}, uint64_t{h}, &size) ||
      __builtin_mul_overflow(size, uint64_t{3}, &size) || size > length) {
    fatal("missing value: a " + std::to_string(w) + " x " + std::to_string(h) +
          " frame needs more than the " + std::to_string(length) + " bytes given");
  }
  const lumiscope::Heatmap heatmap(lumiscope::ColorMaps::Plasma);
  if (debug != 0)
    save_debug_frame(lumiscope::RgbImage{w, h, std::vector<uint8_t>(input, input + size)});

  // The scan reads the whole frame (into its grey image) before it writes the first byte of the
  // heatmap, so input and buffer may be one buffer, and the heatmap goes straight into buffer.
  // Bytes beyond the frame are neither read nor written.
  lumiscope::engines::ScanRequest request;
  request.heatmap = &heatmap;
  request.min_face_factor = static_cast<uint32_t>(min_face_factor);
  request.threads = lumiscope::default_scan_threads();
  lumiscope::FastSettings settings;
  settings.out = buffer;
  // size is at most length, bytes the caller holds: it fits a pointer's range (32 bits in
  // WebAssembly).
  lumiscope::scan_fast(haar->classifier, {w, h, input, static_cast<std::size_t>(size)}, request,
                       settings);
  if (lumiscope::log::enabled(lumiscope::log::Level::Info)) {
    lumiscope::log::emit(lumiscope::log::Level::Info, lumiscope::log::target_lib,
                         "Scanning for faces took done");
  }
}

LUMISCOPE_API void lumiscope_classifier_free(HaarClassifier *handle) { delete handle; }

LUMISCOPE_API void lumiscope_set_logger(lumiscope_log_fn callback, void *user_data, int max_level) {
  lumiscope::log::set_sink(callback, user_data,
                           static_cast<lumiscope::log::Level>(std::clamp(max_level, 0, 5)));
}

}  // extern "C"

unsigned lumiscope::default_scan_threads() { return scan_threads.load(std::memory_order_relaxed); }

LUMISCOPE_API unsigned lumiscope_set_threads(unsigned threads) {
  const unsigned count = lumiscope::fast::threads_in_effect(threads);
  scan_threads.store(count, std::memory_order_relaxed);
  return count;
}
