// Vectorised CPU code, frame I/O: the row conversion of host frames into
// the input image and the row writer of the Final Output view.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// One group of pixels from x of a host row into the planes.
template <class V>
inline void input_group(std::int32_t format, const void* row, long x0, float* planes, long ps, bool rgb)
{
    typedef Lanes<V> L;
    V ch[4]; // A, R, G, B
    if (format == 1) {
        load_argb8((const std::uint8_t*)row + x0 * 4, ch);
        for (V& v : ch) v = v * L::set(VN_INV255);
    } else if (format == 2) {
        load_argb16((const std::uint16_t*)row + x0 * 4, ch);
        for (V& v : ch) v = v * L::set(VN_INV32768);
    } else {
        load_argbf((const float*)row + x0 * 4, ch);
    }
    const V r = sanev(ch[1]), g = sanev(ch[2]), b = sanev(ch[3]);
    const V a = clampv(sanev(ch[0]), L::zero(), L::set(1.0f));
    if (rgb) {
        store(planes, r);
        store(planes + ps, g);
        store(planes + 2 * ps, b);
    } else {
        store(planes, ((r + g) + b) * L::set(VN_RS3));
        store(planes + ps, (r - b) * L::set(VN_RS2));
        store(planes + 2 * ps, ((r - L::set(2.0f) * g) + b) * L::set(VN_RS6));
    }
    store(planes + 3 * ps, a);
}

std::int32_t input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes, std::int32_t ps,
                       std::int32_t count, bool rgb)
{
    if (format < 1 || format > 3 || count < 8) return 0;
    return each_group_wide(0, count, [&](auto v, int x) {
        input_group<decltype(v)>(format, row, (long)x0 + x, planes + x, ps, rgb);
    });
}

// One group of output pixels from x.
template <class V>
inline void output_group(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                         const float* res, long ps, long x, bool rgb, bool clamp)
{
    typedef Lanes<V> L;
    const V one = L::set(1.0f), zero = L::zero();
    V in[4];
    if (in_format == 1) {
        load_argb8((const std::uint8_t*)in_row + x * 4, in);
        in[0] = in[0] / L::set(VN_FULL8);
    } else if (in_format == 2) {
        load_argb16((const std::uint16_t*)in_row + x * 4, in);
        in[0] = in[0] * L::set(VN_INV32768); // exactly the quotient by VN_FULL16
    } else {
        load_argbf((const float*)in_row + x * 4, in);
    }
    V out[4];
    out[0] = clampv(sanev(in[0]), zero, one);
    const V p0 = L::load(res + x), p1 = L::load(res + ps + x), p2 = L::load(res + 2 * ps + x);
    if (rgb) {
        out[1] = p0;
        out[2] = p1;
        out[3] = p2;
    } else {
        const V rs2 = L::set(VN_RS2), rs6 = L::set(VN_RS6);
        const V yy = p0 * L::set(VN_RS3);
        out[1] = (yy + p1 * rs2) + p2 * rs6;
        out[2] = yy - (L::set(2.0f) * p2) * rs6;
        out[3] = (yy - p1 * rs2) + p2 * rs6;
    }
    if (clamp)
        for (int c = 1; c < 4; ++c) out[c] = clampv(out[c], zero, one);
    if (out_format == 3) {
        store_argbf((float*)out_row + x * 4, out);
        return;
    }
    // min(max(v, 0), 1) x scale + 0.5, truncated: the instructions' max
    // turns NaN and -0 into +0, which truncates like the scalar path.
    const V scale = L::set(out_format == 1 ? VN_FULL8 : VN_FULL16), half = L::set(0.5f);
    for (V& v : out) v = vmin(vmax(v, zero), one) * scale + half;
    if (out_format == 1)
        store_argb8((std::uint8_t*)out_row + x * 4, out);
    else
        store_argb16((std::uint16_t*)out_row + x * 4, out);
}

std::int32_t output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                        const float* res, std::int32_t ps, std::int32_t count, bool rgb, bool clamp)
{
    if (in_format < 1 || in_format > 3 || out_format < 1 || out_format > 3 || count < 8) return 0;
    return each_group_wide(0, count, [&](auto v, int x) {
        output_group<decltype(v)>(in_format, in_row, out_format, out_row, res, ps, x, rgb, clamp);
    });
}
