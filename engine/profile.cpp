// Noise profile construction. The fit runs once per render on a few hundred
// records in host memory, so it works in double wherever the kernels do not
// have to reproduce a value; the one value they do reproduce, the noise level
// function lookup, goes through vn_nlf itself on the G section just written.
#include "engine/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/host_kernels.h"
#include "engine/noise_robust.h"
#include "engine/spectrum_records.h"
#include "platform/platform.h"

namespace {

using namespace spectrum;

// The noise model's constants.
// The NLF is held within [kNlfLow, kNlfHigh] times the median AC variance of
// all boxes, so that a bin of few boxes cannot swing far; a median that is
// not positive counts as kNoVariance, an NLF value as at least kMinNlf.
constexpr double kNlfLow = 0.15;
constexpr double kNlfHigh = 6.0;
constexpr double kNoVariance = 1e-6;
constexpr float kMinNlf = 1e-20f;
// A box is an inlier at a level while its AC level relative to the NLF is at
// most kInlierLimit times the median of all boxes (texture raises it).
constexpr double kInlierLimit = 2.5;
// From kMedianBoxes inliers on, a coefficient's variance is the median of the
// boxes raised by kMedianBias (power estimates are skewed to the right, so
// their median lies below their mean), else their plain mean; a level above 0
// with fewer than kSmoothBelow inliers is smoothed over the 3x3 coefficient
// neighbourhood.
constexpr std::size_t kMedianBoxes = 5;
constexpr double kMedianBias = 1.05;
constexpr std::size_t kSmoothBelow = 8;
// Each coarser level averages about four pixels of the finer one: a level
// without a measurement gets this share of the variance of the level above.
constexpr float kLevelVarianceRatio = 0.25f;
// A covariance diagonal at or below this leaves the channel's strength at 1.
constexpr double kMinCovariance = 1e-30;

// Negative strengths act as 0, and so does NaN.
double positivePart(float v) { return v > 0.0f ? (double)v : 0.0; }

double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The noise level function of channel c from the level-0 AC means, binned by
// brightness; returns the 16-entry table in float, as the kernels read it.
void buildNlf(const Records& rec, int c, float* nlf)
{
    std::vector<double> all;
    std::vector<double> bins[VN_NLF_BINS];
    for (int box = 0; box < rec.boxes; ++box) {
        const float* r = rec.at(box, 0);
        if (!recordValid(r)) continue;
        const double e = acSum(r, c) / kAC;
        const long k = std::lround(recordBrightness(r) * 15.0f);
        all.push_back(e);
        bins[std::min(k, 15L)].push_back(e);
    }
    double M = median(all);
    if (!(M > 0.0)) M = kNoVariance;

    double g[VN_NLF_BINS];
    int first = -1, last = -1;
    for (int k = 0; k < VN_NLF_BINS; ++k) {
        if (bins[k].empty()) continue;
        g[k] = median(bins[k]);
        if (first < 0) first = k;
        last = k;
    }
    if (first < 0) {
        std::fill(g, g + VN_NLF_BINS, M);
    } else {
        for (int k = 0; k < first; ++k) g[k] = g[first];
        for (int k = last + 1; k < VN_NLF_BINS; ++k) g[k] = g[last];
        int a = first;
        for (int k = first + 1; k <= last; ++k) {
            if (bins[k].empty()) continue;
            for (int j = a + 1; j < k; ++j) g[j] = g[a] + (g[k] - g[a]) * (double)(j - a) / (double)(k - a);
            a = k;
        }
    }

    for (int k = 0; k < VN_NLF_BINS; ++k) {
        const double v = median3(g[std::max(k - 1, 0)], g[k], g[std::min(k + 1, VN_NLF_BINS - 1)]);
        nlf[k] = (float)std::min(std::max(v, kNlfLow * M), kNlfHigh * M);
    }
}

// Mean of the 3x3 neighbourhood of every AC entry in the 8x8 coefficient
// grid, without the DC entry and without neighbours outside the grid.
void smooth3x3(double* T)
{
    double src[64];
    std::copy(T, T + 64, src);
    for (int f = 1; f < 64; ++f) {
        const int row = f / 8, col = f % 8;
        double sum = 0.0;
        int count = 0;
        for (int y = std::max(row - 1, 0); y <= std::min(row + 1, 7); ++y)
            for (int x = std::max(col - 1, 0); x <= std::min(col + 1, 7); ++x) {
                if (y == 0 && x == 0) continue;
                sum += src[8 * y + x];
                ++count;
            }
        T[f] = sum / count;
    }
}

// The spectrum of channel c at level l relative to the noise level function
// (T[0] stays 0). prof must already hold the channel's G section.
void fitLevel(const Records& rec, const float* prof, int c, int l, double* T, const double* Tabove)
{
    std::vector<const float*> boxes;
    std::vector<double> n, r;
    for (int box = 0; box < rec.boxes; ++box) {
        const float* rp = rec.at(box, l);
        if (!recordValid(rp)) continue;
        const double nv = std::max(vn_nlf(prof, c, recordBrightness(rp)), kMinNlf);
        boxes.push_back(rp);
        n.push_back(nv);
        r.push_back(acSum(rp, c) / (nv * kAC));
    }

    std::vector<std::size_t> inliers;
    if (!boxes.empty()) {
        const double m = median(r);
        for (std::size_t i = 0; i < boxes.size(); ++i)
            if (r[i] >= 0.0 && r[i] <= kInlierLimit * m) inliers.push_back(i);
    }
    if (inliers.empty()) {
        for (int f = 1; f < 64; ++f) T[f] = l == 0 ? 1.0 : Tabove[f] * kLevelVarianceRatio;
        return;
    }

    std::vector<double> vals(inliers.size());
    for (int f = 1; f < 64; ++f) {
        for (std::size_t i = 0; i < inliers.size(); ++i) {
            const std::size_t b = inliers[i];
            vals[i] = boxes[b][64 * c + f] / n[b];
        }
        if (vals.size() < kMedianBoxes) {
            double s = 0.0;
            for (double v : vals) s += v;
            T[f] = s / (double)vals.size();
        } else {
            T[f] = median(vals) * kMedianBias;
        }
    }
    if (l > 0 && inliers.size() < kSmoothBelow) smooth3x3(T);
}

// Opponent transform (rows Y, C1, C2 over R, G, B); orthonormal, so its
// inverse is its transpose.
void opponentMatrix(double O[3][3])
{
    const double rs3 = 1.0 / std::sqrt(3.0), rs2 = 1.0 / std::sqrt(2.0), rs6 = 1.0 / std::sqrt(6.0);
    const double m[3][3] = {{rs3, rs3, rs3}, {rs2, 0.0, -rs2}, {rs6, -2.0 * rs6, rs6}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) O[i][j] = m[i][j];
}

// out = O^T X O (opponent to RGB) when toRgb, else O X O^T (RGB to opponent).
void sandwich(const double O[3][3], bool toRgb, const double X[3][3], double out[3][3])
{
    double L[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) L[i][j] = toRgb ? O[j][i] : O[i][j];
    double tmp[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += L[i][k] * X[k][j];
            tmp[i][j] = s;
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += tmp[i][k] * L[j][k];
            out[i][j] = s;
        }
}

// In Multichannel mode the user's strengths are per R, G, B, but the planes
// are opponent channels: the strengths scale the measured noise covariance in
// RGB, and each opponent channel gets the square root of how much of its own
// variance survives that scaling.
void strengthFactors(const Records& rec, const RenderSettings& settings, double s[3])
{
    const double sRGB[3] = {positivePart(settings.channelNoiseReduction[0]),
                            positivePart(settings.channelNoiseReduction[1]),
                            positivePart(settings.channelNoiseReduction[2])};
    if (settings.singleChannel) {
        std::copy(sRGB, sRGB + 3, s);
        return;
    }
    s[0] = s[1] = s[2] = 1.0;

    double C[3][3] = {};
    int count = 0;
    for (int box = 0; box < rec.boxes; ++box) {
        const float* r = rec.at(box, 0);
        if (!recordValid(r)) continue;
        for (int c = 0; c < 3; ++c) C[c][c] += acSum(r, c) / kAC;
        C[0][1] += (double)r[kCrossC0C1] / kAC;
        C[0][2] += (double)r[kCrossC0C2] / kAC;
        C[1][2] += (double)r[kCrossC1C2] / kAC;
        ++count;
    }
    if (count > 0) {
        for (int i = 0; i < 3; ++i)
            for (int j = i; j < 3; ++j) C[i][j] /= count;
        C[1][0] = C[0][1];
        C[2][0] = C[0][2];
        C[2][1] = C[1][2];

        double O[3][3], rgb[3][3], scaled[3][3];
        opponentMatrix(O);
        sandwich(O, true, C, rgb);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) rgb[i][j] *= sRGB[i] * sRGB[j];
        sandwich(O, false, rgb, scaled);
        for (int k = 0; k < 3; ++k)
            if (C[k][k] > kMinCovariance) s[k] = std::sqrt(std::max(scaled[k][k] / C[k][k], 0.0));
    }
    const double chroma = 1.0 + positivePart(settings.chromaSuppression);
    s[1] *= chroma;
    s[2] *= chroma;
}

void dumpSpectra(const float* spectra, int boxCount, int levelCount)
{
    if (!vn::platform::env_exists("VN_DUMP_SPEC")) return;
    const std::string path = vn::platform::env_value("VN_DUMP_SPEC");
    // Renders on several threads may dump at once: each writes a file of its
    // own and moves it to the named path only when complete, so the file
    // there is always one whole dump. A name that is not a plain file (a
    // pipe, a device, a link to an open descriptor) is written through
    // instead, since moving a file onto it would replace the name, not feed
    // what it stands for.
    const bool whole = vn::platform::names_plain_file(path.c_str());
    const std::string temp = whole ? vn::platform::unique_sibling_name(path) : path;
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) return;
    const std::int32_t counts[2] = {boxCount, levelCount};
    bool ok = std::fwrite(counts, sizeof(std::int32_t), 2, file) == 2;
    if (spectra && boxCount > 0 && levelCount > 0) {
        const std::size_t n = (std::size_t)boxCount * (std::size_t)levelCount * VN_SPEC_STRIDE;
        ok = ok && std::fwrite(spectra, sizeof(float), n, file) == n;
    }
    ok = std::fclose(file) == 0 && ok;
    if (whole && (!ok || !vn::platform::replace_file(temp.c_str(), path.c_str()))) std::remove(temp.c_str());
}

} // namespace

int makeNoiseProfile(const float* spectra, int boxCount, int levelCount, int lumaLevels, int chromaLevels,
                     const RenderSettings& settings, float* hostProfile, float* sigmaOut)
{
    dumpSpectra(spectra, boxCount, levelCount);

    const Records rec{spectra, spectra && levelCount > 0 ? std::max(boxCount, 0) : 0, levelCount};
    const bool robust = settings.noiseEstimate == VN_ESTIMATE_ROBUST;
    // A measurement deeper than the profile contributes its first levels
    // only; the robust estimate derives every denoised level from level 0.
    const int levels = robust ? std::min(std::max({lumaLevels, chromaLevels, 1}), VN_MAX_LEVELS)
                              : std::min(std::max(levelCount, 0), VN_MAX_LEVELS);

    RelativeSpectra T = {};
    if (robust) {
        fitRobustNoiseModel(spectra, rec.boxes, levelCount, levels, settings.singleChannel != 0, hostProfile, T);
    } else {
        for (int c = 0; c < 3; ++c) {
            float* g = hostProfile + VN_PROF_G + VN_NLF_BINS * c;
            buildNlf(rec, c, g);
            for (int l = 0; l < levels; ++l)
                fitLevel(rec, hostProfile, c, l, T[c][l], l > 0 ? T[c][l - 1] : nullptr);
        }
    }

    double s[3];
    strengthFactors(rec, settings, s);

    // t runs from the finest coefficient of level 0 (near 0) to the coarsest
    // of the deepest denoised level (near 1); the bias scales the standard
    // deviation by 2^((2t - 1) NSB), so by 2^-NSB at the fine end and 2^NSB
    // at the coarse end, and enters A squared.
    const double N = std::max({lumaLevels, chromaLevels, 1});
    const double nr = positivePart(settings.noiseReduction);
    const double nsb = settings.noiseSizeBias;
    const double q = settings.noiseScale;
    for (int c = 0; c < 3; ++c)
        for (int l = 0; l < VN_MAX_LEVELS; ++l) {
            float* A = hostProfile + VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64;
            double sum = 0.0;
            for (int f = 1; f < 64; ++f) {
                const int row = f / 8, col = f % 8;
                const double t = ((double)(l + 1) - (double)(row + col) / 14.0) / N;
                const double w = std::exp2((2.0 * t - 1.0) * nsb) * s[c] * nr;
                const double Tp = l < levels ? T[c][l][f] : 0.0;
                A[f] = (float)(Tp * q * w * w);
                sum += A[f];
            }
            A[0] = (float)(sum / kAC);
        }

    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int f = 1; f < 64; ++f) sum += T[c][0][f];
        hostProfile[VN_PROF_TV + c] = (float)(q * sum / kAC);
    }
    writeAggregationWindow(hostProfile);

    if (sigmaOut) {
        for (int c = 0; c < 3; ++c) {
            const float* g = hostProfile + VN_PROF_G + VN_NLF_BINS * c;
            const double mid = (double)g[7] + ((double)g[8] - (double)g[7]) * 0.5;
            sigmaOut[c] = (float)std::sqrt(std::max(mid * (double)hostProfile[VN_PROF_TV + c], 0.0));
        }
    }
    return levels;
}

void writeAggregationWindow(float* hostProfile)
{
    // The 8-point Kaiser window with beta 2:
    // w[n] = I0(2 sqrt(1 - (2n / 7 - 1)^2)) / I0(2), I0 the modified Bessel
    // function of order 0.
    static const float kKaiser[8] = {0.43867627f, 0.68132424f, 0.87683988f, 0.98582250f,
                                     0.98582250f, 0.87683988f, 0.68132424f, 0.43867627f};
    std::copy(kKaiser, kKaiser + 8, hostProfile + VN_PROF_K);
}

void fillUnmeasuredLevels(float* hostProfile, int levelCount)
{
    for (int c = 0; c < 3; ++c)
        for (int l = std::max(levelCount, 1); l < VN_MAX_LEVELS; ++l) {
            float* A = hostProfile + VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64;
            for (int f = 0; f < 64; ++f) A[f] = A[f - 64] * kLevelVarianceRatio;
        }
}
