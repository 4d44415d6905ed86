/*
 * Kernel body, block denoising: k_blk1 (hard threshold), k_blk2 (empirical
 * Wiener filter) and k_gather (aggregation).
 */

/* Kernel-specific slot of the parameter block, named once for the kernel
 * and its launches. k_gather: block rows per superband, 8 when 0. */
#define VN_GATHER_SUPERBAND i0

/* 1 / 1.5, rounded to float once. */
#define VN_INV1P5 (1.0f / 1.5f)

/* OP(coefficient, f, R) over the 63 AC coefficients of block p in the order
 * every per-block sum uses: row 0 without its DC, then rows 1 to 7, each in
 * column order. R names the row accumulator the coefficient adds to, so the
 * eight row sums are exactly the lanes of the vectorised block code. */
#define VN_AC_ROW0_(OP, p)                                                                    \
    OP(p##01, 1, 0) OP(p##02, 2, 0) OP(p##03, 3, 0) OP(p##04, 4, 0)                           \
    OP(p##05, 5, 0) OP(p##06, 6, 0) OP(p##07, 7, 0)
#define VN_AC_ROW_(OP, p, R)                                                                  \
    OP(p##R##0, 8 * R + 0, R) OP(p##R##1, 8 * R + 1, R) OP(p##R##2, 8 * R + 2, R)            \
    OP(p##R##3, 8 * R + 3, R) OP(p##R##4, 8 * R + 4, R) OP(p##R##5, 8 * R + 5, R)            \
    OP(p##R##6, 8 * R + 6, R) OP(p##R##7, 8 * R + 7, R)
#define VN_FOR_AC(OP, p)                                                                      \
    VN_AC_ROW0_(OP, p) VN_AC_ROW_(OP, p, 1) VN_AC_ROW_(OP, p, 2) VN_AC_ROW_(OP, p, 3)         \
    VN_AC_ROW_(OP, p, 4) VN_AC_ROW_(OP, p, 5) VN_AC_ROW_(OP, p, 6) VN_AC_ROW_(OP, p, 7)

/* The per-coefficient steps below use the block kernels' locals: nA (the
 * channel's and level's 64 noise variances), gm (brightness and rho
 * multiplier), kappa2, tex, tex2 = tex * tex, att and the row accumulators
 * a0..a7, gs0..gs7, ns0..ns7. */

/* Hard threshold: a coefficient whose power does not exceed kappa2 times its
 * noise variance (a tie included) keeps only the Texture share. a_R collects
 * the noise variance left in the block. */
#define VN_HARD_(x, f, R)                                                                     \
    {                                                                                         \
        float n_ = nA[f] * gm;                                                                \
        if ((x) * (x) > kappa2 * n_) {                                                        \
            a##R = a##R + n_;                                                                 \
        } else {                                                                              \
            x = (x) * tex;                                                                    \
            a##R = a##R + tex2 * n_;                                                          \
        }                                                                                     \
    }

/* Clean Solid Areas sums: signal power of the pilot and noise power. */
#define VN_CSA_(x, f, R)                                                                      \
    {                                                                                         \
        gs##R = gs##R + (x) * (x);                                                            \
        ns##R = ns##R + nA[f] * gm;                                                           \
    }

/* Empirical Wiener gain from the pilot coefficient, which it replaces; the
 * 1e-30 keeps a zero coefficient with zero noise from dividing by zero. */
#define VN_WIENER_(x, f, R)                                                                   \
    {                                                                                         \
        float n_ = nA[f] * gm;                                                                \
        float pp_ = (x) * (x);                                                                \
        float wf_ = pp_ / ((pp_ + n_) + 1e-30f);                                              \
        wf_ = (wf_ + tex * (1.0f - wf_)) * att;                                               \
        x = wf_;                                                                              \
        a##R = a##R + (wf_ * wf_) * n_;                                                       \
    }

/* Mean brightness of the block at xs/ys of a three-plane image. */
#define VN_BLOCK_BRIGHT(src, out)                                                             \
    {                                                                                         \
        float s0_ = 0.0f, s1_ = 0.0f, s2_ = 0.0f;                                             \
        VN_BLOCKSUM((src), s0_)                                                               \
        if (kp.flags & VNF_RGB) {                                                             \
            VN_BLOCKSUM(((src) + kp.ps), s1_)                                                 \
            VN_BLOCKSUM(((src) + 2 * kp.ps), s2_)                                             \
        }                                                                                     \
        out = vn_bright(s0_, s1_, s2_, kp.flags);                                             \
    }

/* Temporal noise variance factor of the block: the four rho samples around
 * its centre (rows 3 and 4, columns 3 and 4), or 1 without a rho plane. */
VN_FN float vn_block_rho(CGLOBAL float* img, int ps, int pitch, int flags, int xs3, int xs4, int ys3, int ys4)
{
    CGLOBAL float* rp;
    if (!(flags & VNF_RHO)) return 1.0f;
    rp = img + 3 * ps;
    return vn_rho4(rp[ys3 * pitch + xs3], rp[ys3 * pitch + xs4], rp[ys4 * pitch + xs3], rp[ys4 * pitch + xs4]);
}

/* Stage 1: hard thresholding of one block per item, every channel of chmask.
 * Writes the reconstructed block and its aggregation weight, the inverse of
 * the noise variance that remains in it. */
VN_FN void k_blk1(int gx, int gy, CGLOBAL float* img, GLOBAL float* bout, GLOBAL float* wout, CGLOBAL float* prof,
                  VN_KP kp)
{
    int blk, c;
    float bright, rho, kappa2, tex, tex2;
    if (gx >= kp.gw || gy >= kp.gh) return;
    {
        VN_BLOCK_XY(kp.ox + gx * kp.stride, kp.oy + (kp.by0 + gy) * kp.stride);
        blk = gy * kp.nbx + gx;
        VN_BLOCK_BRIGHT(img, bright)
        rho = vn_block_rho(img, kp.ps, kp.pitch, kp.flags, xs3, xs4, ys3, ys4);
        kappa2 = kp.kappa2;
        tex = kp.tex;
        tex2 = tex * tex;
        for (c = 0; c < 3; ++c) {
            CGLOBAL float* pl;
            CGLOBAL float* nA;
            GLOBAL float* o;
            float gm, a0, a1, a2, a3, a4, a5, a6, a7, pass;
            VN_DECL64(p);
            if (!(kp.chmask & (1 << c))) continue;
            pl = img + c * kp.ps;
            VN_LOAD64(p, pl)
            VN_FDCT2D(p)
            nA = prof + VN_PROF_A + (c * VN_MAX_LEVELS + kp.level) * 64;
            gm = vn_nlf(prof, c, bright) * rho;
            a0 = 0.0f; a1 = 0.0f; a2 = 0.0f; a3 = 0.0f;
            a4 = 0.0f; a5 = 0.0f; a6 = 0.0f; a7 = 0.0f;
            /* The DC always passes. */
            a0 = a0 + nA[0] * gm;
            VN_FOR_AC(VN_HARD_, p)
            pass = VN_TREE8(a0, a1, a2, a3, a4, a5, a6, a7);
            VN_IDCT2D(p)
            o = bout + (blk * 3 + c) * 64;
            VN_STORE64(p, o)
            wout[blk * 3 + c] = 1.0f / vn_fmaxf(pass, 1e-30f);
        }
    }
}

/* Stage 2: empirical Wiener filter with the stage-1 result as pilot. The
 * gains are formed in the pilot's registers and applied to the input's
 * coefficients. */
VN_FN void k_blk2(int gx, int gy, CGLOBAL float* img, CGLOBAL float* pilot, GLOBAL float* bout, GLOBAL float* wout,
                  CGLOBAL float* prof, VN_KP kp)
{
    int blk, c;
    float bright, rho, tex, csa;
    CGLOBAL float* bsrc;
    if (gx >= kp.gw || gy >= kp.gh) return;
    {
        VN_BLOCK_XY(kp.ox + gx * kp.stride, kp.oy + (kp.by0 + gy) * kp.stride);
        blk = gy * kp.nbx + gx;
        /* A level that leaves luma alone has no luma in its pilot: the
         * brightness then comes from the input. */
        bsrc = ((kp.chmask & 1) || (kp.flags & VNF_RGB)) ? pilot : img;
        VN_BLOCK_BRIGHT(bsrc, bright)
        rho = vn_block_rho(img, kp.ps, kp.pitch, kp.flags, xs3, xs4, ys3, ys4);
        tex = kp.tex;
        csa = kp.csa;
        for (c = 0; c < 3; ++c) {
            CGLOBAL float* pl;
            CGLOBAL float* nA;
            GLOBAL float* o;
            float gm, att, a0, a1, a2, a3, a4, a5, a6, a7, pass;
            VN_DECL64(p);
            VN_DECL64(q);
            if (!(kp.chmask & (1 << c))) continue;
            nA = prof + VN_PROF_A + (c * VN_MAX_LEVELS + kp.level) * 64;
            gm = vn_nlf(prof, c, bright) * rho;
            pl = pilot + c * kp.ps;
            VN_LOAD64(q, pl)
            VN_FDCT2D(q)
            att = 1.0f;
            if (csa > 0.0f) {
                /* flat is 1 when the pilot's detail power is at most half the
                 * noise power, 0 from twice the noise power on. */
                float gs0 = 0.0f, gs1 = 0.0f, gs2 = 0.0f, gs3 = 0.0f, gs4 = 0.0f, gs5 = 0.0f, gs6 = 0.0f, gs7 = 0.0f;
                float ns0 = 0.0f, ns1 = 0.0f, ns2 = 0.0f, ns3 = 0.0f, ns4 = 0.0f, ns5 = 0.0f, ns6 = 0.0f, ns7 = 0.0f;
                float sig, nse, snr, flat;
                VN_FOR_AC(VN_CSA_, q)
                sig = VN_TREE8(gs0, gs1, gs2, gs3, gs4, gs5, gs6, gs7);
                nse = VN_TREE8(ns0, ns1, ns2, ns3, ns4, ns5, ns6, ns7);
                snr = sig / vn_fmaxf(nse, 1e-30f);
                flat = vn_clampf((2.0f - snr) * VN_INV1P5, 0.0f, 1.0f);
                att = 1.0f - csa * flat;
            }
            a0 = 0.0f; a1 = 0.0f; a2 = 0.0f; a3 = 0.0f;
            a4 = 0.0f; a5 = 0.0f; a6 = 0.0f; a7 = 0.0f;
            /* The DC passes unchanged and unattenuated. */
            a0 = a0 + nA[0] * gm;
            q00 = 1.0f;
            VN_FOR_AC(VN_WIENER_, q)
            pass = VN_TREE8(a0, a1, a2, a3, a4, a5, a6, a7);
            pl = img + c * kp.ps;
            VN_LOAD64(p, pl)
            VN_FDCT2D(p)
            VN_MUL64(p, q)
            VN_IDCT2D(p)
            o = bout + (blk * 3 + c) * 64;
            VN_STORE64(p, o)
            wout[blk * 3 + c] = 1.0f / vn_fmaxf(pass, 1e-30f);
        }
    }
}

/* Aggregation of one pixel row of the band from all blocks that cover it.
 *
 * A pixel is covered by at most eight consecutive block rows and a superband
 * (VN_GATHER_SUPERBAND block rows from row 0, 8 when it is 0) has at least
 * eight, so the
 * covering rows fall into at most two neighbouring superbands, one with an
 * even and one with an odd index. Each superband's contributions are summed
 * on their own, in block order, and the two partial sums are added once at
 * the end. The sums therefore depend neither on how the block rows are split
 * into bands nor on whether a fast path processes superbands separately and
 * joins them only along the seams. */
VN_FN void k_gather(int gx, int gy, CGLOBAL float* bout, CGLOBAL float* wout, GLOBAL float* dst, CGLOBAL float* prof,
                    VN_KP kp)
{
    int x, y, s, sb, bxa, bxb, bya, byb, sbi, oddA, nextSb, c, by, bx;
    CGLOBAL float* K;
    if (gx >= kp.gw || gy >= kp.gh) return;
    x = gx;
    y = kp.py0 + gy;
    if (y >= kp.py1) return;
    s = kp.stride;
    sb = kp.VN_GATHER_SUPERBAND > 0 ? kp.VN_GATHER_SUPERBAND : 8;
    bxa = vn_imax(vn_ceildiv(x - kp.ox - 7, s), 0);
    bxb = vn_imin(vn_floordiv(x - kp.ox, s), kp.nbx - 1);
    bya = vn_imax(vn_ceildiv(y - kp.oy - 7, s), kp.by0);
    byb = vn_imin(vn_floordiv(y - kp.oy, s), kp.by0 + kp.nby - 1);
    K = prof + VN_PROF_K;
    sbi = bya / sb;
    oddA = sbi & 1;
    nextSb = (sbi + 1) * sb;
    for (c = 0; c < 3; ++c) {
        float numE = 0.0f, denE = 0.0f, numO = 0.0f, denO = 0.0f, num, den;
        if (!(kp.chmask & (1 << c))) continue;
        for (by = bya; by <= byb; ++by) {
            int j = y - (kp.oy + by * s);
            float kj = K[j];
            int rowBase = (by - kp.by0) * kp.nbx;
            int odd = by < nextSb ? oddA : 1 - oddA;
            for (bx = bxa; bx <= bxb; ++bx) {
                int i = x - (kp.ox + bx * s);
                int blk = rowBase + bx;
                float wgt = (wout[blk * 3 + c] * kj) * K[i];
                float val = wgt * bout[(blk * 3 + c) * 64 + 8 * j + i];
                if (odd) {
                    numO = numO + val;
                    denO = denO + wgt;
                } else {
                    numE = numE + val;
                    denE = denE + wgt;
                }
            }
        }
        num = numE + numO;
        den = denE + denO;
        dst[c * kp.ps + y * kp.pitch + x] = den > 0.0f ? num / den : 0.0f;
    }
}
