#include "port_bound.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sweepview/scan_detail.hpp"

namespace lumiscope::bench {
namespace {

// Loads and stores of one weak classifier of a run for one group, half group or pair of groups
// (with 16-bit planes), counted in the window kernel (src/sweepview/fast/hwy/window_runs.inl;
// the compiled loops issue the same vector operations on every target with vectors of a size
// known when compiling, and a few scalar spills besides); a pair loads its 32-bit integral
// entries twice, and adds to each plane block once; every group stores its mask once (16-bit
// lanes):
// - shaped run of N corners: N integral loads (per group, or once with the 16-bit integral entries
//   of short values), N read-modify-writes of the planes (a load and a store each), the
//   multiplier broadcast twice and the threshold once (loads), the mask stored; the offsets read
//   two at a time and the slot (scalar loads);
// - exact run of N corners: as many integral loads and plane updates, N coefficient broadcasts
//   (loads) and the threshold, the mask stored; N offsets and the slot;
// - general run (more corners, or the float64 form): as the exact run, with the coefficients
//   broadcast again for the drawing, or four integral loads and a weight per rectangle;
// - the stage sum, per weak classifier: its mask (a 64-bit load per float64 vector: one for a
//   half group, two for a group, four for a pair) and its two leaf values (vector loads).
struct Mix {
  double vector_loads, scalar_loads, vector_stores;
};

enum Role { kHalf, kWhole, kPair };

Mix run_mix(const CompiledCascade &compiled, const CompiledCascade::Run &run, Role role,
            bool short_planes) {
  const double n = run.corner_count;
  const double groups = role == kPair ? 2 : 1;
  const double stage_sum = 2 + (role == kHalf ? 1 : role == kWhole ? 2 : 4);
  if (run.shape != 0) {
    const double loads = run.short_value && short_planes ? n : groups * n;
    return {loads + n + 3 + stage_sum, (n + 1) / 2 + 1, n + 1};
  }
  if (run.exact && run.corner_count <= 12 && run.corner_count > 0)
    return {groups * n + 2 * n + 1 + stage_sum, n + 1, n + 1};
  if (run.exact) return {groups * n + 3 * n + 1 + stage_sum, 2 * n + 1, n + 1};
  const CompiledCascade::Weak &weak = compiled.weaks()[compiled.order()[run.first]];
  const double rects = weak.rect_count;
  return {groups * (5 * rects + 1) + 2 * n + stage_sum, groups * 4 * rects + n + 1, n + 1};
}

}  // namespace

std::vector<PortCount> count_ports(const Classifier &classifier, const RgbImage &frame,
                                   std::uint32_t min_face_factor,
                                   const std::vector<unsigned> &group_lanes) {
  const HaarClassifier &cascade = classifier.cascade();
  const CompiledCascade &compiled = classifier.compiled();
  const std::size_t stage_count = compiled.stages().size();
  struct Count {
    PortCount count;
    bool pairs;               // 16-bit planes: groups of eight only
    std::vector<Mix> mix[3];  // per role and stage: one evaluation's memory operations
  };
  std::vector<Count> counts;
  std::vector<std::uint64_t> general_weaks(stage_count, 0);
  for (std::size_t s = 0; s < stage_count; ++s) {
    const CompiledCascade::Stage &stage = compiled.stages()[s];
    for (std::uint32_t r = 0; r < stage.run_count; ++r) {
      const CompiledCascade::Run &run = compiled.runs()[stage.first_run + r];
      if (run.shape == 0 && (!run.exact || run.corner_count > 12)) general_weaks[s] += run.count;
    }
  }
  for (const unsigned lanes : group_lanes) {
    Count c;
    c.count.group_lanes = lanes;
    c.pairs = lanes == 8 && compiled.short_planes();
    for (const Role role : {kHalf, kWhole, kPair}) {
      c.mix[role].assign(stage_count, Mix{0, 0, 0});
      for (std::size_t s = 0; s < stage_count; ++s) {
        const CompiledCascade::Stage &stage = compiled.stages()[s];
        for (std::uint32_t r = 0; r < stage.run_count; ++r) {
          const CompiledCascade::Run &run = compiled.runs()[stage.first_run + r];
          const Mix mix = run_mix(compiled, run, role, c.pairs);
          c.mix[role][s].vector_loads += run.count * mix.vector_loads;
          c.mix[role][s].scalar_loads += run.count * mix.scalar_loads;
          c.mix[role][s].vector_stores += run.count * mix.vector_stores;
        }
      }
    }
    counts.push_back(std::move(c));
  }
  // One evaluation of stage s by a group, half group or pair with `live` live lanes.
  const auto add_stage = [&](Count &c, std::size_t s, Role role, unsigned live) {
    const std::uint32_t weaks = compiled.stages()[s].weak_count;
    const Mix &mix = c.mix[role][s];
    const std::uint64_t groups = role == kPair ? 2 : 1;
    const unsigned lanes = role == kHalf ? c.count.group_lanes / 2
                                         : c.count.group_lanes * static_cast<unsigned>(groups);
    c.count.vector_loads += mix.vector_loads;
    c.count.scalar_loads += mix.scalar_loads;
    c.count.vector_stores += mix.vector_stores;
    c.count.group_weaks += weaks * groups;
    if (role != kHalf) c.count.whole_weaks += weaks * groups;
    c.count.lane_weaks += std::uint64_t{weaks} * lanes;
    c.count.live_weaks += std::uint64_t{weaks} * live;
    c.count.general_weaks += general_weaks[s] * groups;
  };
  const GreyImage grey = to_grey(frame);
  std::vector<std::uint32_t> depth;  // per window of a row: the stages it is evaluated on
  for (const scan_detail::Pass &p :
       scan_detail::scan_passes(frame.width, frame.height, cascade.width, min_face_factor)) {
    const scan_detail::PassGeometry &g = p.geometry;
    if (g.width <= cascade.width || g.height <= cascade.height) continue;
    const IntegralImage integral =
        HaarClassifier::integral_image(resize_catmull_rom(grey, g.width, g.height));
    const std::size_t columns = g.width - cascade.width, rows = g.height - cascade.height;
    depth.resize(columns);
    for (std::size_t y = 0; y < rows; ++y) {
      for (std::size_t x = 0; x < columns; ++x) {
        std::uint32_t reached = 0;
        for (const HaarClassifierStage &stage : cascade.stages) {
          ++reached;
          double sum = 0.0;
          for (const HaarClassifierStageClassifier &weak : stage.weak_classifiers) {
            const double value = weak.feature.compute_feature(integral, x, y);
            sum += value < weak.threshold ? weak.leaf_values[0] : weak.leaf_values[1];
          }
          if (stage.treshold > sum) break;
        }
        depth[x] = reached;
      }
      for (Count &c : counts) {
        // The kernel's groups: with 16-bit planes in pairs while both have live lanes; a whole
        // group while live lanes are in both halves, then the half that has them.
        const unsigned group = c.count.group_lanes, half = group / 2;
        const unsigned group_mask = (1u << group) - 1, half_mask = (1u << half) - 1;
        const std::size_t step = c.pairs ? 2 * group : group;
        for (std::size_t x = 0; x < columns; x += step) {
          const unsigned lanes = static_cast<unsigned>(std::min<std::size_t>(step, columns - x));
          const auto live_at = [&](std::size_t s) {
            unsigned live = 0;
            for (unsigned l = 0; l < lanes; ++l) live |= (depth[x + l] > s ? 1u : 0u) << l;
            return live;
          };
          std::size_t s = 0;
          unsigned live = live_at(0);
          if (c.pairs) {
            for (; s < stage_count && (live & group_mask) != 0 && (live >> group) != 0; ++s) {
              add_stage(c, s, kPair, static_cast<unsigned>(__builtin_popcount(live)));
              live = live_at(s + 1);
            }
          }
          const unsigned h = (live & group_mask) != 0 ? 0 : group;
          for (; s < stage_count && ((live >> h) & half_mask) != 0 &&
                 ((live >> h >> half) & half_mask) != 0;
               ++s) {
            add_stage(c, s, kWhole, static_cast<unsigned>(__builtin_popcount(live)));
            live = live_at(s + 1);
          }
          for (; s < stage_count && live != 0; ++s) {
            add_stage(c, s, kHalf, static_cast<unsigned>(__builtin_popcount(live)));
            live = live_at(s + 1);
          }
        }
      }
    }
  }
  std::vector<PortCount> result;
  for (const Count &c : counts) result.push_back(c.count);
  return result;
}

Ports this_core() {
  std::FILE *info = std::fopen("/proc/cpuinfo", "r");
  int family = 0, model = 0;
  bool amd = false;
  if (info != nullptr) {
    char line[512];
    while (std::fgets(line, sizeof line, info) != nullptr) {
      if (std::strncmp(line, "vendor_id", 9) == 0)
        amd = std::strstr(line, "AuthenticAMD") != nullptr;
      if (std::strncmp(line, "cpu family", 10) == 0)
        std::sscanf(std::strchr(line, ':') + 1, "%d", &family);
      if (std::strncmp(line, "model\t", 6) == 0) {
        std::sscanf(std::strchr(line, ':') + 1, "%d", &model);
        break;
      }
    }
    std::fclose(info);
  }
  if (!amd) return {};
  // Zen 3: three memory operations a cycle (at most two stores), of which two vector loads and
  // one vector store, of any width. Zen 2: two loads and a store, 256 bits wide. Zen 1: the same
  // ports 128 bits wide, so that a 256-bit operation takes two.
  if (family == 0x19 && model < 0x10) return {"Zen 3", 2, 1, 3, 1};
  if (family == 0x19) return {"Zen 3/4", 2, 1, 3, 1};
  if (family == 0x17 && model >= 0x30) return {"Zen 2", 2, 1, 3, 1};
  if (family == 0x17) return {"Zen 1", 2, 1, 2, 2};
  return {};
}

double bound_cycles(const PortCount &count, const Ports &ports) {
  // A Zen 1 core splits 256-bit operations only: those of whole groups (and pairs) of eight lanes.
  const double wide = count.group_lanes < 8 || count.group_weaks == 0
                          ? 0
                          : static_cast<double>(count.whole_weaks) / count.group_weaks;
  const double weight = 1 + (ports.vector_op_weight - 1) * wide;
  const double vector_loads = count.vector_loads * weight,
               vector_stores = count.vector_stores * weight;
  return std::max({vector_loads / ports.vector_loads, vector_stores / ports.vector_stores,
                   (vector_loads + count.scalar_loads + vector_stores) / ports.memory_ops});
}

double cycles_per_ns() {
  // Dependent additions take one cycle each; the loop's own instructions run beside them.
  constexpr std::uint64_t kRounds = std::uint64_t{1} << 24;
  double best = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint64_t x = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kRounds; ++i) {
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(kRounds * 8) / ns);
  }
  return best;
}

}  // namespace lumiscope::bench
