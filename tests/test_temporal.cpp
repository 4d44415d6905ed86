// Temporal filtering in the engine: accumulation of motion-compensated
// neighbours with the rho plane, when the stage runs, which neighbours it
// skips, and what it buys on a panned noisy sequence.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/temporal.h"
#include "kernel_runner.h"
#include "tools/render_fixture.h"
#include "tools/png_io.h"

namespace {

// Gaussian noise from a seeded generator (Box-Muller on two uniforms).
struct Gauss {
    TestRng rng;
    explicit Gauss(std::uint64_t seed) : rng(seed) {}
    float next()
    {
        const float u1 = std::max(rng.uniform(0.0f, 1.0f), 1e-7f), u2 = rng.uniform(0.0f, 1.0f);
        return std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831853f * u2);
    }
};

// A job around four-plane frames, with a profile whose noise variance is var
// at every brightness.
struct TemporalJob {
    std::unique_ptr<VNBackend> backend{make_cpu_backend(nullptr, nullptr, 0)};
    RenderSettings settings;
    HostFrames frames;
    RenderJob job;
    TemporalJob(const FloatFrame& current, const std::vector<const FloatFrame*>& neighbours, float var)
    {
        settings.temporalEnabled = 1;
        frames.input = current.host();
        frames.output = frames.input;
        for (size_t i = 0; i < neighbours.size(); ++i) frames.neighbours[i] = neighbours[i]->host();
        frames.neighbourCount = (std::int32_t)neighbours.size();
        job.ctx.backend = backend.get();
        job.settings = &settings;
        job.frames = &frames;
        planLevels(job);
        job.hostProfile.assign(VN_PROF_SIZE, 0.0f);
        for (int k = 0; k < 48; ++k) job.hostProfile[VN_PROF_G + k] = 1.0f;
        for (int c = 0; c < 3; ++c) job.hostProfile[VN_PROF_TV + c] = var;
        job.profile = allocBuffer(job.ctx, VN_PROF_SIZE * 4);
        backend->upload(job.profile, job.hostProfile.data(), VN_PROF_SIZE * 4, 0);
        allocImage(job.ctx, job.inputImage, current.width, current.height, 4);
        uploadFrame(job.ctx, frames.input, 0, 0, job.inputImage, false);
    }
    ~TemporalJob() { poolReleaseAll(job.ctx); }
    const float* result() const { return reinterpret_cast<const float*>((std::uintptr_t)job.temporalImage.buffer.handle); }
    const float* input() const { return reinterpret_cast<const float*>((std::uintptr_t)job.inputImage.buffer.handle); }
};

FloatFrame textured(int w, int h, std::uint64_t seed)
{
    FloatFrame f(w, h);
    Gauss g(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 1; c < 4; ++c)
                f.px(x, y)[c] = 0.5f + 0.25f * std::sin(0.3f * x + c) * std::cos(0.2f * y) + 0.02f * g.next();
    return f;
}

} // namespace

TEST(TemporalFilter, TwoIdenticalNeighboursGiveTheMeanAndRhoOneThird)
{
    const FloatFrame cur = textured(64, 48, 1);
    TemporalJob t(cur, {&cur, &cur}, 1e-4f);
    runTemporalFilter(t.job);
    ASSERT_TRUE(t.job.ctx.ok) << t.job.ctx.error;
    ASSERT_TRUE(t.job.temporalUsed);
    EXPECT_TRUE(t.job.flags & VNF_RHO);
    // Every pixel takes both neighbours with weight 1. The sub-pixel
    // refinement may still move a vector by up to half a pixel where the
    // costs on either side differ, so the mean equals the frame only up to
    // the interpolation error of the warp.
    const int n = 64 * 48;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(t.result()[c * n + i], t.input()[c * n + i], 1e-2f) << i;
        ASSERT_NEAR(t.result()[3 * n + i], 1.0f / 3.0f, 1e-7f) << i;
    }
}

TEST(TemporalFilter, NeighboursThatDoNotCoverTheRegionAreSkipped)
{
    const FloatFrame cur = textured(64, 48, 2);
    FloatFrame shiftedOrigin = cur, small(63, 48), empty;
    shiftedOrigin.originX = 1; // covers layer columns 1..64, the region needs 0..63
    small.argb = std::vector<float>(63 * 48 * 4, 0.5f);
    TemporalJob t(cur, {&shiftedOrigin, &small, &empty}, 1e-4f);
    runTemporalFilter(t.job);
    ASSERT_TRUE(t.job.ctx.ok) << t.job.ctx.error;
    EXPECT_FALSE(t.job.temporalUsed);
    EXPECT_FALSE(t.job.flags & VNF_RHO);
    EXPECT_EQ(t.job.temporalImage.buffer.handle, 0u);
}

// Neighbours that are skipped change nothing, wherever they stand among the
// used ones: the result equals that of the used neighbours alone, bit for
// bit, and both equal the plain kernels' (whose accumulation is the k_tinit,
// k_tacc and k_tfin launches rather than the merged passes) with one, two
// and three used neighbours.
TEST(TemporalFilter, SkippedNeighboursChangeNothingAndTheResultMatchesThePlainKernels)
{
    const FloatFrame cur = textured(64, 48, 4), a = textured(64, 48, 5), b = textured(64, 48, 6),
                     c = textured(64, 48, 7), d = textured(64, 48, 8);
    FloatFrame shiftedOrigin = cur, empty;
    shiftedOrigin.originX = 1;
    const struct {
        std::vector<const FloatFrame*> given, used;
    } cases[] = {
        {{&shiftedOrigin, &a, &empty}, {&a}},
        {{&a, &shiftedOrigin, &b}, {&a, &b}},
        {{&a, &b, &empty, &c}, {&a, &b, &c}},
        {{&a, &b, &c, &d}, {&a, &b, &c, &d}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.used.size()) + " of " + std::to_string(k.given.size()) + " neighbours used");
        TemporalJob given(cur, k.given, 1e-4f), alone(cur, k.used, 1e-4f), plain(cur, k.used, 1e-4f);
        set_vector_kernels(plain.backend.get(), false);
        for (TemporalJob* t : {&given, &alone, &plain}) {
            runTemporalFilter(t->job);
            ASSERT_TRUE(t->job.ctx.ok) << t->job.ctx.error;
            ASSERT_TRUE(t->job.temporalUsed);
        }
        const size_t floats = (size_t)given.job.temporalImage.planeStride * 4;
        EXPECT_EQ(std::memcmp(given.result(), alone.result(), floats * 4), 0) << "with the skipped neighbours";
        EXPECT_EQ(std::memcmp(alone.result(), plain.result(), floats * 4), 0) << "against the plain kernels";
    }
}

// Transparent pixels of the current frame take nothing from a neighbour, and
// neither do pixels within two pixels of them.
TEST(TemporalFilter, TransparentPixelsAndTheirSurroundTakeNothing)
{
    FloatFrame cur = textured(64, 48, 3);
    for (int y = 20; y < 24; ++y)
        for (int x = 30; x < 34; ++x) cur.px(x, y)[0] = 0.2f; // alpha below 0.5
    TemporalJob t(cur, {&cur}, 1e-4f);
    runTemporalFilter(t.job);
    ASSERT_TRUE(t.job.temporalUsed);
    const int n = 64 * 48;
    for (int y = 16; y < 28; ++y)
        for (int x = 26; x < 38; ++x) {
            const bool near = x >= 28 && x < 36 && y >= 18 && y < 26;
            const float rho = t.result()[3 * n + y * 64 + x];
            if (near) {
                EXPECT_EQ(rho, 1.0f) << x << "," << y;
            } else if (x < 27 || x >= 37 || y < 17 || y >= 27) {
                EXPECT_NEAR(rho, 0.5f, 1e-7f) << x << "," << y;
            }
        }
}

namespace {

// A sequence panned across a clean photograph by (2.5, 1.25) pixels a frame,
// with fresh noise per frame; frame 2 of 0..4 is the middle.
struct PannedSequence {
    FloatFrame clean;
    std::vector<FloatFrame> noisy;
    PannedSequence()
    {
        PngImage img;
        std::string err;
        EXPECT_TRUE(read_png(std::string(VN_TEST_DATA_DIR) + "/quality/aitzgorri.png", img, &err)) << err;
        const int w = 320, h = 240, bx = 400, by = 200;
        auto sample = [&](float x, float y, int c) {
            const int x0 = (int)std::floor(x), y0 = (int)std::floor(y);
            const float ax = x - x0, ay = y - y0;
            auto at = [&](int xx, int yy) { return img.rgb[((size_t)yy * img.width + xx) * 3 + c]; };
            const float top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * ax;
            const float bot = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * ax;
            return top + (bot - top) * ay;
        };
        for (int t = 0; t < 5; ++t) {
            FloatFrame f(w, h);
            FloatFrame c(w, h);
            Gauss g(100 + t);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int ch = 0; ch < 3; ++ch) {
                        const float v = sample(bx + x + 2.5f * (t - 2), by + y + 1.25f * (t - 2), ch);
                        c.px(x, y)[1 + ch] = v;
                        f.px(x, y)[1 + ch] = std::fmin(std::fmax(v + g.next() * (20.0f / 255.0f), 0.0f), 1.0f);
                    }
            if (t == 2) clean = c;
            noisy.push_back(f);
        }
    }
};

} // namespace

TEST(TemporalFilter, NeighboursImproveAPannedNoisySequence)
{
    PannedSequence seq;
    RenderSettings s;
    s.clampOutput = 0;
    const double noisy = frame_psnr(seq.noisy[2], seq.clean);
    const double spatial = frame_psnr(render(s, seq.noisy[2]), seq.clean);
    s.temporalEnabled = 1;
    RenderResult r2, r4;
    const double two = frame_psnr(render(s, seq.noisy[2], {&seq.noisy[1], &seq.noisy[3]}, nullptr, &r2), seq.clean);
    const double four = frame_psnr(
        render(s, seq.noisy[2], {&seq.noisy[0], &seq.noisy[1], &seq.noisy[3], &seq.noisy[4]}, nullptr, &r4), seq.clean);
    std::printf("[ temporal ] PSNR noisy %.2f, spatial %.2f, 2 neighbours %.2f, 4 neighbours %.2f dB\n", noisy, spatial,
                two, four);
    EXPECT_GT(spatial, noisy + 3.0);
    EXPECT_GT(two, spatial + 0.5);
    EXPECT_GT(four, spatial + 0.5);
}

// Amount 0 and "Noise Reduction" 0 switch the stage off.
TEST(TemporalFilter, AmountZeroOrNoNoiseReductionDisablesTheStage)
{
    PannedSequence seq;
    RenderSettings s;
    s.clampOutput = 0;
    const FloatFrame spatial = render(s, seq.noisy[2]);
    s.temporalEnabled = 1;
    s.temporalAmount = 0.0f;
    const FloatFrame amount0 = render(s, seq.noisy[2], {&seq.noisy[1], &seq.noisy[3]});
    EXPECT_EQ(std::memcmp(amount0.argb.data(), spatial.argb.data(), spatial.argb.size() * 4), 0);
    s.temporalAmount = 1.0f;
    s.noiseReduction = 0.0f;
    const FloatFrame nr0 = render(s, seq.noisy[2], {&seq.noisy[1], &seq.noisy[3]});
    EXPECT_EQ(std::memcmp(nr0.argb.data(), seq.noisy[2].argb.data(), spatial.argb.size() * 4), 0);
}

// In the Preview view only the preview box and a margin are processed. The
// margin covers the temporal motion search's reach (5 x 2^(P-1) - 1 pixels
// with P luma levels), so a neighbour panned by 50 pixels is found inside
// the box just as in the whole frame, and the box shows the Final Output.
// The box is placed so that the processed region starts on a multiple of
// the coarsest search block (128 pixels), where both pyramids line up.
// Equal to a small tolerance, not bit for bit: a coarse block that lies
// partly outside the region still offers its vector as a prediction to the
// finer levels, which moves a few values near a corner of the box by about
// 1e-4 (a margin wide enough for that would process most of the frame).
// With the old margin the search could not reach the motion at all and the
// box differed by about 0.17.
TEST(TemporalFilter, PreviewBoxEqualsTheFullRenderWithALongMotion)
{
    PngImage img;
    std::string err;
    ASSERT_TRUE(read_png(std::string(VN_TEST_DATA_DIR) + "/quality/aitzgorri.png", img, &err)) << err;
    const int w = 560, h = 560, shift = 50;
    auto frame = [&](int dx, std::uint64_t seed) {
        FloatFrame f(w, h);
        Gauss g(seed);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    f.px(x, y)[1 + c] = img.rgb[((size_t)(y + 60) * img.width + (x + 200 + dx)) * 3 + c] +
                                        g.next() * (12.0f / 255.0f);
        return f;
    };
    const FloatFrame cur = frame(0, 1), prev = frame(-shift, 2), next = frame(shift, 3);
    RenderSettings s;
    s.clampOutput = 0;
    s.singleChannel = 1; // one pyramid level: the spatial stage agrees to rounding
    s.temporalEnabled = 1;
    const FloatFrame full = render(s, cur, {&prev, &next});

    s.viewMode = VN_VIEW_PREVIEW;
    s.showBox = 0;
    s.previewCenter[0] = s.previewCenter[1] = 390.0f;
    const FloatFrame preview = render(s, cur, {&prev, &next});
    double worst = 0.0;
    for (int y = 290; y < 490; ++y)
        for (int x = 290; x < 490; ++x)
            for (int c = 1; c < 4; ++c) worst = std::max(worst, (double)std::fabs(preview.px(x, y)[c] - full.px(x, y)[c]));
    EXPECT_LT(worst, 1e-3) << "largest difference inside the box";
}
