// Vectorised CPU code, lane operations under one name for every group type:
// the eight-float group V8 of every object and, at the AVX-512 level, the
// sixteen-float group V16 (simd_avx512.cpp defines its forms and
// VN_SIMD_V16). Code written with these names and Lanes<V> runs with
// either group; each lane still evaluates the kernel's expression.
//
// A V8 group also holds a whole 8x8 block, lane = block column, for the
// block code; the per-block forms below give the block its own value or its
// own sum.
//
// Included by simd_body.h inside its namespace, before the parts.

template <class V> struct Lanes;

template <> struct Lanes<V8> {
    static constexpr int width = 8;
    static constexpr int blocks = 1;
    static V8 load(const float* p) { return load8(p); }
    static V8 set(float f) { return set8(f); }
    static V8 zero() { return zero8(); }
    // The eight floats at p in the lanes of every block.
    static V8 load_per_block(const float* p) { return load8(p); }
    // v[b] in every lane of block b.
    static V8 set_per_block(const float* v) { return set8(v[0]); }
    // All ones in lane 0 of every block.
    static V8 first_lane() { return lane0_mask8(); }
    // 0, 1, 2, ... in the lanes.
    static V8 iota()
    {
        static const float k[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        return load8(k);
    }
    // base[off[n] + m] in lane n of t[m], m = 0 to 3.
    static VN_SIMD_INLINE void taps4(const float* base, const int* off, V8* t) { taps4_8(base, off, t); }
};

inline void store(float* p, V8 a) { store8(p, a); }
// Ordered comparisons: a lane where either value is NaN is false.
inline V8 gt(V8 a, V8 b) { return gt8(a, b); }
inline V8 lt(V8 a, V8 b) { return lt8(a, b); }
inline V8 eq(V8 a, V8 b) { return eq8(a, b); }
inline V8 le(V8 a, V8 b) { return le8(a, b); }
inline V8 or_(V8 a, V8 b) { return or8(a, b); }
inline V8 and_(V8 a, V8 b) { return and8(a, b); }
// m ? b : a, lane by lane.
inline V8 blend(V8 a, V8 b, V8 m) { return blend8(a, b, m); }
// The instructions' own maximum and minimum (the second operand where
// either is NaN or both are zeros).
inline V8 vmax(V8 a, V8 b) { return maxps8(a, b); }
inline V8 vmin(V8 a, V8 b) { return minps8(a, b); }
inline bool all_of(V8 m) { return all8(m); }
// floor of every lane, exact like floorf.
inline V8 floorv(V8 a) { return floor8(a); }
// tab[(int)i] of every lane, for whole numbers i from 0 to 15.
inline V8 table16(const float* tab, V8 i) { return table16_8(tab, i); }
// VN_TREE8 of every block's eight lanes, one float per block.
inline void tree_per_block(V8 a, float* out) { out[0] = tree8(a); }
// Transposes the 8x8 block of every block position of r[0..7].
VN_SIMD_INLINE void transpose_blocks(V8* r) { transpose8(r); }
// p[0], p[2], ... and p[1], p[3], ... of 2 x width floats.
inline void load_even_odd(const float* p, V8& even, V8& odd) { load_even_odd8(p, even, odd); }
// (e0, o0, e1, o1, ...): the first width values in first, the rest in second.
inline void interleave(V8 e, V8 o, V8& first, V8& second) { interleave8(e, o, first, second); }

#if defined(VN_SIMD_V16)
template <> struct Lanes<V16> {
    static constexpr int width = 16;
    static V16 load(const float* p) { return load16(p); }
    static V16 set(float f) { return set16(f); }
    static V16 zero() { return zero16(); }
    static V16 iota() { return {_mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)}; }
    static VN_SIMD_INLINE void taps4(const float* base, const int* off, V16* t)
    {
        V8 a[4], b[4];
        taps4_8(base, off, a);
        taps4_8(base, off + 8, b);
        for (int m = 0; m < 4; ++m) t[m] = join16(a[m], b[m]);
    }
};

inline void store(float* p, V16 a) { store16(p, a); }
inline M16 gt(V16 a, V16 b) { return gt16(a, b); }
inline M16 lt(V16 a, V16 b) { return lt16(a, b); }
inline M16 eq(V16 a, V16 b) { return eq16(a, b); }
inline M16 le(V16 a, V16 b) { return le16(a, b); }
inline M16 or_(M16 a, M16 b) { return or16(a, b); }
inline M16 and_(M16 a, M16 b) { return {(__mmask16)(a.m & b.m)}; }
inline V16 blend(V16 a, V16 b, M16 m) { return blend16(a, b, m); }
inline V16 vmax(V16 a, V16 b) { return maxps16(a, b); }
inline V16 vmin(V16 a, V16 b) { return minps16(a, b); }
inline bool all_of(M16 m) { return all16(m); }
inline V16 floorv(V16 a) { return floor16(a); }
inline V16 table16(const float* tab, V16 i) { return table16_16(tab, i); }
inline void load_even_odd(const float* p, V16& even, V16& odd)
{
    const V16 a = load16(p), b = load16(p + 16);
    even = pick16(a, b, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30));
    odd = pick16(a, b, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31));
}
inline void interleave(V16 e, V16 o, V16& first, V16& second)
{
    first = pick16(e, o, _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
    second = pick16(e, o, _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
}

// Host pixels of sixteen consecutive pixels: two groups of eight.
inline void load_argb8(const std::uint8_t* p, V16* ch)
{
    V8 a[4], b[4];
    load_argb8(p, a);
    load_argb8(p + 32, b);
    for (int c = 0; c < 4; ++c) ch[c] = join16(a[c], b[c]);
}
inline void load_argb16(const std::uint16_t* p, V16* ch)
{
    V8 a[4], b[4];
    load_argb16(p, a);
    load_argb16(p + 32, b);
    for (int c = 0; c < 4; ++c) ch[c] = join16(a[c], b[c]);
}
inline void load_argbf(const float* p, V16* ch)
{
    V8 a[4], b[4];
    load_argbf(p, a);
    load_argbf(p + 32, b);
    for (int c = 0; c < 4; ++c) ch[c] = join16(a[c], b[c]);
}
inline void store_argb8(std::uint8_t* p, const V16* ch)
{
    const V8 a[4] = {low8(ch[0]), low8(ch[1]), low8(ch[2]), low8(ch[3])};
    const V8 b[4] = {high8(ch[0]), high8(ch[1]), high8(ch[2]), high8(ch[3])};
    store_argb8(p, a);
    store_argb8(p + 32, b);
}
inline void store_argb16(std::uint16_t* p, const V16* ch)
{
    const V8 a[4] = {low8(ch[0]), low8(ch[1]), low8(ch[2]), low8(ch[3])};
    const V8 b[4] = {high8(ch[0]), high8(ch[1]), high8(ch[2]), high8(ch[3])};
    store_argb16(p, a);
    store_argb16(p + 32, b);
}
inline void store_argbf(float* p, const V16* ch)
{
    const V8 a[4] = {low8(ch[0]), low8(ch[1]), low8(ch[2]), low8(ch[3])};
    const V8 b[4] = {high8(ch[0]), high8(ch[1]), high8(ch[2]), high8(ch[3])};
    store_argbf(p, a);
    store_argbf(p + 32, b);
}
#endif

// The widest group of this object.
#if defined(VN_SIMD_V16)
typedef V16 VW;
#else
typedef V8 VW;
#endif

// Calls f(V(), x) for x = x0, x0 + width, ... while a whole group of V fits
// below n; returns the first x left over.
template <class V, class F> inline int each_group(int x, int n, F&& f)
{
    for (; x + Lanes<V>::width <= n; x += Lanes<V>::width) f(V(), x);
    return x;
}

// Whole groups of the widest type, then of eight: returns the first x left
// over (fewer than eight from n).
template <class F> inline int each_group_wide(int x, int n, F&& f)
{
    x = each_group<VW>(x, n, f);
    return each_group<V8>(x, n, f);
}
