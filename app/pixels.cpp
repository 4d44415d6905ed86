#include "app/pixels.h"

#include <smmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace velnor {

namespace {

// Float to an integer range with clamping; NaN gives 0.
inline std::uint32_t quantise(float v, double scale)
{
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return (std::uint32_t)scale;
    return (std::uint32_t)((double)v * scale + 0.5);
}

// Integer rescaling with rounding to nearest.
inline std::uint32_t rescale(std::uint32_t v, std::uint32_t to, std::uint32_t from)
{
    return (std::uint32_t)(((std::uint64_t)v * to + from / 2) / from);
}

// Rows y0 .. y0 + rows - 1 of a frame of RGBA samples, the first at src and
// srcRowBytes apart, and the same rows of the world.
template <class In, class F>
void each_pixel(const std::uint8_t* src0, std::size_t srcRowBytes, int width, int y0, int rows, HostWorld& w,
                int pixelBytes, F&& put)
{
    for (int y = y0; y < y0 + rows; ++y) {
        const In* src = reinterpret_cast<const In*>(src0 + srcRowBytes * (std::size_t)(y - y0));
        std::uint8_t* dst = w.pixels.data() + (std::size_t)w.world.rowbytes * y;
        for (int x = 0; x < width; ++x, src += 4, dst += pixelBytes) put(src, dst);
    }
}

// The file's RGBA sample as a world channel value of each format.
struct ToWorld {
    static std::uint8_t u8(std::uint8_t v) { return v; }
    static std::uint8_t u8(std::uint16_t v) { return (std::uint8_t)rescale(v, 255, 65535); }
    static std::uint8_t u8(float v) { return (std::uint8_t)quantise(v, 255.0); }
    static std::uint16_t u16(std::uint8_t v) { return (std::uint16_t)rescale(v, 32768, 255); }
    static std::uint16_t u16(std::uint16_t v) { return (std::uint16_t)rescale(v, 32768, 65535); }
    static std::uint16_t u16(float v) { return (std::uint16_t)quantise(v, 32768.0); }
    static float f32(std::uint8_t v) { return (float)v / 255.0f; }
    static float f32(std::uint16_t v) { return (float)v / 65535.0f; }
    static float f32(float v) { return v; }
};

// A world channel as a file sample of each type.
template <class T>
T from_world(std::uint8_t v);
template <>
std::uint8_t from_world(std::uint8_t v)
{
    return v;
}
template <>
std::uint16_t from_world(std::uint8_t v)
{
    return (std::uint16_t)(v * 257u);
}
template <>
float from_world(std::uint8_t v)
{
    return (float)v / 255.0f;
}

template <class T>
T from_world16(std::uint16_t v);
template <>
std::uint8_t from_world16(std::uint16_t v)
{
    return (std::uint8_t)rescale(v > 32768 ? 32768 : v, 255, 32768);
}
template <>
std::uint16_t from_world16(std::uint16_t v)
{
    return (std::uint16_t)rescale(v > 32768 ? 32768 : v, 65535, 32768);
}
template <>
float from_world16(std::uint16_t v)
{
    return (float)v / 32768.0f;
}

template <class T>
T from_worldf(float v);
template <>
std::uint8_t from_worldf(float v)
{
    return (std::uint8_t)quantise(v, 255.0);
}
template <>
std::uint16_t from_worldf(float v)
{
    return (std::uint16_t)quantise(v, 65535.0);
}
template <>
float from_worldf(float v)
{
    return v;
}

// The conversions between equal depths, whole rows at a time: 16 bytes of
// samples per step, the same values as the per-sample functions above,
// which convert the last pixels of a row.
//
// RGBA to ARGB moves each pixel's last sample to the front: a rotation of
// its 32 bits (8-bit), a shuffle of its 16-bit words or of its floats.
// Each pixel's 32 bits rotated left by Left bits: 8 moves the last byte to
// the front (RGBA to ARGB), 24 the first to the back.
template <int Left>
void rotate_row(const std::uint8_t* s, std::uint8_t* d, int width)
{
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x),
                         _mm_or_si128(_mm_slli_epi32(v, Left), _mm_srli_epi32(v, 32 - Left)));
    }
    for (; x < width; ++x)
        for (int c = 0; c < 4; ++c) d[4 * x + c] = s[4 * x + (c + 4 - Left / 8) % 4];
}

void row_in(const std::uint8_t* s, std::uint8_t* d, int width) { rotate_row<8>(s, d, width); }

// A row of 16-bit pixels, eight samples at a step: each widened to 32 bits,
// scaled, narrowed back, and the pixel's samples moved by From (3: the
// last to the front, RGBA to ARGB; 1: the first to the back). The last
// pixel of an odd row goes through one(), the per-sample conversion.
template <int From, class Scale, class One>
void scale_row16(const std::uint16_t* s, std::uint16_t* d, int width, Scale scale, One one)
{
    constexpr int kOrder = From == 3 ? _MM_SHUFFLE(2, 1, 0, 3) : _MM_SHUFFLE(0, 3, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 2 <= width; x += 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
        __m128i r = _mm_packus_epi32(scale(_mm_unpacklo_epi16(v, zero)), scale(_mm_unpackhi_epi16(v, zero)));
        r = _mm_shufflehi_epi16(_mm_shufflelo_epi16(r, kOrder), kOrder);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), r);
    }
    for (; x < width; ++x)
        for (int c = 0; c < 4; ++c) d[4 * x + c] = one(s[4 * x + (c + From) % 4]);
}

// 16-bit samples to 0..32768: (v * 32768 + 32767) / 65535, the division as
// (t + (t >> 16) + 1) >> 16, which is exact for every t this gives.
void row_in(const std::uint16_t* s, std::uint16_t* d, int width)
{
    const __m128i half = _mm_set1_epi32(32767), one = _mm_set1_epi32(1);
    scale_row16<3>(
        s, d, width,
        [&](__m128i t) {
            t = _mm_add_epi32(_mm_slli_epi32(t, 15), half);
            return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(t, _mm_srli_epi32(t, 16)), one), 16);
        },
        [](std::uint16_t v) { return ToWorld::u16(v); });
}

void row_in(const float* s, float* d, int width)
{
    for (int x = 0; x < width; ++x) {
        const __m128 v = _mm_loadu_ps(s + 4 * x);
        _mm_storeu_ps(d + 4 * x, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 3)));
    }
}

void row_out(const std::uint8_t* s, std::uint8_t* d, int width) { rotate_row<24>(s, d, width); }

// 0..32768 (above clamped) to 16 bits: (v * 65535 + 16384) >> 15.
void row_out(const std::uint16_t* s, std::uint16_t* d, int width)
{
    const __m128i top = _mm_set1_epi32(32768), half = _mm_set1_epi32(16384);
    scale_row16<1>(
        s, d, width,
        [&](__m128i t) {
            t = _mm_min_epu32(t, top);
            return _mm_srli_epi32(_mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(t, 16), t), half), 15);
        },
        [](std::uint16_t v) { return from_world16<std::uint16_t>(v); });
}

void row_out(const float* s, float* d, int width)
{
    for (int x = 0; x < width; ++x) {
        const __m128 v = _mm_loadu_ps(s + 4 * x);
        _mm_storeu_ps(d + 4 * x, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 3, 2, 1)));
    }
}

// 16-bit samples to a float world: v / 65535, a division per sample as in
// ToWorld::f32.
void row_in(const std::uint16_t* s, float* d, int width)
{
    const __m128 top = _mm_set1_ps(65535.0f);
    auto pixel = [&](int x) {
        const __m128i v = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * x)));
        const __m128 f = _mm_div_ps(_mm_cvtepi32_ps(v), top);
        return _mm_shuffle_ps(f, f, _MM_SHUFFLE(2, 1, 0, 3));
    };
    if (((std::uintptr_t)d & 15) == 0) {
        for (int x = 0; x < width; ++x) _mm_stream_ps(d + 4 * x, pixel(x));
        _mm_sfence();
    } else {
        for (int x = 0; x < width; ++x) _mm_storeu_ps(d + 4 * x, pixel(x));
    }
}

// A float world to 16 bits as quantise() does it: 0 for NaN and what is
// not above 0, 65535 from 1 up, else v * 65535 + 0.5 in double precision,
// truncated.
void row_out(const float* s, std::uint16_t* d, int width)
{
    const __m128d scale = _mm_set1_pd(65535.0), half = _mm_set1_pd(0.5);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128i top = _mm_set1_epi32(65535);
    auto pixel = [&](const float* p) {
        __m128 v = _mm_loadu_ps(p);
        v = _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 3, 2, 1));
        const __m128i lo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(v), scale), half));
        const __m128i hi = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), scale), half));
        // NaN, what is below 0 and -infinity come out negative (the
        // conversion's "indefinite" value for NaN), which the unsigned
        // packing below saturates to 0.
        const __m128i q = _mm_unpacklo_epi64(lo, hi);
        return _mm_blendv_epi8(q, top, _mm_castps_si128(_mm_cmpge_ps(v, one)));
    };
    int x = 0;
    for (; x + 2 <= width; x += 2)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x),
                         _mm_packus_epi32(pixel(s + 4 * x), pixel(s + 4 * x + 4)));
    for (; x < width; ++x)
        for (int c = 0; c < 4; ++c) d[4 * x + c] = from_worldf<std::uint16_t>(s[4 * x + (c + 1) % 4]);
}

// The world's sample type for a file sample type of the same depth.
template <class T>
constexpr PF_PixelFormat same_depth()
{
    return sizeof(T) == 1 ? PF_PixelFormat_ARGB32 : sizeof(T) == 2 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
}

template <class In>
void convert_in(const std::uint8_t* src0, std::size_t srcRowBytes, int width, int y0, int rows, PF_PixelFormat format,
                HostWorld& w)
{
    const int pb = world_pixel_bytes(format);
    if (format == same_depth<In>() || (std::is_same<In, std::uint16_t>::value && format == PF_PixelFormat_ARGB128)) {
        for (int y = y0; y < y0 + rows; ++y) {
            const In* src = reinterpret_cast<const In*>(src0 + srcRowBytes * (std::size_t)(y - y0));
            std::uint8_t* dst = w.pixels.data() + (std::size_t)w.world.rowbytes * y;
            if (format == same_depth<In>())
                row_in(src, reinterpret_cast<In*>(dst), width);
            else if constexpr (std::is_same<In, std::uint16_t>::value)
                row_in(src, reinterpret_cast<float*>(dst), width);
        }
        return;
    }
    // RGBA in the file, ARGB in the world.
    static const int kFrom[4] = {3, 0, 1, 2};
    if (format == PF_PixelFormat_ARGB32) {
        each_pixel<In>(src0, srcRowBytes, width, y0, rows, w, pb, [](const In* s, std::uint8_t* d) {
            for (int c = 0; c < 4; ++c) d[c] = ToWorld::u8(s[kFrom[c]]);
        });
    } else if (format == PF_PixelFormat_ARGB64) {
        each_pixel<In>(src0, srcRowBytes, width, y0, rows, w, pb, [](const In* s, std::uint8_t* d) {
            std::uint16_t v[4];
            for (int c = 0; c < 4; ++c) v[c] = ToWorld::u16(s[kFrom[c]]);
            std::memcpy(d, v, sizeof v);
        });
    } else {
        each_pixel<In>(src0, srcRowBytes, width, y0, rows, w, pb, [](const In* s, std::uint8_t* d) {
            float v[4];
            for (int c = 0; c < 4; ++c) v[c] = ToWorld::f32(s[kFrom[c]]);
            std::memcpy(d, v, sizeof v);
        });
    }
}

template <class Out>
void convert_out(const PF_EffectWorld& w, PF_PixelFormat format, int y0, int rows, std::uint8_t* dstRows,
                 std::size_t dstRowBytes)
{
    const bool same = format == same_depth<Out>();
    const bool floatTo16 = std::is_same<Out, std::uint16_t>::value && format == PF_PixelFormat_ARGB128;
    static const int kFrom[4] = {1, 2, 3, 0}; // RGBA from ARGB
    const int pb = world_pixel_bytes(format);
    for (int y = y0; y < y0 + rows; ++y) {
        const std::uint8_t* src = static_cast<const std::uint8_t*>(w.data) + (std::size_t)w.rowbytes * y;
        Out* dst = reinterpret_cast<Out*>(dstRows + dstRowBytes * (std::size_t)(y - y0));
        if (same) {
            row_out(reinterpret_cast<const Out*>(src), dst, w.width);
            continue;
        }
        if constexpr (std::is_same<Out, std::uint16_t>::value) {
            if (floatTo16) {
                row_out(reinterpret_cast<const float*>(src), dst, w.width);
                continue;
            }
        }
        for (int x = 0; x < w.width; ++x, src += pb, dst += 4) {
            if (format == PF_PixelFormat_ARGB32) {
                for (int c = 0; c < 4; ++c) dst[c] = from_world<Out>(src[kFrom[c]]);
            } else if (format == PF_PixelFormat_ARGB64) {
                std::uint16_t v[4];
                std::memcpy(v, src, sizeof v);
                for (int c = 0; c < 4; ++c) dst[c] = from_world16<Out>(v[kFrom[c]]);
            } else {
                float v[4];
                std::memcpy(v, src, sizeof v);
                for (int c = 0; c < 4; ++c) dst[c] = from_worldf<Out>(v[kFrom[c]]);
            }
        }
    }
}

} // namespace

int world_pixel_bytes(PF_PixelFormat format)
{
    return format == PF_PixelFormat_ARGB32 ? 4 : format == PF_PixelFormat_ARGB64 ? 8 : 16;
}

PF_PixelFormat pixel_format_for_depth(int bits)
{
    return bits == 8 ? PF_PixelFormat_ARGB32 : bits == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
}

int depth_of(PF_PixelFormat format)
{
    return format == PF_PixelFormat_ARGB32 ? 8 : format == PF_PixelFormat_ARGB64 ? 16 : 32;
}

std::shared_ptr<HostWorld> make_world(int width, int height, PF_PixelFormat format, void* hostRef, bool cleared)
{
    auto w = std::make_shared<HostWorld>();
    // Rows start on 16-byte boundaries.
    const std::size_t used = (std::size_t)width * world_pixel_bytes(format);
    const int rowBytes = (int)((used + 15) & ~(std::size_t)15);
    const std::size_t size = (std::size_t)rowBytes * height + 16;
    if (cleared) {
        w->pixels.assign(size, 0);
    } else {
        w->pixels.resize(size);
        if ((std::size_t)rowBytes > used)
            for (int y = 0; y < height; ++y)
                std::memset(w->pixels.data() + (std::size_t)rowBytes * y + used, 0, rowBytes - used);
        std::memset(w->pixels.data() + size - 16, 0, 16);
    }
    w->world.width = width;
    w->world.height = height;
    w->world.rowbytes = rowBytes;
    w->world.data = w->pixels.data();
    w->world.host_ref = hostRef;
    return w;
}

void image_to_world(const Image& image, PF_PixelFormat format, HostWorld& world)
{
    const std::uint8_t* src = image.pixels.data();
    if (image.type == SampleType::U8)
        convert_in<std::uint8_t>(src, image.row_bytes(), image.width, 0, image.height, format, world);
    else if (image.type == SampleType::U16)
        convert_in<std::uint16_t>(src, image.row_bytes(), image.width, 0, image.height, format, world);
    else
        convert_in<float>(src, image.row_bytes(), image.width, 0, image.height, format, world);
}

void rows_to_world(SampleType type, const void* rgba, int y0, int rows, PF_PixelFormat format, HostWorld& world)
{
    const int width = world.world.width;
    const auto* src = static_cast<const std::uint8_t*>(rgba);
    if (type == SampleType::U8)
        convert_in<std::uint8_t>(src, (std::size_t)width * 4, width, y0, rows, format, world);
    else if (type == SampleType::U16)
        convert_in<std::uint16_t>(src, (std::size_t)width * 4 * 2, width, y0, rows, format, world);
    else
        convert_in<float>(src, (std::size_t)width * 4 * 4, width, y0, rows, format, world);
}

void world_rows(const PF_EffectWorld& world, PF_PixelFormat format, SampleType target, int y0, int rows,
                std::uint8_t* dst, std::size_t rowBytes)
{
    if (target == SampleType::U8)
        convert_out<std::uint8_t>(world, format, y0, rows, dst, rowBytes);
    else if (target == SampleType::U16)
        convert_out<std::uint16_t>(world, format, y0, rows, dst, rowBytes);
    else
        convert_out<float>(world, format, y0, rows, dst, rowBytes);
}

Image world_to_image(const PF_EffectWorld& world, PF_PixelFormat format, SampleType target)
{
    Image img;
    img.allocate(world.width, world.height, target);
    world_rows(world, format, img.type, 0, img.height, img.pixels.data(), img.row_bytes());
    return img;
}

void clear_world(HostWorld& w)
{
    std::fill(w.pixels.begin(), w.pixels.end(), std::uint8_t(0));
}

} // namespace velnor
