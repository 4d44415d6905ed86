// DPX files of 10-bit RGB read and written by velnor's own code: every
// 10-bit and 16-bit value in both byte orders gives what the image library
// reads and the very bytes it writes, header included; files of other
// layouts, and cut ones, are left to the library.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "app/dpx.h"
#include "tests/app_fixture.h"

using namespace velnor;

namespace {

class Dpx : public vn_app_test::App {
protected:
    // RGB 16-bit samples of a width x height frame: every value from `first`
    // on, step `step`, wrapping at 65536.
    static std::vector<std::uint16_t> ramp(int width, int height, std::uint32_t first, std::uint32_t step)
    {
        std::vector<std::uint16_t> v((std::size_t)width * height * 3);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = (std::uint16_t)((first + step * i) & 0xffff);
        return v;
    }

    static OIIO::ImageSpec spec10(int width, int height, const char* endian)
    {
        OIIO::ImageSpec s(width, height, 3, OIIO::TypeDesc::UINT16);
        s.attribute("oiio:BitsPerSample", 10);
        s.attribute("oiio:Endian", endian);
        return s;
    }

    // The file the library writes, on disk and as bytes.
    static std::vector<unsigned char> library_file(const std::string& file, const OIIO::ImageSpec& s,
                                                   const std::vector<std::uint16_t>& rgb)
    {
        auto out = OIIO::ImageOutput::create(file);
        std::vector<unsigned char> bytes;
        OIIO::Filesystem::IOVecOutput proxy(bytes);
        out->set_ioproxy(&proxy);
        EXPECT_TRUE(out->open(file, s) && out->write_image(OIIO::TypeDesc::UINT16, rgb.data()) && out->close())
            << out->geterror();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (long)bytes.size());
        return bytes;
    }

    static Image frame_of(int width, int height, const std::vector<std::uint16_t>& rgb)
    {
        Image img;
        img.allocate(width, height, SampleType::U16);
        auto* p = reinterpret_cast<std::uint16_t*>(img.pixels.data());
        for (std::size_t i = 0; i < (std::size_t)width * height; ++i) {
            p[4 * i] = rgb[3 * i];
            p[4 * i + 1] = rgb[3 * i + 1];
            p[4 * i + 2] = rgb[3 * i + 2];
            p[4 * i + 3] = (std::uint16_t)(i * 7919);
        }
        return img;
    }
};

struct Size {
    int width, height;
};
// One pixel, fewer and more than a vector step, odd, enough pixels for
// every 10-bit value in every channel, and rows of several bands (the
// pixels are unpacked and packed about 256 KiB of the file at a time).
const Size kSizes[] = {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {13, 7}, {1921, 12}, {4100, 37}};

TEST_F(Dpx, ReadsEveryTenBitValueAsTheLibraryDoes)
{
    for (const char* endian : {"big", "little"})
        for (const Size z : kSizes) {
            SCOPED_TRACE(std::string(endian) + " " + std::to_string(z.width) + "x" + std::to_string(z.height));
            const std::string file = path("in.dpx");
            // Steps of 64 (plus one, so the low bits vary too) reach every
            // 10-bit value in each channel of the largest frame.
            // Little-endian files also say their rows run bottom to top, which
            // the library reports but does not apply.
            OIIO::ImageSpec s = spec10(z.width, z.height, endian);
            if (std::strcmp(endian, "little") == 0) s.attribute("Orientation", 4);
            library_file(file, s, ramp(z.width, z.height, 12345, 65));
            auto in = OIIO::ImageInput::open(file);
            ASSERT_TRUE(in);
            std::vector<std::uint16_t> want((std::size_t)z.width * z.height * 4);
            ASSERT_TRUE(in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT16, want.data(), 8));
            for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 65535;
            Image got;
            ASSERT_TRUE(read_dpx_rgb10(file, z.width, z.height, got));
            ASSERT_EQ(got.type, SampleType::U16);
            ASSERT_EQ(got.pixels.size(), want.size() * 2);
            EXPECT_EQ(std::memcmp(got.pixels.data(), want.data(), got.pixels.size()), 0);
        }
}

TEST_F(Dpx, WritesTheLibrarysBytes)
{
    // Every 16-bit value in each channel (the top ten bits are kept), the
    // frame's metadata and windows as velnor carries them.
    for (const char* endian : {"big", "little"})
        for (const Size z : kSizes) {
            SCOPED_TRACE(std::string(endian) + " " + std::to_string(z.width) + "x" + std::to_string(z.height));
            OIIO::ImageSpec s = spec10(z.width, z.height, endian);
            // Big-endian files with windows as velnor carries them from an
            // input, little-endian ones with the frame's own.
            if (std::strcmp(endian, "big") == 0) {
                s.x = 3;
                s.y = 4;
                s.full_width = z.width + 10;
                s.full_height = z.height + 6;
            }
            s.attribute("dpx:Transfer", "Printing density");
            s.attribute("dpx:FrameRate", 24.0f);
            s.attribute("DateTime", "2026:12:17 10:11:12");
            const unsigned tc[2] = {0x01020304u, 0};
            s.attribute("smpte:TimeCode", OIIO::TypeTimeCode, tc);
            const std::vector<std::uint16_t> rgb = ramp(z.width, z.height, 777, 3);
            const std::string file = path("out.dpx");
            const std::vector<unsigned char> want = library_file(file, s, rgb);
            FrameBytes got;
            ASSERT_TRUE(encode_dpx_rgb10(file, s, frame_of(z.width, z.height, rgb), got));
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
        }
}

TEST_F(Dpx, OtherLayoutsAndCutFilesAreLeftToTheLibrary)
{
    const int w = 6, h = 4;
    const std::vector<std::uint16_t> rgb = ramp(w, h, 100, 4099);
    struct Case {
        const char* name;
        void (*change)(OIIO::ImageSpec&);
    };
    const Case cases[] = {
        {"16-bit", [](OIIO::ImageSpec& s) { s.attribute("oiio:BitsPerSample", 16); }},
        {"12-bit", [](OIIO::ImageSpec& s) { s.attribute("oiio:BitsPerSample", 12); }},
        {"method B", [](OIIO::ImageSpec& s) { s.attribute("dpx:Packing", "Filled, method B"); }},
        {"packed", [](OIIO::ImageSpec& s) { s.attribute("dpx:Packing", "Packed"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OIIO::ImageSpec s = spec10(w, h, "big");
        c.change(s);
        const std::string file = path("other.dpx");
        library_file(file, s, rgb);
        Image img;
        EXPECT_FALSE(read_dpx_rgb10(file, w, h, img));
        FrameBytes bytes;
        EXPECT_FALSE(encode_dpx_rgb10(file, s, frame_of(w, h, rgb), bytes));
    }

    // A good file read with the wrong size, cut short by one byte, and a
    // file that is no DPX.
    const std::string file = path("cut.dpx");
    const std::vector<unsigned char> whole = library_file(file, spec10(w, h, "little"), rgb);
    Image img;
    EXPECT_TRUE(read_dpx_rgb10(file, w, h, img));
    EXPECT_FALSE(read_dpx_rgb10(file, w + 1, h, img));
    EXPECT_FALSE(read_dpx_rgb10(file, w, h - 1, img));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), (long)whole.size() - 1);
    EXPECT_FALSE(read_dpx_rgb10(file, w, h, img));
    std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
    EXPECT_FALSE(read_dpx_rgb10(file, w, h, img));
    EXPECT_FALSE(read_dpx_rgb10(path("missing.dpx"), w, h, img));

    // A frame of another size than its description, and one of floats.
    FrameBytes bytes;
    EXPECT_FALSE(encode_dpx_rgb10(file, spec10(w, h, "big"), frame_of(w + 1, h, ramp(w + 1, h, 0, 1)), bytes));
    Image floats;
    floats.allocate(w, h, SampleType::Float);
    EXPECT_FALSE(encode_dpx_rgb10(file, spec10(w, h, "big"), floats, bytes));
}

// velnor's own reading and writing of such files end to end, a band of
// rows at a time between the file and the host's frames: with nothing
// denoised every 10-bit value comes back, at 32 bpc (the default for
// 16-bit files) and 16 bpc, in frames of several bands.
TEST_F(Dpx, SequencesPassThroughVelnorUnchanged)
{
    const int w = 4100, h = 37;
    for (int f = 0; f < 2; ++f)
        library_file(path("in." + std::to_string(f) + ".dpx"), spec10(w, h, "big"), ramp(w, h, 4099 * f, 67));
    for (const char* depth : {"32", "16"}) {
        SCOPED_TRACE(std::string(depth) + " bpc");
        const vn_app_test::Result r = velnor({"denoise", path("in.%d.dpx"), "-o", path(std::string("out") + depth + ".%d.dpx"),
                                 "--set", "Noise Reduction=0", "--depth", depth, "--overwrite", "--quiet"});
        ASSERT_EQ(r.status, 0) << describe(r);
        for (int f = 0; f < 2; ++f) {
            auto a = OIIO::ImageInput::open(path("in." + std::to_string(f) + ".dpx"));
            auto b = OIIO::ImageInput::open(path(std::string("out") + depth + "." + std::to_string(f) + ".dpx"));
            ASSERT_TRUE(a && b);
            EXPECT_EQ(b->spec().get_int_attribute("oiio:BitsPerSample"), 10);
            std::vector<std::uint16_t> va((std::size_t)w * h * 3), vb(va.size());
            ASSERT_TRUE(a->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT16, va.data()));
            ASSERT_TRUE(b->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT16, vb.data()));
            EXPECT_EQ(va, vb) << "frame " << f;
        }
    }
}

} // namespace
