// The 128-bit level: the vectorised kernels of simd_body.h with an eight-
// float group held as two four-float SSE4.1 vectors. Built with -msse4.1
// and no contraction, like the plain kernels.
#include <smmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/vn_types.h"
#include "kernels/prelude_cpu.h"
#include "kernels/vn_body.h"
#include "backends/cpu/host_cache.h"
#include "backends/cpu/simd_entry.h"

namespace vn_sse {
namespace {

// Eight floats, lanes 0..3 in lo and 4..7 in hi.
struct V8 {
    __m128 lo, hi;
};

inline V8 zero8() { return {_mm_setzero_ps(), _mm_setzero_ps()}; }
inline V8 set8(float f) { return {_mm_set1_ps(f), _mm_set1_ps(f)}; }
inline V8 load8(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
inline void store8(float* p, V8 a)
{
    _mm_storeu_ps(p, a.lo);
    _mm_storeu_ps(p + 4, a.hi);
}
inline V8 operator+(V8 a, V8 b) { return {_mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi)}; }
inline V8 operator-(V8 a, V8 b) { return {_mm_sub_ps(a.lo, b.lo), _mm_sub_ps(a.hi, b.hi)}; }
inline V8 operator*(V8 a, V8 b) { return {_mm_mul_ps(a.lo, b.lo), _mm_mul_ps(a.hi, b.hi)}; }
inline V8 operator/(V8 a, V8 b) { return {_mm_div_ps(a.lo, b.lo), _mm_div_ps(a.hi, b.hi)}; }

// Comparisons give all-ones lanes where true; an unordered (NaN) lane is false.
inline V8 gt8(V8 a, V8 b) { return {_mm_cmpgt_ps(a.lo, b.lo), _mm_cmpgt_ps(a.hi, b.hi)}; }
inline V8 lt8(V8 a, V8 b) { return {_mm_cmplt_ps(a.lo, b.lo), _mm_cmplt_ps(a.hi, b.hi)}; }
inline V8 eq8(V8 a, V8 b) { return {_mm_cmpeq_ps(a.lo, b.lo), _mm_cmpeq_ps(a.hi, b.hi)}; }
inline V8 le8(V8 a, V8 b) { return {_mm_cmple_ps(a.lo, b.lo), _mm_cmple_ps(a.hi, b.hi)}; }
inline V8 or8(V8 a, V8 b) { return {_mm_or_ps(a.lo, b.lo), _mm_or_ps(a.hi, b.hi)}; }
inline V8 and8(V8 a, V8 b) { return {_mm_and_ps(a.lo, b.lo), _mm_and_ps(a.hi, b.hi)}; }
// m ? b : a, lane by lane.
inline V8 blend8(V8 a, V8 b, V8 m) { return {_mm_blendv_ps(a.lo, b.lo, m.lo), _mm_blendv_ps(a.hi, b.hi, m.hi)}; }
// The instructions' own minimum and maximum: the second operand wins when
// either is NaN or both are zeros. Used only where that is the wanted rule.
inline V8 maxps8(V8 a, V8 b) { return {_mm_max_ps(a.lo, b.lo), _mm_max_ps(a.hi, b.hi)}; }
inline V8 minps8(V8 a, V8 b) { return {_mm_min_ps(a.lo, b.lo), _mm_min_ps(a.hi, b.hi)}; }
inline V8 lane0_mask8()
{
    return {_mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1)), _mm_setzero_ps()};
}
inline bool all8(V8 m) { return _mm_movemask_ps(_mm_and_ps(m.lo, m.hi)) == 15; }
// Bit n set where lane n of the mask is true.
inline int bits8(V8 m) { return _mm_movemask_ps(m.lo) | _mm_movemask_ps(m.hi) << 4; }
inline V8 floor8(V8 a) { return {_mm_floor_ps(a.lo), _mm_floor_ps(a.hi)}; }

// tab[(int)i] of every lane, for whole numbers i from 0 to 15.
inline V8 table16_8(const float* tab, V8 i)
{
    float k[8], out[8];
    store8(k, i);
    for (int n = 0; n < 8; ++n) out[n] = tab[(int)k[n]];
    return load8(out);
}

// A store that does not read the line first and bypasses the caches (p
// aligned to 32 bytes); _mm_sfence orders it before what follows.
inline void stream8(float* p, V8 a)
{
    _mm_stream_ps(p, a.lo);
    _mm_stream_ps(p + 4, a.hi);
}

// off[n] = ((int)v[n] - 1) * pitch + (int)u[n] - 1 of every lane, for
// whole numbers u and v: the offset of a lane's first tap. Answers whether
// every lane's offset is one more than the lane before's.
inline bool tap_offsets8(V8 u, V8 v, int pitch, int* off)
{
    const __m128i one = _mm_set1_epi32(1), p = _mm_set1_epi32(pitch);
    const __m128i lo = _mm_mullo_epi32(_mm_sub_epi32(_mm_cvttps_epi32(v.lo), one), p);
    const __m128i hi = _mm_mullo_epi32(_mm_sub_epi32(_mm_cvttps_epi32(v.hi), one), p);
    const __m128i olo = _mm_sub_epi32(_mm_add_epi32(lo, _mm_cvttps_epi32(u.lo)), one);
    const __m128i ohi = _mm_sub_epi32(_mm_add_epi32(hi, _mm_cvttps_epi32(u.hi)), one);
    _mm_storeu_si128((__m128i*)off, olo);
    _mm_storeu_si128((__m128i*)(off + 4), ohi);
    const __m128i slo = _mm_sub_epi32(olo, _mm_setr_epi32(0, 1, 2, 3));
    const __m128i shi = _mm_sub_epi32(ohi, _mm_setr_epi32(4, 5, 6, 7));
    const __m128i first = _mm_shuffle_epi32(slo, 0);
    return _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(slo, first), _mm_cmpeq_epi32(shi, first))) == 0xffff;
}

// The four consecutive floats from base + off[n] of every lane n, one group
// per float: lane n of t[m] is base[off[n] + m].
VN_SIMD_INLINE void taps4_8(const float* base, const int* off, V8* t)
{
    for (int h = 0; h < 2; ++h) {
        __m128 a = _mm_loadu_ps(base + off[4 * h]), b = _mm_loadu_ps(base + off[4 * h + 1]);
        __m128 c = _mm_loadu_ps(base + off[4 * h + 2]), d = _mm_loadu_ps(base + off[4 * h + 3]);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        (h ? t[0].hi : t[0].lo) = a;
        (h ? t[1].hi : t[1].lo) = b;
        (h ? t[2].hi : t[2].lo) = c;
        (h ? t[3].hi : t[3].lo) = d;
    }
}

// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)), the shape of VN_TREE8.
inline float tree8(V8 a)
{
    __m128 t = _mm_hadd_ps(a.lo, a.hi);
    t = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// r[j] lane i <- r[i] lane j.
VN_SIMD_INLINE void transpose8(V8* r)
{
    __m128 a0 = r[0].lo, a1 = r[1].lo, a2 = r[2].lo, a3 = r[3].lo;
    __m128 b0 = r[4].lo, b1 = r[5].lo, b2 = r[6].lo, b3 = r[7].lo;
    __m128 c0 = r[0].hi, c1 = r[1].hi, c2 = r[2].hi, c3 = r[3].hi;
    __m128 d0 = r[4].hi, d1 = r[5].hi, d2 = r[6].hi, d3 = r[7].hi;
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    _MM_TRANSPOSE4_PS(d0, d1, d2, d3);
    r[0] = {a0, b0};
    r[1] = {a1, b1};
    r[2] = {a2, b2};
    r[3] = {a3, b3};
    r[4] = {c0, d0};
    r[5] = {c1, d1};
    r[6] = {c2, d2};
    r[7] = {c3, d3};
}

// p[0], p[2], ..., p[14] and p[1], p[3], ..., p[15].
inline void load_even_odd8(const float* p, V8& even, V8& odd)
{
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8), d = _mm_loadu_ps(p + 12);
    even = {_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0))};
    odd = {_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), _mm_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1))};
}

// (e0, o0, e1, o1, ..., e3, o3) and (e4, o4, ..., e7, o7).
inline void interleave8(V8 e, V8 o, V8& first, V8& second)
{
    first = {_mm_unpacklo_ps(e.lo, o.lo), _mm_unpackhi_ps(e.lo, o.lo)};
    second = {_mm_unpacklo_ps(e.hi, o.hi), _mm_unpackhi_ps(e.hi, o.hi)};
}

// Host pixels (A, R, G, B) of eight consecutive pixels as channel vectors.
inline void load_argb8(const std::uint8_t* p, V8* ch)
{
    const __m128i lo = _mm_loadu_si128((const __m128i*)p), hi = _mm_loadu_si128((const __m128i*)(p + 16));
    const __m128i m = _mm_set1_epi32(0xff);
    for (int c = 0; c < 4; ++c) {
        const __m128i s = _mm_cvtsi32_si128(8 * c);
        ch[c] = {_mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(lo, s), m)),
                 _mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(hi, s), m))};
    }
}

// Eight 16-bit pixels as four vectors of eight channel values (A, R, G, B).
inline void deinterleave16(const std::uint16_t* p, __m128i* out)
{
    const __m128i v0 = _mm_loadu_si128((const __m128i*)p), v1 = _mm_loadu_si128((const __m128i*)(p + 8));
    const __m128i v2 = _mm_loadu_si128((const __m128i*)(p + 16)), v3 = _mm_loadu_si128((const __m128i*)(p + 24));
    const __m128i t0 = _mm_unpacklo_epi16(v0, v1), t1 = _mm_unpackhi_epi16(v0, v1);
    const __m128i t2 = _mm_unpacklo_epi16(v2, v3), t3 = _mm_unpackhi_epi16(v2, v3);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    out[0] = _mm_unpacklo_epi64(u0, u2);
    out[1] = _mm_unpackhi_epi64(u0, u2);
    out[2] = _mm_unpacklo_epi64(u1, u3);
    out[3] = _mm_unpackhi_epi64(u1, u3);
}

inline void load_argb16(const std::uint16_t* p, V8* ch)
{
    __m128i c[4];
    deinterleave16(p, c);
    for (int k = 0; k < 4; ++k)
        ch[k] = {_mm_cvtepi32_ps(_mm_cvtepu16_epi32(c[k])),
                 _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_srli_si128(c[k], 8)))};
}

inline void load_argbf(const float* p, V8* ch)
{
    __m128 a0 = _mm_loadu_ps(p), a1 = _mm_loadu_ps(p + 4), a2 = _mm_loadu_ps(p + 8), a3 = _mm_loadu_ps(p + 12);
    __m128 b0 = _mm_loadu_ps(p + 16), b1 = _mm_loadu_ps(p + 20), b2 = _mm_loadu_ps(p + 24), b3 = _mm_loadu_ps(p + 28);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    ch[0] = {a0, b0};
    ch[1] = {a1, b1};
    ch[2] = {a2, b2};
    ch[3] = {a3, b3};
}

// Stores channel vectors (A, R, G, B) as eight host pixels; the integer
// forms take values that are already in range and truncate them.
inline void store_argb8(std::uint8_t* p, const V8* ch)
{
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (int c = 0; c < 4; ++c) {
        const __m128i s = _mm_cvtsi32_si128(8 * c);
        lo = _mm_or_si128(lo, _mm_sll_epi32(_mm_cvttps_epi32(ch[c].lo), s));
        hi = _mm_or_si128(hi, _mm_sll_epi32(_mm_cvttps_epi32(ch[c].hi), s));
    }
    _mm_storeu_si128((__m128i*)p, lo);
    _mm_storeu_si128((__m128i*)(p + 16), hi);
}

inline void store_argb16(std::uint16_t* p, const V8* ch)
{
    __m128i c[4];
    for (int k = 0; k < 4; ++k) c[k] = _mm_packus_epi32(_mm_cvttps_epi32(ch[k].lo), _mm_cvttps_epi32(ch[k].hi));
    const __m128i arl = _mm_unpacklo_epi16(c[0], c[1]), gbl = _mm_unpacklo_epi16(c[2], c[3]);
    const __m128i arh = _mm_unpackhi_epi16(c[0], c[1]), gbh = _mm_unpackhi_epi16(c[2], c[3]);
    _mm_storeu_si128((__m128i*)p, _mm_unpacklo_epi32(arl, gbl));
    _mm_storeu_si128((__m128i*)(p + 8), _mm_unpackhi_epi32(arl, gbl));
    _mm_storeu_si128((__m128i*)(p + 16), _mm_unpacklo_epi32(arh, gbh));
    _mm_storeu_si128((__m128i*)(p + 24), _mm_unpackhi_epi32(arh, gbh));
}

inline void store_argbf(float* p, const V8* ch)
{
    __m128 a0 = ch[0].lo, a1 = ch[1].lo, a2 = ch[2].lo, a3 = ch[3].lo;
    __m128 b0 = ch[0].hi, b1 = ch[1].hi, b2 = ch[2].hi, b3 = ch[3].hi;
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

} // namespace

#include "backends/cpu/simd_body.h"

} // namespace vn_sse

const IsaEntry& isa_entry_sse() { return vn_sse::entry(); }
