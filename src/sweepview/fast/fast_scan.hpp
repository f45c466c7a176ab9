// The fast scan: HaarClassifier::scan_image's bytes, log texts and window counts, many times
// faster. The cascade is compiled once into flat arrays (compiled_cascade.hpp); the scan driver
// (run_scan) runs a pass evaluator that resamples and builds the integral image of each pass in
// bands (block_resampler.hpp, pass_buffers.hpp, tiling.hpp), evaluates many windows at once and
// draws through difference arrays, with the kernels of the best instruction set the processor has
// (kernels.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/simd.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/fast/compiled_cascade.hpp"
#include "sweepview/fast/scan_buffers.hpp"
#include "sweepview/fast/tiling.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope {

namespace fast {
struct Kernels;
}  // namespace fast

// A cascade together with its compiled form, built from it once: what the fast scan reads. It
// also keeps the buffers of its scans from one scan to the next (fast::BufferPool), which scans
// running at once on one classifier take from and give back; the cascade itself is only read.
class Classifier {
 public:
  explicit Classifier(HaarClassifier cascade)
      : cascade_(std::move(cascade)),
        compiled_(cascade_),
        buffers_(std::make_unique<fast::BufferPool>()) {}

  const HaarClassifier &cascade() const { return cascade_; }
  const CompiledCascade &compiled() const { return compiled_; }
  fast::BufferPool &buffers() const { return *buffers_; }

 private:
  HaarClassifier cascade_;
  CompiledCascade compiled_;
  std::unique_ptr<fast::BufferPool> buffers_;
};

// What a fast scan measured, for benchmarks. Times are nanoseconds of steady_clock.
struct ScanStats {
  std::uint64_t windows = 0;           // window positions evaluated
  std::uint64_t weak_evaluations = 0;  // weak classifiers evaluated, over all windows
  std::int64_t resample_ns = 0;
  std::int64_t integral_ns = 0;
  std::int64_t evaluate_ns = 0;  // window evaluation, drawing into the difference arrays included
  std::int64_t fold_ns = 0;      // folding the pass drawings into the frame's difference array
  std::int64_t finish_ns = 0;    // the frame drawing's prefix sums and extremes
  std::int64_t levels_ns = 0;    // normalisation to grey levels
  // On several threads (where the phases above are not timed): the wall time of the bands of all
  // passes, and the time the threads spent in them, summed.
  std::int64_t bands_wall_ns = 0;
  std::int64_t bands_busy_ns = 0;
  // Whatever the threads: the frame's start (grey image, the frame's difference array cleared,
  // the workers readied), and on several threads the planning of the bands before they start
  // (their list, the fold maps, corner offsets not made before).
  std::int64_t start_ns = 0;
  std::int64_t plan_ns = 0;
};

// How the fast form runs beyond what the request asks: where the colours go (null: into the image
// returned; else straight to the width x height x 3 bytes at `out`, which may be the frame's own
// memory, since the frame is read whole into its grey image before the first byte of `out` is
// written), its phase times (for benchmarks), and the pieces a pass is evaluated in
// (fast::Tiling: they hold a bounded amount of memory; a test may fix their size), and for tests
// and benchmarks the kernel table whose window kernel evaluates the passes (null: the one
// request.simd chooses).
struct FastSettings {
  std::uint8_t *out = nullptr;
  ScanStats *stats = nullptr;
  fast::Tiling tiling;
  const fast::Kernels *kernels = nullptr;
};

// The default mode's fast scan: the straightforward scan's bytes, log texts and counts (and with
// a record, views), many times faster. request.simd caps the vector instructions used
// (SimdLevel::Portable forces the portable kernels); the processor's support caps it too. With
// request.threads above 1 the pieces of all passes are shared among that many threads (the caller's
// included); the result, the log records and their order are the same, but for the times.
Outcome scan_fast(const Classifier &classifier, const engines::FrameView &frame,
                  const engines::ScanRequest &request, const FastSettings &settings = {},
                  engines::ScanRecord *record = nullptr);

}  // namespace lumiscope
