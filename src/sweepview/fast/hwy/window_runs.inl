// Part of the Highway window kernel (window_kernel.cpp, which alone includes it, once per target
// that takes groups, after window_lanes.inl): the runs of weak classifiers of a stage, each with
// its own loop (exact runs of N corners, runs of one shape in 32-bit and in 16-bit lanes, the
// float64 formula), and the choice among them (dispatch_run). No include guard: each target
// includes it once.

// A run of exact weak classifiers of N corners each: their `below` masks into masks (by the weak
// classifier's place in its stage), their drawing into the planes.
template <class W, class P, std::uint32_t N>
void exact_run(const CompiledCascade &cascade, const PassView &pass,
               const CompiledCascade::Run &run, const Group<W> &group, std::int16_t *masks) {
  using V = typename W::V;
  const CompiledCascade::Step *steps = cascade.steps().data() + run.first;
  const std::int32_t *bytes = pass.corner_bytes + run.first_corner;
  const CompiledCascade::Corner *corners = cascade.corners().data() + run.first_corner;
  // Locals, so that the stores below need not be assumed to change them.
  const std::uint32_t *const ii = group.ii;
  char *const planes = group.planes;
  const V live = group.live;
  const std::uint32_t count = run.count;
  for (std::uint32_t j = 0; j < count; ++j, bytes += N, corners += N) {
    std::uint32_t coefficients[N];
    std::ptrdiff_t at[N];
    V value = W::zero();
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c < N; ++c) {
      at[c] = bytes[c];
      coefficients[c] = corners[c].coefficient;
      value = W::add(value, W::mullo(load_at<W>(ii, at[c]), W::set1(coefficients[c])));
    }
    const V below = W::cmpgt(W::set1(static_cast<std::uint32_t>(steps[j].exact_threshold)), value);
    W::store_mask(masks + W::kLanes * steps[j].slot, below);
    // Live lanes whose value is not below the threshold draw the feature. Every corner adds, also
    // when no lane draws: whether one does is too irregular to branch on.
    draw<P, N>(planes, at, coefficients, P::convert(W::andnot(below, live)));
  }
}

// The sum of the entries v[B .. E).
template <class W, std::uint32_t B, std::uint32_t E, class V>
HWY_INLINE V sum_of(const V *v) {
  if constexpr (B == E) {
    return W::zero();
  } else if constexpr (E - B == 1) {
    return v[B];
  } else {
    constexpr std::uint32_t middle = B + (E - B) / 2;
    return W::add(sum_of<W, B, middle>(v), sum_of<W, middle, E>(v));
  }
}

// Adds `add` to (with Minus, subtracts it from) the block of the planes for each of the corners
// bytes[B .. E).
template <class P, bool Minus, std::uint32_t B, std::uint32_t E>
HWY_INLINE void draw_same(char *planes, const std::ptrdiff_t *bytes, typename P::D add) {
#pragma GCC unroll 16
  for (std::uint32_t c = B; c < E; ++c) {
    char *block = block_at<P>(planes, bytes[c]);
    const typename P::D old = P::load(block);
    P::store(block, Minus ? P::sub(old, add) : P::add(old, add));
  }
}

// Draws a weak classifier of a shape's corners at[0 .. N) with its lanes `drawn` (all ones,
// -1: adding +1 is subtracting it) and the multiplier m: -drawn at the +1 corners, +drawn at the
// -1 ones, m times that at the +-m ones and 2m times at the +-2m ones.
template <class P, std::uint32_t UP, std::uint32_t UM, std::uint32_t MP, std::uint32_t MM,
          std::uint32_t DP, std::uint32_t DM>
HWY_INLINE void draw_shaped(char *planes, const std::ptrdiff_t *at, typename P::D drawn,
                            std::uint32_t multiplier) {
  constexpr std::uint32_t N = UP + UM + MP + MM + DP + DM;
  constexpr std::uint32_t unit_minus = UP, multiple_plus = unit_minus + UM,
                          multiple_minus = multiple_plus + MP, double_plus = multiple_minus + MM,
                          double_minus = double_plus + DP;
  draw_same<P, true, 0, unit_minus>(planes, at, drawn);
  draw_same<P, false, unit_minus, multiple_plus>(planes, at, drawn);
  const typename P::D drawn_m = P::and_(drawn, P::set1(multiplier));
  draw_same<P, false, multiple_plus, multiple_minus>(planes, at, drawn_m);
  draw_same<P, true, multiple_minus, double_plus>(planes, at, drawn_m);
  if constexpr (DP + DM > 0) {
    const typename P::D drawn_2m = P::add(drawn_m, drawn_m);
    draw_same<P, false, double_plus, double_minus>(planes, at, drawn_2m);
    draw_same<P, true, double_minus, N>(planes, at, drawn_2m);
  }
}

// A run of exact weak classifiers of one shape (CompiledCascade::Shape): as exact_run, with one
// multiplication per weak classifier, and drawn with the coefficients the shape implies, not
// loaded (a drawn lane is all ones, -1: adding +1 is subtracting it).
template <class W, class P, std::uint32_t UP, std::uint32_t UM, std::uint32_t MP, std::uint32_t MM,
          std::uint32_t DP, std::uint32_t DM>
void shaped_run(const CompiledCascade &cascade, const PassView &pass,
                const CompiledCascade::Run &run, const Group<W> &group, std::int16_t *masks) {
  using V = typename W::V;
  constexpr std::uint32_t N = UP + UM + MP + MM + DP + DM;
  constexpr std::uint32_t unit_minus = UP, multiple_plus = unit_minus + UM,
                          multiple_minus = multiple_plus + MP, double_plus = multiple_minus + MM,
                          double_minus = double_plus + DP;
  const CompiledCascade::Step *steps = cascade.steps().data() + run.first;
  const std::int32_t *bytes = pass.corner_bytes + run.first_corner;
  const std::uint32_t *const ii = group.ii;
  char *const planes = group.planes;
  const V live = group.live;
  const std::uint32_t count = run.count;
  for (std::uint32_t j = 0; j < count; ++j, bytes += N) {
    std::ptrdiff_t at[N];
    V v[N];
    // The offsets two at a time.
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c + 1 < N; c += 2) {
      std::uint64_t pair;
      std::memcpy(&pair, bytes + c, sizeof pair);
      at[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pair));
      at[c + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pair >> 32));
    }
    if constexpr (N % 2 == 1) at[N - 1] = bytes[N - 1];
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c < N; ++c) v[c] = load_at<W>(ii, at[c]);
    const V m = W::set1(steps[j].multiplier);
    const V unit = W::sub(sum_of<W, 0, unit_minus>(v), sum_of<W, unit_minus, multiple_plus>(v));
    V multiple = W::sub(sum_of<W, multiple_plus, multiple_minus>(v),
                        sum_of<W, multiple_minus, double_plus>(v));
    if constexpr (DP + DM > 0) {
      const V twice =
          W::sub(sum_of<W, double_plus, double_minus>(v), sum_of<W, double_minus, N>(v));
      multiple = W::add(multiple, W::add(twice, twice));
    }
    const V value = W::add(unit, W::mullo(multiple, m));
    const V below = W::cmpgt(W::set1(static_cast<std::uint32_t>(steps[j].exact_threshold)), value);
    W::store_mask(masks + W::kLanes * steps[j].slot, below);
    draw_shaped<P, UP, UM, MP, MM, DP, DM>(planes, at, P::convert(W::andnot(below, live)),
                                           steps[j].multiplier);
  }
}

// shaped_run for a run of short weak classifiers with short planes: the same steps in 16-bit
// lanes, which the corner sums fill twice as densely. The corner sums are those of the 32-bit
// integral image modulo 2^16, so the value of each window, in [-32768, 32766], is exact, as is its
// comparison with the threshold clamped to 16 bits (CompiledCascade::Step).
template <class W, class P, std::uint32_t UP, std::uint32_t UM, std::uint32_t MP, std::uint32_t MM,
          std::uint32_t DP, std::uint32_t DM>
void shaped_run16(const CompiledCascade &cascade, const PassView &pass,
                  const CompiledCascade::Run &run, const Group<W> &group, std::int16_t *masks) {
  using L = Lanes16<W>;
  using V = typename L::V;
  constexpr std::uint32_t N = UP + UM + MP + MM + DP + DM;
  constexpr std::uint32_t unit_minus = UP, multiple_plus = unit_minus + UM,
                          multiple_minus = multiple_plus + MP, double_plus = multiple_minus + MM,
                          double_minus = double_plus + DP;
  const CompiledCascade::Step *steps = cascade.steps().data() + run.first;
  const std::int32_t *bytes = pass.corner_bytes + run.first_corner;
  const char *const ii = reinterpret_cast<const char *>(group.ii16);
  char *const planes = group.planes;
  const V live = P::convert(group.live);
  const std::uint32_t count = run.count;
  for (std::uint32_t j = 0; j < count; ++j, bytes += N) {
    std::ptrdiff_t at[N];
    V v[N];
#pragma GCC unroll 16
    for (std::uint32_t c = 0; c < N; ++c) {
      at[c] = bytes[c];
      // Two bytes an entry here, four in the 32-bit image.
      v[c] = L::loadu(ii + (at[c] >> 1));
    }
    const V unit = L::sub(sum_of<L, 0, unit_minus>(v), sum_of<L, unit_minus, multiple_plus>(v));
    V multiple = L::sub(sum_of<L, multiple_plus, multiple_minus>(v),
                        sum_of<L, multiple_minus, double_plus>(v));
    if constexpr (DP + DM > 0) {
      const V twice =
          L::sub(sum_of<L, double_plus, double_minus>(v), sum_of<L, double_minus, N>(v));
      multiple = L::add(multiple, L::add(twice, twice));
    }
    const V value = L::add(unit, L::mullo(multiple, L::set1(steps[j].multiplier)));
    const V below = L::cmpgt(L::set1(static_cast<std::uint32_t>(steps[j].exact_threshold)), value);
    L::store_mask(masks + W::kLanes * steps[j].slot, below);
    draw_shaped<P, UP, UM, MP, MM, DP, DM>(planes, at, L::andnot(below, live), steps[j].multiplier);
  }
}

// The rectangle form in float64, lanes whose value is below the threshold as bits.
template <class W>
unsigned float_below(const CompiledCascade &cascade, const PassView &pass,
                     const CompiledCascade::Weak &weak, const std::uint32_t *ii) {
  if constexpr (W::kLanes == Pair::kLanes) {
    return float_below<Wide>(cascade, pass, weak, ii) |
           float_below<Wide>(cascade, pass, weak, ii + Wide::kLanes) << Wide::kLanes;
  } else {
    using V = typename W::V;
    const CompiledCascade::Rect *rects = cascade.rects().data();
    F64::V value[W::kChunks];
    for (unsigned q = 0; q < W::kChunks; ++q) value[q] = F64::zero();
    for (std::uint32_t r = 0; r < weak.rect_count; ++r) {
      const std::ptrdiff_t *o = pass.rect_offsets + 4 * (weak.first_rect + r);
      const V rect_sum =
          W::sub(W::sub(W::add(W::loadu(ii + o[0]), W::loadu(ii + o[1])), W::loadu(ii + o[2])),
                 W::loadu(ii + o[3]));
      // Rectangle sums of live lanes are below 2^24, so the signed conversion is exact. Each
      // product and sum rounded on its own.
      const F64::V weight = F64::set(rects[weak.first_rect + r].weight);
      for (unsigned q = 0; q < W::kChunks; ++q) {
        value[q] = F64::add(value[q], F64::mul(weight, F64::from_i32(W::chunk_of(rect_sum, q))));
      }
    }
    const F64::V threshold = F64::set(weak.threshold);
    unsigned below = 0;
    // Ordered: false on NaN.
    for (unsigned q = 0; q < W::kChunks; ++q) {
      below |= F64::bits_of(F64::lt(value[q], threshold)) << (q * kHalfLanes);
    }
    return below;
  }
}

// Any other run: exact weak classifiers of many corners, or those that take the float64 formula.
template <class W, class P>
void general_run(const CompiledCascade &cascade, const PassView &pass,
                 const CompiledCascade::Run &run, const Group<W> &group, std::int16_t *masks) {
  using V = typename W::V;
  const CompiledCascade::Weak *weaks = cascade.weaks().data();
  for (std::uint32_t j = 0; j < run.count; ++j) {
    const CompiledCascade::Weak &weak = weaks[cascade.order()[run.first + j]];
    const std::uint32_t slot = cascade.steps()[run.first + j].slot;
    const CompiledCascade::Corner *corners = cascade.corners().data() + weak.first_corner;
    V below;
    if (weak.exact) {
      const std::ptrdiff_t *offsets = pass.corner_offsets + weak.first_corner;
      V value = W::zero();
      for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
        value = W::add(value,
                       W::mullo(W::loadu(group.ii + offsets[c]), W::set1(corners[c].coefficient)));
      }
      below = W::cmpgt(W::set1(static_cast<std::uint32_t>(weak.exact_threshold)), value);
    } else {
      below = W::lane_mask(float_below<W>(cascade, pass, weak, group.ii));
    }
    W::store_mask(masks + W::kLanes * slot, below);
    const typename P::D drawn = P::convert(W::andnot(below, group.live));
    for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
      char *block = block_at<P>(group.planes, pass.corner_bytes[weak.first_corner + c]);
      P::store(block, P::add(P::load(block), P::and_(drawn, P::set1(corners[c].coefficient))));
    }
  }
}

// The widest exact run with its own loop: stock cascades have 6, 8 or 9 corners per weak
// classifier (two or three rectangles, merged where they meet).
constexpr std::uint32_t kWidestExactRun = 12;

template <class W, class P>
using RunFunction = void (*)(const CompiledCascade &, const PassView &,
                             const CompiledCascade::Run &, const Group<W> &, std::int16_t *);

template <class W, class P, std::uint32_t... N>
HWY_INLINE void dispatch_run(std::integer_sequence<std::uint32_t, N...>,
                             const CompiledCascade &cascade, const PassView &pass,
                             const CompiledCascade::Run &run, const Group<W> &group,
                             std::int16_t *masks) {
  if (run.shape != 0) {
    if constexpr (std::is_same_v<P, Short<W>>) {
      if (run.short_value && group.ii16 != nullptr) {
        static constexpr RunFunction<W, P> shaped16[] = {
#define LUMISCOPE_SHAPED16(k)                                                                     \
  shaped_run16<W, P, CompiledCascade::kShapes[k].unit_plus,                                       \
               CompiledCascade::kShapes[k].unit_minus, CompiledCascade::kShapes[k].multiple_plus, \
               CompiledCascade::kShapes[k].multiple_minus,                                        \
               CompiledCascade::kShapes[k].double_plus, CompiledCascade::kShapes[k].double_minus>
            LUMISCOPE_SHAPED16(0),
            LUMISCOPE_SHAPED16(1),
            LUMISCOPE_SHAPED16(2),
            LUMISCOPE_SHAPED16(3),
#undef LUMISCOPE_SHAPED16
        };
        shaped16[run.shape - 1](cascade, pass, run, group, masks);
        return;
      }
    }
    static constexpr RunFunction<W, P> shaped[] = {
#define LUMISCOPE_SHAPED(k)                                                                       \
  shaped_run<W, P, CompiledCascade::kShapes[k].unit_plus, CompiledCascade::kShapes[k].unit_minus, \
             CompiledCascade::kShapes[k].multiple_plus,                                           \
             CompiledCascade::kShapes[k].multiple_minus, CompiledCascade::kShapes[k].double_plus, \
             CompiledCascade::kShapes[k].double_minus>
        LUMISCOPE_SHAPED(0),
        LUMISCOPE_SHAPED(1),
        LUMISCOPE_SHAPED(2),
        LUMISCOPE_SHAPED(3),
#undef LUMISCOPE_SHAPED
    };
    static_assert(std::size(shaped) == std::size(CompiledCascade::kShapes));
    shaped[run.shape - 1](cascade, pass, run, group, masks);
    return;
  }
  if (!run.exact || run.corner_count > kWidestExactRun || run.corner_count == 0) {
    general_run<W, P>(cascade, pass, run, group, masks);
    return;
  }
  static constexpr RunFunction<W, P> table[] = {exact_run<W, P, N + 1>...};
  table[run.corner_count - 1](cascade, pass, run, group, masks);
}
