// velnor's output files hold every byte written to them, whichever way the
// bytes go: a megabyte and more goes past the page cache in whole blocks
// where the file system takes that, the rest of a write, and writes at
// positions off a block boundary, through it. A TIFF file that its library
// wrote is complete when its directory lists all of its data within it.
// OpenEXR's thread pool is used by the runs whose OpenEXR files have
// blocks of scanlines to code.
#include <fstream>
#include <iterator>
#include <random>

#include "app/files.h"
#include "app/media.h"
#include "app/tiff_layout.h"
#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

TEST_F(App, OutputFilesHoldEveryByteWrittenWhicheverWayTheyGo)
{
    constexpr std::size_t MiB = std::size_t(1) << 20;
    std::vector<char> source(5 * MiB);
    std::mt19937 rng(7);
    for (char& c : source) c = (char)(rng() & 0xff);
    struct Part {
        std::size_t from, size;
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {"below a megabyte", {{0, 1000}}},
        {"whole blocks", {{0, 2 * MiB}}},
        {"a last part of a block, from an odd address", {{1, MiB + 3295}}},
        {"a position off a block boundary", {{0, 7}, {7, 3 * MiB}}},
        {"large, small, large", {{0, MiB}, {MiB, 100}, {MiB + 100, MiB + 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path("out.bin");
        std::string want;
        {
            velnor::OutputFile file(name, true);
            for (const Part& p : c.parts) {
                file.write(source.data() + p.from, p.size);
                want.append(source.data() + p.from, p.size);
            }
            EXPECT_EQ(file.size(), (std::int64_t)want.size());
            file.commit();
        }
        std::ifstream in(name, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

TEST_F(App, TiffFilesAreCompleteWhenTheirDirectoryListsDataWithinThem)
{
    auto slurp_bytes = [](const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto put = [](const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary).write(bytes.data(), (long)bytes.size());
    };
    // Files the image library writes: strips, without and with LZW, and tiles.
    struct Written {
        const char* name;
        const char* compression;
        int tile;
    };
    for (const Written w : {Written{"strips", "none", 0}, Written{"lzw", "lzw", 0}, Written{"tiles", "none", 16}}) {
        SCOPED_TRACE(w.name);
        const std::string file = path(std::string(w.name) + ".tif");
        auto out = OIIO::ImageOutput::create(file);
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(64, 48, 3, OIIO::TypeDesc::UINT16);
        spec.attribute("compression", w.compression);
        spec.attribute("tiff:RowsPerStrip", 8);
        if (w.tile) spec.tile_width = spec.tile_height = w.tile;
        std::vector<std::uint16_t> px(64 * 48 * 3);
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = (std::uint16_t)(i * 2654435761u >> 16);
        ASSERT_TRUE(out->open(file, spec) && out->write_image(OIIO::TypeDesc::UINT16, px.data()) && out->close());
        EXPECT_EQ(velnor::tiff_data_within(file), 1);
        // Cut short by a byte, and by half.
        const std::string whole = slurp_bytes(file);
        put(file, whole.substr(0, whole.size() - 1));
        EXPECT_EQ(velnor::tiff_data_within(file), 0);
        put(file, whole.substr(0, whole.size() / 2));
        EXPECT_EQ(velnor::tiff_data_within(file), 0);
    }

    // A big-endian file made here: two strips, their offsets as LONG values
    // beside the directory and their byte counts as SHORT values inside its
    // entry; then the second strip cut short with the directory kept.
    auto be16 = [](unsigned v) { return std::string{(char)(v >> 8), (char)v}; };
    auto be32 = [&](unsigned v) { return be16(v >> 16) + be16(v & 0xffff); };
    auto entry = [&](unsigned tag, unsigned type, unsigned count, const std::string& value) {
        return be16(tag) + be16(type) + be32(count) + value;
    };
    auto made = [&](unsigned secondBytes) {
        std::string f = "MM" + be16(42) + be32(8);
        f += be16(2) + entry(273, 4, 2, be32(38)) + entry(279, 3, 2, be16(100) + be16(secondBytes)) + be32(0);
        f += be32(46) + be32(146); // at 38: the strips at 46 and 146
        return f + std::string(200, 'x');
    };
    const std::string file = path("made.tif");
    put(file, made(100));
    EXPECT_EQ(velnor::tiff_data_within(file), 1);
    put(file, made(101));
    EXPECT_EQ(velnor::tiff_data_within(file), 0);

    // No classic TIFF file: left to a decoding.
    put(file, "MM" + be16(43) + be32(8) + std::string(64, '\0'));
    EXPECT_EQ(velnor::tiff_data_within(file), -1);
    put(file, "\x89PNG\r\n\x1a\n" + std::string(64, '\0'));
    EXPECT_EQ(velnor::tiff_data_within(file), -1);
    EXPECT_EQ(velnor::tiff_data_within(path("missing.tif")), -1);
}

TEST_F(App, OpenExrThreadPoolIsLeftOutWhereEveryFileCopiesItsScanlines)
{
    std::vector<float> v(8 * 4 * 3, 0.5f);
    for (const char* c : {"none", "rle", "zip", "piz"}) {
        auto out = OIIO::ImageOutput::create("exr");
        OIIO::ImageSpec spec(8, 4, 3, OIIO::TypeDesc::HALF);
        spec.attribute("compression", c);
        const std::string name = path(std::string(c) + ".exr");
        ASSERT_TRUE(out->open(name, spec) && out->write_image(OIIO::TypeDesc::FLOAT, v.data()) && out->close());
    }
    write_pixels(path("photo.png"), 8, 4, 3, OIIO::TypeDesc::UINT8, v);
    auto info = [&](const std::string& file) {
        return velnor::open_source(path(file), velnor::ReadOptions())->info();
    };
    struct Case {
        const char* input;
        const char* mask; // "": none
        const char* output; // "": a movie or a stream
        const char* compression;
        bool pays;
    };
    const Case cases[] = {
        {"none.exr", "", "out.0001.exr", "", false},
        {"rle.exr", "", "out.0001.exr", "", false},
        {"rle.exr", "none.exr", "out.0001.exr", "none", false},
        {"none.exr", "", "out.0001.dpx", "", false},
        {"none.exr", "", "", "", false},
        {"zip.exr", "", "out.0001.exr", "", true},
        {"piz.exr", "", "out.0001.exr", "none", true},
        {"none.exr", "", "out.0001.exr", "piz", true},
        {"none.exr", "zip.exr", "out.0001.exr", "", true},
        {"photo.png", "", "out.0001.exr", "", true}, // written with PIZ
        {"photo.png", "", "out.0001.exr", "none", false},
        {"photo.png", "", "out.0001.dpx", "", true}, // no OpenEXR file: left as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.mask + " -> " + c.output + " " + c.compression);
        const velnor::ClipInfo input = info(c.input);
        velnor::ClipInfo mask;
        if (*c.mask) mask = info(c.mask);
        velnor::EncodeOptions encode;
        encode.compression = c.compression;
        EXPECT_EQ(velnor::exr_thread_pool_pays({&input, *c.mask ? &mask : nullptr}, *c.output ? path(c.output) : "",
                                               encode),
                  c.pays);
    }
}

} // namespace
