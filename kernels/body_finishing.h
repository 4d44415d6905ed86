/*
 * Kernel body, finishing: k_blur1d, k_usm, k_matte and k_boxblur.
 */

/* One pass of the separable blur with the symmetric taps at VN_PROF_GAUSS:
 * horizontal (i1 0) or vertical (i1 1), radius i0, mirrored borders. Each
 * pair of samples at distance k is added before it is weighted. */
VN_FN void k_blur1d(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, CGLOBAL float* prof, VN_KP kp)
{
    CGLOBAL float* t;
    int r, c, k, o;
    if (gx >= kp.gw || gy >= kp.gh) return;
    t = prof + VN_PROF_GAUSS;
    /* The taps end with the profile buffer. */
    r = vn_iclamp(kp.i0, 0, VN_GAUSS_MAX - 1);
    o = gy * kp.pitch + gx;
    for (c = 0; c < 3; ++c) {
        CGLOBAL float* pl;
        float acc;
        if (!(kp.chmask & (1 << c))) continue;
        pl = src + c * kp.ps;
        acc = t[0] * pl[o];
        if (kp.i1 == 0) {
            CGLOBAL float* row = pl + gy * kp.pitch;
            for (k = 1; k <= r; ++k) acc = acc + t[k] * (row[vn_mirror(gx - k, kp.w)] + row[vn_mirror(gx + k, kp.w)]);
        } else {
            CGLOBAL float* col = pl + gx;
            for (k = 1; k <= r; ++k)
                acc = acc + t[k] * (col[vn_mirror(gy - k, kp.h) * kp.pitch] + col[vn_mirror(gy + k, kp.h) * kp.pitch]);
        }
        dst[c * kp.ps + o] = acc;
    }
}

/* Unsharp mask in place: only differences strictly above the threshold f1
 * are amplified, by f0. */
VN_FN void k_usm(int gx, int gy, GLOBAL float* img, CGLOBAL float* blur, VN_KP kp)
{
    int c, o;
    if (gx >= kp.gw || gy >= kp.gh) return;
    for (c = 0; c < 3; ++c) {
        float v, d;
        if (!(kp.chmask & (1 << c))) continue;
        o = c * kp.ps + gy * kp.pitch + gx;
        v = img[o];
        d = v - blur[o];
        if (vn_fabsf(d) > kp.f1) img[o] = v + kp.f0 * d;
    }
}

/* Colour distance of (r, g, b) to the matching colour (f0, f1, f2): hue
 * (i0 1; greys have no hue and are as far as can be), opponent chroma (i0 2)
 * or the RMS of the channel differences. All three are about 0..1. */
VN_FN float vn_match_distance(float r, float g, float b, VN_KP kp)
{
    if (kp.i0 == 1) {
        float h1, c1, h2, c2, dh;
        vn_hue_chroma(r, g, b, &h1, &c1);
        vn_hue_chroma(kp.f0, kp.f1, kp.f2, &h2, &c2);
        if (c1 < 0.02f || c2 < 0.02f) return 1.0f;
        dh = vn_fabsf(h1 - h2);
        if (dh > 0.5f) dh = 1.0f - dh;
        return 2.0f * dh;
    }
    if (kp.i0 == 2) {
        float y1, a1, b1, y2, a2, b2, da, db;
        vn_rgb_to_opp(r, g, b, &y1, &a1, &b1);
        vn_rgb_to_opp(kp.f0, kp.f1, kp.f2, &y2, &a2, &b2);
        da = a1 - a2;
        db = b1 - b2;
        return 0.8165f * vn_sqrtf(da * da + db * db);
    }
    {
        float dr = r - kp.f0, dg = g - kp.f1, dbl = b - kp.f2;
        return vn_sqrtf(((dr * dr + dg * dg) + dbl * dbl) / 3.0f);
    }
}

/* Mask value of image pixel (gx, gy): the nearest mask sample under the
 * pixel's layer position, the mask centred in or stretched over the layer;
 * luminance times alpha or alpha, optionally inverted; 0 outside the mask
 * before the inversion. */
VN_FN float vn_mask_value(int gx, int gy, CGLOBAL float* mask, VN_KP kp)
{
    float lx = (float)(gx + kp.i6) + 0.5f;
    float ly = (float)(gy + kp.i7) + 0.5f;
    float mx, my, fx, fy, mv;
    if (kp.i4 == 1) {
        mx = lx * (float)kp.w2 / kp.f5;
        my = ly * (float)kp.h2 / kp.f6;
    } else {
        mx = lx - 0.5f * (kp.f5 - (float)kp.w2);
        my = ly - 0.5f * (kp.f6 - (float)kp.h2);
    }
    fx = vn_floorf(mx);
    fy = vn_floorf(my);
    /* Tested as floats, so that only in-range values are converted. */
    if (fx >= 0.0f && fx < (float)kp.w2 && fy >= 0.0f && fy < (float)kp.h2) {
        int m = (int)fy * kp.pitch2 + (int)fx;
        float a = mask[3 * kp.ps2 + m];
        if (kp.i3 == 0 || kp.i3 == 1)
            mv = ((0.299f * mask[m] + 0.587f * mask[kp.ps2 + m]) + 0.114f * mask[2 * kp.ps2 + m]) * a;
        else
            mv = a;
    } else {
        mv = 0.0f;
    }
    if (kp.i3 == 1 || kp.i3 == 3) mv = 1.0f - mv;
    return vn_clampf(mv, 0.0f, 1.0f);
}

/* Blend matte: how well the original pixel matches the colour, combined with
 * the mask layer by screen or multiply. */
VN_FN void k_matte(int gx, int gy, CGLOBAL float* orig, CGLOBAL float* mask, GLOBAL float* matte, VN_KP kp)
{
    int idx;
    float rgb[3];
    float d, match, val;
    if (gx >= kp.gw || gy >= kp.gh) return;
    idx = gy * kp.pitch + gx;
    vn_planes_rgb(orig, kp.ps, idx, kp.flags, rgb);
    d = vn_match_distance(rgb[0], rgb[1], rgb[2], kp);
    /* With neither tolerance nor softness only an exact match counts. */
    if (kp.f3 <= 0.0f && kp.f4 <= 0.0f)
        match = d <= 0.0f ? 1.0f : 0.0f;
    else
        match = 1.0f - vn_smooth(kp.f3, kp.f3 + kp.f4, d);
    if (kp.i1) match = 1.0f - match;
    val = match;
    if (kp.i2) {
        float mv = vn_mask_value(gx, gy, mask, kp);
        if (kp.i5 == 1)
            val = match * mv;
        else
            val = 1.0f - (1.0f - match) * (1.0f - mv);
    }
    matte[idx] = vn_clampf(val, 0.0f, 1.0f);
}

/* Box mean of radius i0 along one row (i1 0, item = row) or one column (i1 1,
 * item = column) of a one-plane image, by a running sum: the work per line
 * does not depend on the radius. The sum starts at zero and adds the taps in
 * order, then each step adds the entering sample before it removes the
 * leaving one; the vectorised column pass keeps the same order per column.
 * Radius 0 is a plain copy. */
VN_FN void k_boxblur(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, VN_KP kp)
{
    CGLOBAL float* line;
    GLOBAL float* out;
    int r, n, step, j, x;
    float inv, acc;
    if (gx >= kp.gw || gy >= kp.gh) return;
    r = vn_imax(kp.i0, 0);
    inv = 1.0f / (float)(2 * r + 1);
    if (kp.i1 == 0) {
        line = src + gx * kp.pitch;
        out = dst + gx * kp.pitch;
        n = kp.w;
        step = 1;
    } else {
        line = src + gx;
        out = dst + gx;
        n = kp.h;
        step = kp.pitch;
    }
    if (r == 0) {
        /* The running sum would drift: (a + b) - a need not be b. */
        for (x = 0; x < n; ++x) out[x * step] = line[x * step];
        return;
    }
    acc = 0.0f;
    for (j = -r; j <= r; ++j) acc = acc + line[vn_mirror(j, n) * step];
    for (x = 0; x < n; ++x) {
        out[x * step] = acc * inv;
        acc = acc + line[vn_mirror(x + r + 1, n) * step];
        acc = acc - line[vn_mirror(x - r, n) * step];
    }
}
