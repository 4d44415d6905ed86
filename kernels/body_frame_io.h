/*
 * Kernel body, frame I/O: k_load_bgra, k_store_bgra with vn_compose, and
 * k_boxes_bgra.
 */

/* Host-memory frames hold 8-bit values with 255 as 1.0 and 16-bit values
 * with 32768 as 1.0. Their conversion to floats (the CPU twin of
 * k_load_bgra) multiplies by VN_INV255, the float nearest 1/255: 255 gives
 * exactly 1.0, but for 126 of the 256 values the product differs in the
 * last bit from the quotient v / VN_FULL8, which the composition of
 * host-memory output uses. VN_INV32768 is 2^-15, so both forms agree for
 * 16-bit values. */
#define VN_FULL8 255.0f
#define VN_FULL16 32768.0f
#define VN_INV255 0.003921569f
#define VN_INV32768 0.000030517578f

/* Kernel-specific slots of the parameter block (i0 ... i7, f0 ... f7), named
 * once for the kernels and for every launch that fills them. */

/* k_load_bgra: the region's place in the source world. */
#define VN_LOAD_SRC_PITCH i0 /* source rows apart, in pixels */
#define VN_LOAD_SRC_X i1     /* source position of the region's top-left pixel */
#define VN_LOAD_SRC_Y i2

/* k_store_bgra: the two worlds. */
#define VN_STORE_DST_PITCH i0 /* output rows apart, in pixels */
#define VN_STORE_SRC_PITCH i1 /* source rows apart, in pixels */
#define VN_STORE_SRC_DX i2    /* output to source coordinates */
#define VN_STORE_SRC_DY i3

/* vn_compose, for k_store_bgra and the engine's host-memory output. */
#define VN_COMPOSE_REGION_X i4    /* source position of the processed region */
#define VN_COMPOSE_REGION_Y i5
#define VN_COMPOSE_CLAMP i6       /* nonzero: colours clamped to 0..1 */
#define VN_COMPOSE_PREVIEW_X0 f0  /* preview rectangle, source coordinates, */
#define VN_COMPOSE_PREVIEW_Y0 f1  /* right and bottom edges exclusive */
#define VN_COMPOSE_PREVIEW_X1 f2
#define VN_COMPOSE_PREVIEW_Y1 f3
#define VN_COMPOSE_BLEND f4       /* blend amount, 0..1 */
#define VN_COMPOSE_NOISE_GAIN f5  /* gain of the Removed Noise view */

/* k_boxes_bgra. */
#define VN_BOXES_DST_PITCH i0 /* output rows apart, in pixels */
#define VN_BOXES_LINE_WIDTH i1
#define VN_BOXES_RED f0
#define VN_BOXES_GREEN f1
#define VN_BOXES_BLUE f2

/* Region of a BGRA float world into the four-plane input image. */
VN_FN void k_load_bgra(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, VN_KP kp)
{
    CGLOBAL float* px;
    float b, g, r, a;
    int idx;
    if (gx >= kp.gw || gy >= kp.gh) return;
    px = src + ((kp.VN_LOAD_SRC_Y + gy) * kp.VN_LOAD_SRC_PITCH + (kp.VN_LOAD_SRC_X + gx)) * 4;
    b = vn_sane(px[0]);
    g = vn_sane(px[1]);
    r = vn_sane(px[2]);
    a = vn_clampf(vn_sane(px[3]), 0.0f, 1.0f);
    idx = gy * kp.pitch + gx;
    if (kp.flags & VNF_RGB) {
        dst[idx] = r;
        dst[kp.ps + idx] = g;
        dst[2 * kp.ps + idx] = b;
    } else {
        float y, c1, c2;
        vn_rgb_to_opp(r, g, b, &y, &c1, &c2);
        dst[idx] = y;
        dst[kp.ps + idx] = c1;
        dst[2 * kp.ps + idx] = c2;
    }
    dst[3 * kp.ps + idx] = a;
}

/* One output pixel from the unfiltered input pixel (straight R, G, B, A at
 * source position sx, sy), the filtered result and the matte, by view mode. */
VN_FN void vn_compose(int sx, int sy, PRIV const float* in, CGLOBAL float* res, CGLOBAL float* matte,
                      VN_KP kp, PRIV float* out)
{
    int lx, ly, inside, idx, c;
    float rgb[3];
    float m;
    out[0] = vn_sane(in[0]);
    out[1] = vn_sane(in[1]);
    out[2] = vn_sane(in[2]);
    out[3] = vn_clampf(vn_sane(in[3]), 0.0f, 1.0f);
    lx = sx - kp.VN_COMPOSE_REGION_X;
    ly = sy - kp.VN_COMPOSE_REGION_Y;
    inside = lx >= 0 && lx < kp.w && ly >= 0 && ly < kp.h;
    if (kp.mode == VN_VIEW_SAMPLES) return;
    if (kp.mode == VN_VIEW_MATTE) {
        m = inside ? matte[ly * kp.pitch + lx] : 0.0f;
        out[0] = m;
        out[1] = m;
        out[2] = m;
        out[3] = 1.0f;
        return;
    }
    if (!inside) return;
    if (kp.mode == VN_VIEW_PREVIEW) {
        float fx = (float)sx + 0.5f;
        float fy = (float)sy + 0.5f;
        if (fx < kp.VN_COMPOSE_PREVIEW_X0 || fy < kp.VN_COMPOSE_PREVIEW_Y0 || fx >= kp.VN_COMPOSE_PREVIEW_X1 ||
            fy >= kp.VN_COMPOSE_PREVIEW_Y1)
            return;
    }
    idx = ly * kp.pitch + lx;
    vn_planes_rgb(res, kp.ps, idx, kp.flags, rgb);
    m = kp.VN_COMPOSE_BLEND > 0.0f ? kp.VN_COMPOSE_BLEND * matte[idx] : 0.0f;
    for (c = 0; c < 3; ++c) {
        float v = rgb[c];
        if (m > 0.0f) v = v + (out[c] - rgb[c]) * m;
        if (kp.mode == VN_VIEW_NOISE) v = 0.5f + (out[c] - v) * kp.VN_COMPOSE_NOISE_GAIN;
        if (kp.VN_COMPOSE_CLAMP) v = vn_clampf(v, 0.0f, 1.0f);
        out[c] = v;
    }
}

VN_FN void k_store_bgra(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, CGLOBAL float* res,
                        CGLOBAL float* matte, VN_KP kp)
{
    int sx, sy, o;
    float in[4], out[4];
    if (gx >= kp.gw || gy >= kp.gh) return;
    sx = gx + kp.VN_STORE_SRC_DX;
    sy = gy + kp.VN_STORE_SRC_DY;
    if (sx >= 0 && sx < kp.w2 && sy >= 0 && sy < kp.h2) {
        CGLOBAL float* px = src + (sy * kp.VN_STORE_SRC_PITCH + sx) * 4;
        in[0] = px[2];
        in[1] = px[1];
        in[2] = px[0];
        in[3] = px[3];
    } else {
        in[0] = 0.0f;
        in[1] = 0.0f;
        in[2] = 0.0f;
        in[3] = 0.0f;
    }
    vn_compose(sx, sy, in, res, matte, kp, out);
    o = (gy * kp.VN_STORE_DST_PITCH + gx) * 4;
    dst[o] = out[2];
    dst[o + 1] = out[1];
    dst[o + 2] = out[0];
    dst[o + 3] = out[3];
}

/* Perimeter pixel k of box gy, drawn with line width VN_BOXES_LINE_WIDTH. */
VN_FN void k_boxes_bgra(int gx, int gy, CGLOBAL float* boxes, GLOBAL float* dst, VN_KP kp)
{
    int x0, y0, x1, y1, bw, bh, per, t, k;
    if (gx >= kp.gw || gy >= kp.gh) return;
    x0 = (int)boxes[4 * gy];
    y0 = (int)boxes[4 * gy + 1];
    x1 = (int)boxes[4 * gy + 2];
    y1 = (int)boxes[4 * gy + 3];
    bw = x1 - x0;
    bh = y1 - y0;
    if (bw <= 0 || bh <= 0) return;
    per = 2 * bw + 2 * bh;
    k = gx;
    if (k >= per) return;
    for (t = 0; t < kp.VN_BOXES_LINE_WIDTH; ++t) {
        int x, y, o;
        if (k < bw) {
            x = x0 + k;
            y = y0 + t;
        } else if (k < 2 * bw) {
            x = x0 + k - bw;
            y = y1 - 1 - t;
        } else if (k < 2 * bw + bh) {
            x = x0 + t;
            y = y0 + k - 2 * bw;
        } else {
            x = x1 - 1 - t;
            y = y0 + k - 2 * bw - bh;
        }
        if (x < 0 || y < 0 || x >= kp.w || y >= kp.h) continue;
        o = (y * kp.VN_BOXES_DST_PITCH + x) * 4;
        dst[o] = kp.VN_BOXES_BLUE;
        dst[o + 1] = kp.VN_BOXES_GREEN;
        dst[o + 2] = kp.VN_BOXES_RED;
        dst[o + 3] = 1.0f;
    }
}
