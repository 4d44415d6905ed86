// Denoising quality on real photographs with seeded noise of four models:
// the PSNR and the measured noise sigma land where an independent
// floating-point model of the measurement, profile and spatial stages lands.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/engine.h"
#include "tools/noise_models.h"
#include "tools/render_fixture.h"
#include "tools/png_io.h"

namespace {

struct Reference {
    const char* file;
    double noisy, fast, balanced, best, passes2;
    double sigma[3]; // Y, C1, C2 of 255, Balanced, Passes 1
};

const Reference kReferences[] = {
    {"fig_plate__awgn10", 28.55, 31.48, 31.54, 31.48, 30.43, {23.0, 10.3, 10.0}},
    {"fig_plate__awgn25", 20.82, 28.10, 28.19, 28.17, 28.04, {38.9, 25.3, 24.9}},
    {"fig_plate__pg", 25.58, 30.25, 30.32, 30.28, 29.93, {29.3, 15.0, 15.4}},
    {"fig_plate__grain", 25.10, 28.26, 28.35, 28.38, 28.18, {34.0, 9.2, 9.3}},
    {"aitzgorri__awgn10", 28.32, 32.23, 32.23, 32.17, 32.17, {11.9, 10.9, 10.3}},
    {"aitzgorri__awgn25", 20.50, 29.61, 29.80, 29.81, 29.58, {25.8, 25.2, 25.3}},
    {"aitzgorri__pg", 25.08, 31.27, 31.36, 31.33, 31.14, {16.2, 15.3, 15.3}},
    {"aitzgorri__grain", 24.85, 29.33, 29.45, 29.49, 29.54, {21.1, 10.0, 9.2}},
};

void PrintTo(const Reference& r, std::ostream* os) { *os << r.file; }

std::string data(const std::string& name) { return std::string(VN_TEST_DATA_DIR) + "/quality/" + name + ".png"; }

double psnr(const std::vector<float>& a, const std::vector<float>& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = (double)std::fmin(std::fmax(a[i], 0.0f), 1.0f) - b[i];
        se += d * d;
    }
    return 10.0 * std::log10(1.0 / (se / (double)a.size()));
}

// Renders the image as a 32 bpc host frame and returns the output's R, G, B.
std::vector<float> denoise(const PngImage& img, int quality, int passes, RenderResult& result,
                           std::int32_t estimate = VN_ESTIMATE_STANDARD)
{
    FloatFrame in(img.width, img.height);
    for (size_t p = 0; p < (size_t)img.width * img.height; ++p)
        for (int c = 0; c < 3; ++c) in.argb[4 * p + 1 + c] = img.rgb[3 * p + c];
    RenderSettings s;
    s.quality = quality;
    s.passes = passes;
    s.clampOutput = 0;
    s.noiseEstimate = estimate;
    std::string error;
    const FloatFrame out = render(s, in, {}, nullptr, &result, &error);
    EXPECT_TRUE(error.empty()) << error;
    std::vector<float> rgb(img.rgb.size());
    for (size_t p = 0; p < (size_t)img.width * img.height; ++p)
        for (int c = 0; c < 3; ++c) rgb[3 * p + c] = out.argb[4 * p + 1 + c];
    return rgb;
}

class Quality : public ::testing::TestWithParam<Reference> {};

} // namespace

TEST_P(Quality, MatchesTheReferenceModel)
{
    const Reference& ref = GetParam();
    const std::string name = ref.file;
    PngImage noisy, clean;
    std::string err;
    ASSERT_TRUE(read_png(data(name), noisy, &err)) << err;
    ASSERT_TRUE(read_png(data(name.substr(0, name.find("__"))), clean, &err)) << err;
    ASSERT_EQ(noisy.width, clean.width);
    EXPECT_NEAR(psnr(noisy.rgb, clean.rgb), ref.noisy, 0.01) << "the files are the reference files";

    struct Setting {
        const char* name;
        int quality, passes;
        double want;
    } settings[] = {{"Fast", 0, 1, ref.fast},
                    {"Balanced", 1, 1, ref.balanced},
                    {"Best", 2, 1, ref.best},
                    {"Balanced, Passes 2", 1, 2, ref.passes2}};
    for (const Setting& s : settings) {
        RenderResult result;
        const double got = psnr(denoise(noisy, s.quality, s.passes, result), clean.rgb);
        std::printf("[ quality  ] %-18s %-18s PSNR %.2f dB (reference %.2f)", ref.file, s.name, got, s.want);
        if (s.quality == 1 && s.passes == 1)
            std::printf("  sigma %.1f %.1f %.1f (reference %.1f %.1f %.1f)", result.noiseSigma[0] * 255.0,
                        result.noiseSigma[1] * 255.0, result.noiseSigma[2] * 255.0, ref.sigma[0], ref.sigma[1],
                        ref.sigma[2]);
        std::printf("\n");
        EXPECT_NEAR(got, s.want, 0.2) << s.name;
        if (s.quality == 1 && s.passes == 1) {
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(result.noiseSigma[c] * 255.0, ref.sigma[c], ref.sigma[c] * 0.04) << "channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Photographs, Quality, ::testing::ValuesIn(kReferences),
                         [](const ::testing::TestParamInfo<Reference>& info) {
                             std::string n = info.param.file;
                             for (char& ch : n)
                                 if (ch == '_') ch = 'x';
                             return n;
                         });

// --- The robust estimate ------------------------------------------------------

namespace {

struct Textured {
    const char* file;
    double sigmaY; // of 255, at mid brightness
    double standard; // the reference figure of the standard measurement
};

void PrintTo(const Textured& t, std::ostream* os) { *os << t.file; }

class RobustOnTexture : public ::testing::TestWithParam<Textured> {};

} // namespace

// fig_plate has no flat area at mid brightness, where the standard
// measurement takes texture for noise. The robust estimate finds the luma
// noise within 10 % (grain: its sigma in luma is about 22), denoises
// clearly better, and gains from a second pass instead of losing.
TEST_P(RobustOnTexture, FindsTheNoiseUnderTheTexture)
{
    const Textured& t = GetParam();
    const std::string name = t.file;
    PngImage noisy, clean;
    std::string err;
    ASSERT_TRUE(read_png(data(name), noisy, &err)) << err;
    ASSERT_TRUE(read_png(data(name.substr(0, name.find("__"))), clean, &err)) << err;
    RenderResult one, two;
    const double p1 = psnr(denoise(noisy, 1, 1, one, VN_ESTIMATE_ROBUST), clean.rgb);
    const double p2 = psnr(denoise(noisy, 1, 2, two, VN_ESTIMATE_ROBUST), clean.rgb);
    std::printf("[ robust   ] %-18s PSNR %.2f dB, Passes 2 %.2f dB (standard %.2f)  sigma %.1f %.1f %.1f\n", t.file,
                p1, p2, t.standard, one.noiseSigma[0] * 255.0, one.noiseSigma[1] * 255.0, one.noiseSigma[2] * 255.0);
    EXPECT_NEAR(one.noiseSigma[0] * 255.0, t.sigmaY, 0.1 * t.sigmaY);
    EXPECT_GT(p1, t.standard + 0.8);
    EXPECT_GE(p2, p1);
}

INSTANTIATE_TEST_SUITE_P(FigPlate, RobustOnTexture,
                         ::testing::Values(Textured{"fig_plate__awgn10", 10.0, 31.54},
                                           Textured{"fig_plate__awgn25", 25.0, 28.19},
                                           Textured{"fig_plate__pg", 14.9, 30.32},
                                           Textured{"fig_plate__grain", 22.0, 28.35}),
                         [](const ::testing::TestParamInfo<Textured>& info) {
                             std::string n = info.param.file;
                             return n.substr(n.find("__") + 2);
                         });

// A photograph with plenty of flat areas (out-of-focus background), where
// the standard measurement is right: the robust estimate keeps its result.
// White noise of 10 of 255 and signal-dependent noise of variance
// 0.006 I + 0.0004, seeded, clipped and stored at 16 bits.
TEST(RobustQuality, KeepsTheStandardResultOnAFlatPhotograph)
{
    PngImage clean;
    std::string err;
    ASSERT_TRUE(read_png(data("seeding_bokeh"), clean, &err)) << err;
    for (bool signalDependent : {false, true}) {
        PngImage noisy = clean;
        noisy.rgb = add_noise(clean.rgb, clean.width, clean.height, signalDependent ? "pg" : "awgn10",
                              signalDependent ? 5 : 4);
        RenderResult a, b;
        const double standard = psnr(denoise(noisy, 1, 1, a), clean.rgb);
        const double robust = psnr(denoise(noisy, 1, 1, b, VN_ESTIMATE_ROBUST), clean.rgb);
        std::printf("[ robust   ] seeding_bokeh %-16s standard %.2f dB, robust %.2f dB\n",
                    signalDependent ? "signal-dependent" : "white", standard, robust);
        EXPECT_GE(robust, standard - 0.1) << (signalDependent ? "signal-dependent" : "white");
    }
}
