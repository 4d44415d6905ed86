// PNG files of 8- and 16-bit RGB and RGBA written and read by velnor's own
// code: the pixels read back as they were written, every chunk but the
// pixels' own is the image library's, byte for byte, and files of every
// row filter read as the library reads them; other layouts, and damaged
// files, are left to the library.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "app/png.h"
#include "tests/app_fixture.h"

using namespace velnor;

namespace {

// The writer is checked through the library's reader and the reader through the library's writer,
// so that a mistake shared by velnor's two halves cannot cancel out. The fixture supplies path(),
// which names the files that the tests write.
class Png : public vn_app_test::App {
protected:
    // An RGBA frame of `type` whose samples run through the whole range.
    static Image frame_of(int width, int height, SampleType type)
    {
        Image img;
        img.allocate(width, height, type);
        const std::size_t n = (std::size_t)width * height * 4;
        for (std::size_t i = 0; i < n; ++i) {
            // The product is scrambled and its low bits are kept by the casts, so neighbouring
            // samples differ widely and compress badly; sample 1 is 243 at 8 bits. The result
            // depends only on the index, so every call with the same arguments gives the same
            // frame, alpha included.
            const std::uint32_t v = (std::uint32_t)(i * 2654435761u >> 7);
            if (type == SampleType::U8)
                img.pixels[i] = (std::uint8_t)v;
            else
                reinterpret_cast<std::uint16_t*>(img.pixels.data())[i] = (std::uint16_t)v;
        }
        return img;
    }

    static OIIO::ImageSpec spec_of(int width, int height, int channels, SampleType type)
    {
        OIIO::ImageSpec s(width, height, channels, type == SampleType::U8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
        if (channels == 4) s.alpha_channel = 3;
        // Marks the colours as not multiplied by alpha, so that the library writes them as they
        // are. The readers below ask for the same, or colours under a partial alpha would come
        // back changed.
        s.attribute("oiio:UnassociatedAlpha", 1);
        s.attribute("oiio:ColorSpace", "sRGB");
        s.attribute("ImageDescription", "a frame of velnor's");
        // The two offsets differ from zero and from each other, so that a writer which dropped or
        // swapped them would not match the library's chunks.
        s.x = 5;
        s.y = 7;
        // The same level that the test passes to encode_png, so both writers are given equal
        // settings.
        s.attribute("png:compressionLevel", 1);
        s.attribute("png:filter", 32);
        return s;
    }

    // The chunks of a PNG file other than IDAT, as bytes in their order.
    static std::vector<std::string> other_chunks(const std::vector<unsigned char>& f)
    {
        std::vector<std::string> out;
        // The walk starts after the 8-byte signature. A chunk is its data plus 12 bytes, four each
        // for length, type and checksum, so the empty IEND moves the position by 12 and ends the
        // loop.
        for (std::size_t at = 8; at + 12 <= f.size();) {
            const std::uint32_t len = (std::uint32_t)f[at] << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
            // IDAT is left out because two compressors may pack the same pixels into different
            // bytes. The others are kept whole, with length and checksum, so a wrong checksum
            // counts as a difference too.
            if (std::memcmp(&f[at + 4], "IDAT", 4) != 0)
                out.emplace_back(reinterpret_cast<const char*>(&f[at]), 12 + (std::size_t)len);
            at += 12 + (std::size_t)len;
        }
        return out;
    }
};

struct Size {
    int width, height;
};

TEST_F(Png, PixelsReadBackAndEveryOtherChunkIsTheLibrarys)
{
    // One pixel, odd sizes, a row wider than 1920, and a stream of several
    // IDAT chunks (a megabyte each).
    const Size sizes[] = {{1, 1}, {3, 2}, {13, 7}, {1921, 12}, {700, 400}};
    // The largest case, 700 by 400 in 16-bit RGBA, holds 2,240,000 bytes of samples before
    // compression, and samples this irregular hardly shrink. That is what takes the stream over a
    // megabyte.
    for (const SampleType type : {SampleType::U8, SampleType::U16})
        for (const int channels : {3, 4})
            for (const Size z : sizes) {
                SCOPED_TRACE(std::to_string(z.width) + "x" + std::to_string(z.height) + ", " +
                             std::to_string(channels) + " channels, " + (type == SampleType::U8 ? "8" : "16") + "-bit");
                const std::string file = path("out.png");
                const OIIO::ImageSpec s = spec_of(z.width, z.height, channels, type);
                const Image frame = frame_of(z.width, z.height, type);
                FrameBytes got;
                ASSERT_TRUE(encode_png(file, s, frame, 1, got));
                // The encoder hands back the bytes in memory, so the test puts them on disk. The
                // stream is a temporary and closes at the end of the statement, before the library
                // opens the file.
                std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), (long)got.size());
                OIIO::ImageSpec config;
                config.attribute("oiio:UnassociatedAlpha", 1);
                auto in = OIIO::ImageInput::open(file, &config);
                ASSERT_TRUE(in);
                ASSERT_EQ(in->spec().width, z.width);
                ASSERT_EQ(in->spec().height, z.height);
                ASSERT_EQ(in->spec().nchannels, channels);
                const OIIO::TypeDesc t = s.format;
                // Room for four channels even when the file has three: the stride of 4 samples
                // gives this buffer the same layout as the frame. For RGB the fourth place is not
                // written, so the comparison covers only the channels of the file, 3 of 4 bytes at
                // 8 bits.
                std::vector<unsigned char> back((std::size_t)z.width * z.height * 4 * t.size());
                ASSERT_TRUE(in->read_image(0, 0, 0, channels, t, back.data(), 4 * t.size())) << in->geterror();
                for (std::size_t p = 0; p < (std::size_t)z.width * z.height; ++p)
                    ASSERT_EQ(std::memcmp(&back[p * 4 * t.size()], &frame.pixels[p * 4 * t.size()], channels * t.size()), 0)
                        << "pixel " << p;

                // The library's own file of the same frame.
                std::vector<unsigned char> want;
                {
                    auto out = OIIO::ImageOutput::create(file);
                    OIIO::Filesystem::IOVecOutput proxy(want);
                    // The proxy has to be set before open. It sends the library's file into want,
                    // so the one on disk stays velnor's.
                    out->set_ioproxy(&proxy);
                    ASSERT_TRUE(out->open(file, s) && out->write_image(t, frame.pixels.data(), 4 * t.size()) && out->close());
                }
                // Contents and order both count here, since the lists are compared element by
                // element.
                EXPECT_EQ(other_chunks(std::vector<unsigned char>(got.begin(), got.end())), other_chunks(want));
            }
}

TEST_F(Png, ReadsEveryFilterAsTheLibraryDoes)
{
    // Each of the five row filters alone (libpng's masks), and the library's
    // own choice row by row.
    const int filters[] = {0x08, 0x10, 0x20, 0x40, 0x80, 0};
    const Size sizes[] = {{1, 1}, {3, 2}, {13, 7}, {300, 41}};
    for (const SampleType type : {SampleType::U8, SampleType::U16})
        for (const int channels : {3, 4})
            for (const int filter : filters)
                for (const Size z : sizes) {
                    SCOPED_TRACE(std::to_string(z.width) + "x" + std::to_string(z.height) + ", " +
                                 std::to_string(channels) + " channels, " + (type == SampleType::U8 ? "8" : "16") +
                                 "-bit, filters " + std::to_string(filter));
                    const std::string file = path("in.png");
                    OIIO::ImageSpec s = spec_of(z.width, z.height, channels, type);
                    // Removed rather than set to 0, so that the last entry of the list leaves the
                    // choice to the library instead of passing it an empty mask.
                    s.erase_attribute("png:filter");
                    if (filter) s.attribute("png:filter", filter);
                    s.attribute("png:compressionLevel", 6);
                    // A smooth ramp with grain, so that every filter has something to
                    // predict, and every third row noise, so that its predictors tie.
                    Image src = frame_of(z.width, z.height, type);
                    const OIIO::TypeDesc t = s.format;
                    for (int y = 0; y < z.height; ++y)
                        for (int x = 0; x < z.width; ++x)
                            for (int c = 0; c < 4; ++c) {
                                const std::size_t i = ((std::size_t)y * z.width + x) * 4 + c;
                                // These rows keep the scrambled samples of frame_of.
                                if (y % 3 == 2) continue;
                                const unsigned ramp = (unsigned)(x * 5 + y * 3 + c * 40);
                                if (type == SampleType::U8)
                                    src.pixels[i] = (std::uint8_t)(ramp + (src.pixels[i] & 7));
                                else {
                                    auto* p = reinterpret_cast<std::uint16_t*>(src.pixels.data());
                                    // The factor 257 repeats the ramp's byte in both halves of the
                                    // sample, 40 becoming 0x2828, so high and low bytes both
                                    // change along the row. The ramp passes the top of the range
                                    // and wraps, which gives the predictors sudden jumps to handle
                                    // as well.
                                    p[i] = (std::uint16_t)(ramp * 257 + (p[i] & 255));
                                }
                            }
                    {
                        // The scope destroys the writer, and the file is complete, before read_png
                        // opens it.
                        auto out = OIIO::ImageOutput::create(file);
                        ASSERT_TRUE(out->open(file, s) && out->write_image(t, src.pixels.data(), 4 * t.size()) &&
                                    out->close());
                    }
                    Image got;
                    ASSERT_TRUE(read_png(file, z.width, z.height, type, got));
                    OIIO::ImageSpec config;
                    config.attribute("oiio:UnassociatedAlpha", 1);
                    auto in = OIIO::ImageInput::open(file, &config);
                    ASSERT_TRUE(in);
                    Image want;
                    want.allocate(z.width, z.height, type);
                    ASSERT_TRUE(in->read_image(0, 0, 0, channels, t, want.pixels.data(), 4 * t.size()));
                    // The library leaves the alpha place alone when it reads three channels, while
                    // read_png has to return an opaque one. It is filled in here, at 255 or 65535,
                    // so that the whole buffers can be compared.
                    if (channels == 3)
                        for (std::size_t i = 0; i < (std::size_t)z.width * z.height; ++i) {
                            if (type == SampleType::U8)
                                want.pixels[4 * i + 3] = 255;
                            else
                                reinterpret_cast<std::uint16_t*>(want.pixels.data())[4 * i + 3] = 65535;
                        }
                    ASSERT_EQ(got.type, type);
                    EXPECT_TRUE(got.pixels == want.pixels);
                }
}

TEST_F(Png, DamagedFilesAreLeftToTheLibrary)
{
    const int w = 20, h = 9;
    const std::string file = path("damaged.png");
    FrameBytes good;
    ASSERT_TRUE(encode_png(file, spec_of(w, h, 3, SampleType::U8), frame_of(w, h, SampleType::U8), 1, good));
    // Writes the first `size` bytes and replaces whatever the file held, so each case starts from
    // the good bytes and not from the damage before it.
    auto put = [&](const FrameBytes& b, std::size_t size) {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), (long)size);
    };
    Image img;
    // The undamaged file is read first: it shows that each refusal below comes from the one thing
    // changed, not from a file that would never have been accepted.
    put(good, good.size());
    EXPECT_TRUE(read_png(file, w, h, SampleType::U8, img));
    EXPECT_FALSE(read_png(file, w + 1, h, SampleType::U8, img));  // another size than expected
    EXPECT_FALSE(read_png(file, w, h, SampleType::U16, img));     // another depth
    // The byte missing is the last of IEND's checksum, so all pixel data is still there and the
    // file has to be refused nevertheless.
    put(good, good.size() - 1);                  // cut short
    EXPECT_FALSE(read_png(file, w, h, SampleType::U8, img));
    FrameBytes flipped = good;
    // Counted from the end, IEND takes 12 bytes and the checksum of the chunk before it 4, so this
    // index falls inside that chunk's data. The length of the file and its chunk layout stay as
    // they were.
    flipped[good.size() - 30] ^= 1; // a byte of the stream: its chunk's checksum fails
    put(flipped, flipped.size());
    EXPECT_FALSE(read_png(file, w, h, SampleType::U8, img));
    std::ofstream(file, std::ios::binary) << std::string(100, 'x');
    EXPECT_FALSE(read_png(file, w, h, SampleType::U8, img));
    EXPECT_FALSE(read_png(path("missing.png"), w, h, SampleType::U8, img));
    // Grey is the library's.
    std::vector<unsigned char> grey;
    {
        auto out = OIIO::ImageOutput::create(file);
        OIIO::ImageSpec s(w, h, 1, OIIO::TypeDesc::UINT8);
        // A sound file this time, complete and with the expected size and depth; only its single
        // channel makes read_png decline it.
        std::vector<std::uint8_t> px(w * h, 7);
        ASSERT_TRUE(out->open(file, s) && out->write_image(OIIO::TypeDesc::UINT8, px.data()) && out->close());
    }
    EXPECT_FALSE(read_png(file, w, h, SampleType::U8, img));
}

TEST_F(Png, OtherLayoutsAreLeftToTheLibrary)
{
    const std::string file = path("other.png");
    FrameBytes bytes;
    // The frame stays the same for the cases that follow, and each call changes one thing from a
    // combination that encode_png accepts elsewhere in these tests: channels, depth, size or
    // level.
    const Image eight = frame_of(6, 4, SampleType::U8);
    EXPECT_FALSE(encode_png(file, spec_of(6, 4, 1, SampleType::U8), eight, 1, bytes));  // grey
    EXPECT_FALSE(encode_png(file, spec_of(6, 4, 2, SampleType::U8), eight, 1, bytes));  // grey and alpha
    EXPECT_FALSE(encode_png(file, spec_of(6, 4, 3, SampleType::U16), eight, 1, bytes)); // another depth
    EXPECT_FALSE(encode_png(file, spec_of(7, 4, 3, SampleType::U8), eight, 1, bytes));  // another size
    EXPECT_FALSE(encode_png(file, spec_of(6, 4, 3, SampleType::U8), eight, 0, bytes));  // no level
    Image floats;
    // The samples are never set, as the type of the frame alone has to be enough for the refusal.
    floats.allocate(6, 4, SampleType::Float);
    EXPECT_FALSE(encode_png(file, spec_of(6, 4, 3, SampleType::U16), floats, 1, bytes));
}

} // namespace
