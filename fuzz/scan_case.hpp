// The scan fuzz target's input, decoded from arbitrary bytes into a small frame, a small cascade
// and the arguments of a scan. Shared by the fuzz target (fuzz/scan_fuzz.cpp) and the replay of
// its saved inputs (tests/fuzz_regression_test.cpp), so that both decode an input the same way;
// fuzz/scan_budget.hpp says which cases are worth a run and fuzz/scan_checks.hpp how one must end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "sweepview/cascade.hpp"

namespace lumiscope::fuzzing {

// Reads the input front to back; past its end every read gives zeros.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Little-endian; the reads are sequenced, so that every compiler decodes the same case.
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u16()) << 16;
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | static_cast<std::uint64_t>(u32()) << 32;
  }

  // Mostly the magnitudes that feature values and leaf values have, sometimes the extremes.
  double number() {
    static constexpr double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         0.0,
                                         -0.0,
                                         std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::lowest(),
                                         std::numeric_limits<double>::denorm_min()};
    switch (byte() % 8) {
      case 0:
      case 1:
      case 2:
        return static_cast<std::int8_t>(byte()) / 4.0;
      case 3:
        return special[byte() % std::size(special)];
      case 4:
        return std::bit_cast<double>(u64());
      default:
        return static_cast<std::int16_t>(u16());
    }
  }

  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct ScanCase {
  HaarClassifier cascade;
  RgbImage frame;
  // The C export's arguments: the frame size (its low 32 bits are the frame's), the readable
  // length (possibly one byte short) and the factor (the scanner gets its low 32 bits).
  std::uint64_t width_argument = 0;
  std::uint64_t height_argument = 0;
  std::uint64_t length = 0;
  std::uint64_t min_face_factor = 0;

  std::uint32_t scanner_factor() const { return static_cast<std::uint32_t>(min_face_factor); }
  std::uint64_t frame_bytes() const { return frame.pixels.size(); }
};

inline HaarClassifierFeatureRect decode_rect(ByteReader &in, const HaarClassifier &c) {
  HaarClassifierFeatureRect r;
  const std::uint8_t how = in.byte();
  if (how & 0x80) {
    // Anywhere, usually reaching outside the model window.
    r.tl_x = in.byte();
    r.tl_y = in.byte();
    r.width = in.byte();
    r.height = in.byte();
  } else {
    r.tl_x = static_cast<std::uint8_t>(in.byte() % (c.width + 1));
    r.tl_y = static_cast<std::uint8_t>(in.byte() % (c.height + 1));
    r.width = static_cast<std::uint8_t>(in.byte() % (c.width - r.tl_x + 1));
    r.height = static_cast<std::uint8_t>(in.byte() % (c.height - r.tl_y + 1));
  }
  r.weight = (how & 0x40) ? static_cast<std::int16_t>(in.u16())
                          : static_cast<std::int16_t>(static_cast<std::int8_t>(in.byte()) % 4);
  return r;
}

inline HaarClassifier decode_cascade(ByteReader &in) {
  HaarClassifier c;
  c.width = in.byte();
  c.height = in.byte();
  c.stage_max_weak_count = in.byte();
  c.feature_max_cat_count = in.byte();
  const int stages = in.byte() % 5;
  for (int s = 0; s < stages; ++s) {
    HaarClassifierStage stage;
    stage.treshold = in.number();
    const int weak_count = in.byte() % 5;
    stage.max_weak_count = (in.byte() & 1) ? in.u64() : static_cast<std::size_t>(weak_count);
    for (int k = 0; k < weak_count; ++k) {
      HaarClassifierStageClassifier weak;
      weak.left = static_cast<float>(static_cast<std::int8_t>(in.byte()));
      weak.right = static_cast<float>(static_cast<std::int8_t>(in.byte()));
      const std::uint8_t feature_choice = in.byte();
      if ((feature_choice & 1) && !c.features.empty()) {
        weak.feature = c.features[(feature_choice >> 1) % c.features.size()];
      } else {
        const int rects = in.byte() % 4;
        for (int r = 0; r < rects; ++r) weak.feature.rects.push_back(decode_rect(in, c));
        c.features.push_back(weak.feature);
      }
      weak.threshold = in.number();
      static constexpr int leaf_counts[] = {2, 2, 2, 2, 2, 0, 1, 3};
      const int leaves = leaf_counts[in.byte() % 8];
      for (int l = 0; l < leaves; ++l) weak.leaf_values.push_back(in.number());
      stage.weak_classifiers.push_back(std::move(weak));
    }
    c.stages.push_back(std::move(stage));
  }
  // The child nodes of "stages" as write_cascade_xml lays them out: a line break before every
  // stage and one before the closing tag.
  c.stage_num = 2 * c.stages.size() + 1;
  return c;
}

inline ScanCase decode_scan_case(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  ScanCase sc;
  sc.cascade = decode_cascade(in);
  const std::uint32_t width = in.byte() % 41, height = in.byte() % 41;
  const std::uint8_t high = in.byte();
  sc.width_argument = width | (high & 1 ? (std::uint64_t{in.byte()} + 1) << 32 : 0);
  sc.height_argument = height | (high & 2 ? (std::uint64_t{in.byte()} + 1) << 32 : 0);
  const std::uint64_t factor = in.byte();
  switch (in.byte() % 4) {
    case 0:
      sc.min_face_factor = factor;
      break;
    case 1:
      sc.min_face_factor = (std::uint64_t{1} << 32) + factor;
      break;  // 2^32 + factor
    case 2:
      sc.min_face_factor = factor * 257;
      break;
    default:
      sc.min_face_factor = in.u32();
      break;
  }
  const std::uint64_t frame_bytes = std::uint64_t{width} * height * 3;
  switch (in.byte() % 4) {
    case 0:
      sc.length = frame_bytes;
      break;
    case 1:
      sc.length = frame_bytes == 0 ? 0 : frame_bytes - 1;
      break;
    default:
      sc.length = frame_bytes + in.byte();
      break;
  }
  // The rest of the input, repeated, is the frame's pixels.
  sc.frame = RgbImage{width, height, std::vector<std::uint8_t>(frame_bytes, 0)};
  const std::span<const std::uint8_t> pixels = in.rest();
  if (!pixels.empty()) {
    for (std::size_t i = 0; i < frame_bytes; ++i) sc.frame.pixels[i] = pixels[i % pixels.size()];
  }
  return sc;
}

}  // namespace lumiscope::fuzzing
