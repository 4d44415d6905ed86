// Vectorised CPU code, helpers and transforms: lane forms of the kernel
// helpers, the 8-point DCT on eight vectors and the block sum.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// ---------------------------------------------------------------------------
// Lane helpers with the kernel helpers' semantics
// ---------------------------------------------------------------------------

// floor of one float by the SSE4.1 instruction: exact like floorf, without
// the library call.
inline float floor1(float x) { return _mm_cvtss_f32(_mm_floor_ss(_mm_setzero_ps(), _mm_set_ss(x))); }

// vn_fmaxf(x, 1e-30f): for a positive constant the larger value, or the
// constant when x is NaN, is exactly x > 1e-30f ? x : 1e-30f.
inline float max_tiny(float x) { return x > 1e-30f ? x : 1e-30f; }

// a <= b, ordered: false where either is NaN, as the kernel's test is.
inline V8 le8(V8 a, V8 b) { return or8(lt8(a, b), eq8(a, b)); }

// vn_clampf: v < lo ? lo : (v > hi ? hi : v); NaN passes unchanged.
inline V8 clamp8(V8 v, V8 lo, V8 hi) { return blend8(blend8(v, hi, gt8(v, hi)), lo, lt8(v, lo)); }

// vn_sane: NaN gives 0, everything else is clamped to [-1e6, 1e6].
inline V8 sane8(V8 v) { return blend8(zero8(), clamp8(v, set8(-1e6f), set8(1e6f)), eq8(v, v)); }

// ---------------------------------------------------------------------------
// The 8-point DCT of VN_FDCT8 / VN_IDCT8 on eight vectors, lane by lane
// ---------------------------------------------------------------------------

inline void fdct8v(V8* x)
{
    const V8 C4 = set8(VN_C4), H1 = set8(VN_H1), H2 = set8(VN_H2), H3 = set8(VN_H3);
    const V8 H5 = set8(VN_H5), H6 = set8(VN_H6), H7 = set8(VN_H7);
    const V8 s0 = x[0] + x[7], s1 = x[1] + x[6], s2 = x[2] + x[5], s3 = x[3] + x[4];
    const V8 d0 = x[0] - x[7], d1 = x[1] - x[6], d2 = x[2] - x[5], d3 = x[3] - x[4];
    const V8 e0 = s0 + s3, e1 = s1 + s2, e2 = s0 - s3, e3 = s1 - s2;
    x[0] = C4 * (e0 + e1);
    x[4] = C4 * (e0 - e1);
    x[2] = H2 * e2 + H6 * e3;
    x[6] = H6 * e2 - H2 * e3;
    x[1] = ((H1 * d0 + H3 * d1) + H5 * d2) + H7 * d3;
    x[3] = ((H3 * d0 - H7 * d1) - H1 * d2) - H5 * d3;
    x[5] = ((H5 * d0 - H1 * d1) + H7 * d2) + H3 * d3;
    x[7] = ((H7 * d0 - H5 * d1) + H3 * d2) - H1 * d3;
}

inline void idct8v(V8* x)
{
    const V8 C4 = set8(VN_C4), H1 = set8(VN_H1), H2 = set8(VN_H2), H3 = set8(VN_H3);
    const V8 H5 = set8(VN_H5), H6 = set8(VN_H6), H7 = set8(VN_H7);
    const V8 a = C4 * (x[0] + x[4]), b = C4 * (x[0] - x[4]);
    const V8 c = H2 * x[2] + H6 * x[6], g = H6 * x[2] - H2 * x[6];
    const V8 E0 = a + c, E3 = a - c, E1 = b + g, E2 = b - g;
    const V8 O0 = ((H1 * x[1] + H3 * x[3]) + H5 * x[5]) + H7 * x[7];
    const V8 O1 = ((H3 * x[1] - H7 * x[3]) - H1 * x[5]) - H5 * x[7];
    const V8 O2 = ((H5 * x[1] - H1 * x[3]) + H7 * x[5]) + H3 * x[7];
    const V8 O3 = ((H7 * x[1] - H5 * x[3]) + H3 * x[5]) - H1 * x[7];
    x[0] = E0 + O0;
    x[7] = E0 - O0;
    x[1] = E1 + O1;
    x[6] = E1 - O1;
    x[2] = E2 + O2;
    x[5] = E2 - O2;
    x[3] = E3 + O3;
    x[4] = E3 - O3;
}

// A block held as eight row vectors (lane = column). The forward transform
// runs the column DCTs on the rows at once, transposes, and runs the row
// DCTs the same way: afterwards vector j holds coefficient column j, lane r
// the coefficient 8 r + j. The inverse undoes the rows first, transposes
// back and finishes with the columns, as VN_IDCT2D does.
inline void fdct2v(V8* b)
{
    fdct8v(b);
    transpose8(b);
    fdct8v(b);
}

inline void idct2v(V8* b)
{
    idct8v(b);
    transpose8(b);
    idct8v(b);
}

// VN_BLOCKSUM: eight column accumulators add the rows in order from zero,
// then the lanes are combined pairwise.
inline float block_sum8(const V8* rows)
{
    V8 q = zero8();
    for (int j = 0; j < 8; ++j) q = q + rows[j];
    return tree8(q);
}
