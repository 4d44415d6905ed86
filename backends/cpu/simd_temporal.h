// Vectorised CPU code, temporal filtering: the handlers of k_me, k_mesub,
// k_warp, k_tinit, k_tacc and k_tfin.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// vn_me_cost with the eight block columns as lanes: per-column sums of e
// and e^2 over the rows in order, then VN_TREE8 of each. A block or
// displaced block that would need clamping is costed by the kernel helper.
inline float me_cost(const float* cur, const float* ref, int w, int h, int pitch, int x0, int y0, int vx, int vy)
{
    if (x0 < 0 || x0 + 8 > w || y0 < 0 || y0 + 8 > h || x0 + vx < 0 || x0 + vx + 8 > w || y0 + vy < 0 ||
        y0 + vy + 8 > h)
        return vn_me_cost(cur, ref, w, h, pitch, x0, y0, vx, vy);
    V8 s = zero8(), q = zero8();
    for (int j = 0; j < 8; ++j) {
        const V8 e = load8(cur + (long)(y0 + j) * pitch + x0) - load8(ref + (long)(y0 + j + vy) * pitch + x0 + vx);
        s = s + e;
        q = q + e * e;
    }
    const float se = tree8(s), sq = tree8(q);
    return sq - (se * se) / 64.0f;
}

// The kernel's search and refinement with the vectorised cost: the same
// candidates in the same order, each replacing the best only when strictly
// cheaper.
VN_ME_SEARCH_FN(me_search, me_cost)
VN_ME_REFINE_FN(me_refine, me_cost)

void h_me(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const float* cur = (const float*)bufs[0];
    const float* ref = (const float*)bufs[1];
    const float* pred = (const float*)bufs[2];
    float* vout = (float*)bufs[3];
    for (int gy = y0; gy < y1; ++gy)
        for (int gx = x0; gx < x1; ++gx) me_search(gx, gy, cur, ref, pred, vout, *kpp);
}

void h_mesub(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const float* cur = (const float*)bufs[0];
    const float* ref = (const float*)bufs[1];
    float* v = (float*)bufs[2];
    for (int gy = y0; gy < y1; ++gy)
        for (int gx = x0; gx < x1; ++gx) me_refine(gx, gy, cur, ref, v, *kpp);
}

// The column part of vn_warp_vector: fraction and the two clamped block
// columns of pixel column gx (the row part is the same with gy and nby).
struct WarpAxis {
    float a;
    int b0, b1;
};

inline WarpAxis warp_axis(int g, float bs, int nb)
{
    const float u = ((float)g + 0.5f) / bs - 0.5f;
    const float fu = floor1(u);
    WarpAxis w;
    w.a = u - fu;
    w.b0 = (int)fu;
    w.b1 = vn_iclamp(w.b0 + 1, 0, nb - 1);
    w.b0 = vn_iclamp(w.b0, 0, nb - 1);
    return w;
}

// vn_bilin with the floors of u and v already taken.
inline float bilin(const float* p, int w, int h, int pitch, float u, float fu, float v, float fv)
{
    int x0 = (int)fu, y0 = (int)fv;
    const float ax = u - fu, ay = v - fv;
    const int x1 = vn_iclamp(x0 + 1, 0, w - 1), y1 = vn_iclamp(y0 + 1, 0, h - 1);
    x0 = vn_iclamp(x0, 0, w - 1);
    y0 = vn_iclamp(y0, 0, h - 1);
    const float a = p[y0 * pitch + x0], b = p[y0 * pitch + x1];
    const float c = p[y1 * pitch + x0], d = p[y1 * pitch + x1];
    const float top = a + (b - a) * ax;
    const float bot = c + (d - c) * ax;
    return top + (bot - top) * ay;
}

// k_warp per pixel. The vector interpolation of vn_warp_vector runs with the
// x and y components in two lanes, its column and row parts computed once
// per column and per row of the task; each colour plane's Catmull-Rom
// sample has the four tap columns as the lanes of one four-float vector:
// the four rows are combined vertically first, then the weighted columns
// pairwise, as vn_cubic does. Pixels whose taps are not all inside go to
// the kernel.
void h_warp(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* ref = (const float*)bufs[0];
    const float* vec = (const float*)bufs[1];
    float* out = (float*)bufs[2];
    const float bs = (float)vn_imax(kp.VN_WARP_BLOCK_SIZE, 1);
    WarpAxis* cols = (WarpAxis*)std::malloc(sizeof(WarpAxis) * (size_t)(x1 - x0));
    if (!cols) {
        for (int gy = y0; gy < y1; ++gy)
            for (int gx = x0; gx < x1; ++gx) k_warp(gx, gy, ref, vec, out, kp);
        return;
    }
    for (int gx = x0; gx < x1; ++gx) cols[gx - x0] = warp_axis(gx, bs, kp.nbx);
    const __m128 scale = _mm_set1_ps(kp.VN_WARP_SCALE);
    for (int gy = y0; gy < y1; ++gy) {
        const WarpAxis row = warp_axis(gy, bs, kp.nby);
        const __m128 ay = _mm_set1_ps(row.a);
        const float* v0 = vec + 2 * (long)row.b0 * kp.nbx;
        const float* v1 = vec + 2 * (long)row.b1 * kp.nbx;
        for (int gx = x0; gx < x1; ++gx) {
            const WarpAxis& col = cols[gx - x0];
            const __m128 ax = _mm_set1_ps(col.a);
            const __m128 a = _mm_castpd_ps(_mm_load_sd((const double*)(v0 + 2 * col.b0)));
            const __m128 b = _mm_castpd_ps(_mm_load_sd((const double*)(v0 + 2 * col.b1)));
            const __m128 c = _mm_castpd_ps(_mm_load_sd((const double*)(v1 + 2 * col.b0)));
            const __m128 d = _mm_castpd_ps(_mm_load_sd((const double*)(v1 + 2 * col.b1)));
            const __m128 top = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), ax));
            const __m128 bot = _mm_add_ps(c, _mm_mul_ps(_mm_sub_ps(d, c), ax));
            const __m128 mv = _mm_mul_ps(_mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bot, top), ay)), scale);
            const float sx = vn_safe_pos((float)gx + _mm_cvtss_f32(mv));
            const float sy = vn_safe_pos((float)gy + _mm_cvtss_f32(_mm_shuffle_ps(mv, mv, 1)));
            const float fu = floor1(sx), fv = floor1(sy);
            const int xi = (int)fu, yi = (int)fv;
            const int idx = gy * kp.pitch + gx;
            if (xi < 1 || xi > kp.w - 3 || yi < 1 || yi > kp.h - 3) {
                for (int pc = 0; pc < 3; ++pc)
                    out[(long)pc * kp.ps + idx] = vn_cubic(ref + (long)pc * kp.ps, kp.w, kp.h, kp.pitch, sx, sy);
            } else {
                float wx[4], wy[4];
                vn_cubic_weights(sx - fu, wx);
                vn_cubic_weights(sy - fv, wy);
                const __m128 w0 = _mm_set1_ps(wy[0]), w1 = _mm_set1_ps(wy[1]);
                const __m128 w2 = _mm_set1_ps(wy[2]), w3 = _mm_set1_ps(wy[3]);
                const __m128 wxv = _mm_loadu_ps(wx);
                for (int pc = 0; pc < 3; ++pc) {
                    const float* p = ref + (long)pc * kp.ps + (long)(yi - 1) * kp.pitch + (xi - 1);
                    const __m128 r0 = _mm_loadu_ps(p), r1 = _mm_loadu_ps(p + kp.pitch);
                    const __m128 r2 = _mm_loadu_ps(p + 2 * kp.pitch), r3 = _mm_loadu_ps(p + 3 * kp.pitch);
                    const __m128 cv = _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, r0), _mm_mul_ps(w1, r1)),
                                                 _mm_add_ps(_mm_mul_ps(w2, r2), _mm_mul_ps(w3, r3)));
                    const __m128 t = _mm_mul_ps(wxv, cv);
                    const __m128 pairs = _mm_hadd_ps(t, t); // (t0 + t1, t2 + t3, ...)
                    out[(long)pc * kp.ps + idx] = _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
                }
            }
            if (sx >= -0.5f && sx <= (float)kp.w - 0.5f && sy >= -0.5f && sy <= (float)kp.h - 0.5f)
                out[3 * (long)kp.ps + idx] = bilin(ref + 3 * (long)kp.ps, kp.w, kp.h, kp.pitch, sx, fu, sy, fv);
            else
                out[3 * (long)kp.ps + idx] = 0.0f;
        }
    }
    std::free(cols);
}

void h_tinit(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* cur = (const float*)bufs[0];
    float* acc = (float*)bufs[1];
    const int n = x1 - x0;
    for (int gy = y0; gy < y1; ++gy) {
        const long idx = (long)gy * kp.pitch + x0;
        for (int c = 0; c < 3; ++c)
            std::memcpy(acc + c * (long)kp.ps + idx, cur + c * (long)kp.ps + idx, sizeof(float) * n);
        for (int c = 3; c < 5; ++c) {
            float* a = acc + c * (long)kp.ps + idx;
            for (int x = 0; x < n; ++x) a[x] = 1.0f;
        }
    }
}

// k_tacc for a group of pixels: lanes whose weight is not positive (NaN
// included) keep their accumulator values.
template <class V> inline void tacc_group(const VNKP& kp, const float* wp, const float* dbar, float* acc, long idx)
{
    typedef Lanes<V> L;
    const V d0 = L::set(kp.VN_TACC_D0), tau = L::set(kp.VN_TACC_TAU), amount = L::set(kp.VN_TACC_AMOUNT);
    const V one = L::set(1.0f), zero = L::zero();
    const long ps = kp.ps;
    const V t = clampv(one - (L::load(dbar + idx) - d0) / tau, zero, one);
    const V wt = amount * (t * t);
    const auto on = gt(wt, zero);
    for (int c = 0; c < 3; ++c) {
        float* a = acc + c * ps + idx;
        const V av = L::load(a);
        store(a, blend(av, av + wt * L::load(wp + c * ps + idx), on));
    }
    const V a3 = L::load(acc + 3 * ps + idx), a4 = L::load(acc + 4 * ps + idx);
    store(acc + 3 * ps + idx, blend(a3, a3 + wt, on));
    store(acc + 4 * ps + idx, blend(a4, a4 + wt * wt, on));
}

void h_tacc(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* wp = (const float*)bufs[0];
    const float* dbar = (const float*)bufs[1];
    float* acc = (float*)bufs[2];
    for (int gy = y0; gy < y1; ++gy) {
        const long row = (long)gy * kp.pitch;
        int gx = each_group_wide(x0, x1, [&](auto v, int x) { tacc_group<decltype(v)>(kp, wp, dbar, acc, row + x); });
        for (; gx < x1; ++gx) k_tacc(gx, gy, wp, dbar, acc, kp);
    }
}

template <class V> inline void tfin_group(const VNKP& kp, const float* acc, float* out, long idx)
{
    typedef Lanes<V> L;
    const long ps = kp.ps;
    const V inv = L::set(1.0f) / L::load(acc + 3 * ps + idx);
    for (int c = 0; c < 3; ++c) store(out + c * ps + idx, L::load(acc + c * ps + idx) * inv);
    store(out + 3 * ps + idx, L::load(acc + 4 * ps + idx) * (inv * inv));
}

void h_tfin(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* acc = (const float*)bufs[0];
    float* out = (float*)bufs[1];
    for (int gy = y0; gy < y1; ++gy) {
        const long row = (long)gy * kp.pitch;
        int gx = each_group_wide(x0, x1, [&](auto v, int x) { tfin_group<decltype(v)>(kp, acc, out, row + x); });
        for (; gx < x1; ++gx) k_tfin(gx, gy, acc, out, kp);
    }
}
