#include "sweepview/fast/scan_buffers.hpp"

#include <utility>

namespace lumiscope::fast {

void Worker::start(const GreyImage &grey, SimdLevel level) {
  resampler.set_source(grey, level);
  tally = {};
  pass = {};
  strip_x0 = SIZE_MAX;
}

std::size_t SweptPass::bytes() const {
  return sizeof(SweptPass) + filter.taps.capacity() * sizeof(resample::Taps) +
         filter.weights.capacity() * sizeof(float) + rows.pixels.capacity();
}

std::size_t ScanBuffers::bytes() const {
  std::size_t total = grey.pixels.capacity() +
                      (difference.capacity() + drawing.capacity()) * sizeof(std::uint32_t) +
                      main.bytes();
  for (const std::unique_ptr<Worker> &worker : workers) total += worker->bytes();
  for (const auto &[blocks, made] : offsets) total += made.bytes();
  for (const SweptPass &pass : swept) total += pass.bytes();
  for (const ResampleScratch &scratch : sweep_scratch) {
    total += (scratch.sums.capacity() + scratch.rows.capacity() + scratch.columns.capacity()) *
                 sizeof(float) +
             scratch.window.capacity() * sizeof(const float *);
  }
  return total;
}

}  // namespace lumiscope::fast
