// Vectorised CPU code, pyramid: the handlers of k_down2, k_subdown and
// k_upadd.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// vn_reduce2 for the coarse columns gx .. gx + width - 1 of one plane,
// whose fine taps 2 gx - 1 .. 2 (gx + width) lie inside the row.
template <class V> inline V reduce2v(const float* pl, const int* ro, int gx)
{
    typedef Lanes<V> L;
    const V k1 = L::set(0.125f), k3 = L::set(0.375f);
    const float wt[4] = {0.125f, 0.375f, 0.375f, 0.125f};
    V acc = L::zero();
    for (int j = 0; j < 4; ++j) {
        const float* p = pl + ro[j] + 2 * gx - 1;
        V x0, x1, x2, x3;
        load_even_odd(p, x0, x1);
        load_even_odd(p + 2, x2, x3);
        const V r = k1 * (x0 + x3) + k3 * (x1 + x2);
        acc = acc + L::set(wt[j]) * r;
    }
    return acc;
}

// The mirrored fine row offsets of coarse row gy.
inline void reduce_rows(const VNKP& kp, int gy, int* ro)
{
    for (int j = 0; j < 4; ++j) ro[j] = vn_mirror(2 * gy - 1 + j, kp.h) * kp.pitch;
}

// Column 0 reads the mirrored column -1, and a group is whole while its last
// tap 2 (gx + width - 1) + 2 stays below w, that is while its last column
// is below (w - 1) / 2: groups run from column 1 up to the first group that
// would not fit, on x1 or on the row.
inline int reduce_groups_end(const VNKP& kp, int x1) { return vn_imin(x1, kp.w >= 3 ? (kp.w - 1) / 2 : 0); }

// The 2x reduction of a task's coarse rows with each fine row filtered
// across once: coarse row gy reads fine rows 2 gy - 1 to 2 gy + 2
// (mirrored) and shares two of them with the row before, so the rows'
// horizontal [1 3 3 1] / 8 (the same values whichever coarse row uses them)
// are kept in four slots, keyed by the fine row, and only the rows not held
// are filtered. The vertical step then adds the four rows' values from zero
// in order, as reduce2v does. Columns [gs, ge) of planes 0 to planes - 1;
// put(V value, c, gy, x) takes every group's result. False when no memory
// for the slots could be had (nothing was done).
template <class Put>
bool reduce_rows_once(const VNKP& kp, const float* src, int planes, int y0, int y1, int gs, int ge, Put&& put)
{
    const int n = ge - gs;
    if (n <= 0) return true;
    float* slots = (float*)host_block_take((std::uint64_t)4 * planes * n * sizeof(float));
    if (!slots) return false;
    int key[4] = {-1, -1, -1, -1};
    for (int gy = y0; gy < y1; ++gy) {
        int ro[4], slot[4];
        reduce_rows(kp, gy, ro);
        for (int j = 0; j < 4; ++j) {
            slot[j] = -1;
            for (int k = 0; k < 4; ++k)
                if (key[k] == ro[j]) slot[j] = k;
        }
        for (int j = 0; j < 4; ++j) {
            if (slot[j] >= 0) continue;
            // A slot none of this row's fine rows uses (row offsets are never
            // negative, so an empty slot's -1 matches none).
            int k = 0;
            for (; k < 4; ++k) {
                bool used = false;
                for (int i = 0; i < 4; ++i) used = used || key[k] == ro[i];
                if (!used) break;
            }
            key[k] = ro[j];
            for (int i = j; i < 4; ++i)
                if (ro[i] == ro[j]) slot[i] = k;
            for (int c = 0; c < planes; ++c) {
                const float* p0 = src + (long)c * kp.ps + ro[j] - 1;
                float* h = slots + ((long)k * planes + c) * n - gs;
                each_group_wide(gs, ge, [&](auto v, int x) {
                    typedef decltype(v) V;
                    typedef Lanes<V> L;
                    V e0, o0, e1, o1;
                    load_even_odd(p0 + 2 * x, e0, o0);
                    load_even_odd(p0 + 2 * x + 2, e1, o1);
                    store(h + x, L::set(0.125f) * (e0 + o1) + L::set(0.375f) * (o0 + e1));
                });
            }
        }
        for (int c = 0; c < planes; ++c) {
            const float* h[4];
            for (int j = 0; j < 4; ++j) h[j] = slots + ((long)slot[j] * planes + c) * n - gs;
            each_group_wide(gs, ge, [&](auto v, int x) {
                typedef decltype(v) V;
                typedef Lanes<V> L;
                const V k1 = L::set(0.125f), k3 = L::set(0.375f);
                V acc = L::zero();
                acc = acc + k1 * L::load(h[0] + x);
                acc = acc + k3 * L::load(h[1] + x);
                acc = acc + k3 * L::load(h[2] + x);
                acc = acc + k1 * L::load(h[3] + x);
                put(acc, c, gy, x);
            });
        }
    }
    host_block_give(slots);
    return true;
}

void h_down2(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* src = (const float*)bufs[0];
    float* dst = (float*)bufs[1];
    const int end = reduce_groups_end(kp, x1);
    const int gs = vn_imax(x0, 1), ge = vn_imax(gs, end) - (vn_imax(gs, end) - gs) % 8;
    const int planes = kp.VN_DOWN2_PLANES;
    const bool once = planes >= 1 && planes <= 4 &&
                      reduce_rows_once(kp, src, planes, y0, y1, gs, ge, [&](auto v, int c, int gy, int x) {
                          store(dst + (long)c * kp.ps2 + (long)gy * kp.pitch2 + x, v);
                      });
    for (int gy = y0; gy < y1; ++gy) {
        int gx = x0;
        for (; gx < x1 && gx < 1; ++gx) k_down2(gx, gy, src, dst, kp);
        if (once) {
            gx = vn_imax(gx, ge);
        } else {
            int ro[4];
            reduce_rows(kp, gy, ro);
            gx = each_group_wide(gx, vn_imax(gx, end), [&](auto v, int x) {
                for (int c = 0; c < planes; ++c)
                    store(dst + (long)c * kp.ps2 + (long)gy * kp.pitch2 + x,
                          reduce2v<decltype(v)>(src + (long)c * kp.ps, ro, x));
            });
        }
        for (; gx < x1; ++gx) k_down2(gx, gy, src, dst, kp);
    }
}

void h_subdown(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* fine = (const float*)bufs[0];
    const float* coarse = (const float*)bufs[1];
    float* delta = (float*)bufs[2];
    const int end = reduce_groups_end(kp, x1);
    for (int gy = y0; gy < y1; ++gy) {
        int ro[4];
        reduce_rows(kp, gy, ro);
        int gx = x0;
        for (; gx < x1 && gx < 1; ++gx) k_subdown(gx, gy, fine, coarse, delta, kp);
        gx = each_group_wide(gx, vn_imax(gx, end), [&](auto v, int x) {
            typedef decltype(v) V;
            for (int c = 0; c < 3; ++c) {
                const long o = (long)c * kp.ps2 + (long)gy * kp.pitch2 + x;
                if (kp.chmask & (1 << c))
                    store(delta + o, Lanes<V>::load(coarse + o) - reduce2v<V>(fine + (long)c * kp.ps, ro, x));
                else
                    store(delta + o, Lanes<V>::zero());
            }
        });
        for (; gx < x1; ++gx) k_subdown(gx, gy, fine, coarse, delta, kp);
    }
}

// Two groups of fine columns (2 x width) from the even column x = 2m
// (m >= 1) on, while m + width < w2: even columns sample coarse columns
// m - 1 + k and m + k at fraction 0.75, odd columns m + k and m + k + 1 at
// 0.25, so no tap needs clamping; the rows are clamped once per fine row as
// in vn_bilin.
template <class V>
inline void upadd_group(const VNKP& kp, float* fine, const float* delta, int gy, int gx, int ya, int yb, float ayf)
{
    typedef Lanes<V> L;
    const V q3 = L::set(0.75f), q1 = L::set(0.25f), ay = L::set(ayf);
    const int m = gx / 2;
    for (int c = 0; c < 3; ++c) {
        if (!(kp.chmask & (1 << c))) continue;
        const float* d = delta + (long)c * kp.ps2;
        const V a0 = L::load(d + ya + m - 1), a1 = L::load(d + ya + m), a2 = L::load(d + ya + m + 1);
        const V b0 = L::load(d + yb + m - 1), b1 = L::load(d + yb + m), b2 = L::load(d + yb + m + 1);
        const V te = a0 + (a1 - a0) * q3, be = b0 + (b1 - b0) * q3;
        const V to = a1 + (a2 - a1) * q1, bo = b1 + (b2 - b1) * q1;
        V lo, hi;
        interleave(te + (be - te) * ay, to + (bo - to) * ay, lo, hi);
        float* f = fine + (long)c * kp.ps + (long)gy * kp.pitch + gx;
        store(f, L::load(f) + lo);
        store(f + L::width, L::load(f + L::width) + hi);
    }
}

template <class V> inline bool upadd_fits(const VNKP& kp, int gx, int x1)
{
    return gx + 2 * Lanes<V>::width <= x1 && gx / 2 + Lanes<V>::width < kp.w2;
}

void h_upadd(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    float* fine = (float*)bufs[0];
    const float* delta = (const float*)bufs[1];
    for (int gy = y0; gy < y1; ++gy) {
        const float v = 0.5f * (float)gy - 0.25f;
        const float fv = vn_floorf(v);
        const int yi = (int)fv;
        const float ay = v - fv;
        const int ya = vn_iclamp(yi, 0, kp.h2 - 1) * kp.pitch2, yb = vn_iclamp(yi + 1, 0, kp.h2 - 1) * kp.pitch2;
        int gx = x0;
        for (; gx < x1 && (gx < 2 || (gx & 1)); ++gx) k_upadd(gx, gy, fine, delta, kp);
        for (; upadd_fits<VW>(kp, gx, x1); gx += 2 * Lanes<VW>::width)
            upadd_group<VW>(kp, fine, delta, gy, gx, ya, yb, ay);
        for (; upadd_fits<V8>(kp, gx, x1); gx += 16) upadd_group<V8>(kp, fine, delta, gy, gx, ya, yb, ay);
        for (; gx < x1; ++gx) k_upadd(gx, gy, fine, delta, kp);
    }
}
