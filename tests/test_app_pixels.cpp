// The conversions between file frames (RGBA) and the host's worlds (ARGB):
// every 8-bit and 16-bit value, both ways and at every depth, against the
// documented rounding; floats keep their bits; row ends that are not a
// whole step of the vector loops; row padding. Half floats to floats and
// back give the image library's own values, NaN payloads included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "app/halves.h"
#include "app/pixels.h"

using namespace velnor;

namespace {

// Round to nearest of num / den, halves up (all operands non-negative).
std::uint32_t ratio(std::uint64_t num, std::uint64_t den) { return (std::uint32_t)((2 * num + den) / (2 * den)); }

// The row pitch comes from row_bytes() and not from the width, and the row number is widened first
// so that the offset is computed in std::size_t. T has to match the type the image was allocated
// with, since nothing here checks it.
template <class T>
T* row_of(Image& img, int y)
{
    return reinterpret_cast<T*>(img.pixels.data() + img.row_bytes() * (std::size_t)y);
}

// Steps by the world's own rowbytes, which may exceed the width times the pixel size: the padding
// test below sees 32 bytes for three pixels of 8. Tests that fill a world cast the const away from
// the result; the vector underneath is not const.
template <class T>
const T* world_row(const HostWorld& w, int y)
{
    return reinterpret_cast<const T*>(w.pixels.data() + (std::size_t)w.world.rowbytes * y);
}

// An image holding `values` distinct samples (sample i of the image holds
// value i % values) in rows of `width` pixels, for the widths of a table:
// one pixel, fewer and more than a vector step, odd.
template <class T>
Image every_value(int width, std::uint32_t values, SampleType type)
{
    // The height is the sample count divided by the samples in a row, rounded up, so that no value
    // is left out. With width 3 and 256 values a row holds 12 samples, which gives 267 / 12 = 22
    // rows and 264 samples; the last 8 start again at 0.
    Image img;
    const std::size_t samples = values;
    const int height = (int)((samples + 4 * (std::size_t)width - 1) / (4 * (std::size_t)width));
    img.allocate(width, height, type);
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < 4 * width; ++i) row_of<T>(img, y)[i] = (T)(((std::size_t)y * 4 * width + i) % values);
    return img;
}

// Every test that loops over these widths checks whole rows, so an error in the pixels left over
// after a vector step shows at the width that causes it, which the failure messages mostly name.
const int kWidths[] = {1, 2, 3, 5, 8, 13, 1921};

float bits_float(std::uint32_t bits)
{
    // The bits are copied rather than the integer converted: 0x3f800000 has to become 1.0f, not a
    // number near a billion.
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A finite half's value, from its fields.
float imath_like(std::uint32_t h)
{
    // With e = 0 the half is subnormal and worth m * 2^-24; otherwise the hidden bit adds 1024 to
    // m. For 0x3c00, e is 15 and m is 0, giving 1024 * 2^-10 = 1. Exponent 31 gets no special
    // case, so 0x7c00 yields 65536 and not infinity, and the rounding test below relies on that.
    const int e = (int)(h >> 10 & 31), m = (int)(h & 1023);
    const double v = e == 0 ? std::ldexp((double)m, -24) : std::ldexp(1024.0 + m, e - 25);
    return (float)(h & 0x8000 ? -v : v);
}

TEST(Pixels, SixteenBitSamplesRoundTheWayTheyAreDocumented)
{
    for (int width : kWidths) {
        const Image in = every_value<std::uint16_t>(width, 65536, SampleType::U16);
        // The last argument leaves the samples unset for the caller, so image_to_world has to
        // write each one of them; the comparison below would find a sample it skipped.
        auto w = make_world(in.width, in.height, PF_PixelFormat_ARGB64, nullptr, false);
        image_to_world(in, PF_PixelFormat_ARGB64, *w);
        const Image back = world_to_image(w->world, PF_PixelFormat_ARGB64, SampleType::U16);
        for (int y = 0; y < in.height; ++y) {
            const auto* s = reinterpret_cast<const std::uint16_t*>(in.pixels.data() + in.row_bytes() * y);
            const auto* ws = world_row<std::uint16_t>(*w, y);
            const auto* b = reinterpret_cast<const std::uint16_t*>(back.pixels.data() + back.row_bytes() * y);
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const std::uint16_t v = s[4 * x + c];
                    // The file's channel c sits one place later in the world and alpha wraps to
                    // the front: red, c = 0, is at index 1, and alpha, c = 3, is at index 0.
                    const std::uint16_t inWorld = ws[4 * x + (c + 1) % 4]; // ARGB
                    ASSERT_EQ(inWorld, ratio((std::uint64_t)v * 32768, 65535)) << "width " << width << " value " << v;
                    // The way back is checked against the world's value and not against v, because
                    // 65536 file values share 32769 world values. File values 1 and 2 both become
                    // 1 in the world, and 1 comes back as 2.
                    ASSERT_EQ(b[4 * x + c], ratio((std::uint64_t)inWorld * 65535, 32768)) << "width " << width;
                }
        }
    }
}

TEST(Pixels, WorldValuesAboveTheRangeClampOnTheWayOut)
{
    for (int width : kWidths) {
        // Enough rows for all 65536 bit patterns of a 16-bit sample, although a world's range ends
        // at 32768. The upper half of the patterns is what this test is about; image_to_world
        // cannot produce them, so the world is filled by hand.
        auto w = make_world(width, (65536 + 4 * width - 1) / (4 * width), PF_PixelFormat_ARGB64, nullptr);
        for (int y = 0; y < w->world.height; ++y)
            for (int i = 0; i < 4 * width; ++i)
                const_cast<std::uint16_t*>(world_row<std::uint16_t>(*w, y))[i] = (std::uint16_t)((y * 4 * width + i) % 65536);
        for (SampleType t : {SampleType::U16, SampleType::U8}) {
            const Image out = world_to_image(w->world, PF_PixelFormat_ARGB64, t);
            const std::uint32_t top = t == SampleType::U16 ? 65535 : 255;
            for (int y = 0; y < out.height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 4; ++c) {
                        // The expected value is clamped before it is scaled. A stored 40000 counts
                        // as 32768 and gives 65535 or 255, the full value of the output type,
                        // instead of wrapping round.
                        const std::uint32_t v = std::min<std::uint32_t>(world_row<std::uint16_t>(*w, y)[4 * x + (c + 1) % 4], 32768);
                        const std::uint32_t got = t == SampleType::U16 ? row_of<std::uint16_t>(const_cast<Image&>(out), y)[4 * x + c]
                                                                        : row_of<std::uint8_t>(const_cast<Image&>(out), y)[4 * x + c];
                        // Halves go up at both depths: 16384 is 127.5 on the 8-bit scale and has
                        // to come out as 128.
                        ASSERT_EQ(got, ratio((std::uint64_t)v * top, 32768)) << "width " << width;
                    }
        }
    }
}

TEST(Pixels, EightBitSamplesMoveUnchangedAndScaleToSixteenBits)
{
    for (int width : kWidths) {
        const Image in = every_value<std::uint8_t>(width, 256, SampleType::U8);
        auto w8 = make_world(in.width, in.height, PF_PixelFormat_ARGB32, nullptr, false);
        auto w16 = make_world(in.width, in.height, PF_PixelFormat_ARGB64, nullptr, false);
        image_to_world(in, PF_PixelFormat_ARGB32, *w8);
        image_to_world(in, PF_PixelFormat_ARGB64, *w16);
        const Image back8 = world_to_image(w8->world, PF_PixelFormat_ARGB32, SampleType::U8);
        const Image back16 = world_to_image(w16->world, PF_PixelFormat_ARGB64, SampleType::U8);
        ASSERT_EQ(back8.pixels, in.pixels) << "width " << width;
        // The detour through 16 bits loses nothing, since neighbouring 8-bit values lie about
        // 128.5 world steps apart and rounding moves a value by half a step at most. For example,
        // 1 becomes 129, which is 1.004 on the way back and rounds to 1.
        ASSERT_EQ(back16.pixels, in.pixels) << "width " << width;
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const std::uint8_t v = reinterpret_cast<const std::uint8_t*>(in.pixels.data() + in.row_bytes() * y)[4 * x + c];
                    ASSERT_EQ(world_row<std::uint8_t>(*w8, y)[4 * x + (c + 1) % 4], v);
                    ASSERT_EQ(world_row<std::uint16_t>(*w16, y)[4 * x + (c + 1) % 4], ratio((std::uint64_t)v * 32768, 255));
                }
    }
}

TEST(Pixels, FloatSamplesKeepTheirBitsIncludingNaNAndInfinities)
{
    // These are values that arithmetic on the samples could change: the sign of zero, a subnormal,
    // a NaN. There are nine of them and four channels, so each value moves to another channel as
    // the pixels advance, and even the narrowest image, with 12 samples, holds them all.
    const float special[] = {0.0f, -0.0f, 1.0f, -2.5f, 1e-42f, std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 7.25f};
    for (int width : kWidths) {
        Image in;
        in.allocate(width, 3, SampleType::Float);
        for (int y = 0; y < 3; ++y)
            for (int i = 0; i < 4 * width; ++i) row_of<float>(in, y)[i] = special[(y * 4 * width + i) % 9];
        auto w = make_world(width, 3, PF_PixelFormat_ARGB128, nullptr, false);
        // The comparison after this goes by bytes, because == would reject a NaN that was copied
        // correctly and accept a -0.0 that had lost its sign.
        image_to_world(in, PF_PixelFormat_ARGB128, *w);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(std::memcmp(&world_row<float>(*w, y)[4 * x + (c + 1) % 4], &row_of<float>(in, y)[4 * x + c], 4), 0);
        const Image back = world_to_image(w->world, PF_PixelFormat_ARGB128, SampleType::Float);
        ASSERT_EQ(back.pixels, in.pixels) << "width " << width;
    }
}

TEST(Pixels, SixteenBitSamplesSurviveAFloatWorldAndFloatsQuantiseAsDocumented)
{
    for (int width : kWidths) {
        const Image in = every_value<std::uint16_t>(width, 65536, SampleType::U16);
        auto w = make_world(in.width, in.height, PF_PixelFormat_ARGB128, nullptr, false);
        image_to_world(in, PF_PixelFormat_ARGB128, *w);
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 4; ++c) {
                    // The division is done in float and the result compared bit for bit, so a
                    // conversion that multiplies by a rounded reciprocal of 65535 passes only if
                    // it still ends on the same float.
                    const float want = (float)reinterpret_cast<const std::uint16_t*>(in.pixels.data() + in.row_bytes() * y)[4 * x + c] / 65535.0f;
                    ASSERT_EQ(std::memcmp(&world_row<float>(*w, y)[4 * x + (c + 1) % 4], &want, 4), 0) << "width " << width;
                }
        ASSERT_EQ(world_to_image(w->world, PF_PixelFormat_ARGB128, SampleType::U16).pixels, in.pixels) << "width " << width;
    }
    // Floats around every rounding boundary, and what is out of range.
    std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::infinity(), -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f,
                                 std::nextafter(1.0f, 0.0f), 1.5f, 3e38f};
    // Each boundary lies halfway between two 16-bit values, and the floats on either side of it
    // have to land on the right ones. Taking every seventh k gives 9363 boundaries, spread from
    // the bottom of the range to the top.
    for (int k = 0; k < 65535; k += 7) {
        const float b = (float)((k + 0.5) / 65535.0);
        values.insert(values.end(), {std::nextafter(b, 0.0f), b, std::nextafter(b, 2.0f)});
    }
    for (int width : kWidths) {
        // Rounded up so that the whole list fits; the modulo in the fill starts the list again to
        // complete the last row, so no sample stays at its initial value by accident.
        const int height = (int)((values.size() + 4 * width - 1) / (4 * width));
        auto w = make_world(width, height, PF_PixelFormat_ARGB128, nullptr);
        for (int y = 0; y < height; ++y)
            for (int i = 0; i < 4 * width; ++i)
                const_cast<float*>(world_row<float>(*w, y))[i] = values[(y * 4 * width + i) % values.size()];
        const Image out = world_to_image(w->world, PF_PixelFormat_ARGB128, SampleType::U16);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const float v = world_row<float>(*w, y)[4 * x + (c + 1) % 4];
                    // The test is written as !(v > 0) so that NaN falls into the zero case along
                    // with negatives. Values from 1 up, infinity included, are settled before the
                    // cast, which is undefined for a number too large for the type. The product is
                    // taken in double, where a float times 65535 is exact.
                    const std::uint16_t want = !(v > 0.0f) ? 0 : v >= 1.0f ? 65535 : (std::uint16_t)((double)v * 65535.0 + 0.5);
                    ASSERT_EQ(row_of<std::uint16_t>(const_cast<Image&>(out), y)[4 * x + c], want) << "value " << v;
                }
    }
}

TEST(Pixels, AWorldLeftForTheCallerStillHasZeroPadding)
{
    // 3 pixels of 8 bytes: rows of 32 bytes with 8 bytes of padding. The
    // memory of a world just freed, dirtied first, is what the allocator
    // hands out next.
    {
        // The inner scope frees this world before the next one of the same size is made. Without
        // the 0xab bytes, fresh memory that happened to be zero could hide padding that was never
        // cleared.
        auto dirty = make_world(3, 4, PF_PixelFormat_ARGB64, nullptr);
        std::memset(dirty->pixels.data(), 0xab, dirty->pixels.size());
    }
    auto w = make_world(3, 4, PF_PixelFormat_ARGB64, nullptr, false);
    ASSERT_EQ(w->world.rowbytes, 32);
    for (int y = 0; y < 4; ++y)
        for (int i = 24; i < 32; ++i) EXPECT_EQ(w->pixels[32 * y + i], 0) << y;
    // Besides the four rows of 32 bytes the buffer has 16 more at its end, and these have to be
    // zero as well. The size is asserted first because the loop after it depends on where the rows
    // stop.
    ASSERT_EQ(w->pixels.size(), 32u * 4 + 16);
    for (std::size_t i = 32 * 4; i < w->pixels.size(); ++i) EXPECT_EQ(w->pixels[i], 0);
    // Without the last argument the world is cleared throughout, samples as well as padding.
    auto cleared = make_world(3, 4, PF_PixelFormat_ARGB64, nullptr);
    for (std::uint8_t b : cleared->pixels) ASSERT_EQ(b, 0);
}

// The image library's conversion, which files were read and written with.
template <class From, class To>
std::vector<To> library_converts(const std::vector<From>& v, OIIO::TypeDesc from, OIIO::TypeDesc to)
{
    std::vector<To> out(v.size());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one. The library takes the count as an int, so the list has to stay
    // below that limit.
    EXPECT_TRUE(OIIO::convert_pixel_values(from, v.data(), to, out.data(), (int)v.size()));
    return out;
}

TEST(Halves, EveryHalfBecomesTheLibrarysFloat)
{
    // Printed rather than skipped: the comparisons still hold on such a machine, but the log shows
    // that they did not exercise the vector code.
    if (!fast_halves()) std::printf("this processor has no half conversion instructions: the scalar path only\n");
    // Every half, starting at odd offsets so that groups and tails vary.
    std::vector<std::uint16_t> all(65536 + 11);
    // Only the last 11 of these values survive, as the next loop overwrites the first 65536 with
    // the halves in order. The extra ones lengthen the tail with mixed values.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = (std::uint16_t)(i * 40503u);
    for (std::size_t i = 0; i < 65536; ++i) all[i] = (std::uint16_t)i;
    const std::vector<float> want = library_converts<std::uint16_t, float>(all, OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT);
    // The lengths are 65547, 65546 and 65540, which leave 3, 2 and 4 elements over a multiple of
    // 8. Offset 0 covers every half; the others shift which halves share a group.
    for (std::size_t offset : {0, 1, 7}) {
        const std::size_t n = all.size() - offset;
        std::vector<float> fast(n), scalar(n);
        halves_to_floats(all.data() + offset, fast.data(), n);
        detail::halves_to_floats_scalar(all.data() + offset, scalar.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::memcmp(&fast[i], &want[i + offset], 4), 0) << "half 0x" << std::hex << all[i + offset];
            ASSERT_EQ(std::memcmp(&scalar[i], &want[i + offset], 4), 0) << "half 0x" << std::hex << all[i + offset];
        }
        // The same halves as RGB pixels into RGBA floats, alpha 1; the
        // pixel counts end the input exactly, so a read past it is seen by
        // the sanitizers, and a sentinel pixel shows a write past the end.
        for (std::size_t pixels : {n / 3, n / 3 - 1, (std::size_t)1, (std::size_t)2, (std::size_t)3}) {
            std::vector<std::uint16_t> rgb(all.begin() + offset, all.begin() + offset + 3 * pixels);
            for (bool vector : {true, false}) {
                // Filled with -7 beforehand, so an output the conversion never wrote is seen as
                // well as one written too far. The four extra floats are the sentinel pixel.
                std::vector<float> rgba(4 * pixels + 4, -7.0f);
                if (vector)
                    halves_rgb_to_floats_rgba(rgb.data(), rgba.data(), pixels);
                else
                    detail::halves_rgb_to_floats_rgba_scalar(rgb.data(), rgba.data(), pixels);
                for (std::size_t p = 0; p < pixels; ++p) {
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(std::memcmp(&rgba[4 * p + c], &want[offset + 3 * p + c], 4), 0)
                            << "pixel " << p << " of " << pixels << ", half 0x" << std::hex << rgb[3 * p + c];
                    ASSERT_EQ(rgba[4 * p + 3], 1.0f) << "pixel " << p << " of " << pixels;
                }
                for (int k = 0; k < 4; ++k) ASSERT_EQ(rgba[4 * pixels + k], -7.0f) << pixels << " pixels";
            }
        }
    }
}

TEST(Halves, FloatsRoundToTheLibrarysHalf)
{
    // Both sides of every rounding boundary between neighbouring halves,
    // the boundaries themselves (ties go to even), what overflows and
    // underflows, NaNs quiet and signalling with their payloads, and a
    // sweep over the float bit patterns.
    std::vector<float> values;
    for (std::uint32_t h = 0; h < 0x7c00; ++h) {
        // At the last step h + 1 is 0x7c00, which imath_like turns into 65536. The midpoint with
        // 65504 is then 65520, exactly where rounding starts to overflow to infinity.
        const float a = imath_like(h), b = imath_like(h + 1);
        // The midpoint is exact in a float, which has far more significand bits than a half needs,
        // so it is a true tie and not merely close to one.
        const float mid = (float)(((double)a + (double)b) / 2);
        values.insert(values.end(), {a, std::nextafter(mid, 0.0f), mid, std::nextafter(mid, 1e30f), -mid});
    }
    for (std::uint32_t bits : {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x7fa5a5a5u,
                               0xff812345u, 0x7fffffffu, 0x477fefffu, 0x477ff000u, 0x33000000u, 0x33000001u,
                               0x80000000u, 0x00000001u, 0x387fffffu})
        values.push_back(bits_float(bits));
    // The counter has 64 bits because a 32-bit one would wrap before reaching the limit and the
    // loop would never end. The odd step changes the low mantissa bits from one sample to the
    // next, and gives about a million floats.
    for (std::uint64_t bits = 0; bits < 0x100000000ull; bits += 4099) values.push_back(bits_float((std::uint32_t)bits));
    const std::vector<std::uint16_t> want =
        library_converts<float, std::uint16_t>(values, OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::HALF);
    for (std::size_t offset : {0, 3}) {
        const std::size_t n = values.size() - offset;
        std::vector<std::uint16_t> fast(n), scalar(n);
        floats_to_halves(values.data() + offset, fast.data(), n);
        detail::floats_to_halves_scalar(values.data() + offset, scalar.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(fast[i], want[i + offset]) << "float " << values[i + offset];
            ASSERT_EQ(scalar[i], want[i + offset]) << "float " << values[i + offset];
        }
        // The same floats as RGBA pixels into RGB halves, alpha dropped.
        for (std::size_t pixels : {n / 4, n / 4 - 1, (std::size_t)1, (std::size_t)2, (std::size_t)3}) {
            // Copied to a vector of exactly this size, so that a conversion reading a whole group
            // past the last pixel leaves the allocation. The expected halves keep the stride of
            // four, which passes over the one belonging to alpha.
            std::vector<float> rgba(values.begin() + offset, values.begin() + offset + 4 * pixels);
            for (bool vector : {true, false}) {
                std::vector<std::uint16_t> rgb(3 * pixels + 3, 0xbeef);
                if (vector)
                    floats_rgba_to_halves_rgb(rgba.data(), rgb.data(), pixels);
                else
                    detail::floats_rgba_to_halves_rgb_scalar(rgba.data(), rgb.data(), pixels);
                for (std::size_t p = 0; p < pixels; ++p)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(rgb[3 * p + c], want[offset + 4 * p + c])
                            << "pixel " << p << " of " << pixels << ", float " << rgba[4 * p + c];
                for (int k = 0; k < 3; ++k) ASSERT_EQ(rgb[3 * pixels + k], 0xbeef) << pixels << " pixels";
            }
        }
    }
}

} // namespace
