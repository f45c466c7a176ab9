// Part of the Highway window kernel (window_kernel.cpp, which alone includes it, once per target
// with float64 lanes that takes no groups: Highway's scalar form, and vectors wider than 32 bytes):
// as many horizontally adjacent windows as a vector has float64 lanes, one lane each, drawing
// straight into the band's difference array (no planes: its merge_planes does nothing). Adjacent
// windows draw into adjacent entries of the difference array, so a corner adds its coefficient to
// the group's firing lanes with one masked vector addition; lanes that do not fire (or lie past the
// band's last window) add 0. No include guard: each target includes it once.

namespace {

// The lanes of a group in its two lane widths: float64 for the formula, the stage sums and the
// scores; 32 bits (the same number of lanes, half the bytes) for the integral image's entries,
// the exact corner sums, the drawing and the stages passed.
struct Lanes {
  hn::ScalableTag<double> df;
  hn::Rebind<std::int64_t, decltype(df)> di64;
  hn::Rebind<std::int32_t, decltype(df)> di;
  hn::Rebind<std::uint32_t, decltype(df)> du;
  using DU = decltype(du);

  using M32 = hn::Mask<decltype(du)>;
  using M64 = hn::Mask<decltype(df)>;

  // The same lanes as a mask of the other width.
  HWY_INLINE M64 wide(M32 m) const {
    const auto ones = hn::VecFromMask(di, hn::RebindMask(di, m));
    return hn::MaskFromVec(hn::BitCast(df, hn::PromoteTo(di64, ones)));
  }
  HWY_INLINE M32 narrow(M64 m) const {
    // -1.0 or 0.0 per lane, truncated to -1 or 0.
    const auto ones = hn::DemoteTo(di, hn::IfThenElseZero(m, hn::Set(df, -1.0)));
    return hn::RebindMask(du, hn::MaskFromVec(ones));
  }
  // A 32-bit unsigned value as a double, exactly: its top bit flipped, as a signed value, plus
  // 2^31.
  HWY_INLINE hn::Vec<decltype(df)> to_double(hn::Vec<decltype(du)> v) const {
    const auto flipped = hn::BitCast(di, hn::Xor(v, hn::Set(du, 0x80000000u)));
    return hn::Add(hn::PromoteTo(df, flipped), hn::Set(df, 2147483648.0));
  }
};

// The corner sum of an exact weak classifier, modulo 2^32.
HWY_INLINE hn::Vec<Lanes::DU> corner_sum(const Lanes &l, const CompiledCascade::Weak &weak,
                                         const CompiledCascade::Corner *corner,
                                         const std::uint32_t *ii, const std::ptrdiff_t *offsets) {
  auto value = hn::Zero(l.du);
  for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
    const auto entry = hn::LoadU(l.du, ii + offsets[c]);
    value = hn::Add(value, hn::Mul(entry, hn::Set(l.du, corner[c].coefficient)));
  }
  return value;
}

// The weak classifiers of one stage for a group of windows whose first integral entry is `ii` and
// first difference entry `difference`: their stage sum. Live lanes that fire draw when `drawn`.
HWY_INLINE hn::Vec<hn::ScalableTag<double> > stage_sum(
    const Lanes &l, const CompiledCascade &cascade, const PassView &pass,
    const CompiledCascade::Stage &stage, const std::uint32_t *ii, std::uint32_t *difference,
    Lanes::M32 live, bool drawn) {
  const CompiledCascade::Weak *weaks = cascade.weaks().data();
  const CompiledCascade::Corner *corners = cascade.corners().data();
  const CompiledCascade::Rect *rects = cascade.rects().data();
  auto sum = hn::Zero(l.df);
  for (std::uint32_t k = stage.first_weak; k < stage.first_weak + stage.weak_count; ++k) {
    const CompiledCascade::Weak &weak = weaks[k];
    const CompiledCascade::Corner *corner = corners + weak.first_corner;
    // Live lanes whose value is not below the threshold draw the feature.
    const auto draw = [&](Lanes::M32 below) {
      const Lanes::M32 fire = hn::AndNot(below, live);
      if (hn::AllFalse(l.du, fire)) return;
      const std::ptrdiff_t *offsets = pass.draw_offsets + weak.first_corner;
      for (std::uint32_t c = 0; c < weak.corner_count; ++c) {
        std::uint32_t *p = difference + offsets[c];
        const auto add = hn::IfThenElseZero(fire, hn::Set(l.du, corner[c].coefficient));
        hn::StoreU(hn::Add(hn::LoadU(l.du, p), add), l.du, p);
      }
    };
    Lanes::M64 below;
    if (weak.exact) {
      const std::ptrdiff_t *offsets = pass.corner_offsets + weak.first_corner;
      const auto value = corner_sum(l, weak, corner, ii, offsets);
      const auto threshold = hn::Set(l.di, weak.exact_threshold);
      const Lanes::M32 below32 = hn::RebindMask(l.du, hn::Lt(hn::BitCast(l.di, value), threshold));
      below = l.wide(below32);
      if (drawn) draw(below32);
    } else {
      auto value = hn::Zero(l.df);
      for (std::uint32_t r = 0; r < weak.rect_count; ++r) {
        const std::ptrdiff_t *o = pass.rect_offsets + 4 * (weak.first_rect + r);
        const auto rect_sum =
            hn::Sub(hn::Sub(hn::Add(hn::LoadU(l.du, ii + o[0]), hn::LoadU(l.du, ii + o[1])),
                            hn::LoadU(l.du, ii + o[2])),
                    hn::LoadU(l.du, ii + o[3]));
        const auto weight = hn::Set(l.df, rects[weak.first_rect + r].weight);
        value = hn::Add(value, hn::Mul(weight, l.to_double(rect_sum)));
      }
      below = hn::Lt(value, hn::Set(l.df, weak.threshold));
      if (drawn) draw(l.narrow(below));
    }
    const auto leaf = hn::IfThenElse(below, hn::Set(l.df, weak.below), hn::Set(l.df, weak.above));
    sum = hn::Add(sum, leaf);
  }
  return sum;
}

}  // namespace

void evaluate(const CompiledCascade &cascade, const PassView &pass, Tally &tally) {
  const Lanes l;
  const std::size_t lanes = hn::Lanes(l.df);
  const CompiledCascade::Stage *stages = cascade.stages().data();
  const std::size_t stage_count = cascade.stages().size();
  std::uint64_t weak_evaluations = 0;
  std::uint32_t accepted = 0, rejected = 0;
  HWY_ALIGN std::uint32_t stages_out[HWY_MAX_BYTES / sizeof(double)];
  HWY_ALIGN double scores_out[HWY_MAX_BYTES / sizeof(double)];
  for (std::size_t y = 0; y < pass.rows; ++y) {
    for (std::size_t x = 0; x < pass.columns; x += lanes) {
      const std::size_t n = std::min(lanes, pass.columns - x);
      const std::uint32_t *ii = pass.integral + y * pass.stride + x;
      std::uint32_t *difference = pass.difference + y * pass.difference_stride + x;
      Lanes::M32 live = hn::FirstN(l.du, n);
      auto passed = hn::Zero(l.du);
      auto score = hn::Zero(l.df);
      for (std::size_t s = 0; s < stage_count && !hn::AllFalse(l.du, live); ++s) {
        const CompiledCascade::Stage &stage = stages[s];
        weak_evaluations += std::uint64_t{stage.weak_count} * hn::CountTrue(l.du, live);
        const bool drawn = s >= pass.first_drawn && s < pass.drawn_end;
        const auto sum = stage_sum(l, cascade, pass, stage, ii, difference, live, drawn);
        score = hn::IfThenElse(l.wide(live), sum, score);
        const Lanes::M32 rejects = l.narrow(hn::Gt(hn::Set(l.df, stage.threshold), sum));
        live = hn::AndNot(rejects, live);
        passed = hn::Add(passed, hn::IfThenElseZero(live, hn::Set(l.du, 1u)));
      }
      const std::uint32_t through = static_cast<std::uint32_t>(hn::CountTrue(l.du, live));
      accepted += through;
      rejected += static_cast<std::uint32_t>(n) - through;
      if (pass.record_stages) {
        const std::size_t at = y * pass.record_stride + x;
        hn::Store(passed, l.du, stages_out);
        hn::Store(score, l.df, scores_out);
        std::copy(stages_out, stages_out + n, pass.record_stages + at);
        if (pass.record_scores) std::copy(scores_out, scores_out + n, pass.record_scores + at);
      }
    }
  }
  tally.accepted += accepted;
  tally.rejected += rejected;
  tally.weak_evaluations += weak_evaluations;
}

// Drawn straight into the difference array: nothing to merge.
void merge_planes(const PassView &, std::size_t) {}
