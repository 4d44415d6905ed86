// Vectorised CPU code, frame I/O: the row conversion of host frames into
// the input image and the row writer of the Final Output view.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

// One group of pixels from x of a host row into the planes. The format and
// the channel mode are template arguments, so that each row runs one
// inlined loop without tests.
template <class V, int Format, bool Rgb>
inline void input_group(const void* row, long x0, float* planes, long ps)
{
    typedef Lanes<V> L;
    V ch[4]; // A, R, G, B
    if (Format == 1) {
        load_argb8((const std::uint8_t*)row + x0 * 4, ch);
        for (V& v : ch) v = v * L::set(VN_INV255);
    } else if (Format == 2) {
        load_argb16((const std::uint16_t*)row + x0 * 4, ch);
        for (V& v : ch) v = v * L::set(VN_INV32768);
    } else {
        load_argbf((const float*)row + x0 * 4, ch);
    }
    // Integer samples scale to finite values from 0 to 2, which vn_sane
    // leaves as they are; only float samples can be NaN or huge.
    const bool floats = Format == 3;
    const V r = floats ? sanev(ch[1]) : ch[1], g = floats ? sanev(ch[2]) : ch[2], b = floats ? sanev(ch[3]) : ch[3];
    const V a = clampv(floats ? sanev(ch[0]) : ch[0], L::zero(), L::set(1.0f));
    if (Rgb) {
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

template <int Format, bool Rgb>
std::int32_t input_groups(const void* row, std::int32_t x0, float* planes, std::int32_t ps, std::int32_t count)
{
    return each_group_wide(0, count, [&](auto v, int x) {
        input_group<decltype(v), Format, Rgb>(row, (long)x0 + x, planes + x, ps);
    });
}

template <int Format>
std::int32_t input_row_in(const void* row, std::int32_t x0, float* planes, std::int32_t ps, std::int32_t count,
                          bool rgb)
{
    return rgb ? input_groups<Format, true>(row, x0, planes, ps, count)
               : input_groups<Format, false>(row, x0, planes, ps, count);
}

std::int32_t input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes, std::int32_t ps,
                       std::int32_t count, bool rgb)
{
    if (count < 8) return 0;
    switch (format) {
    case 1: return input_row_in<1>(row, x0, planes, ps, count, rgb);
    case 2: return input_row_in<2>(row, x0, planes, ps, count, rgb);
    case 3: return input_row_in<3>(row, x0, planes, ps, count, rgb);
    default: return 0;
    }
}

// One group of output pixels from x; the formats and modes are template
// arguments as above.
template <class V, int InFormat, int OutFormat, bool Rgb, bool Clamp>
inline void output_group(const void* in_row, void* out_row, const float* res, long ps, long x)
{
    typedef Lanes<V> L;
    const V one = L::set(1.0f), zero = L::zero();
    V in[4];
    if (InFormat == 1) {
        load_argb8((const std::uint8_t*)in_row + x * 4, in);
        in[0] = in[0] / L::set(VN_FULL8);
    } else if (InFormat == 2) {
        load_argb16((const std::uint16_t*)in_row + x * 4, in);
        in[0] = in[0] * L::set(VN_INV32768); // exactly the quotient by VN_FULL16
    } else {
        load_argbf((const float*)in_row + x * 4, in);
    }
    V out[4];
    out[0] = clampv(sanev(in[0]), zero, one);
    const V p0 = L::load(res + x), p1 = L::load(res + ps + x), p2 = L::load(res + 2 * ps + x);
    if (Rgb) {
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
    if (Clamp)
        for (int c = 1; c < 4; ++c) out[c] = clampv(out[c], zero, one);
    if (OutFormat == 3) {
        store_argbf((float*)out_row + x * 4, out);
        return;
    }
    // min(max(v, 0), 1) x scale + 0.5, truncated: the instructions' max
    // turns NaN and -0 into +0, which truncates like the scalar path.
    const V scale = L::set(OutFormat == 1 ? VN_FULL8 : VN_FULL16), half = L::set(0.5f);
    for (V& v : out) v = vmin(vmax(v, zero), one) * scale + half;
    if (OutFormat == 1)
        store_argb8((std::uint8_t*)out_row + x * 4, out);
    else
        store_argb16((std::uint16_t*)out_row + x * 4, out);
}

template <int InFormat, int OutFormat, bool Rgb, bool Clamp>
std::int32_t output_groups(const void* in_row, void* out_row, const float* res, std::int32_t ps, std::int32_t count)
{
    return each_group_wide(0, count, [&](auto v, int x) {
        output_group<decltype(v), InFormat, OutFormat, Rgb, Clamp>(in_row, out_row, res, ps, x);
    });
}

// The output row for one input format: the output format and the modes.
template <int InFormat>
std::int32_t output_row_from(std::int32_t out_format, const void* in_row, void* out_row, const float* res,
                             std::int32_t ps, std::int32_t count, bool rgb, bool clamp)
{
#define VN_OUTPUT_MODES(OF)                                                                              \
    (rgb ? (clamp ? output_groups<InFormat, OF, true, true>(in_row, out_row, res, ps, count)             \
                  : output_groups<InFormat, OF, true, false>(in_row, out_row, res, ps, count))           \
         : (clamp ? output_groups<InFormat, OF, false, true>(in_row, out_row, res, ps, count)            \
                  : output_groups<InFormat, OF, false, false>(in_row, out_row, res, ps, count)))
    switch (out_format) {
    case 1: return VN_OUTPUT_MODES(1);
    case 2: return VN_OUTPUT_MODES(2);
    case 3: return VN_OUTPUT_MODES(3);
    default: return 0;
    }
#undef VN_OUTPUT_MODES
}

std::int32_t output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                        const float* res, std::int32_t ps, std::int32_t count, bool rgb, bool clamp)
{
    if (count < 8) return 0;
    switch (in_format) {
    case 1: return output_row_from<1>(out_format, in_row, out_row, res, ps, count, rgb, clamp);
    case 2: return output_row_from<2>(out_format, in_row, out_row, res, ps, count, rgb, clamp);
    case 3: return output_row_from<3>(out_format, in_row, out_row, res, ps, count, rgb, clamp);
    default: return 0;
    }
}
