// zlib's one-shot calls done by libdeflate: every stream they write is one
// zlib reads back, they read every stream zlib writes, and wherever they
// cannot finish (a destination too small, a damaged or cut stream, a level
// zlib refuses) the result and the output are zlib's own. velnor puts them
// in zlib's place for the libraries it loads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/zlib_calls.h"
#include "tests/elf_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Inputs of every kind a codec meets: nothing, one byte, runs, noise, and
// rows of half floats like an image's.
std::vector<std::pair<std::string, Bytes>> inputs()
{
    std::mt19937 rng(7);
    Bytes noise(70001), rows(245760), zeros(100000, 0);
    for (auto& b : noise) b = (unsigned char)rng();
    for (std::size_t i = 0; i < rows.size(); i += 2) {
        const unsigned h = 0x3800u + (unsigned)((i / 2) % 1920) / 4 + (unsigned)(rng() % 7);
        rows[i] = (unsigned char)h;
        rows[i + 1] = (unsigned char)(h >> 8);
    }
    return {{"empty", {}}, {"one byte", {42}}, {"zeros", zeros}, {"noise", noise}, {"half rows", rows}};
}

uLong bound(const Bytes& b) { return compressBound((uLong)b.size()); }

// The stream in packed[0, packedLen) read back whole by zlib and by ours,
// neither writing past the data.
void reads_back(const Bytes& packed, uLong packedLen, const Bytes& data)
{
    for (int reader = 0; reader < 2; ++reader) {
        Bytes back(data.size() + 1, 0xAB);
        uLong backLen = (uLong)data.size();
        const int r = reader ? velnor::zlib::uncompress(back.data(), &backLen, packed.data(), packedLen)
                             : ::uncompress(back.data(), &backLen, packed.data(), packedLen);
        ASSERT_EQ(r, Z_OK) << "reader " << reader;
        ASSERT_EQ(backLen, data.size());
        EXPECT_EQ(Bytes(back.begin(), back.begin() + (long)backLen), data) << "reader " << reader;
        EXPECT_EQ(back[data.size()], 0xAB) << "wrote past the output";
    }
}

TEST(ZlibCalls, StreamsGoBothWaysWithZlib)
{
    for (const auto& [name, data] : inputs())
        for (int level : {-1, 0, 1, 4, 9}) {
            SCOPED_TRACE(name + ", level " + std::to_string(level));
            // Ours, read by zlib and by ours.
            Bytes packed(bound(data) + 1);
            uLong packedLen = (uLong)packed.size();
            ASSERT_EQ(velnor::zlib::compress2(packed.data(), &packedLen, data.data(), data.size(), level), Z_OK);
            reads_back(packed, packedLen, data);
            // zlib's, read by ours.
            Bytes theirs(bound(data));
            uLong theirsLen = (uLong)theirs.size();
            ASSERT_EQ(::compress2(theirs.data(), &theirsLen, data.data(), data.size(), level), Z_OK);
            Bytes back(data.size());
            uLong backLen = (uLong)back.size();
            ASSERT_EQ(velnor::zlib::uncompress(back.data(), &backLen, theirs.data(), theirsLen), Z_OK);
            EXPECT_EQ(back, data);
        }
}

// The fastest level's run coder on what makes its blocks differ: runs of
// every length up to past the longest (258) and across the boundaries of
// its 32 KiB blocks and of the halves of a long input, a byte repeated
// from the start, frequencies so skewed that Huffman's codes would pass
// 15 bits, bytes so even that a block is stored, a block of one byte
// value, and halves that code very differently. zlib and libdeflate must
// read each stream back whole, within the room zlib's bound gives.
TEST(ZlibCalls, RunCoderStreamsReadBackWithZlib)
{
    std::mt19937 rng(11);
    std::vector<std::pair<std::string, Bytes>> cases;
    {
        Bytes b;
        for (int len = 1; len <= 600; ++len) b.insert(b.end(), (std::size_t)len, (unsigned char)(len * 37));
        cases.push_back({"runs of 1 to 600", b});
    }
    {
        Bytes b(3 * 32768 + 5000);
        for (auto& v : b) v = (unsigned char)(rng() % 5);
        for (std::size_t at : {32768 - 2, 65536 - 130, 49152 + 1500, 81920 - 1})
            std::fill(b.begin() + (long)at - 100, b.begin() + (long)at + 300, (unsigned char)9);
        cases.push_back({"runs across blocks and halves", b});
    }
    cases.push_back({"one value", Bytes(100000, 0x80)});
    cases.push_back({"two bytes", Bytes{7, 7}});
    {
        // Symbol k 1.7^k times as frequent as symbol 0, with no byte next
        // to its like (which would make runs): Huffman's codes for the
        // second block would be 16 bits long.
        std::vector<int> left;
        for (int k = 0; k < 19; ++k) left.push_back((int)std::pow(1.7, k));
        Bytes b;
        for (int last = -1;;) {
            int pick = -1;
            for (int k = 0; k < (int)left.size(); ++k)
                if (k != last && left[k] > 0 && (pick < 0 || left[k] > left[pick])) pick = k;
            if (pick < 0) break;
            --left[pick];
            b.push_back((unsigned char)(pick * 9));
            last = pick;
        }
        cases.push_back({"skewed", b});
    }
    {
        Bytes b(100000);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = (unsigned char)((i * 7 + (i >> 8)) & 0xff);
        cases.push_back({"even", b});
    }
    {
        Bytes b(184320);
        for (std::size_t i = 0; i < b.size() / 2; ++i) b[i] = (unsigned char)rng();
        for (std::size_t i = b.size() / 2; i < b.size(); ++i) b[i] = (unsigned char)(128 + (int)(rng() % 3) - 1);
        cases.push_back({"noise then small differences", b});
    }
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        Bytes packed(bound(data) + 16, 0xAB);
        uLong packedLen = bound(data);
        ASSERT_EQ(velnor::zlib::compress2(packed.data(), &packedLen, data.data(), data.size(), 1), Z_OK);
        for (std::size_t i = bound(data); i < packed.size(); ++i) ASSERT_EQ(packed[i], 0xAB) << "wrote past the room";
        reads_back(packed, packedLen, data);
        // Runs cost a few bits, not a byte each: a stream of one value is
        // a few hundred bytes.
        if (name == "one value") {
            EXPECT_LT(packedLen, 1000u);
        }
    }
}

TEST(ZlibCalls, FailuresAreZlibsOwn)
{
    const Bytes data = inputs()[3].second; // noise
    Bytes packed(bound(data));
    uLong packedLen = (uLong)packed.size();
    ASSERT_EQ(::compress2(packed.data(), &packedLen, data.data(), data.size(), 6), Z_OK);

    // Each case runs through zlib and through ours on copies of the same
    // buffers; result, reported length and output bytes must agree.
    struct Case {
        std::string name;
        Bytes source;
        uLong destLen;
        bool compress;
        int level;
    };
    Bytes damaged = packed;
    damaged[packedLen / 2] ^= 0x5A;
    Bytes checksum = packed;
    checksum[packedLen - 1] ^= 1;
    Bytes trailing(packed.begin(), packed.begin() + (long)packedLen);
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    const std::vector<Case> cases = {
        {"compress into too little room", data, 100, true, 1},
        {"compress into the input's size", data, (uLong)data.size(), true, 9},
        {"compress at level 10", data, bound(data), true, 10},
        {"compress at level -2", data, bound(data), true, -2},
        {"uncompress into too little room", Bytes(packed.begin(), packed.begin() + (long)packedLen), 5000, false, 0},
        {"uncompress a damaged stream", Bytes(damaged.begin(), damaged.begin() + (long)packedLen), (uLong)data.size(),
         false, 0},
        {"uncompress a wrong checksum", Bytes(checksum.begin(), checksum.begin() + (long)packedLen), (uLong)data.size(),
         false, 0},
        {"uncompress a cut stream", Bytes(packed.begin(), packed.begin() + (long)packedLen / 3), (uLong)data.size(),
         false, 0},
        {"uncompress with bytes after the stream", trailing, (uLong)data.size(), false, 0},
        {"uncompress no stream", Bytes(64, 0x11), (uLong)data.size(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes a(c.destLen + 16, 0xCD), b(c.destLen + 16, 0xCD);
        uLong la = c.destLen, lb = c.destLen;
        const int ra = c.compress ? ::compress2(a.data(), &la, c.source.data(), c.source.size(), c.level)
                                  : ::uncompress(a.data(), &la, c.source.data(), c.source.size());
        const int rb = c.compress ? velnor::zlib::compress2(b.data(), &lb, c.source.data(), c.source.size(), c.level)
                                  : velnor::zlib::uncompress(b.data(), &lb, c.source.data(), c.source.size());
        EXPECT_EQ(rb, ra);
        EXPECT_EQ(lb, la);
        if (ra != Z_OK) {
            EXPECT_EQ(b, a) << "the output of a failure differs from zlib's";
        }
    }
}

TEST(ZlibCalls, VelnorPutsThemInZlibsPlace)
{
    // The program's dynamic symbol table holds them, so the libraries it
    // loads bind to them before zlib.
    const ElfFile velnor(VELNOR_PATH);
    ASSERT_TRUE(velnor.valid());
    const std::vector<std::string> names = velnor.exported_symbols();
    for (const char* f : {"compress2", "compress", "uncompress"})
        EXPECT_NE(std::find(names.begin(), names.end(), f), names.end()) << f;
}

} // namespace
