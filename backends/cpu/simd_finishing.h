// Vectorised CPU code, finishing: the handler of k_boxblur.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// Rows run the kernel's running-sum loop row by row. Columns run together,
// row by row, with one running sum per column in a temporary row: each
// column sees the kernel's additions in the kernel's order. The launch has
// gh = 1, so only a rectangle holding grid row 0 has work.
void h_boxblur(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kpp)
{
    const VNKP& kp = *kpp;
    const float* src = (const float*)bufs[0];
    float* dst = (float*)bufs[1];
    if (y0 > 0 || y1 <= 0) return;
    const int r = vn_imax(kp.VN_BOXBLUR_RADIUS, 0);
    float* acc =
        kp.VN_BOXBLUR_COLUMNS == 1 && r > 0 ? (float*)std::calloc((size_t)(x1 - x0), sizeof(float)) : nullptr;
    if (!acc) {
        for (int gx = x0; gx < x1; ++gx) k_boxblur(gx, 0, src, dst, kp);
        return;
    }
    const int n = kp.h, cols = x1 - x0;
    const float inv = 1.0f / (float)(2 * r + 1);
    const V8 vinv = set8(inv);
    auto add_row = [&](int y, bool subtract) {
        const float* line = src + (long)y * kp.pitch + x0;
        int x = 0;
        if (subtract) {
            for (; x + 8 <= cols; x += 8) store8(acc + x, load8(acc + x) - load8(line + x));
            for (; x < cols; ++x) acc[x] = acc[x] - line[x];
        } else {
            for (; x + 8 <= cols; x += 8) store8(acc + x, load8(acc + x) + load8(line + x));
            for (; x < cols; ++x) acc[x] = acc[x] + line[x];
        }
    };
    for (int j = -r; j <= r; ++j) add_row(vn_mirror(j, n), false);
    for (int y = 0; y < n; ++y) {
        float* out = dst + (long)y * kp.pitch + x0;
        int x = 0;
        for (; x + 8 <= cols; x += 8) store8(out + x, load8(acc + x) * vinv);
        for (; x < cols; ++x) out[x] = acc[x] * inv;
        add_row(vn_mirror(y + r + 1, n), false);
        add_row(vn_mirror(y - r, n), true);
    }
    std::free(acc);
}
