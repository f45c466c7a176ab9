/*
 * Renders the four built-in colour maps into 8-bit RGB tables and gives each Heatmap a copy of
 * one. build_lut turns a selector into a description, either control points or a fixed colour
 * list, and asks it for its table. cached_lut keeps the four tables in one array shared by the
 * process, so later constructions only copy. Its order has to follow the ColorMaps values, which
 * serve as the index.
 */
#include <array>
#include <source_location>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "heatmap/builtin_data.hpp"
#include "heatmap/heatmap.hpp"

namespace lumiscope {
namespace {

constexpr std::size_t kLutSize = 256;

// Black to white in every channel.
LinearSegmentedColormap binary() {
  // Entry j is (j + 1) / 256 * 255, truncated, which gives j: entry 0 computes 0.996 and becomes
  // 0, entry 255 computes exactly 255.
  const std::vector<ControlPoint> ramp = {{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}};
  return LinearSegmentedColormap(ramp, ramp, ramp);
}

// Twenty-one positions in steps of 0.05, the same positions in every channel and no jumps.
LinearSegmentedColormap nipy_spectral() {
  struct Stop {
    double x, red, green, blue;
  };
  static constexpr Stop stops[] = {
      {0.0, 0.0, 0.0, 0.0},     {0.05, 0.4667, 0.0, 0.5333}, {0.1, 0.5333, 0.0, 0.6},
      {0.15, 0.0, 0.0, 0.6667}, {0.2, 0.0, 0.0, 0.8667},     {0.25, 0.0, 0.4667, 0.8667},
      {0.3, 0.0, 0.6, 0.8667},  {0.35, 0.0, 0.6667, 0.6667}, {0.4, 0.0, 0.6667, 0.5333},
      {0.45, 0.0, 0.6, 0.0},    {0.5, 0.0, 0.7333, 0.0},     {0.55, 0.0, 0.8667, 0.0},
      {0.6, 0.0, 1.0, 0.0},     {0.65, 0.7333, 1.0, 0.0},    {0.7, 0.9333, 0.9333, 0.0},
      {0.75, 1.0, 0.8, 0.0},    {0.8, 1.0, 0.6, 0.0},        {0.85, 1.0, 0.0, 0.0},
      {0.9, 0.8667, 0.0, 0.0},  {0.95, 0.8, 0.0, 0.0},       {1.0, 0.8, 0.8, 0.8},
  };
  LinearSegmentedColormap map;
  for (const Stop &s : stops) {
    // y0 and y1 are equal, so the scale has no jump. With 256 cells the stop at 0.05 ends at entry
    // 12 (12.8 truncated), whose red is 0.4667 * 255, so 119.
    map.red.push_back({s.x, s.red, s.red});
    map.green.push_back({s.x, s.green, s.green});
    map.blue.push_back({s.x, s.blue, s.blue});
  }
  return map;
}

ListedColormap listed(const ListedColors &colors) {
  return ListedColormap(std::vector<std::array<double, 3>>(colors.begin(), colors.end()));
}

// Only a cast can make a selector outside the four maps.
[[noreturn]] void invalid_selector(ColorMaps m,
                                   std::source_location where = std::source_location::current()) {
  fatal("invalid colour map selector " + std::to_string(static_cast<unsigned>(m)), where);
}

Lut build_lut(ColorMaps m) {
  switch (m) {
    case ColorMaps::Binary:
      return binary().get_lut(kLutSize);
    case ColorMaps::NipySpectral:
      return nipy_spectral().get_lut(kLutSize);
    case ColorMaps::Viridis:
      return listed(viridis_data).get_lut(kLutSize);
    case ColorMaps::Plasma:
      return listed(plasma_data).get_lut(kLutSize);
  }
  invalid_selector(m);
}

// The tables are computed once, on first use (thread-safe static initialisation), and copied
// into every Heatmap.
const Lut &cached_lut(ColorMaps m) {
  static const std::array<Lut, 4> tables = {
      build_lut(ColorMaps::Binary), build_lut(ColorMaps::NipySpectral),
      build_lut(ColorMaps::Viridis), build_lut(ColorMaps::Plasma)};
  const auto index = static_cast<std::size_t>(m);
  // The selector is checked before it indexes the array, since a cast can give it a value above 3.
  if (index >= tables.size()) invalid_selector(m);
  return tables[index];
}

}  // namespace

Heatmap::Heatmap(ColorMaps m) : lut(cached_lut(m)) {}

}  // namespace lumiscope
