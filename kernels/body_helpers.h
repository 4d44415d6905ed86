/*
 * Kernel body, helpers and transforms: constants, integer and float helpers,
 * the colour transforms, bilinear and Catmull-Rom sampling, the 8-point DCT,
 * 8x8 block access with the fixed-order block sums, and the noise model
 * lookups that the kernel families share.
 */

/* ------------------------------------------------------------------------ */
/* Constants                                                                 */
/* ------------------------------------------------------------------------ */

#define VN_RS3 0.577350269f
/* Together with VN_RS3 these are 1/sqrt(2) and 1/sqrt(6), which give the three rows of the
   opponent transform unit length. That is why vn_opp_to_rgb can use the same three constants to
   undo vn_rgb_to_opp. */
#define VN_RS2 0.707106781f
#define VN_RS6 0.408248290f
/* Cosine factors of the orthonormal 8-point DCT: VN_C4 is 1/sqrt(8), and each VN_Hk is 0.5 * cos(k
   * pi / 16). The forward and inverse macros share them, so altering one value breaks the round
   trip. */
#define VN_C4 0.353553391f
#define VN_H1 0.490392640f
#define VN_H2 0.461939766f
#define VN_H3 0.415734806f
#define VN_H5 0.277785117f
#define VN_H6 0.191341716f
#define VN_H7 0.097545161f

/* Reciprocals rounded to float once, at compile time. */
#define VN_THIRD (1.0f / 3.0f)
/* 192 is 3 * 64: it turns three 64-sample plane sums into one mean over samples and channels. */
#define VN_INV192 (1.0f / 192.0f)
/* Combines the division by 64 samples with the step from Y to brightness, so vn_bright needs a
   single multiplication. */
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
/* Uses ceil(a / b) = -floor(-a / b), so it also needs b > 0. For a = 7, b = 2, vn_floordiv(-7, 2)
   gives -4 and the result is 4; for a = -7 it is -3. */
VN_FN int vn_ceildiv(int a, int b) { return -vn_floordiv(-a, b); }

/* Half-sample symmetric boundary: -1 -> 0, n -> n - 1. Eight reflections
 * bring any sensible index inside; the final clamp covers the rest. */
VN_FN int vn_mirror(int i, int n)
{
    int k;
    /* With a single sample every index maps to it. The early return also keeps n = 0 from reaching
       the final clamp, whose upper limit would then be -1. */
    if (n <= 1) return 0;
    /* One pass can fold at both edges, because the second test sees the index the first one
       produced. With n = 4, i = -6 becomes 5 and then 2, all in the first pass. */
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

/* The forward matrix is orthonormal, so its inverse is its transpose: the same constants, read by
   column. Pure red gives about (0.577, 0.707, 0.408) and comes back as r = 0.333 + 0.5 + 0.167 =
   1, with g and b at 0 up to rounding. Results are not clamped. */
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
    /* The planes lie ps floats apart. What the three values mean depends on the flag tested below:
       R, G, B when VNF_RGB is set, otherwise Y, c1, c2. */
    float a = img[idx];
    float b = img[ps + idx];
    float c = img[2 * ps + idx];
    if (flags & VNF_RGB) {
        rgb[0] = a;
        rgb[1] = b;
        rgb[2] = c;
    } else {
        float r, g, bb;
        /* Converts into private locals first; the blue one is called bb because b already holds
           the second plane's value. */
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
    /* Y is already (R+G+B) * VN_RS3, so a second factor VN_RS3 makes it a third of the sum. Grey
       0.5 is stored as Y = 0.866 and reads as 0.5. The two colour planes are not needed. */
    return img[idx] * VN_RS3;
}

/* Hue is a fraction of a full turn, with red at 0, green at 1/3 and blue at 2/3; chroma is the
   largest component minus the smallest. Chroma is not divided by brightness, so it scales with the
   input. */
VN_FN void vn_hue_chroma(float r, float g, float b, PRIV float* hue, PRIV float* chroma)
{
    float mx = vn_fmaxf(r, vn_fmaxf(g, b));
    float mn = vn_fminf(r, vn_fminf(g, b));
    float c = mx - mn;
    float h = 0.0f;
    /* Near-grey pixels keep hue 0. Without this threshold the divisions below would divide by zero
       or blow up rounding noise into arbitrary hues. */
    if (c > 1e-6f) {
        /* The exact comparisons work because mx is a copy of one of the inputs. Ties go to the
           earlier branch without a jump in hue: r = g = 1, b = 0 gives 1 here, and the green
           formula would give 2 - 1 = 1 as well. */
        if (mx == r) h = (g - b) / c;
        else if (mx == g) h = 2.0f + (b - r) / c;
        else h = 4.0f + (r - g) / c;
        h = h * (1.0f / 6.0f);
        /* Only the red branch with b > g gets here negative. For r = 1, g = 0, b = 0.5 the hue is
           -0.5 / 6 = -0.083, which wraps to 0.917. */
        if (h < 0.0f) h = h + 1.0f;
    }
    *hue = h;
    *chroma = c;
}

/* Smoothstep; with e1 <= e0 a step at e0. */
VN_FN float vn_smooth(float e0, float e1, float x)
{
    float t;
    /* Must come before the division, which would otherwise divide by zero when the edges coincide. */
    if (e1 <= e0) return x < e0 ? 0.0f : 1.0f;
    t = vn_clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
    /* The slope is zero at both edges, so the ramp joins the flat parts smoothly. With e0 = 0, e1
       = 4, x = 1, t is 0.25 and the result 0.0625 * 2.5 = 0.156. */
    return (t * t) * (3.0f - 2.0f * t);
}

/* ------------------------------------------------------------------------ */
/* Sampling                                                                  */
/* ------------------------------------------------------------------------ */

VN_FN float vn_bilin(CGLOBAL float* p, int w, int h, int pitch, float u, float v)
{
    /* Floor, not a plain int cast, which rounds towards zero: u = -0.25 must give cell -1 with
       fraction 0.75, not cell 0 with fraction -0.25, which would extrapolate. */
    float fu = vn_floorf(u);
    float fv = vn_floorf(v);
    int x0 = (int)fu;
    int y0 = (int)fv;
    float ax = u - fu;
    float ay = v - fv;
    /* The right and lower neighbours have to be derived before x0 and y0 are clamped. For u =
       -0.25, x0 is -1 and x1 is 0, so both taps end on column 0 and the edge value is repeated.
       Clamping x0 first would make x1 = 1 and blend in the wrong pixel. */
    int x1 = vn_iclamp(x0 + 1, 0, w - 1);
    int y1 = vn_iclamp(y0 + 1, 0, h - 1);
    float a, b, c, d, top, bot;
    x0 = vn_iclamp(x0, 0, w - 1);
    y0 = vn_iclamp(y0, 0, h - 1);
    a = p[y0 * pitch + x0];
    b = p[y0 * pitch + x1];
    c = p[y1 * pitch + x0];
    d = p[y1 * pitch + x1];
    /* Blends along x in both rows, then along y. Whole-number coordinates fall exactly on samples,
       so pixel centres are at integers here. */
    top = a + (b - a) * ax;
    bot = c + (d - c) * ax;
    return top + (bot - top) * ay;
}

/* Catmull-Rom weights of the taps at -1, 0, +1, +2 for fraction t. */
VN_FN void vn_cubic_weights(float t, PRIV float* wt)
{
    /* The weights sum to 1, so flat areas keep their value. t = 0 gives 0, 1, 0, 0, the sample
       itself; t = 0.5 gives -0.0625, 0.5625, 0.5625, -0.0625. */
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
    /* The fractions come from the unclamped position, so the weights stay correct at the borders,
       where only the tap positions are clamped. */
    vn_cubic_weights(u - fu, wx);
    vn_cubic_weights(v - fv, wy);
    /* Each tap is clamped on its own, which repeats the border column. With w = 10 and u = 0.5,
       columns -1, 0, 1, 2 become 0, 0, 1, 2. */
    for (k = 0; k < 4; ++k) xs[k] = vn_iclamp(x1 - 1 + k, 0, w - 1);
    /* Row indices are clamped before the multiplication by pitch, so r0 to r3 are element offsets
       that only need a column added. */
    r0 = vn_iclamp(y1 - 1, 0, h - 1) * pitch;
    r1 = vn_iclamp(y1, 0, h - 1) * pitch;
    r2 = vn_iclamp(y1 + 1, 0, h - 1) * pitch;
    r3 = vn_iclamp(y1 + 2, 0, h - 1) * pitch;
    for (k = 0; k < 4; ++k) {
        int x = xs[k];
        col[k] = (wy[0] * p[r0 + x] + wy[1] * p[r1 + x]) + (wy[2] * p[r2 + x] + wy[3] * p[r3 + x]);
    }
    /* The outer weights can be negative, so the result may lie outside the range of the 16
       samples. Nothing is clamped here; a caller that needs a bounded value has to do that itself. */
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

/* The even inputs form E0_ to E3_ and the odd ones O0_ to O3_; each mirrored output pair is then E
   + O and E - O. All temporaries must be computed before x0 is written, as the outputs overwrite
   the inputs. Arguments are evaluated several times, so pass plain lvalues without side effects,
   and none named like a temporary. */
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

/* The index is pasted into the register names, so C and R must be literal digits, not variables.
   The _C forms fix the column and run down the rows; the _R forms fix the row and run across the
   columns. */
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

/* Undoes the passes of VN_FDCT2D in reverse order. Swapping them would give the same result
   mathematically but round differently, and would no longer match the order in vn_idct2. */
#define VN_IDCT2D(p)                                                                          \
    VN_IDCT_R(p, 0) VN_IDCT_R(p, 1) VN_IDCT_R(p, 2) VN_IDCT_R(p, 3)                           \
    VN_IDCT_R(p, 4) VN_IDCT_R(p, 5) VN_IDCT_R(p, 6) VN_IDCT_R(p, 7)                           \
    VN_IDCT_C(p, 0) VN_IDCT_C(p, 1) VN_IDCT_C(p, 2) VN_IDCT_C(p, 3)                           \
    VN_IDCT_C(p, 4) VN_IDCT_C(p, 5) VN_IDCT_C(p, 6) VN_IDCT_C(p, 7)

/* Array forms: eight values v[0], v[s], ..., v[7s]. */
VN_FN void vn_fdct8(PRIV float* v, int s)
{
    /* Copying to locals reads all eight strided values before any is overwritten and gives the
       macro plain names to work on. */
    float x0 = v[0], x1 = v[s], x2 = v[2 * s], x3 = v[3 * s];
    float x4 = v[4 * s], x5 = v[5 * s], x6 = v[6 * s], x7 = v[7 * s];
    /* No semicolon: the macro expands to a complete braced block. */
    VN_FDCT8(x0, x1, x2, x3, x4, x5, x6, x7)
    v[0] = x0; v[s] = x1; v[2 * s] = x2; v[3 * s] = x3;
    v[4 * s] = x4; v[5 * s] = x5; v[6 * s] = x6; v[7 * s] = x7;
}

/* The stride selects the direction in an 8x8 block: s = 1 takes a row, s = 8 a column. The highest
   element touched is v[7 * s]. */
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
    /* Column i starts at b + i; column 3, for example, covers elements 3, 11, ... 59. After both
       passes a block of 64 ones has b[0] = 8 and the rest 0 up to rounding, so the DC term is 8
       times the mean. */
    for (i = 0; i < 8; ++i) vn_fdct8(b + i, 8);
    for (i = 0; i < 8; ++i) vn_fdct8(b + 8 * i, 1);
}

/* 2-D inverse: rows, then columns. */
VN_FN void vn_idct2(PRIV float* b)
{
    int i;
    /* Starts with the rows because the forward transform finished with them. */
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

/* Relies on names from the surrounding scope: kp, the indices declared by VN_BLOCK_XY and the
   registers declared by VN_DECL64. pl is not parenthesised, so pass a plain pointer name rather
   than an expression such as base + offset. */
#define VN_LOADROW_(p, R, pl)                                                                 \
    {                                                                                         \
        int rb_ = ys##R * kp.pitch;                                                           \
        p##R##0 = pl[rb_ + xs0]; p##R##1 = pl[rb_ + xs1];                                     \
        p##R##2 = pl[rb_ + xs2]; p##R##3 = pl[rb_ + xs3];                                     \
        p##R##4 = pl[rb_ + xs4]; p##R##5 = pl[rb_ + xs5];                                     \
        p##R##6 = pl[rb_ + xs6]; p##R##7 = pl[rb_ + xs7];                                     \
    }

/* The indices are already mirrored, so a block that overlaps the image border loads without
   further checks. The same VN_BLOCK_XY can serve several planes of equal size and pitch. */
#define VN_LOAD64(p, plane)                                                                   \
    VN_LOADROW_(p, 0, plane) VN_LOADROW_(p, 1, plane) VN_LOADROW_(p, 2, plane)                \
    VN_LOADROW_(p, 3, plane) VN_LOADROW_(p, 4, plane) VN_LOADROW_(p, 5, plane)                \
    VN_LOADROW_(p, 6, plane) VN_LOADROW_(p, 7, plane)

/* Writes row-major order, the layout vn_load_block, vn_fdct2 and vn_idct2 use: register p23 goes
   to o[19]. As with pl above, o must be a plain name. */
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

/* Multiplies element by element, not as a matrix product. The result replaces p, while q is left
   unchanged. */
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
    /* No bounds are checked here: xs and ys must each hold eight indices already brought inside
       the plane, for instance by vn_mirror. */
    for (j = 0; j < 8; ++j)
        for (i = 0; i < 8; ++i) blk[8 * j + i] = plane[ys[j] * pitch + xs[i]];
}

/* Float addition is not associative, so this grouping is part of the result. Rewriting it as a
   running sum could change the last bits. */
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

/* Needs kp and the VN_BLOCK_XY indices in scope, and assigns a sum, not a mean: a plane of
   constant 0.5 gives 32. At the borders a mirrored sample counts as often as its index occurs. */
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
    /* Each channel has 16 consecutive floats starting at VN_PROF_G, so channel 2 begins 32 floats
       further on. */
    CGLOBAL float* g = prof + VN_PROF_G + 16 * c;
    float t, fr;
    int i;
    /* Written as a negated comparison so that NaN is caught too. A test for b < 0 would let it
       through, vn_clampf would pass it on, and the conversion to int would be undefined. */
    if (!(b >= 0.0f)) b = 0.0f;
    /* Sixteen bins span 15 intervals. b = 0.5 gives t = 7.5, halfway between g[7] and g[8]. */
    t = vn_clampf(b, 0.0f, 1.0f) * 15.0f;
    i = (int)t;
    /* At brightness 1, t is 15 and g[i + 1] would read past the channel's last bin. With i held at
       14 the fraction becomes 1 and the result is g[15]. */
    if (i > 14) i = 14;
    fr = t - (float)i;
    return g[i] + (g[i + 1] - g[i]) * fr;
}

/* Mean brightness of an 8x8 block from its plane sums. */
VN_FN float vn_bright(float s0, float s1, float s2, int flags)
{
    /* The sums must cover exactly 64 samples each. Three planes of constant 0.5 give 32 apiece,
       and 96 / 192 = 0.5. */
    if (flags & VNF_RGB) return ((s0 + s1) + s2) * VN_INV192;
    /* In opponent space s0 alone carries the brightness; s1 and s2 are ignored. */
    return s0 * VN_RS3_64;
}

/* Mean of four values, added strictly left to right rather than pairwise as in VN_TREE8. Keep that
   order if results must stay bit-identical. */
VN_FN float vn_rho4(float a, float b, float c, float d) { return 0.25f * (((a + b) + c) + d); }
