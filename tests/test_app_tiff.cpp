// velnor's LZW TIFF files: the image library reads back every pixel, and
// every field but where the strips lie is the library's own file's.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/tiff_lzw.h"
#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

// Every field of the file as the library reads it, one per line, but the
// strips' places and lengths, which the library does not report.
std::string fields_of(const std::string& name)
{
    auto in = OIIO::ImageInput::open(name);
    if (!in) return "cannot open " + name;
    const OIIO::ImageSpec& s = in->spec();
    std::string text = std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                       std::to_string(s.nchannels) + " " + s.format.c_str() + " tile " +
                       std::to_string(s.tile_width) + "\n";
    for (const OIIO::ParamValue& p : s.extra_attribs)
        text += p.name().string() + "=" + s.metadata_val(p, true) + "\n";
    return text;
}

TEST_F(App, LzwTiffFilesReadBackWithTheLibrarysFields)
{
    struct Case {
        const char* name;
        int width, height, channels;
        OIIO::TypeDesc type;
        int content; // 0 noise, 1 flat with a ramp (long strings), 2 steps of 8
        int predictor; // 0: the library's choice
    };
    const Case cases[] = {
        {"one pixel", 1, 1, 3, OIIO::TypeDesc::UINT16, 0, 0},
        {"16-bit RGB noise, a partial strip", 301, 70, 3, OIIO::TypeDesc::UINT16, 0, 0},
        {"16-bit RGBA ramp", 997, 33, 4, OIIO::TypeDesc::UINT16, 1, 0},
        {"8-bit RGB steps", 640, 96, 3, OIIO::TypeDesc::UINT8, 2, 0},
        {"8-bit RGBA noise", 123, 45, 4, OIIO::TypeDesc::UINT8, 0, 0},
        {"16-bit RGB ramp without a predictor", 500, 40, 3, OIIO::TypeDesc::UINT16, 1, 1},
        {"a full size beyond the image", 64, 40, 3, OIIO::TypeDesc::UINT16, 0, -1},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int bytes = (int)c.type.size();
        std::vector<std::uint8_t> rgba((std::size_t)c.width * c.height * 4 * bytes);
        for (std::size_t i = 0; i < rgba.size() / bytes; ++i) {
            const std::size_t x = i / 4 % c.width, y = i / 4 / c.width;
            const unsigned v = c.content == 0 ? (unsigned)rng() : c.content == 1 ? (unsigned)(x * 13 + y) : (unsigned)(x / 8 * 8);
            if (bytes == 2)
                reinterpret_cast<std::uint16_t*>(rgba.data())[i] = (std::uint16_t)v;
            else
                rgba[i] = (std::uint8_t)v;
        }
        OIIO::ImageSpec desc(c.width, c.height, c.channels, c.type);
        if (c.channels == 4) desc.alpha_channel = 3;
        desc.attribute("compression", "lzw");
        desc.attribute("Artist", "Camera B");
        desc.attribute("DocumentName", "sq010_sh0040");
        desc.attribute("DateTime", "2026:12:24 10:00:00"); // not the clock's, which may tick between the files
        // A block the directory points to elsewhere in the file.
        const std::vector<unsigned char> icc(300, 0x5A);
        desc.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, (int)icc.size()), icc.data());
        if (c.predictor > 0) desc.attribute("tiff:Predictor", c.predictor);
        if (c.predictor < 0) {
            desc.full_width = 80;
            desc.full_height = 60;
        }
        // Pixels as the file holds them: RGB drops alpha.
        std::vector<std::uint8_t> samples;
        for (std::size_t p = 0; p < (std::size_t)c.width * c.height; ++p)
            samples.insert(samples.end(), rgba.begin() + (long)(p * 4 * bytes),
                           rgba.begin() + (long)(p * 4 * bytes + c.channels * bytes));

        const std::string theirs = path("theirs.tif"), ours = path("ours.tif");
        auto out = OIIO::ImageOutput::create(theirs);
        ASSERT_TRUE(out->open(theirs, desc) && out->write_image(c.type, samples.data()) && out->close());
        velnor::FrameBytes file;
        auto rows = [&](int y, int n, std::uint8_t* dst, std::size_t rowBytes) {
            for (int r = 0; r < n; ++r)
                std::memcpy(dst + r * rowBytes, rgba.data() + (std::size_t)(y + r) * c.width * 4 * bytes,
                            (std::size_t)c.width * 4 * bytes);
        };
        ASSERT_TRUE(velnor::encode_tiff_lzw(ours, desc, c.width, c.height, rows, file));
        std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), (long)file.size());

        EXPECT_EQ(fields_of(ours), fields_of(theirs));
        auto in = OIIO::ImageInput::open(ours);
        ASSERT_TRUE(in);
        std::vector<std::uint8_t> back(samples.size());
        ASSERT_TRUE(in->read_image(0, 0, 0, c.channels, c.type, back.data())) << in->geterror();
        EXPECT_TRUE(in->geterror().empty()) << in->geterror();
        EXPECT_TRUE(back == samples);
    }
}

// TIFF's LZW decoding, strictly as its description has it: codes most
// significant bit first, the width one bit more once the table holds
// 2^width - 1 strings, every code within the table or the next one, a
// clear code before the table would need 13 bits, and the end code where
// the data ends. False for any stream that breaks a rule.
bool strict_lzw_decode(const std::vector<std::uint8_t>& code, std::vector<std::uint8_t>& out)
{
    std::vector<std::vector<std::uint8_t>> table;
    std::size_t bit = 0;
    int width = 9, previous = -1;
    auto reset = [&]() {
        table.assign(258, {});
        for (int i = 0; i < 256; ++i) table[i] = {(std::uint8_t)i};
        width = 9;
        previous = -1;
    };
    reset();
    bool cleared = false;
    for (;;) {
        if (bit + width > code.size() * 8) return false; // no end code
        int c = 0;
        for (int i = 0; i < width; ++i, ++bit) c = c << 1 | (code[bit / 8] >> (7 - bit % 8) & 1);
        if (!cleared && c != 256) return false; // a strip starts with a clear code
        cleared = true;
        if (c == 257) return code.size() * 8 - bit < 8; // nothing after the end but the last byte's rest
        if (c == 256) {
            reset();
            continue;
        }
        if (previous < 0) {
            if (c > 255) return false;
            out.push_back((std::uint8_t)c);
            previous = c;
            continue;
        }
        if (c > (int)table.size() || table.size() >= 4096) return false;
        std::vector<std::uint8_t> added = table[previous];
        added.push_back(c < (int)table.size() ? table[c][0] : table[previous][0]);
        table.push_back(added);
        // Writers clear before the table passes 4093 strings, so that a
        // reader one string behind never needs 13 bits.
        if (table.size() > 4093) return false;
        out.insert(out.end(), table[c].begin(), table[c].end());
        previous = c;
        if (table.size() + 1 >= (1u << width) && width < 12) ++width;
    }
}

// Strips of noise (about one code per byte) whose last code falls on each
// side of every change of the code width and of the full table, where the
// end code's width depends on the string the reader adds last; and some of
// long strings.
TEST(TiffLzw, StripsEndingAroundEveryWidthChangeDecodeStrictly)
{
    std::mt19937 rng(9);
    std::vector<std::vector<std::uint8_t>> inputs;
    for (int boundary : {511 - 258, 1023 - 258, 2047 - 258, 4094 - 258})
        for (int n = boundary - 12; n <= boundary + 12; ++n) {
            std::vector<std::uint8_t> b((std::size_t)n);
            for (auto& v : b) v = (std::uint8_t)rng();
            inputs.push_back(b);
        }
    std::vector<std::uint8_t> noise(20000), steps(50000), one(7);
    for (auto& v : noise) v = (std::uint8_t)rng();
    for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = (std::uint8_t)(i / 100 + i % 3);
    inputs.insert(inputs.end(), {noise, steps, one, {}});
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.size());
        std::vector<std::uint8_t> code(velnor::lzw_bound(in.size()));
        code.resize(velnor::lzw_encode(in.data(), in.size(), code.data()));
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(strict_lzw_decode(code, back));
        ASSERT_TRUE(back == in);
    }
}

TEST_F(App, LzwTiffIsLeftToTheLibraryForOtherLayouts)
{
    auto rows = [](int, int, std::uint8_t*, std::size_t) {};
    velnor::FrameBytes file;
    struct Case {
        const char* name;
        OIIO::ImageSpec desc;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, int channels, OIIO::TypeDesc type, const char* compression, int tile) {
        OIIO::ImageSpec s(16, 16, channels, type);
        s.attribute("compression", compression);
        if (tile) s.tile_width = s.tile_height = tile;
        cases.push_back({name, s});
    };
    add("grey", 1, OIIO::TypeDesc::UINT16, "lzw", 0);
    add("floats", 3, OIIO::TypeDesc::FLOAT, "lzw", 0);
    add("ZIP", 3, OIIO::TypeDesc::UINT16, "zip", 0);
    add("tiles", 3, OIIO::TypeDesc::UINT16, "lzw", 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(velnor::encode_tiff_lzw(path("x.tif"), c.desc, 16, 16, rows, file));
        EXPECT_TRUE(file.empty());
    }
}

} // namespace
