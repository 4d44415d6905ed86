// The vectorised CPU code, written once and compiled once per instruction
// set: simd_sse.cpp and simd_avx2.cpp each define an eight-float group type
// V8 with its operations, then include this file inside their own
// namespace.
//
// Every lane evaluates the plain kernel's expressions in the kernel's order,
// each operation rounded on its own: the operators of V8 are single vector
// instructions (add, sub, mul, correctly rounded div), comparisons are
// ordered (a NaN lane compares false, like the kernel's `if`), and every
// sum over a block has the kernel's shape (per-column accumulators over the
// rows in order, then the pairwise VN_TREE8 of the eight lanes). Items whose
// reads would need mirroring or clamping go to the plain kernel itself.
//
// Needs, before inclusion: the kernel body (vn_body.h with the CPU prelude),
// simd_entry.h, and in the enclosing namespace V8, zero8, set8, load8,
// store8, the four arithmetic operators, gt8, lt8, eq8, or8, blend8, maxps8,
// minps8, lane0_mask8, tree8, transpose8, load_even_odd8, interleave8,
// load_argb8/16/f and store_argb8/16/f; <cstdlib> and <cstring> included
// at global scope.

namespace {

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

// ---------------------------------------------------------------------------
// Pyramid: k_down2, k_subdown, k_upadd
// ---------------------------------------------------------------------------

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
            for (int c = 0; c < kp.i0; ++c)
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

// ---------------------------------------------------------------------------
// Finishing: k_boxblur
// ---------------------------------------------------------------------------

// Rows (i1 0) run the kernel's running-sum loop row by row. Columns (i1 1)
// run together, row by row, with one running sum per column in a
// temporary row: each column sees the kernel's additions in the kernel's
// order. The launch has gh = 1, so only a rectangle holding grid row 0 has
// work.
void h_boxblur(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* src = (const float*)bufs[0];
    float* dst = (float*)bufs[1];
    if (y0 > 0 || y1 <= 0) return;
    const int r = vn_imax(kp.i0, 0);
    float* acc = kp.i1 == 1 && r > 0 ? (float*)std::calloc((size_t)(x1 - x0), sizeof(float)) : nullptr;
    if (!acc) {
        for (int gx = x0; gx < x1; ++gx) k_boxblur(gx, 0, src, dst, kp);
        return;
    }
    const int n = kp.h, cols = x1 - x0;
    const float inv = 1.0f / (float)(2 * r + 1);
    const V8 vinv = set8(inv);
    auto add_row = [&](int y, bool subtract) {
        const float* line = src + (long)y * kp.pitch + x0;
        int x = 0;
        if (subtract) {
            for (; x + 8 <= cols; x += 8) store8(acc + x, load8(acc + x) - load8(line + x));
            for (; x < cols; ++x) acc[x] = acc[x] - line[x];
        } else {
            for (; x + 8 <= cols; x += 8) store8(acc + x, load8(acc + x) + load8(line + x));
            for (; x < cols; ++x) acc[x] = acc[x] + line[x];
        }
    };
    for (int j = -r; j <= r; ++j) add_row(vn_mirror(j, n), false);
    for (int y = 0; y < n; ++y) {
        float* out = dst + (long)y * kp.pitch + x0;
        int x = 0;
        for (; x + 8 <= cols; x += 8) store8(out + x, load8(acc + x) * vinv);
        for (; x < cols; ++x) out[x] = acc[x] * inv;
        add_row(vn_mirror(y + r + 1, n), false);
        add_row(vn_mirror(y - r, n), true);
    }
    std::free(acc);
}

// ---------------------------------------------------------------------------
// Temporal: k_me, k_mesub, k_warp, k_tinit, k_tacc, k_tfin
// ---------------------------------------------------------------------------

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

// k_me with the vectorised cost: the same candidates in the same order,
// each replacing the best only when strictly cheaper.
void h_me(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* cur = (const float*)bufs[0];
    const float* ref = (const float*)bufs[1];
    const float* pred = (const float*)bufs[2];
    float* vout = (float*)bufs[3];
    for (int gy = y0; gy < y1; ++gy) {
        for (int gx = x0; gx < x1; ++gx) {
            const int bx = 8 * gx, by = 8 * gy, rad = kp.i1;
            int bvx = 0, bvy = 0;
            float best = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, 0, 0) * 0.98f;
            if (kp.i0 != 1 && kp.i2 > 0 && kp.i3 > 0) {
                for (int k = 0; k < 5; ++k) {
                    int qx = gx / 2 + (k == 1 ? 1 : (k == 2 ? -1 : 0));
                    int qy = gy / 2 + (k == 3 ? 1 : (k == 4 ? -1 : 0));
                    qx = vn_iclamp(qx, 0, kp.i2 - 1);
                    qy = vn_iclamp(qy, 0, kp.i3 - 1);
                    const float* pv = pred + 2 * (qy * kp.i2 + qx);
                    const int vx = 2 * (int)vn_safe_pos(pv[0]);
                    const int vy = 2 * (int)vn_safe_pos(pv[1]);
                    const float c = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, vx, vy);
                    if (c < best) {
                        best = c;
                        bvx = vx;
                        bvy = vy;
                    }
                }
            }
            const int cx = bvx, cy = bvy;
            for (int dy = -rad; dy <= rad; ++dy) {
                for (int dx = -rad; dx <= rad; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    const float c = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, cx + dx, cy + dy);
                    if (c < best) {
                        best = c;
                        bvx = cx + dx;
                        bvy = cy + dy;
                    }
                }
            }
            vout[2 * (gy * kp.nbx + gx)] = (float)bvx;
            vout[2 * (gy * kp.nbx + gx) + 1] = (float)bvy;
        }
    }
}

void h_mesub(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* cur = (const float*)bufs[0];
    const float* ref = (const float*)bufs[1];
    float* v = (float*)bufs[2];
    for (int gy = y0; gy < y1; ++gy) {
        for (int gx = x0; gx < x1; ++gx) {
            const int bx = 8 * gx, by = 8 * gy, o = 2 * (gy * kp.nbx + gx);
            const int vx = (int)vn_safe_pos(v[o]), vy = (int)vn_safe_pos(v[o + 1]);
            const float c0 = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, vx, vy);
            const float cxm = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, vx - 1, vy);
            const float cxp = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, vx + 1, vy);
            const float cym = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, vx, vy - 1);
            const float cyp = me_cost(cur, ref, kp.w, kp.h, kp.pitch, bx, by, vx, vy + 1);
            v[o] = (float)vx + vn_parabola_offset(cxm, c0, cxp);
            v[o + 1] = (float)vy + vn_parabola_offset(cym, c0, cyp);
        }
    }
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
    const float bs = (float)vn_imax(kp.i0, 1);
    WarpAxis* cols = (WarpAxis*)std::malloc(sizeof(WarpAxis) * (size_t)(x1 - x0));
    if (!cols) {
        for (int gy = y0; gy < y1; ++gy)
            for (int gx = x0; gx < x1; ++gx) k_warp(gx, gy, ref, vec, out, kp);
        return;
    }
    for (int gx = x0; gx < x1; ++gx) cols[gx - x0] = warp_axis(gx, bs, kp.nbx);
    const __m128 f0 = _mm_set1_ps(kp.f0);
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
            const __m128 mv = _mm_mul_ps(_mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bot, top), ay)), f0);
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

// k_tacc for eight pixels: lanes whose weight is not positive (NaN
// included) keep their accumulator values.
void h_tacc(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* wp = (const float*)bufs[0];
    const float* dbar = (const float*)bufs[1];
    float* acc = (float*)bufs[2];
    const V8 f0 = set8(kp.f0), f1 = set8(kp.f1), f2 = set8(kp.f2), one = set8(1.0f), zero = zero8();
    const long ps = kp.ps;
    for (int gy = y0; gy < y1; ++gy) {
        int gx = x0;
        for (; gx + 8 <= x1; gx += 8) {
            const long idx = (long)gy * kp.pitch + gx;
            const V8 t = clamp8(one - (load8(dbar + idx) - f0) / f1, zero, one);
            const V8 wt = f2 * (t * t);
            const V8 on = gt8(wt, zero);
            for (int c = 0; c < 3; ++c) {
                float* a = acc + c * ps + idx;
                const V8 av = load8(a);
                store8(a, blend8(av, av + wt * load8(wp + c * ps + idx), on));
            }
            const V8 a3 = load8(acc + 3 * ps + idx), a4 = load8(acc + 4 * ps + idx);
            store8(acc + 3 * ps + idx, blend8(a3, a3 + wt, on));
            store8(acc + 4 * ps + idx, blend8(a4, a4 + wt * wt, on));
        }
        for (; gx < x1; ++gx) k_tacc(gx, gy, wp, dbar, acc, kp);
    }
}

void h_tfin(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* acc = (const float*)bufs[0];
    float* out = (float*)bufs[1];
    const V8 one = set8(1.0f);
    const long ps = kp.ps;
    for (int gy = y0; gy < y1; ++gy) {
        int gx = x0;
        for (; gx + 8 <= x1; gx += 8) {
            const long idx = (long)gy * kp.pitch + gx;
            const V8 inv = one / load8(acc + 3 * ps + idx);
            for (int c = 0; c < 3; ++c) store8(out + c * ps + idx, load8(acc + c * ps + idx) * inv);
            store8(out + 3 * ps + idx, load8(acc + 4 * ps + idx) * (inv * inv));
        }
        for (; gx < x1; ++gx) k_tfin(gx, gy, acc, out, kp);
    }
}

// ---------------------------------------------------------------------------
// Host frame rows
// ---------------------------------------------------------------------------

std::int32_t input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes, std::int32_t ps,
                       std::int32_t count, bool rgb)
{
    if (format < 1 || format > 3 || count < 8) return 0;
    const std::int32_t n = count & ~7;
    const V8 one = set8(1.0f), zero = zero8();
    for (std::int32_t x = 0; x < n; x += 8) {
        V8 ch[4]; // A, R, G, B
        if (format == 1) {
            load_argb8((const std::uint8_t*)row + ((long)x0 + x) * 4, ch);
            for (V8& v : ch) v = v * set8(0.003921569f);
        } else if (format == 2) {
            load_argb16((const std::uint16_t*)row + ((long)x0 + x) * 4, ch);
            for (V8& v : ch) v = v * set8(0.000030517578f);
        } else {
            load_argbf((const float*)row + ((long)x0 + x) * 4, ch);
        }
        const V8 r = sane8(ch[1]), g = sane8(ch[2]), b = sane8(ch[3]);
        const V8 a = clamp8(sane8(ch[0]), zero, one);
        float* p = planes + x;
        if (rgb) {
            store8(p, r);
            store8(p + ps, g);
            store8(p + 2 * (long)ps, b);
        } else {
            store8(p, ((r + g) + b) * set8(VN_RS3));
            store8(p + ps, (r - b) * set8(VN_RS2));
            store8(p + 2 * (long)ps, ((r - set8(2.0f) * g) + b) * set8(VN_RS6));
        }
        store8(p + 3 * (long)ps, a);
    }
    return n;
}

std::int32_t output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                        const float* res, std::int32_t ps, std::int32_t count, bool rgb, bool clamp)
{
    if (in_format < 1 || in_format > 3 || out_format < 1 || out_format > 3 || count < 8) return 0;
    const std::int32_t n = count & ~7;
    const V8 one = set8(1.0f), zero = zero8();
    for (std::int32_t x = 0; x < n; x += 8) {
        V8 in[4];
        if (in_format == 1) {
            load_argb8((const std::uint8_t*)in_row + (long)x * 4, in);
            in[0] = in[0] / set8(255.0f);
        } else if (in_format == 2) {
            load_argb16((const std::uint16_t*)in_row + (long)x * 4, in);
            in[0] = in[0] * set8(0.000030517578f); // exactly the quotient by 32768
        } else {
            load_argbf((const float*)in_row + (long)x * 4, in);
        }
        V8 out[4];
        out[0] = clamp8(sane8(in[0]), zero, one);
        const V8 p0 = load8(res + x), p1 = load8(res + ps + x), p2 = load8(res + 2 * (long)ps + x);
        if (rgb) {
            out[1] = p0;
            out[2] = p1;
            out[3] = p2;
        } else {
            const V8 rs2 = set8(VN_RS2), rs6 = set8(VN_RS6);
            const V8 yy = p0 * set8(VN_RS3);
            out[1] = (yy + p1 * rs2) + p2 * rs6;
            out[2] = yy - (set8(2.0f) * p2) * rs6;
            out[3] = (yy - p1 * rs2) + p2 * rs6;
        }
        if (clamp)
            for (int c = 1; c < 4; ++c) out[c] = clamp8(out[c], zero, one);
        if (out_format == 3) {
            store_argbf((float*)out_row + (long)x * 4, out);
            continue;
        }
        // min(max(v, 0), 1) x scale + 0.5, truncated: the instructions' max
        // turns NaN and -0 into +0, which truncates like the scalar path.
        const V8 scale = set8(out_format == 1 ? 255.0f : 32768.0f), half = set8(0.5f);
        for (V8& v : out) v = minps8(maxps8(v, zero), one) * scale + half;
        if (out_format == 1)
            store_argb8((std::uint8_t*)out_row + (long)x * 4, out);
        else
            store_argb16((std::uint16_t*)out_row + (long)x * 4, out);
    }
    return n;
}

// ---------------------------------------------------------------------------
// Block fast path
// ---------------------------------------------------------------------------

// Hard thresholding of one channel of one block, as k_blk1 does it from the
// forward transform to the inverse. b: the eight rows in, the reconstructed
// rows out. Returns pass, the noise variance left in the block.
inline float hard_block(V8* b, const float* noise, float gm, float kappa2, float tex, float tex2)
{
    fdct2v(b);
    const V8 g = set8(gm), k2 = set8(kappa2), t = set8(tex), t2 = set8(tex2), dc = lane0_mask8();
    V8 acc = zero8();
    for (int k = 0; k < 8; ++k) {
        const V8 n = load8(noise + 8 * k) * g;
        const V8 x = b[k];
        V8 keep = gt8(x * x, k2 * n);
        if (k == 0) keep = or8(keep, dc); // the DC always passes
        b[k] = blend8(x * t, x, keep);
        acc = acc + blend8(t2 * n, n, keep);
    }
    const float pass = tree8(acc);
    idct2v(b);
    return pass;
}

// The Wiener gains of one channel of one block, as k_blk2 forms them from
// the pilot rows q, which become the gains in coefficient layout. Returns
// pass.
inline float wiener_gains(V8* q, const float* noise, float gm, float tex, float csa)
{
    fdct2v(q);
    const V8 g = set8(gm), dc = lane0_mask8(), zero = zero8();
    float att = 1.0f;
    if (csa > 0.0f) {
        // Lane 0 of column 0 is the DC, which the sums leave out: adding 0
        // there keeps row 0's sums exactly as the kernel forms them.
        V8 gs = zero8(), ns = zero8();
        for (int k = 0; k < 8; ++k) {
            V8 pw = q[k] * q[k];
            V8 n = load8(noise + 8 * k) * g;
            if (k == 0) {
                pw = blend8(pw, zero, dc);
                n = blend8(n, zero, dc);
            }
            gs = gs + pw;
            ns = ns + n;
        }
        const float sig = tree8(gs), nse = tree8(ns);
        const float snr = sig / max_tiny(nse);
        const float flat = vn_clampf((2.0f - snr) * VN_INV1P5, 0.0f, 1.0f);
        att = 1.0f - csa * flat;
    }
    const V8 t = set8(tex), a = set8(att), one = set8(1.0f), eps = set8(1e-30f);
    V8 acc = zero8();
    for (int k = 0; k < 8; ++k) {
        const V8 n = load8(noise + 8 * k) * g;
        const V8 pp = q[k] * q[k];
        V8 wf = pp / ((pp + n) + eps);
        wf = (wf + t * (one - wf)) * a;
        V8 part = (wf * wf) * n;
        if (k == 0) { // the DC passes unchanged and unattenuated
            wf = blend8(wf, one, dc);
            part = blend8(part, n, dc);
        }
        q[k] = wf;
        acc = acc + part;
    }
    return tree8(acc);
}

// Stage 2's filtering of the input block b with the gains q.
inline void wiener_apply(V8* b, const V8* q)
{
    fdct2v(b);
    for (int k = 0; k < 8; ++k) b[k] = b[k] * q[k];
    idct2v(b);
}

// The eight rows of a block of one plane: plain loads when the block's
// columns lie inside the row, else the mirrored columns xs.
inline void load_rows(const float* plane, const int* ro, int x0, const int* xs, V8* rows)
{
    if (!xs) {
        for (int j = 0; j < 8; ++j) rows[j] = load8(plane + ro[j] + x0);
        return;
    }
    for (int j = 0; j < 8; ++j) {
        const float* r = plane + ro[j];
        const float t[8] = {r[xs[0]], r[xs[1]], r[xs[2]], r[xs[3]], r[xs[4]], r[xs[5]], r[xs[6]], r[xs[7]]};
        rows[j] = load8(t);
    }
}

// The accumulation ring of one superband task: 8 pixel rows (pixel row y in
// ring row y mod 8), each holding per selected channel a numerator row and a
// denominator row of w + 16 floats; image column x is ring column x + 8.
struct Ring {
    float* data;
    long width;     // w + 16
    long rowFloats; // nch x 2 x width
    float* num(int y, int ci) const { return data + (long)(y & 7) * rowFloats + (long)ci * 2 * width; }
};

// Adds block b of channel ci (weight wb) into the ring: every pixel (i, j)
// gets wgt = (wb x K[j]) x K[i] and wgt x value, as k_gather forms them.
// Rows outside [jlo, jhi) lie outside the image and are dropped; columns
// outside it land in the ring's margins.
inline void aggregate(const Ring& ring, int ci, int x0, int y0, int jlo, int jhi, const V8* b, float wb,
                      const float* K, V8 Kv)
{
    for (int j = jlo; j < jhi; ++j) {
        float* nr = ring.num(y0 + j, ci) + x0 + 8;
        float* dr = nr + ring.width;
        const V8 wgt = set8(wb * K[j]) * Kv;
        const V8 val = wgt * b[j];
        store8(nr, load8(nr) + val);
        store8(dr, load8(dr) + wgt);
    }
}

// dst = num / den where den > 0, else 0, for n values.
inline void divide_row(float* dst, const float* num, const float* den, int n)
{
    const V8 zero = zero8();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const V8 d = load8(den + x);
        store8(dst + x, blend8(zero, load8(num + x) / d, gt8(d, zero)));
    }
    for (; x < n; ++x) dst[x] = den[x] > 0.0f ? num[x] / den[x] : 0.0f;
}

// One block row of one superband: every block in the kernel's order, every
// selected channel, aggregated into the ring right away.
void block_row(const FastPlan& P, const Ring& ring, int by)
{
    const BlockFastRequest& R = *P.request;
    const int y0 = R.oy + by * R.stride;
    int ys[8], ro[8];
    for (int j = 0; j < 8; ++j) {
        ys[j] = vn_mirror(y0 + j, R.h);
        ro[j] = ys[j] * R.pitch;
    }
    const int jlo = vn_imax(0, -y0), jhi = vn_imin(8, R.h - y0);
    const bool rgb = (R.flags & VNF_RGB) != 0;
    const int brightPlanes = rgb ? 7 : 1;
    // Stage 1 reads brightness from the input; stage 2 from the pilot, unless
    // the level leaves luma alone (no luma in its pilot).
    const bool brightFromPilot = R.stage == 2 && ((R.chmask & 1) || rgb);
    int chBits = 0;
    for (int ci = 0; ci < P.nch; ++ci) chBits |= 1 << P.ch[ci];
    const int imgPlanes = chBits | (brightFromPilot ? 0 : brightPlanes);
    const int pilotPlanes = R.stage == 2 ? (chBits | (brightFromPilot ? brightPlanes : 0)) : 0;
    const float tex = R.tex, tex2 = tex * tex;
    const float* K = P.window;
    const V8 Kv = load8(K);

    V8 img[3][8], pil[3][8];
    for (int bx = 0; bx < R.nbx; ++bx) {
        const int x0 = R.ox + bx * R.stride;
        int xsm[8];
        const int* xs = nullptr;
        if (x0 < 0 || x0 + 8 > R.w) {
            for (int i = 0; i < 8; ++i) xsm[i] = vn_mirror(x0 + i, R.w);
            xs = xsm;
        }
        for (int c = 0; c < 3; ++c) {
            if (imgPlanes & (1 << c)) load_rows(R.img + (long)c * R.ps, ro, x0, xs, img[c]);
            if (pilotPlanes & (1 << c)) load_rows(R.pilot + (long)c * R.ps, ro, x0, xs, pil[c]);
        }
        const V8(*bsrc)[8] = brightFromPilot ? pil : img;
        const float s0 = block_sum8(bsrc[0]);
        const float s1 = rgb ? block_sum8(bsrc[1]) : 0.0f;
        const float s2 = rgb ? block_sum8(bsrc[2]) : 0.0f;
        const float bright = vn_bright(s0, s1, s2, R.flags);
        const int xs3 = xs ? xs[3] : x0 + 3, xs4 = xs ? xs[4] : x0 + 4;
        const float rho = vn_block_rho(R.img, R.ps, R.pitch, R.flags, xs3, xs4, ys[3], ys[4]);
        for (int ci = 0; ci < P.nch; ++ci) {
            const int c = P.ch[ci];
            const float* noise = P.noise + c * 64;
            const float gm = vn_nlf(R.prof, c, bright) * rho;
            float pass;
            V8* b = img[c];
            if (R.stage == 1) {
                pass = hard_block(b, noise, gm, R.kappa2, tex, tex2);
            } else {
                pass = wiener_gains(pil[c], noise, gm, tex, R.csa);
                wiener_apply(b, pil[c]);
            }
            const float wb = 1.0f / max_tiny(pass);
            aggregate(ring, ci, x0, y0, jlo, jhi, b, wb, K, Kv);
        }
    }
}

// Finishes pixel row r of superband task: own rows go to dst, shared rows
// to their seam slot; the ring row is then cleared for reuse.
struct RowSplit {
    int ys, os, oe; // rows [ys, os) shared upwards, [os, oe) own, from oe shared downwards
    int a;          // the superband
};

void finish_row(const FastPlan& P, const Ring& ring, const RowSplit& s, int r)
{
    const BlockFastRequest& R = *P.request;
    for (int ci = 0; ci < P.nch; ++ci) {
        const float* num = ring.num(r, ci) + 8;
        const float* den = num + ring.width;
        if (r >= s.os && r < s.oe) {
            divide_row(R.dst + (long)P.ch[ci] * R.dst_ps + (long)r * R.dst_pitch, num, den, R.w);
        } else {
            float* slot = r < s.os ? seam_row(P, s.a - 1, 1, r - s.ys) : seam_row(P, s.a, 0, r - s.oe);
            slot += (long)ci * 2 * R.w;
            std::memcpy(slot, num, sizeof(float) * R.w);
            std::memcpy(slot + R.w, den, sizeof(float) * R.w);
        }
    }
    std::memset(ring.num(r, 0), 0, sizeof(float) * ring.rowFloats);
}

void superband(const FastPlan& P, std::int32_t a, float* ringData)
{
    const BlockFastRequest& R = *P.request;
    const int st = R.stride;
    const int e0 = a * R.sb, e1 = vn_imin(e0 + R.sb, R.nby);
    const int ys = vn_imax(R.oy + st * e0, 0), ye = vn_imin(R.oy + st * (e1 - 1) + 8, R.h);
    RowSplit split;
    split.a = a;
    split.ys = ys;
    split.os = a == 0 ? ys : vn_imin(R.oy + st * (e0 - 1) + 8, ye);
    split.oe = a == P.nsb - 1 ? ye : vn_imax(R.oy + st * e1, split.os);

    Ring ring;
    ring.width = (long)R.w + 16;
    ring.rowFloats = (long)P.nch * 2 * ring.width;
    ring.data = ringData;
    int next = ys; // first pixel row not yet finished
    for (int by = e0; by < e1; ++by) {
        block_row(P, ring, by);
        // Rows above the next block row's first row get nothing more.
        const int limit = by == e1 - 1 ? ye : vn_imin(R.oy + st * (by + 1), ye);
        for (; next < limit; ++next) finish_row(P, ring, split, next);
    }
    // Every row that received anything has been finished and cleared; rows
    // outside the image were never written. The ring is all zero again.
}

// The rows shared by superbands s and s + 1: the two partial sums are added
// last, superband s first, as k_gather adds its two superband sums.
void seam(const FastPlan& P, std::int32_t s)
{
    const BlockFastRequest& R = *P.request;
    const int base = R.oy + R.stride * R.sb * (s + 1);
    const int r0 = vn_imax(base, 0), r1 = vn_imin(R.oy + R.stride * (R.sb * (s + 1) - 1) + 8, R.h);
    const int w = R.w;
    for (int r = r0; r < r1; ++r) {
        const float* A = seam_row(P, s, 0, r - base);
        const float* B = seam_row(P, s, 1, r - base);
        for (int ci = 0; ci < P.nch; ++ci) {
            const float* nA = A + (long)ci * 2 * w;
            const float* nB = B + (long)ci * 2 * w;
            float* out = R.dst + (long)P.ch[ci] * R.dst_ps + (long)r * R.dst_pitch;
            const V8 zero = zero8();
            int x = 0;
            for (; x + 8 <= w; x += 8) {
                const V8 n = load8(nA + x) + load8(nB + x);
                const V8 d = load8(nA + w + x) + load8(nB + w + x);
                store8(out + x, blend8(zero, n / d, gt8(d, zero)));
            }
            for (; x < w; ++x) {
                const float n = nA[x] + nB[x], d = nA[w + x] + nB[w + x];
                out[x] = d > 0.0f ? n / d : 0.0f;
            }
        }
    }
}

IsaEntry make_entry()
{
    IsaEntry e;
    for (auto& h : e.handlers) h = nullptr;
    e.handlers[VN_K_DOWN2] = h_down2;
    e.handlers[VN_K_SUBDOWN] = h_subdown;
    e.handlers[VN_K_UPADD] = h_upadd;
    e.handlers[VN_K_BOXBLUR] = h_boxblur;
    e.handlers[VN_K_ME] = h_me;
    e.handlers[VN_K_MESUB] = h_mesub;
    e.handlers[VN_K_WARP] = h_warp;
    e.handlers[VN_K_TINIT] = h_tinit;
    e.handlers[VN_K_TACC] = h_tacc;
    e.handlers[VN_K_TFIN] = h_tfin;
    e.input_row = input_row;
    e.output_row = output_row;
    e.superband = superband;
    e.seam = seam;
    return e;
}

} // namespace

const IsaEntry& entry()
{
    static const IsaEntry e = make_entry();
    return e;
}
