// Detector mode's fast form: per level, the cascade's corners compiled to offsets in the level's
// tables, the windows of a row evaluated by a kernel (portable: one at a time; AVX2 and Highway: a
// vector of windows at a time), the rows of all levels cut into tasks for the threads, and the
// drawing made through difference arrays. It gives the straightforward form's bytes
// (tests/detector_fast_test.cpp).
//
// Layout. A level's tables are (width + 1) x (height + 1) entries, row by row. At step 2 each row
// holds its even columns first and then its odd ones, so that the windows 0, 2, 4, ... of a row
// read adjacent entries: a window's first entry is then row * stride + x / 2, at step 1
// row * stride + x, and a corner (u, v) of the model window is at a fixed offset from it either
// way (Layout::offset). The drawing's difference array of a level has the same layout.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/kernels.hpp"
#include "detector/detector.hpp"

namespace lumiscope::detector::fast {

struct Layout {
  std::int32_t stride = 0;  // entries per row: the level's width + 1
  bool split = false;       // even columns first (step 2)
  // Where column u of a row is.
  std::int32_t position(std::int32_t u) const {
    return split ? ((u & 1) ? (stride + 1) / 2 + (u >> 1) : u >> 1) : u;
  }
  // The offset of corner (u, v) from a window's first entry (u, v from the window's corner).
  std::int32_t offset(std::int32_t u, std::int32_t v) const { return v * stride + position(u); }
};

// One entry of a feature's drawing: `value` added at `offset` from the window's first entry of
// the level's difference array (the four corners of each rectangle, equal corners merged).
struct DrawCorner {
  std::int32_t offset = 0;
  std::uint32_t value = 0;
};

// A feature's corners in model coordinates, before a level's layout places them: the corners
// its rectangle sums read, and its drawing (drawn_rect's edges, equal corners merged). They
// depend on the cascade alone: made once, they serve every scan and every frame size.
struct Corner {
  std::int32_t u = 0, v = 0;
};
struct DrawnCorner {
  Corner at;
  std::uint32_t value = 0;
};
struct CascadeShapes {
  std::vector<std::array<Corner, 12>> sums;  // rectangle r's corners at 4 r .. 4 r + 3
  std::vector<DrawnCorner> draws;
  std::vector<std::uint32_t> first_draw;  // per feature, and one past the last
};
CascadeShapes cascade_shapes(const Cascade &cascade);

struct CompiledFeature {
  const std::uint32_t *table = nullptr;  // the level's sum or tilted table
  std::int32_t corners[3][4] = {};
  float weights[3] = {};
  bool third = false;  // weights[2] != 0: the third rectangle is summed
  std::uint32_t first_draw = 0, draw_count = 0;
};

// A level ready for its windows: tables, layout, compiled features.
struct CompiledLevel {
  const Cascade *cascade = nullptr;
  Level level;
  Layout layout;
  const std::uint32_t *sum = nullptr, *squares = nullptr;
  std::int32_t norm[4] = {};  // the normalisation rectangle's corners
  double area = 0;
  std::vector<CompiledFeature> features;
  std::vector<DrawCorner> draws;
  std::vector<std::uint32_t> weak_before;  // trees of the stages before stage s, s <= stages
};

// A level's compiled form over its integral tables `ii` (in the level's layout); its drawing's
// corners only when `drawing` (compiled_level.cpp).
void compile_level(const Cascade &cascade, const CascadeShapes &shapes, const Level &level,
                   const Integrals &ii, bool drawing, CompiledLevel &out);
// Rearranges each of the `rows` rows of a table into the split layout, through `row`.
void split_rows(std::vector<std::uint32_t> &table, const Layout &layout, int rows,
                std::vector<std::uint32_t> &row);

// What the windows of a task's rows leave. The grids are the level's (cells row by row); the
// drawing, when not null, is a difference array in the level's layout whose entry 0 is column 0
// of level row `first_row`.
struct RowSink {
  std::uint32_t *stages = nullptr;
  double *scores = nullptr;
  std::uint32_t *weak = nullptr;
  std::vector<std::uint32_t> accepted;  // cells of accepted windows, in any order
  std::uint32_t *drawing = nullptr;
  int first_row = 0;
  std::uint32_t first_drawn = 0, drawn_end = 0;
  // Called before each row with the windows evaluated so far by this sink; false stops the rows.
  bool (*row)(void *context, std::uint64_t evaluated) = nullptr;
  void *context = nullptr;
  std::uint64_t evaluated = 0;

  bool draws(std::uint32_t stage) const {
    return drawing && stage >= first_drawn && stage < drawn_end;
  }
  void draw(const CompiledLevel &level, int feature, std::int32_t base) const {
    const CompiledFeature &f = level.features[feature];
    const DrawCorner *c = level.draws.data() + f.first_draw;
    const std::uint32_t count = f.draw_count;
    std::uint32_t *const d = drawing + base;
    for (std::uint32_t k = 0; k < count; ++k) d[c[k].offset] += c[k].value;
  }
};

// The windows of rows y_begin, y_begin + step, ... below y_end of a level, in OpenCV's order
// along each row (a window after one the first stage rejects is stepped over). Returns false when
// sink.row stopped it.
// The kernels are entries of the one kernel table (core/kernels.hpp: detector_rows_for chooses):
// evaluate_rows (portable, rows_portable.cpp) and highway::evaluate_rows (hwy/windows.cpp).
using RowsKernel = lumiscope::fast::DetectorRows;
namespace highway {
// The Highway kernel (detector/hwy/windows.cpp) evaluates a cascade whose trees' nodes point only
// forward, at most kMaxNodes nodes each, with tables small enough for 32-bit offsets
// (highway::handles).
inline constexpr std::uint32_t kMaxNodes = 32;
}  // namespace highway

// A level's images, tables and compiled features, and the frame entries its drawing folds to.
struct PreparedLevel {
  Plane image;
  ResizeScratch scratch;
  Integrals ii;
  std::vector<std::uint32_t> row;
  CompiledLevel compiled;
  RowsKernel kernel = nullptr;
  std::vector<std::uint32_t> frame_columns;  // per layout position: the frame column, clamped
  std::vector<std::size_t> frame_rows;       // per level row: the frame row, clamped
};

// What a scan allocates besides its results, kept in the handle's pool (detector.hpp:
// BufferPool) for the next scans, each set taken by one scan at a time.
struct ScanBuffers {
  std::vector<PreparedLevel> prepared;
  std::vector<std::vector<std::uint32_t>> drawings;
  std::vector<std::uint32_t> frame;

  std::size_t bytes() const {
    std::size_t n = frame.capacity() * sizeof(std::uint32_t);
    for (const auto &d : drawings) n += d.capacity() * sizeof(std::uint32_t);
    for (const PreparedLevel &p : prepared) {
      n += p.image.pixels.capacity() +
           (p.ii.sum.capacity() + p.ii.squares.capacity() + p.ii.tilted.capacity()) *
               sizeof(std::uint32_t);
    }
    return n;
  }
};

// Entries of padding after each table and difference array: a group of eight windows reads and
// writes that far beyond the last window's entries.
inline constexpr std::size_t kPadding = 16;

// Two-dimensional running sums of a (width + 1) x (height + 1) difference array (the last row and
// column are not read) into width x height values, wrapping.
template <class T>
void running_sums(const T *cells, int width, int height, T *out) {
  std::vector<T> above(width, T{0});
  const std::size_t stride = std::size_t(width) + 1;
  for (int y = 0; y < height; ++y) {
    T run{0};
    for (int x = 0; x < width; ++x) {
      run += cells[y * stride + x];
      above[x] += run;
      out[std::size_t(y) * width + x] = above[x];
    }
  }
}

// A weight as the drawing adds it: truncated toward zero, saturated to 32 bits.
inline std::uint32_t drawn_weight(float w) {
  if (!(std::abs(w) < 2147483647.0f)) return w > 0 ? 0x7fffffffu : (w < 0 ? 0x80000000u : 0u);
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(w));
}

// The work view of a scan's records: each evaluated window's trees over its clipped rectangle.
std::vector<std::uint64_t> work_view(const Scan &scan, int width, int height);

// scan_detail::normalise of a drawing of width x height (extremes max and min), through the levels
// kernels of `simd` at most, on up to `threads` threads.
GreyImage drawing_levels(const std::vector<std::int32_t> &drawing, std::uint32_t width,
                         std::uint32_t height, std::int32_t max, std::int32_t min, unsigned threads,
                         SimdLevel simd = SimdLevel::Vector);

// The fast form of scan_views.
Views scan_views(const Cascade &cascade, const engines::FrameView &frame,
                 const ScanOptions &options, const ViewRequest &request);

}  // namespace lumiscope::detector::fast
