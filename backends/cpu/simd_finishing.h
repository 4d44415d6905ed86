// Vectorised CPU code, finishing: the handler of k_boxblur.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// The kernel's running-sum loop along a row for G groups of eight rows at
// once: t[g] holds group g's columns (entry x is column x of its rows). The
// results of eight consecutive columns are transposed back into their rows
// as soon as they are all there: out[g] is group g's first row, rows pitch
// floats apart, of which the first count[g] are stored.
template <int G>
inline void boxblur_sums(float* const* t, float* const* out, long pitch, const int* count, int n, int r, V8 vinv)
{
    V8 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = zero8();
    for (int j = -r; j <= r; ++j)
        for (int g = 0; g < G; ++g) acc[g] = acc[g] + load8(t[g] + 8 * (size_t)vn_mirror(j, n));
    for (int x0 = 0; x0 < n; x0 += 8) {
        const int m = n - x0 < 8 ? n - x0 : 8;
        V8 tile[G][8];
        for (int i = 0; i < 8; ++i) {
            const int x = x0 + i;
            if (i < m) {
                const size_t ahead = 8 * (size_t)vn_mirror(x + r + 1, n), behind = 8 * (size_t)vn_mirror(x - r, n);
                for (int g = 0; g < G; ++g) {
                    tile[g][i] = acc[g] * vinv;
                    acc[g] = acc[g] + load8(t[g] + ahead);
                    acc[g] = acc[g] - load8(t[g] + behind);
                }
            } else {
                for (int g = 0; g < G; ++g) tile[g][i] = zero8();
            }
        }
        for (int g = 0; g < G; ++g) {
            transpose8(tile[g]);
            for (int k = 0; k < count[g]; ++k) store_first(out[g] + (long)k * pitch + x0, tile[g][k], m);
        }
    }
}

// Rows in groups of eight, lane = row: the group's rows are transposed in
// tiles of 8 x 8 into a temporary buffer (entry x holds column x of the
// eight rows), the kernel's running-sum loop runs on it with one running
// sum per lane, and its results are transposed back into the rows eight
// columns at a time (a buffer for them measured 17 % slower). Each row sees the
// kernel's additions in the kernel's order. Two groups run their sums side
// by side where there are sixteen rows: each sum is a chain of dependent
// additions, and two chains keep the adder busy. Returns the first row
// left over: x1, or x0 when the buffers cannot be had.
int boxblur_rows(const VNKP& kp, const float* src, float* dst, int x0, int x1, int r)
{
    const int n = kp.w;
    if (x1 <= x0 || n < 1) return x0;
    const std::uint64_t padded = (std::uint64_t)((n + 7) & ~7);
    float* mem = (float*)host_block_take(16 * padded * sizeof(float));
    if (!mem) return x0;
    float* t[2] = {mem, mem + 8 * padded};
    const V8 vinv = set8(1.0f / (float)(2 * r + 1));
    // A group of count rows (the last one may have fewer than eight: its
    // missing lanes repeat its last row and are never stored).
    auto into_lanes = [&](int row, int count, float* tb) {
        long ro[8];
        for (int k = 0; k < 8; ++k) ro[k] = (long)(row + (k < count ? k : count - 1)) * kp.pitch;
        for (int x = 0; x < n; x += 8) {
            const int m = n - x < 8 ? n - x : 8;
            V8 tile[8];
            for (int k = 0; k < 8; ++k) tile[k] = load_first(src + ro[k] + x, m);
            transpose8(tile);
            for (int i = 0; i < 8; ++i) store8(tb + 8 * (size_t)(x + i), tile[i]);
        }
    };
    int row = x0;
    for (; row + 16 <= x1; row += 16) {
        into_lanes(row, 8, t[0]);
        into_lanes(row + 8, 8, t[1]);
        float* out[2] = {dst + (long)row * kp.pitch, dst + (long)(row + 8) * kp.pitch};
        const int count[2] = {8, 8};
        boxblur_sums<2>(t, out, kp.pitch, count, n, r, vinv);
    }
    for (; row < x1; row += 8) {
        const int count = x1 - row < 8 ? x1 - row : 8;
        into_lanes(row, count, t[0]);
        float* out = dst + (long)row * kp.pitch;
        boxblur_sums<1>(t, &out, kp.pitch, &count, n, r, vinv);
    }
    host_block_give(mem);
    return x1;
}

// Rows as above. Columns run together, row by row, with one running sum per
// column in a temporary row: each column sees the kernel's additions in the
// kernel's order. The launch has gh = 1, so only a rectangle holding grid
// row 0 has work.
void h_boxblur(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* src = (const float*)bufs[0];
    float* dst = (float*)bufs[1];
    if (y0 > 0 || y1 <= 0) return;
    const int r = vn_imax(kp.VN_BOXBLUR_RADIUS, 0);
    if (kp.VN_BOXBLUR_COLUMNS == 0 && r > 0) {
        for (int gx = boxblur_rows(kp, src, dst, x0, x1, r); gx < x1; ++gx) k_boxblur(gx, 0, src, dst, kp);
        return;
    }
    float* acc =
        kp.VN_BOXBLUR_COLUMNS == 1 && r > 0 ? (float*)std::calloc((size_t)(x1 - x0), sizeof(float)) : nullptr;
    if (!acc) {
        for (int gx = x0; gx < x1; ++gx) k_boxblur(gx, 0, src, dst, kp);
        return;
    }
    const int n = kp.h, cols = x1 - x0;
    const float inv = 1.0f / (float)(2 * r + 1);
    const V8 vinv = set8(inv);
    for (int j = -r; j <= r; ++j) {
        const float* line = src + (long)vn_mirror(j, n) * kp.pitch + x0;
        int x = 0;
        for (; x + 8 <= cols; x += 8) store8(acc + x, load8(acc + x) + load8(line + x));
        for (; x < cols; ++x) acc[x] = acc[x] + line[x];
    }
    // Row by row: the output, then the row entering the window added and the
    // row leaving it subtracted, each column in one pass over the sums.
    for (int y = 0; y < n; ++y) {
        float* out = dst + (long)y * kp.pitch + x0;
        const float* in = src + (long)vn_mirror(y + r + 1, n) * kp.pitch + x0;
        const float* gone = src + (long)vn_mirror(y - r, n) * kp.pitch + x0;
        int x = 0;
        for (; x + 8 <= cols; x += 8) {
            const V8 a = load8(acc + x);
            store8(out + x, a * vinv);
            store8(acc + x, (a + load8(in + x)) - load8(gone + x));
        }
        for (; x < cols; ++x) {
            out[x] = acc[x] * inv;
            acc[x] = (acc[x] + in[x]) - gone[x];
        }
    }
    std::free(acc);
}
