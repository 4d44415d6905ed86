// Instruction-set dispatch and the vectorised CPU code: the level decision,
// VN_CPU_ISA in a fresh process, and byte-for-byte agreement with the plain
// kernels of every vectorised handler, both row helpers, the block fast path
// and a whole render, at the 128-bit, the AVX2 and the AVX-512 level (a
// level the processor lacks is skipped, and the run says so).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backends/cpu/isa.h"
#include "engine/context.h"
#include "engine/engine.h"
#include "engine/host_kernels.h"
#include "kernel_runner.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

// The vector levels this processor can run. The levels it lacks are named
// once, so that a run on an older processor says what it did not compare.
std::vector<std::int32_t> vector_levels()
{
    static const bool said = [] {
        for (std::int32_t l = isa_supported_level() + 1; l <= VN_ISA_AVX512; ++l)
            std::printf("note: the %s level is not compared here: this processor lacks it\n", isa_level_name(l));
        return true;
    }();
    (void)said;
    std::vector<std::int32_t> v;
    for (std::int32_t l = VN_ISA_SSE; l <= isa_supported_level(); ++l) v.push_back(l);
    return v;
}

const char* level_name(std::int32_t l) { return isa_level_name(l); }

// Byte comparison with the first differing float reported.
::testing::AssertionResult same_floats(const std::vector<float>& want, const std::vector<float>& got)
{
    if (want.size() != got.size()) return ::testing::AssertionFailure() << "sizes differ";
    if (std::memcmp(want.data(), got.data(), want.size() * sizeof(float)) == 0)
        return ::testing::AssertionSuccess();
    for (size_t i = 0; i < want.size(); ++i)
        if (std::memcmp(&want[i], &got[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "first difference at float " << i << ": want " << want[i] << ", got " << got[i];
    return ::testing::AssertionFailure();
}

std::vector<float> random_floats(size_t n, std::uint64_t seed, float lo = -1.0f, float hi = 1.0f)
{
    TestRng rng(seed);
    std::vector<float> v(n);
    for (float& f : v) f = rng.uniform(lo, hi);
    return v;
}

// Runs a handler over the grid rectangle [x0, x1) x [y0, y1).
void run_handler(KernelHandler h, std::vector<std::vector<float>*> bufs, const VNKP& kp, int x0, int x1, int y0,
                 int y1)
{
    void* b[8] = {};
    for (size_t i = 0; i < bufs.size(); ++i) b[i] = bufs[i]->data();
    h(y0, y1, x0, x1, b, &kp);
}

// The rectangles a launch may hand a handler: the whole grid, and inner
// ones that start at odd columns and rows and end short of the grid.
std::vector<std::array<int, 4>> rectangles(int gw, int gh)
{
    std::vector<std::array<int, 4>> r = {{0, gw, 0, gh}};
    if (gw > 4 && gh > 2) r.push_back({3, gw - 1, 1, gh - 1});
    if (gw > 20) r.push_back({1, 18, 0, gh});
    return r;
}

// ---------------------------------------------------------------------------
// Level decision and VN_CPU_ISA
// ---------------------------------------------------------------------------

TEST(IsaLevel, DecisionFromProcessorAndEnvironment)
{
    IsaProbe avx2;
    avx2.maxLeaf = 13;
    avx2.leaf1Ecx = (1u << 27) | (1u << 28);
    avx2.xcr0 = 7;
    avx2.leaf7Ebx = 1u << 5;
    auto with = [&](auto change) {
        IsaProbe p = avx2;
        change(p);
        return p;
    };
    const unsigned f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
    const IsaProbe avx512 = with([&](IsaProbe& p) {
        p.xcr0 = 0xE7;
        p.leaf7Ebx |= f | dq | bw | vl;
    });
    auto with512 = [&](auto change) {
        IsaProbe p = avx512;
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        IsaProbe probe;
        const char* env;
        std::int32_t want;
    } cases[] = {
        {"all AVX2 bits", avx2, "", VN_ISA_AVX2},
        {"highest leaf 0", with([](IsaProbe& p) { p.maxLeaf = 0; }), "", VN_ISA_SSE},
        {"no OSXSAVE", with([](IsaProbe& p) { p.leaf1Ecx &= ~(1u << 27); }), "", VN_ISA_SSE},
        {"no AVX", with([](IsaProbe& p) { p.leaf1Ecx &= ~(1u << 28); }), "", VN_ISA_SSE},
        {"YMM state not saved", with([](IsaProbe& p) { p.xcr0 = 3; }), "", VN_ISA_SSE},
        {"XMM state not saved", with([](IsaProbe& p) { p.xcr0 = 4; }), "", VN_ISA_SSE},
        {"no leaf 7", with([](IsaProbe& p) { p.maxLeaf = 6; }), "", VN_ISA_SSE},
        {"no AVX2 bit", with([](IsaProbe& p) { p.leaf7Ebx = ~(1u << 5); }), "", VN_ISA_SSE},
        {"kernels", avx2, "kernels", VN_ISA_SCALAR},
        {"vec128 on AVX2", avx2, "vec128", VN_ISA_SSE},
        {"vec128 without AVX2", with([](IsaProbe& p) { p.leaf7Ebx = 0; }), "vec128", VN_ISA_SSE},
        {"AVX2 never raises", with([](IsaProbe& p) { p.leaf7Ebx = 0; }), "AVX2", VN_ISA_SSE},
        {"unknown value keeps", avx2, "avx512", VN_ISA_AVX2},
        {"kernels without AVX", with([](IsaProbe& p) { p.leaf1Ecx = 0; }), "kernels", VN_ISA_SCALAR},
        {"all AVX-512 bits", avx512, "", VN_ISA_AVX512},
        {"no AVX-512 F", with512([&](IsaProbe& p) { p.leaf7Ebx &= ~f; }), "", VN_ISA_AVX2},
        {"no AVX-512 DQ", with512([&](IsaProbe& p) { p.leaf7Ebx &= ~dq; }), "", VN_ISA_AVX2},
        {"no AVX-512 BW", with512([&](IsaProbe& p) { p.leaf7Ebx &= ~bw; }), "", VN_ISA_AVX2},
        {"no AVX-512 VL", with512([&](IsaProbe& p) { p.leaf7Ebx &= ~vl; }), "", VN_ISA_AVX2},
        {"opmask state not saved", with512([](IsaProbe& p) { p.xcr0 = 0xC7; }), "", VN_ISA_AVX2},
        {"upper ZMM state not saved", with512([](IsaProbe& p) { p.xcr0 = 0x67; }), "", VN_ISA_AVX2},
        {"AVX-512 without AVX2", with512([](IsaProbe& p) { p.leaf7Ebx &= ~(1u << 5); }), "", VN_ISA_SSE},
        {"vec256 on AVX-512", avx512, "vec256", VN_ISA_AVX2},
        {"vec128 on AVX-512", avx512, "vec128", VN_ISA_SSE},
        {"kernels on AVX-512", avx512, "kernels", VN_ISA_SCALAR},
        {"vec512 keeps AVX-512", avx512, "vec512", VN_ISA_AVX512},
        {"vec512 never raises", avx2, "vec512", VN_ISA_AVX2},
        {"vec256 never raises", with([](IsaProbe& p) { p.leaf7Ebx = 0; }), "vec256", VN_ISA_SSE},
    };
    for (const Case& c : cases) EXPECT_EQ(isa_decide_level(c.probe, c.env), c.want) << c.name;
}

TEST(IsaLevel, LevelZeroOffersNothing)
{
    EXPECT_EQ(vector_handler_at(VN_ISA_SCALAR, VN_K_DOWN2), nullptr);
    std::vector<float> planes(64);
    std::uint8_t row[64] = {};
    EXPECT_EQ(simd_input_row_at(VN_ISA_SCALAR, 1, row, 0, planes.data(), 16, 16, false), 0);
    BlockFastRequest r{};
    EXPECT_FALSE(block_fast_path_at(VN_ISA_SCALAR, nullptr, r));
}

TEST(IsaLevel, TablesHoldTheVectorisedKernelsOnly)
{
    // Ids with a vectorised body; the rest always run the plain handler.
    const int listed[] = {VN_K_DOWN2, VN_K_SUBDOWN, VN_K_UPADD, VN_K_CAND,  VN_K_SPEC,  VN_K_BOXBLUR, VN_K_ME,
                          VN_K_MESUB, VN_K_WARP,    VN_K_TLUMA, VN_K_TDIFF, VN_K_TINIT, VN_K_TACC,    VN_K_TFIN};
    for (std::int32_t level : vector_levels()) {
        for (int id = -1; id <= VN_KERNEL_COUNT; ++id) {
            bool want = false;
            for (int l : listed) want |= id == l;
            EXPECT_EQ(vector_handler_at(level, id) != nullptr, want) << level_name(level) << " id " << id;
        }
    }
}

// ---------------------------------------------------------------------------
// A fresh process per VN_CPU_ISA value: the child part runs before main
// when VN_TEST_ISA_CHILD names an output file, writes the level name and
// the output bytes of a few whole renders there, and exits.
// ---------------------------------------------------------------------------

// Noisy content of an odd size with a smooth part, edges and texture.
std::vector<std::uint16_t> test_frame16(int w, int h, std::uint64_t seed, int dx = 0, int dy = 0)
{
    TestRng rng(seed);
    std::vector<std::uint16_t> px((size_t)w * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint16_t* p = &px[((size_t)y * w + x) * 4];
            p[0] = 32768;
            for (int c = 0; c < 3; ++c) {
                const int u = x + dx + 64, t = y + dy + 64;
                float v = 0.4f + 0.3f * std::sin(0.05f * u + c) * std::cos(0.07f * t);
                if ((u / 23 + t / 17) % 3 == 0) v += 0.2f;
                v += rng.uniform(-0.08f, 0.08f);
                p[1 + c] = (std::uint16_t)(std::fmin(std::fmax(v, 0.0f), 1.0f) * 32768.0f + 0.5f);
            }
        }
    }
    return px;
}

struct RenderCase {
    const char* name;
    int width, height, format, quality, passes;
    bool single;
    float csa, texture, usm;
    int neighbours;
    bool robust; // "Noise Estimate" is "Robust"
};

const RenderCase kRenderCases[] = {
    {"balanced multichannel 8-bit", 203, 117, VN_FRAME_ARGB8, 1, 1, false, 0.0f, 0.0f, 0.0f, 0, false},
    {"best single channel float, passes 2", 150, 131, VN_FRAME_ARGB32F, 2, 2, true, 0.5f, 0.2f, 0.0f, 0, false},
    {"fast multichannel 16-bit, passes 3, unsharp mask", 161, 140, VN_FRAME_ARGB16, 0, 3, false, 1.0f, 0.0f, 50.0f, 0,
     false},
    {"balanced 8-bit, temporal 2", 130, 97, VN_FRAME_ARGB8, 1, 1, false, 0.0f, 0.0f, 0.0f, 2, false},
    {"balanced single channel float, temporal 4", 121, 100, VN_FRAME_ARGB32F, 1, 1, true, 0.3f, 0.0f, 0.0f, 4, false},
    {"robust estimate, multichannel 16-bit, passes 3", 197, 133, VN_FRAME_ARGB16, 1, 3, false, 0.0f, 0.0f, 0.0f, 0,
     true},
    {"robust estimate, single channel 8-bit", 143, 118, VN_FRAME_ARGB8, 1, 2, true, 0.0f, 0.0f, 0.0f, 0, true},
};

// The output bytes of one render case.
std::vector<unsigned char> render_bytes(const RenderCase& rc, bool scalarOnly)
{
    const int w = rc.width, h = rc.height;
    const int bpc = rc.format == VN_FRAME_ARGB8 ? 1 : rc.format == VN_FRAME_ARGB16 ? 2 : 4;
    // The frame and its neighbours, the scene moving by (2, 1) per frame.
    std::vector<std::vector<unsigned char>> frames(1 + rc.neighbours);
    for (size_t k = 0; k < frames.size(); ++k) {
        const int d = k == 0 ? 0 : (k % 2 ? -(int)(k + 1) / 2 : (int)k / 2);
        const std::vector<std::uint16_t> src = test_frame16(w, h, 99 + k, 2 * d, d);
        std::vector<unsigned char>& in = frames[k];
        in.resize((size_t)w * h * 4 * bpc);
        for (size_t i = 0; i < src.size(); ++i) {
            const float v = src[i] / 32768.0f;
            if (bpc == 1) in[i] = (unsigned char)(v * 255.0f + 0.5f);
            else if (bpc == 2) reinterpret_cast<std::uint16_t*>(in.data())[i] = src[i];
            else reinterpret_cast<float*>(in.data())[i] = v;
        }
    }
    std::vector<unsigned char> out(frames[0].size(), 0xAB);
    HostFrames fr;
    fr.input.format = rc.format;
    fr.input.data = frames[0].data();
    fr.input.rowBytes = w * 4 * bpc;
    fr.input.width = w;
    fr.input.height = h;
    fr.neighbourCount = rc.neighbours;
    for (int k = 0; k < rc.neighbours; ++k) {
        fr.neighbours[k] = fr.input;
        fr.neighbours[k].data = frames[1 + k].data();
    }
    fr.output = fr.input;
    fr.output.data = nullptr;
    fr.output.outData = out.data();
    fr.layerWidth = w;
    fr.layerHeight = h;
    RenderSettings s;
    s.quality = rc.quality;
    s.passes = rc.passes;
    s.singleChannel = rc.single;
    s.cleanSolidAreas = rc.csa;
    s.texture = rc.texture;
    s.usmAmount = rc.usm;
    s.temporalEnabled = rc.neighbours > 0;
    s.sampleSize = 12.0f;
    s.clampOutput = rc.format != VN_FRAME_ARGB32F;
    s.scalarOnly = scalarOnly;
    s.noiseEstimate = rc.robust ? VN_ESTIMATE_ROBUST : VN_ESTIMATE_STANDARD;
    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    RenderResult result;
    if (!renderFrame(backend.get(), s, fr, &result)) return {};
    return out;
}

struct ChildReport {
    std::string level;
    bool handler = false, fastPath = false;
    std::vector<std::vector<unsigned char>> renders;
};

// The child's side: level name, whether a vectorised handler and the fast
// path are offered, and the render outputs.
const bool kChildRan = [] {
    const char* path = std::getenv("VN_TEST_ISA_CHILD");
    if (!path || !*path) return false;
    std::ofstream f(path, std::ios::binary);
    f << isa_name() << '\n' << (vector_handler(VN_K_DOWN2) != nullptr) << '\n';
    std::vector<float> img(64 * 64 * 3, 0.5f), dst(img.size()), prof(VN_PROF_SIZE, 0.001f);
    BlockFastRequest r{};
    r.stage = 1;
    r.img = img.data();
    r.dst = dst.data();
    r.w = r.h = r.pitch = r.dst_pitch = 64;
    r.ps = r.dst_ps = 64 * 64;
    r.chmask = 1;
    r.stride = 4;
    r.ox = r.oy = -4;
    r.nbx = r.nby = 16;
    r.sb = 8;
    r.prof = prof.data();
    f << block_fast_path(nullptr, r) << '\n';
    // Every case twice: the second round renders into the blocks the first
    // left in the host cache, with another case's contents in them.
    for (int round = 0; round < 2; ++round) {
        for (const RenderCase& rc : kRenderCases) {
            const std::vector<unsigned char> out = render_bytes(rc, false);
            const std::uint64_t n = out.size();
            f.write(reinterpret_cast<const char*>(&n), sizeof n);
            f.write(reinterpret_cast<const char*>(out.data()), (std::streamsize)n);
        }
    }
    f.close();
    std::_Exit(0);
}();

// Runs this test program again with VN_CPU_ISA set (or removed) and reads
// the child's report.
bool run_child(const char* isa, ChildReport& rep)
{
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return false;
    self[len] = 0;
    const std::string out = ::testing::TempDir() + "vn_isa_child_" + std::to_string(getpid()) + ".bin";
    std::string cmd = std::string("VN_TEST_ISA_CHILD='") + out + "' ";
    cmd += isa ? std::string("VN_CPU_ISA=") + isa : std::string("env -u VN_CPU_ISA");
    cmd += std::string(" '") + self + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream f(out, std::ios::binary);
    std::getline(f, rep.level);
    std::string line;
    std::getline(f, line);
    rep.handler = line == "1";
    std::getline(f, line);
    rep.fastPath = line == "1";
    for (size_t i = 0; i < 2 * sizeof kRenderCases / sizeof kRenderCases[0]; ++i) {
        std::uint64_t n = 0;
        f.read(reinterpret_cast<char*>(&n), sizeof n);
        std::vector<unsigned char> bytes(n);
        f.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)n);
        rep.renders.push_back(std::move(bytes));
    }
    std::remove(out.c_str());
    return (bool)f;
}

TEST(IsaProcess, EnvironmentLowersTheLevelAndRendersAgree)
{
    ASSERT_FALSE(kChildRan);
    // The reference: no vector code at all.
    std::vector<std::vector<unsigned char>> want;
    for (const RenderCase& rc : kRenderCases) {
        want.push_back(render_bytes(rc, true));
        ASSERT_FALSE(want.back().empty()) << rc.name;
    }
    struct Env {
        const char* value;
        std::string level;
        bool vector;
    } envs[] = {{"kernels", "scalar", false},
                {"vec128", "SSE", true},
                {"vec256", isa_level_name(std::min(isa_supported_level(), (std::int32_t)VN_ISA_AVX2)), true},
                {"vec512", isa_level_name(isa_supported_level()), true},
                {nullptr, isa_level_name(isa_supported_level()), true}};
    for (const Env& e : envs) {
        SCOPED_TRACE(e.value ? e.value : "(unset)");
        ChildReport rep;
        ASSERT_TRUE(run_child(e.value, rep));
        EXPECT_EQ(rep.level, e.level);
        EXPECT_EQ(rep.handler, e.vector);
        EXPECT_EQ(rep.fastPath, e.vector);
        for (size_t i = 0; i < rep.renders.size(); ++i)
            EXPECT_TRUE(rep.renders[i] == want[i % want.size()])
                << kRenderCases[i % want.size()].name << (i < want.size() ? "" : ", rendered again,")
                << " differs from the scalar render";
    }
    // And in this process, with the vector code allowed.
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(render_bytes(kRenderCases[i], false) == want[i]) << kRenderCases[i].name;
    // The robust cases do take their own path.
    for (size_t i = 0; i < want.size(); ++i) {
        if (!kRenderCases[i].robust) continue;
        RenderCase standard = kRenderCases[i];
        standard.robust = false;
        EXPECT_FALSE(render_bytes(standard, true) == want[i]) << kRenderCases[i].name;
    }
}

// ---------------------------------------------------------------------------
// Pyramid handlers
// ---------------------------------------------------------------------------

// Fine sizes around the group edges: one column, shorter than one group,
// odd, exactly at 2x + 16 = w, and wide enough for several groups.
const int kPyramidSizes[][2] = {{1, 1}, {2, 3}, {7, 5}, {16, 2}, {17, 9}, {18, 4}, {33, 20},
                                {34, 7}, {35, 3}, {50, 11}, {64, 64}, {129, 33}};

TEST(IsaPyramid, Down2AndSubdownMatchThePlainKernels)
{
    for (std::int32_t level : vector_levels()) {
        for (const auto& sz : kPyramidSizes) {
            const int w = sz[0], h = sz[1], w2 = (w + 1) / 2, h2 = (h + 1) / 2;
            SCOPED_TRACE(std::string(level_name(level)) + " " + std::to_string(w) + "x" + std::to_string(h));
            // Padded layouts: the handlers must honour pitch and plane stride.
            VNKP kp = zero_kp();
            kp.w = w;
            kp.h = h;
            kp.pitch = w + 3;
            kp.ps = kp.pitch * h + 5;
            kp.w2 = w2;
            kp.h2 = h2;
            kp.pitch2 = w2 + 1;
            kp.ps2 = kp.pitch2 * h2 + 2;
            kp.gw = w2;
            kp.gh = h2;
            std::vector<float> fine = random_floats((size_t)kp.ps * 4, w * 31 + h);
            std::vector<float> coarse = random_floats((size_t)kp.ps2 * 4, w * 17 + h);
            for (const auto& r : rectangles(w2, h2)) {
                for (int planes = 1; planes <= 4; planes += 3) {
                    kp.i0 = planes;
                    std::vector<float> a(kp.ps2 * 4, kNaN), b = a;
                    run_handler(plain_handler(VN_K_DOWN2), {&fine, &a}, kp, r[0], r[1], r[2], r[3]);
                    run_handler(vector_handler_at(level, VN_K_DOWN2), {&fine, &b}, kp, r[0], r[1], r[2], r[3]);
                    EXPECT_TRUE(same_floats(a, b)) << "k_down2, " << planes << " planes";
                }
                for (int chmask : {0, 1, 2, 6, 7}) {
                    kp.chmask = chmask;
                    std::vector<float> a(kp.ps2 * 3, kNaN), b = a;
                    run_handler(plain_handler(VN_K_SUBDOWN), {&fine, &coarse, &a}, kp, r[0], r[1], r[2], r[3]);
                    run_handler(vector_handler_at(level, VN_K_SUBDOWN), {&fine, &coarse, &b}, kp, r[0], r[1], r[2],
                                r[3]);
                    EXPECT_TRUE(same_floats(a, b)) << "k_subdown, chmask " << chmask;
                }
            }
        }
    }
}

TEST(IsaPyramid, UpaddMatchesThePlainKernel)
{
    for (std::int32_t level : vector_levels()) {
        for (const auto& sz : kPyramidSizes) {
            const int w = sz[0], h = sz[1], w2 = (w + 1) / 2, h2 = (h + 1) / 2;
            SCOPED_TRACE(std::string(level_name(level)) + " " + std::to_string(w) + "x" + std::to_string(h));
            VNKP kp = zero_kp();
            kp.pitch = w + 2;
            kp.ps = kp.pitch * h + 1;
            kp.w2 = w2;
            kp.h2 = h2;
            kp.pitch2 = w2 + 3;
            kp.ps2 = kp.pitch2 * h2 + 4;
            kp.gw = w;
            kp.gh = h;
            const std::vector<float> fine = random_floats((size_t)kp.ps * 3, w + 7 * h);
            std::vector<float> delta = random_floats((size_t)kp.ps2 * 3, w * 3 + h, -0.1f, 0.1f);
            for (const auto& r : rectangles(w, h)) {
                for (int chmask : {0, 1, 2, 6, 7}) {
                    kp.chmask = chmask;
                    std::vector<float> a = fine, b = fine;
                    run_handler(plain_handler(VN_K_UPADD), {&a, &delta}, kp, r[0], r[1], r[2], r[3]);
                    run_handler(vector_handler_at(level, VN_K_UPADD), {&b, &delta}, kp, r[0], r[1], r[2], r[3]);
                    EXPECT_TRUE(same_floats(a, b)) << "chmask " << chmask;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Temporal and finishing handlers
// ---------------------------------------------------------------------------

// Runs the plain and the vectorised handler of id on copies of the same
// buffers over every rectangle and compares every buffer afterwards (the
// written ones and the read-and-written ones).
void expect_same_handlers(int id, std::int32_t level, const std::vector<std::vector<float>>& bufs, const VNKP& kp,
                          const std::string& what)
{
    for (const auto& r : rectangles(kp.gw, kp.gh)) {
        std::vector<std::vector<float>> a = bufs, b = bufs;
        std::vector<std::vector<float>*> pa, pb;
        for (auto& v : a) pa.push_back(&v);
        for (auto& v : b) pb.push_back(&v);
        run_handler(plain_handler(id), pa, kp, r[0], r[1], r[2], r[3]);
        run_handler(vector_handler_at(level, id), pb, kp, r[0], r[1], r[2], r[3]);
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_TRUE(same_floats(a[i], b[i])) << what << ", buffer " << i << ", rectangle x " << r[0] << ".."
                                                 << r[1] << " y " << r[2] << ".." << r[3];
    }
}

// A luma plane with content that moves by (dx, dy) between seeds 0 and 1.
std::vector<float> moving_plane(int w, int h, int pitch, int dx, int dy, std::uint64_t seed)
{
    TestRng rng(seed);
    std::vector<float> p((size_t)pitch * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[(size_t)y * pitch + x] =
                std::sin(0.4f * (x + dx)) * std::cos(0.3f * (y + dy)) + rng.uniform(-0.05f, 0.05f);
    return p;
}

// The parameters of a per-pixel launch over planes of w x h.
VNKP plane_kp(int w, int h, int pitch, int ps)
{
    VNKP kp = zero_kp();
    kp.w = w;
    kp.h = h;
    kp.pitch = pitch;
    kp.ps = ps;
    kp.gw = w;
    kp.gh = h;
    return kp;
}

TEST(IsaTemporal, MotionSearchMatchesThePlainKernels)
{
    const int sizes[][2] = {{8, 8}, {13, 9}, {40, 24}, {67, 35}, {16, 70}, {120, 64}};
    for (std::int32_t level : vector_levels()) {
        for (const auto& sz : sizes) {
            const int w = sz[0], h = sz[1], pitch = w + 3, nbx = (w + 7) / 8, nby = (h + 7) / 8;
            SCOPED_TRACE(std::string(level_name(level)) + " " + std::to_string(w) + "x" + std::to_string(h));
            const std::vector<float> cur = moving_plane(w, h, pitch, 0, 0, 1);
            const std::vector<float> ref = moving_plane(w, h, pitch, 2, -1, 2);
            const int cw = (nbx + 1) / 2, ch = (nby + 1) / 2;
            // Coarser vectors: small integers, and values a corrupt buffer
            // could hold (NaN, huge).
            TestRng rng(w * h);
            std::vector<float> pred((size_t)cw * ch * 2), vec((size_t)nbx * nby * 2, kNaN);
            for (size_t i = 0; i < pred.size(); ++i) pred[i] = (float)((int)(rng.next() % 7) - 3);
            pred[0] = kNaN;
            if (pred.size() > 3) pred[3] = 3e9f;
            VNKP kp = zero_kp();
            kp.w = w;
            kp.h = h;
            kp.pitch = pitch;
            kp.nbx = nbx;
            kp.nby = nby;
            kp.gw = nbx;
            kp.gh = nby;
            for (int coarsest = 0; coarsest <= 1; ++coarsest) {
                kp.i0 = coarsest;
                kp.i1 = coarsest ? 4 : 1;
                kp.i2 = coarsest ? 1 : cw;
                kp.i3 = coarsest ? 1 : ch;
                expect_same_handlers(VN_K_ME, level, {cur, ref, pred, vec}, kp,
                                     coarsest ? "k_me coarsest" : "k_me with predictions");
            }
            // A wider search than the engine asks for.
            kp.i1 = 6;
            expect_same_handlers(VN_K_ME, level, {cur, ref, pred, vec}, kp, "k_me, radius 6");
            std::vector<float> v((size_t)nbx * nby * 2);
            for (float& f : v) f = (float)((int)(rng.next() % 9) - 4);
            v[1] = kNaN;
            expect_same_handlers(VN_K_MESUB, level, {cur, ref, v}, kp, "k_mesub");
        }
    }
}

// Many candidates of equal cost: columns alternate between two values in
// runs of `run` columns and the neighbour is shifted by `run` columns, so
// every displacement across by an odd multiple of `run` matches exactly
// (whatever the displacement down) and the zero vector does not. With runs
// of one column the best prediction's neighbours tie; with runs of two the
// predictions (always even) tie among themselves. The search must keep the
// first of the cheapest in the kernel's order, and the refinement sees
// equal costs on either side.
TEST(IsaTemporal, MotionSearchKeepsTheKernelsChoiceAmongEqualCosts)
{
    const int w = 72, h = 48, pitch = w + 5, nbx = w / 8, nby = h / 8, cw = nbx / 2, ch = nby / 2;
    for (int run = 1; run <= 2; ++run) {
        std::vector<float> cur((size_t)pitch * h), ref((size_t)pitch * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                cur[(size_t)y * pitch + x] = (float)((x / run) & 1);
                ref[(size_t)y * pitch + x] = (float)(((x + run) / run) & 1);
            }
        }
        // Coarser vectors of +-1 across, alternating like a checkerboard, so
        // a block's own and its right and left predictions differ (the
        // doubled -2 and 2 both match with runs of two), and -1..1 down.
        std::vector<float> pred((size_t)cw * ch * 2), vec((size_t)nbx * nby * 2, kNaN);
        for (int qy = 0; qy < ch; ++qy) {
            for (int qx = 0; qx < cw; ++qx) {
                pred[2 * ((size_t)qy * cw + qx)] = ((qx + qy) & 1) ? 1.0f : -1.0f;
                pred[2 * ((size_t)qy * cw + qx) + 1] = (float)((qx + 2 * qy) % 3 - 1);
            }
        }
        TestRng rng(5);
        VNKP kp = zero_kp();
        kp.w = w;
        kp.h = h;
        kp.pitch = pitch;
        kp.nbx = kp.gw = nbx;
        kp.nby = kp.gh = nby;
        kp.i1 = 1;
        kp.i2 = cw;
        kp.i3 = ch;
        for (std::int32_t level : vector_levels()) {
            SCOPED_TRACE(std::string(level_name(level)) + ", runs of " + std::to_string(run));
            expect_same_handlers(VN_K_ME, level, {cur, ref, pred, vec}, kp, "k_me, equal costs");
            std::vector<float> v((size_t)nbx * nby * 2);
            for (float& f : v) f = (float)((int)(rng.next() % 5) - 2);
            expect_same_handlers(VN_K_MESUB, level, {cur, ref, v}, kp, "k_mesub, equal costs");
        }
    }
}

TEST(IsaTemporal, WarpMatchesThePlainKernel)
{
    const int sizes[][2] = {{3, 2}, {9, 7}, {33, 20}, {50, 41}, {70, 24}};
    for (std::int32_t level : vector_levels()) {
        for (const auto& sz : sizes) {
            const int w = sz[0], h = sz[1], pitch = w + 1, ps = pitch * h + 3;
            const int nbx = (w + 7) / 8, nby = (h + 7) / 8;
            SCOPED_TRACE(std::string(level_name(level)) + " " + std::to_string(w) + "x" + std::to_string(h));
            const std::vector<float> ref = random_floats((size_t)ps * 4, w + h);
            TestRng rng(w * 7 + h);
            std::vector<float> vec((size_t)nbx * nby * 2);
            for (float& f : vec) f = rng.uniform(-6.0f, 6.0f);
            vec[0] = kNaN;
            if (vec.size() > 2) vec[2] = 5e8f;
            VNKP kp = zero_kp();
            kp.w = w;
            kp.h = h;
            kp.pitch = pitch;
            kp.ps = ps;
            kp.nbx = nbx;
            kp.nby = nby;
            kp.i0 = 8;
            kp.gw = w;
            kp.gh = h;
            for (float scale : {1.0f, 0.5f}) {
                kp.f0 = scale;
                expect_same_handlers(VN_K_WARP, level, {ref, vec, std::vector<float>((size_t)ps * 4, kNaN)}, kp,
                                     "k_warp");
            }
            // Smooth fields, as real motion gives: one whose groups read
            // consecutive columns of one row, and one hovering around whole
            // pixels, whose lanes fall on two neighbouring rows and columns
            // (and a few groups further apart).
            for (float base : {1.25f, 2.0f}) {
                std::vector<float> smooth(vec.size());
                for (size_t b = 0; b < smooth.size() / 2; ++b) {
                    const bool around = base == 2.0f;
                    smooth[2 * b] = base + (around ? 0.1f * (float)((int)(b % 3) - 1) : 0.02f * (float)(b % 5));
                    smooth[2 * b + 1] = -base / 2 + (around ? 0.05f * (float)((int)(b % 4) - 2) : 0.01f * (float)(b % 3));
                }
                if (base == 2.0f && smooth.size() > 6) smooth[6] = 3.6f;
                kp.f0 = 1.0f;
                expect_same_handlers(VN_K_WARP, level, {ref, smooth, std::vector<float>((size_t)ps * 4, kNaN)}, kp,
                                     "k_warp, smooth field");
            }
        }
    }
}

// A neighbour whose alpha is 1 wherever the warped rows can sample: its
// warped alpha is 1 without loading the taps, which the handler decides per
// task from the rows the task's vectors reach. One alpha pixel below 1 is
// placed at every row in turn, for tasks of a few rows that move their
// pixels five rows down or up, so a task that looked at too few rows would
// give 1 where the kernel gives less.
TEST(IsaTemporal, WarpOfAnOpaqueNeighbourMatchesThePlainKernel)
{
    const int w = 40, h = 36, pitch = w + 3, ps = pitch * h, nbx = 5, nby = 5;
    std::vector<float> opaque = random_floats((size_t)ps * 4, 17);
    std::fill(opaque.begin() + 3 * ps, opaque.end(), 1.0f);
    VNKP kp = zero_kp();
    kp.w = kp.gw = w;
    kp.h = kp.gh = h;
    kp.pitch = pitch;
    kp.ps = ps;
    kp.nbx = nbx;
    kp.nby = nby;
    kp.i0 = 8;
    kp.f0 = 1.0f;
    TestRng rng(3);
    for (std::int32_t level : vector_levels()) {
        for (float down : {5.0f, -5.0f}) {
            std::vector<float> vec((size_t)nbx * nby * 2);
            for (size_t b = 0; b < vec.size() / 2; ++b) {
                vec[2 * b] = rng.uniform(-1.5f, 1.5f);
                vec[2 * b + 1] = down + rng.uniform(-0.3f, 0.3f);
            }
            for (int dent = -1; dent < h; ++dent) {
                std::vector<float> ref = opaque;
                if (dent >= 0) ref[3 * (size_t)ps + (size_t)dent * pitch + w / 2] = 0.5f;
                for (int y0 : {4, 15}) {
                    const int y1 = y0 + 6;
                    std::vector<float> a(ref.size(), kNaN), b(ref.size(), kNaN);
                    run_handler(plain_handler(VN_K_WARP), {&ref, &vec, &a}, kp, 0, w, y0, y1);
                    run_handler(vector_handler_at(level, VN_K_WARP), {&ref, &vec, &b}, kp, 0, w, y0, y1);
                    ASSERT_TRUE(same_floats(a, b)) << level_name(level) << ", motion " << down << ", alpha 0.5 at row "
                                                   << dent << ", rows " << y0 << ".." << y1;
                }
            }
        }
    }
}

TEST(IsaTemporal, LumaAndDifferenceMatchThePlainKernels)
{
    const int sizes[][2] = {{1, 1}, {7, 3}, {16, 2}, {37, 5}, {64, 9}};
    for (std::int32_t level : vector_levels()) {
        for (const auto& sz : sizes) {
            const int w = sz[0], h = sz[1], pitch = w + 3, ps = pitch * h + 2;
            SCOPED_TRACE(std::string(level_name(level)) + " " + std::to_string(w) + "x" + std::to_string(h));
            // Brightness below 0, above 1 and NaN walks the whole noise
            // table; alphas on both sides of 0.5.
            std::vector<float> cur = random_floats((size_t)ps * 4, w * 5 + h, -0.2f, 1.3f);
            std::vector<float> wp = random_floats((size_t)ps * 4, w + 3 * h, -0.2f, 1.3f);
            cur[0] = kNaN;
            if (cur.size() > 9) wp[9] = kInf;
            std::vector<float> prof = random_floats(VN_PROF_SIZE, w * h + 1, 0.0f, 0.01f);
            VNKP kp = plane_kp(w, h, pitch, ps);
            for (int flags : {0, VNF_RGB}) {
                kp.flags = flags;
                expect_same_handlers(VN_K_TDIFF, level, {cur, wp, prof, std::vector<float>((size_t)ps, kNaN)}, kp,
                                     flags ? "k_tdiff, RGB" : "k_tdiff");
                // The brightness plane of the search, into a plane of its own pitch.
                VNKP lk = kp;
                lk.pitch2 = w + 1;
                lk.VN_TLUMA_PLANES = 1;
                expect_same_handlers(VN_K_TLUMA, level, {cur, std::vector<float>((size_t)(w + 1) * h, kNaN)}, lk,
                                     flags ? "k_tluma, RGB" : "k_tluma");
            }
        }
    }
}

TEST(IsaTemporal, AccumulationMatchesThePlainKernels)
{
    const int sizes[][2] = {{1, 1}, {7, 3}, {8, 2}, {21, 5}, {64, 9}};
    for (std::int32_t level : vector_levels()) {
        for (const auto& sz : sizes) {
            const int w = sz[0], h = sz[1], pitch = w + 2, ps = pitch * h + 1;
            SCOPED_TRACE(std::string(level_name(level)) + " " + std::to_string(w) + "x" + std::to_string(h));
            VNKP kp = plane_kp(w, h, pitch, ps);
            const std::vector<float> cur = random_floats((size_t)ps * 4, w * 3 + h);
            expect_same_handlers(VN_K_TINIT, level, {cur, std::vector<float>((size_t)ps * 5, kNaN)}, kp, "k_tinit");

            // Blurred differences around the weight ramp, with NaN; weights
            // that are positive, zero and negative.
            std::vector<float> dbar = random_floats((size_t)ps, w + h * 5, 0.0f, 3.0f);
            dbar[0] = kNaN;
            const std::vector<float> wp = random_floats((size_t)ps * 4, w + 11);
            std::vector<float> acc = random_floats((size_t)ps * 5, h + 17, 0.5f, 3.0f);
            kp.f0 = 1.15f;
            kp.f1 = 1.2f;
            for (float amount : {1.0f, 0.35f, 0.0f, -1.0f}) {
                kp.f2 = amount;
                expect_same_handlers(VN_K_TACC, level, {wp, dbar, acc}, kp, "k_tacc");
            }
            acc[3 * (size_t)ps] = 0.0f;
            expect_same_handlers(VN_K_TFIN, level, {acc, std::vector<float>((size_t)ps * 4, kNaN)}, kp, "k_tfin");
        }
    }
}

// The merged accumulation steps against the kernel sequence they stand for:
// k_tinit (first step), k_tacc of one neighbour or of two in turn, k_tfin
// (last step), over every rectangle a launch may hand them. The first
// step's accumulator and the last step's result are compared; a NaN-filled
// accumulator shows that the first step reads none of it, and an absent one
// that the whole accumulation of two neighbours needs none.
TEST(IsaTemporal, MergedAccumulationStepsMatchTheKernelSequence)
{
    const int sizes[][2] = {{1, 1}, {7, 3}, {8, 2}, {21, 5}, {64, 9}};
    for (std::int32_t level : vector_levels()) {
        EXPECT_EQ(accumulate_handler_at(level, false, false), nullptr);
        for (int step = 0; step < 3; ++step) EXPECT_EQ(accumulate_handler_at(level, step & 1, step & 2, true), nullptr);
        for (const auto& sz : sizes) {
            const int w = sz[0], h = sz[1], pitch = w + 2, ps = pitch * h + 1;
            VNKP kp = plane_kp(w, h, pitch, ps);
            kp.f0 = 1.15f;
            kp.f1 = 1.2f;
            const std::vector<float> cur = random_floats((size_t)ps * 4, w * 5 + h);
            const std::vector<float> wp = random_floats((size_t)ps * 4, w + 13), wp2 = random_floats((size_t)ps * 4, h + 3);
            std::vector<float> dbar = random_floats((size_t)ps, w + h * 7, 0.0f, 3.0f);
            std::vector<float> dbar2 = random_floats((size_t)ps, w * 3 + h, 0.0f, 3.0f);
            dbar[0] = kNaN;
            if (dbar2.size() > 2) dbar2[2] = kNaN;
            for (int step = 1; step < 5; ++step) {
                const bool two = step == 4, init = two || (step & 1), finish = two || (step & 2);
                for (float amount : {1.0f, 0.35f, 0.0f, -1.0f}) {
                    kp.f2 = amount;
                    SCOPED_TRACE(std::string(level_name(level)) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                 (two ? " two neighbours" : "") + (init ? " init" : "") + (finish ? " finish" : "") +
                                 ", amount " + std::to_string(amount));
                    std::vector<float> acc0 = init ? std::vector<float>((size_t)ps * 5, kNaN)
                                                   : random_floats((size_t)ps * 5, h + 19, 0.5f, 3.0f);
                    const std::vector<float> out0((size_t)ps * 4, kNaN);
                    for (const auto& r : rectangles(w, h)) {
                        std::vector<float> curA = cur, wpA = wp, dbarA = dbar, wp2A = wp2, dbar2A = dbar2, accA = acc0,
                                           outA = out0;
                        if (init) run_handler(plain_handler(VN_K_TINIT), {&curA, &accA}, kp, r[0], r[1], r[2], r[3]);
                        run_handler(plain_handler(VN_K_TACC), {&wpA, &dbarA, &accA}, kp, r[0], r[1], r[2], r[3]);
                        if (two)
                            run_handler(plain_handler(VN_K_TACC), {&wp2A, &dbar2A, &accA}, kp, r[0], r[1], r[2], r[3]);
                        if (finish)
                            run_handler(plain_handler(VN_K_TFIN), {&accA, &outA}, kp, r[0], r[1], r[2], r[3]);
                        std::vector<float> curB = cur, wpB = wp, dbarB = dbar, wp2B = wp2, dbar2B = dbar2, outB = out0;
                        std::vector<float> accB = two ? std::vector<float>() : acc0;
                        run_handler(accumulate_handler_at(level, init, finish, two),
                                    {&curB, &wpB, &dbarB, &accB, &outB, &wp2B, &dbar2B}, kp, r[0], r[1], r[2], r[3]);
                        const std::string where = "rectangle x " + std::to_string(r[0]) + ".." +
                                                  std::to_string(r[1]) + " y " + std::to_string(r[2]) + ".." +
                                                  std::to_string(r[3]);
                        if (finish) EXPECT_TRUE(same_floats(outA, outB)) << "result, " << where;
                        else EXPECT_TRUE(same_floats(accA, accB)) << "accumulator, " << where;
                        EXPECT_TRUE(same_floats(cur, curB) && same_floats(wp, wpB) && same_floats(dbar, dbarB) &&
                                    same_floats(wp2, wp2B) && same_floats(dbar2, dbar2B))
                            << "an input changed, " << where;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Noise sampling handler
// ---------------------------------------------------------------------------

TEST(IsaSampling, CandidateScoresMatchThePlainKernel)
{
    // Windows that overlap by half as the measurement spaces them (even and
    // odd spacings, so bins start at both parities), windows of fewer than
    // eight bins per side and of more, one bin, odd window sizes, and
    // windows that touch without overlapping.
    struct Case {
        int w, h, W, T, flags;
    } cases[] = {
        {40, 30, 8, 4, VNF_ALPHA},           {71, 45, 10, 5, VNF_ALPHA | VNF_RGB}, {100, 81, 26, 13, 0},
        {150, 98, 64, 32, VNF_ALPHA},        {33, 20, 2, 1, VNF_RGB},              {61, 40, 18, 9, VNF_ALPHA},
        {90, 50, 11, 5, VNF_ALPHA | VNF_RGB}, {64, 48, 16, 16, VNF_ALPHA},          {300, 40, 34, 17, 0},
    };
    for (std::int32_t level : vector_levels()) {
        int n = 0;
        for (const Case& c : cases) {
            ++n;
            const int pitch = c.w + n % 3, ps = pitch * c.h + 7;
            // Content around the clip limits (some exactly at them in RGB
            // mode), NaN and infinite pixels, and alpha just below 0.999.
            TestRng rng(n * 31 + level);
            std::vector<float> img((size_t)ps * 4);
            for (int p = 0; p < 4; ++p)
                for (int y = 0; y < c.h; ++y)
                    for (int x = 0; x < c.w; ++x) {
                        float v = p == 3 ? (rng.next() % 97 == 0 ? 0.998f : 1.0f)
                                         : 0.3f + 0.2f * std::sin(0.2f * x + p) + rng.uniform(-0.35f, 0.8f);
                        const unsigned r = rng.next() % 211;
                        if (p < 3 && r == 0) v = kNaN;
                        if (p < 3 && r == 1) v = kInf;
                        if (p < 3 && r == 2) v = 0.002f;
                        if (p < 3 && r == 3) v = 0.998f;
                        img[(size_t)p * ps + (size_t)y * pitch + x] = v;
                    }
            VNKP kp = zero_kp();
            kp.w = c.w;
            kp.h = c.h;
            kp.pitch = pitch;
            kp.ps = ps;
            kp.flags = c.flags;
            kp.i0 = c.W;
            kp.i1 = c.T;
            kp.f0 = 0.002f;
            kp.f1 = 0.998f;
            kp.gw = (c.w - c.W) / c.T + 1;
            kp.gh = (c.h - c.W) / c.T + 1;
            expect_same_handlers(VN_K_CAND, level,
                                 {img, std::vector<float>((size_t)kp.gw * kp.gh * VN_CAND_STRIDE, kNaN)}, kp,
                                 std::string(level_name(level)) + " k_cand " + std::to_string(c.w) + "x" +
                                     std::to_string(c.h) + " window " + std::to_string(c.W) + " spacing " +
                                     std::to_string(c.T));
        }
    }
}

TEST(IsaSampling, SpectraMatchThePlainKernel)
{
    // Images smaller than a block (no spectra), exactly one block, and odd
    // sizes; boxes in the middle, at the corners and edges and beyond them;
    // windows with a step of 1 (at most 12 pixels) and of 2, at levels 0 to
    // 2. The planes hold what the input conversion can give (NaN becomes 0,
    // infinities +-1e6): some pixels at those limits. NaN and infinite
    // pixels, which only a direct launch can give, make NaN records in the
    // same places, though not always with the same sign: both orders of
    // adding two NaNs are the kernel's arithmetic.
    struct Case {
        int w, h, size, level, flags;
    } cases[] = {{7, 20, 16, 0, 0},        {8, 8, 8, 0, VNF_RGB}, {23, 17, 12, 0, 0},  {23, 17, 13, 0, VNF_RGB},
                 {64, 40, 32, 0, VNF_RGB}, {64, 40, 32, 1, 0},    {100, 61, 48, 2, 0}, {100, 61, 24, 0, 0}};
    const int levels = 3;
    for (std::int32_t level : vector_levels()) {
        int n = 0;
        for (const Case& c : cases) {
            ++n;
            const std::string what = std::string(level_name(level)) + " k_spec " + std::to_string(c.w) + "x" +
                                     std::to_string(c.h) + " size " + std::to_string(c.size) + " level " +
                                     std::to_string(c.level);
            const int pitch = c.w + n % 3, ps = pitch * c.h + 5;
            const std::vector<float> boxes = {(float)c.w / 2, (float)c.h / 2, 0.0f,           0.0f,
                                              (float)c.w - 1, (float)c.h - 1, -30.0f,         5.0f,
                                              3.5f,           1e9f,           (float)c.w * 2, 2.25f};
            VNKP kp = zero_kp();
            kp.w = c.w >> c.level;
            kp.h = c.h >> c.level;
            kp.pitch = pitch;
            kp.ps = ps;
            kp.level = c.level;
            kp.flags = c.flags;
            kp.i0 = c.size;
            kp.i1 = (int)boxes.size() / 2;
            kp.i3 = levels;
            kp.gw = kp.i1;
            kp.gh = 1;
            const std::vector<float> records((size_t)kp.i1 * levels * VN_SPEC_STRIDE, kNaN);
            for (bool nonFinite : {false, true}) {
                TestRng rng(n * 7 + level);
                std::vector<float> img((size_t)ps * 4);
                for (float& v : img) {
                    v = rng.uniform(0.0f, 1.0f);
                    const unsigned r = rng.next() % 509;
                    if (r == 0) v = nonFinite ? kNaN : 1e6f;
                    if (r == 1) v = nonFinite ? kInf : -1e6f;
                }
                if (!nonFinite) {
                    expect_same_handlers(VN_K_SPEC, level, {img, boxes, records}, kp, what);
                    continue;
                }
                std::vector<float> in = img, bx = boxes, a = records, b = records;
                run_handler(plain_handler(VN_K_SPEC), {&in, &bx, &a}, kp, 0, kp.gw, 0, 1);
                run_handler(vector_handler_at(level, VN_K_SPEC), {&in, &bx, &b}, kp, 0, kp.gw, 0, 1);
                int nans = 0;
                for (size_t i = 0; i < a.size(); ++i) {
                    nans += std::isnan(a[i]);
                    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
                    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0)
                        << what << ", NaN and infinite pixels, float " << i << ": want " << a[i] << ", got " << b[i];
                }
                if (c.w >= 64) {
                    EXPECT_GT(nans, 0) << what << ": the fixture must reach NaN records";
                }
            }
        }
    }
}

TEST(IsaFinishing, BoxBlurMatchesThePlainKernel)
{
    // Rows and columns, radius 0 (a copy), radii beyond the line length.
    const int sizes[][2] = {{1, 1}, {5, 3}, {9, 17}, {40, 6}, {23, 50}};
    for (std::int32_t level : vector_levels()) {
        for (const auto& sz : sizes) {
            const int w = sz[0], h = sz[1], pitch = w + 3;
            const std::vector<float> src = random_floats((size_t)pitch * h, w * 13 + h, 0.0f, 50.0f);
            for (int columns = 0; columns <= 1; ++columns) {
                for (int radius : {0, 1, 2, 7}) {
                    VNKP kp = zero_kp();
                    kp.w = w;
                    kp.h = h;
                    kp.pitch = pitch;
                    kp.i0 = radius;
                    kp.i1 = columns;
                    kp.gw = columns ? w : h;
                    kp.gh = 1;
                    expect_same_handlers(VN_K_BOXBLUR, level,
                                         {src, std::vector<float>((size_t)pitch * h, kNaN)}, kp,
                                         std::string(level_name(level)) + (columns ? " columns" : " rows") +
                                             " radius " + std::to_string(radius) + " " + std::to_string(w) + "x" +
                                             std::to_string(h));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Row helpers
// ---------------------------------------------------------------------------

// A host row of count pixels in the given format, with hostile values in the
// float format (NaN, infinities, huge, negative zero, alpha out of range).
std::vector<unsigned char> host_row(int format, int count, std::uint64_t seed)
{
    TestRng rng(seed);
    const int bpc = format == 1 ? 1 : format == 2 ? 2 : 4;
    std::vector<unsigned char> row((size_t)count * 4 * bpc);
    const float special[] = {kNaN, kInf, -kInf, 3e7f, -3e7f, -0.0f, 1.5f, -0.25f, 1.0f, 0.0f};
    for (int i = 0; i < count * 4; ++i) {
        if (format == 1) row[i] = (unsigned char)(rng.next() & 0xff);
        else if (format == 2) reinterpret_cast<std::uint16_t*>(row.data())[i] = (std::uint16_t)(rng.next() % 40000);
        else
            reinterpret_cast<float*>(row.data())[i] =
                rng.next() % 4 == 0 ? special[rng.next() % 10] : rng.uniform(-0.2f, 1.2f);
    }
    return row;
}

TEST(IsaRows, InputRowMatchesTheRowConversion)
{
    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    for (std::int32_t level : vector_levels()) {
        for (int format = 1; format <= 3; ++format) {
            for (int count : {1, 7, 8, 9, 23, 64}) {
                for (bool rgb : {false, true}) {
                    SCOPED_TRACE(std::string(level_name(level)) + " format " + std::to_string(format) + " count " +
                                 std::to_string(count) + (rgb ? " rgb" : " opponent"));
                    // Reference: the engine's conversion with vector code off,
                    // starting at pixel x0 = 3 of the frame row.
                    const int x0 = 3, fw = count + 5;
                    std::vector<unsigned char> row = host_row(format, fw, count * 7 + format);
                    HostFrame f;
                    f.format = format;
                    f.data = row.data();
                    f.rowBytes = (int)row.size();
                    f.width = fw;
                    f.height = 1;
                    RenderContext ctx;
                    ctx.backend = backend.get();
                    ctx.vectorConversion = false;
                    PlaneImage img;
                    ASSERT_TRUE(allocImage(ctx, img, count, 1, 4));
                    ASSERT_TRUE(uploadFrame(ctx, f, x0, 0, img, rgb));
                    const float* ref = reinterpret_cast<const float*>((std::uintptr_t)img.buffer.handle);
                    std::vector<float> want(ref, ref + 4 * count);
                    poolReleaseAll(ctx);

                    std::vector<float> got(4 * count, kNaN);
                    const std::int32_t done = simd_input_row_at(level, format, row.data(), x0, got.data(), count,
                                                                count, rgb);
                    EXPECT_EQ(done, count & ~7);
                    for (int c = 0; c < 4; ++c)
                        for (int x = done; x < count; ++x) got[c * count + x] = want[c * count + x];
                    EXPECT_TRUE(same_floats(want, got));
                }
            }
        }
    }
}

// What the composition writes in the Final Output view without blending:
// the result colour with the input's alpha, in the output's depth.
void compose_reference(int inFormat, const unsigned char* inRow, int outFormat, unsigned char* outRow,
                       const std::vector<float>& res, int ps, int count, bool rgb, bool clamp)
{
    VNKP kp = zero_kp();
    kp.w = count;
    kp.h = 1;
    kp.pitch = count;
    kp.ps = ps;
    kp.mode = VN_VIEW_FINAL;
    kp.flags = rgb ? VNF_RGB : 0;
    kp.i6 = clamp;
    for (int x = 0; x < count; ++x) {
        float in[4] = {0, 0, 0, 0}, out[4];
        if (inFormat == 1) in[3] = inRow[4 * x] / 255.0f;
        else if (inFormat == 2) in[3] = reinterpret_cast<const std::uint16_t*>(inRow)[4 * x] / 32768.0f;
        else in[3] = reinterpret_cast<const float*>(inRow)[4 * x];
        vn_compose(x, 0, in, res.data(), nullptr, kp, out);
        const float argb[4] = {out[3], out[0], out[1], out[2]};
        for (int c = 0; c < 4; ++c) {
            const float v = argb[c];
            const float u = v == v ? vn_clampf(v, 0.0f, 1.0f) : 0.0f;
            if (outFormat == 1) outRow[4 * x + c] = (std::uint8_t)(u * 255.0f + 0.5f);
            else if (outFormat == 2)
                reinterpret_cast<std::uint16_t*>(outRow)[4 * x + c] = (std::uint16_t)(u * 32768.0f + 0.5f);
            else reinterpret_cast<float*>(outRow)[4 * x + c] = v;
        }
    }
}

TEST(IsaRows, OutputRowMatchesTheComposition)
{
    for (std::int32_t level : vector_levels()) {
        for (int inFormat = 1; inFormat <= 3; ++inFormat) {
            for (int outFormat = 1; outFormat <= 3; ++outFormat) {
                for (int count : {5, 8, 17, 40}) {
                    for (int variant = 0; variant < 4; ++variant) {
                        const bool rgb = variant & 1, clamp = variant & 2;
                        SCOPED_TRACE(std::string(level_name(level)) + " in " + std::to_string(inFormat) + " out " +
                                     std::to_string(outFormat) + " count " + std::to_string(count) +
                                     (rgb ? " rgb" : "") + (clamp ? " clamp" : ""));
                        const std::vector<unsigned char> in = host_row(inFormat, count, count + 13 * inFormat);
                        const int ps = count + 3;
                        std::vector<float> res = random_floats((size_t)ps * 3, count * 5 + outFormat, -0.3f, 1.3f);
                        const float special[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1.0f, 2.0f};
                        for (int i = 0; i < 7; ++i) res[(i * 5) % res.size()] = special[i];
                        const int bpc = outFormat == 1 ? 1 : outFormat == 2 ? 2 : 4;
                        std::vector<unsigned char> want((size_t)count * 4 * bpc, 0xCD), got = want;
                        compose_reference(inFormat, in.data(), outFormat, want.data(), res, ps, count, rgb, clamp);
                        const std::int32_t done = simd_output_row_at(level, inFormat, in.data(), outFormat,
                                                                     got.data(), res.data(), ps, count, rgb, clamp);
                        EXPECT_EQ(done, count & ~7);
                        std::memcpy(got.data() + (size_t)done * 4 * bpc, want.data() + (size_t)done * 4 * bpc,
                                    (size_t)(count - done) * 4 * bpc);
                        EXPECT_TRUE(std::memcmp(want.data(), got.data(), want.size()) == 0);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Block fast path
// ---------------------------------------------------------------------------

struct FastCase {
    int w, h, stride, sb;
    int chmask, flags, stage, level;
};

// The kernel path over the whole level in one band: k_blk1 or k_blk2, then
// k_gather with the same superband size.
void kernel_path(const BlockFastRequest& r, std::vector<float>& dst)
{
    VNKP kp = zero_kp();
    kp.w = r.w;
    kp.h = r.h;
    kp.pitch = r.pitch;
    kp.ps = r.ps;
    kp.stride = r.stride;
    kp.ox = r.ox;
    kp.oy = r.oy;
    kp.nbx = r.nbx;
    kp.nby = r.nby;
    kp.level = r.level;
    kp.chmask = r.chmask;
    kp.flags = r.flags;
    kp.kappa2 = r.kappa2;
    kp.tex = r.tex;
    kp.csa = r.csa;
    kp.gw = r.nbx;
    kp.gh = r.nby;
    std::vector<float> bout((size_t)r.nbx * r.nby * 192), wout((size_t)r.nbx * r.nby * 3);
    void* b[8] = {(void*)r.img, bout.data(), wout.data(), (void*)r.prof};
    if (r.stage == 2) {
        void* b2[8] = {(void*)r.img, (void*)r.pilot, bout.data(), wout.data(), (void*)r.prof};
        plain_handler(VN_K_BLK2)(0, r.nby, 0, r.nbx, b2, &kp);
    } else {
        plain_handler(VN_K_BLK1)(0, r.nby, 0, r.nbx, b, &kp);
    }
    kp.pitch = r.dst_pitch;
    kp.ps = r.dst_ps;
    kp.py0 = 0;
    kp.py1 = r.h;
    kp.i0 = r.sb;
    kp.gw = r.w;
    kp.gh = r.h;
    void* g[8] = {bout.data(), wout.data(), dst.data(), (void*)r.prof};
    plain_handler(VN_K_GATHER)(0, r.h, 0, r.w, g, &kp);
}

// Runs tasks in reverse order on the calling thread: the result must not
// depend on the order of the superband and seam tasks.
void reverse_parallel_for(void*, std::int32_t count, VNTask task, void* ctx)
{
    for (std::int32_t i = count - 1; i >= 0; --i) task(ctx, i);
}

TEST(IsaFastPath, MatchesTheKernelPath)
{
    // Sizes: one block column, widths below a group, odd sizes, levels with
    // one superband and with many, every stride, larger superbands.
    const FastCase cases[] = {
        {1, 1, 4, 8, 7, 0, 1, 0},         {5, 3, 1, 8, 1, 0, 2, 1},        {9, 70, 1, 8, 2, 0, 1, 2},
        {13, 40, 2, 8, 6, 0, 2, 3},       {20, 90, 3, 8, 7, VNF_RHO, 1, 0}, {37, 61, 4, 8, 7, VNF_RGB, 2, 4},
        {41, 150, 5, 8, 6, VNF_RHO, 2, 5}, {23, 333, 6, 9, 7, VNF_RGB | VNF_RHO, 1, 6},
        {64, 120, 7, 8, 1, VNF_RGB, 2, 7}, {31, 200, 4, 13, 7, 0, 2, 1},   {17, 57, 2, 11, 2, VNF_RHO, 1, 0},
        {70, 33, 3, 8, 7, 0, 2, 2},       {8, 8, 7, 8, 0, 0, 1, 0},        {48, 97, 1, 9, 6, VNF_RGB, 1, 3},
        {26, 44, 5, 8, 1, 0, 1, 4},       {33, 181, 6, 8, 2, 0, 2, 0},
    };
    std::unique_ptr<VNBackend> pool(make_cpu_backend(nullptr, nullptr, 0));
    std::unique_ptr<VNBackend> reversed(make_cpu_backend(reverse_parallel_for, nullptr, 1));
    int n = 0;
    for (const FastCase& fc : cases) {
        ++n;
        TestRng rng(n * 101);
        const int pitch = fc.w + 1 + n % 3, ps = pitch * fc.h + n % 5;
        const int dpitch = fc.w + n % 2, dps = dpitch * fc.h + 2;
        // A smooth signal with noise around the profile's level, positive rho.
        std::vector<float> img((size_t)ps * 4), pilot((size_t)ps * 3);
        for (int c = 0; c < 4; ++c)
            for (int y = 0; y < fc.h; ++y)
                for (int x = 0; x < fc.w; ++x) {
                    const float s = 0.5f + 0.3f * std::sin(0.3f * x + c) * std::cos(0.2f * y);
                    img[(size_t)c * ps + y * pitch + x] =
                        c == 3 ? rng.uniform(0.2f, 1.0f) : s + rng.uniform(-0.1f, 0.1f);
                    if (c < 3) pilot[(size_t)c * ps + y * pitch + x] = s + rng.uniform(-0.03f, 0.03f);
                }
        std::vector<float> prof(VN_PROF_SIZE, 0.0f);
        for (int i = 0; i < 3 * VN_MAX_LEVELS * 64; ++i) prof[VN_PROF_A + i] = rng.uniform(0.0f, 1.0f) * 1e-3f;
        prof[VN_PROF_A + 5] = 0.0f;
        for (int i = 0; i < 48; ++i) prof[VN_PROF_G + i] = 0.5f + rng.uniform(0.0f, 1.0f);
        const float K[8] = {0.43867627f, 0.68132424f, 0.87683988f, 0.98582250f,
                            0.98582250f, 0.87683988f, 0.68132424f, 0.43867627f};
        for (int i = 0; i < 8; ++i) prof[VN_PROF_K + i] = K[i];

        BlockFastRequest r{};
        r.stage = fc.stage;
        r.img = img.data();
        r.pilot = fc.stage == 2 ? pilot.data() : nullptr;
        r.w = fc.w;
        r.h = fc.h;
        r.pitch = pitch;
        r.ps = ps;
        r.dst_pitch = dpitch;
        r.dst_ps = dps;
        r.chmask = fc.chmask;
        r.level = fc.level;
        r.stride = fc.stride;
        // The engine's origins lie in -7 .. stride - 8; cover both ends.
        r.ox = n % 2 ? -7 : fc.stride - 8;
        r.oy = n % 3 ? fc.stride - 8 : -7;
        r.nbx = (fc.w - 1 - r.ox) / fc.stride + 1;
        r.nby = (fc.h - 1 - r.oy) / fc.stride + 1;
        r.flags = fc.flags;
        r.sb = fc.sb;
        r.kappa2 = 2.85f * 2.85f * (n % 2 ? 1.0f : 0.25f);
        r.tex = n % 4 == 0 ? 0.0f : n % 4 == 1 ? 0.3f : n % 4 == 2 ? 1.0f : 0.05f;
        r.csa = n % 3 == 0 ? 0.0f : n % 3 == 1 ? 0.5f : 1.0f;
        r.prof = prof.data();

        std::vector<float> want((size_t)dps * 3, kNaN);
        kernel_path(r, want);
        for (std::int32_t level : vector_levels()) {
            for (VNBackend* backend : {pool.get(), reversed.get()}) {
                SCOPED_TRACE(std::string(level_name(level)) + " case " + std::to_string(n) + " nby " +
                             std::to_string(r.nby));
                std::vector<float> got((size_t)dps * 3, kNaN);
                r.dst = got.data();
                ASSERT_TRUE(block_fast_path_at(level, backend, r));
                EXPECT_TRUE(same_floats(want, got));
            }
        }
    }
}

TEST(IsaFastPath, DeclinesWhatItCannotDo)
{
    std::vector<float> img(16 * 16 * 4, 0.5f), dst(16 * 16 * 3, kNaN), prof(VN_PROF_SIZE, 0.001f);
    BlockFastRequest base{};
    base.stage = 1;
    base.img = img.data();
    base.dst = dst.data();
    base.w = base.h = base.pitch = base.dst_pitch = 16;
    base.ps = base.dst_ps = 256;
    base.chmask = 7;
    base.stride = 4;
    base.ox = base.oy = -4;
    base.nbx = base.nby = 4;
    base.sb = 8;
    base.prof = prof.data();
    struct Case {
        const char* name;
        void (*change)(BlockFastRequest&);
    } cases[] = {
        {"stride 0", [](BlockFastRequest& r) { r.stride = 0; }},
        {"stride 8", [](BlockFastRequest& r) { r.stride = 8; }},
        {"superband below 8", [](BlockFastRequest& r) { r.sb = 7; }},
        {"no blocks", [](BlockFastRequest& r) { r.nbx = 0; }},
        {"no rows", [](BlockFastRequest& r) { r.h = 0; }},
        {"stage 2 without pilot", [](BlockFastRequest& r) { r.stage = 2; }},
        {"level outside the profile", [](BlockFastRequest& r) { r.level = VN_MAX_LEVELS; }},
    };
    for (std::int32_t level : vector_levels()) {
        for (const Case& c : cases) {
            BlockFastRequest r = base;
            c.change(r);
            EXPECT_FALSE(block_fast_path_at(level, nullptr, r)) << level_name(level) << " " << c.name;
        }
        // chmask 0: done at once, nothing written.
        BlockFastRequest r = base;
        r.chmask = 0;
        EXPECT_TRUE(block_fast_path_at(level, nullptr, r));
        for (float v : dst) ASSERT_TRUE(std::isnan(v));
    }
}

} // namespace
