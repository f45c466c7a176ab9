// Byte and lane lookups within a 128-bit block, for the kernels that include this inside
// lumiscope::fast::highway::HWY_NAMESPACE (after `namespace hn`). No include guard: each target
// includes it once.
//
// Highway 1.0.3's WebAssembly target emulates the byte shuffle through memory, a byte at a time
// (a workaround for an engine fault fixed in 2021), which made the grey conversion ten times
// slower there than on SSE4; WebAssembly's own i8x16.swizzle is one instruction, and gives 0 for
// an index of 16 or more, which is TableLookupBytesOr0's answer for indices with the top bit set.
// On that target a lane lookup's indices are already byte indices (IndicesFromVec makes them).
// Every other target takes Highway's operations.

template <class V, class VI>
HWY_INLINE V lookup_bytes_or0(V bytes, VI from) {
#if HWY_TARGET == HWY_WASM
  return V{wasm_i8x16_swizzle(bytes.raw, from.raw)};
#else
  return hn::BitCast(hn::DFromV<V>(), hn::TableLookupBytesOr0(bytes, from));
#endif
}

template <class V, class I>
HWY_INLINE V lookup_lanes(V v, I indices) {
#if HWY_TARGET == HWY_WASM
  return V{wasm_i8x16_swizzle(v.raw, indices.raw)};
#else
  return hn::TableLookupLanes(v, indices);
#endif
}
