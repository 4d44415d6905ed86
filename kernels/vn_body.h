/*
 * The kernel body: helpers and kernels, written once in a small common subset
 * of C and compiled for the CPU, OpenCL, CUDA and Metal. A backend prelude
 * (qualifiers, storage class, the five math functions) and vn_types.h come
 * first.
 *
 * Every formula is evaluated exactly as written, left to right with the
 * grouping shown, each operation rounded on its own: the backends and the
 * vectorised CPU code must agree to the bit. No doubles, no transcendental
 * functions, every literal float-suffixed.
 */

/* ------------------------------------------------------------------------ */
/* Constants                                                                 */
/* ------------------------------------------------------------------------ */

#define VN_RS3 0.577350269f
#define VN_RS2 0.707106781f
#define VN_RS6 0.408248290f
#define VN_C4 0.353553391f
#define VN_H1 0.490392640f
#define VN_H2 0.461939766f
#define VN_H3 0.415734806f
#define VN_H5 0.277785117f
#define VN_H6 0.191341716f
#define VN_H7 0.097545161f

/* Reciprocals rounded to float once, at compile time. */
#define VN_THIRD (1.0f / 3.0f)
#define VN_INV192 (1.0f / 192.0f)
#define VN_RS3_64 (VN_RS3 / 64.0f)

/* ------------------------------------------------------------------------ */
/* Integer and float helpers                                                 */
/* ------------------------------------------------------------------------ */

VN_FN int vn_imin(int a, int b) { return a < b ? a : b; }
VN_FN int vn_imax(int a, int b) { return a > b ? a : b; }
VN_FN int vn_iclamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* A NaN fails both comparisons and passes through unchanged. */
VN_FN float vn_clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* NaN becomes 0, infinities the clamp limits: 32 bpc layers may carry them. */
VN_FN float vn_sane(float v) { return v == v ? vn_clampf(v, -1e6f, 1e6f) : 0.0f; }

/* Floor division for either sign of a, with b > 0. */
VN_FN int vn_floordiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
VN_FN int vn_ceildiv(int a, int b) { return -vn_floordiv(-a, b); }

/* Half-sample symmetric boundary: -1 -> 0, n -> n - 1. Eight reflections
 * bring any sensible index inside; the final clamp covers the rest. */
VN_FN int vn_mirror(int i, int n)
{
    int k;
    if (n <= 1) return 0;
    for (k = 0; k < 8 && (i < 0 || i >= n); ++k) {
        if (i < 0) i = -(i + 1);
        if (i >= n) i = 2 * n - 1 - i;
    }
    return vn_iclamp(i, 0, n - 1);
}

/* ------------------------------------------------------------------------ */
/* Colour                                                                    */
/* ------------------------------------------------------------------------ */

VN_FN void vn_rgb_to_opp(float r, float g, float b, PRIV float* y, PRIV float* c1, PRIV float* c2)
{
    *y = ((r + g) + b) * VN_RS3;
    *c1 = (r - b) * VN_RS2;
    *c2 = ((r - 2.0f * g) + b) * VN_RS6;
}

VN_FN void vn_opp_to_rgb(float y, float c1, float c2, PRIV float* r, PRIV float* g, PRIV float* b)
{
    float yy = y * VN_RS3;
    *r = (yy + c1 * VN_RS2) + c2 * VN_RS6;
    *g = yy - (2.0f * c2) * VN_RS6;
    *b = (yy - c1 * VN_RS2) + c2 * VN_RS6;
}

/* R, G, B of the pixel at element idx of a three-plane image. */
VN_FN void vn_planes_rgb(CGLOBAL float* img, int ps, int idx, int flags, PRIV float* rgb)
{
    float a = img[idx];
    float b = img[ps + idx];
    float c = img[2 * ps + idx];
    if (flags & VNF_RGB) {
        rgb[0] = a;
        rgb[1] = b;
        rgb[2] = c;
    } else {
        float r, g, bb;
        vn_opp_to_rgb(a, b, c, &r, &g, &bb);
        rgb[0] = r;
        rgb[1] = g;
        rgb[2] = bb;
    }
}

/* Brightness (R+G+B)/3; in opponent space that is Y / sqrt(3). */
VN_FN float vn_luma_at(CGLOBAL float* img, int ps, int idx, int flags)
{
    if (flags & VNF_RGB) return ((img[idx] + img[ps + idx]) + img[2 * ps + idx]) * VN_THIRD;
    return img[idx] * VN_RS3;
}

VN_FN void vn_hue_chroma(float r, float g, float b, PRIV float* hue, PRIV float* chroma)
{
    float mx = vn_fmaxf(r, vn_fmaxf(g, b));
    float mn = vn_fminf(r, vn_fminf(g, b));
    float c = mx - mn;
    float h = 0.0f;
    if (c > 1e-6f) {
        if (mx == r) h = (g - b) / c;
        else if (mx == g) h = 2.0f + (b - r) / c;
        else h = 4.0f + (r - g) / c;
        h = h * (1.0f / 6.0f);
        if (h < 0.0f) h = h + 1.0f;
    }
    *hue = h;
    *chroma = c;
}

/* Smoothstep; with e1 <= e0 a step at e0. */
VN_FN float vn_smooth(float e0, float e1, float x)
{
    float t;
    if (e1 <= e0) return x < e0 ? 0.0f : 1.0f;
    t = vn_clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return (t * t) * (3.0f - 2.0f * t);
}

/* ------------------------------------------------------------------------ */
/* Sampling                                                                  */
/* ------------------------------------------------------------------------ */

VN_FN float vn_bilin(CGLOBAL float* p, int w, int h, int pitch, float u, float v)
{
    float fu = vn_floorf(u);
    float fv = vn_floorf(v);
    int x0 = (int)fu;
    int y0 = (int)fv;
    float ax = u - fu;
    float ay = v - fv;
    int x1 = vn_iclamp(x0 + 1, 0, w - 1);
    int y1 = vn_iclamp(y0 + 1, 0, h - 1);
    float a, b, c, d, top, bot;
    x0 = vn_iclamp(x0, 0, w - 1);
    y0 = vn_iclamp(y0, 0, h - 1);
    a = p[y0 * pitch + x0];
    b = p[y0 * pitch + x1];
    c = p[y1 * pitch + x0];
    d = p[y1 * pitch + x1];
    top = a + (b - a) * ax;
    bot = c + (d - c) * ax;
    return top + (bot - top) * ay;
}

/* Catmull-Rom weights of the taps at -1, 0, +1, +2 for fraction t. */
VN_FN void vn_cubic_weights(float t, PRIV float* wt)
{
    float t2 = t * t;
    float t3 = t2 * t;
    wt[0] = ((-0.5f * t3) + t2) - 0.5f * t;
    wt[1] = ((1.5f * t3) - 2.5f * t2) + 1.0f;
    wt[2] = ((-1.5f * t3) + 2.0f * t2) + 0.5f * t;
    wt[3] = 0.5f * t3 - 0.5f * t2;
}

/* Catmull-Rom sample with clamped edges: the four columns are combined
 * vertically first, then horizontally, each pairwise (the order a 4-lane
 * vector gives). */
VN_FN float vn_cubic(CGLOBAL float* p, int w, int h, int pitch, float u, float v)
{
    float fu = vn_floorf(u);
    float fv = vn_floorf(v);
    int x1 = (int)fu;
    int y1 = (int)fv;
    float wx[4], wy[4], col[4];
    int xs[4];
    int r0, r1, r2, r3, k;
    vn_cubic_weights(u - fu, wx);
    vn_cubic_weights(v - fv, wy);
    for (k = 0; k < 4; ++k) xs[k] = vn_iclamp(x1 - 1 + k, 0, w - 1);
    r0 = vn_iclamp(y1 - 1, 0, h - 1) * pitch;
    r1 = vn_iclamp(y1, 0, h - 1) * pitch;
    r2 = vn_iclamp(y1 + 1, 0, h - 1) * pitch;
    r3 = vn_iclamp(y1 + 2, 0, h - 1) * pitch;
    for (k = 0; k < 4; ++k) {
        int x = xs[k];
        col[k] = (wy[0] * p[r0 + x] + wy[1] * p[r1 + x]) + (wy[2] * p[r2 + x] + wy[3] * p[r3 + x]);
    }
    return (wx[0] * col[0] + wx[1] * col[1]) + (wx[2] * col[2] + wx[3] * col[3]);
}

/* ------------------------------------------------------------------------ */
/* 8-point orthonormal DCT-II and its inverse, in place on eight lvalues.    */
/* The even/odd factorisation below is the one every backend and the vector  */
/* code evaluate.                                                            */
/* ------------------------------------------------------------------------ */

#define VN_FDCT8(x0, x1, x2, x3, x4, x5, x6, x7)                                              \
    {                                                                                         \
        float s0_ = x0 + x7, s1_ = x1 + x6, s2_ = x2 + x5, s3_ = x3 + x4;                     \
        float d0_ = x0 - x7, d1_ = x1 - x6, d2_ = x2 - x5, d3_ = x3 - x4;                     \
        float e0_ = s0_ + s3_, e1_ = s1_ + s2_, e2_ = s0_ - s3_, e3_ = s1_ - s2_;             \
        x0 = VN_C4 * (e0_ + e1_);                                                             \
        x4 = VN_C4 * (e0_ - e1_);                                                             \
        x2 = VN_H2 * e2_ + VN_H6 * e3_;                                                       \
        x6 = VN_H6 * e2_ - VN_H2 * e3_;                                                       \
        x1 = ((VN_H1 * d0_ + VN_H3 * d1_) + VN_H5 * d2_) + VN_H7 * d3_;                       \
        x3 = ((VN_H3 * d0_ - VN_H7 * d1_) - VN_H1 * d2_) - VN_H5 * d3_;                       \
        x5 = ((VN_H5 * d0_ - VN_H1 * d1_) + VN_H7 * d2_) + VN_H3 * d3_;                       \
        x7 = ((VN_H7 * d0_ - VN_H5 * d1_) + VN_H3 * d2_) - VN_H1 * d3_;                       \
    }

#define VN_IDCT8(x0, x1, x2, x3, x4, x5, x6, x7)                                              \
    {                                                                                         \
        float a_ = VN_C4 * (x0 + x4), b_ = VN_C4 * (x0 - x4);                                 \
        float c_ = VN_H2 * x2 + VN_H6 * x6, g_ = VN_H6 * x2 - VN_H2 * x6;                     \
        float E0_ = a_ + c_, E3_ = a_ - c_, E1_ = b_ + g_, E2_ = b_ - g_;                     \
        float O0_ = ((VN_H1 * x1 + VN_H3 * x3) + VN_H5 * x5) + VN_H7 * x7;                    \
        float O1_ = ((VN_H3 * x1 - VN_H7 * x3) - VN_H1 * x5) - VN_H5 * x7;                    \
        float O2_ = ((VN_H5 * x1 - VN_H1 * x3) + VN_H7 * x5) + VN_H3 * x7;                    \
        float O3_ = ((VN_H7 * x1 - VN_H5 * x3) + VN_H3 * x5) - VN_H1 * x7;                    \
        x0 = E0_ + O0_;                                                                       \
        x7 = E0_ - O0_;                                                                       \
        x1 = E1_ + O1_;                                                                       \
        x6 = E1_ - O1_;                                                                       \
        x2 = E2_ + O2_;                                                                       \
        x5 = E2_ - O2_;                                                                       \
        x3 = E3_ + O3_;                                                                       \
        x4 = E3_ - O3_;                                                                       \
    }

/* A block is 64 named registers pRC (row R, column C), so that a GPU keeps
 * it in registers. */
#define VN_DECL64(p)                                                                          \
    float p##00, p##01, p##02, p##03, p##04, p##05, p##06, p##07;                             \
    float p##10, p##11, p##12, p##13, p##14, p##15, p##16, p##17;                             \
    float p##20, p##21, p##22, p##23, p##24, p##25, p##26, p##27;                             \
    float p##30, p##31, p##32, p##33, p##34, p##35, p##36, p##37;                             \
    float p##40, p##41, p##42, p##43, p##44, p##45, p##46, p##47;                             \
    float p##50, p##51, p##52, p##53, p##54, p##55, p##56, p##57;                             \
    float p##60, p##61, p##62, p##63, p##64, p##65, p##66, p##67;                             \
    float p##70, p##71, p##72, p##73, p##74, p##75, p##76, p##77

#define VN_FDCT_C(p, C) VN_FDCT8(p##0##C, p##1##C, p##2##C, p##3##C, p##4##C, p##5##C, p##6##C, p##7##C)
#define VN_FDCT_R(p, R) VN_FDCT8(p##R##0, p##R##1, p##R##2, p##R##3, p##R##4, p##R##5, p##R##6, p##R##7)
#define VN_IDCT_C(p, C) VN_IDCT8(p##0##C, p##1##C, p##2##C, p##3##C, p##4##C, p##5##C, p##6##C, p##7##C)
#define VN_IDCT_R(p, R) VN_IDCT8(p##R##0, p##R##1, p##R##2, p##R##3, p##R##4, p##R##5, p##R##6, p##R##7)

/* 2-D order: forward = columns then rows; inverse = rows then columns. */
#define VN_FDCT2D(p)                                                                          \
    VN_FDCT_C(p, 0) VN_FDCT_C(p, 1) VN_FDCT_C(p, 2) VN_FDCT_C(p, 3)                           \
    VN_FDCT_C(p, 4) VN_FDCT_C(p, 5) VN_FDCT_C(p, 6) VN_FDCT_C(p, 7)                           \
    VN_FDCT_R(p, 0) VN_FDCT_R(p, 1) VN_FDCT_R(p, 2) VN_FDCT_R(p, 3)                           \
    VN_FDCT_R(p, 4) VN_FDCT_R(p, 5) VN_FDCT_R(p, 6) VN_FDCT_R(p, 7)

#define VN_IDCT2D(p)                                                                          \
    VN_IDCT_R(p, 0) VN_IDCT_R(p, 1) VN_IDCT_R(p, 2) VN_IDCT_R(p, 3)                           \
    VN_IDCT_R(p, 4) VN_IDCT_R(p, 5) VN_IDCT_R(p, 6) VN_IDCT_R(p, 7)                           \
    VN_IDCT_C(p, 0) VN_IDCT_C(p, 1) VN_IDCT_C(p, 2) VN_IDCT_C(p, 3)                           \
    VN_IDCT_C(p, 4) VN_IDCT_C(p, 5) VN_IDCT_C(p, 6) VN_IDCT_C(p, 7)

/* Array forms: eight values v[0], v[s], ..., v[7s]. */
VN_FN void vn_fdct8(PRIV float* v, int s)
{
    float x0 = v[0], x1 = v[s], x2 = v[2 * s], x3 = v[3 * s];
    float x4 = v[4 * s], x5 = v[5 * s], x6 = v[6 * s], x7 = v[7 * s];
    VN_FDCT8(x0, x1, x2, x3, x4, x5, x6, x7)
    v[0] = x0; v[s] = x1; v[2 * s] = x2; v[3 * s] = x3;
    v[4 * s] = x4; v[5 * s] = x5; v[6 * s] = x6; v[7 * s] = x7;
}

VN_FN void vn_idct8(PRIV float* v, int s)
{
    float x0 = v[0], x1 = v[s], x2 = v[2 * s], x3 = v[3 * s];
    float x4 = v[4 * s], x5 = v[5 * s], x6 = v[6 * s], x7 = v[7 * s];
    VN_IDCT8(x0, x1, x2, x3, x4, x5, x6, x7)
    v[0] = x0; v[s] = x1; v[2 * s] = x2; v[3 * s] = x3;
    v[4 * s] = x4; v[5 * s] = x5; v[6 * s] = x6; v[7 * s] = x7;
}

/* 2-D forward DCT of a 64-float block: columns (stride 8), then rows. */
VN_FN void vn_fdct2(PRIV float* b)
{
    int i;
    for (i = 0; i < 8; ++i) vn_fdct8(b + i, 8);
    for (i = 0; i < 8; ++i) vn_fdct8(b + 8 * i, 1);
}

/* 2-D inverse: rows, then columns. */
VN_FN void vn_idct2(PRIV float* b)
{
    int i;
    for (i = 0; i < 8; ++i) vn_idct8(b + 8 * i, 1);
    for (i = 0; i < 8; ++i) vn_idct8(b + i, 8);
}

/* ------------------------------------------------------------------------ */
/* 8x8 block access                                                          */
/* ------------------------------------------------------------------------ */

/* Declares the mirrored sample columns xs0..xs7 and rows ys0..ys7 of the
 * block whose top-left pixel is (x0, y0). */
#define VN_BLOCK_XY(x0, y0)                                                                   \
    int xs0 = vn_mirror((x0) + 0, kp.w), xs1 = vn_mirror((x0) + 1, kp.w);                     \
    int xs2 = vn_mirror((x0) + 2, kp.w), xs3 = vn_mirror((x0) + 3, kp.w);                     \
    int xs4 = vn_mirror((x0) + 4, kp.w), xs5 = vn_mirror((x0) + 5, kp.w);                     \
    int xs6 = vn_mirror((x0) + 6, kp.w), xs7 = vn_mirror((x0) + 7, kp.w);                     \
    int ys0 = vn_mirror((y0) + 0, kp.h), ys1 = vn_mirror((y0) + 1, kp.h);                     \
    int ys2 = vn_mirror((y0) + 2, kp.h), ys3 = vn_mirror((y0) + 3, kp.h);                     \
    int ys4 = vn_mirror((y0) + 4, kp.h), ys5 = vn_mirror((y0) + 5, kp.h);                     \
    int ys6 = vn_mirror((y0) + 6, kp.h), ys7 = vn_mirror((y0) + 7, kp.h)

#define VN_LOADROW_(p, R, pl)                                                                 \
    {                                                                                         \
        int rb_ = ys##R * kp.pitch;                                                           \
        p##R##0 = pl[rb_ + xs0]; p##R##1 = pl[rb_ + xs1];                                     \
        p##R##2 = pl[rb_ + xs2]; p##R##3 = pl[rb_ + xs3];                                     \
        p##R##4 = pl[rb_ + xs4]; p##R##5 = pl[rb_ + xs5];                                     \
        p##R##6 = pl[rb_ + xs6]; p##R##7 = pl[rb_ + xs7];                                     \
    }

#define VN_LOAD64(p, plane)                                                                   \
    VN_LOADROW_(p, 0, plane) VN_LOADROW_(p, 1, plane) VN_LOADROW_(p, 2, plane)                \
    VN_LOADROW_(p, 3, plane) VN_LOADROW_(p, 4, plane) VN_LOADROW_(p, 5, plane)                \
    VN_LOADROW_(p, 6, plane) VN_LOADROW_(p, 7, plane)

#define VN_STOREROW_(p, R, o)                                                                 \
    o[8 * R + 0] = p##R##0; o[8 * R + 1] = p##R##1; o[8 * R + 2] = p##R##2;                   \
    o[8 * R + 3] = p##R##3; o[8 * R + 4] = p##R##4; o[8 * R + 5] = p##R##5;                   \
    o[8 * R + 6] = p##R##6; o[8 * R + 7] = p##R##7;

#define VN_STORE64(p, o)                                                                      \
    {                                                                                         \
        VN_STOREROW_(p, 0, o) VN_STOREROW_(p, 1, o) VN_STOREROW_(p, 2, o)                     \
        VN_STOREROW_(p, 3, o) VN_STOREROW_(p, 4, o) VN_STOREROW_(p, 5, o)                     \
        VN_STOREROW_(p, 6, o) VN_STOREROW_(p, 7, o)                                           \
    }

#define VN_MULROW_(p, q, R)                                                                   \
    p##R##0 = p##R##0 * q##R##0; p##R##1 = p##R##1 * q##R##1;                                 \
    p##R##2 = p##R##2 * q##R##2; p##R##3 = p##R##3 * q##R##3;                                 \
    p##R##4 = p##R##4 * q##R##4; p##R##5 = p##R##5 * q##R##5;                                 \
    p##R##6 = p##R##6 * q##R##6; p##R##7 = p##R##7 * q##R##7;

#define VN_MUL64(p, q)                                                                        \
    {                                                                                         \
        VN_MULROW_(p, q, 0) VN_MULROW_(p, q, 1) VN_MULROW_(p, q, 2) VN_MULROW_(p, q, 3)       \
        VN_MULROW_(p, q, 4) VN_MULROW_(p, q, 5) VN_MULROW_(p, q, 6) VN_MULROW_(p, q, 7)       \
    }

/* Array form: blk[8j + i] = plane[ys[j] * pitch + xs[i]]. */
VN_FN void vn_load_block(CGLOBAL float* plane, int pitch, PRIV const int* xs, PRIV const int* ys,
                         PRIV float* blk)
{
    int i, j;
    for (j = 0; j < 8; ++j)
        for (i = 0; i < 8; ++i) blk[8 * j + i] = plane[ys[j] * pitch + xs[i]];
}

#define VN_TREE8(a0, a1, a2, a3, a4, a5, a6, a7) ((((a0) + (a1)) + ((a2) + (a3))) + (((a4) + (a5)) + ((a6) + (a7))))

/* Sum of the 64 samples of the block at xs/ys of plane: eight per-column
 * accumulators add the rows in order, then VN_TREE8 combines them. This is
 * the shape an 8-lane vector computes, so every build agrees. */
#define VN_SUMROW_(pl, R)                                                                     \
    {                                                                                         \
        int rb_ = ys##R * kp.pitch;                                                           \
        q0_ = q0_ + pl[rb_ + xs0]; q1_ = q1_ + pl[rb_ + xs1];                                 \
        q2_ = q2_ + pl[rb_ + xs2]; q3_ = q3_ + pl[rb_ + xs3];                                 \
        q4_ = q4_ + pl[rb_ + xs4]; q5_ = q5_ + pl[rb_ + xs5];                                 \
        q6_ = q6_ + pl[rb_ + xs6]; q7_ = q7_ + pl[rb_ + xs7];                                 \
    }

#define VN_BLOCKSUM(plane, out)                                                               \
    {                                                                                         \
        float q0_ = 0.0f, q1_ = 0.0f, q2_ = 0.0f, q3_ = 0.0f;                                 \
        float q4_ = 0.0f, q5_ = 0.0f, q6_ = 0.0f, q7_ = 0.0f;                                 \
        VN_SUMROW_(plane, 0) VN_SUMROW_(plane, 1) VN_SUMROW_(plane, 2) VN_SUMROW_(plane, 3)   \
        VN_SUMROW_(plane, 4) VN_SUMROW_(plane, 5) VN_SUMROW_(plane, 6) VN_SUMROW_(plane, 7)   \
        out = VN_TREE8(q0_, q1_, q2_, q3_, q4_, q5_, q6_, q7_);                               \
    }

/* ------------------------------------------------------------------------ */
/* Noise model lookups                                                       */
/* ------------------------------------------------------------------------ */

/* Variance multiplier of channel c at brightness b, linear between the 16
 * bins of the noise level function; NaN and negative brightness read bin 0,
 * brightness 1 and above the top bin. */
VN_FN float vn_nlf(CGLOBAL float* prof, int c, float b)
{
    CGLOBAL float* g = prof + VN_PROF_G + 16 * c;
    float t, fr;
    int i;
    if (!(b >= 0.0f)) b = 0.0f;
    t = vn_clampf(b, 0.0f, 1.0f) * 15.0f;
    i = (int)t;
    if (i > 14) i = 14;
    fr = t - (float)i;
    return g[i] + (g[i + 1] - g[i]) * fr;
}

/* Mean brightness of an 8x8 block from its plane sums. */
VN_FN float vn_bright(float s0, float s1, float s2, int flags)
{
    if (flags & VNF_RGB) return ((s0 + s1) + s2) * VN_INV192;
    return s0 * VN_RS3_64;
}

VN_FN float vn_rho4(float a, float b, float c, float d) { return 0.25f * (((a + b) + c) + d); }

/* ------------------------------------------------------------------------ */
/* Frame I/O                                                                 */
/* ------------------------------------------------------------------------ */

/* Region of a BGRA float world into the four-plane input image. */
VN_FN void k_load_bgra(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, VN_KP kp)
{
    CGLOBAL float* px;
    float b, g, r, a;
    int idx;
    if (gx >= kp.gw || gy >= kp.gh) return;
    px = src + ((kp.i2 + gy) * kp.i0 + (kp.i1 + gx)) * 4;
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
    lx = sx - kp.i4;
    ly = sy - kp.i5;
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
        if (fx < kp.f0 || fy < kp.f1 || fx >= kp.f2 || fy >= kp.f3) return;
    }
    idx = ly * kp.pitch + lx;
    vn_planes_rgb(res, kp.ps, idx, kp.flags, rgb);
    m = kp.f4 > 0.0f ? kp.f4 * matte[idx] : 0.0f;
    for (c = 0; c < 3; ++c) {
        float v = rgb[c];
        if (m > 0.0f) v = v + (out[c] - rgb[c]) * m;
        if (kp.mode == VN_VIEW_NOISE) v = 0.5f + (out[c] - v) * kp.f5;
        if (kp.i6) v = vn_clampf(v, 0.0f, 1.0f);
        out[c] = v;
    }
}

VN_FN void k_store_bgra(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, CGLOBAL float* res,
                        CGLOBAL float* matte, VN_KP kp)
{
    int sx, sy, o;
    float in[4], out[4];
    if (gx >= kp.gw || gy >= kp.gh) return;
    sx = gx + kp.i2;
    sy = gy + kp.i3;
    if (sx >= 0 && sx < kp.w2 && sy >= 0 && sy < kp.h2) {
        CGLOBAL float* px = src + (sy * kp.i1 + sx) * 4;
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
    o = (gy * kp.i0 + gx) * 4;
    dst[o] = out[2];
    dst[o + 1] = out[1];
    dst[o + 2] = out[0];
    dst[o + 3] = out[3];
}

/* Perimeter pixel k of box gy, drawn with line width i1. */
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
    for (t = 0; t < kp.i1; ++t) {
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
        o = (y * kp.i0 + x) * 4;
        dst[o] = kp.f2;
        dst[o + 1] = kp.f1;
        dst[o + 2] = kp.f0;
        dst[o + 3] = 1.0f;
    }
}

/* ------------------------------------------------------------------------ */
/* Pyramid                                                                   */
/* ------------------------------------------------------------------------ */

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

/* Next pyramid level: planes 0 .. i0 - 1 of src reduced into dst. */
VN_FN void k_down2(int gx, int gy, CGLOBAL float* src, GLOBAL float* dst, VN_KP kp)
{
    int c;
    if (gx >= kp.gw || gy >= kp.gh) return;
    {
        VN_REDUCE_TAPS(gx, gy);
        for (c = 0; c < kp.i0; ++c)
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

/* ------------------------------------------------------------------------ */
/* Block denoising                                                           */
/* ------------------------------------------------------------------------ */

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
 * (i0 block rows from row 0, 8 when i0 is 0) has at least eight, so the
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
    sb = kp.i0 > 0 ? kp.i0 : 8;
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

/* ------------------------------------------------------------------------ */
/* Noise sampling                                                            */
/* ------------------------------------------------------------------------ */

#define VN_TWELFTH (1.0f / 12.0f)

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
    float c0, sz, szz, szu, szv, su2, mean, var, vu, cu, cv, res;
    float rgb[3];
    GLOBAL float* rec;
    if (gx >= kp.gw || gy >= kp.gh) return;
    rec = cand + (gy * kp.gw + gx) * VN_CAND_STRIDE;
    win = kp.i0;
    x0 = gx * kp.i1;
    y0 = gy * kp.i1;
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
                    vn_planes_rgb(img, kp.ps, idx, kp.flags, rgb);
                    z = z + ((rgb[0] + rgb[1]) + rgb[2]) * VN_TWELFTH;
                    /* The six tests combined without branches: real footage
                     * makes a short-circuit chain mispredict. */
                    clipped += (rgb[0] <= kp.f0) | (rgb[1] <= kp.f0) | (rgb[2] <= kp.f0) | (rgb[0] >= kp.f1) |
                               (rgb[1] >= kp.f1) | (rgb[2] >= kp.f1);
                    if ((kp.flags & VNF_ALPHA) && img[3 * kp.ps + idx] < 0.999f) bad = 1;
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

/* Mean DCT power spectrum of box gx at pyramid level kp.level, record
 * gx * i3 + level.
 *
 * The box centre maps through the half-sample convention of the 2x
 * reduction, so the box covers the same scene content at every level; the
 * window shrinks with the level but never below one 8x8 block. */
VN_FN void k_spec(int gx, int gy, CGLOBAL float* img, CGLOBAL float* boxes, GLOBAL float* spec, VN_KP kp)
{
    GLOBAL float* rec;
    float scale, cx, cy, fwin, ft, inv, s0, s1, s2, x01, x02, x12;
    int k, win, tx, ty, st, px, py, npos, f, x, y;
    int xs[8], ys[8];
    float a[64], b[64], cc[64];
    if (gx >= kp.gw || gy >= kp.gh) return;
    rec = spec + (gx * kp.i3 + kp.level) * VN_SPEC_STRIDE;
    for (k = 0; k < VN_SPEC_STRIDE; ++k) rec[k] = 0.0f;
    if (kp.w < 8 || kp.h < 8) return;
    scale = 1.0f;
    for (k = 0; k < kp.level; ++k) scale = scale * 0.5f;
    cx = (boxes[2 * gx] + 0.5f) * scale - 0.5f;
    cy = (boxes[2 * gx + 1] + 0.5f) * scale - 0.5f;
    /* Window and corner are clamped as floats before the conversion to int:
     * the same result as clamping the integers, and no conversion ever sees
     * a value outside the int range. */
    fwin = vn_fminf(vn_fmaxf((float)kp.i0 * scale + 0.5f, 0.0f), (float)vn_imin(kp.w, kp.h));
    win = (int)fwin;
    if (win < 8) win = 8;
    win = vn_imin(win, kp.w);
    win = vn_imin(win, kp.h);
    ft = vn_floorf((cx - 0.5f * (float)win) + 0.5f);
    tx = (int)vn_fminf(vn_fmaxf(ft, 0.0f), (float)(kp.w - win));
    ft = vn_floorf((cy - 0.5f * (float)win) + 0.5f);
    ty = (int)vn_fminf(vn_fmaxf(ft, 0.0f), (float)(kp.h - win));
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

/* ------------------------------------------------------------------------ */
/* Temporal                                                                  */
/* ------------------------------------------------------------------------ */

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

/* Integral motion vector of block (gx, gy): the zero vector with a 2 % bias,
 * then (below the coarsest level) the coarser level's vector of this block
 * and of its four neighbours, doubled, then a full search of radius i1
 * around the best so far. Only a strictly cheaper candidate replaces the
 * best, so ties keep the earlier one. */
VN_FN void k_me(int gx, int gy, CGLOBAL float* cur, CGLOBAL float* ref, CGLOBAL float* pred, GLOBAL float* vout,
                VN_KP kp)
{
    int x0, y0, rad, bvx, bvy, cx, cy, dx, dy, k;
    float best, c;
    if (gx >= kp.gw || gy >= kp.gh) return;
    x0 = 8 * gx;
    y0 = 8 * gy;
    rad = kp.i1;
    bvx = 0;
    bvy = 0;
    best = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, 0, 0) * 0.98f;
    if (kp.i0 != 1 && kp.i2 > 0 && kp.i3 > 0) {
        /* Centre, right, left, below, above. */
        for (k = 0; k < 5; ++k) {
            int qx = gx / 2 + (k == 1 ? 1 : (k == 2 ? -1 : 0));
            int qy = gy / 2 + (k == 3 ? 1 : (k == 4 ? -1 : 0));
            CGLOBAL float* pv;
            int vx, vy;
            qx = vn_iclamp(qx, 0, kp.i2 - 1);
            qy = vn_iclamp(qy, 0, kp.i3 - 1);
            pv = pred + 2 * (qy * kp.i2 + qx);
            vx = 2 * (int)vn_safe_pos(pv[0]);
            vy = 2 * (int)vn_safe_pos(pv[1]);
            c = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy);
            if (c < best) {
                best = c;
                bvx = vx;
                bvy = vy;
            }
        }
    }
    cx = bvx;
    cy = bvy;
    for (dy = -rad; dy <= rad; ++dy) {
        for (dx = -rad; dx <= rad; ++dx) {
            if (dx == 0 && dy == 0) continue;
            c = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, cx + dx, cy + dy);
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
VN_FN void k_mesub(int gx, int gy, CGLOBAL float* cur, CGLOBAL float* ref, GLOBAL float* v, VN_KP kp)
{
    int x0, y0, vx, vy, o;
    float c0, cxm, cxp, cym, cyp;
    if (gx >= kp.gw || gy >= kp.gh) return;
    x0 = 8 * gx;
    y0 = 8 * gy;
    o = 2 * (gy * kp.nbx + gx);
    vx = (int)vn_safe_pos(v[o]);
    vy = (int)vn_safe_pos(v[o + 1]);
    c0 = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy);
    cxm = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx - 1, vy);
    cxp = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx + 1, vy);
    cym = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy - 1);
    cyp = vn_me_cost(cur, ref, kp.w, kp.h, kp.pitch, x0, y0, vx, vy + 1);
    v[o] = (float)vx + vn_parabola_offset(cxm, c0, cxp);
    v[o + 1] = (float)vy + vn_parabola_offset(cym, c0, cyp);
}

/* Motion vector at pixel (gx, gy): bilinear between the vectors of the four
 * nearest block centres (block centres sit at integer u, v), first along x
 * on both rows, then along y, scaled by f0. */
VN_FN void vn_warp_vector(int gx, int gy, CGLOBAL float* vec, VN_KP kp, PRIV float* vx, PRIV float* vy)
{
    float bs = (float)vn_imax(kp.i0, 1);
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
    *vx = (top + (bot - top) * ay) * kp.f0;
    top = vec[i00 + 1] + (vec[i01 + 1] - vec[i00 + 1]) * ax;
    bot = vec[i10 + 1] + (vec[i11 + 1] - vec[i10 + 1]) * ax;
    *vy = (top + (bot - top) * ay) * kp.f0;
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
    t = vn_clampf(1.0f - (dbar[idx] - kp.f0) / kp.f1, 0.0f, 1.0f);
    wt = kp.f2 * (t * t);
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

/* ------------------------------------------------------------------------ */
/* Finishing                                                                 */
/* ------------------------------------------------------------------------ */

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
