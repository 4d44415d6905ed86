// Vectorised CPU code, pyramid: the handlers of k_down2, k_subdown and
// k_upadd.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// vn_reduce2 for the eight coarse columns gx .. gx + 7 of one plane, whose
// fine taps 2 gx - 1 .. 2 gx + 16 lie inside the row.
inline V8 reduce2v(const float* pl, const int* ro, int gx)
{
    const V8 k1 = set8(0.125f), k3 = set8(0.375f);
    const float wt[4] = {0.125f, 0.375f, 0.375f, 0.125f};
    V8 acc = zero8();
    for (int j = 0; j < 4; ++j) {
        const float* p = pl + ro[j] + 2 * gx - 1;
        V8 x0, x1, x2, x3;
        load_even_odd8(p, x0, x1);
        load_even_odd8(p + 2, x2, x3);
        const V8 r = k1 * (x0 + x3) + k3 * (x1 + x2);
        acc = acc + set8(wt[j]) * r;
    }
    return acc;
}

// The mirrored fine row offsets of coarse row gy.
inline void reduce_rows(const VNKP& kp, int gy, int* ro)
{
    for (int j = 0; j < 4; ++j) ro[j] = vn_mirror(2 * gy - 1 + j, kp.h) * kp.pitch;
}

// Column 0 reads the mirrored column -1, and a group is whole while its last
// tap 2 (gx + 7) + 2 stays below w.
inline bool reduce_group_fits(const VNKP& kp, int gx, int x1) { return gx + 8 <= x1 && 2 * gx + 16 < kp.w; }

void h_down2(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* src = (const float*)bufs[0];
    float* dst = (float*)bufs[1];
    for (int gy = y0; gy < y1; ++gy) {
        int ro[4];
        reduce_rows(kp, gy, ro);
        int gx = x0;
        for (; gx < x1 && gx < 1; ++gx) k_down2(gx, gy, src, dst, kp);
        for (; reduce_group_fits(kp, gx, x1); gx += 8)
            for (int c = 0; c < kp.VN_DOWN2_PLANES; ++c)
                store8(dst + (long)c * kp.ps2 + (long)gy * kp.pitch2 + gx, reduce2v(src + (long)c * kp.ps, ro, gx));
        for (; gx < x1; ++gx) k_down2(gx, gy, src, dst, kp);
    }
}

void h_subdown(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* fine = (const float*)bufs[0];
    const float* coarse = (const float*)bufs[1];
    float* delta = (float*)bufs[2];
    for (int gy = y0; gy < y1; ++gy) {
        int ro[4];
        reduce_rows(kp, gy, ro);
        int gx = x0;
        for (; gx < x1 && gx < 1; ++gx) k_subdown(gx, gy, fine, coarse, delta, kp);
        for (; reduce_group_fits(kp, gx, x1); gx += 8) {
            for (int c = 0; c < 3; ++c) {
                const long o = (long)c * kp.ps2 + (long)gy * kp.pitch2 + gx;
                if (kp.chmask & (1 << c))
                    store8(delta + o, load8(coarse + o) - reduce2v(fine + (long)c * kp.ps, ro, gx));
                else
                    store8(delta + o, zero8());
            }
        }
        for (; gx < x1; ++gx) k_subdown(gx, gy, fine, coarse, delta, kp);
    }
}

// Sixteen fine columns from the even column x = 2m (m >= 1) on, while
// m + 8 < w2: even columns sample coarse columns m - 1 + k and m + k at
// fraction 0.75, odd columns m + k and m + k + 1 at 0.25, so no tap needs
// clamping; the rows are clamped once per fine row as in vn_bilin.
void h_upadd(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    float* fine = (float*)bufs[0];
    const float* delta = (const float*)bufs[1];
    const V8 q3 = set8(0.75f), q1 = set8(0.25f);
    for (int gy = y0; gy < y1; ++gy) {
        const float v = 0.5f * (float)gy - 0.25f;
        const float fv = vn_floorf(v);
        const int yi = (int)fv;
        const V8 ay = set8(v - fv);
        const int ya = vn_iclamp(yi, 0, kp.h2 - 1) * kp.pitch2, yb = vn_iclamp(yi + 1, 0, kp.h2 - 1) * kp.pitch2;
        int gx = x0;
        for (; gx < x1 && (gx < 2 || (gx & 1)); ++gx) k_upadd(gx, gy, fine, delta, kp);
        for (; gx + 16 <= x1 && gx / 2 + 8 < kp.w2; gx += 16) {
            const int m = gx / 2;
            for (int c = 0; c < 3; ++c) {
                if (!(kp.chmask & (1 << c))) continue;
                const float* d = delta + (long)c * kp.ps2;
                const V8 a0 = load8(d + ya + m - 1), a1 = load8(d + ya + m), a2 = load8(d + ya + m + 1);
                const V8 b0 = load8(d + yb + m - 1), b1 = load8(d + yb + m), b2 = load8(d + yb + m + 1);
                const V8 te = a0 + (a1 - a0) * q3, be = b0 + (b1 - b0) * q3;
                const V8 to = a1 + (a2 - a1) * q1, bo = b1 + (b2 - b1) * q1;
                V8 lo, hi;
                interleave8(te + (be - te) * ay, to + (bo - to) * ay, lo, hi);
                float* f = fine + (long)c * kp.ps + (long)gy * kp.pitch + gx;
                store8(f, load8(f) + lo);
                store8(f + 8, load8(f + 8) + hi);
            }
        }
        for (; gx < x1; ++gx) k_upadd(gx, gy, fine, delta, kp);
    }
}
