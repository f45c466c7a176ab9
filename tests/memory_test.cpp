// Many scans on one handle leave memory where it was: the live heap returns to the same size
// after every call, and resident memory does not grow.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/process_memory.hpp"
#include "lumiscope.h"
#include "support/paths.hpp"
#include "support/png_io.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lumiscope {
namespace {

// Bytes the program holds on the heap right now.
long long live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

TEST(Memory, AThousandScansOnOneHandleLeaveMemoryFlat) {
  char message[256];
  ::HaarClassifier *handle = lumiscope_classifier_load(
      testing::cascade_path("haarcascade_eye.xml").c_str(), message, sizeof message);
  ASSERT_NE(handle, nullptr) << message;
  // The cat's face: 40 x 36 pixels of a real photo.
  const std::optional<RgbImage> photo =
      testing::read_png_rgb(testing::data_path("golden/chelsea-100x37.png"));
  ASSERT_TRUE(photo);
  RgbImage frame{40, 36, {}};
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const auto row = photo->pixels.begin() + (std::size_t{y} * photo->width + 30) * 3;
    frame.pixels.insert(frame.pixels.end(), row, row + frame.width * 3);
  }
  std::vector<std::uint8_t> out(frame.pixels.size());
  auto scan = [&] {
    scan_image(handle, frame.width, frame.height, frame.pixels.data(), out.data(),
               frame.pixels.size(), 2, 0);
  };
  for (int i = 0; i < 20; ++i) scan();
  const std::vector<std::uint8_t> first = out;
  const long long heap_before = live_heap_bytes(), resident_before = resident_bytes();
  for (int i = 0; i < 1000; ++i) scan();
  const long long heap_growth = live_heap_bytes() - heap_before;
  const long long resident_growth = resident_bytes() - resident_before;
  EXPECT_EQ(out, first);
  // A call keeps nothing: a single byte held per call would add up to a kilobyte here.
  EXPECT_LE(heap_growth, 256) << "live heap grew by " << heap_growth << " bytes";
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer holds freed memory in quarantine, so resident memory says nothing there.)
  EXPECT_LE(resident_growth, 4ll << 20)
      << "resident memory grew by " << resident_growth << " bytes";
#endif
  lumiscope_classifier_free(handle);
}

}  // namespace
}  // namespace lumiscope
