// Noise profile construction from synthetic spectra. Every fixture is built
// from simple noise quantities (white noise of variance v has every AC power
// equal to v), so the expected profile follows from the construction rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/cpu/cpu_backend.h"
#include "engine/context.h"
#include "engine/measurement.h"
#include "engine/noise_robust.h"
#include "engine/profile.h"
#include "tools/noise_models.h"
#include "tools/render_fixture.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Relative comparison for values that pass through float storage.
#define EXPECT_REL(actual, expected) EXPECT_NEAR((actual), (expected), 1e-6 * std::fabs((double)(expected)))

struct Spectra {
    int boxes, levels;
    std::vector<float> data;
    Spectra(int b, int l) : boxes(b), levels(l), data((std::size_t)b * l * VN_SPEC_STRIDE, 0.0f) {}
    float* rec(int box, int level) { return &data[((std::size_t)box * levels + level) * VN_SPEC_STRIDE]; }
    // Uncorrelated white noise of variance v[c] in channel c.
    float* white(int box, int level, float b, float v0, float v1, float v2, float positions = 81.0f)
    {
        float* r = rec(box, level);
        const float v[3] = {v0, v1, v2};
        for (int c = 0; c < 3; ++c)
            for (int f = 1; f < 64; ++f) r[64 * c + f] = v[c];
        r[198] = positions;
        r[199] = b;
        return r;
    }
    float* white(int box, int level, float b, float v) { return white(box, level, b, v, v, v); }
};

struct Built {
    std::vector<float> p;
    float sigma[3] = {-1.0f, -1.0f, -1.0f};
    float A(int c, int l, int f) const { return p[VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64 + f]; }
    float G(int c, int k) const { return p[VN_PROF_G + VN_NLF_BINS * c + k]; }
    float TV(int c) const { return p[VN_PROF_TV + c]; }
};

Built build(Spectra& sp, const RenderSettings& s, int luma = 1, int chroma = 1)
{
    Built b;
    b.p.assign(VN_PROF_SIZE, 0.0f);
    makeNoiseProfile(sp.data.data(), sp.boxes, sp.levels, luma, chroma, s, b.p.data(), b.sigma);
    return b;
}

// Single Channel mode with all strengths 1 gives the strength factor exactly
// 1, so that A equals the relative spectrum T when the bias is 0.
RenderSettings unitSettings()
{
    RenderSettings s;
    s.singleChannel = 1;
    return s;
}

TEST(ProfileNlf, OneValidBoxGivesFlatNlf)
{
    const float v[3] = {0.01f, 0.02f, 0.04f};
    Spectra sp(3, 1);
    sp.white(0, 0, 0.3f, v[0], v[1], v[2]);
    sp.white(1, 0, 0.9f, 100.0f, 100.0f, 100.0f, 0.0f); // no positions: not a valid box
    sp.white(2, 0, 0.9f, 100.0f, 100.0f, 100.0f, kNaN);
    const Built b = build(sp, unitSettings());
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < VN_NLF_BINS; ++k) EXPECT_EQ(b.G(c, k), v[c]) << "c " << c << " bin " << k;
        EXPECT_FLOAT_EQ(b.TV(c), 1.0f);
        for (int f = 0; f < 64; ++f) EXPECT_FLOAT_EQ(b.A(c, 0, f), 1.0f) << "f " << f;
        EXPECT_FLOAT_EQ(b.sigma[c], std::sqrt(v[c]));
    }
}

// NLF from level-0 boxes given as (brightness, AC mean); every channel gets
// the same values. Units of 1e-3.
struct NlfCase {
    const char* name;
    std::vector<std::pair<float, float>> boxes;
    std::vector<double> expected; // 16 bins
};

std::vector<double> ramp(double g0, double slope, double lo, double hi)
{
    std::vector<double> g(16);
    for (int k = 0; k < 16; ++k) g[k] = std::min(std::max(g0 + slope * k, lo), hi);
    return g;
}

TEST(ProfileNlf, BinMediansFillingAndSmoothing)
{
    const double inf = 1e30;
    const NlfCase cases[] = {
        {"odd median of one bin", {{0.4f, 1}, {0.4f, 2}, {0.4f, 10}}, std::vector<double>(16, 2.0)},
        {"even median of one bin", {{0.4f, 1}, {0.4f, 2}, {0.4f, 4}, {0.4f, 10}}, std::vector<double>(16, 3.0)},
        {"leading, between and trailing bins",
         {{0.2f, 2}, {0.6f, 5}, {0.8f, 11}},
         {2, 2, 2, 2, 2.5, 3, 3.5, 4, 4.5, 5, 7, 9, 11, 11, 11, 11}},
        // 0.3f x 15 is 4.5 in float, which rounds away from zero to bin 5.
        {"half rounds away from zero", {{0.0f, 1}, {0.3f, 6}}, {1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
        // M = 50.5 (mean of the two), lower limit 0.15 M = 7.575.
        {"lower clamp at 0.15 M", {{0.0f, 1}, {1.0f, 100}}, ramp(1.0, 99.0 / 15.0, 7.575, inf)},
        // M = 1, upper limit 6.
        {"upper clamp at 6 M", {{0.0f, 1}, {0.0f, 1}, {1.0f, 100}}, ramp(1.0, 99.0 / 15.0, 0.0, 6.0)},
        {"NaN and negative brightness in bin 0, above 1 in bin 15",
         {{kNaN, 1}, {-1.0f, 3}, {2.0f, 8}},
         ramp(2.0, 6.0 / 15.0, 0.0, inf)},
        // Median of three removes the single high bin.
        {"isolated bin smoothed away", {{0.2f, 1}, {4.0f / 15.0f, 10}, {1.0f / 3.0f, 1}}, std::vector<double>(16, 1.0)},
    };
    for (const NlfCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Spectra sp((int)tc.boxes.size(), 1);
        for (std::size_t i = 0; i < tc.boxes.size(); ++i)
            sp.white((int)i, 0, tc.boxes[i].first, tc.boxes[i].second * 1e-3f);
        const Built b = build(sp, unitSettings());
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 16; ++k) EXPECT_REL(b.G(c, k), tc.expected[k] * 1e-3) << "bin " << k;
    }
}

TEST(ProfileNlf, NoValidBoxAtLevelZero)
{
    // Level 0 too small everywhere: the NLF falls back to 1e-6, T of level 0
    // to 1, and level 1 is measured against that NLF.
    Spectra sp(2, 2);
    sp.white(0, 0, 0.5f, 5.0f, 5.0f, 5.0f, 0.0f);
    sp.white(1, 0, 0.5f, 5.0f, 5.0f, 5.0f, 0.0f);
    sp.white(0, 1, 0.5f, 2e-6f);
    sp.white(1, 1, 0.5f, 2e-6f);
    const Built b = build(sp, unitSettings(), 2, 2);
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 16; ++k) EXPECT_EQ(b.G(c, k), 1e-6f);
        EXPECT_FLOAT_EQ(b.TV(c), 1.0f);
        for (int f = 1; f < 64; ++f) {
            EXPECT_FLOAT_EQ(b.A(c, 0, f), 1.0f);
            EXPECT_REL(b.A(c, 1, f), (double)2e-6f / (double)1e-6f);
        }
    }
}

// Level 0 white noise of variance v everywhere; one level whose boxes are
// all invalid falls back to a quarter of the level above.
TEST(ProfileLevels, FallbackForLevelWithoutValidBoxes)
{
    Spectra sp(2, 4);
    for (int box = 0; box < 2; ++box) {
        sp.white(box, 0, 0.5f, 0.01f);
        sp.white(box, 1, 0.5f, 0.01f, 0.01f, 0.01f, 0.0f);
        sp.white(box, 2, 0.5f, 0.01f, 0.01f, 0.01f, 0.0f);
        sp.white(box, 3, 0.5f, 0.01f);
    }
    const Built b = build(sp, unitSettings(), 4, 4);
    const double expected[4] = {1.0, 0.25, 0.0625, 1.0};
    for (int c = 0; c < 3; ++c)
        for (int l = 0; l < 4; ++l)
            for (int f = 0; f < 64; ++f) EXPECT_REL(b.A(c, l, f), expected[l]) << "level " << l << " f " << f;
}

TEST(ProfileLevels, InlierRejectionMeanAndMedian)
{
    // Good boxes have relative level 1, the outlier 10 (above 2.5 x median).
    struct Case {
        int good, outliers;
        double expected;
    } cases[] = {
        {4, 1, 1.0},  // four inliers: plain mean, the outlier excluded
        {5, 1, 1.05}, // five inliers: median x 1.05
        {1, 0, 1.0},
        {7, 0, 1.05},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.good << " good, " << tc.outliers << " outliers");
        Spectra sp(tc.good + tc.outliers, 1);
        for (int i = 0; i < tc.good; ++i) sp.white(i, 0, 0.5f, 0.01f);
        for (int i = 0; i < tc.outliers; ++i) sp.white(tc.good + i, 0, 0.5f, 0.1f);
        const Built b = build(sp, unitSettings());
        for (int c = 0; c < 3; ++c) {
            for (int f = 1; f < 64; ++f) EXPECT_REL(b.A(c, 0, f), tc.expected);
            EXPECT_REL(b.TV(c), tc.expected);
        }
    }
}

// A single spike of power 63 v at one coefficient (AC mean v, relative level
// 1) against a flat level-0 NLF of v: before smoothing T is 63 there and 0
// elsewhere. Expected T per coefficient, by hand from the 3x3 neighbourhoods.
TEST(ProfileLevels, SmoothingOfSparselyMeasuredLevels)
{
    struct Case {
        const char* name;
        int level, boxes, spike;
        std::vector<std::pair<int, double>> expected; // (f, T); all other f 0
    } cases[] = {
        {"level 1, one box, interior spike", 1, 1, 9,
         {{1, 63.0 / 5}, {2, 63.0 / 6}, {8, 63.0 / 5}, {9, 63.0 / 8}, {10, 63.0 / 9}, {16, 63.0 / 6},
          {17, 63.0 / 9}, {18, 63.0 / 9}}},
        {"level 1, one box, corner spike", 1, 1, 63,
         {{54, 63.0 / 9}, {55, 63.0 / 6}, {62, 63.0 / 6}, {63, 63.0 / 4}}},
        {"level 1, five boxes: median x 1.05, then smoothed", 1, 5, 63,
         {{54, 66.15 / 9}, {55, 66.15 / 6}, {62, 66.15 / 6}, {63, 66.15 / 4}}},
        {"level 1, eight boxes: not smoothed", 1, 8, 9, {{9, 66.15}}},
        {"level 0 is never smoothed", 0, 1, 9, {{9, 63.0}}},
    };
    const float v = 0.01f;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Spectra sp(tc.boxes, 2);
        for (int box = 0; box < tc.boxes; ++box) {
            sp.white(box, 0, 0.5f, v);
            sp.white(box, 1, 0.5f, v);
            float* r = sp.rec(box, tc.level);
            for (int c = 0; c < 3; ++c) {
                for (int f = 1; f < 64; ++f) r[64 * c + f] = 0.0f;
                r[64 * c + tc.spike] = 63.0f * v;
            }
        }
        // A level-0 spike is its own NLF reference: AC mean v.
        const Built b = build(sp, unitSettings(), 2, 2);
        for (int c = 0; c < 3; ++c)
            for (int f = 1; f < 64; ++f) {
                double want = 0.0;
                for (const auto& e : tc.expected)
                    if (e.first == f) want = e.second;
                EXPECT_NEAR(b.A(c, tc.level, f), want, 2e-6 * want) << "f " << f;
            }
    }
}

// Flat T = 1 on two levels; A then shows w^2 directly.
TEST(ProfileAssembly, NoiseSizeBias)
{
    struct Case {
        int luma, chroma;
        float nsb;
        int level, f;
        double w2;
    } cases[] = {
        {1, 1, 1.0f, 0, 1, std::exp2(12.0 / 7.0)}, // coarsest AC of level 0: t = 13/14
        {1, 1, 1.0f, 0, 8, std::exp2(12.0 / 7.0)},
        {1, 1, 1.0f, 0, 63, 0.25}, // finest: t = 0
        {1, 1, 2.0f, 0, 9, std::exp2(20.0 / 7.0)}, // t = 6/7
        {1, 1, 0.0f, 0, 63, 1.0},
        {1, 1, 0.0f, 1, 1, 1.0},
        {2, 1, 1.0f, 1, 63, 1.0}, // N = 2: t = 1/2
        {1, 2, 1.0f, 1, 63, 1.0},
        {1, 1, -1.0f, 0, 63, 4.0}, // negative bias raises the fine end
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "N " << tc.luma << "/" << tc.chroma << " NSB " << tc.nsb << " level "
                                        << tc.level << " f " << tc.f);
        Spectra sp(1, 2);
        sp.white(0, 0, 0.5f, 0.01f);
        sp.white(0, 1, 0.5f, 0.01f);
        RenderSettings s = unitSettings();
        s.noiseSizeBias = tc.nsb;
        const Built b = build(sp, s, tc.luma, tc.chroma);
        for (int c = 0; c < 3; ++c) {
            EXPECT_REL(b.A(c, tc.level, tc.f), tc.w2);
            double mean = 0.0;
            for (int f = 1; f < 64; ++f) mean += b.A(c, tc.level, f);
            EXPECT_REL(b.A(c, tc.level, 0), mean / 63.0);
        }
    }
}

// Strength factors seen through A = s[c]^2 x T (T = 1 for a channel with
// flat noise, 0 for a channel without noise). Opponent covariances of the
// fixtures, per unit variance: white RGB noise is the identity; noise in R
// only has YY 1/3, C1C1 1/2, C2C2 1/6, YC1 1/sqrt6, YC2 1/sqrt18, C1C2
// 1/sqrt12; noise in G only has YY 1/3, C1C1 0, C2C2 2/3, YC2 -2/sqrt18.
TEST(ProfileAssembly, StrengthFactors)
{
    enum Noise { White, RedOnly, GreenOnly };
    struct Case {
        const char* name;
        bool single;
        float sR, sG, sB, cs, nr;
        Noise noise;
        double A[3];
    } cases[] = {
        {"multichannel, unit strengths", false, 1, 1, 1, 0, 1, White, {1, 1, 1}},
        {"multichannel, chroma suppression", false, 1, 1, 1, 0.5f, 1, White, {1, 2.25, 2.25}},
        {"multichannel, equal strengths", false, 0.5f, 0.5f, 0.5f, 0, 1, White, {0.25, 0.25, 0.25}},
        {"multichannel, negative strengths act as 0", false, -1, -1, -1, 2, 1, White, {0, 0, 0}},
        {"multichannel, green off", false, 1, 0, 1, 0, 1, White, {2.0 / 3, 1, 1.0 / 3}},
        {"multichannel, green off, chroma suppression", false, 1, 0, 1, 1, 1, White, {2.0 / 3, 4, 4.0 / 3}},
        {"multichannel, red doubled", false, 2, 1, 1, 0, 1, White, {2, 2.5, 1.5}},
        {"multichannel, red noise, red halved", false, 0.5f, 1, 1, 0, 1, RedOnly, {0.25, 0.25, 0.25}},
        {"multichannel, red noise, green and blue off", false, 1, 0, 0, 0, 1, RedOnly, {1, 1, 1}},
        {"multichannel, green noise, no C1 variance", false, 1, 0.5f, 1, 0, 1, GreenOnly, {0.25, 0, 0.25}},
        {"multichannel, noise reduction squared", false, 1, 1, 1, 0, 0.5f, White, {0.25, 0.25, 0.25}},
        {"multichannel, negative noise reduction", false, 1, 1, 1, 0, -1, White, {0, 0, 0}},
        {"single channel, no chroma suppression", true, 0.5f, 2, -1, 3, 1, White, {0.25, 4, 0}},
        {"single channel, noise reduction", true, 1, 1, 1, 0, 2, White, {4, 4, 4}},
    };
    const float v = 0.01f;
    const double r6 = std::sqrt(6.0), r12 = std::sqrt(12.0), r18 = std::sqrt(18.0);
    // YY, C1C1, C2C2, YC1, YC2, C1C2 per unit variance, indexed by Noise.
    const double kCov[3][6] = {{1, 1, 1, 0, 0, 0},
                               {1.0 / 3, 0.5, 1.0 / 6, 1 / r6, 1 / r18, 1 / r12},
                               {1.0 / 3, 0, 2.0 / 3, 0, -2 / r18, 0}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const double* cov = kCov[tc.noise];
        Spectra sp(1, 1);
        float* r = sp.white(0, 0, 0.5f, (float)(v * cov[0]), (float)(v * cov[1]), (float)(v * cov[2]));
        // Cross powers are summed over the 63 AC coefficients.
        for (int i = 0; i < 3; ++i) r[192 + i] = (float)(63.0 * v * cov[3 + i]);
        RenderSettings s;
        s.singleChannel = tc.single;
        s.channelNoiseReduction[0] = tc.sR;
        s.channelNoiseReduction[1] = tc.sG;
        s.channelNoiseReduction[2] = tc.sB;
        s.chromaSuppression = tc.cs;
        s.noiseReduction = tc.nr;
        const Built b = build(sp, s);
        for (int c = 0; c < 3; ++c)
            for (int f = 0; f < 64; ++f) EXPECT_NEAR(b.A(c, 0, f), tc.A[c], 1e-6) << "channel " << c << " f " << f;
    }
}

// Spectra with some structure: several brightnesses, shapes and levels.
Spectra structuredSpectra()
{
    Spectra sp(6, 3);
    for (int box = 0; box < 6; ++box)
        for (int l = 0; l < 3; ++l) {
            float* r = sp.white(box, l, 0.15f * box, 0.0f);
            for (int c = 0; c < 3; ++c)
                for (int f = 1; f < 64; ++f) r[64 * c + f] = 1e-3f * (1 + c) * (1.0f + 0.1f * ((box * 7 + f * 3 + l) % 5));
            r[192] = 1e-3f * box;
        }
    return sp;
}

TEST(ProfileAssembly, NlfAndTvIgnoreStrengthSettings)
{
    Spectra sp = structuredSpectra();
    const Built base = build(sp, RenderSettings(), 3, 3);
    struct Case {
        const char* name;
        void (*apply)(RenderSettings&);
        bool zeroA;
    } cases[] = {
        {"noise reduction 0", [](RenderSettings& s) { s.noiseReduction = 0.0f; }, true},
        {"noise reduction 3", [](RenderSettings& s) { s.noiseReduction = 3.0f; }, false},
        {"channel strengths", [](RenderSettings& s) { s.channelNoiseReduction[0] = 0.2f, s.channelNoiseReduction[2] = -1.0f; }, false},
        {"chroma suppression", [](RenderSettings& s) { s.chromaSuppression = 2.0f; }, false},
        {"noise size bias", [](RenderSettings& s) { s.noiseSizeBias = 1.5f; }, false},
        {"single channel", [](RenderSettings& s) { s.singleChannel = 1; }, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RenderSettings s;
        tc.apply(s);
        Built b = build(sp, s, 3, 3);
        for (int i = 0; i < 3 * VN_NLF_BINS; ++i) EXPECT_EQ(b.p[VN_PROF_G + i], base.p[VN_PROF_G + i]);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(b.TV(c), base.TV(c));
            EXPECT_EQ(b.sigma[c], base.sigma[c]);
        }
        if (tc.zeroA) {
            fillUnmeasuredLevels(b.p.data(), 3);
            for (int i = 0; i < 3 * VN_MAX_LEVELS * 64; ++i) ASSERT_EQ(b.p[VN_PROF_A + i], 0.0f) << "entry " << i;
        }
    }
}

TEST(ProfileAssembly, KaiserWindow)
{
    Spectra sp = structuredSpectra();
    const Built b = build(sp, RenderSettings(), 3, 3);
    for (int n = 0; n < 8; ++n) {
        const double x = 2.0 * n / 7.0 - 1.0;
        EXPECT_NEAR(b.p[VN_PROF_K + n], std::cyl_bessel_i(0.0, 2.0 * std::sqrt(1.0 - x * x)) / std::cyl_bessel_i(0.0, 2.0),
                    1e-7);
    }
}

TEST(ProfileSigma, AtHalfBrightness)
{
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> boxes; // (brightness, AC mean in units)
        double expected2;                           // sigma^2 in units
    } cases[] = {
        // NLF ramps from 2 to 4, 3 at b = 0.5; each box sits on the NLF: TV 1.
        {"ramp", {{0.0f, 2}, {1.0f, 4}}, 3.0},
        // NLF flat at the median 2; relative levels 0.5, 1, 3: the last is an
        // outlier, TV = mean(0.5, 1) = 0.75.
        {"one bin", {{0.4f, 1}, {0.4f, 2}, {0.4f, 6}}, 1.5},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Spectra sp((int)tc.boxes.size(), 1);
        for (std::size_t i = 0; i < tc.boxes.size(); ++i) {
            const float e = tc.boxes[i].second;
            sp.white((int)i, 0, tc.boxes[i].first, e * 1e-3f, e * 2e-3f, e * 4e-3f);
        }
        RenderSettings s;
        s.noiseReduction = 0.3f; // sigma is the unscaled noise
        const Built b = build(sp, s);
        for (int c = 0; c < 3; ++c) EXPECT_REL(b.sigma[c], std::sqrt(tc.expected2 * 1e-3 * (1 << c)));
    }
}

TEST(ProfileRobustness, UnusableRecordsAndDeepMeasurements)
{
    // A record with a NaN or infinite power is no valid box: the profile is
    // that of the one clean box.
    {
        Spectra sp(3, 1);
        sp.white(0, 0, 0.5f, 0.01f);
        sp.white(1, 0, 0.5f, 0.5f)[70] = kNaN;
        sp.white(2, 0, 0.1f, 0.5f)[193] = std::numeric_limits<float>::infinity();
        RenderSettings s;
        const Built b = build(sp, s);
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 16; ++k) EXPECT_EQ(b.G(c, k), 0.01f);
            for (int f = 0; f < 64; ++f) EXPECT_NEAR(b.A(c, 0, f), 1.0f, 1e-6);
            EXPECT_FLOAT_EQ(b.TV(c), 1.0f);
        }
    }
    // A measurement deeper than the profile: records keep their stride, the
    // profile takes the first eight levels and writes nothing else.
    {
        const int levels = VN_MAX_LEVELS + 1;
        Spectra sp(2, levels);
        for (int box = 0; box < 2; ++box)
            for (int l = 0; l < levels; ++l) sp.white(box, l, 0.5f, l == levels - 1 ? 50.0f : 0.01f);
        std::vector<float> p(VN_PROF_SIZE + 64, 7.0f);
        float sigma[3];
        makeNoiseProfile(sp.data.data(), sp.boxes, sp.levels, 7, 8, unitSettings(), p.data(), sigma);
        for (int c = 0; c < 3; ++c)
            for (int l = 0; l < VN_MAX_LEVELS; ++l)
                for (int f = 1; f < 64; ++f) ASSERT_FLOAT_EQ(p[VN_PROF_A + (c * 8 + l) * 64 + f], 1.0f);
        for (int i = VN_PROF_GAUSS; i < (int)p.size(); ++i) ASSERT_EQ(p[i], 7.0f) << "index " << i;
        for (int i = VN_PROF_TV + 3; i < VN_PROF_GAUSS; ++i) ASSERT_EQ(p[i], 7.0f) << "index " << i;
    }
}

TEST(ProfileDump, WritesCountsAndSpectraOnEveryCall)
{
    const std::string path = testing::TempDir() + "vn_profile_dump.bin";
    std::remove(path.c_str());
    auto readAll = [&]() {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    Spectra big = structuredSpectra();
    Spectra small(1, 1);
    small.white(0, 0, 0.25f, 0.5f);

    // Unset: nothing is written.
    unsetenv("VN_DUMP_SPEC");
    build(big, RenderSettings());
    EXPECT_TRUE(readAll().empty());

    setenv("VN_DUMP_SPEC", path.c_str(), 1);
    for (Spectra* sp : {&big, &small}) {
        build(*sp, RenderSettings());
        const std::vector<char> file = readAll();
        const std::size_t floats = (std::size_t)sp->boxes * sp->levels * VN_SPEC_STRIDE;
        ASSERT_EQ(file.size(), 8 + 4 * floats);
        std::int32_t counts[2];
        std::memcpy(counts, file.data(), 8);
        EXPECT_EQ(counts[0], sp->boxes);
        EXPECT_EQ(counts[1], sp->levels);
        EXPECT_EQ(std::memcmp(file.data() + 8, sp->data.data(), 4 * floats), 0);
    }

    // A file that cannot be opened is skipped; the profile is still built.
    setenv("VN_DUMP_SPEC", (testing::TempDir() + "no_such_dir/x/dump.bin").c_str(), 1);
    const Built b = build(small, unitSettings());
    EXPECT_FLOAT_EQ(b.TV(0), 1.0f);
    unsetenv("VN_DUMP_SPEC");
    std::remove(path.c_str());
}

// Renders on several threads dump at once: whenever the file at the named
// path is read, it is one whole dump, never a mix or a truncated one, and
// no temporary file is left beside it.
TEST(ProfileDump, ConcurrentDumpsLeaveOneWholeFile)
{
    const std::string dir = testing::TempDir() + "vn_profile_dump_dir";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const std::string path = dir + "/dump.bin";
    setenv("VN_DUMP_SPEC", path.c_str(), 1);
    Spectra big = structuredSpectra();
    Spectra small(1, 1);
    small.white(0, 0, 0.25f, 0.5f);
    auto whole = [&](const std::vector<char>& file) {
        if (file.size() < 8) return false;
        std::int32_t counts[2];
        std::memcpy(counts, file.data(), 8);
        const Spectra& sp = counts[0] == small.boxes && counts[1] == small.levels ? small : big;
        const std::size_t floats = (std::size_t)sp.boxes * sp.levels * VN_SPEC_STRIDE;
        return counts[0] == sp.boxes && counts[1] == sp.levels && file.size() == 8 + 4 * floats &&
               std::memcmp(file.data() + 8, sp.data.data(), 4 * floats) == 0;
    };
    std::atomic<bool> done{false};
    int broken = 0, seen = 0;
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(path, std::ios::binary);
            if (!in) continue; // not written yet
            const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ++seen;
            broken += whole(file) ? 0 : 1;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) build(t % 2 ? small : big, RenderSettings());
        });
    for (std::thread& t : writers) t.join();
    done = true;
    reader.join();
    unsetenv("VN_DUMP_SPEC");

    EXPECT_GT(seen, 0);
    EXPECT_EQ(broken, 0) << "of " << seen << " reads";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(whole(std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(dir);
}

TEST(ProfileFill, QuarterVarianceCopiesOfTheLevelAbove)
{
    for (int levelCount : {0, 1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "levelCount " << levelCount);
        std::vector<float> p(VN_PROF_SIZE);
        for (int i = 0; i < VN_PROF_SIZE; ++i) p[i] = 1.0f + (float)(i % 97);
        const std::vector<float> before = p;
        fillUnmeasuredLevels(p.data(), levelCount);
        const int first = std::max(levelCount, 1);
        for (int c = 0; c < 3; ++c)
            for (int l = 0; l < VN_MAX_LEVELS; ++l)
                for (int f = 0; f < 64; ++f) {
                    const int i = VN_PROF_A + (c * 8 + l) * 64 + f;
                    const float want = l < first ? before[i]
                                                 : before[VN_PROF_A + (c * 8 + first - 1) * 64 + f] *
                                                       std::ldexp(1.0f, -2 * (l - first + 1));
                    ASSERT_EQ(p[i], want) << "c " << c << " l " << l << " f " << f;
                }
        for (int i = VN_PROF_G; i < VN_PROF_SIZE; ++i) ASSERT_EQ(p[i], before[i]);
    }
}

// --- The robust estimate ------------------------------------------------------

RenderSettings robustSettings()
{
    RenderSettings s;
    s.noiseEstimate = VN_ESTIMATE_ROBUST;
    return s;
}

// White noise of variance v in every channel over bins 2 to 13, twelve boxes
// each, with a seeded spread of +-15 % per coefficient like a box's sampling
// spread. Luma carries texture: low-frequency texture of varying strength in
// bins 5 to 9, and texture at every frequency in bin 7.
Spectra texturedSpectra(float v)
{
    const int perBin = 12, first = 2, last = 13;
    Spectra sp((last - first + 1) * perBin, 1);
    TestRng rng(31);
    int box = 0;
    for (int k = first; k <= last; ++k)
        for (int i = 0; i < perBin; ++i, ++box) {
            float* r = sp.rec(box, 0);
            for (int c = 0; c < 3; ++c)
                for (int f = 1; f < 64; ++f) r[64 * c + f] = v * rng.uniform(0.85f, 1.15f);
            for (int f = 1; f < 64; ++f) {
                const float uv = (float)(f / 8 + f % 8);
                if (k >= 5 && k <= 9) r[f] += v * (float)(1 + i % 4) * 8.0f / (uv * uv);
                if (k == 7) r[f] += 4.0f * v;
            }
            r[198] = 81.0f;
            r[199] = (float)k / 15.0f;
        }
    return sp;
}

// Where texture lifts a luma bin, the robust estimate still finds the noise:
// from the clean bands of the other bins, the chroma bins and the hull.
TEST(RobustProfile, TextureAboveTheNoiseIsSetAside)
{
    const float v = 1e-3f;
    Spectra sp = texturedSpectra(v);
    const Built robust = build(sp, robustSettings());
    const Built standard = build(sp, RenderSettings());
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < VN_NLF_BINS; ++k) {
            EXPECT_GT(robust.G(c, k), 0.9f * v) << "channel " << c << " bin " << k;
            EXPECT_LT(robust.G(c, k), 1.15f * v) << "channel " << c << " bin " << k;
        }
    // The same table gives the standard measurement far more luma noise in
    // the textured bins; the fixture shows what the robust fit sets aside.
    EXPECT_GT(standard.G(0, 7), 2.0f * v);
    // A flat noise spectrum: every level-0 coefficient near the mean.
    for (int c = 0; c < 3; ++c)
        for (int f = 1; f < 64; ++f) EXPECT_NEAR(robust.A(c, 0, f), robust.A(c, 0, 0), 0.15f * robust.A(c, 0, 0));
    EXPECT_NEAR(robust.sigma[0], std::sqrt(v), 0.07f * std::sqrt(v));
}

// The deeper levels are predicted from level 0 through the reduction filter:
// they match what k_down2 and k_spec measure on white and on correlated
// noise (white noise blurred by a Gaussian of 0.8 pixels, like film grain).
TEST(RobustProfile, DeeperLevelsFollowTheReductionFilter)
{
    // Large enough for a few thousand independent 8x8 blocks at level 2.
    const int w = 512, h = 512;
    for (bool blurred : {false, true}) {
        SCOPED_TRACE(blurred ? "correlated noise" : "white noise");
        TestRng rng(blurred ? 77 : 78);
        std::vector<double> field((std::size_t)w * h * 3);
        for (double& x : field) x = 0.05 * gaussian(rng);
        if (blurred) blur_gaussian(field, w, h, 3, 0.8);
        FloatFrame noise(w, h);
        for (std::size_t p = 0; p < (std::size_t)w * h; ++p)
            for (int c = 0; c < 3; ++c) noise.argb[4 * p + 1 + c] = (float)(0.5 + field[p * 3 + c]);
        const HostFrame frame = noise.host();
        std::vector<VNSampleBox> boxes;
        for (int y = 16; y < h - 16; y += 16)
            for (int x = 16; x < w - 16; x += 16) boxes.push_back({(float)x, (float)y, 0.5f, 0.0f});
        std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
        RenderContext ctx;
        ctx.backend = backend.get();
        VNNoiseSample m;
        ASSERT_TRUE(measureFrameSpectra(ctx, frame, boxes, 24.0f, 3, true, m)) << ctx.error;
        poolReleaseAll(ctx);
        ASSERT_EQ(m.levelCount, 3);

        double measured[3][64] = {};
        for (int b = 0; b < m.boxCount; ++b)
            for (int l = 0; l < 3; ++l)
                for (int f = 1; f < 64; ++f)
                    measured[l][f] += m.spectra[((std::size_t)b * 3 + l) * VN_SPEC_STRIDE + f] / m.boxCount;
        // White noise: its exact level-0 spectrum, variance 0.05^2 flat, so
        // that only the reductions are under test. Correlated noise: the
        // measured level-0 spectrum, through the autocorrelation fit.
        double level0[64];
        for (int f = 0; f < 64; ++f) level0[f] = blurred ? measured[0][f] : 0.0025;
        for (int l = 1; l < 3; ++l) {
            double predicted[64];
            predictLevelSpectrum(level0, l, predicted);
            // Four bands of u + v, and the whole spectrum.
            const int bandEnd[] = {2, 5, 9, 14};
            double totalP = 0.0, totalM = 0.0;
            int lo = 1;
            for (int hi : bandEnd) {
                double p = 0.0, q = 0.0;
                for (int f = 1; f < 64; ++f)
                    if (f / 8 + f % 8 >= lo && f / 8 + f % 8 <= hi) {
                        p += predicted[f];
                        q += measured[l][f];
                    }
                totalP += p;
                totalM += q;
                EXPECT_NEAR(p / q, 1.0, 0.12) << "level " << l << ", u + v " << lo << " to " << hi;
                lo = hi + 1;
            }
            EXPECT_NEAR(totalP / totalM, 1.0, 0.04) << "level " << l;
        }
    }
}

// The robust estimate reads level 0 only and fits every level the render
// denoises; the levels beyond those are left to fillUnmeasuredLevels.
TEST(RobustProfile, FitsEveryDenoisedLevelFromLevelZero)
{
    Spectra sp(3, 1);
    for (int b = 0; b < 3; ++b) sp.white(b, 0, 0.2f + 0.3f * (float)b, 0.01f);
    std::vector<float> p(VN_PROF_SIZE, 0.0f);
    const int fitted = makeNoiseProfile(sp.data.data(), sp.boxes, sp.levels, 3, 4, robustSettings(), p.data(), nullptr);
    EXPECT_EQ(fitted, 4);
    // Flat boxes of white noise: every level holds what the reductions leave
    // of white noise (a little under (20 / 64)^2 for the first, more for the
    // next, whose input is no longer white).
    double white[64], level[64];
    for (int f = 0; f < 64; ++f) white[f] = 1.0;
    for (int c = 0; c < 3; ++c)
        for (int l = 0; l < VN_MAX_LEVELS; ++l) {
            const float* A = &p[VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64];
            if (l >= fitted) {
                EXPECT_EQ(A[0], 0.0f) << "level " << l;
                continue;
            }
            predictLevelSpectrum(white, l, level);
            for (int f = 1; f < 64; ++f)
                EXPECT_NEAR(A[f] / p[VN_PROF_A + c * VN_MAX_LEVELS * 64], level[f], 1e-6 + 1e-4 * level[f])
                    << "channel " << c << " level " << l << " f " << f;
        }
    // The standard measurement still fits only the levels it measured.
    EXPECT_EQ(makeNoiseProfile(sp.data.data(), sp.boxes, sp.levels, 3, 4, RenderSettings(), p.data(), nullptr), 1);
}

// Records without positions or with a NaN power are skipped; with none
// left, every channel is white noise of variance 1e-6 and nothing is NaN.
TEST(RobustProfile, WithoutAValidRecordTheModelIsTinyWhiteNoise)
{
    Spectra sp(2, 1);
    sp.white(0, 0, 0.5f, 0.01f, 0.01f, 0.01f, 0.0f);
    sp.white(1, 0, 0.5f, 0.01f)[5] = kNaN;
    const Built b = build(sp, robustSettings(), 2, 2);
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < VN_NLF_BINS; ++k) EXPECT_EQ(b.G(c, k), 1e-6f);
        for (int l = 0; l < 2; ++l)
            for (int f = 1; f < 64; ++f) EXPECT_TRUE(std::isfinite(b.A(c, l, f)) && b.A(c, l, f) > 0.0f);
        EXPECT_TRUE(std::isfinite(b.sigma[c]));
    }
}

} // namespace
