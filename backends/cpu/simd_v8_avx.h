// The eight-float group of the 256-bit levels: one AVX vector, for the AVX2
// object and the AVX-512 object (which adds its sixteen-float group beside
// it). Included inside each object's own namespace, with <immintrin.h>.

struct V8 {
    __m256 v;
};

inline V8 zero8() { return {_mm256_setzero_ps()}; }
inline V8 set8(float f) { return {_mm256_set1_ps(f)}; }
inline V8 load8(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void store8(float* p, V8 a) { _mm256_storeu_ps(p, a.v); }
inline V8 operator+(V8 a, V8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline V8 operator-(V8 a, V8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline V8 operator*(V8 a, V8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline V8 operator/(V8 a, V8 b) { return {_mm256_div_ps(a.v, b.v)}; }

// Ordered, quiet comparisons: an unordered (NaN) lane is false.
inline V8 gt8(V8 a, V8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
inline V8 lt8(V8 a, V8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
inline V8 eq8(V8 a, V8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
inline V8 le8(V8 a, V8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
inline V8 or8(V8 a, V8 b) { return {_mm256_or_ps(a.v, b.v)}; }
inline V8 and8(V8 a, V8 b) { return {_mm256_and_ps(a.v, b.v)}; }
inline V8 blend8(V8 a, V8 b, V8 m) { return {_mm256_blendv_ps(a.v, b.v, m.v)}; }
inline V8 maxps8(V8 a, V8 b) { return {_mm256_max_ps(a.v, b.v)}; }
inline V8 minps8(V8 a, V8 b) { return {_mm256_min_ps(a.v, b.v)}; }
inline V8 lane0_mask8() { return {_mm256_castsi256_ps(_mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, -1))}; }
inline bool all8(V8 m) { return _mm256_movemask_ps(m.v) == 255; }
// Bit n set where lane n of the mask is true.
inline int bits8(V8 m) { return _mm256_movemask_ps(m.v); }
inline V8 floor8(V8 a) { return {_mm256_floor_ps(a.v)}; }

// tab[(int)i] of every lane, for whole numbers i from 0 to 15: each half of
// the table permuted by the index, then the half the index points into.
inline V8 table16_8(const float* tab, V8 i)
{
    const __m256i k = _mm256_cvttps_epi32(i.v);
    const __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(tab), k);
    const __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(tab + 8), k);
    return {_mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_cmpgt_epi32(k, _mm256_set1_epi32(7))))};
}

// A store that does not read the line first and bypasses the caches (p
// aligned to 32 bytes); _mm_sfence orders it before what follows.
inline void stream8(float* p, V8 a) { _mm256_stream_ps(p, a.v); }

// off[n] = ((int)v[n] - 1) * pitch + (int)u[n] - 1 of every lane, for
// whole numbers u and v: the offset of a lane's first tap. Answers whether
// every lane's offset is one more than the lane before's.
inline bool tap_offsets8(V8 u, V8 v, int pitch, int* off)
{
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i row = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_cvttps_epi32(v.v), one), _mm256_set1_epi32(pitch));
    const __m256i o = _mm256_sub_epi32(_mm256_add_epi32(row, _mm256_cvttps_epi32(u.v)), one);
    _mm256_storeu_si256((__m256i*)off, o);
    const __m256i step = _mm256_sub_epi32(o, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i first = _mm256_permutevar8x32_epi32(step, _mm256_setzero_si256());
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(step, first)) == -1;
}

// The four consecutive floats from base + off[n] of every lane n, one group
// per float: lane n of t[m] is base[off[n] + m]. One 128-bit load per lane
// and a transposition; a gather instruction fetches every float alone and
// costs several times as much on processors that microcode it.
VN_SIMD_INLINE void taps4_8(const float* base, const int* off, V8* t)
{
    const __m256 r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(base + off[0])), _mm_loadu_ps(base + off[4]), 1);
    const __m256 r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(base + off[1])), _mm_loadu_ps(base + off[5]), 1);
    const __m256 r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(base + off[2])), _mm_loadu_ps(base + off[6]), 1);
    const __m256 r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(base + off[3])), _mm_loadu_ps(base + off[7]), 1);
    const __m256 a = _mm256_unpacklo_ps(r0, r1), b = _mm256_unpackhi_ps(r0, r1);
    const __m256 c = _mm256_unpacklo_ps(r2, r3), d = _mm256_unpackhi_ps(r2, r3);
    t[0].v = _mm256_shuffle_ps(a, c, 0x44);
    t[1].v = _mm256_shuffle_ps(a, c, 0xEE);
    t[2].v = _mm256_shuffle_ps(b, d, 0x44);
    t[3].v = _mm256_shuffle_ps(b, d, 0xEE);
}

inline float tree8(V8 a)
{
    __m128 t = _mm_hadd_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1));
    t = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

VN_SIMD_INLINE void transpose8(V8* r)
{
    const __m256 t0 = _mm256_unpacklo_ps(r[0].v, r[1].v), t1 = _mm256_unpackhi_ps(r[0].v, r[1].v);
    const __m256 t2 = _mm256_unpacklo_ps(r[2].v, r[3].v), t3 = _mm256_unpackhi_ps(r[2].v, r[3].v);
    const __m256 t4 = _mm256_unpacklo_ps(r[4].v, r[5].v), t5 = _mm256_unpackhi_ps(r[4].v, r[5].v);
    const __m256 t6 = _mm256_unpacklo_ps(r[6].v, r[7].v), t7 = _mm256_unpackhi_ps(r[6].v, r[7].v);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0].v = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1].v = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2].v = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3].v = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4].v = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5].v = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6].v = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7].v = _mm256_permute2f128_ps(u3, u7, 0x31);
}

inline void load_even_odd8(const float* p, V8& even, V8& odd)
{
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    // Within each 128-bit half: a0 a2 b0 b2 | a4 a6 b4 b6; then the 64-bit
    // pieces are put in order.
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    even.v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
    odd.v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
}

inline void interleave8(V8 e, V8 o, V8& first, V8& second)
{
    const __m256 lo = _mm256_unpacklo_ps(e.v, o.v); // e0 o0 e1 o1 | e4 o4 e5 o5
    const __m256 hi = _mm256_unpackhi_ps(e.v, o.v); // e2 o2 e3 o3 | e6 o6 e7 o7
    first.v = _mm256_permute2f128_ps(lo, hi, 0x20);
    second.v = _mm256_permute2f128_ps(lo, hi, 0x31);
}

inline void load_argb8(const std::uint8_t* p, V8* ch)
{
    const __m256i px = _mm256_loadu_si256((const __m256i*)p);
    const __m256i m = _mm256_set1_epi32(0xff);
    ch[0].v = _mm256_cvtepi32_ps(_mm256_and_si256(px, m));
    ch[1].v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), m));
    ch[2].v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), m));
    ch[3].v = _mm256_cvtepi32_ps(_mm256_srli_epi32(px, 24));
}

inline void load_argb16(const std::uint16_t* p, V8* ch)
{
    const __m128i v0 = _mm_loadu_si128((const __m128i*)p), v1 = _mm_loadu_si128((const __m128i*)(p + 8));
    const __m128i v2 = _mm_loadu_si128((const __m128i*)(p + 16)), v3 = _mm_loadu_si128((const __m128i*)(p + 24));
    const __m128i t0 = _mm_unpacklo_epi16(v0, v1), t1 = _mm_unpackhi_epi16(v0, v1);
    const __m128i t2 = _mm_unpacklo_epi16(v2, v3), t3 = _mm_unpackhi_epi16(v2, v3);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    ch[0].v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_unpacklo_epi64(u0, u2)));
    ch[1].v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_unpackhi_epi64(u0, u2)));
    ch[2].v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_unpacklo_epi64(u1, u3)));
    ch[3].v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_unpackhi_epi64(u1, u3)));
}

inline void load_argbf(const float* p, V8* ch)
{
    __m128 a0 = _mm_loadu_ps(p), a1 = _mm_loadu_ps(p + 4), a2 = _mm_loadu_ps(p + 8), a3 = _mm_loadu_ps(p + 12);
    __m128 b0 = _mm_loadu_ps(p + 16), b1 = _mm_loadu_ps(p + 20), b2 = _mm_loadu_ps(p + 24), b3 = _mm_loadu_ps(p + 28);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    ch[0].v = _mm256_set_m128(b0, a0);
    ch[1].v = _mm256_set_m128(b1, a1);
    ch[2].v = _mm256_set_m128(b2, a2);
    ch[3].v = _mm256_set_m128(b3, a3);
}

inline void store_argb8(std::uint8_t* p, const V8* ch)
{
    __m256i px = _mm256_cvttps_epi32(ch[0].v);
    px = _mm256_or_si256(px, _mm256_slli_epi32(_mm256_cvttps_epi32(ch[1].v), 8));
    px = _mm256_or_si256(px, _mm256_slli_epi32(_mm256_cvttps_epi32(ch[2].v), 16));
    px = _mm256_or_si256(px, _mm256_slli_epi32(_mm256_cvttps_epi32(ch[3].v), 24));
    _mm256_storeu_si256((__m256i*)p, px);
}

inline void store_argb16(std::uint16_t* p, const V8* ch)
{
    __m128i c[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i i = _mm256_cvttps_epi32(ch[k].v);
        c[k] = _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    }
    const __m128i arl = _mm_unpacklo_epi16(c[0], c[1]), gbl = _mm_unpacklo_epi16(c[2], c[3]);
    const __m128i arh = _mm_unpackhi_epi16(c[0], c[1]), gbh = _mm_unpackhi_epi16(c[2], c[3]);
    _mm_storeu_si128((__m128i*)p, _mm_unpacklo_epi32(arl, gbl));
    _mm_storeu_si128((__m128i*)(p + 8), _mm_unpackhi_epi32(arl, gbl));
    _mm_storeu_si128((__m128i*)(p + 16), _mm_unpacklo_epi32(arh, gbh));
    _mm_storeu_si128((__m128i*)(p + 24), _mm_unpackhi_epi32(arh, gbh));
}

inline void store_argbf(float* p, const V8* ch)
{
    __m128 a0 = _mm256_castps256_ps128(ch[0].v), a1 = _mm256_castps256_ps128(ch[1].v);
    __m128 a2 = _mm256_castps256_ps128(ch[2].v), a3 = _mm256_castps256_ps128(ch[3].v);
    __m128 b0 = _mm256_extractf128_ps(ch[0].v, 1), b1 = _mm256_extractf128_ps(ch[1].v, 1);
    __m128 b2 = _mm256_extractf128_ps(ch[2].v, 1), b3 = _mm256_extractf128_ps(ch[3].v, 1);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    _mm_storeu_ps(p, a0);
    _mm_storeu_ps(p + 4, a1);
    _mm_storeu_ps(p + 8, a2);
    _mm_storeu_ps(p + 12, a3);
    _mm_storeu_ps(p + 16, b0);
    _mm_storeu_ps(p + 20, b1);
    _mm_storeu_ps(p + 24, b2);
    _mm_storeu_ps(p + 28, b3);
}
