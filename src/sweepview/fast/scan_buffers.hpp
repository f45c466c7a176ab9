// What a fast scan holds from its start to its end, kept in the classifier from one scan to the
// next: the frame-sized buffers (grey image, difference array and drawing), the band
// workers (a resampler and a band's buffers each) and the corner offsets of each strip width. A
// frame allocated afresh would fault in every page of these on every call; kept, the pages stay
// mapped, and a scan after the first costs no page faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/image.hpp"
#include "core/buffer_pool.hpp"
#include "core/frame_difference.hpp"
#include "sweepview/fast/block_resampler.hpp"
#include "sweepview/fast/pass_buffers.hpp"
#include "sweepview/fast/pass_view.hpp"
#include "sweepview/scan_detail.hpp"

namespace lumiscope::fast {

// What one thread needs to evaluate bands: a resampler of the frame's grey image and the buffers
// of a band.
struct Worker {
  BlockResampler resampler;
  PassBuffers buffers;
  Tally tally;
  scan_detail::PassGeometry pass;   // the pass the resampler is planned for
  std::size_t strip_x0 = SIZE_MAX;  // the strip its columns and the buffers are set up for

  // Ready for a scan of `grey`: planned for no pass yet, nothing counted.
  void start(const GreyImage &grey, SimdLevel level);
  std::size_t bytes() const { return resampler.bytes() + buffers.bytes(); }
};

// The buffers of one scan. Only the scan that took them from the pool touches them.
struct ScanBuffers {
  GreyImage grey;  // the frame's grey image, which the resamplers read
  // The frame's difference array; after the passes on one thread, the frame's drawing
  // (kernels.hpp: finish).
  std::vector<std::uint32_t> difference;
  // On several threads, the frame's drawing, made in pieces of rows from the difference array
  // (FrameDifference::finish), and the pieces' column totals.
  std::vector<std::uint32_t> drawing;
  // Whether the difference array is clear for a frame of the size of the last scan's (which made
  // its drawing in pieces).
  FrameDifference::Cleared cleared;
  // The colour of every value of a drawing of few values (FastEvaluator::levels_and_colors).
  std::vector<std::uint32_t> value_colors;
  Worker main;                                   // the caller's thread's, on one thread
  std::vector<std::unique_ptr<Worker>> workers;  // idle band workers, on several threads
  // The corner offsets of each width class of strips (by plane_blocks) of the classifier's
  // compiled cascade, which the pool belongs to.
  std::map<std::size_t, CornerOffsets> offsets;

  // The bytes the buffers hold (their capacities).
  std::size_t bytes() const;
};

// The idle buffer sets of one classifier (core/buffer_pool.hpp): at most four, holding at most
// 256 MiB together.
using BufferPool = BoundedPool<ScanBuffers, 4, std::size_t{256} << 20>;
using PooledBuffers = PooledSet<BufferPool>;

}  // namespace lumiscope::fast
