/*
 * Kernel body, finishing: k_blur1d, k_usm, k_matte and k_boxblur.
 */

/* Kernel-specific slots of the parameter block, named once for the kernels
 * and their launches. */

/* k_blur1d. */
#define VN_BLUR_RADIUS i0
#define VN_BLUR_VERTICAL i1 /* 0 along rows, 1 along columns */

/* k_usm. */
#define VN_USM_AMOUNT f0
#define VN_USM_THRESHOLD f1 /* in channel units */

/* k_matte. */
#define VN_MATTE_MATCH_USING i0   /* VN_MATCH_* */
#define VN_MATTE_INVERT i1        /* nonzero: the match is inverted */
#define VN_MATTE_MASK_USED i2     /* nonzero: the mask layer takes part */
#define VN_MATTE_MASKING_MODE i3  /* VN_MASKING_* */
#define VN_MATTE_MASK_STRETCH i4  /* 1 stretch the mask over the layer, 0 centre it */
#define VN_MATTE_MULTIPLY i5      /* 1 multiply, 0 screen */
#define VN_MATTE_LAYER_X i6       /* layer position of the image's pixel (0, 0) */
#define VN_MATTE_LAYER_Y i7
#define VN_MATTE_RED f0           /* the matching colour */
#define VN_MATTE_GREEN f1
#define VN_MATTE_BLUE f2
#define VN_MATTE_TOLERANCE f3
#define VN_MATTE_SOFTNESS f4
#define VN_MATTE_LAYER_W f5       /* layer size */
#define VN_MATTE_LAYER_H f6

/* Values of VN_MATTE_MATCH_USING (RGB otherwise) and VN_MATTE_MASKING_MODE. */
#define VN_MATCH_HUE 1
#define VN_MATCH_CHROMA 2
#define VN_MASKING_LUMA 0
#define VN_MASKING_LUMA_INVERTED 1
#define VN_MASKING_ALPHA 2
#define VN_MASKING_ALPHA_INVERTED 3

/* k_boxblur. */
#define VN_BOXBLUR_RADIUS i0
#define VN_BOXBLUR_COLUMNS i1 /* 0: one item per row, 1: per column */

/* One pass of the separable blur with the symmetric taps at VN_PROF_GAUSS:
 * along rows or along columns (VN_BLUR_VERTICAL), radius VN_BLUR_RADIUS,
 * mirrored borders. Each pair of samples at distance k is added before it is
 * weighted. */
VN_FN void k_blur1d(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, CGLOBAL float* prof, VN_KP kp)
{
    CGLOBAL float* t;
    int r, c, k, o;
    if (gx >= kp.gw || gy >= kp.gh) return;
    t = prof + VN_PROF_GAUSS;
    /* The taps end with the profile buffer. */
    r = vn_iclamp(kp.VN_BLUR_RADIUS, 0, VN_GAUSS_MAX - 1);
    o = gy * kp.pitch + gx;
    for (c = 0; c < 3; ++c) {
        CGLOBAL float* pl;
        float acc;
        if (!(kp.chmask & (1 << c))) continue;
        pl = src + c * kp.ps;
        acc = t[0] * pl[o];
        if (kp.VN_BLUR_VERTICAL == 0) {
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

/* Unsharp mask in place: only differences strictly above VN_USM_THRESHOLD
 * are amplified, by VN_USM_AMOUNT. */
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
        if (vn_fabsf(d) > kp.VN_USM_THRESHOLD) img[o] = v + kp.VN_USM_AMOUNT * d;
    }
}

/* Colour distance of (r, g, b) to the matching colour: hue (greys have no
 * hue and are as far as can be), opponent chroma or the RMS of the channel
 * differences. All three are about 0..1. */
VN_FN float vn_match_distance(float r, float g, float b, VN_KP kp)
{
    if (kp.VN_MATTE_MATCH_USING == VN_MATCH_HUE) {
        float h1, c1, h2, c2, dh;
        vn_hue_chroma(r, g, b, &h1, &c1);
        vn_hue_chroma(kp.VN_MATTE_RED, kp.VN_MATTE_GREEN, kp.VN_MATTE_BLUE, &h2, &c2);
        if (c1 < 0.02f || c2 < 0.02f) return 1.0f;
        dh = vn_fabsf(h1 - h2);
        if (dh > 0.5f) dh = 1.0f - dh;
        return 2.0f * dh;
    }
    if (kp.VN_MATTE_MATCH_USING == VN_MATCH_CHROMA) {
        float y1, a1, b1, y2, a2, b2, da, db;
        vn_rgb_to_opp(r, g, b, &y1, &a1, &b1);
        vn_rgb_to_opp(kp.VN_MATTE_RED, kp.VN_MATTE_GREEN, kp.VN_MATTE_BLUE, &y2, &a2, &b2);
        da = a1 - a2;
        db = b1 - b2;
        return 0.8165f * vn_sqrtf(da * da + db * db);
    }
    {
        float dr = r - kp.VN_MATTE_RED, dg = g - kp.VN_MATTE_GREEN, dbl = b - kp.VN_MATTE_BLUE;
        return vn_sqrtf(((dr * dr + dg * dg) + dbl * dbl) / 3.0f);
    }
}

/* Mask value of image pixel (gx, gy): the nearest mask sample under the
 * pixel's layer position, the mask centred in or stretched over the layer;
 * luminance times alpha or alpha, optionally inverted; 0 outside the mask
 * before the inversion. */
VN_FN float vn_mask_value(int gx, int gy, CGLOBAL float* mask, VN_KP kp)
{
    float lx = (float)(gx + kp.VN_MATTE_LAYER_X) + 0.5f;
    float ly = (float)(gy + kp.VN_MATTE_LAYER_Y) + 0.5f;
    float mx, my, fx, fy, mv;
    if (kp.VN_MATTE_MASK_STRETCH == 1) {
        mx = lx * (float)kp.w2 / kp.VN_MATTE_LAYER_W;
        my = ly * (float)kp.h2 / kp.VN_MATTE_LAYER_H;
    } else {
        mx = lx - 0.5f * (kp.VN_MATTE_LAYER_W - (float)kp.w2);
        my = ly - 0.5f * (kp.VN_MATTE_LAYER_H - (float)kp.h2);
    }
    fx = vn_floorf(mx);
    fy = vn_floorf(my);
    /* Tested as floats, so that only in-range values are converted. */
    if (fx >= 0.0f && fx < (float)kp.w2 && fy >= 0.0f && fy < (float)kp.h2) {
        int m = (int)fy * kp.pitch2 + (int)fx;
        float a = mask[3 * kp.ps2 + m];
        if (kp.VN_MATTE_MASKING_MODE == VN_MASKING_LUMA || kp.VN_MATTE_MASKING_MODE == VN_MASKING_LUMA_INVERTED)
            mv = ((0.299f * mask[m] + 0.587f * mask[kp.ps2 + m]) + 0.114f * mask[2 * kp.ps2 + m]) * a;
        else
            mv = a;
    } else {
        mv = 0.0f;
    }
    if (kp.VN_MATTE_MASKING_MODE == VN_MASKING_LUMA_INVERTED || kp.VN_MATTE_MASKING_MODE == VN_MASKING_ALPHA_INVERTED)
        mv = 1.0f - mv;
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
    if (kp.VN_MATTE_TOLERANCE <= 0.0f && kp.VN_MATTE_SOFTNESS <= 0.0f)
        match = d <= 0.0f ? 1.0f : 0.0f;
    else
        match = 1.0f - vn_smooth(kp.VN_MATTE_TOLERANCE, kp.VN_MATTE_TOLERANCE + kp.VN_MATTE_SOFTNESS, d);
    if (kp.VN_MATTE_INVERT) match = 1.0f - match;
    val = match;
    if (kp.VN_MATTE_MASK_USED) {
        float mv = vn_mask_value(gx, gy, mask, kp);
        if (kp.VN_MATTE_MULTIPLY == 1)
            val = match * mv;
        else
            val = 1.0f - (1.0f - match) * (1.0f - mv);
    }
    matte[idx] = vn_clampf(val, 0.0f, 1.0f);
}

/* Box mean of radius VN_BOXBLUR_RADIUS along one row (item = row) or one
 * column (VN_BOXBLUR_COLUMNS, item = column) of a one-plane image, by a
 * running sum: the work per line does not depend on the radius. The sum
 * starts at zero and adds the taps in order, then each step adds the
 * entering sample before it removes the leaving one; the vectorised column
 * pass keeps the same order per column. Radius 0 is a plain copy. */
VN_FN void k_boxblur(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, VN_KP kp)
{
    CGLOBAL float* line;
    GLOBAL float* out;
    int r, n, step, j, x;
    float inv, acc;
    if (gx >= kp.gw || gy >= kp.gh) return;
    r = vn_imax(kp.VN_BOXBLUR_RADIUS, 0);
    inv = 1.0f / (float)(2 * r + 1);
    if (kp.VN_BOXBLUR_COLUMNS == 0) {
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
