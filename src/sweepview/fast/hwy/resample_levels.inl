// What both resampling passes share, once per Highway target: whether a filter's sums are all
// numbers, the levels of a vector of sums and their packing into bytes, and source rows as floats.
// Included by resample.cpp alone, inside its namespace lumiscope::fast::highway::HWY_NAMESPACE.

// Whether every sum of `filter`'s taps (from 0 over pixels of 0 to 255) and its quotient by the
// weight sum is a number: the weights and the sums of their magnitudes times 255 finite, with room
// for rounding, and the weight sums finite and not 0. Then the levels need no test for NaN.
inline bool sums_are_numbers(const Filter &filter, std::size_t first, std::size_t count) {
  for (std::size_t o = first; o < first + count; ++o) {
    const Taps &taps = filter.taps[o];
    if (!(std::abs(taps.weight_sum) > 0.0f) || !std::isfinite(taps.weight_sum)) return false;
    double magnitude = 0.0;
    for (std::uint32_t k = 0; k < taps.count; ++k) {
      magnitude += std::abs(static_cast<double>(filter.weights[taps.first + k]));
    }
    if (!(magnitude * 255.0 < 1e37)) return false;
  }
  return true;
}

// The levels of the lanes of t: t / weight sum, NaN and negatives to 0, at most 255, truncated
// (saturating_cast's byte), each in the low byte of a 32-bit lane whose upper bytes are 0x4B 00 00:
// the bits of the level's floor plus 2^23, exact, without a conversion's checks of its range.
// Which of Min and Max gives NaN differs between targets; where the sums can give NaN (kNaN) they
// are sent to 0 first.
template <bool kNaN, class DF, class V>
HWY_INLINE hn::Vec<hn::RebindToUnsigned<DF>> level_lanes(DF df, V t, float weight_sum) {
  auto q = hn::Div(t, hn::Set(df, weight_sum));
  if (kNaN) q = hn::IfThenElseZero(hn::Eq(q, q), q);
  q = hn::Min(hn::Max(q, hn::Zero(df)), hn::Set(df, 255.0f));
  return hn::BitCast(hn::RebindToUnsigned<DF>(), hn::Add(hn::Floor(q), hn::Set(df, 8388608.0f)));
}

// Four vectors of level_lanes as the bytes of one: lane i holds the levels of lane i of l0, l1, l2
// and l3 in its bytes 0, 1, 2 and 3 (the shifts drop the upper bytes of l1 to l3).
template <class VU>
HWY_INLINE VU pack4(VU l0, VU l1, VU l2, VU l3) {
  const VU low = hn::And(l0, hn::Set(hn::DFromV<VU>(), 0xFFu));
  return hn::Or(hn::Or(low, hn::ShiftLeft<8>(l1)),
                hn::Or(hn::ShiftLeft<16>(l2), hn::ShiftLeft<24>(l3)));
}

// The levels of t's lanes stored as bytes at dst.
template <bool kNaN, class DF, class V>
HWY_INLINE void store_levels(DF df, V t, float weight_sum, std::uint8_t *dst) {
  const hn::Rebind<std::uint8_t, DF> d8;
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto levels = hn::And(level_lanes<kNaN>(df, t, weight_sum), hn::Set(du, 0xFFu));
  hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, levels)), d8, dst);
}

// count pixels as floats into out.
HWY_INLINE void convert_row(const std::uint8_t *row, std::size_t count, float *out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t lanes = hn::Lanes(df);
  std::size_t x = 0;
  for (; x + lanes <= count; x += lanes) {
    hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, row + x))), df, out + x);
  }
  for (; x < count; ++x) out[x] = static_cast<float>(row[x]);
}

// count pixels as floats into out, each run of 4 x lanes columns in the order pack4 undoes: the
// float of column 4i + c of a run at c x lanes + i. The columns after the last whole run stay in
// order.
HWY_INLINE void convert_row_for_packing(const std::uint8_t *row, std::size_t count, float *out) {
#if HWY_TARGET == HWY_SCALAR
  // One lane: the order is the columns' own.
  convert_row(row, count, out);
#else
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::Repartition<std::uint8_t, decltype(du)> dbytes;
  const std::size_t lanes = hn::Lanes(df);
  const auto byte = hn::Set(du, 0xFFu);
  const auto as_float = [&](hn::Vec<decltype(du)> v) {
    return hn::ConvertTo(df, hn::BitCast(hn::RebindToSigned<decltype(df)>(), v));
  };
  std::size_t x = 0;
  for (; x + 4 * lanes <= count; x += 4 * lanes) {
    const auto words = hn::BitCast(du, hn::LoadU(dbytes, row + x));
    hn::StoreU(as_float(hn::And(words, byte)), df, out + x);
    hn::StoreU(as_float(hn::And(hn::ShiftRight<8>(words), byte)), df, out + x + lanes);
    hn::StoreU(as_float(hn::And(hn::ShiftRight<16>(words), byte)), df, out + x + 2 * lanes);
    hn::StoreU(as_float(hn::ShiftRight<24>(words)), df, out + x + 3 * lanes);
  }
  convert_row(row + x, count - x, out + x);
#endif
}
