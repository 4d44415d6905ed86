// Vectorised CPU code, block denoising: the block fast path, which runs
// both block stages and the aggregation superband by superband.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// Hard thresholding of one channel of the blocks of a group (a V8 group
// holds one), as k_blk1 does it from the forward transform to the inverse.
// b: the block after its column DCTs in, vector i holding column i's eight
// coefficients (as load_block gives it); the reconstructed rows out. gm:
// each block's noise factor. Writes pass, the noise variance left in each
// block.
template <class V>
inline void hard_block(V* b, const float* noise, const float* gm, float kappa2, float tex, float tex2, float* pass)
{
    typedef Lanes<V> L;
    fdct8v(b); // the row DCTs
    const V g = L::set_per_block(gm), k2 = L::set(kappa2), t = L::set(tex), t2 = L::set(tex2);
    V acc = L::zero();
    VN_UNROLL8
    for (int k = 0; k < 8; ++k) {
        const V n = L::load_per_block(noise + 8 * k) * g;
        const V x = b[k];
        auto keep = gt(x * x, k2 * n);
        if (k == 0) keep = or_(keep, L::first_lane()); // the DC always passes
        b[k] = blend(x * t, x, keep);
        acc = acc + blend(t2 * n, n, keep);
    }
    tree_per_block(acc, pass);
    idct2v(b);
}

// The Wiener gains of one channel of the blocks of a group, as k_blk2 forms
// them from the pilot block q (after its column DCTs, in hard_block's
// layout), which becomes the gains in coefficient layout.
// Writes pass per block.
template <class V> inline void wiener_gains(V* q, const float* noise, const float* gm, float tex, float csa, float* pass)
{
    typedef Lanes<V> L;
    fdct8v(q);
    const V g = L::set_per_block(gm), zero = L::zero();
    const auto dc = L::first_lane();
    float att[L::blocks];
    for (float& a : att) a = 1.0f;
    if (csa > 0.0f) {
        // Lane 0 of column 0 is the DC, which the sums leave out: adding 0
        // there keeps row 0's sums exactly as the kernel forms them.
        V gs = zero, ns = zero;
        VN_UNROLL8
        for (int k = 0; k < 8; ++k) {
            V pw = q[k] * q[k];
            V n = L::load_per_block(noise + 8 * k) * g;
            if (k == 0) {
                pw = blend(pw, zero, dc);
                n = blend(n, zero, dc);
            }
            gs = gs + pw;
            ns = ns + n;
        }
        float sig[L::blocks], nse[L::blocks];
        tree_per_block(gs, sig);
        tree_per_block(ns, nse);
        for (int k = 0; k < L::blocks; ++k) {
            const float snr = sig[k] / max_tiny(nse[k]);
            const float flat = vn_clampf((2.0f - snr) * VN_INV1P5, 0.0f, 1.0f);
            att[k] = 1.0f - csa * flat;
        }
    }
    const V t = L::set(tex), a = L::set_per_block(att), one = L::set(1.0f), eps = L::set(1e-30f);
    V acc = zero;
    VN_UNROLL8
    for (int k = 0; k < 8; ++k) {
        const V n = L::load_per_block(noise + 8 * k) * g;
        const V pp = q[k] * q[k];
        V wf = pp / ((pp + n) + eps);
        wf = (wf + t * (one - wf)) * a;
        V part = (wf * wf) * n;
        if (k == 0) { // the DC passes unchanged and unattenuated
            wf = blend(wf, one, dc);
            part = blend(part, n, dc);
        }
        q[k] = wf;
        acc = acc + part;
    }
    tree_per_block(acc, pass);
}

// Stage 2's filtering of the input blocks b (after their column DCTs, in
// hard_block's layout) with the gains q.
template <class V> inline void wiener_apply(V* b, const V* q)
{
    fdct8v(b);
    VN_UNROLL8
    for (int k = 0; k < 8; ++k) b[k] = b[k] * q[k];
    idct2v(b);
}

// The eight columns of a block in one row of w floats: a plain load when
// they lie inside the row, else the mirrored columns xs.
VN_SIMD_INLINE V8 load_cols(const float* r, int x0, const int* xs)
{
    if (!xs) return load8(r + x0);
    const float t[8] = {r[xs[0]], r[xs[1]], r[xs[2]], r[xs[3]], r[xs[4]], r[xs[5]], r[xs[6]], r[xs[7]]};
    return load8(t);
}

// The block at x0 (mirrored columns xs unless null) from the column
// coefficients at coef: g[i] = the eight coefficients of its column i.
inline void load_block(V8* g, const float* coef, int x0, const int* xs)
{
    if (!xs) {
        const float* p = coef + 8L * x0;
        VN_UNROLL8
        for (int i = 0; i < 8; ++i) g[i] = load8(p + 8 * i);
    } else {
        VN_UNROLL8
        for (int i = 0; i < 8; ++i) g[i] = load8(coef + 8L * xs[i]);
    }
}

// The column pass of a block row, once for every column of a plane: the
// eight rows ro[0..7] of the plane through fdct8v, the eight coefficients
// of column x at coef + 8 x (transposed once here, so that the blocks, of
// which every column has several, load their columns as they are); and, for
// brightness, the column sums at sum. Each column's values are the ones
// every block over that column would compute itself.
inline void column_pass(const float* plane, const int* ro, int w, float* coef, float* sum)
{
    auto columns = [&](int x, int n) {
        V8 rows[8];
        VN_UNROLL8
        for (int j = 0; j < 8; ++j) rows[j] = n == 8 ? load8(plane + ro[j] + x) : load_first(plane + ro[j] + x, n);
        if (sum) store_first(sum + x, column_sums(rows), n);
        if (coef) {
            fdct8v(rows);
            transpose_blocks(rows);
            if (n == 8) {
                VN_UNROLL8
                for (int i = 0; i < 8; ++i) store8(coef + 8L * (x + i), rows[i]);
            } else {
                for (int i = 0; i < n; ++i) store8(coef + 8L * (x + i), rows[i]);
            }
        }
    };
    int x = 0;
    for (; x + 8 <= w; x += 8) columns(x, 8);
    if (x < w) columns(x, w - x);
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

// Adds block b of a channel (weight wb) into the ring: every pixel (i, j)
// gets wgt = (wb x K[j]) x K[i] and wgt x value, as k_gather forms them.
// rows[j] is the channel's numerator row of pixel row j at image column 0,
// its denominator row width floats further. Rows outside [jlo, jhi) lie
// outside the image and are dropped; columns outside it land in the ring's
// margins.
inline void aggregate(float* const* rows, long width, int x0, int jlo, int jhi, const V8* b, float wb, const float* K,
                      V8 Kv)
{
    auto add_row = [&](int j) {
        float* nr = rows[j] + x0;
        float* dr = nr + width;
        const V8 wgt = set8(wb * K[j]) * Kv;
        const V8 val = wgt * b[j];
        store8(nr, load8(nr) + val);
        store8(dr, load8(dr) + wgt);
    };
    if (jlo == 0 && jhi == 8) {
        VN_UNROLL8
        for (int j = 0; j < 8; ++j) add_row(j);
    } else {
        for (int j = jlo; j < jhi; ++j) add_row(j);
    }
}

// dst = num / den where den > 0, else 0, for n values; num and den are
// left zero, for the ring row's next use (clearing them while their lines
// are at hand costs less than a pass of its own).
inline void divide_row_clear(float* dst, float* num, float* den, int n)
{
    const V8 zero = zero8();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const V8 d = load8(den + x);
        store8(dst + x, blend8(zero, load8(num + x) / d, gt8(d, zero)));
        store8(num + x, zero);
        store8(den + x, zero);
    }
    for (; x < n; ++x) {
        dst[x] = den[x] > 0.0f ? num[x] / den[x] : 0.0f;
        num[x] = den[x] = 0.0f;
    }
}

// dst = src for n values, src left zero.
inline void move_row_clear(float* dst, float* src, int n)
{
    const V8 zero = zero8();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        store8(dst + x, load8(src + x));
        store8(src + x, zero);
    }
    for (; x < n; ++x) {
        dst[x] = src[x];
        src[x] = 0.0f;
    }
}

// What the blocks of one block row share: the column pass of every plane
// they read, coef[src][c] (src 0 the input, 1 the pilot) for the channels
// they filter and sum[src][c] for the planes their brightness comes from,
// and the ring rows they add to.
struct BlockRowSetup {
    const FastPlan* P;
    int y0, jlo, jhi;
    int ys[8];
    bool rgb;
    int brightSrc;
    const float* coef[2][3];
    const float* sum[2][3];
    float* ringRows[3][8]; // per selected channel: numerator row of pixel row y0 + j at image column 0
    long ringWidth;
    float tex, tex2;
    V8 Kv;
};

// Block bx, every selected channel, aggregated into the ring in the
// kernel's order. A channel's rows are loaded right before it is filtered,
// and each stage has its own copy of this function, so that no branch
// between the stages joins the block's vectors and they stay in registers.
template <int Stage> void block_one(const BlockRowSetup& S, int bx)
{
    const FastPlan& P = *S.P;
    const BlockFastRequest& R = *P.request;
    const int x0 = R.ox + bx * R.stride;
    int xsm[8];
    const int* xs = nullptr;
    if (x0 < 0 || x0 + 8 > R.w) {
        for (int i = 0; i < 8; ++i) xsm[i] = vn_mirror(x0 + i, R.w);
        xs = xsm;
    }
    const float* const* bs = S.sum[S.brightSrc];
    const float s0 = tree8(load_cols(bs[0], x0, xs));
    const float s1 = S.rgb ? tree8(load_cols(bs[1], x0, xs)) : 0.0f;
    const float s2 = S.rgb ? tree8(load_cols(bs[2], x0, xs)) : 0.0f;
    const float bright = vn_bright(s0, s1, s2, R.flags);
    const int xs3 = xs ? xs[3] : x0 + 3, xs4 = xs ? xs[4] : x0 + 4;
    const float rho = vn_block_rho(R.img, R.ps, R.pitch, R.flags, xs3, xs4, S.ys[3], S.ys[4]);
    for (int ci = 0; ci < P.nch; ++ci) {
        const int c = P.ch[ci];
        const float* noise = P.noise + c * 64;
        const float gm = vn_nlf(R.prof, c, bright) * rho;
        float pass;
        V8 b[8];
        load_block(b, S.coef[0][c], x0, xs);
        if (Stage == 1) {
            hard_block(b, noise, &gm, R.kappa2, S.tex, S.tex2, &pass);
        } else {
            V8 q[8];
            load_block(q, S.coef[1][c], x0, xs);
            wiener_gains(q, noise, &gm, S.tex, R.csa, &pass);
            wiener_apply(b, q);
        }
        aggregate(S.ringRows[ci], S.ringWidth, x0, S.jlo, S.jhi, b, 1.0f / max_tiny(pass), P.window, S.Kv);
    }
}

// One block row of one superband: every block in the kernel's order, every
// selected channel, aggregated into the ring right away. Blocks go one at a
// time in eight lanes at every level: at the 512-bit level, two blocks per
// sixteen-lane group measured about 13 % slower than one block per group of
// eight with that level's 32 vector registers.
void block_row(const FastPlan& P, const Ring& ring, float* cols, int by)
{
    const BlockFastRequest& R = *P.request;
    BlockRowSetup S;
    S.P = &P;
    S.y0 = R.oy + by * R.stride;
    int ro[8];
    for (int j = 0; j < 8; ++j) {
        S.ys[j] = vn_mirror(S.y0 + j, R.h);
        ro[j] = S.ys[j] * R.pitch;
    }
    S.jlo = vn_imax(0, -S.y0);
    S.jhi = vn_imin(8, R.h - S.y0);
    S.rgb = (R.flags & VNF_RGB) != 0;
    const int brightPlanes = S.rgb ? 7 : 1;
    // Stage 1 reads brightness from the input; stage 2 from the pilot, unless
    // the level leaves luma alone (no luma in its pilot).
    S.brightSrc = R.stage == 2 && ((R.chmask & 1) || S.rgb) ? 1 : 0;
    int chBits = 0;
    for (int ci = 0; ci < P.nch; ++ci) chBits |= 1 << P.ch[ci];
    for (int src = 0; src < 2; ++src) {
        const float* base = src ? R.pilot : R.img;
        const int coefPlanes = src == 0 || R.stage == 2 ? chBits : 0;
        const int sumPlanes = src == S.brightSrc ? brightPlanes : 0;
        for (int c = 0; c < 3; ++c) {
            float* coef = (coefPlanes >> c) & 1 ? column_coef(cols, R.w, src, c) : nullptr;
            float* sum = (sumPlanes >> c) & 1 ? column_sum(cols, R.w, src, c) : nullptr;
            if (coef || sum) column_pass(base + (long)c * R.ps, ro, R.w, coef, sum);
            S.coef[src][c] = coef;
            S.sum[src][c] = sum;
        }
    }
    for (int ci = 0; ci < P.nch; ++ci)
        for (int j = S.jlo; j < S.jhi; ++j) S.ringRows[ci][j] = ring.num(S.y0 + j, ci) + 8;
    S.ringWidth = ring.width;
    S.tex = R.tex;
    S.tex2 = S.tex * S.tex;
    S.Kv = load8(P.window);

    if (R.stage == 1)
        for (int bx = 0; bx < R.nbx; ++bx) block_one<1>(S, bx);
    else
        for (int bx = 0; bx < R.nbx; ++bx) block_one<2>(S, bx);
}

// Finishes pixel row r of superband task: own rows go to dst, shared rows
// to their seam slot; the ring row is left cleared for reuse.
struct RowSplit {
    int ys, os, oe; // rows [ys, os) shared upwards, [os, oe) own, from oe shared downwards
    int a;          // the superband
};

void finish_row(const FastPlan& P, const Ring& ring, const RowSplit& s, int r)
{
    const BlockFastRequest& R = *P.request;
    for (int ci = 0; ci < P.nch; ++ci) {
        float* const row = ring.num(r, ci);
        float* num = row + 8;
        float* den = num + ring.width;
        if (r >= s.os && r < s.oe) {
            divide_row_clear(R.dst + (long)P.ch[ci] * R.dst_ps + (long)r * R.dst_pitch, num, den, R.w);
        } else {
            float* slot = r < s.os ? seam_row(P, s.a - 1, 1, r - s.ys) : seam_row(P, s.a, 0, r - s.oe);
            slot += (long)ci * 2 * R.w;
            move_row_clear(slot, num, R.w);
            move_row_clear(slot + R.w, den, R.w);
        }
        // The eight-float margins on either side of the numerator and the
        // denominator (blocks past the image's edges add there; no output
        // reads them).
        for (float* m : {row, row + ring.width}) {
            store8(m, zero8());
            store8(m + 8 + R.w, zero8());
        }
    }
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
    float* cols = ringData + ring_floats(P);
    for (int by = e0; by < e1; ++by) {
        block_row(P, ring, cols, by);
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
