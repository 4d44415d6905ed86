// Unsharp mask and blend matte in the engine: the Gaussian taps and radii,
// when each step runs, the matte blur radius, and the Blending Matte view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/finishing.h"
#include "tools/render_fixture.h"

TEST(GaussianTaps, RadiusAndNormalisation)
{
    struct Case {
        float radius, divisor;
        int r;
    } cases[] = {{1.0f, 2.0f, 2}, {0.1f, 1.0f, 1}, {1.0f, 1.0f, 3}, {5.0f, 1.0f, 15}, {0.0f, 1.0f, 1},
                 {1e6f, 1.0f, 1023}, {std::nanf(""), 1.0f, 1}, {-INFINITY, 1.0f, 1}, {INFINITY, 1.0f, 1023}};
    for (const Case& c : cases) {
        RenderSettings s;
        s.usmAmount = 50.0f;
        s.usmRadius = c.radius;
        s.divisor = c.divisor;
        std::vector<float> prof(VN_PROF_SIZE, 0.0f);
        EXPECT_EQ(writeGaussianTaps(s, prof.data()), c.r) << c.radius << " / " << c.divisor;
        double sum = prof[VN_PROF_GAUSS];
        for (int k = 1; k <= c.r; ++k) {
            sum += 2.0 * prof[VN_PROF_GAUSS + k];
            EXPECT_LE(prof[VN_PROF_GAUSS + k], prof[VN_PROF_GAUSS + k - 1]);
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        if (c.r < 1023) {
            EXPECT_EQ(prof[VN_PROF_GAUSS + c.r + 1], 0.0f);
        }
    }
    RenderSettings off;
    std::vector<float> prof(VN_PROF_SIZE, 0.0f);
    EXPECT_EQ(writeGaussianTaps(off, prof.data()), 0);
}

TEST(MatteBlur, RadiusFromBlurMatte)
{
    struct Case {
        float blur, divisor;
        int rb;
    } cases[] = {{0.0f, 1.0f, 0}, {0.9f, 1.0f, 0}, {1.0f, 1.0f, 1}, {2.9f, 1.0f, 1}, {3.0f, 1.0f, 2},
                 {3.0f, 2.0f, 1}, {1.5f, 2.0f, 0}, {10.0f, 1.0f, 5}};
    for (const Case& c : cases) {
        RenderSettings s;
        s.blurMatte = c.blur;
        s.divisor = c.divisor;
        EXPECT_EQ(matteBlurRadius(s), c.rb) << c.blur << " / " << c.divisor;
    }
}

namespace {

FloatFrame noisyGradient(int w, int h)
{
    FloatFrame f(w, h);
    std::uint32_t s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 1; c < 4; ++c) {
                s = s * 1664525u + 1013904223u;
                f.px(x, y)[c] = 0.2f + 0.6f * x / w + ((float)(s >> 8) / 16777216.0f - 0.5f) * 0.1f;
            }
    return f;
}

} // namespace

// With "Noise Reduction" 0 the frame is not denoised, so the unsharp mask
// does not run and the output is the input.
TEST(UnsharpMask, NoEffectWithoutNoiseReduction)
{
    const FloatFrame in = noisyGradient(96, 64);
    RenderSettings s;
    s.clampOutput = 0;
    s.noiseReduction = 0.0f;
    s.usmAmount = 200.0f;
    const FloatFrame out = render(s, in);
    EXPECT_EQ(std::memcmp(out.argb.data(), in.argb.data(), in.argb.size() * 4), 0);
    // With denoising on, the unsharp mask changes the result.
    s.noiseReduction = 1.0f;
    const FloatFrame sharp = render(s, in);
    s.usmAmount = 0.0f;
    const FloatFrame plain = render(s, in);
    EXPECT_NE(std::memcmp(sharp.argb.data(), plain.argb.data(), in.argb.size() * 4), 0);
}

// The Blending Matte view always makes a matte, even with blend amount 0,
// and shows it in grey with alpha 1; matching colour white with tolerance 1
// gives a matte of 1 where nothing is masked.
TEST(BlendMatte, ViewShowsTheMatteWithBlendZero)
{
    const FloatFrame in = noisyGradient(40, 30);
    RenderSettings s;
    s.viewMode = VN_VIEW_MATTE;
    s.blendAmount = 0.0f;
    s.matchingTolerance = 1.0f;
    const FloatFrame all = render(s, in);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const float* p = all.px(x, y);
            ASSERT_EQ(p[0], 1.0f);
            ASSERT_EQ(p[1], 1.0f) << x << "," << y;
            ASSERT_EQ(p[2], 1.0f);
            ASSERT_EQ(p[3], 1.0f);
        }
    // A luminance mask of the layer's size, white on the left half and black
    // on the right, multiplied with the match.
    FloatFrame lumMask(40, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 1; c < 4; ++c) lumMask.px(x, y)[c] = x < 20 ? 1.0f : 0.0f;
    s.combineMode = 1;
    const FloatFrame masked = render(s, in, {}, &lumMask);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) EXPECT_NEAR(masked.px(x, y)[1], x < 20 ? 1.0f : 0.0f, 1e-6f) << x << "," << y;
    // Blur Matte softens the edge: values between 0 and 1 next to it.
    s.blurMatte = 4.0f;
    const FloatFrame blurred = render(s, in, {}, &lumMask);
    EXPECT_GT(blurred.px(20, 15)[1], 0.0f);
    EXPECT_LT(blurred.px(19, 15)[1], 1.0f);
    EXPECT_NEAR(blurred.px(2, 15)[1], 1.0f, 1e-6f);
}

// Blend with Original at 100 % through a full matte gives the input back.
TEST(BlendMatte, FullBlendReturnsTheOriginal)
{
    const FloatFrame in = noisyGradient(64, 48);
    RenderSettings s;
    s.clampOutput = 0;
    s.singleChannel = 1;
    s.blendAmount = 1.0f;
    s.matchingTolerance = 1.0f; // every colour matches
    const FloatFrame out = render(s, in);
    for (size_t i = 0; i < in.argb.size(); ++i) ASSERT_NEAR(out.argb[i], in.argb[i], 1e-6f) << i;
}
