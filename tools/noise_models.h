// Seeded noise of the models the quality figures use, for tests and the
// noise_eval tool: white Gaussian, signal-dependent (camera-like) and film
// grain (white noise blurred by a Gaussian, correlated between channels).
// Values are R, G, B per pixel (width x height x 3), in 0..1.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tools/test_rng.h"

// A standard normal deviate (Box-Muller on two uniforms).
inline double gaussian(TestRng& rng)
{
    const double u1 = std::max((double)rng.uniform(0.0f, 1.0f), 1e-7), u2 = rng.uniform(0.0f, 1.0f);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Blurs every channel of a w x h x channels field by a Gaussian of the
// given sigma (7 taps, edges held), in place.
inline void blur_gaussian(std::vector<double>& field, int w, int h, int channels, double sigma)
{
    double g[7], sum = 0.0;
    for (int i = -3; i <= 3; ++i) sum += g[i + 3] = std::exp(-0.5 * i * i / (sigma * sigma));
    for (double& v : g) v /= sum;
    std::vector<double> tmp(field.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < channels; ++c) {
                    double acc = 0.0;
                    for (int i = -3; i <= 3; ++i) {
                        const int xx = pass ? x : std::min(std::max(x + i, 0), w - 1);
                        const int yy = pass ? std::min(std::max(y + i, 0), h - 1) : y;
                        acc += g[i + 3] * field[((std::size_t)yy * w + xx) * channels + c];
                    }
                    tmp[((std::size_t)y * w + x) * channels + c] = acc;
                }
        field.swap(tmp);
    }
}

// The noise of one model for the image rgb: "awgn10" and "awgn25" (white,
// sigma 10 and 25 of 255 per channel), "pg" (signal-dependent, variance
// 0.006 I + 0.0004: the camera-like model in its Gaussian form) or "grain"
// (white noise blurred by a Gaussian of 0.8 pixels, channels correlated at
// 0.6, sigma 15 of 255 per channel). Returns the noisy image clipped to 0..1
// and stored at 16 bits, or an empty vector for an unknown model.
inline std::vector<float> add_noise(const std::vector<float>& rgb, int w, int h, const std::string& model,
                                    std::uint64_t seed)
{
    TestRng rng(seed);
    std::vector<double> noise(rgb.size());
    if (model == "awgn10" || model == "awgn25") {
        const double s = (model == "awgn10" ? 10.0 : 25.0) / 255.0;
        for (double& v : noise) v = s * gaussian(rng);
    } else if (model == "pg") {
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = std::sqrt(0.006 * std::max((double)rgb[i], 0.0) + 0.0004) * gaussian(rng);
    } else if (model == "grain") {
        // Channels mixed through the Cholesky factor of the correlation
        // matrix, blurred, and scaled back: a separable blur with taps g
        // keeps sum(g^2)^2 of the variance.
        const double L[3][3] = {{1.0, 0.0, 0.0}, {0.6, 0.8, 0.0}, {0.6, 0.3, std::sqrt(1.0 - 0.36 - 0.09)}};
        for (std::size_t p = 0; p < noise.size(); p += 3) {
            const double z[3] = {gaussian(rng), gaussian(rng), gaussian(rng)};
            for (int c = 0; c < 3; ++c) noise[p + c] = L[c][0] * z[0] + L[c][1] * z[1] + L[c][2] * z[2];
        }
        blur_gaussian(noise, w, h, 3, 0.8);
        double g2 = 0.0, sum = 0.0, g[7];
        for (int i = -3; i <= 3; ++i) sum += g[i + 3] = std::exp(-0.5 * i * i / 0.64);
        for (double v : g) g2 += (v / sum) * (v / sum);
        for (double& v : noise) v *= 15.0 / 255.0 / g2;
    } else {
        return {};
    }
    std::vector<float> out(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i)
        out[i] = (float)(std::round(std::min(std::max((double)rgb[i] + noise[i], 0.0), 1.0) * 65535.0) / 65535.0);
    return out;
}
