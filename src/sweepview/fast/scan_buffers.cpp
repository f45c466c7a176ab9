/*
 * Readies a band worker for another scan without releasing its band buffers, and totals the memory
 * a buffer set holds.
 */
#include "sweepview/fast/scan_buffers.hpp"

#include <utility>

namespace lumiscope::fast {

void Worker::start(const GreyImage &grey, SimdLevel level) {
  resampler.set_source(grey, level);
  tally = {};
  pass = {};
  strip_x0 = SIZE_MAX;
}

std::size_t ScanBuffers::bytes() const {
  // Capacities, since a vector made smaller still keeps its allocation.
  std::size_t total = grey.pixels.capacity() +
                      (difference.capacity() + drawing.capacity() + value_colors.capacity()) *
                          sizeof(std::uint32_t) +
                      main.bytes();
  for (const std::unique_ptr<Worker> &worker : workers) total += worker->bytes();
  for (const auto &[blocks, made] : offsets) total += made.bytes();
  return total;
}

}  // namespace lumiscope::fast
