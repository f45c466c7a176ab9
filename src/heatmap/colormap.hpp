// Colour maps: a colour scale described in floating point, turned into a lookup table of 8-bit
// RGB colours indexed by grey level. Two descriptions exist: per-channel control points with
// linear interpolation between them, and an explicit list of colours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumiscope {

// One lookup-table entry: red, green, blue, 3 bytes with no padding.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  bool operator==(const Rgb &) const = default;
};
static_assert(sizeof(Rgb) == 3, "a lookup-table entry is 3 packed bytes");

// A table of colours; entry i is the colour of grey level i.
using Lut = std::vector<Rgb>;

// Something that can produce a lookup table.
class Colormap {
 public:
  virtual ~Colormap() = default;

  // A new table. How `size` is used depends on the kind of map.
  virtual Lut get_lut(std::size_t size) const = 0;
};

// One position on a channel's scale. `y0` is the value reached from below, `y1` the value the
// scale leaves with upwards; they differ at a jump.
struct ControlPoint {
  double x = 0.0;
  double y0 = 0.0;
  double y1 = 0.0;
};

// Per channel, control points sorted by non-decreasing x; the value is interpolated linearly
// between consecutive points. The three channels are independent lists.
class LinearSegmentedColormap : public Colormap {
 public:
  LinearSegmentedColormap() = default;
  LinearSegmentedColormap(std::vector<ControlPoint> red_points,
                          std::vector<ControlPoint> green_points,
                          std::vector<ControlPoint> blue_points)
      : red(std::move(red_points)), green(std::move(green_points)), blue(std::move(blue_points)) {}

  // Exactly `size` entries.
  Lut get_lut(std::size_t size) const override { return generate_lut(size); }

  // The table of `size` entries built from the three channels.
  Lut generate_lut(std::size_t size) const;

  // One channel's bytes for a table of `size` entries: at least `size` of them (more only when a
  // point lies beyond x = 1). Fatal when `size` > 0 and the points yield no byte at all.
  static std::vector<std::uint8_t> interpolate_color(const std::vector<ControlPoint> &points,
                                                     std::size_t size);

  std::vector<ControlPoint> red;
  std::vector<ControlPoint> green;
  std::vector<ControlPoint> blue;
};

// An explicit list of colours, channel values in [0, 1), one table entry per colour.
class ListedColormap : public Colormap {
 public:
  ListedColormap() = default;
  explicit ListedColormap(std::vector<std::array<double, 3>> colors) : lut(std::move(colors)) {}

  // One entry per colour of `lut`, in order; `size` is not used. A channel value v becomes the
  // byte floor(256 * v).
  Lut get_lut(std::size_t size) const override;

  // The colours (red, green, blue) as floating point, not the byte table.
  std::vector<std::array<double, 3>> lut;
};

}  // namespace lumiscope
