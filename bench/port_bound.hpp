// The bound that a core's load and store ports set on the window kernel, per live window x weak
// classifier evaluation, from the kernel's instruction mix: how many loads and stores each weak
// classifier of each run of the compiled cascade costs a group of windows, how often the groups
// of a scan evaluate each stage (a whole group, half of one, or a pair), and how many of each kind
// the core issues per cycle. The kernel's groups are as many windows as its target's vectors have
// 32-bit lanes (8 on AVX2, 4 on SSE4 and NEON), so the bound is counted per target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "sweepview/fast/fast_scan.hpp"

namespace lumiscope::bench {

// Memory operations the kernel's loops issue, summed over the group x weak classifier
// evaluations of a scan.
struct PortCount {
  unsigned group_lanes = 8;  // windows in a group: 8 (256-bit vectors) or 4 (128-bit)
  double vector_loads = 0, scalar_loads = 0, vector_stores = 0;
  std::uint64_t group_weaks = 0;    // group x weak classifier evaluations
  std::uint64_t whole_weaks = 0;    // of them, on a whole group (a pair counts two)
  std::uint64_t lane_weaks = 0;     // lanes evaluated
  std::uint64_t live_weaks = 0;     // live window x weak classifier evaluations
  std::uint64_t general_weaks = 0;  // group x weak evaluations outside the shaped and exact runs
};

// The memory operations of the fast scan of `frame` at min_face_factor, for each group size of
// `group_lanes` (8 or 4): every window's depth (stages it reaches) taken from the straightforward
// arithmetic, its groups evaluated as the kernel does (with 16-bit planes, which only groups of
// eight use, pairs of groups while both have live lanes; a whole group while live lanes are in
// both halves, then the half that has them).
std::vector<PortCount> count_ports(const Classifier &classifier, const RgbImage &frame,
                                   std::uint32_t min_face_factor,
                                   const std::vector<unsigned> &group_lanes);

// What the core issues per cycle.
struct Ports {
  std::string name;
  double vector_loads = 0, vector_stores = 0, memory_ops = 0;  // per cycle
  double vector_op_weight = 1;  // a 256-bit operation counts this many times (Zen 1: 2)
};

// The ports of the processor this runs on, by its family (AMD Zen 1 to 3); empty name when
// unknown.
Ports this_core();

// The fewest cycles the ports allow for `count`: the largest of vector loads / their ports,
// vector stores / theirs, and all memory operations / the address units.
double bound_cycles(const PortCount &count, const Ports &ports);

// This core's clock, in cycles per nanosecond, from a chain of dependent additions.
double cycles_per_ns();

}  // namespace lumiscope::bench
