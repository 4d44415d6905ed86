// Vectorised CPU code, temporal filtering: the handlers of k_me, k_mesub,
// k_warp, k_tluma, k_tdiff, k_tinit, k_tacc and k_tfin, and the accumulation
// steps that merge k_tacc of one or two neighbours with the k_tinit before
// them and the k_tfin after them.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// Whether the 8x8 block at (x0, y0) and the block displaced by (vx, vy) lie
// inside a w x h plane, so that no coordinate of the cost needs clamping.
inline bool me_inside(int w, int h, int x0, int y0, int vx, int vy)
{
    return x0 >= 0 && x0 + 8 <= w && y0 >= 0 && y0 + 8 <= h && x0 + vx >= 0 && x0 + vx + 8 <= w && y0 + vy >= 0 &&
           y0 + vy + 8 <= h;
}

// The eight columns from x of a plane row, each clamped into [0, w - 1] as
// vn_me_cost clamps them.
inline V8 me_cols(const float* row, int x, int w)
{
    if (x >= 0 && x + 8 <= w) return load8(row + x);
    float t[8];
    for (int i = 0; i < 8; ++i) t[i] = row[vn_iclamp(x + i, 0, w - 1)];
    return load8(t);
}

// vn_me_cost with the eight block columns as lanes: per-column sums of e
// and e^2 over the rows in order, then VN_TREE8 of each. A block or
// displaced block that needs clamping reads its rows and columns clamped.
inline float me_cost(const float* cur, const float* ref, int w, int h, int pitch, int x0, int y0, int vx, int vy)
{
    V8 s = zero8(), q = zero8();
    if (me_inside(w, h, x0, y0, vx, vy)) {
        for (int j = 0; j < 8; ++j) {
            const V8 e = load8(cur + (long)(y0 + j) * pitch + x0) - load8(ref + (long)(y0 + j + vy) * pitch + x0 + vx);
            s = s + e;
            q = q + e * e;
        }
    } else {
        for (int j = 0; j < 8; ++j) {
            const float* cr = cur + (long)vn_iclamp(y0 + j, 0, h - 1) * pitch;
            const float* rr = ref + (long)vn_iclamp(y0 + j + vy, 0, h - 1) * pitch;
            const V8 e = me_cols(cr, x0, w) - me_cols(rr, x0 + vx, w);
            s = s + e;
            q = q + e * e;
        }
    }
    const float se = tree8(s), sq = tree8(q);
    return sq - (se * se) / 64.0f;
}

// The kernel's search and refinement with the vectorised cost: the same
// candidates in the same order, each replacing the best only when strictly
// cheaper.
VN_ME_SEARCH_FN(me_search, me_cost)
VN_ME_REFINE_FN(me_refine, me_cost)

// The costs of up to eight candidates (vx[i], vy[i]), i < N, of the block
// at (x0, y0), each lying inside (me_inside), computed together: each
// candidate's column sums as me_cost forms them, then one transposition of
// the eight candidates' sums, after which VN_TREE8 of the rows, added lane
// by lane, gives every candidate's block total at once. The same bits as
// me_cost, with the candidates' chains independent of each other.
template <int N> inline void me_costs(const float* cur, const float* ref, long pitch, int x0, int y0, const int* vx,
                                      const int* vy, float* out)
{
    V8 s[8], q[8];
    const float* cr = cur + (long)y0 * pitch + x0;
    VN_UNROLL8
    for (int i = 0; i < 8; ++i) {
        V8 si = zero8(), qi = zero8();
        if (i < N) {
            const float* rr = ref + (long)(y0 + vy[i]) * pitch + x0 + vx[i];
            VN_UNROLL8
            for (int j = 0; j < 8; ++j) {
                const V8 e = load8(cr + j * pitch) - load8(rr + j * pitch);
                si = si + e;
                qi = qi + e * e;
            }
        }
        s[i] = si;
        q[i] = qi;
    }
    transpose8(s);
    transpose8(q);
    const V8 se = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    const V8 sq = ((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]));
    store8(out, sq - (se * se) / set8(64.0f));
}

// The search below the coarsest level (radius 1 around the best of the
// zero vector and the five predictions) with its costs in two batches: the
// zero vector and the predictions, then the eight neighbours of the best of
// them. The candidates are compared in the kernel's order, each replacing
// the best only when strictly cheaper, so ties keep the same one. Blocks
// with a candidate that needs clamping, and other radii, take me_search.
void me_search_batched(int gx, int gy, const float* cur, const float* ref, const float* pred, float* vout,
                       const VNKP& kp)
{
    const int x0 = 8 * gx, y0 = 8 * gy;
    if (kp.VN_ME_RADIUS != 1 || kp.VN_ME_COARSEST == 1 || kp.VN_ME_PRED_NBX <= 0 || kp.VN_ME_PRED_NBY <= 0)
        return me_search(gx, gy, cur, ref, pred, vout, kp);
    int vx[8] = {0}, vy[8] = {0};
    bool inside = me_inside(kp.w, kp.h, x0, y0, 0, 0);
    for (int k = 1; inside && k < 6; ++k) {
        vn_me_prediction(gx, gy, k - 1, pred, kp, &vx[k], &vy[k]);
        inside = me_inside(kp.w, kp.h, x0, y0, vx[k], vy[k]);
    }
    if (!inside) return me_search(gx, gy, cur, ref, pred, vout, kp);
    float c[8];
    me_costs<6>(cur, ref, kp.pitch, x0, y0, vx, vy, c);
    float best = c[0] * 0.98f;
    int bvx = 0, bvy = 0;
    // Strictly cheaper replaces, in order, without branches: which
    // candidate wins depends on noise and would be mispredicted.
    auto take = [&](int from, int to) {
        int bi = -1;
        for (int k = from; k < to; ++k) {
            const bool cheaper = c[k] < best;
            best = cheaper ? c[k] : best;
            bi = cheaper ? k : bi;
        }
        if (bi >= 0) {
            bvx = vx[bi];
            bvy = vy[bi];
        }
    };
    take(1, 6);
    if (!me_inside(kp.w, kp.h, x0, y0, bvx - 1, bvy - 1) || !me_inside(kp.w, kp.h, x0, y0, bvx + 1, bvy + 1))
        return me_search(gx, gy, cur, ref, pred, vout, kp);
    // The eight neighbours of the best, rows of dy = -1, 0, 1 with dx = -1,
    // 0, 1 in each, the centre left out, as the kernel's loops visit them.
    static const int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1}, kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    const int cx = bvx, cy = bvy;
    VN_UNROLL8
    for (int n = 0; n < 8; ++n) {
        vx[n] = cx + kDx[n];
        vy[n] = cy + kDy[n];
    }
    me_costs<8>(cur, ref, kp.pitch, x0, y0, vx, vy, c);
    take(0, 8);
    vout[2 * (gy * kp.nbx + gx)] = (float)bvx;
    vout[2 * (gy * kp.nbx + gx) + 1] = (float)bvy;
}

// The refinement with its five costs in one batch where all lie inside.
void me_refine_batched(int gx, int gy, const float* cur, const float* ref, float* v, const VNKP& kp)
{
    const int x0 = 8 * gx, y0 = 8 * gy, o = 2 * (gy * kp.nbx + gx);
    const int vx = (int)vn_safe_pos(v[o]), vy = (int)vn_safe_pos(v[o + 1]);
    if (!me_inside(kp.w, kp.h, x0, y0, vx - 1, vy - 1) || !me_inside(kp.w, kp.h, x0, y0, vx + 1, vy + 1))
        return me_refine(gx, gy, cur, ref, v, kp);
    // Centre, left, right, above, below.
    const int cx[5] = {vx, vx - 1, vx + 1, vx, vx}, cy[5] = {vy, vy, vy, vy - 1, vy + 1};
    float c[8];
    me_costs<5>(cur, ref, kp.pitch, x0, y0, cx, cy, c);
    v[o] = (float)vx + vn_parabola_offset(c[1], c[0], c[2]);
    v[o + 1] = (float)vy + vn_parabola_offset(c[3], c[0], c[4]);
}

void h_me(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const float* cur = (const float*)bufs[0];
    const float* ref = (const float*)bufs[1];
    const float* pred = (const float*)bufs[2];
    float* vout = (float*)bufs[3];
    for (int gy = y0; gy < y1; ++gy)
        for (int gx = x0; gx < x1; ++gx) me_search_batched(gx, gy, cur, ref, pred, vout, *kpp);
}

void h_mesub(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const float* cur = (const float*)bufs[0];
    const float* ref = (const float*)bufs[1];
    float* v = (float*)bufs[2];
    for (int gy = y0; gy < y1; ++gy)
        for (int gx = x0; gx < x1; ++gx) me_refine_batched(gx, gy, cur, ref, v, *kpp);
}

// k_warp over rows of pixels. The vector of a pixel is interpolated from
// the four nearest block vectors, first along x on the two block rows
// around it, then along y: the first step depends only on the pixel's
// column and the pair of block rows, so it is done once per column for
// every pair a task meets, and each pixel row only interpolates along y.
// Each lane then samples its own position with the kernel's Catmull-Rom
// weights and its bilinear alpha. Where the lanes' taps form one run (the
// same rows, each lane one column right of the one before, as smooth
// motion mostly gives) each tap of the group is one load; otherwise each
// lane's taps are loaded four columns at a time and transposed into the
// lanes (WarpTaps). Lanes whose 4 x 4 taps are not all inside go to the
// kernel afterwards. The positions of a chunk of groups are worked out
// before any of them is sampled (WarpPlan), so that a group's tap loads do
// not wait behind the arithmetic that finds them. Groups of eight at every
// level: a group of sixteen loads its taps as two groups of eight anyway,
// and measured slower at 1080p.

// The column part of vn_warp_vector: fraction and the two clamped block
// columns of pixel column gx (the row part is the same with gy and nby).
struct WarpAxis {
    float a;
    int b0, b1;
};

inline WarpAxis warp_axis(int g, float bs, int nb)
{
    const float u = ((float)g + 0.5f) / bs - 0.5f;
    const float fu = floor1(u);
    WarpAxis w;
    w.a = u - fu;
    w.b0 = (int)fu;
    w.b1 = vn_iclamp(w.b0 + 1, 0, nb - 1);
    w.b0 = vn_iclamp(w.b0, 0, nb - 1);
    return w;
}

// Catmull-Rom weights of every lane (vn_cubic_weights).
template <class V> inline void cubic_weights(V t, V* wt)
{
    typedef Lanes<V> L;
    const V t2 = t * t, t3 = t2 * t, half = L::set(0.5f);
    wt[0] = ((L::set(-0.5f) * t3) + t2) - half * t;
    wt[1] = ((L::set(1.5f) * t3) - L::set(2.5f) * t2) + L::set(1.0f);
    wt[2] = ((L::set(-1.5f) * t3) + L::set(2.0f) * t2) + half * t;
    wt[3] = half * t3 - half * t2;
}

// vn_safe_pos of every lane: the instructions' maximum gives its second
// operand for a NaN lane, -1e6 as the kernel's test does, and the minimum
// then sees no NaN.
template <class V> inline V safe_pos(V v)
{
    typedef Lanes<V> L;
    return vmin(vmax(v, L::set(-1e6f)), L::set(1e6f));
}

// The taps of one lane group: lane n's tap (0, 0) lies off[n] floats from
// the plane's start, and each lane's four taps of a row are one load,
// transposed into the lanes (Lanes::taps4). Where rows is not null, lane
// n's tap (r, 0) lies rows[8 r + n] floats from the start instead (rows
// clamped at the frame's top or bottom). Loading a group's taps as whole
// vectors blended per lane, where the positions lie within a column or a
// row of one run (as around whole pixels), was measured no faster than the
// transposition; only runs without blends are.
struct WarpTaps {
    long pitch;
    const int* off;
    const int* rows;
};

// Taps (r, 0) to (r, 3) of every lane.
template <class V> VN_SIMD_INLINE void warp_tap_row(const float* p, const WarpTaps& T, int r, V* t)
{
    if (T.rows)
        Lanes<V>::taps4(p, T.rows + 8 * r, t);
    else
        Lanes<V>::taps4(p + r * T.pitch, T.off, t);
}

// vn_cubic of one plane for the lanes whose taps are inside. The rows are
// loaded two at a time and their weighted pair summed at once, so that no
// more than two rows of taps are live (sixteen taps with the weights would
// not fit the registers).
template <class V> VN_SIMD_INLINE V cubic_group(const float* p, const WarpTaps& T, const V* wx, const V* wy)
{
    V a[4], b[4], col[4];
    warp_tap_row(p, T, 0, a);
    warp_tap_row(p, T, 1, b);
    VN_UNROLL8
    for (int m = 0; m < 4; ++m) col[m] = wy[0] * a[m] + wy[1] * b[m];
    warp_tap_row(p, T, 2, a);
    warp_tap_row(p, T, 3, b);
    VN_UNROLL8
    for (int m = 0; m < 4; ++m) col[m] = col[m] + (wy[2] * a[m] + wy[3] * b[m]);
    return (wx[0] * col[0] + wx[1] * col[1]) + (wx[2] * col[2] + wx[3] * col[3]);
}

// Groups planned ahead of their sampling.
constexpr int kWarpChunk = 16;

// Where one group of pixels samples: the fractions of its lanes' positions,
// the offset of each lane's tap (0, 0) and how the group is sampled.
struct WarpPlan {
    float tx[8], ty[8];
    int off[8];
    int run;      // every lane inside, its taps one float right of the lane before's
    int outside;  // bit n: lane n's columns are not all inside
    int clamped;  // bit n: lane n's columns are inside, its rows are not
    int rows[32]; // with clamped: the offset of every lane's tap (r, 0), clamped rows
    float alive[8]; // with clamped: 1 where the kernel's alpha edge test passes
};

// The plan of the group from gx of row gy. vx0, vx1 (vy0, vy1): the
// vectors' x (y) components interpolated along x on the upper and the lower
// block row, for the columns from gx on.
void warp_plan(const VNKP& kp, int gx, int gy, const float* vx0, const float* vx1, const float* vy0, const float* vy1,
               float ayf, WarpPlan& plan)
{
    typedef V8 V;
    typedef Lanes<V> L;
    constexpr int W = L::width;
    const V ay = L::set(ayf), scale = L::set(kp.VN_WARP_SCALE);
    const V top = L::load(vx0), bot = L::load(vx1), topy = L::load(vy0), boty = L::load(vy1);
    const V vx = (top + (bot - top) * ay) * scale, vy = (topy + (boty - topy) * ay) * scale;
    const V gxv = L::set((float)gx) + L::iota();
    const V sx = safe_pos(gxv + vx), sy = safe_pos(L::set((float)gy) + vy);
    const V fu = floorv(sx), fv = floorv(sy);
    // Taps inside: 1 <= floor <= size - 3 on an axis, as the kernel's
    // clamping would leave them.
    const V one = L::set(1.0f), xmax = L::set((float)(kp.w - 3)), ymax = L::set((float)(kp.h - 3));
    const int across = bits8(and_(le(one, fu), le(fu, xmax))), down = bits8(and_(le(one, fv), le(fv, ymax)));
    // Lanes outside read the nearest inside taps: those outside across are
    // redone afterwards, those outside only down read clamped rows.
    // Neither floor is NaN (safe_pos), so the instructions' bounds clamp.
    const V cu = vmin(vmax(fu, one), xmax), cv = vmin(vmax(fv, one), ymax);
    store(plan.tx, sx - fu);
    store(plan.ty, sy - fv);
    // A run: every lane inside, its taps one float right of the lane
    // before's (the same rows, consecutive columns).
    const bool consecutive = tap_offsets8(cu, cv, kp.pitch, plan.off);
    const int all = (1 << W) - 1;
    plan.outside = ~across & all;
    plan.clamped = across & ~down & all;
    plan.run = plan.outside == 0 && plan.clamped == 0 && consecutive;
    if (plan.clamped) {
        // Row r of a lane is clamp(fv - 1 + r, 0, h - 1), as vn_cubic and,
        // for rows 1 and 2, vn_bilin clamp it; whole numbers, exact.
        const V hmax = L::set((float)(kp.h - 1));
        for (int r = 0; r < 4; ++r)
            tap_offsets8(cu, clampv(fv + L::set((float)(r - 1)), L::zero(), hmax) + one, kp.pitch, plan.rows + 8 * r);
        const V half = L::set(0.5f);
        store(plan.alive, blend(L::zero(), one, and_(le(L::set(-0.5f), sy), le(sy, L::set((float)kp.h) - half))));
    }
}

// The bilinear alpha of a group from its taps (1, 1) to (2, 2).
template <class V> VN_SIMD_INLINE V warp_alpha(const float* a, const WarpTaps& T, V tx, V ty)
{
    V up[4], down[4];
    warp_tap_row(a, T, 1, up);
    warp_tap_row(a, T, 2, down);
    const V at = up[1] + (up[2] - up[1]) * tx, abot = down[1] + (down[2] - down[1]) * tx;
    return at + (abot - at) * ty;
}

// A group with clamped rows (T.rows), into out (the group's first pixel of
// plane 0): the colour planes, and alpha as warp_sample gives it where the
// kernel's edge test passes (alive), else 0. Rarely taken.
VN_SIMD_OUTLINE void warp_sample_clamped(const float* ref, float* out, long ps, const WarpTaps& T, const V8* wx,
                                         const V8* wy, V8 tx, V8 ty, bool opaque, V8 alive)
{
    VN_UNROLL8
    for (int c = 0; c < 3; ++c) store(out + c * ps, cubic_group(ref + c * ps, T, wx, wy));
    const V8 one = set8(1.0f), keep = eq8(alive, one);
    if (opaque) {
        store(out + 3 * ps, blend8(zero8(), one, keep));
        return;
    }
    store(out + 3 * ps, blend8(zero8(), warp_alpha(ref + 3 * ps, T, tx, ty), keep));
}

// The group of a plan, from gx of row gy.
void warp_sample(const VNKP& kp, const float* ref, const float* vec, float* out, int gx, int gy, const WarpPlan& plan,
                 bool opaque)
{
    typedef V8 V;
    typedef Lanes<V> L;
    constexpr int W = L::width;
    const V tx = L::load(plan.tx), ty = L::load(plan.ty);
    V wx[4], wy[4];
    cubic_weights(tx, wx);
    cubic_weights(ty, wy);
    const long idx = (long)gy * kp.pitch + gx, ps = kp.ps, pitch = kp.pitch;
    // Alpha below is the bilinear sample from taps (1, 1) to (2, 2); lanes
    // inside lie well within the frame, so the kernel's edge test passes.
    // Where those taps are all 1 (opaque), so is the sample, exactly.
    const V one = L::set(1.0f);
    if (plan.run) {
        // Smooth motion's usual group: every lane's taps on the same four
        // rows, each lane's one column right of the lane before, so tap
        // (r, m) of every lane is one load of consecutive floats.
        const long base = plan.off[0];
        VN_UNROLL8
        for (int c = 0; c < 3; ++c) {
            const float* p = ref + c * ps + base;
            V col[4];
            VN_UNROLL8
            for (int m = 0; m < 4; ++m)
                col[m] = (wy[0] * L::load(p + m) + wy[1] * L::load(p + pitch + m)) +
                         (wy[2] * L::load(p + 2 * pitch + m) + wy[3] * L::load(p + 3 * pitch + m));
            store(out + c * ps + idx, (wx[0] * col[0] + wx[1] * col[1]) + (wx[2] * col[2] + wx[3] * col[3]));
        }
        if (opaque) {
            store(out + 3 * ps + idx, one);
            return;
        }
        const float* a = ref + 3 * ps + base;
        const V u1 = L::load(a + pitch + 1), u2 = L::load(a + pitch + 2);
        const V d1 = L::load(a + 2 * pitch + 1), d2 = L::load(a + 2 * pitch + 2);
        const V at = u1 + (u2 - u1) * tx, abot = d1 + (d2 - d1) * tx;
        store(out + 3 * ps + idx, at + (abot - at) * ty);
        return;
    }
    WarpTaps T;
    T.pitch = pitch;
    T.off = plan.off;
    T.rows = nullptr;
    if (plan.clamped) {
        T.rows = plan.rows;
        warp_sample_clamped(ref, out + idx, ps, T, wx, wy, tx, ty, opaque, L::load(plan.alive));
    } else {
        VN_UNROLL8
        for (int c = 0; c < 3; ++c) store(out + c * ps + idx, cubic_group(ref + c * ps, T, wx, wy));
        store(out + 3 * ps + idx, opaque ? one : warp_alpha(ref + 3 * ps, T, tx, ty));
    }
    if (plan.outside)
        for (int k = 0; k < W; ++k)
            if (plan.outside & (1 << k)) k_warp(gx + k, gy, ref, vec, out, kp);
}

// Whether ref's alpha plane is 1 on every row that the lanes sampled here
// (inside, or inside across with clamped rows) of pixel rows y0 to y1 - 1
// can sample; a clamped row lies between the frame's edge and the row it
// was clamped from, so the bound below holds for it too. Those rows
// interpolate between the block rows from y0's upper one to the lower one
// of y1 - 1, whose vectors (times the scale) bound how far up or down they
// reach; a lane's alpha taps lie on the row of its sample and the next, and
// four rows more on either side leave room for the rounding of the
// interpolation. A NaN vector gives no bound, and the answer is no.
bool warp_alpha_one(const VNKP& kp, const float* ref, const float* vec, int y0, int y1, float bs)
{
    const int b0 = warp_axis(y0, bs, kp.nby).b0, b1 = warp_axis(y1 - 1, bs, kp.nby).b1;
    float lo = 0.0f, hi = 0.0f;
    for (int b = b0; b <= b1; ++b) {
        const float* v = vec + 2 * (long)b * kp.nbx;
        for (int i = 0; i < kp.nbx; ++i) {
            const float y = v[2 * i + 1] * kp.VN_WARP_SCALE;
            if (!(y == y)) return false;
            lo = y < lo ? y : lo;
            hi = y > hi ? y : hi;
        }
    }
    const float h = (float)kp.h;
    const int r0 = vn_imax(0, y0 + (int)std::floor(vn_clampf(lo, -h, h)) - 4);
    const int r1 = vn_imin(kp.h - 1, y1 - 1 + (int)std::ceil(vn_clampf(hi, -h, h)) + 4);
    const float* a = ref + 3 * (long)kp.ps;
    for (int r = r0; r <= r1; ++r) {
        const float* row = a + (long)r * kp.pitch;
        bool ones = true;
        const int done =
            each_group<V8>(0, kp.w, [&](auto, int x) { ones = ones && all_of(eq(load8(row + x), set8(1.0f))); });
        for (int x = done; x < kp.w; ++x) ones = ones && row[x] == 1.0f;
        if (!ones) return false;
    }
    return true;
}

// The columns of a task: each column's axis, its fraction as a float row
// (for vector loads), and per group of eight columns where the lanes switch
// from lane 0's pair of block columns to lane 7's (8: all share lane 0's;
// -1: more than two pairs, which blocks narrower than eight pixels give).
struct WarpColumns {
    const WarpAxis* axis;
    const float* a;
    const signed char* split;
    int n;
};

inline bool same_pair(const WarpAxis& p, const WarpAxis& q) { return p.b0 == q.b0 && p.b1 == q.b1; }

void warp_columns(int x0, int n, float bs, int nbx, WarpAxis* axis, float* a, signed char* split)
{
    for (int i = 0; i < n; ++i) {
        axis[i] = warp_axis(x0 + i, bs, nbx);
        a[i] = axis[i].a;
    }
    for (int g = 0; 8 * g + 8 <= n; ++g) {
        const WarpAxis* c = axis + 8 * g;
        int k = 1;
        while (k < 8 && same_pair(c[k], c[0])) ++k;
        for (int m = k; m < 8; ++m)
            if (!same_pair(c[m], c[7])) k = -1;
        split[g] = (signed char)k;
    }
}

// The first step of vn_warp_vector for every column of a task on the block
// rows v0 (upper) and v1 (lower): each component interpolated along x. A
// group whose lanes use at most two pairs of block columns is two
// broadcast interpolations blended at the switch, with the kernel's
// operations on each lane; the rest goes column by column.
void warp_along_x(const WarpColumns& C, const float* v0, const float* v1, float* vx0, float* vx1, float* vy0,
                  float* vy1)
{
    auto one = [&](int i) {
        const WarpAxis& c = C.axis[i];
        vx0[i] = v0[2 * c.b0] + (v0[2 * c.b1] - v0[2 * c.b0]) * c.a;
        vx1[i] = v1[2 * c.b0] + (v1[2 * c.b1] - v1[2 * c.b0]) * c.a;
        vy0[i] = v0[2 * c.b0 + 1] + (v0[2 * c.b1 + 1] - v0[2 * c.b0 + 1]) * c.a;
        vy1[i] = v1[2 * c.b0 + 1] + (v1[2 * c.b1 + 1] - v1[2 * c.b0 + 1]) * c.a;
    };
    int i = 0;
    for (; i + 8 <= C.n; i += 8) {
        const int k = C.split[i / 8];
        if (k < 0) {
            for (int m = 0; m < 8; ++m) one(i + m);
            continue;
        }
        const WarpAxis &p = C.axis[i], &q = C.axis[i + 7];
        const V8 a = load8(C.a + i), second = gt8(Lanes<V8>::iota(), set8((float)k - 0.5f));
        auto lerp = [&](const float* v, int o) {
            const float p0 = v[2 * p.b0 + o], q0 = v[2 * q.b0 + o];
            const V8 first = set8(p0) + set8(v[2 * p.b1 + o] - p0) * a;
            return blend8(first, set8(q0) + set8(v[2 * q.b1 + o] - q0) * a, second);
        };
        store8(vx0 + i, lerp(v0, 0));
        store8(vx1 + i, lerp(v1, 0));
        store8(vy0 + i, lerp(v0, 1));
        store8(vy1 + i, lerp(v1, 1));
    }
    for (; i < C.n; ++i) one(i);
}

void h_warp(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* ref = (const float*)bufs[0];
    const float* vec = (const float*)bufs[1];
    float* out = (float*)bufs[2];
    const int n = x1 - x0;
    const float bs = (float)vn_imax(kp.VN_WARP_BLOCK_SIZE, 1);
    // Per column: its axis and fraction, and the x-interpolated vector
    // components on the current pair of block rows (x and y, upper and
    // lower row), 16 floats of padding past the end for the last group's
    // loads; per group of columns its split.
    const long stride = n + 16;
    const std::uint64_t floats = 5u * (std::uint64_t)stride;
    // A plane narrower or lower than four pixels has no inside taps.
    char* mem = kp.w >= 4 && kp.h >= 4 ? (char*)host_block_take((std::uint64_t)n * sizeof(WarpAxis) + floats * 4u +
                                                                 (std::uint64_t)n / 8 + 1)
                                       : nullptr;
    if (!mem) {
        for (int gy = y0; gy < y1; ++gy)
            for (int gx = x0; gx < x1; ++gx) k_warp(gx, gy, ref, vec, out, kp);
        return;
    }
    WarpAxis* axis = (WarpAxis*)mem;
    float* along = (float*)(mem + (std::uint64_t)n * sizeof(WarpAxis));
    float* vx0 = along;
    float* vx1 = along + stride;
    float* vy0 = along + 2 * stride;
    float* vy1 = along + 3 * stride;
    float* fa = along + 4 * stride;
    signed char* split = (signed char*)(along + floats);
    warp_columns(x0, n, bs, kp.nbx, axis, fa, split);
    const WarpColumns C = {axis, fa, split, n};
    WarpPlan plans[kWarpChunk];
    const bool opaque = warp_alpha_one(kp, ref, vec, y0, y1, bs);
    int rowsDone0 = -1, rowsDone1 = -1;
    for (int gy = y0; gy < y1; ++gy) {
        const WarpAxis row = warp_axis(gy, bs, kp.nby);
        if (row.b0 != rowsDone0 || row.b1 != rowsDone1) {
            warp_along_x(C, vec + 2 * (long)row.b0 * kp.nbx, vec + 2 * (long)row.b1 * kp.nbx, vx0, vx1, vy0, vy1);
            rowsDone0 = row.b0;
            rowsDone1 = row.b1;
        }
        const int done = (n / 8) * 8;
        for (int first = 0; first < done; first += 8 * kWarpChunk) {
            const int last = std::min(done, first + 8 * kWarpChunk);
            for (int i = first; i < last; i += 8)
                warp_plan(kp, x0 + i, gy, vx0 + i, vx1 + i, vy0 + i, vy1 + i, row.a, plans[(i - first) / 8]);
            for (int i = first; i < last; i += 8)
                warp_sample(kp, ref, vec, out, x0 + i, gy, plans[(i - first) / 8], opaque);
        }
        for (int gx = x0 + done; gx < x1; ++gx) k_warp(gx, gy, ref, vec, out, kp);
    }
    host_block_give(mem);
}

// k_tluma over rows: the brightness of every pixel of a group.
template <class V> inline void tluma_group(const VNKP& kp, const float* img, float* out, long in, long o)
{
    typedef Lanes<V> L;
    const long ps = kp.ps;
    const V c0 = L::load(img + in);
    const V b = (kp.flags & VNF_RGB) ? ((c0 + L::load(img + ps + in)) + L::load(img + 2 * ps + in)) * L::set(VN_THIRD)
                                     : c0 * L::set(VN_RS3);
    store(out + o, b);
}

void h_tluma(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* img = (const float*)bufs[0];
    float* out = (float*)bufs[1];
    for (int gy = y0; gy < y1; ++gy) {
        const long in = (long)gy * kp.pitch, o = (long)gy * kp.pitch2;
        int gx = each_group_wide(x0, x1, [&](auto v, int x) { tluma_group<decltype(v)>(kp, img, out, in + x, o + x); });
        for (; gx < x1; ++gx) k_tluma(gx, gy, img, out, kp);
    }
}

// k_tdiff for a group of pixels.
//
// vn_nlf of every lane for the three channels: the brightness made safe as
// the kernel does, its table position i and fraction fr (the same for
// every channel's table), then each channel's table value and step there.
template <class V> struct NlfPos {
    V i, fr;
};

template <class V> inline NlfPos<V> nlf_pos(V b)
{
    typedef Lanes<V> L;
    const V zero = L::zero();
    b = blend(zero, b, le(zero, b)); // !(b >= 0) gives 0, NaN included
    const V t = clampv(b, zero, L::set(1.0f)) * L::set(15.0f);
    NlfPos<V> p;
    p.i = vmin(floorv(t), L::set(14.0f)); // (int)t, at most 14: t lies in [0, 15]
    p.fr = t - p.i;
    return p;
}

// The tables of the three channels (g) and their steps to the next entry
// (d, g[i + 1] - g[i] as the kernel computes it, for i up to 14), made once
// per task: a lane's value is then g[i] + d[i] x fr, the kernel's sum,
// without subtracting its looked-up values per pixel.
struct NlfTables {
    float g[48], d[48];
};

inline void nlf_tables(const float* prof, NlfTables& t)
{
    for (int c = 0; c < 3; ++c) {
        const float* g = prof + VN_PROF_G + 16 * c;
        for (int i = 0; i < 16; ++i) {
            t.g[16 * c + i] = g[i];
            t.d[16 * c + i] = i < 15 ? g[i + 1] - g[i] : 0.0f;
        }
    }
}

template <class V> inline V nlf_v(const NlfTables& t, int c, const NlfPos<V>& p)
{
    return table16(t.g + 16 * c, p.i) + table16(t.d + 16 * c, p.i) * p.fr;
}

template <class V>
inline void tdiff_group(const VNKP& kp, const float* cur, const float* wp, const float* prof, const NlfTables& nlf,
                        float* out, long idx)
{
    typedef Lanes<V> L;
    const long ps = kp.ps;
    const V cc[3] = {L::load(cur + idx), L::load(cur + ps + idx), L::load(cur + 2 * ps + idx)};
    const V b = (kp.flags & VNF_RGB) ? ((cc[0] + cc[1]) + cc[2]) * L::set(VN_THIRD) : cc[0] * L::set(VN_RS3);
    const NlfPos<V> pos = nlf_pos(b);
    V sum = L::zero();
    VN_UNROLL8
    for (int c = 0; c < 3; ++c) {
        const V s2 = L::set(prof[VN_PROF_TV + c]) * nlf_v(nlf, c, pos);
        const V e = cc[c] - L::load(wp + c * ps + idx);
        sum = sum + (e * e) / (L::set(2.0f) * s2 + L::set(1e-12f));
    }
    const V half = L::set(0.5f);
    const auto transparent = or_(lt(L::load(wp + 3 * ps + idx), half), lt(L::load(cur + 3 * ps + idx), half));
    store(out + idx, blend(sum / L::set(3.0f), L::set(1e4f), transparent));
}

void h_tdiff(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* cur = (const float*)bufs[0];
    const float* wp = (const float*)bufs[1];
    const float* prof = (const float*)bufs[2];
    float* out = (float*)bufs[3];
    NlfTables nlf;
    nlf_tables(prof, nlf);
    for (int gy = y0; gy < y1; ++gy) {
        const long row = (long)gy * kp.pitch;
        int gx = each_group_wide(
            x0, x1, [&](auto v, int x) { tdiff_group<decltype(v)>(kp, cur, wp, prof, nlf, out, row + x); });
        for (; gx < x1; ++gx) k_tdiff(gx, gy, cur, wp, prof, out, kp);
    }
}

// n floats of src, or of the value v where src is null, to dst with
// streaming stores: in the kernels' launch order the accumulator's five
// planes are not read again until the first neighbour has been warped, by
// when they would have left the caches anyway, so writing them without
// reading their lines first saves that read. (The CPU engine merges the
// accumulator's start into the first neighbour's k_tacc pass instead.)
inline void stream_row(float* dst, const float* src, float v, int n)
{
    int x = 0;
    for (; x < n && ((std::uintptr_t)(dst + x) & 31) != 0; ++x) dst[x] = src ? src[x] : v;
    if (src)
        for (; x + 8 <= n; x += 8) stream8(dst + x, load8(src + x));
    else
        for (; x + 8 <= n; x += 8) stream8(dst + x, set8(v));
    for (; x < n; ++x) dst[x] = src ? src[x] : v;
}

void h_tinit(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* cur = (const float*)bufs[0];
    float* acc = (float*)bufs[1];
    const int n = x1 - x0;
    for (int gy = y0; gy < y1; ++gy) {
        const long idx = (long)gy * kp.pitch + x0;
        for (int c = 0; c < 3; ++c) stream_row(acc + c * (long)kp.ps + idx, cur + c * (long)kp.ps + idx, 0.0f, n);
        for (int c = 3; c < 5; ++c) stream_row(acc + c * (long)kp.ps + idx, nullptr, 1.0f, n);
    }
    _mm_sfence();
}

// k_tacc's weight of every lane of a group.
template <class V> inline V tacc_weight(const VNKP& kp, const float* dbar, long idx)
{
    typedef Lanes<V> L;
    const V d0 = L::set(kp.VN_TACC_D0), tau = L::set(kp.VN_TACC_TAU), amount = L::set(kp.VN_TACC_AMOUNT);
    const V one = L::set(1.0f);
    const V t = clampv(one - (L::load(dbar + idx) - d0) / tau, L::zero(), one);
    return amount * (t * t);
}

template <class V> inline void tfin_group(const VNKP& kp, const float* acc, float* out, long idx)
{
    typedef Lanes<V> L;
    const long ps = kp.ps;
    const V inv = L::set(1.0f) / L::load(acc + 3 * ps + idx);
    for (int c = 0; c < 3; ++c) store(out + c * ps + idx, L::load(acc + c * ps + idx) * inv);
    store(out + 3 * ps + idx, L::load(acc + 4 * ps + idx) * (inv * inv));
}

void h_tfin(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* acc = (const float*)bufs[0];
    float* out = (float*)bufs[1];
    for (int gy = y0; gy < y1; ++gy) {
        const long row = (long)gy * kp.pitch;
        int gx = each_group_wide(x0, x1, [&](auto v, int x) { tfin_group<decltype(v)>(kp, acc, out, row + x); });
        for (; gx < x1; ++gx) k_tfin(gx, gy, acc, out, kp);
    }
}

// N neighbours' k_tacc (N = 1 or 2, in order) with the k_tinit before them
// (Init: the accumulator is read as the current frame's planes, 1 and 1) and
// the k_tfin after them (Fin: the sums go straight into the result instead
// of the accumulator), in one pass: the kernels' operations in their order
// on the same values, without the accumulator's round trips through memory.
// With Init and Fin the accumulator is neither read nor written.
template <class V, bool Init, bool Fin, int N>
inline void tacc_merged_group(const VNKP& kp, const float* cur, const float* const* wp, const float* const* dbar,
                              float* acc, float* out, long idx)
{
    typedef Lanes<V> L;
    const V one = L::set(1.0f);
    const long ps = kp.ps;
    V sum[3];
    for (int c = 0; c < 3; ++c) sum[c] = L::load((Init ? cur : acc) + c * ps + idx);
    V w = Init ? one : L::load(acc + 3 * ps + idx), w2 = Init ? one : L::load(acc + 4 * ps + idx);
    for (int k = 0; k < N; ++k) {
        const V wt = tacc_weight<V>(kp, dbar[k], idx);
        const auto on = gt(wt, L::zero());
        for (int c = 0; c < 3; ++c) sum[c] = blend(sum[c], sum[c] + wt * L::load(wp[k] + c * ps + idx), on);
        w = blend(w, w + wt, on);
        w2 = blend(w2, w2 + wt * wt, on);
    }
    if (Fin) {
        const V inv = one / w;
        for (int c = 0; c < 3; ++c) store(out + c * ps + idx, sum[c] * inv);
        store(out + 3 * ps + idx, w2 * (inv * inv));
    } else {
        for (int c = 0; c < 3; ++c) store(acc + c * ps + idx, sum[c]);
        store(acc + 3 * ps + idx, w);
        store(acc + 4 * ps + idx, w2);
    }
}

// k_tacc over rows: lanes whose weight is not positive (NaN included) keep
// their accumulator values.
void h_tacc(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* wp = (const float*)bufs[0];
    const float* dbar = (const float*)bufs[1];
    float* acc = (float*)bufs[2];
    for (int gy = y0; gy < y1; ++gy) {
        const long row = (long)gy * kp.pitch;
        int gx = each_group_wide(x0, x1, [&](auto v, int x) {
            tacc_merged_group<decltype(v), false, false, 1>(kp, nullptr, &wp, &dbar, acc, nullptr, row + x);
        });
        for (; gx < x1; ++gx) k_tacc(gx, gy, wp, dbar, acc, kp);
    }
}

// The n (fewer than 8) pixels from idx as one group: their values are
// copied into planes of eight floats, the group runs there, and the n
// results are copied back. Each lane computes what it would in a frame;
// the unused lanes hold zeros and weight sums of 1 and are not copied back.
template <bool Init, bool Fin, int N>
void tacc_merged_tail(const VNKP& kp, const float* cur, const float* const* wp, const float* const* dbar, float* acc,
                      float* out, long idx, int n)
{
    const long ps = kp.ps;
    float c8[24] = {}, w8[2][24] = {}, d8[2][8] = {}, a8[40] = {}, o8[32];
    for (int x = 0; x < 8; ++x) a8[24 + x] = a8[32 + x] = 1.0f;
    for (int x = 0; x < n; ++x) {
        for (int c = 0; c < 3; ++c) {
            if (Init) c8[8 * c + x] = cur[c * ps + idx + x];
            for (int k = 0; k < N; ++k) w8[k][8 * c + x] = wp[k][c * ps + idx + x];
        }
        for (int k = 0; k < N; ++k) d8[k][x] = dbar[k][idx + x];
        if (!Init)
            for (int c = 0; c < 5; ++c) a8[8 * c + x] = acc[c * ps + idx + x];
    }
    VNKP k8 = kp;
    k8.ps = 8;
    const float* wp8[2] = {w8[0], w8[1]};
    const float* d8p[2] = {d8[0], d8[1]};
    tacc_merged_group<V8, Init, Fin, N>(k8, c8, wp8, d8p, a8, o8, 0);
    for (int x = 0; x < n; ++x) {
        if (Fin)
            for (int c = 0; c < 4; ++c) out[c * ps + idx + x] = o8[8 * c + x];
        else
            for (int c = 0; c < 5; ++c) acc[c * ps + idx + x] = a8[8 * c + x];
    }
}

// bufs: the current frame, the first compensated neighbour, its blurred
// difference, the accumulator, the result, and with N = 2 the second
// neighbour and its difference.
template <bool Init, bool Fin, int N>
void h_tacc_merged(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* cur = (const float*)bufs[0];
    const float* wp[2] = {(const float*)bufs[1], (const float*)bufs[5]};
    const float* dbar[2] = {(const float*)bufs[2], (const float*)bufs[6]};
    float* acc = (float*)bufs[3];
    float* out = (float*)bufs[4];
    for (int gy = y0; gy < y1; ++gy) {
        const long row = (long)gy * kp.pitch;
        const int gx = each_group_wide(x0, x1, [&](auto v, int x) {
            tacc_merged_group<decltype(v), Init, Fin, N>(kp, cur, wp, dbar, acc, out, row + x);
        });
        if (gx < x1) tacc_merged_tail<Init, Fin, N>(kp, cur, wp, dbar, acc, out, row + gx, x1 - gx);
    }
}
