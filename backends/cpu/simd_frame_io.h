// Vectorised CPU code, frame I/O: the row conversion of host frames into
// the input image and the row writer of the Final Output view.
//
// Included by simd_body.h inside its namespace, after the parts it uses.

std::int32_t input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes, std::int32_t ps,
                       std::int32_t count, bool rgb)
{
    if (format < 1 || format > 3 || count < 8) return 0;
    const std::int32_t n = count & ~7;
    const V8 one = set8(1.0f), zero = zero8();
    for (std::int32_t x = 0; x < n; x += 8) {
        V8 ch[4]; // A, R, G, B
        if (format == 1) {
            load_argb8((const std::uint8_t*)row + ((long)x0 + x) * 4, ch);
            for (V8& v : ch) v = v * set8(VN_INV255);
        } else if (format == 2) {
            load_argb16((const std::uint16_t*)row + ((long)x0 + x) * 4, ch);
            for (V8& v : ch) v = v * set8(VN_INV32768);
        } else {
            load_argbf((const float*)row + ((long)x0 + x) * 4, ch);
        }
        const V8 r = sane8(ch[1]), g = sane8(ch[2]), b = sane8(ch[3]);
        const V8 a = clamp8(sane8(ch[0]), zero, one);
        float* p = planes + x;
        if (rgb) {
            store8(p, r);
            store8(p + ps, g);
            store8(p + 2 * (long)ps, b);
        } else {
            store8(p, ((r + g) + b) * set8(VN_RS3));
            store8(p + ps, (r - b) * set8(VN_RS2));
            store8(p + 2 * (long)ps, ((r - set8(2.0f) * g) + b) * set8(VN_RS6));
        }
        store8(p + 3 * (long)ps, a);
    }
    return n;
}

std::int32_t output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                        const float* res, std::int32_t ps, std::int32_t count, bool rgb, bool clamp)
{
    if (in_format < 1 || in_format > 3 || out_format < 1 || out_format > 3 || count < 8) return 0;
    const std::int32_t n = count & ~7;
    const V8 one = set8(1.0f), zero = zero8();
    for (std::int32_t x = 0; x < n; x += 8) {
        V8 in[4];
        if (in_format == 1) {
            load_argb8((const std::uint8_t*)in_row + (long)x * 4, in);
            in[0] = in[0] / set8(VN_FULL8);
        } else if (in_format == 2) {
            load_argb16((const std::uint16_t*)in_row + (long)x * 4, in);
            in[0] = in[0] * set8(VN_INV32768); // exactly the quotient by VN_FULL16
        } else {
            load_argbf((const float*)in_row + (long)x * 4, in);
        }
        V8 out[4];
        out[0] = clamp8(sane8(in[0]), zero, one);
        const V8 p0 = load8(res + x), p1 = load8(res + ps + x), p2 = load8(res + 2 * (long)ps + x);
        if (rgb) {
            out[1] = p0;
            out[2] = p1;
            out[3] = p2;
        } else {
            const V8 rs2 = set8(VN_RS2), rs6 = set8(VN_RS6);
            const V8 yy = p0 * set8(VN_RS3);
            out[1] = (yy + p1 * rs2) + p2 * rs6;
            out[2] = yy - (set8(2.0f) * p2) * rs6;
            out[3] = (yy - p1 * rs2) + p2 * rs6;
        }
        if (clamp)
            for (int c = 1; c < 4; ++c) out[c] = clamp8(out[c], zero, one);
        if (out_format == 3) {
            store_argbf((float*)out_row + (long)x * 4, out);
            continue;
        }
        // min(max(v, 0), 1) x scale + 0.5, truncated: the instructions' max
        // turns NaN and -0 into +0, which truncates like the scalar path.
        const V8 scale = set8(out_format == 1 ? VN_FULL8 : VN_FULL16), half = set8(0.5f);
        for (V8& v : out) v = minps8(maxps8(v, zero), one) * scale + half;
        if (out_format == 1)
            store_argb8((std::uint8_t*)out_row + (long)x * 4, out);
        else
            store_argb16((std::uint16_t*)out_row + (long)x * 4, out);
    }
    return n;
}
