/*
 * Kernel body, noise sampling: k_cand (candidate scores) and k_spec (DCT
 * power spectra of the sample boxes).
 */

/* Kernel-specific slots of the parameter block, named once for the kernels
 * and their launches. */

/* k_cand. */
#define VN_CAND_WINDOW i0    /* window size W, even */
#define VN_CAND_SPACING i1   /* windows lie this many pixels apart */
#define VN_CAND_CLIP_LOW f0  /* a channel at or below counts as clipped */
#define VN_CAND_CLIP_HIGH f1 /* a channel at or above counts as clipped */

/* k_spec. The box count only describes the launch (one item per box). */
#define VN_SPEC_SAMPLE_SIZE i0 /* rounded sample size in level-0 pixels */
#define VN_SPEC_BOX_COUNT i1
#define VN_SPEC_LEVEL_COUNT i3 /* levels per box: the record stride */

#define VN_TWELFTH (1.0f / 12.0f)

/* The record of a candidate window from its bin sums over hb x hb bins:
 * sums of z, z^2, z u and z v, the clipped pixel count and whether a pixel
 * was transparent. Shared with the vectorised CPU code, which forms the
 * same sums. */
VN_FN void vn_cand_record(float sz, float szz, float szu, float szv, int clipped, int bad, int hb, GLOBAL float* rec)
{
    int i, n;
    float c0, su2, mean, var, vu, cu, cv, res;
    n = hb * hb;
    c0 = 0.5f * (float)(hb - 1);
    su2 = 0.0f;
    for (i = 0; i < hb; ++i) {
        float d = (float)i - c0;
        su2 = su2 + d * d;
    }
    mean = sz / (float)n;
    var = szz / (float)n - mean * mean;
    vu = su2 / (float)hb;
    cu = szu / (float)n;
    cv = szv / (float)n;
    /* A single bin has no plane to fit (vu = 0). */
    res = vu > 0.0f ? var - (cu * cu + cv * cv) / vu : var;
    rec[0] = mean;
    rec[1] = vn_fmaxf(res, 0.0f);
    rec[2] = bad ? 0.0f : 1.0f;
    rec[3] = (float)clipped / (float)(4 * n);
}

/* The bin term ((R + G) + B) / 12 of the pixel at element idx; counts it in
 * clipped when any channel lies at or beyond a clip limit, and sets bad when
 * alpha is checked and below 0.999. */
VN_FN float vn_cand_pixel(CGLOBAL float* img, int idx, VN_KP kp, PRIV int* clipped, PRIV int* bad)
{
    float rgb[3];
    vn_planes_rgb(img, kp.ps, idx, kp.flags, rgb);
    /* The six tests combined without branches: real footage makes a
     * short-circuit chain mispredict. */
    *clipped += (rgb[0] <= kp.VN_CAND_CLIP_LOW) | (rgb[1] <= kp.VN_CAND_CLIP_LOW) | (rgb[2] <= kp.VN_CAND_CLIP_LOW) |
                (rgb[0] >= kp.VN_CAND_CLIP_HIGH) | (rgb[1] >= kp.VN_CAND_CLIP_HIGH) |
                (rgb[2] >= kp.VN_CAND_CLIP_HIGH);
    if ((kp.flags & VNF_ALPHA) && img[3 * kp.ps + idx] < 0.999f) *bad = 1;
    return ((rgb[0] + rgb[1]) + rgb[2]) * VN_TWELFTH;
}

/* Scores the candidate window (gx, gy): brightness, structure, validity and
 * clipped share.
 *
 * The window is binned 2x2 so that the score describes image structure
 * rather than the window's own noise. A least-squares plane z = m + a u + b v
 * over the centred bin grid has a = cov(z, u) / var(u) and b likewise (u and
 * v are uncorrelated on a square grid), and its residual variance is
 * var(z) - (cov(z, u)^2 + cov(z, v)^2) / var(u): smooth gradients score as
 * flat. The caller keeps every window inside the image. */
VN_FN void k_cand(int gx, int gy, CGLOBAL float* img, GLOBAL float* cand, VN_KP kp)
{
    int win, x0, y0, hb, n, i, j, dx, dy, clipped, bad;
    float c0, sz, szz, szu, szv;
    GLOBAL float* rec;
    if (gx >= kp.gw || gy >= kp.gh) return;
    rec = cand + (gy * kp.gw + gx) * VN_CAND_STRIDE;
    win = kp.VN_CAND_WINDOW;
    x0 = gx * kp.VN_CAND_SPACING;
    y0 = gy * kp.VN_CAND_SPACING;
    hb = win / 2;
    n = hb * hb;
    if (n < 1) {
        /* A window without a single bin measures nothing. */
        rec[0] = 0.0f;
        rec[1] = 0.0f;
        rec[2] = 0.0f;
        rec[3] = 0.0f;
        return;
    }
    c0 = 0.5f * (float)(hb - 1);
    sz = 0.0f;
    szz = 0.0f;
    szu = 0.0f;
    szv = 0.0f;
    clipped = 0;
    bad = 0;
    for (j = 0; j < hb; ++j) {
        for (i = 0; i < hb; ++i) {
            float z = 0.0f, u, v;
            for (dy = 0; dy < 2; ++dy) {
                for (dx = 0; dx < 2; ++dx) {
                    int idx = (y0 + 2 * j + dy) * kp.pitch + (x0 + 2 * i + dx);
                    z = z + vn_cand_pixel(img, idx, kp, &clipped, &bad);
                }
            }
            u = (float)i - c0;
            v = (float)j - c0;
            sz = sz + z;
            szz = szz + z * z;
            szu = szu + z * u;
            szv = szv + z * v;
        }
    }
    vn_cand_record(sz, szz, szu, szv, clipped, bad, hb, rec);
}

/* The window of box gx at pyramid level kp.level: side win and top-left
 * corner (tx, ty), inside the image. The box centre maps through the
 * half-sample convention of the 2x reduction, so the box covers the same
 * scene content at every level; the window shrinks with the level but never
 * below one 8x8 block. Returns 0 for an image smaller than a block. Shared
 * with the vectorised CPU code. */
VN_FN int vn_spec_window(int gx, CGLOBAL float* boxes, VN_KP kp, PRIV int* win, PRIV int* tx, PRIV int* ty)
{
    float scale, cx, cy, fwin, ft;
    int k, wn;
    if (kp.w < 8 || kp.h < 8) return 0;
    scale = 1.0f;
    for (k = 0; k < kp.level; ++k) scale = scale * 0.5f;
    cx = (boxes[2 * gx] + 0.5f) * scale - 0.5f;
    cy = (boxes[2 * gx + 1] + 0.5f) * scale - 0.5f;
    /* Window and corner are clamped as floats before the conversion to int:
     * the same result as clamping the integers, and no conversion ever sees
     * a value outside the int range. */
    fwin = vn_fminf(vn_fmaxf((float)kp.VN_SPEC_SAMPLE_SIZE * scale + 0.5f, 0.0f), (float)vn_imin(kp.w, kp.h));
    wn = (int)fwin;
    if (wn < 8) wn = 8;
    wn = vn_imin(wn, kp.w);
    wn = vn_imin(wn, kp.h);
    ft = vn_floorf((cx - 0.5f * (float)wn) + 0.5f);
    *tx = (int)vn_fminf(vn_fmaxf(ft, 0.0f), (float)(kp.w - wn));
    ft = vn_floorf((cy - 0.5f * (float)wn) + 0.5f);
    *ty = (int)vn_fminf(vn_fmaxf(ft, 0.0f), (float)(kp.h - wn));
    *win = wn;
    return 1;
}

/* Completes a record whose power sums rec[0..191] were formed over npos
 * block positions: the cross-channel sums, the means per position, the
 * window's mean of each channel, npos and the mean brightness. Shared with
 * the vectorised CPU code. */
VN_FN void vn_spec_finish(GLOBAL float* rec, CGLOBAL float* img, int win, int tx, int ty, int npos, float x01,
                          float x02, float x12, VN_KP kp)
{
    float inv, s0, s1, s2;
    int k, x, y;
    rec[192] = x01;
    rec[193] = x02;
    rec[194] = x12;
    if (npos > 0) {
        inv = 1.0f / (float)npos;
        for (k = 0; k < 195; ++k) rec[k] = rec[k] * inv;
    }
    s0 = 0.0f;
    s1 = 0.0f;
    s2 = 0.0f;
    for (y = ty; y < ty + win; ++y) {
        for (x = tx; x < tx + win; ++x) {
            int idx = y * kp.pitch + x;
            s0 = s0 + img[idx];
            s1 = s1 + img[kp.ps + idx];
            s2 = s2 + img[2 * kp.ps + idx];
        }
    }
    inv = 1.0f / (float)(win * win);
    rec[195] = s0 * inv;
    rec[196] = s1 * inv;
    rec[197] = s2 * inv;
    rec[198] = (float)npos;
    rec[199] = (kp.flags & VNF_RGB) ? ((rec[195] + rec[196]) + rec[197]) * VN_THIRD : rec[195] * VN_RS3;
}

/* Mean DCT power spectrum of box gx at pyramid level kp.level, record
 * gx * VN_SPEC_LEVEL_COUNT + level: every 8x8 block of the window (a step
 * of 2 pixels in windows wider than 12), its coefficients 1..63 squared per
 * channel and multiplied across channels, in order. */
VN_FN void k_spec(int gx, int gy, CGLOBAL float* img, CGLOBAL float* boxes, GLOBAL float* spec, VN_KP kp)
{
    GLOBAL float* rec;
    float x01, x02, x12;
    int k, win, tx, ty, st, px, py, npos, f;
    int xs[8], ys[8];
    float a[64], b[64], cc[64];
    if (gx >= kp.gw || gy >= kp.gh) return;
    rec = spec + (gx * kp.VN_SPEC_LEVEL_COUNT + kp.level) * VN_SPEC_STRIDE;
    for (k = 0; k < VN_SPEC_STRIDE; ++k) rec[k] = 0.0f;
    if (!vn_spec_window(gx, boxes, kp, &win, &tx, &ty)) return;
    st = win > 12 ? 2 : 1;
    npos = 0;
    x01 = 0.0f;
    x02 = 0.0f;
    x12 = 0.0f;
    for (py = ty; py + 8 <= ty + win; py += st) {
        for (k = 0; k < 8; ++k) ys[k] = py + k;
        for (px = tx; px + 8 <= tx + win; px += st) {
            for (k = 0; k < 8; ++k) xs[k] = px + k;
            vn_load_block(img, kp.pitch, xs, ys, a);
            vn_load_block(img + kp.ps, kp.pitch, xs, ys, b);
            vn_load_block(img + 2 * kp.ps, kp.pitch, xs, ys, cc);
            vn_fdct2(a);
            vn_fdct2(b);
            vn_fdct2(cc);
            for (f = 1; f < 64; ++f) {
                rec[f] = rec[f] + a[f] * a[f];
                rec[64 + f] = rec[64 + f] + b[f] * b[f];
                rec[128 + f] = rec[128 + f] + cc[f] * cc[f];
                x01 = x01 + a[f] * b[f];
                x02 = x02 + a[f] * cc[f];
                x12 = x12 + b[f] * cc[f];
            }
            ++npos;
        }
    }
    vn_spec_finish(rec, img, win, tx, ty, npos, x01, x02, x12, kp);
}
