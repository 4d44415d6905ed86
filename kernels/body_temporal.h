/*
 * Kernel body, temporal filtering: k_tluma, the motion search k_me and
 * k_mesub, k_warp, k_tdiff and the accumulation k_tinit, k_tacc, k_tfin.
 */

/* Kernel-specific slots of the parameter block, named once for the kernels
 * and their launches. */

/* k_tluma: the planes of its output, always 1; the kernel does not read it. */
#define VN_TLUMA_PLANES i0

/* k_me. */
#define VN_ME_COARSEST i0 /* 1 at the coarsest level: no coarser vectors */
#define VN_ME_RADIUS i1   /* radius of the full search */
#define VN_ME_PRED_NBX i2 /* the coarser level's vector grid */
#define VN_ME_PRED_NBY i3

/* k_warp. */
#define VN_WARP_BLOCK_SIZE i0 /* pixels per vector block */
#define VN_WARP_SCALE f0      /* factor on every vector */

/* k_tacc: the weight falls from full at difference d0 to none at d0 + tau. */
#define VN_TACC_D0 f0
#define VN_TACC_TAU f1
#define VN_TACC_AMOUNT f2 /* weight at full match */

/* A vector component or sample position made safe for the conversion to int.
 * Sensible values pass unchanged; NaN and values beyond +-1e6 can only come
 * from a corrupt vector buffer, and converting them would give different
 * integers on different backends (and overflow the index arithmetic). */
VN_FN float vn_safe_pos(float v) { return v == v ? vn_clampf(v, -1e6f, 1e6f) : -1e6f; }

/* Brightness plane of an image: the luma of the motion search. */
VN_FN void k_tluma(int gx, int gy, CGLOBAL float* img, GLOBAL float* out, VN_KP kp)
{
    if (gx >= kp.gw || gy >= kp.gh) return;
    out[gy * kp.pitch2 + gx] = vn_luma_at(img, kp.ps, gy * kp.pitch + gx, kp.flags);
}

/* One block column of the motion cost: e = current - reference of row cr_ /
 * rr_ at the clamped columns cc / rc, accumulated into s and q. */
#define VN_ME_COL_(C, s, q)                                                                   \
    {                                                                                         \
        float e_ = cr_[vn_iclamp(x0 + C, 0, w - 1)] - rr_[vn_iclamp(x0 + C + vx, 0, w - 1)];  \
        s = s + e_;                                                                           \
        q = q + e_ * e_;                                                                      \
    }

/* Cost of matching the 8x8 block at (x0, y0) of cur with the block displaced
 * by (vx, vy) in ref, every coordinate clamped into the plane: the sum of
 * squared differences after removing the mean difference,
 * sum(e^2) - sum(e)^2 / 64, so a brightness change between the frames costs
 * nothing. The eight column sums are combined pairwise like every block
 * total, which is what the vectorised search computes with the columns as
 * lanes. */
VN_FN float vn_me_cost(CGLOBAL float* cur, CGLOBAL float* ref, int w, int h, int pitch, int x0, int y0, int vx,
                       int vy)
{
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, s5 = 0.0f, s6 = 0.0f, s7 = 0.0f;
    float q0 = 0.0f, q1 = 0.0f, q2 = 0.0f, q3 = 0.0f, q4 = 0.0f, q5 = 0.0f, q6 = 0.0f, q7 = 0.0f;
    float se, sq;
    int j;
    for (j = 0; j < 8; ++j) {
        CGLOBAL float* cr_ = cur + vn_iclamp(y0 + j, 0, h - 1) * pitch;
        CGLOBAL float* rr_ = ref + vn_iclamp(y0 + j + vy, 0, h - 1) * pitch;
        VN_ME_COL_(0, s0, q0)
        VN_ME_COL_(1, s1, q1)
        VN_ME_COL_(2, s2, q2)
        VN_ME_COL_(3, s3, q3)
        VN_ME_COL_(4, s4, q4)
        VN_ME_COL_(5, s5, q5)
        VN_ME_COL_(6, s6, q6)
        VN_ME_COL_(7, s7, q7)
    }
    se = VN_TREE8(s0, s1, s2, s3, s4, s5, s6, s7);
    sq = VN_TREE8(q0, q1, q2, q3, q4, q5, q6, q7);
    return sq - (se * se) / 64.0f;
}

/* The motion search is written once for two cost functions that give the
 * same bits: vn_me_cost here, and the vectorised cost of the CPU code. Each
 * macro below defines a function NAME with the kernel's arguments that
 * calls COST(cur, ref, w, h, pitch, x0, y0, vx, vy) for every candidate. */

/* Prediction k (0 to 4) of block (gx, gy) below the coarsest level: the
 * coarser level's vector of the block's own coarse block, then of the one
 * to its right, left, below and above (clamped into the coarser grid),
 * doubled. */
VN_FN void vn_me_prediction(int gx, int gy, int k, CGLOBAL float* pred, VN_KP kp, PRIV int* vx, PRIV int* vy)
{
    int qx = gx / 2 + (k == 1 ? 1 : (k == 2 ? -1 : 0));
    int qy = gy / 2 + (k == 3 ? 1 : (k == 4 ? -1 : 0));
    CGLOBAL float* pv;
    qx = vn_iclamp(qx, 0, kp.VN_ME_PRED_NBX - 1);
    qy = vn_iclamp(qy, 0, kp.VN_ME_PRED_NBY - 1);
    pv = pred + 2 * (qy * kp.VN_ME_PRED_NBX + qx);
    *vx = 2 * (int)vn_safe_pos(pv[0]);
    *vy = 2 * (int)vn_safe_pos(pv[1]);
}

/* Integral motion vector of block (gx, gy): the zero vector with a 2 % bias,
 * then (below the coarsest level) the coarser level's vector of this block
 * and of its four neighbours, doubled, then a full search of radius
 * VN_ME_RADIUS around the best so far. Only a strictly cheaper candidate
 * replaces the best, so ties keep the earlier one. */
#define VN_ME_SEARCH_FN(NAME, COST)                                                           \
    VN_FN void NAME(int gx, int gy, CGLOBAL float* cur, CGLOBAL float* ref,                   \
                    CGLOBAL float* pred, GLOBAL float* vout, VN_KP kp)                        \
    {                                                                                         \
        int x0, y0, rad, bvx, bvy, cx, cy, dx, dy, k;                                         \
        float best, c;                                                                        \
        x0 = 8 * gx;                                                                          \
        y0 = 8 * gy;                                                                          \
        rad = kp.VN_ME_RADIUS;                                                                \
        bvx = 0;                                                                              \
        bvy = 0;                                                                              \
        best = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, 0, 0) * 0.98f;                    \
        if (kp.VN_ME_COARSEST != 1 && kp.VN_ME_PRED_NBX > 0 && kp.VN_ME_PRED_NBY > 0) {       \
            for (k = 0; k < 5; ++k) {                                                         \
                int vx, vy;                                                                   \
                vn_me_prediction(gx, gy, k, pred, kp, &vx, &vy);                              \
                c = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy);                     \
                if (c < best) {                                                               \
                    best = c;                                                                 \
                    bvx = vx;                                                                 \
                    bvy = vy;                                                                 \
                }                                                                             \
            }                                                                                 \
        }                                                                                     \
        cx = bvx;                                                                             \
        cy = bvy;                                                                             \
        for (dy = -rad; dy <= rad; ++dy) {                                                    \
            for (dx = -rad; dx <= rad; ++dx) {                                                \
                if (dx == 0 && dy == 0) continue;                                             \
                c = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, cx + dx, cy + dy);           \
                if (c < best) {                                                               \
                    best = c;                                                                 \
                    bvx = cx + dx;                                                            \
                    bvy = cy + dy;                                                            \
                }                                                                             \
            }                                                                                 \
        }                                                                                     \
        vout[2 * (gy * kp.nbx + gx)] = (float)bvx;                                            \
        vout[2 * (gy * kp.nbx + gx) + 1] = (float)bvy;                                        \
    }

/* Sub-pixel offset from the costs at -1, 0, +1: the vertex of the parabola
 * through them, at most half a pixel; a flat or concave surface keeps the
 * integral position. */
VN_FN float vn_parabola_offset(float cm, float c0, float cp)
{
    float den = (cm - 2.0f * c0) + cp;
    if (den > 1e-20f) return vn_clampf(0.5f * (cm - cp) / den, -0.5f, 0.5f);
    return 0.0f;
}

/* Adds the sub-pixel fraction to the integral vector of block (gx, gy). */
#define VN_ME_REFINE_FN(NAME, COST)                                                           \
    VN_FN void NAME(int gx, int gy, CGLOBAL float* cur, CGLOBAL float* ref, GLOBAL float* v,  \
                    VN_KP kp)                                                                 \
    {                                                                                         \
        int x0, y0, vx, vy, o;                                                                \
        float c0, cxm, cxp, cym, cyp;                                                         \
        x0 = 8 * gx;                                                                          \
        y0 = 8 * gy;                                                                          \
        o = 2 * (gy * kp.nbx + gx);                                                           \
        vx = (int)vn_safe_pos(v[o]);                                                          \
        vy = (int)vn_safe_pos(v[o + 1]);                                                      \
        c0 = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy);                            \
        cxm = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx - 1, vy);                       \
        cxp = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx + 1, vy);                       \
        cym = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy - 1);                       \
        cyp = COST(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy + 1);                       \
        v[o] = (float)vx + vn_parabola_offset(cxm, c0, cxp);                                  \
        v[o + 1] = (float)vy + vn_parabola_offset(cym, c0, cyp);                              \
    }

VN_ME_SEARCH_FN(vn_me_search, vn_me_cost)
VN_ME_REFINE_FN(vn_me_refine, vn_me_cost)

VN_FN void k_me(int gx, int gy, CGLOBAL float* cur, CGLOBAL float* ref, CGLOBAL float* pred, GLOBAL float* vout,
                VN_KP kp)
{
    if (gx >= kp.gw || gy >= kp.gh) return;
    vn_me_search(gx, gy, cur, ref, pred, vout, kp);
}

VN_FN void k_mesub(int gx, int gy, CGLOBAL float* cur, CGLOBAL float* ref, GLOBAL float* v, VN_KP kp)
{
    if (gx >= kp.gw || gy >= kp.gh) return;
    vn_me_refine(gx, gy, cur, ref, v, kp);
}

/* Motion vector at pixel (gx, gy): bilinear between the vectors of the four
 * nearest block centres (block centres sit at integer u, v), first along x
 * on both rows, then along y, scaled by VN_WARP_SCALE. */
VN_FN void vn_warp_vector(int gx, int gy, CGLOBAL float* vec, VN_KP kp, PRIV float* vx, PRIV float* vy)
{
    float bs = (float)vn_imax(kp.VN_WARP_BLOCK_SIZE, 1);
    float u = ((float)gx + 0.5f) / bs - 0.5f;
    float v = ((float)gy + 0.5f) / bs - 0.5f;
    float fu = vn_floorf(u);
    float fv = vn_floorf(v);
    float ax = u - fu;
    float ay = v - fv;
    int bx0 = (int)fu, by0 = (int)fv;
    int bx1 = vn_iclamp(bx0 + 1, 0, kp.nbx - 1);
    int by1 = vn_iclamp(by0 + 1, 0, kp.nby - 1);
    int i00, i01, i10, i11;
    float top, bot;
    bx0 = vn_iclamp(bx0, 0, kp.nbx - 1);
    by0 = vn_iclamp(by0, 0, kp.nby - 1);
    i00 = 2 * (by0 * kp.nbx + bx0);
    i01 = 2 * (by0 * kp.nbx + bx1);
    i10 = 2 * (by1 * kp.nbx + bx0);
    i11 = 2 * (by1 * kp.nbx + bx1);
    top = vec[i00] + (vec[i01] - vec[i00]) * ax;
    bot = vec[i10] + (vec[i11] - vec[i10]) * ax;
    *vx = (top + (bot - top) * ay) * kp.VN_WARP_SCALE;
    top = vec[i00 + 1] + (vec[i01 + 1] - vec[i00 + 1]) * ax;
    bot = vec[i10 + 1] + (vec[i11 + 1] - vec[i10 + 1]) * ax;
    *vy = (top + (bot - top) * ay) * kp.VN_WARP_SCALE;
}

/* The neighbour resampled along the motion: Catmull-Rom for the colour
 * planes, bilinear alpha, alpha 0 where the sample lies outside the
 * neighbour (more than half a pixel beyond its edge pixels). */
VN_FN void k_warp(int gx, int gy, CGLOBAL float* ref, CGLOBAL float* vec, GLOBAL float* out, VN_KP kp)
{
    float vx, vy, sx, sy;
    int idx, c;
    if (gx >= kp.gw || gy >= kp.gh) return;
    vn_warp_vector(gx, gy, vec, kp, &vx, &vy);
    sx = vn_safe_pos((float)gx + vx);
    sy = vn_safe_pos((float)gy + vy);
    idx = gy * kp.pitch + gx;
    for (c = 0; c < 3; ++c) out[c * kp.ps + idx] = vn_cubic(ref + c * kp.ps, kp.w, kp.h, kp.pitch, sx, sy);
    if (sx >= -0.5f && sx <= (float)kp.w - 0.5f && sy >= -0.5f && sy <= (float)kp.h - 0.5f)
        out[3 * kp.ps + idx] = vn_bilin(ref + 3 * kp.ps, kp.w, kp.h, kp.pitch, sx, sy);
    else
        out[3 * kp.ps + idx] = 0.0f;
}

/* Normalised squared difference of the current and the compensated pixel.
 * Two independent noisy samples of variance s2 differ with variance 2 s2, so
 * d is about 1 where only noise differs; transparent pixels of either image
 * get 1e4, more than any threshold after the 5x5 blur. */
VN_FN void k_tdiff(int gx, int gy, CGLOBAL float* cur, CGLOBAL float* wp, CGLOBAL float* prof, GLOBAL float* out,
                   VN_KP kp)
{
    int idx, c;
    float b, sum, d;
    if (gx >= kp.gw || gy >= kp.gh) return;
    idx = gy * kp.pitch + gx;
    b = vn_luma_at(cur, kp.ps, idx, kp.flags);
    sum = 0.0f;
    for (c = 0; c < 3; ++c) {
        float s2 = prof[VN_PROF_TV + c] * vn_nlf(prof, c, b);
        float e = cur[c * kp.ps + idx] - wp[c * kp.ps + idx];
        sum = sum + (e * e) / (2.0f * s2 + 1e-12f);
    }
    d = sum / 3.0f;
    if (wp[3 * kp.ps + idx] < 0.5f || cur[3 * kp.ps + idx] < 0.5f) d = 1e4f;
    out[idx] = d;
}

/* The current frame enters the accumulator with weight 1. */
VN_FN void k_tinit(int gx, int gy, CGLOBAL float* cur, GLOBAL float* acc, VN_KP kp)
{
    int idx;
    if (gx >= kp.gw || gy >= kp.gh) return;
    idx = gy * kp.pitch + gx;
    acc[idx] = cur[idx];
    acc[kp.ps + idx] = cur[kp.ps + idx];
    acc[2 * kp.ps + idx] = cur[2 * kp.ps + idx];
    acc[3 * kp.ps + idx] = 1.0f;
    acc[4 * kp.ps + idx] = 1.0f;
}

/* Adds the compensated neighbour with weight Amount * t^2, t falling from 1
 * at dbar = d0 to 0 at d0 + tau. A weight that is not positive (NaN
 * included) leaves the pixel alone. */
VN_FN void k_tacc(int gx, int gy, CGLOBAL float* wp, CGLOBAL float* dbar, GLOBAL float* acc, VN_KP kp)
{
    int idx;
    float t, wt;
    if (gx >= kp.gw || gy >= kp.gh) return;
    idx = gy * kp.pitch + gx;
    t = vn_clampf(1.0f - (dbar[idx] - kp.VN_TACC_D0) / kp.VN_TACC_TAU, 0.0f, 1.0f);
    wt = kp.VN_TACC_AMOUNT * (t * t);
    if (!(wt > 0.0f)) return;
    acc[idx] = acc[idx] + wt * wp[idx];
    acc[kp.ps + idx] = acc[kp.ps + idx] + wt * wp[kp.ps + idx];
    acc[2 * kp.ps + idx] = acc[2 * kp.ps + idx] + wt * wp[2 * kp.ps + idx];
    acc[3 * kp.ps + idx] = acc[3 * kp.ps + idx] + wt;
    acc[4 * kp.ps + idx] = acc[4 * kp.ps + idx] + wt * wt;
}

/* Weighted mean, and the remaining noise variance factor
 * rho = (sum of w^2) / (sum of w)^2 (1 / n for n frames of equal weight). */
VN_FN void k_tfin(int gx, int gy, CGLOBAL float* acc, GLOBAL float* out, VN_KP kp)
{
    int idx;
    float inv;
    if (gx >= kp.gw || gy >= kp.gh) return;
    idx = gy * kp.pitch + gx;
    inv = 1.0f / acc[3 * kp.ps + idx];
    out[idx] = acc[idx] * inv;
    out[kp.ps + idx] = acc[kp.ps + idx] * inv;
    out[2 * kp.ps + idx] = acc[2 * kp.ps + idx] * inv;
    out[3 * kp.ps + idx] = acc[4 * kp.ps + idx] * (inv * inv);
}
