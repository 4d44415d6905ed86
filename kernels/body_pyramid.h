/*
 * Kernel body, pyramid: k_down2, k_subdown and k_upadd with the 2x
 * reduction they share.
 */

/* Kernel-specific slot of the parameter block, named once for the kernel
 * and its launches. k_down2: planes 0 .. VN_DOWN2_PLANES - 1 are reduced. */
#define VN_DOWN2_PLANES i0

/* The four mirrored fine columns x0_..x3_ and row offsets r0_..r3_ (row index
 * times pitch) under coarse pixel (cx, cy): fine samples 2c - 1 .. 2c + 2. */
#define VN_REDUCE_TAPS(cx, cy)                                                                \
    int x0_ = vn_mirror(2 * (cx) - 1, kp.w), x1_ = vn_mirror(2 * (cx), kp.w);                 \
    int x2_ = vn_mirror(2 * (cx) + 1, kp.w), x3_ = vn_mirror(2 * (cx) + 2, kp.w);             \
    int r0_ = vn_mirror(2 * (cy) - 1, kp.h) * kp.pitch;                                       \
    int r1_ = vn_mirror(2 * (cy), kp.h) * kp.pitch;                                           \
    int r2_ = vn_mirror(2 * (cy) + 1, kp.h) * kp.pitch;                                       \
    int r3_ = vn_mirror(2 * (cy) + 2, kp.h) * kp.pitch

/* [1 3 3 1] / 8 applied to one fine row at the four columns. */
VN_FN float vn_reduce_row(CGLOBAL float* row, int x0, int x1, int x2, int x3)
{
    return 0.125f * (row[x0] + row[x3]) + 0.375f * (row[x1] + row[x2]);
}

/* The 2x reduction of one plane at one coarse pixel: each of the four rows is
 * filtered horizontally, then the rows are weighted and added in order from a
 * zero start. The vector code runs eight coarse columns through exactly these
 * steps. */
VN_FN float vn_reduce2(CGLOBAL float* pl, int r0, int r1, int r2, int r3, int x0, int x1, int x2, int x3)
{
    float acc = 0.0f;
    acc = acc + 0.125f * vn_reduce_row(pl + r0, x0, x1, x2, x3);
    acc = acc + 0.375f * vn_reduce_row(pl + r1, x0, x1, x2, x3);
    acc = acc + 0.375f * vn_reduce_row(pl + r2, x0, x1, x2, x3);
    acc = acc + 0.125f * vn_reduce_row(pl + r3, x0, x1, x2, x3);
    return acc;
}

/* Next pyramid level: planes 0 .. VN_DOWN2_PLANES - 1 of src reduced into
 * dst. */
VN_FN void k_down2(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, VN_KP kp)
{
    int c;
    if (gx >= kp.gw || gy >= kp.gh) return;
    {
        VN_REDUCE_TAPS(gx, gy);
        for (c = 0; c < kp.VN_DOWN2_PLANES; ++c)
            dst[c * kp.ps2 + gy * kp.pitch2 + gx] =
                vn_reduce2(src + c * kp.ps, r0_, r1_, r2_, r3_, x0_, x1_, x2_, x3_);
    }
}

/* delta = coarse - reduction of fine for the channels of chmask, 0 for the
 * others, so that k_upadd of an unselected channel would add nothing. */
VN_FN void k_subdown(int gx, int gy, CGLOBAL float* fine, CGLOBAL float* coarse, GLOBAL float* delta, VN_KP kp)
{
    int c, o;
    if (gx >= kp.gw || gy >= kp.gh) return;
    {
        VN_REDUCE_TAPS(gx, gy);
        for (c = 0; c < 3; ++c) {
            o = c * kp.ps2 + gy * kp.pitch2 + gx;
            if (kp.chmask & (1 << c))
                delta[o] = coarse[o] - vn_reduce2(fine + c * kp.ps, r0_, r1_, r2_, r3_, x0_, x1_, x2_, x3_);
            else
                delta[o] = 0.0f;
        }
    }
}

/* fine += the delta enlarged by bilinear sampling; fine pixel x sits at coarse
 * coordinate 0.5 x - 0.25, so pixel 0 samples at -0.25 and clamps to the
 * first coarse pixel. */
VN_FN void k_upadd(int gx, int gy, GLOBAL float* fine, CGLOBAL float* delta, VN_KP kp)
{
    float u, v;
    int c, o;
    if (gx >= kp.gw || gy >= kp.gh) return;
    u = 0.5f * (float)gx - 0.25f;
    v = 0.5f * (float)gy - 0.25f;
    for (c = 0; c < 3; ++c) {
        if (!(kp.chmask & (1 << c))) continue;
        o = c * kp.ps + gy * kp.pitch + gx;
        fine[o] = fine[o] + vn_bilin(delta + c * kp.ps2, kp.w2, kp.h2, kp.pitch2, u, v);
    }
}
