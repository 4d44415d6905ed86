// Vectorised CPU code, helpers and transforms: lane forms of the kernel
// helpers, the 8-point DCT on eight vectors and the block sum, for every
// group type (simd_lanes.h).
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// Unrolls the loop that follows completely (up to eight passes), so the
// vectors it indexes, such as a block's eight rows, stay in registers
// instead of an array in memory (g++ at -O2 leaves loops with large bodies
// rolled).
#if defined(__GNUC__)
#define VN_UNROLL8 _Pragma("GCC unroll 8")
#else
#define VN_UNROLL8
#endif

// ---------------------------------------------------------------------------
// Lane helpers with the kernel helpers' semantics
// ---------------------------------------------------------------------------

// floor of one float by the SSE4.1 instruction: exact like floorf, without
// the library call.
inline float floor1(float x) { return _mm_cvtss_f32(_mm_floor_ss(_mm_setzero_ps(), _mm_set_ss(x))); }

// vn_fmaxf(x, 1e-30f): for a positive constant the larger value, or the
// constant when x is NaN, is exactly x > 1e-30f ? x : 1e-30f.
inline float max_tiny(float x) { return x > 1e-30f ? x : 1e-30f; }

// vn_clampf: v < lo ? lo : (v > hi ? hi : v); NaN passes unchanged.
template <class V> inline V clampv(V v, V lo, V hi) { return blend(blend(v, hi, gt(v, hi)), lo, lt(v, lo)); }

// vn_sane: NaN gives 0, everything else is clamped to [-1e6, 1e6].
template <class V> inline V sanev(V v)
{
    return blend(Lanes<V>::zero(), clampv(v, Lanes<V>::set(-1e6f), Lanes<V>::set(1e6f)), eq(v, v));
}

// The first n (1 to 8) floats at p in the first lanes, zeros after them;
// and back.
inline V8 load_first(const float* p, int n)
{
    if (n == 8) return load8(p);
    float t[8] = {};
    for (int i = 0; i < n; ++i) t[i] = p[i];
    return load8(t);
}
inline void store_first(float* p, V8 a, int n)
{
    if (n == 8) return store8(p, a);
    float t[8];
    store8(t, a);
    for (int i = 0; i < n; ++i) p[i] = t[i];
}

// ---------------------------------------------------------------------------
// The 8-point DCT of VN_FDCT8 / VN_IDCT8 on eight vectors, lane by lane
// ---------------------------------------------------------------------------

template <class V> VN_SIMD_INLINE void fdct8v(V* x)
{
    typedef Lanes<V> L;
    const V C4 = L::set(VN_C4), H1 = L::set(VN_H1), H2 = L::set(VN_H2), H3 = L::set(VN_H3);
    const V H5 = L::set(VN_H5), H6 = L::set(VN_H6), H7 = L::set(VN_H7);
    const V s0 = x[0] + x[7], s1 = x[1] + x[6], s2 = x[2] + x[5], s3 = x[3] + x[4];
    const V d0 = x[0] - x[7], d1 = x[1] - x[6], d2 = x[2] - x[5], d3 = x[3] - x[4];
    const V e0 = s0 + s3, e1 = s1 + s2, e2 = s0 - s3, e3 = s1 - s2;
    x[0] = C4 * (e0 + e1);
    x[4] = C4 * (e0 - e1);
    x[2] = H2 * e2 + H6 * e3;
    x[6] = H6 * e2 - H2 * e3;
    x[1] = ((H1 * d0 + H3 * d1) + H5 * d2) + H7 * d3;
    x[3] = ((H3 * d0 - H7 * d1) - H1 * d2) - H5 * d3;
    x[5] = ((H5 * d0 - H1 * d1) + H7 * d2) + H3 * d3;
    x[7] = ((H7 * d0 - H5 * d1) + H3 * d2) - H1 * d3;
}

template <class V> VN_SIMD_INLINE void idct8v(V* x)
{
    typedef Lanes<V> L;
    const V C4 = L::set(VN_C4), H1 = L::set(VN_H1), H2 = L::set(VN_H2), H3 = L::set(VN_H3);
    const V H5 = L::set(VN_H5), H6 = L::set(VN_H6), H7 = L::set(VN_H7);
    const V a = C4 * (x[0] + x[4]), b = C4 * (x[0] - x[4]);
    const V c = H2 * x[2] + H6 * x[6], g = H6 * x[2] - H2 * x[6];
    const V E0 = a + c, E3 = a - c, E1 = b + g, E2 = b - g;
    const V O0 = ((H1 * x[1] + H3 * x[3]) + H5 * x[5]) + H7 * x[7];
    const V O1 = ((H3 * x[1] - H7 * x[3]) - H1 * x[5]) - H5 * x[7];
    const V O2 = ((H5 * x[1] - H1 * x[3]) + H7 * x[5]) + H3 * x[7];
    const V O3 = ((H7 * x[1] - H5 * x[3]) + H3 * x[5]) - H1 * x[7];
    x[0] = E0 + O0;
    x[7] = E0 - O0;
    x[1] = E1 + O1;
    x[6] = E1 - O1;
    x[2] = E2 + O2;
    x[5] = E2 - O2;
    x[3] = E3 + O3;
    x[4] = E3 - O3;
}

// Blocks held as eight row vectors (lane = column). The forward transform
// runs the column DCTs on the rows at once (fdct8v of the eight rows, which
// the block fast path does once per block row for every column), transposes,
// and runs the row DCTs the same way: afterwards vector j holds coefficient
// column j, lane r of a block the coefficient 8 r + j. The inverse undoes
// the rows first, transposes back and finishes with the columns, as
// VN_IDCT2D does.
template <class V> inline void fdct2v_after_columns(V* b)
{
    transpose_blocks(b);
    fdct8v(b);
}

template <class V> VN_SIMD_INLINE void idct2v(V* b)
{
    idct8v(b);
    transpose_blocks(b);
    idct8v(b);
}

// The column part of VN_BLOCKSUM: eight column accumulators add the rows in
// order from zero. A block's sum is then its eight columns combined
// pairwise (tree8).
template <class V> inline V column_sums(const V* rows)
{
    V q = Lanes<V>::zero();
    VN_UNROLL8
    for (int j = 0; j < 8; ++j) q = q + rows[j];
    return q;
}
