#include "app/pixels.h"

#include <cmath>
#include <cstring>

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

template <class In, class F>
void each_pixel(const Image& img, HostWorld& w, int pixelBytes, F&& put)
{
    for (int y = 0; y < img.height; ++y) {
        const In* src = reinterpret_cast<const In*>(img.pixels.data() + img.row_bytes() * (std::size_t)y);
        std::uint8_t* dst = w.pixels.data() + (std::size_t)w.world.rowbytes * y;
        for (int x = 0; x < img.width; ++x, src += 4, dst += pixelBytes) put(src, dst);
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

template <class In>
void convert_in(const Image& img, PF_PixelFormat format, HostWorld& w)
{
    const int pb = world_pixel_bytes(format);
    // RGBA in the file, ARGB in the world.
    static const int kFrom[4] = {3, 0, 1, 2};
    if (format == PF_PixelFormat_ARGB32) {
        each_pixel<In>(img, w, pb, [](const In* s, std::uint8_t* d) {
            for (int c = 0; c < 4; ++c) d[c] = ToWorld::u8(s[kFrom[c]]);
        });
    } else if (format == PF_PixelFormat_ARGB64) {
        each_pixel<In>(img, w, pb, [](const In* s, std::uint8_t* d) {
            std::uint16_t v[4];
            for (int c = 0; c < 4; ++c) v[c] = ToWorld::u16(s[kFrom[c]]);
            std::memcpy(d, v, sizeof v);
        });
    } else {
        each_pixel<In>(img, w, pb, [](const In* s, std::uint8_t* d) {
            float v[4];
            for (int c = 0; c < 4; ++c) v[c] = ToWorld::f32(s[kFrom[c]]);
            std::memcpy(d, v, sizeof v);
        });
    }
}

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

template <class Out>
void convert_out(const PF_EffectWorld& w, PF_PixelFormat format, Image& img)
{
    static const int kFrom[4] = {1, 2, 3, 0}; // RGBA from ARGB
    const int pb = world_pixel_bytes(format);
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* src = static_cast<const std::uint8_t*>(w.data) + (std::size_t)w.rowbytes * y;
        Out* dst = reinterpret_cast<Out*>(img.pixels.data() + img.row_bytes() * (std::size_t)y);
        for (int x = 0; x < img.width; ++x, src += pb, dst += 4) {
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

std::shared_ptr<HostWorld> make_world(int width, int height, PF_PixelFormat format, void* hostRef)
{
    auto w = std::make_shared<HostWorld>();
    // Rows start on 16-byte boundaries.
    const int rowBytes = (width * world_pixel_bytes(format) + 15) & ~15;
    w->pixels.assign((std::size_t)rowBytes * height + 16, 0);
    w->world.width = width;
    w->world.height = height;
    w->world.rowbytes = rowBytes;
    w->world.data = w->pixels.data();
    w->world.host_ref = hostRef;
    return w;
}

void image_to_world(const Image& image, PF_PixelFormat format, HostWorld& world)
{
    if (image.type == SampleType::U8)
        convert_in<std::uint8_t>(image, format, world);
    else if (image.type == SampleType::U16)
        convert_in<std::uint16_t>(image, format, world);
    else
        convert_in<float>(image, format, world);
}

Image world_to_image(const PF_EffectWorld& world, PF_PixelFormat format, SampleType target)
{
    Image img;
    img.allocate(world.width, world.height, target);
    if (img.type == SampleType::U8)
        convert_out<std::uint8_t>(world, format, img);
    else if (img.type == SampleType::U16)
        convert_out<std::uint16_t>(world, format, img);
    else
        convert_out<float>(world, format, img);
    return img;
}

} // namespace velnor
