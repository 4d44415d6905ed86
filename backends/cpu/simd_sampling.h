// Vectorised CPU code, noise sampling: the handler of k_cand.
//
// Included by simd_body.h inside its namespace, after the parts it uses.
//
// Neighbouring candidate windows overlap (by half, as the measurement
// spaces them), and a 2x2 bin of a window is the same expression of the
// same four pixels in every window that contains it: z = (((0 + t00) + t01)
// + t10) + t11 with t = ((R + G) + B) / 12. So a task computes every bin of
// its windows once, and only the window sums, which the kernel forms bin
// by bin in its order, are formed per window: eight windows of a row at a
// time, one per lane, each lane adding its own bins in the kernel's order.
// The clipped and transparent pixels are counts, whose order does not
// matter: row prefix sums of the bins' counts give each window's total.

// Windows of more bins per side than this go to the kernel.
constexpr int kCandMaxHalf = 2048;

// The bins of one task for one parity of the bin grid: bins start at even
// or odd pixel columns and rows of the task's region, as the window corners
// fall. z[r * zpitch + c] is the bin at region pixel (2 c + px, 2 r + py);
// clip and bad hold per bin row the prefix sums of the bins' clipped and
// transparent pixel counts (cols + 1 entries a row).
struct CandBins {
    float* z;
    std::int32_t* clip;
    std::int32_t* bad;
    long zpitch;
    int rows, cols;
};

// t, clipped (1 or 0) and transparent (1 or 0) of n pixels from element idx.
template <class V> inline void cand_pixel_group(const float* p, const VNKP& kp, float* t, float* clip, float* bad)
{
    typedef Lanes<V> L;
    const long ps = kp.ps;
    const V lo = L::set(kp.VN_CAND_CLIP_LOW), hi = L::set(kp.VN_CAND_CLIP_HIGH);
    const V one = L::set(1.0f), zero = L::zero();
    const V a = L::load(p), b = L::load(p + ps), c = L::load(p + 2 * ps);
    V r = a, g = b, bl = c;
    if (!(kp.flags & VNF_RGB)) { // vn_opp_to_rgb
        const V yy = a * L::set(VN_RS3);
        r = (yy + b * L::set(VN_RS2)) + c * L::set(VN_RS6);
        g = yy - (L::set(2.0f) * c) * L::set(VN_RS6);
        bl = (yy - b * L::set(VN_RS2)) + c * L::set(VN_RS6);
    }
    store(t, ((r + g) + bl) * L::set(VN_TWELFTH));
    const auto low = or_(or_(le(r, lo), le(g, lo)), le(bl, lo));
    const auto high = or_(or_(le(hi, r), le(hi, g)), le(hi, bl));
    store(clip, blend(zero, one, or_(low, high)));
    store(bad, (kp.flags & VNF_ALPHA) ? blend(zero, one, lt(L::load(p + 3 * ps), L::set(0.999f))) : zero);
}

void cand_pixel_row(const float* img, const VNKP& kp, long idx, int n, float* t, float* clip, float* bad)
{
    int x = each_group_wide(0, n, [&](auto v, int at) {
        cand_pixel_group<decltype(v)>(img + idx + at, kp, t + at, clip + at, bad + at);
    });
    for (; x < n; ++x) {
        int cl = 0, bd = 0;
        t[x] = vn_cand_pixel(img, (int)(idx + x), kp, &cl, &bd);
        clip[x] = (float)cl;
        bad[x] = (float)bd;
    }
}

// Bin row r of parity (px, py) from the pixel rows A (top) and B below it,
// each given as t, clipped and transparent rows of the whole region; cnt is
// a row of cols + 8 floats to work in.
void cand_bin_row(const CandBins& bins, int r, int px, const float* const* A, const float* const* B, float* cnt)
{
    const V8 zero = zero8();
    float* z = bins.z + (long)r * bins.zpitch;
    for (int c = 0; c < bins.cols; c += 8) {
        V8 ea, oa, eb, ob;
        load_even_odd8(A[0] + px + 2 * c, ea, oa);
        load_even_odd8(B[0] + px + 2 * c, eb, ob);
        store8(z + c, (((zero + ea) + oa) + eb) + ob);
    }
    for (int k = 1; k <= 2; ++k) {
        for (int c = 0; c < bins.cols; c += 8) {
            V8 ea, oa, eb, ob;
            load_even_odd8(A[k] + px + 2 * c, ea, oa);
            load_even_odd8(B[k] + px + 2 * c, eb, ob);
            store8(cnt + c, ((ea + oa) + eb) + ob);
        }
        std::int32_t* pre = (k == 1 ? bins.clip : bins.bad) + (long)r * (bins.cols + 1);
        pre[0] = 0;
        for (int c = 0; c < bins.cols; ++c) pre[c + 1] = pre[c] + (std::int32_t)cnt[c]; // 0 to 4
    }
}

void h_cand(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* img = (const float*)bufs[0];
    float* cand = (float*)bufs[1];
    const int hb = kp.VN_CAND_WINDOW / 2, T = kp.VN_CAND_SPACING;
    auto plain = [&] {
        for (int gy = y0; gy < y1; ++gy)
            for (int gx = x0; gx < x1; ++gx) k_cand(gx, gy, img, cand, kp);
    };
    if (hb < 1 || hb > kCandMaxHalf || T < 0) return plain();

    // The task's region: the union of its windows, in image pixels.
    const long rx = (long)x0 * T, ry = (long)y0 * T;
    const int rw = (x1 - 1 - x0) * T + 2 * hb, rh = (y1 - 1 - y0) * T + 2 * hb;
    // Window corners with odd offsets from the region's corner need the
    // bins of odd parity: with an odd spacing, both parities on each axis.
    const int parities = T % 2 ? 4 : 1;
    CandBins bins[4];
    const int maxCols = rw / 2, maxRows = rh / 2;
    const long zpitch = maxCols + 8; // the transposed loads read up to 7 bins past a row's end
    const long rowFloats = 2 * (long)maxCols + 32;
    const std::uint64_t floats = (std::uint64_t)parities * (std::uint64_t)maxRows * (std::uint64_t)zpitch +
                                 6u * (std::uint64_t)rowFloats + (std::uint64_t)zpitch;
    const std::uint64_t ints = (std::uint64_t)parities * 2u * (std::uint64_t)maxRows * (std::uint64_t)(maxCols + 1);
    char* mem = (char*)host_block_take(floats * 4 + ints * 4);
    if (!mem) return plain();
    float* fp = (float*)mem;
    std::int32_t* ip = (std::int32_t*)(mem + floats * 4);
    for (int p = 0; p < parities; ++p) {
        CandBins& b = bins[p];
        b.cols = (rw - (p & 1)) / 2;
        b.rows = (rh - (p >> 1)) / 2;
        b.zpitch = zpitch;
        b.z = fp;
        fp += (long)maxRows * zpitch;
        b.clip = ip;
        ip += (long)maxRows * (maxCols + 1);
        b.bad = ip;
        ip += (long)maxRows * (maxCols + 1);
    }
    float* rows[2][3];
    for (auto& pair : rows)
        for (float*& r : pair) {
            r = fp;
            std::memset(r, 0, sizeof(float) * rowFloats); // the padding past the region is read, never used
            fp += rowFloats;
        }
    float* cnt = fp;

    // The bins: pixel rows 2 r + py and 2 r + py + 1 of the region give bin
    // row r of parity py.
    for (int py = 0; py < (parities == 4 ? 2 : 1); ++py) {
        for (int r = 0; r < bins[2 * py].rows; ++r) {
            for (int k = 0; k < 2; ++k)
                cand_pixel_row(img, kp, (ry + py + 2 * r + k) * kp.pitch + rx, rw, rows[k][0], rows[k][1],
                               rows[k][2]);
            for (int px = 0; px < (parities == 4 ? 2 : 1); ++px)
                cand_bin_row(bins[2 * py + px], r, px, rows[0], rows[1], cnt);
        }
    }

    // The windows, eight of a row at a time.
    const float c0 = 0.5f * (float)(hb - 1);
    for (int gy = y0; gy < y1; ++gy) {
        const int oy = (gy - y0) * T, py = oy & 1, by0 = oy >> 1;
        for (int gx = x0; gx < x1; gx += 8) {
            const CandBins* lb[8];
            const float* zrow[8];
            int bx0[8];
            for (int k = 0; k < 8; ++k) {
                const int ox = (vn_imin(gx + k, x1 - 1) - x0) * T;
                lb[k] = &bins[parities == 4 ? 2 * py + (ox & 1) : 0];
                bx0[k] = ox >> 1;
                zrow[k] = lb[k]->z + (long)by0 * zpitch + bx0[k];
            }
            V8 sz = zero8(), szz = zero8(), szu = zero8(), szv = zero8();
            for (int j = 0; j < hb; ++j) {
                const V8 v = set8((float)j - c0);
                for (int i0 = 0; i0 < hb; i0 += 8) {
                    V8 z[8];
                    for (int k = 0; k < 8; ++k) z[k] = load8(zrow[k] + (long)j * zpitch + i0);
                    transpose8(z); // z[m], lane k: bin i0 + m of window gx + k
                    const int m1 = vn_imin(8, hb - i0);
                    for (int m = 0; m < m1; ++m) {
                        const V8 u = set8((float)(i0 + m) - c0);
                        sz = sz + z[m];
                        szz = szz + z[m] * z[m];
                        szu = szu + z[m] * u;
                        szv = szv + z[m] * v;
                    }
                }
            }
            float s[4][8];
            store8(s[0], sz);
            store8(s[1], szz);
            store8(s[2], szu);
            store8(s[3], szv);
            for (int k = 0; k < 8 && gx + k < x1; ++k) {
                long clipped = 0, bad = 0;
                for (int j = 0; j < hb; ++j) {
                    const long o = (long)(by0 + j) * (lb[k]->cols + 1) + bx0[k];
                    clipped += lb[k]->clip[o + hb] - lb[k]->clip[o];
                    bad += lb[k]->bad[o + hb] - lb[k]->bad[o];
                }
                float* rec = cand + ((long)gy * kp.gw + gx + k) * VN_CAND_STRIDE;
                vn_cand_record(s[0][k], s[1][k], s[2][k], s[3][k], (int)clipped, bad > 0, hb, rec);
            }
        }
    }
    host_block_give(mem);
}

// k_spec with each block's eight rows in the lanes: per channel the column
// transforms of the eight rows, a transposition and the row transforms
// (fdct2v_after_columns), so t[m] holds coefficient 8 k + m in lane k. The
// power sums keep that layout, one accumulator per coefficient, and are
// transposed into the record once per box; the three cross-channel sums
// run over the coefficients 1 to 63 in order, as the kernel's chains do.
void h_spec(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* img = (const float*)bufs[0];
    const float* boxes = (const float*)bufs[1];
    float* spec = (float*)bufs[2];
    for (int gy = y0; gy < y1; ++gy) {
        for (int gx = x0; gx < x1; ++gx) {
            if (gx >= kp.gw || gy >= kp.gh) continue;
            float* rec = spec + ((long)gx * kp.VN_SPEC_LEVEL_COUNT + kp.level) * VN_SPEC_STRIDE;
            for (int k = 0; k < VN_SPEC_STRIDE; ++k) rec[k] = 0.0f;
            int win, tx, ty;
            if (!vn_spec_window(gx, boxes, kp, &win, &tx, &ty)) continue;
            const int st = win > 12 ? 2 : 1;
            V8 pw[3][8];
            for (auto& ch : pw)
                for (V8& v : ch) v = zero8();
            float x01 = 0.0f, x02 = 0.0f, x12 = 0.0f;
            int npos = 0;
            for (int py = ty; py + 8 <= ty + win; py += st) {
                for (int px = tx; px + 8 <= tx + win; px += st) {
                    V8 t[3][8];
                    VN_UNROLL8
                    for (int c = 0; c < 3; ++c) {
                        const float* p = img + (long)c * kp.ps + (long)py * kp.pitch + px;
                        VN_UNROLL8
                        for (int j = 0; j < 8; ++j) t[c][j] = load8(p + (long)j * kp.pitch);
                        fdct8v(t[c]);
                        fdct2v_after_columns(t[c]);
                        VN_UNROLL8
                        for (int m = 0; m < 8; ++m) pw[c][m] = pw[c][m] + t[c][m] * t[c][m];
                    }
                    // The products of coefficient f = 8 k + m at [8 m + k].
                    float p01[64], p02[64], p12[64];
                    VN_UNROLL8
                    for (int m = 0; m < 8; ++m) {
                        store8(p01 + 8 * m, t[0][m] * t[1][m]);
                        store8(p02 + 8 * m, t[0][m] * t[2][m]);
                        store8(p12 + 8 * m, t[1][m] * t[2][m]);
                    }
                    for (int f = 1; f < 64; ++f) {
                        const int at = 8 * (f & 7) + (f >> 3);
                        x01 = x01 + p01[at];
                        x02 = x02 + p02[at];
                        x12 = x12 + p12[at];
                    }
                    ++npos;
                }
            }
            // Coefficient 0 (the DC) stays out of the sums.
            for (int c = 0; c < 3; ++c) {
                transpose_blocks(pw[c]);
                for (int k = 0; k < 8; ++k) store8(rec + 64 * c + 8 * k, pw[c][k]);
                rec[64 * c] = 0.0f;
            }
            vn_spec_finish(rec, img, win, tx, ty, npos, x01, x02, x12, kp);
        }
    }
}
