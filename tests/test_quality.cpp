// Denoising quality on real photographs with seeded noise of four models:
// the PSNR and the measured noise sigma land where an independent
// floating-point model of the measurement, profile and spatial stages lands.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/engine.h"
#include "render_fixture.h"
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
std::vector<float> denoise(const PngImage& img, int quality, int passes, RenderResult& result)
{
    FloatFrame in(img.width, img.height);
    for (size_t p = 0; p < (size_t)img.width * img.height; ++p)
        for (int c = 0; c < 3; ++c) in.argb[4 * p + 1 + c] = img.rgb[3 * p + c];
    RenderSettings s;
    s.quality = quality;
    s.passes = passes;
    s.clampOutput = 0;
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
