// The digests velnor reports as a layer's state, by which the effect keys
// the measurements it keeps: equal frames give equal digests, and a frame
// that differs in any one sample, or in its size, sample type or world
// format, gives another.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/digest.h"
#include "app/pixels.h"

using namespace velnor;

namespace {

Image frame(int width, int height, SampleType type)
{
    Image img;
    img.allocate(width, height, type);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = (std::uint8_t)(i * 131 + 7);
    return img;
}

bool same(const Digest& x, const Digest& y) { return x.a == y.a && x.b == y.b; }

TEST(Digest, OneSampleMoreOrLessIsAnotherFrame)
{
    // Sizes whose bytes are and are not a whole number of the hash's steps.
    for (const int w : {1, 3, 8, 33})
        for (const SampleType t : {SampleType::U8, SampleType::U16, SampleType::Float}) {
            SCOPED_TRACE(std::to_string(w) + " wide, type " + std::to_string((int)t));
            const Image a = frame(w, 5, t), b = frame(w, 5, t);
            const Digest d = frame_digest(a, PF_PixelFormat_ARGB128);
            ASSERT_TRUE(same(frame_digest(b, PF_PixelFormat_ARGB128), d));
            for (std::size_t at : {std::size_t(0), a.pixels.size() / 2, a.pixels.size() - 1}) {
                for (const std::uint8_t flip : {0x01, 0x80}) {
                    Image c = a;
                    c.pixels[at] ^= flip;
                    EXPECT_FALSE(same(frame_digest(c, PF_PixelFormat_ARGB128), d)) << "byte " << at;
                }
            }
        }
}

TEST(Digest, SizeTypeAndFormatCount)
{
    // The same bytes as 2 x 6, 6 x 2 and 3 x 4 pixels of 8-bit samples, as
    // 2 x 3 pixels of 16-bit ones, and for two world formats.
    Image a = frame(2, 6, SampleType::U8), b = a, c = a, d = frame(1, 6, SampleType::U16);
    b.width = 6;
    b.height = 2;
    c.width = 3;
    c.height = 4;
    d.width = 2;
    d.height = 3;
    std::memcpy(d.pixels.data(), a.pixels.data(), a.pixels.size());
    ASSERT_EQ(d.pixels.size(), a.pixels.size());
    const Digest all[] = {frame_digest(a, PF_PixelFormat_ARGB32), frame_digest(b, PF_PixelFormat_ARGB32),
                          frame_digest(c, PF_PixelFormat_ARGB32), frame_digest(d, PF_PixelFormat_ARGB32),
                          frame_digest(a, PF_PixelFormat_ARGB64)};
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = i + 1; j < 5; ++j) EXPECT_FALSE(same(all[i], all[j])) << i << " and " << j;
}

TEST(Digest, AWorldIsHashedAsItsRowsWithoutTheirPadding)
{
    // Rows of 3 and of 8 pixels, 40 bytes of padding after each, in the
    // three world formats: the digest is that of an image of the rows'
    // pixels of the world's own sample type, the padding does not count,
    // and any one byte of a pixel does.
    const struct {
        PF_PixelFormat format;
        SampleType type;
    } formats[] = {{PF_PixelFormat_ARGB32, SampleType::U8},
                   {PF_PixelFormat_ARGB64, SampleType::U16},
                   {PF_PixelFormat_ARGB128, SampleType::Float}};
    for (const auto& f : formats)
        for (const int w : {3, 8}) {
            SCOPED_TRACE(std::to_string(w) + " wide, format " + std::to_string((int)f.format));
            const Image img = frame(w, 4, f.type);
            const std::size_t row = img.row_bytes(), pitch = row + 40;
            std::vector<std::uint8_t> bytes(pitch * 4, 0xAB);
            for (int y = 0; y < 4; ++y) std::memcpy(bytes.data() + pitch * y, img.pixels.data() + row * y, row);
            PF_EffectWorld world = {};
            world.width = w;
            world.height = 4;
            world.rowbytes = (int)pitch;
            world.data = bytes.data();
            const Digest d = world_digest(world, f.format);
            EXPECT_TRUE(same(d, frame_digest(img, f.format)));
            for (int y = 0; y < 4; ++y) bytes[pitch * y + row + 7] ^= 0x5A;
            EXPECT_TRUE(same(world_digest(world, f.format), d)) << "the padding counted";
            for (const std::size_t at : {std::size_t(0), pitch + row / 2, pitch * 3 + row - 1}) {
                bytes[at] ^= 0x01;
                EXPECT_FALSE(same(world_digest(world, f.format), d)) << "byte " << at;
                bytes[at] ^= 0x01;
            }
        }
}

} // namespace
