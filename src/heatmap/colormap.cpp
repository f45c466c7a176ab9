#include "heatmap/colormap.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/fatal.hpp"
#include "base/saturate.hpp"

namespace lumiscope {
namespace {

// Truncates toward zero and keeps the low 8 bits. Saturating first keeps the conversion defined
// for values that do not fit an integer (and for NaN, which becomes 0).
std::uint8_t truncate_byte(double value) {
  return static_cast<std::uint8_t>(
      static_cast<std::uint64_t>(saturating_cast<std::int64_t>(value)));
}

}  // namespace

std::vector<std::uint8_t> LinearSegmentedColormap::interpolate_color(
    const std::vector<ControlPoint> &points, std::size_t size) {
  std::vector<std::uint8_t> out;
  if (!points.empty()) {
    const double cell = 1.0 / static_cast<double>(size);
    const double scale = static_cast<double>(size) + -1.0;
    double left = 0.0;  // the previous point's y1
    for (std::size_t k = 0; k < points.size(); ++k) {
      const ControlPoint &point = points[k];
      const std::size_t end = saturating_cast<std::size_t>(point.x / cell);
      if (k == 0) {
        out.insert(out.end(), end, truncate_byte(point.y1 * scale));
      } else if (end > out.size()) {
        // A position that does not move past the output (same cell, or out of order) adds
        // nothing; otherwise the segment ends on the point's own y0 at t = 1.
        const std::size_t count = end - out.size();
        const double steps = static_cast<double>(count);
        out.reserve(end);
        for (std::size_t i = 1; i <= count; ++i) {
          const double t = static_cast<double>(i) / steps;
          const double towards = point.y0 * t;
          const double from = (1.0 - t) * left;
          out.push_back(truncate_byte((towards + from) * scale));
        }
      }
      left = point.y1;
    }
  }
  if (out.size() < size) {
    if (out.empty()) {
      fatal("colour channel yields no value: no control point lies beyond the first of " +
            std::to_string(size) + " cells");
    }
    out.resize(size, out.back());
  }
  return out;
}

Lut LinearSegmentedColormap::generate_lut(std::size_t size) const {
  const std::vector<std::uint8_t> r = interpolate_color(red, size);
  const std::vector<std::uint8_t> g = interpolate_color(green, size);
  const std::vector<std::uint8_t> b = interpolate_color(blue, size);
  Lut table;
  table.reserve(size);
  for (std::size_t i = 0; i < size; ++i) table.push_back(Rgb{r[i], g[i], b[i]});
  return table;
}

Lut ListedColormap::get_lut(std::size_t /*size*/) const {
  Lut table;
  table.reserve(lut.size());
  for (const std::array<double, 3> &color : lut) {
    table.push_back(Rgb{truncate_byte(color[0] * 256.0), truncate_byte(color[1] * 256.0),
                        truncate_byte(color[2] * 256.0)});
  }
  return table;
}

}  // namespace lumiscope
