// renderFrame: pass-through in every frame format, the processed region and
// level counts, the box overlay, failure messages and the buffer pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "backends/cpu/worker_pool.h"
#include "engine/stages.h"
#include "kernel_runner.h"
#include "test_backend.h"

namespace {

// A frame of any format with seeded content and its output twin.
struct Frame {
    int format, width, height, rowBytes;
    std::vector<std::uint8_t> in, out;
    HostFrame input() const
    {
        HostFrame f;
        f.format = format;
        f.width = width;
        f.height = height;
        f.rowBytes = rowBytes;
        if (format == VN_FRAME_BGRA_GPU)
            f.device = {(std::uint64_t)(std::uintptr_t)in.data(), (std::uint64_t)in.size(), false};
        else
            f.data = in.data();
        return f;
    }
    HostFrame output()
    {
        HostFrame f = input();
        f.data = nullptr;
        if (format == VN_FRAME_BGRA_GPU)
            f.device = {(std::uint64_t)(std::uintptr_t)out.data(), (std::uint64_t)out.size(), false};
        else
            f.outData = out.data();
        return f;
    }
};

Frame make_frame(int format, int w, int h, std::uint64_t seed)
{
    static const int bytesPerChannel[] = {0, 1, 2, 4, 4};
    Frame f{format, w, h, 0, {}, {}};
    f.rowBytes = w * 4 * bytesPerChannel[format] + 4 * bytesPerChannel[format]; // one pixel of row padding
    f.in.resize((size_t)f.rowBytes * h);
    f.out.assign(f.in.size(), 0xAB);
    TestRng rng(seed);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = f.in.data() + (size_t)y * f.rowBytes;
        for (int i = 0; i < w * 4; ++i) {
            switch (format) {
            case VN_FRAME_ARGB8: row[i] = (std::uint8_t)(rng.next() & 255); break;
            case VN_FRAME_ARGB16: reinterpret_cast<std::uint16_t*>(row)[i] = (std::uint16_t)(rng.next() % 32769); break;
            default: {
                // Colour may leave 0..1 in float; alpha is straight and in range.
                const bool alpha = (i % 4) == (format == VN_FRAME_BGRA_GPU ? 3 : 0);
                reinterpret_cast<float*>(row)[i] = alpha ? rng.uniform(0.0f, 1.0f) : rng.uniform(-0.5f, 1.5f);
                break;
            }
            }
        }
    }
    return f;
}

// Compares the pixels (not the row padding) of the input and output.
bool same_pixels(const Frame& f)
{
    const int pixelBytes = (f.rowBytes / (f.width + 1));
    for (int y = 0; y < f.height; ++y)
        if (std::memcmp(f.in.data() + (size_t)y * f.rowBytes, f.out.data() + (size_t)y * f.rowBytes,
                        (size_t)pixelBytes * f.width) != 0)
            return false;
    return true;
}

// An ARGB float input of w x h packed pixels and an output of the same shape.
HostFrames float_frames(const std::vector<float>& in, std::vector<float>& out, int w, int h)
{
    HostFrames fr;
    fr.input.format = VN_FRAME_ARGB32F;
    fr.input.data = in.data();
    fr.input.rowBytes = w * 16;
    fr.input.width = w;
    fr.input.height = h;
    fr.output = fr.input;
    fr.output.data = nullptr;
    fr.output.outData = out.data();
    return fr;
}

HostFrames frames_for(Frame& f)
{
    HostFrames fr;
    fr.input = f.input();
    fr.output = f.output();
    fr.layerWidth = f.width;
    fr.layerHeight = f.height;
    return fr;
}

} // namespace

// With "Noise Reduction" 0 the frame is not denoised and passes through bit for
// bit in the Preview, Final Output and Removed Noise views, in every format.
TEST(RenderFrame, PassThroughInEveryFormatAndView)
{
    for (int format = VN_FRAME_ARGB8; format <= VN_FRAME_BGRA_GPU; ++format) {
        for (int view : {VN_VIEW_PREVIEW, VN_VIEW_FINAL, VN_VIEW_NOISE}) {
            for (int single : {0, 1}) {
                Frame f = make_frame(format, 45, 31, 100 + format);
                RenderSettings s;
                s.viewMode = view;
                s.noiseReduction = 0.0f;
                s.singleChannel = (std::uint8_t)single;
                s.showBox = 0;
                s.previewCenter[0] = 20;
                s.previewCenter[1] = 15;
                s.clampOutput = format <= VN_FRAME_ARGB16;
                HostFrames fr = frames_for(f);
                TestBackend backend;
                RenderResult result;
                ASSERT_TRUE(renderFrame(&backend, s, fr, &result)) << backend.error;
                EXPECT_TRUE(same_pixels(f)) << "format " << format << " view " << view << " single " << single;
                EXPECT_EQ(backend.liveBuffers, 0);
                EXPECT_GE(result.pyramidLevels, 1);
            }
        }
    }
}

// A denoised pixel whose result equals its input shows 0.5 grey in the Removed
// Noise view: the composition of a working image that is the input itself.
TEST(RenderFrame, RemovedNoiseOfAnUnchangedResultIsGrey)
{
    Frame f = make_frame(VN_FRAME_ARGB32F, 6, 5, 9);
    HostFrame in = f.input();
    TestBackend backend;
    RenderJob job;
    RenderSettings s;
    s.viewMode = VN_VIEW_NOISE;
    s.clampOutput = 0;
    s.singleChannel = 1; // R, G, B planes: the working image is the input exactly
    HostFrames fr = frames_for(f);
    job.ctx.backend = &backend;
    job.settings = &s;
    job.frames = &fr;
    planLevels(job);
    ASSERT_TRUE(allocImage(job.ctx, job.inputImage, 6, 5, 4));
    ASSERT_TRUE(uploadFrame(job.ctx, in, 0, 0, job.inputImage, true));
    // The working image is a copy of the input planes, as a denoiser that
    // removed nothing would leave it.
    ASSERT_TRUE(allocImage(job.ctx, job.denoisedImage, 6, 5, 3));
    std::memcpy((void*)(std::uintptr_t)job.denoisedImage.buffer.handle,
                (const void*)(std::uintptr_t)job.inputImage.buffer.handle, 3 * 30 * 4);
    job.denoised = true;
    composeOutput(job);
    ASSERT_TRUE(job.ctx.ok) << job.ctx.error;
    const float* out = reinterpret_cast<const float*>(f.out.data());
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            const float* p = out + (size_t)y * (f.rowBytes / 4) + x * 4;
            for (int c = 1; c < 4; ++c) EXPECT_EQ(p[c], 0.5f) << x << "," << y;
        }
    poolReleaseAll(job.ctx);
}

namespace {

RenderJob plan(const RenderSettings& s, HostFrames& fr)
{
    RenderJob job;
    job.settings = &s;
    job.frames = &fr;
    planLevels(job);
    return job;
}

HostFrames sized(int w, int h, int ox = 0, int oy = 0)
{
    HostFrames fr;
    fr.input.format = VN_FRAME_ARGB8;
    fr.input.width = w;
    fr.input.height = h;
    fr.input.originX = ox;
    fr.input.originY = oy;
    fr.output = fr.input;
    return fr;
}

} // namespace

TEST(PlanLevels, BudgetsAndLevelCounts)
{
    struct Case {
        float divisor;
        int passes, single, w, h;
        int budgetLuma, budgetAll, luma, chroma, pyramid;
    } cases[] = {
        {1.0f, 1, 0, 1920, 1080, 1, 2, 1, 2, 2},
        {2.0f, 1, 0, 960, 540, 1, 2, 1, 2, 2},  // half resolution: still 1
        {4.0f, 4, 0, 480, 270, 2, 3, 2, 3, 3},  // quarter: 4 - 2
        {1.0f, 6, 0, 1920, 1080, 6, 7, 6, 7, 7}, // seventh level is chroma only
        {1.0f, 6, 1, 1920, 1080, 6, 6, 6, 6, 6},
        {1.0f, 9, 0, 4000, 4000, 6, 7, 6, 7, 7},
        {1.0f, 0, 0, 100, 100, 1, 2, 1, 2, 2},
        {1.0f, 4, 0, 500, 31, 4, 5, 1, 1, 1},   // shorter side below 32: one level
        {1.0f, 4, 0, 63, 500, 4, 5, 2, 2, 2},   // 32 to 63: at most two
        {1.0f, 4, 0, 32, 32, 4, 5, 2, 2, 2},
        {1.0f, 3, 0, 1, 1, 3, 4, 1, 1, 1},
        {0.0f, 2, 0, 256, 256, 2, 3, 2, 3, 3},  // divisor below 1 counts as 1
    };
    for (const Case& c : cases) {
        RenderSettings s;
        s.divisor = c.divisor;
        s.passes = c.passes;
        s.singleChannel = (std::uint8_t)c.single;
        HostFrames fr = sized(c.w, c.h);
        RenderJob job = plan(s, fr);
        EXPECT_EQ(job.levelBudgetLuma, c.budgetLuma) << c.w << "x" << c.h << " passes " << c.passes;
        EXPECT_EQ(job.levelBudgetAll, c.budgetAll) << c.w << "x" << c.h << " passes " << c.passes;
        EXPECT_EQ(job.lumaLevels, c.luma) << c.w << "x" << c.h << " passes " << c.passes;
        EXPECT_EQ(job.chromaLevels, c.chroma) << c.w << "x" << c.h << " passes " << c.passes;
        EXPECT_EQ(job.pyramidLevels, c.pyramid) << c.w << "x" << c.h << " passes " << c.passes;
    }
}

TEST(PlanLevels, PreviewRegion)
{
    // Default settings: margin = ceil(3 x 1) + (8 << 2) + 16 = 51. Temporal
    // filtering adds 48 and the motion search's reach on the 1000 x 800
    // frame (six luma levels): 5 x 32 - 1 = 159.
    struct Case {
        const char* name;
        float cx, cy, pw, ph;
        int ox, oy;
        int temporal;
        RenderRect want;
    } cases[] = {
        {"inside", 500, 400, 200, 100, 0, 0, 0, {349, 299, 302, 202}},
        {"fractional edges", 500.3f, 400.5f, 101, 51, 0, 0, 0, {398, 324, 204, 153}},
        {"layer origin", 600, 500, 200, 100, 100, 100, 0, {349, 299, 302, 202}},
        {"temporal margin", 500, 400, 200, 100, 0, 0, 1, {142, 92, 716, 616}},
        {"touching the border", 50, 30, 200, 100, 0, 0, 0, {0, 0, 201, 131}},
        {"outside", -5000, 400, 200, 100, 0, 0, 0, {0, 0, 1000, 800}},
        {"clipped below 16", 1055, 400, 10, 10, 0, 0, 0, {0, 0, 1000, 800}},
        {"negative origin", -500, 400, 200, 100, -1000, 0, 0, {349, 299, 302, 202}},
    };
    for (const Case& c : cases) {
        RenderSettings s;
        s.viewMode = VN_VIEW_PREVIEW;
        s.previewCenter[0] = c.cx;
        s.previewCenter[1] = c.cy;
        s.previewWidth = c.pw;
        s.previewHeight = c.ph;
        s.temporalEnabled = (std::uint8_t)c.temporal;
        HostFrames fr = sized(1000, 800, c.ox, c.oy);
        RenderJob job = plan(s, fr);
        EXPECT_EQ(job.processRect.x, c.want.x) << c.name;
        EXPECT_EQ(job.processRect.y, c.want.y) << c.name;
        EXPECT_EQ(job.processRect.width, c.want.width) << c.name;
        EXPECT_EQ(job.processRect.height, c.want.height) << c.name;
    }
    // Outside the Preview view the whole frame is processed.
    RenderSettings s;
    s.previewCenter[0] = 500;
    s.previewCenter[1] = 400;
    HostFrames fr = sized(1000, 800);
    RenderJob job = plan(s, fr);
    EXPECT_EQ(job.processRect.width, 1000);
    EXPECT_EQ(job.processRect.height, 800);
}

// The preview rectangle's outline: one pixel wide up to 1080 lines, two at
// 2160, drawn in the box colour on the output.
TEST(RenderFrame, PreviewBoxLineWidthFollowsTheOutputSize)
{
    struct Case {
        int w, h, lineWidth;
    } cases[] = {{1920, 1080, 1}, {3840, 2160, 2}, {100, 60, 1}};
    for (const Case& c : cases) {
        HostFrames fr = sized(c.w, c.h);
        std::vector<std::uint8_t> in((size_t)c.w * c.h * 4, 0), out(in.size(), 7);
        for (size_t i = 0; i < in.size(); i += 4) in[i] = 255; // opaque black
        fr.input.data = in.data();
        fr.input.rowBytes = c.w * 4;
        fr.output = fr.input;
        fr.output.data = nullptr;
        fr.output.outData = out.data();
        RenderSettings s;
        s.viewMode = VN_VIEW_PREVIEW;
        s.previewCenter[0] = c.w / 2.0f;
        s.previewCenter[1] = c.h / 2.0f;
        s.previewWidth = 40;
        s.previewHeight = 20;
        s.boxColor[0] = 1.0f;
        s.boxColor[1] = 0.0f;
        s.boxColor[2] = 0.0f;
        TestBackend backend;
        ASSERT_TRUE(renderFrame(&backend, s, fr, nullptr)) << backend.error;
        const int x = c.w / 2, top = c.h / 2 - 10;
        auto red = [&](int px, int py) {
            const std::uint8_t* p = &out[((size_t)py * c.w + px) * 4];
            return p[0] == 255 && p[1] == 255 && p[2] == 0 && p[3] == 0;
        };
        EXPECT_FALSE(red(x, top - 1)) << c.w;
        for (int t = 0; t < c.lineWidth; ++t) EXPECT_TRUE(red(x, top + t)) << c.w << " line " << t;
        EXPECT_FALSE(red(x, top + c.lineWidth)) << c.w;
        EXPECT_TRUE(red(c.w / 2 - 20, c.h / 2)) << "left edge";
        EXPECT_TRUE(red(c.w / 2 + 19, c.h / 2)) << "right edge";
        EXPECT_FALSE(red(c.w / 2 + 20, c.h / 2)) << "right edge is exclusive";
        // "Show Box" off, or another view: no outline.
        s.showBox = 0;
        ASSERT_TRUE(renderFrame(&backend, s, fr, nullptr));
        EXPECT_FALSE(red(x, top));
        s.showBox = 1;
        s.viewMode = VN_VIEW_FINAL;
        ASSERT_TRUE(renderFrame(&backend, s, fr, nullptr));
        EXPECT_FALSE(red(x, top));
    }
}

TEST(RenderFrame, MissingInputLeavesTheResultUntouched)
{
    Frame f = make_frame(VN_FRAME_ARGB8, 8, 8, 1);
    struct Case {
        const char* name;
        void (*spoil)(HostFrames&);
    } cases[] = {
        {"no output", [](HostFrames& fr) { fr.output.format = VN_FRAME_NONE; }},
        {"no input", [](HostFrames& fr) { fr.input.format = VN_FRAME_NONE; }},
        {"empty input", [](HostFrames& fr) { fr.input.width = 0; }},
        {"negative height", [](HostFrames& fr) { fr.output.height = -3; }},
    };
    for (const Case& c : cases) {
        HostFrames fr = frames_for(f);
        c.spoil(fr);
        TestBackend backend;
        RenderResult result;
        result.pyramidLevels = 77;
        result.engineMs = -5.0;
        result.messages = "untouched";
        EXPECT_FALSE(renderFrame(&backend, RenderSettings(), fr, &result)) << c.name;
        EXPECT_EQ(backend.error, "missing input") << c.name;
        EXPECT_EQ(backend.allocCalls, 0) << c.name;
        EXPECT_EQ(result.pyramidLevels, 77) << c.name;
        EXPECT_EQ(result.engineMs, -5.0) << c.name;
        EXPECT_EQ(result.messages, "untouched") << c.name;
    }
}

// The largest frames the kernels' 32-bit offsets can index, at the
// boundary; the check is arithmetic, so nothing of that size is allocated.
TEST(FrameLimits, ProductsAreCheckedAtTheBoundary)
{
    struct Case {
        std::int32_t format, width, height, rowBytes;
        bool fits;
    } cases[] = {
        {VN_FRAME_ARGB8, 21844, 19662, 0, true},    // kMaxFramePixels - 1 pixels
        {VN_FRAME_ARGB8, 25010, 17173, 0, false},   // kMaxFramePixels + 1
        {VN_FRAME_ARGB32F, 20724, 20724, 0, true},
        {VN_FRAME_ARGB32F, 20725, 20725, 0, false},
        {VN_FRAME_ARGB16, 30000, 30000, 0, false},
        {VN_FRAME_ARGB8, 1 << 20, 409, 0, true},
        {VN_FRAME_ARGB8, (1 << 20) + 1, 1, 0, false}, // a side too long for the band buffers
        {VN_FRAME_ARGB8, 1, (1 << 20) + 1, 0, false},
        // Device rows: four floats a pixel, rowBytes / 16 pixels a row.
        {VN_FRAME_BGRA_GPU, 1, 1024, 16 * ((1 << 19) - 1), true},
        {VN_FRAME_BGRA_GPU, 1, 1024, 16 * (1 << 19), false},
        {VN_FRAME_BGRA_GPU, 20000, 20000, 20000 * 16, true},
    };
    for (const Case& c : cases) {
        HostFrame f;
        f.format = c.format;
        f.width = c.width;
        f.height = c.height;
        f.rowBytes = c.rowBytes;
        EXPECT_EQ(frameFitsKernels(f), c.fits) << c.format << ": " << c.width << "x" << c.height << " rows of "
                                               << c.rowBytes;
    }
}

// A frame beyond those limits is refused before anything is allocated or
// read, whichever of the render's frames it is. (Its pixels are never
// touched, so a small buffer stands in for them.)
TEST(RenderFrame, FramesTooLargeForTheKernelsAreRefused)
{
    Frame f = make_frame(VN_FRAME_ARGB8, 8, 8, 3);
    for (int which = 0; which < 4; ++which) {
        HostFrames fr = frames_for(f);
        HostFrame big = fr.input;
        big.width = 25010;
        big.height = 17173;
        switch (which) {
        case 0: fr.input = big; break;
        case 1: fr.mask = big; break;
        case 2: fr.sourceFrame = big; break;
        case 3:
            fr.neighbours[0] = big;
            fr.neighbourCount = 1;
            break;
        }
        TestBackend backend;
        backend.failAllocFrom = 0; // should the check fail, nothing of the size is taken
        RenderSettings s;
        s.temporalEnabled = 1;
        s.blendAmount = 0.5f;
        EXPECT_FALSE(renderFrame(&backend, s, fr, nullptr)) << which;
        EXPECT_EQ(backend.error, "frame too large") << which;
        EXPECT_EQ(backend.allocCalls, 0) << which;
    }
}

TEST(RenderFrame, FailuresReportTheFirstMessageAndReleaseEverything)
{
    struct Case {
        const char* name;
        int failAllocFrom, failLaunchId;
        bool failFinish, gpuOutput, pretendGpu;
        const char* want;
    } cases[] = {
        {"first allocation", 0, -1, false, false, false, "out of memory (test alloc failure)"},
        {"later allocation", 1, -1, false, false, false, "out of memory (test alloc failure)"},
        {"launch", -1, VN_K_STORE_BGRA, false, true, false, "vnk_k_store_bgra: test launch failure"},
        {"launch, then finish", -1, VN_K_LOAD_BGRA, true, true, false, "vnk_k_load_bgra: test launch failure"},
        {"finish", -1, -1, true, false, false, "finish: test finish failure"},
        {"host frame on a GPU", -1, -1, false, false, true, "host frame on a GPU backend"},
    };
    for (const Case& c : cases) {
        Frame f = make_frame(c.gpuOutput ? VN_FRAME_BGRA_GPU : VN_FRAME_ARGB16, 20, 12, 4);
        HostFrames fr = frames_for(f);
        TestBackend backend;
        backend.failAllocFrom = c.failAllocFrom;
        backend.failLaunchId = c.failLaunchId;
        backend.failFinish = c.failFinish;
        backend.pretendGpu = c.pretendGpu;
        RenderResult result;
        EXPECT_FALSE(renderFrame(&backend, RenderSettings(), fr, &result)) << c.name;
        EXPECT_EQ(backend.error, c.want) << c.name;
        EXPECT_EQ(backend.liveBuffers, 0) << c.name;
        EXPECT_GT(result.engineMs, 0.0) << c.name; // measured also after a failure
    }
}

// Device memory running out at each allocation of a render in turn, with
// every stage at work (measurement, temporal filtering over two neighbours,
// three pyramid levels, unsharp mask, a blurred matte from a mask layer):
// from that allocation on, every render fails with the out-of-memory
// message; when only that one allocation fails, the pool gives its cached
// buffers back and tries again, so the render either fails the same way or
// gives the very frame of an undisturbed render. Every buffer comes back.
TEST(RenderFrame, AllocationFailureAtEveryAllocationReleasesEverything)
{
    const int w = 72, h = 56;
    auto noisyRamp = [&](std::uint64_t seed) {
        Frame f = make_frame(VN_FRAME_ARGB32F, w, h, seed);
        TestRng rng(seed);
        for (int y = 0; y < h; ++y) {
            float* row = reinterpret_cast<float*>(f.in.data() + (size_t)y * f.rowBytes);
            for (int x = 0; x < w; ++x) {
                row[x * 4] = 1.0f;
                for (int c = 1; c < 4; ++c) row[x * 4 + c] = 0.2f + 0.6f * x / w + rng.uniform(-0.04f, 0.04f);
            }
        }
        return f;
    };
    Frame f = noisyRamp(5), n1 = noisyRamp(6), n2 = noisyRamp(7), mask = noisyRamp(8);
    HostFrames fr = frames_for(f);
    fr.neighbours[0] = n1.input();
    fr.neighbours[1] = n2.input();
    fr.neighbourCount = 2;
    fr.mask = mask.input();
    for (int view : {VN_VIEW_FINAL, VN_VIEW_SAMPLES}) {
        RenderSettings s;
        s.viewMode = view;
        s.passes = 3;
        s.temporalEnabled = 1;
        s.usmAmount = 80.0f;
        s.blendAmount = 0.3f;
        s.blurMatte = 4.0f;
        s.clampOutput = 0;
        TestBackend clean;
        RenderResult cleanResult;
        ASSERT_TRUE(renderFrame(&clean, s, fr, &cleanResult)) << clean.error;
        const std::vector<std::uint8_t> reference = f.out;
        const int total = clean.allocCalls;
        ASSERT_GT(total, view == VN_VIEW_FINAL ? 12 : 4) << "the render should exercise every stage";
        if (view == VN_VIEW_FINAL) {
            ASSERT_GT(cleanResult.boxes.size(), 0u);
        }
        for (int k = 0; k < total; ++k) {
            TestBackend from;
            from.failAllocFrom = k;
            EXPECT_FALSE(renderFrame(&from, s, fr, nullptr)) << "view " << view << ", allocation " << k + 1;
            EXPECT_EQ(from.error, "out of memory (test alloc failure)") << "view " << view << ", allocation " << k + 1;
            EXPECT_EQ(from.liveBuffers, 0) << "view " << view << ", allocation " << k + 1;

            TestBackend once;
            once.failAllocAt = k + 1;
            std::fill(f.out.begin(), f.out.end(), 0xAB);
            if (renderFrame(&once, s, fr, nullptr))
                EXPECT_TRUE(f.out == reference) << "view " << view << ", allocation " << k + 1;
            else
                EXPECT_EQ(once.error, "out of memory (test alloc failure)") << "view " << view << ", allocation " << k + 1;
            EXPECT_EQ(once.liveBuffers, 0) << "view " << view << ", allocation " << k + 1;
        }
    }
}

TEST(RenderFrame, HostOutputOnAGpuBackendIsRefused)
{
    // A device input with a host-memory output on a backend whose buffers are
    // not host memory.
    Frame in = make_frame(VN_FRAME_BGRA_GPU, 10, 10, 2);
    Frame out = make_frame(VN_FRAME_ARGB32F, 10, 10, 3);
    HostFrames fr;
    fr.input = in.input();
    fr.output = out.output();
    TestBackend backend;
    backend.pretendGpu = true;
    EXPECT_FALSE(renderFrame(&backend, RenderSettings(), fr, nullptr));
    EXPECT_EQ(backend.error, "host output on a GPU backend");
    EXPECT_EQ(backend.liveBuffers, 0);
}

TEST(BufferPool, ReusesTheSmallestFittingBufferNearestTheFront)
{
    TestBackend backend;
    RenderContext ctx;
    ctx.backend = &backend;
    VNBuffer a = allocBuffer(ctx, 1000), b = allocBuffer(ctx, 1000), c = allocBuffer(ctx, 3000);
    VNBuffer tiny = allocBuffer(ctx, 1);
    EXPECT_EQ(tiny.size, 64u); // requests below 64 bytes take 64
    const std::uint64_t ha = a.handle, hb = b.handle, hc = c.handle;
    releaseBuffer(ctx, c);
    releaseBuffer(ctx, a);
    releaseBuffer(ctx, b);
    EXPECT_EQ(a.handle, 0u); // the caller's record is cleared
    EXPECT_EQ(ctx.pool.freeList.size(), 3u);
    const int before = backend.allocCalls;
    EXPECT_EQ(allocBuffer(ctx, 900).handle, ha);   // a and b fit; a is nearer the front
    EXPECT_EQ(allocBuffer(ctx, 1000).handle, hb);
    EXPECT_EQ(allocBuffer(ctx, 1500).handle, hc);  // 3000 <= 2 x 1500
    EXPECT_EQ(backend.allocCalls, before);
    VNBuffer fresh = allocBuffer(ctx, 100);         // nothing between 100 and 200 bytes is free
    EXPECT_EQ(backend.allocCalls, before + 1);
    EXPECT_NE(fresh.handle, 0u);
    // Releasing a record the pool does not know only clears it.
    VNBuffer stranger{12345, 10, true};
    releaseBuffer(ctx, stranger);
    EXPECT_EQ(stranger.handle, 0u);
    poolReleaseAll(ctx);
    EXPECT_EQ(backend.liveBuffers, 0);
}

TEST(BufferPool, GivesTheFreeListBackBeforeGivingUp)
{
    TestBackend backend;
    RenderContext ctx;
    ctx.backend = &backend;
    VNBuffer a = allocBuffer(ctx, 100);
    releaseBuffer(ctx, a);
    backend.failAllocFrom = backend.allocCalls; // the next backend allocation fails...
    VNBuffer b = allocBuffer(ctx, 5000);
    EXPECT_EQ(b.handle, 0u);
    EXPECT_FALSE(ctx.ok);
    EXPECT_EQ(ctx.error, "out of memory (test alloc failure)");
    EXPECT_TRUE(ctx.pool.freeList.empty()); // ... after the cached buffer was given back
    EXPECT_EQ(backend.allocCalls, 3);       // first try, then once more
    // After a failure every operation does nothing.
    PlaneImage img;
    EXPECT_FALSE(allocImage(ctx, img, 4, 4, 1));
    EXPECT_EQ(backend.allocCalls, 3);
    poolReleaseAll(ctx);
    EXPECT_EQ(backend.liveBuffers, 0);
}

// The Noise Samples view shows the sampled frame unchanged with the sample
// boxes outlined: squares of "Sample Size" around each box centre.
TEST(RenderFrame, NoiseSamplesViewOutlinesTheBoxes)
{
    const int w = 240, h = 160;
    std::vector<float> in((size_t)w * h * 4), out(in.size(), -1.0f);
    TestRng rng(21);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &in[((size_t)y * w + x) * 4];
            p[0] = 1.0f;
            for (int c = 1; c < 4; ++c) {
                // Gaussian-ish noise (sum of uniforms) on a gentle ramp.
                float n = 0;
                for (int k = 0; k < 4; ++k) n += rng.uniform(-0.5f, 0.5f);
                p[c] = 0.1f + 0.8f * x / w + 0.03f * n;
            }
        }
    HostFrames fr = float_frames(in, out, w, h);
    RenderSettings s;
    s.viewMode = VN_VIEW_SAMPLES;
    s.clampOutput = 0;
    s.sampleBoxColor[0] = 0.0f;
    s.sampleBoxColor[1] = 1.0f;
    s.sampleBoxColor[2] = 0.0f;
    TestBackend backend;
    RenderResult result;
    ASSERT_TRUE(renderFrame(&backend, s, fr, &result)) << backend.error;
    ASSERT_FALSE(result.boxes.empty());
    auto green = [&](int x, int y) {
        const float* p = &out[((size_t)y * w + x) * 4];
        return p[0] == 1.0f && p[1] == 0.0f && p[2] == 1.0f && p[3] == 0.0f;
    };
    for (const VNSampleBox& b : result.boxes) {
        const int x0 = (int)std::floor(b.x - 11.5f + 0.5f), y0 = (int)std::floor(b.y - 11.5f + 0.5f);
        for (int k = 0; k < 24; ++k) {
            if (x0 + k < 0 || x0 + k >= w || y0 < 0 || y0 + 23 >= h) continue;
            EXPECT_TRUE(green(x0 + k, y0)) << "top edge of the box at " << b.x << "," << b.y;
            EXPECT_TRUE(green(x0 + k, y0 + 23)) << "bottom edge";
        }
    }
    // Away from every box the frame is unchanged.
    int untouched = 0, checked = 0;
    for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 7) {
            bool nearBox = false;
            for (const VNSampleBox& b : result.boxes)
                nearBox |= std::fabs(x - b.x) < 14 && std::fabs(y - b.y) < 14;
            if (nearBox) continue;
            ++checked;
            untouched += std::memcmp(&in[((size_t)y * w + x) * 4], &out[((size_t)y * w + x) * 4], 16) == 0;
        }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(untouched, checked);
    EXPECT_EQ(backend.liveBuffers, 0);
}

// A sample box's corner is its centre minus half the side, rounded to the
// nearest pixel with halves away from zero, on both sides of the frame's
// origin: a corner at -2.5 is -3, one at 2.5 is 3.
TEST(RenderFrame, SampleBoxCornersRoundHalvesAwayFromZero)
{
    const int w = 40, h = 40;
    std::vector<float> in((size_t)w * h * 4, 0.5f), out(in.size(), -1.0f);
    HostFrames fr = float_frames(in, out, w, h);
    VNNoiseSample kept;
    kept.valid = kept.enough = 1;
    kept.boxCount = 2;
    kept.levelCount = 1;
    kept.spectra.assign(2 * VN_SPEC_STRIDE, 0.0f);
    kept.boxes.resize(2);
    kept.boxes[0].x = 1.0f; // side 8, half 3.5: corner at -2.5
    kept.boxes[0].y = 10.0f;
    kept.boxes[1].x = 6.0f; // corner at 2.5
    kept.boxes[1].y = 30.0f;
    fr.keptSample = &kept;
    RenderSettings s;
    s.viewMode = VN_VIEW_SAMPLES;
    s.sampleSize = 8.0f;
    s.clampOutput = 0;
    s.sampleBoxColor[0] = 0.0f;
    TestBackend backend;
    ASSERT_TRUE(renderFrame(&backend, s, fr, nullptr)) << backend.error;
    auto drawn = [&](int x, int y) { return out[((size_t)y * w + x) * 4 + 1] == 0.0f; }; // red 0: the outline
    // Box 0: columns -3 .. 4, rows 7 .. 14 (10 - 3.5 = 6.5 rounds to 7).
    EXPECT_TRUE(drawn(4, 10)) << "right edge of the box at -3";
    EXPECT_FALSE(drawn(5, 10));
    EXPECT_TRUE(drawn(0, 7));
    EXPECT_FALSE(drawn(0, 6));
    // Box 1: columns 3 .. 10.
    EXPECT_TRUE(drawn(3, 30));
    EXPECT_FALSE(drawn(2, 30));
    EXPECT_TRUE(drawn(10, 30));
    EXPECT_FALSE(drawn(11, 30));
}

// Tiny and odd frames with awkward pixels render in every view and setting
// without failing; pixels stay finite.
TEST(RenderFrame, TinyOddFramesWithAwkwardPixels)
{
    struct Size {
        int w, h;
    } sizes[] = {{1, 1}, {2, 1}, {1, 3}, {7, 5}, {9, 7}, {17, 33}};
    for (const Size& z : sizes) {
        for (int view = 0; view < 5; ++view) {
            Frame f = make_frame(VN_FRAME_ARGB32F, z.w, z.h, 50 + view);
            float* first = reinterpret_cast<float*>(f.in.data());
            first[1] = std::nanf("");
            if (z.w * z.h > 1) first[6] = std::numeric_limits<float>::infinity();
            Frame n1 = make_frame(VN_FRAME_ARGB32F, z.w, z.h, 7);
            HostFrames fr = frames_for(f);
            fr.neighbours[0] = n1.input();
            fr.neighbourCount = 1;
            fr.mask = n1.input();
            RenderSettings s;
            s.viewMode = view;
            s.passes = 6;
            s.quality = 2;
            s.temporalEnabled = 1;
            s.usmAmount = 50.0f;
            s.blendAmount = 0.5f;
            s.blurMatte = 3.0f;
            s.clampOutput = 0;
            s.previewCenter[0] = 0.5f;
            s.previewCenter[1] = 0.5f;
            TestBackend backend;
            RenderResult result;
            ASSERT_TRUE(renderFrame(&backend, s, fr, &result)) << z.w << "x" << z.h << " view " << view << ": "
                                                               << backend.error;
            EXPECT_EQ(backend.liveBuffers, 0);
            const float* out = reinterpret_cast<const float*>(f.out.data());
            for (int y = 0; y < z.h; ++y)
                for (int x = 0; x < z.w * 4; ++x)
                    ASSERT_TRUE(std::isfinite(out[(size_t)y * (f.rowBytes / 4) + x]))
                        << z.w << "x" << z.h << " view " << view << " at " << x / 4 << "," << y;
        }
    }
}
