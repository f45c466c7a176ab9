// Detector mode's straightforward pieces: grey conversion, resize, integral images, the scale
// sequence and the mapping back to the frame.
#include "detector/detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lumiscope::detector {

// --- Images ---------------------------------------------------------------------------------

Plane grey_bt601(const engines::FrameView &frame) {
  Plane out{static_cast<int>(frame.width), static_cast<int>(frame.height), {}};
  const std::size_t n = std::size_t(frame.width) * frame.height;
  out.pixels.resize(n);
  grey_bt601(frame.rgb, n, out.pixels.data());
  return out;
}

void grey_bt601(const std::uint8_t *rgb, std::size_t count, std::uint8_t *out) {
  for (std::size_t i = 0; i < count; ++i, rgb += 3) {
    // The coefficients add up to 32768, so white gives exactly 255 and no clamp is needed. Pure
    // red gives (9798 * 255 + 16384) >> 15 = 76.
    out[i] = static_cast<std::uint8_t>(
        (9798u * rgb[0] + 19235u * rgb[1] + 3735u * rgb[2] + 16384u) >> 15);
  }
}

namespace {

// The taps of one axis of the bit-exact bilinear filter: for destination d < low, the first
// source sample; from high on, the last; between, offset[d] and offset[d] + 1 weighted
// 256 - frac[d] and frac[d] (eighths of... 1/256 units).
struct Taps {
  std::vector<int> offset;
  std::vector<std::uint32_t> frac;
  int low = 0, high = 0;
};

// Maps destination pixel centres back to the source. From 4 samples to 8, d = 0 falls at -0.25, so
// low is 1; d = 1 falls at 0.25, giving offset 0 and frac 64; d = 7 falls at 3.25, on the last
// sample, so high is 7. A source of one sample sets low to dst, and everything reads that sample.
Taps taps(int src, int dst) {
  Taps t;
  t.offset.assign(dst, 0);
  t.frac.assign(dst, 0);
  t.high = dst;
  const double scale = 1.0 / (static_cast<double>(dst) / src);
  for (int d = 0; d < dst; ++d) {
    const double f = scale * (static_cast<double>(d) + 0.5) - 0.5;
    // floor is needed for negative positions: a plain cast would turn -0.25 into 0 and miss the
    // left edge.
    const int i = static_cast<int>(std::floor(f));
    if (i >= 0 && src > 1) {
      if (i < src - 1) {
        t.offset[d] = i;
        const double r = (f - i) * 256.0;
        // Rounding may give 256, which puts the whole weight on the second sample; the two weights
        // still add up to 256.
        t.frac[d] = r < 0 ? 0u : static_cast<std::uint32_t>(std::lrint(r));
      } else {
        t.offset[d] = src - 1;
        t.high = std::min(t.high, d);
      }
    } else {
      t.low = std::max(t.low, d + 1);
    }
  }
  return t;
}

// One source row filtered horizontally into `out`: 8.8 fixed point.
void horizontal(const Plane &src, int row, const Taps &tx, int width, std::uint32_t *out) {
  const std::uint8_t *s = src.pixels.data() + std::size_t(row) * src.width;
  for (int d = 0; d < width; ++d) {
    if (d < tx.low) {
      out[d] = std::uint32_t{s[0]} << 8;
    } else if (d < tx.high) {
      const int o = tx.offset[d];
      // In this range the offset is below the last sample, so s[o + 1] stays inside the row.
      out[d] = (256u - tx.frac[d]) * s[o] + tx.frac[d] * s[o + 1];
    } else {
      // Whenever this branch is reached, the last destination's offset is the last source sample,
      // because positions grow with d.
      out[d] = std::uint32_t{s[tx.offset[width - 1]]} << 8;
    }
  }
}

std::uint8_t saturate_u8(std::uint32_t v) { return static_cast<std::uint8_t>(std::min(v, 255u)); }

}  // namespace

Plane resize_linear_exact(const Plane &src, int width, int height) {
  Plane out;
  ResizeScratch scratch;
  resize_linear_exact(src, width, height, out, scratch);
  return out;
}

void resize_linear_exact(const Plane &src, int width, int height, Plane &out,
                         ResizeScratch &scratch) {
  out.width = width;
  out.height = height;
  // Returns before the filter and leaves the scratch untouched.
  if (width == src.width && height == src.height) {
    out.pixels = src.pixels;
    return;
  }
  out.pixels.resize(std::size_t(width) * height);
  const double sx = 1.0 / (static_cast<double>(width) / src.width);
  const double sy = 1.0 / (static_cast<double>(height) / src.height);
  // The tolerance is so tight that just 2.0 itself passes, which means the source size is exactly
  // twice the target. That keeps 2 * x + 1 and 2 * y + 1 inside the source. Both axes must
  // qualify; otherwise the general filter runs.
  const auto exactly_two = [](double s) {
    return std::lrint(s) == 2 && std::abs(s - 2.0) < 2.220446049250313e-16;
  };
  if (exactly_two(sx) && exactly_two(sy)) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t s = src.at(2 * x, 2 * y) + src.at(2 * x + 1, 2 * y) +
                                src.at(2 * x, 2 * y + 1) + src.at(2 * x + 1, 2 * y + 1);
        // Adding 2 before the shift rounds to nearest: 1, 2, 2, 2 sum to 7 and give 2.
        out.pixels[std::size_t(y) * width + x] = static_cast<std::uint8_t>((s + 2) >> 2);
      }
    }
    return;
  }
  const Taps tx = taps(src.width, width), ty = taps(src.height, height);
  // Two filtered source rows, kept while the next output rows read the same ones.
  scratch.rows.resize(2 * std::size_t(width));
  std::uint32_t *held[2] = {scratch.rows.data(), scratch.rows.data() + width};
  int held_row[2] = {-1, -1};
  // Returns the slot holding a filtered source row, filtering it only when neither slot has it.
  // Output rows must be processed from the top: source rows then never go back, so fetching offset
  // + 1 cannot evict the row just returned for offset. From 4 rows to 8, output rows 1 and 2 both
  // use source rows 0 and 1.
  const auto filtered = [&](int row) {
    for (int k = 0; k < 2; ++k) {
      if (held_row[k] == row) return held[k];
    }
    // Replace the one the following rows no longer need: the lower source row.
    const int k = held_row[0] < held_row[1] ? 0 : 1;
    horizontal(src, row, tx, width, held[k]);
    held_row[k] = row;
    return held[k];
  };
  for (int y = 0; y < height; ++y) {
    std::uint8_t *o = out.pixels.data() + std::size_t(y) * width;
    // Rows beyond the first or last source centre use a single source row, so only the 8 fraction
    // bits of the horizontal pass are rounded off.
    if (y < ty.low || y >= ty.high) {
      const std::uint32_t *h = filtered(y < ty.low ? 0 : src.height - 1);
      for (int x = 0; x < width; ++x) o[x] = saturate_u8((h[x] + 128u) >> 8);
      continue;
    }
    const std::uint32_t *h0 = filtered(ty.offset[y]);
    const std::uint32_t *h1 = filtered(ty.offset[y] + 1);
    // Both passes have weights adding up to 256, so the result carries 16 fraction bits. The
    // largest value, 255 * 65536 + 32768, fits in 32 bits.
    const std::uint32_t c1 = ty.frac[y], c0 = 256u - c1;
    for (int x = 0; x < width; ++x) o[x] = saturate_u8((c0 * h0[x] + c1 * h1[x] + 32768u) >> 16);
  }
}

Integrals integrals(const Plane &image, bool tilted) {
  Integrals ii;
  integrals(image, tilted, ii, 0);
  return ii;
}

// Row 0 and column 0 stay zero, so rectangles touching the image edge need no special case. The
// pixels 1 2 over 3 4 give 1 3 over 4 10 in the rest of the sum table.
void integrals(const Plane &image, bool tilted, Integrals &ii, std::size_t padding) {
  ii.width = image.width + 1;
  ii.height = image.height + 1;
  const std::size_t n = std::size_t(ii.width) * ii.height;
  ii.sum.assign(n + padding, 0);
  ii.squares.assign(n + padding, 0);
  for (int y = 0; y < image.height; ++y) {
    // Totals may wrap at 32 bits; a rectangle's corner difference is still exact while its true
    // sum fits in 32 bits.
    std::uint32_t row = 0, row_squares = 0;
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t v = image.at(x, y);
      row += v;
      row_squares += v * v;
      ii.sum[ii.index(x + 1, y + 1)] = ii.sum[ii.index(x + 1, y)] + row;
      ii.squares[ii.index(x + 1, y + 1)] = ii.squares[ii.index(x + 1, y)] + row_squares;
    }
  }
  // Clearing drops a table left by an earlier use of the same buffers, so an unrequested table is
  // empty and not stale.
  ii.tilted.clear();
  if (!tilted) return;
  // T(X, Y) = T(X - 1, Y - 1) + T(X + 1, Y - 1) - T(X, Y - 2) + I(X - 1, Y - 1) + I(X - 1, Y - 2),
  // over columns widened by the height on both sides, where the triangles hold no pixel.
  const int pad = ii.height + 1;
  // The margin is needed because column 0 reads its left neighbour, which is not zero in general:
  // T(-1, 3) already holds pixel (0, 0).
  const int wide = ii.width + 2 * pad;
  std::vector<std::uint32_t> prev2(wide, 0), prev1(wide, 0), cur(wide, 0);
  ii.tilted.assign(n + padding, 0);
  const auto pixel = [&](int x, int y) -> std::uint32_t {
    return x >= 0 && x < image.width && y >= 0 && y < image.height ? image.at(x, y) : 0u;
  };
  // Starts at 1 because row 0 holds no pixels; the zeroed buffers stand for rows 0 and -1.
  for (int Y = 1; Y < ii.height; ++Y) {
    for (int k = 0; k < wide; ++k) {
      const int X = k - pad;
      const std::uint32_t left = k > 0 ? prev1[k - 1] : 0u;
      const std::uint32_t right = k + 1 < wide ? prev1[k + 1] : 0u;
      cur[k] = left + right - prev2[k] + pixel(X - 1, Y - 1) + pixel(X - 1, Y - 2);
    }
    for (int X = 0; X < ii.width; ++X) ii.tilted[ii.index(X, Y)] = cur[X + pad];
    // Rotates the three rows without copying. The order matters: swapping prev1 with cur first
    // would put the new row into prev2. The buffer left in cur is fully overwritten next time.
    prev2.swap(prev1);
    prev1.swap(cur);
  }
}

Integrals level_integrals(const Plane &grey, const Level &level, bool tilted) {
  return integrals(resize_linear_exact(grey, level.width, level.height), tilted);
}

// --- Scales and rectangles -------------------------------------------------------------------

namespace {

// In the default rounding mode halves go to the even integer, so 2.5 gives 2.
int round_float(float v) { return static_cast<int>(std::lrintf(v)); }

Size window_of(const Cascade &c, float scale) {
  return {round_float(static_cast<float>(c.width) * scale),
          round_float(static_cast<float>(c.height) * scale)};
}

}  // namespace

std::vector<Level> levels(int frame_width, int frame_height, const Cascade &cascade,
                          double scale_factor, Size min_size, Size max_size) {
  std::vector<Level> out;
  // A zero in either dimension replaces both limits with the frame's.
  if (max_size.width == 0 || max_size.height == 0) max_size = {frame_width, frame_height};
  if (frame_height < cascade.height || frame_width < cascade.width) return out;
  std::vector<float> all, chosen;
  // The loop ends because factor grows, so scale_factor must be above 1. With a 24 x 24 model, a
  // 60 x 60 frame and factor 1.2, the sixth window rounds from 59.72 to 60 and fits; the seventh,
  // 71.66, ends the sequence.
  for (double factor = 1;; factor *= scale_factor) {
    // A window that cannot round into the frame ends the sequence before it is rounded (a huge
    // factor would not convert).
    if (!(cascade.width * factor <= frame_width + 1.0) ||
        !(cascade.height * factor <= frame_height + 1.0)) {
      break;
    }
    const int w = static_cast<int>(std::lrint(cascade.width * factor));
    const int h = static_cast<int>(std::lrint(cascade.height * factor));
    if (w > frame_width || h > frame_height) break;
    all.push_back(static_cast<float>(factor));
  }
  for (float s : all) {
    const Size win = window_of(cascade, s);
    // Windows grow with the scale, so the first one too large ends the search, while one too small
    // is just passed over.
    if (win.width > max_size.width || win.height > max_size.height) break;
    if (win.width < min_size.width || win.height < min_size.height) continue;
    chosen.push_back(s);
  }
  if (chosen.empty() && !all.empty()) {
    // The scale whose window is nearest to min_size.
    std::size_t best = 0;
    double best_distance = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Size win = window_of(cascade, all[k]);
      const double dw = min_size.width - win.width, dh = min_size.height - win.height;
      const double d = dw * dw + dh * dh;
      // The strict comparison keeps the smaller scale on a tie. The distance looks at min_size
      // alone, so the chosen window may exceed max_size.
      if (k == 0 || best_distance > d) {
        best = k;
        best_distance = d;
      }
    }
    chosen.push_back(all[best]);
  }
  for (float s : chosen) {
    Level level;
    level.scale = s;
    level.width = round_float(static_cast<float>(frame_width) / s);
    level.height = round_float(static_cast<float>(frame_height) / s);
    level.step = s >= 2 ? 1 : 2;
    const Size win = window_of(cascade, s);
    level.window_width = win.width;
    level.window_height = win.height;
    // Rounding can leave the resized image smaller than the model window, and the count is then
    // held at 0.
    level.columns = std::max(level.width + 1 - cascade.width, 0);
    level.rows = std::max(level.height + 1 - cascade.height, 0);
    out.push_back(level);
  }
  if (out.empty()) return out;
  // OpenCV cuts the rows into stripes, as many as the first level's working width / 32 (rounded
  // up), each a whole number of steps tall; rows beyond the last stripe are not scanned.
  const int stripes = static_cast<int>(std::ceil(out[0].columns / 32.0));
  for (Level &level : out) {
    // With 10 stripes, 81 rows and step 2, a stripe is (40 + 9) / 10 = 4 steps or 8 rows, so
    // row_end is 80 and the window at row 80 is not scanned. The inner max avoids a division by
    // zero when the first level has no columns; row_end is then 0.
    const int per_stripe =
        std::max((level.rows / level.step + stripes - 1) / std::max(stripes, 1), 1) * level.step;
    level.row_end = std::min(stripes * per_stripe, level.rows);
  }
  return out;
}

int to_frame(const Level &level, int u) { return round_float(static_cast<float>(u) * level.scale); }

// Takes level pixels, not grid cells. The size comes from the level instead of from mapped
// corners, so rounding does not vary it between windows.
Rect window_rect(const Level &level, int x, int y) {
  return {to_frame(level, x), to_frame(level, y), level.window_width, level.window_height};
}

Rect clip(const Rect &r, int frame_width, int frame_height) {
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  // The far edges are cut separately from the near ones: x = -3 with width 10 becomes x = 0 with
  // width 7.
  const int x1 = std::min(r.x + r.width, frame_width), y1 = std::min(r.y + r.height, frame_height);
  // A rectangle wholly outside would otherwise get a negative size.
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

// Keeps the candidates' order, but dropped rectangles shift the positions, so an index here need
// not match one in scan.candidates.
std::vector<Rect> raw_detections(const Scan &scan, int frame_width, int frame_height) {
  std::vector<Rect> out;
  for (const Candidate &c : scan.candidates) {
    const Rect r = clip(c.rect, frame_width, frame_height);
    if (r.width > 0 && r.height > 0) out.push_back(r);
  }
  return out;
}

}  // namespace lumiscope::detector
