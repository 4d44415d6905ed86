// The robust noise estimate.
//
// Texture only ever adds power to a box's spectrum, and unevenly so: where a
// photograph has no flat area, some frequency bands of some brightness
// ranges still hold little besides noise. The noise has one spectral shape
// S(f) over the frame and a level n that depends on brightness only, so the
// level-0 powers E_k(f) of the boxes of brightness bin k lie on or above
// n_k S(f), and on it wherever a band is clean. The fit looks for the shape
// and the levels that the clean part of this table agrees on:
//
// 1. Per bin and band, the powers of the boxes that are least textured in
//    the other bands (so that the band's own noise plays no part in the
//    choice).
// 2. The shape is the spectrum of a noise autocorrelation over at most
//    three pixels, fitted to the lower envelope of all bins at once. Texture
//    concentrates at low frequencies and reaches over many pixels, which
//    such a shape cannot follow; the lowest frequencies, where texture is
//    strongest, do not enter the fit. The luma shape is fitted over the
//    chroma bins as well, since texture is mostly luma.
// 3. A bin's level comes from its cleanest bands.
// 4. Across brightness, a textured bin lies above the noise level function:
//    the function follows the lower convex hull of the bins' levels. Luma is
//    also held below a multiple of chroma (texture is mostly luma), and its
//    variance grows at most in proportion to brightness.
//
// Where the evidence is ambiguous each step takes the lower reading: too
// little assumed noise leaves some grain, too much smears texture.
//
// Deeper pyramid levels are not measured (a box shrinks to one 8x8 block
// there, which spans 32 or more source pixels, and almost nothing is flat at
// that scale). The fitted autocorrelation and the known 2x reduction filter
// give the spectrum of every level.
#include "engine/noise_robust.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/spectrum_records.h"

namespace {

using namespace spectrum;

// ---------------------------------------------------------------------------
// Autocorrelation and DCT spectra
// ---------------------------------------------------------------------------

// Noise autocorrelation lags: 0 .. kLag in each axis. The 63 AC powers of an
// 8x8 DCT do not carry the DC-only component (a constant offset per block),
// so lags out to 7 would leave a fit singular; three lags cover noise
// correlated over a few pixels (film grain, demosaicing) and stay well
// determined. Index dy * (kLag + 1) + dx.
constexpr int kLag = 3;
constexpr int kLagCount = (kLag + 1) * (kLag + 1);

// W[u][d]: the weight of the even autocorrelation at lag d (both signs) in
// the power of 1-D DCT coefficient u of an 8-point block, the sum over m of
// c_u(m) c_u(m - d), doubled for d > 0 to count lag -d. The power of 2-D
// coefficient (v, u) is the sum over (dy, dx) of W[v][dy] W[u][dx] R(dx, dy)
// for noise whose autocorrelation R is even in each axis; the DCT powers see
// only that even part.
struct DctLagWeights {
    double W[8][8];
    DctLagWeights()
    {
        double c[8][8];
        for (int u = 0; u < 8; ++u)
            for (int m = 0; m < 8; ++m)
                c[u][m] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos(M_PI * (2 * m + 1) * u / 16.0);
        for (int u = 0; u < 8; ++u)
            for (int d = 0; d < 8; ++d) {
                double s = 0.0;
                for (int m = d; m < 8; ++m) s += c[u][m] * c[u][m - d];
                W[u][d] = (d > 0 ? 2.0 : 1.0) * s;
            }
    }
};

const DctLagWeights& lagWeights()
{
    static const DctLagWeights w;
    return w;
}

// The autocorrelation of white noise of variance 1.
void whiteNoise(double* R)
{
    std::fill(R, R + kLagCount, 0.0);
    R[0] = 1.0;
}

// The powers of the 63 AC coefficients of noise with autocorrelation R.
void spectrumOf(const double* R, double* S)
{
    const DctLagWeights& L = lagWeights();
    S[0] = 0.0;
    for (int f = 1; f < 64; ++f) {
        const int v = f / 8, u = f % 8;
        double s = 0.0;
        for (int dy = 0; dy <= kLag; ++dy)
            for (int dx = 0; dx <= kLag; ++dx) s += L.W[u][dx] * L.W[v][dy] * R[dy * (kLag + 1) + dx];
        S[f] = s;
    }
}

// Solves the n x n system A x = b in place (x in b) by Gaussian elimination
// with partial pivoting; false when it is singular.
bool solve(std::vector<double>& A, std::vector<double>& b, int n)
{
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (std::fabs(A[(std::size_t)i * n + k]) > std::fabs(A[(std::size_t)p * n + k])) p = i;
        if (!(std::fabs(A[(std::size_t)p * n + k]) > 0.0)) return false;
        if (p != k) {
            for (int j = 0; j < n; ++j) std::swap(A[(std::size_t)k * n + j], A[(std::size_t)p * n + j]);
            std::swap(b[k], b[p]);
        }
        for (int i = k + 1; i < n; ++i) {
            const double f = A[(std::size_t)i * n + k] / A[(std::size_t)k * n + k];
            for (int j = k; j < n; ++j) A[(std::size_t)i * n + j] -= f * A[(std::size_t)k * n + j];
            b[i] -= f * b[k];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int j = i + 1; j < n; ++j) s -= A[(std::size_t)i * n + j] * b[j];
        b[i] = s / A[(std::size_t)i * n + i];
    }
    return true;
}

// Weighted least-squares observations of the 63 AC powers, gathered per
// coefficient: the sums of the weights and of weight times value. Every
// observation of a coefficient has the same regressors, so these sums are
// all the fit needs.
struct Observations {
    double w[64] = {};
    double wy[64] = {};
    int count = 0;
    void add(int f, double y, double weight)
    {
        w[f] += weight;
        wy[f] += weight * y;
        ++count;
    }
};

// The autocorrelation whose spectrum fits the observations in weighted
// least squares. A tiny ridge keeps the system regular when the
// observations leave a direction undetermined. False when no fit exists.
// The regressors of each AC coefficient (its lag weights) and their outer
// products, the same for every fit.
struct Regressors {
    double row[64][kLagCount];
    double outer[64][kLagCount * kLagCount];
    Regressors()
    {
        const DctLagWeights& L = lagWeights();
        for (int f = 1; f < 64; ++f) {
            const int v = f / 8, u = f % 8;
            for (int dy = 0; dy <= kLag; ++dy)
                for (int dx = 0; dx <= kLag; ++dx) row[f][dy * (kLag + 1) + dx] = L.W[u][dx] * L.W[v][dy];
            for (int i = 0; i < kLagCount; ++i)
                for (int j = 0; j < kLagCount; ++j) outer[f][i * kLagCount + j] = row[f][i] * row[f][j];
        }
    }
};

const Regressors& regressors()
{
    static const Regressors r;
    return r;
}

bool fitAutocorrelation(const Observations& obs, double* R)
{
    const Regressors& X = regressors();
    std::vector<double> A((std::size_t)kLagCount * kLagCount, 0.0), b(kLagCount, 0.0);
    for (int f = 1; f < 64; ++f) {
        if (!(obs.w[f] > 0.0)) continue;
        for (int i = 0; i < kLagCount; ++i) b[i] += obs.wy[f] * X.row[f][i];
        for (int i = 0; i < kLagCount * kLagCount; ++i) A[(std::size_t)i] += obs.w[f] * X.outer[f][i];
    }
    double trace = 0.0;
    for (int i = 0; i < kLagCount; ++i) trace += A[(std::size_t)i * kLagCount + i];
    if (!(trace > 0.0) || !std::isfinite(trace)) return false;
    for (int i = 0; i < kLagCount; ++i) A[(std::size_t)i * kLagCount + i] += 1e-9 * trace / kLagCount;
    if (!solve(A, b, kLagCount)) return false;
    for (int i = 0; i < kLagCount; ++i)
        if (!std::isfinite(b[i])) return false;
    std::copy(b.begin(), b.end(), R);
    return true;
}

// The autocorrelation of the composite filter that `level` reductions apply
// to level-0 pixels: [1 3 3 1] / 8, then the same taps two level-0 pixels
// apart, and so on. Entry a + (size - 1) / 2 holds lag a.
std::vector<double> levelFilterAutocorrelation(int level)
{
    static const double h[4] = {0.125, 0.375, 0.375, 0.125};
    std::vector<double> g(1, 1.0);
    for (int k = 0; k < level; ++k) {
        const std::size_t step = (std::size_t)1 << k;
        std::vector<double> next(g.size() + 3 * step, 0.0);
        for (int t = 0; t < 4; ++t)
            for (std::size_t s = 0; s < g.size(); ++s) next[t * step + s] += h[t] * g[s];
        g.swap(next);
    }
    const int n = (int)g.size();
    std::vector<double> G((std::size_t)(2 * n - 1), 0.0);
    for (int a = -(n - 1); a < n; ++a)
        for (int s = std::max(0, -a); s < n && s + a < n; ++s) G[(std::size_t)(a + n - 1)] += g[s] * g[s + a];
    return G;
}

// The DCT spectrum of pyramid level `level` for noise whose level-0
// autocorrelation is R: the level's pixels are the level-0 pixels through
// the composite filter, 2^level apart, so their autocorrelation at lag d is
// the sum over a, b of G(a) G(b) R(2^level d + a, ...) in each axis.
void spectrumAtLevel(const double* R, int level, double* out)
{
    const std::vector<double> G = levelFilterAutocorrelation(level);
    const int half = ((int)G.size() - 1) / 2;
    const int step = 1 << level;
    double Rl[8][8];
    for (int dy = 0; dy < 8; ++dy)
        for (int dx = 0; dx < 8; ++dx) {
            double s = 0.0;
            for (int ly = -kLag; ly <= kLag; ++ly) {
                const int b = ly - step * dy;
                if (b < -half || b > half) continue;
                for (int lx = -kLag; lx <= kLag; ++lx) {
                    const int a = lx - step * dx;
                    if (a < -half || a > half) continue;
                    s += G[(std::size_t)(a + half)] * G[(std::size_t)(b + half)] *
                         R[std::abs(ly) * (kLag + 1) + std::abs(lx)];
                }
            }
            Rl[dy][dx] = s;
        }
    const DctLagWeights& L = lagWeights();
    out[0] = 0.0;
    for (int f = 1; f < 64; ++f) {
        const int v = f / 8, u = f % 8;
        double s = 0.0;
        for (int dy = 0; dy < 8; ++dy)
            for (int dx = 0; dx < 8; ++dx) s += L.W[u][dx] * L.W[v][dy] * Rl[dy][dx];
        // A fitted autocorrelation may predict a slightly negative power for
        // a coefficient the noise hardly reaches; a power never is.
        out[f] = std::max(s, 0.0);
    }
}

// ---------------------------------------------------------------------------
// Level-0 fit
// ---------------------------------------------------------------------------

// Frequency bands of the 8x8 DCT by u + v, merged where a band would hold
// fewer than five coefficients.
constexpr int kBands = 10;
int bandOf(int f)
{
    const int k = f / 8 + f % 8;
    if (k <= 2) return 0;
    if (k <= 9) return k - 2;
    return k <= 11 ? 8 : 9;
}

struct BandTable {
    int count[kBands] = {};
    BandTable()
    {
        for (int f = 1; f < 64; ++f) ++count[bandOf(f)];
    }
};

const BandTable& bands()
{
    static const BandTable t;
    return t;
}

// A bin's boxes are ranked for each band by the power of the other bands,
// and this share of them (at least kSelectMin) is taken.
constexpr double kSelectShare = 1.0 / 2.0;
constexpr std::size_t kSelectMin = 6;
// The lowest frequencies (u + v below this) stay out of the shape fit.
constexpr int kShapeFrom = 3;
// Rounds of the shape fit; the last two weigh symmetrically.
constexpr int kRounds = 6;
// Reweighted fits per round.
constexpr int kPasses = 3;
// Weight of observations above the shape in the asymmetric rounds.
constexpr double kAbove = 0.05;
// A level is sought from this low quantile of a bin's ratios to the shape,
// then as the median of the ratios within this factor of it.
constexpr double kLevelQuantile = 0.25;
constexpr double kLevelBand = 1.35;
// The symmetric rounds use the observations within this factor of the fit.
constexpr double kCleanBand = 1.3;
// The levels of pure noise come out this much low: the box choice and the
// low quantile sit below the noise by part of its sampling spread. Measured
// on known noise fields (white, signal-dependent and grain) through this
// fit.
constexpr double kLevelBias = 0.95;
// Bins with fewer boxes stay out of the hull unless no bin has that many.
constexpr int kHullBoxes = 3;
// A bin keeps its own level up to the hull times 1 + this / sqrt(boxes
// taken): the sampling spread of its level.
constexpr double kHullSpread = 0.24;
// The luma-to-chroma multiple is the mean of this many of the lowest ratios.
constexpr std::size_t kChromaBins = 3;

// The powers of one channel's brightness bins.
struct BinTable {
    bool has[VN_NLF_BINS] = {};
    int boxes[VN_NLF_BINS] = {};
    int taken[VN_NLF_BINS] = {};
    double E[VN_NLF_BINS][64] = {};        // per coefficient
    double band[VN_NLF_BINS][kBands] = {}; // per band, mean over its coefficients
};

// Per brightness bin and band, the median powers of the boxes that are
// least textured outside the band.
void binPowers(const Records& rec, int c, BinTable& tab)
{
    std::vector<const float*> bins[VN_NLF_BINS];
    for (int box = 0; box < rec.boxes; ++box) {
        const float* r = rec.at(box, 0);
        if (!recordValid(r)) continue;
        const long k = std::lround(recordBrightness(r) * 15.0f);
        bins[std::min(k, 15L)].push_back(r);
    }
    const BandTable& bt = bands();
    std::vector<double> vals;
    for (int k = 0; k < VN_NLF_BINS; ++k) {
        const std::vector<const float*>& v = bins[k];
        if (v.empty()) continue;
        std::vector<double> bp(v.size() * kBands, 0.0), total(v.size(), 0.0), rel(v.size() * kBands, 0.0);
        for (std::size_t i = 0; i < v.size(); ++i)
            for (int f = 1; f < 64; ++f) bp[i * kBands + bandOf(f)] += v[i][64 * c + f];
        // Each band's power relative to its median over the bin, so that every
        // band counts alike in the ranking, not only the strongest.
        for (int b = 0; b < kBands; ++b) {
            vals.clear();
            for (std::size_t i = 0; i < v.size(); ++i) vals.push_back(bp[i * kBands + b]);
            const double m = median(vals);
            for (std::size_t i = 0; i < v.size(); ++i) rel[i * kBands + b] = m > 0.0 ? bp[i * kBands + b] / m : 0.0;
        }
        for (std::size_t i = 0; i < v.size(); ++i)
            for (int b = 0; b < kBands; ++b) total[i] += rel[i * kBands + b];
        const std::size_t take =
            std::min(v.size(), std::max(kSelectMin, (std::size_t)std::ceil(kSelectShare * (double)v.size())));
        std::vector<std::size_t> order(v.size());
        bool positive = true;
        for (int b = 0; b < kBands; ++b) {
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                return total[x] - rel[x * kBands + b] < total[y] - rel[y * kBands + b];
            });
            vals.clear();
            for (std::size_t i = 0; i < take; ++i) vals.push_back(bp[order[i] * kBands + b] / bt.count[b]);
            tab.band[k][b] = median(vals);
            positive = positive && tab.band[k][b] > 0.0;
            for (int f = 1; f < 64; ++f) {
                if (bandOf(f) != b) continue;
                vals.clear();
                for (std::size_t i = 0; i < take; ++i) vals.push_back(v[order[i]][64 * c + f]);
                tab.E[k][f] = median(vals);
            }
        }
        // A bin without power in every band (an exactly flat, noiseless
        // area) says nothing about the noise.
        tab.has[k] = positive;
        tab.boxes[k] = (int)v.size();
        tab.taken[k] = (int)take;
    }
}

// A list of values held as (value, count) pairs in ascending order: a
// band's ratio once per coefficient of the band, without the copies.
struct Counted {
    double v;
    int n;
};

// Element k (from 0) of the list in [first, last) with every value repeated
// its count times.
double nth(const std::vector<Counted>& c, std::size_t first, std::size_t last, int k)
{
    for (std::size_t i = first; i < last; ++i) {
        if (k < c[i].n) return c[i].v;
        k -= c[i].n;
    }
    return c[last - 1].v;
}

// The level of a list of ratios to the shape: its low quantile (linear
// between neighbours), then the median of the ratios within a factor of
// it, a few times over. Even counts take the mean of the middle two.
double lowerLevel(std::vector<Counted> c, double band)
{
    std::sort(c.begin(), c.end(), [](const Counted& a, const Counted& b) { return a.v < b.v; });
    int total = 0;
    for (const Counted& x : c) total += x.n;
    if (total == 0) return 0.0;
    const double p = kLevelQuantile * (double)(total - 1);
    const int i = (int)p;
    double m = nth(c, 0, c.size(), i);
    if (i + 1 < total) m += (nth(c, 0, c.size(), i + 1) - m) * (p - (double)i);
    for (int it = 0; it < 4; ++it) {
        std::size_t first = 0, last = 0;
        int n = 0;
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (c[j].v < m / band || c[j].v > m * band) continue;
            if (n == 0) first = j;
            last = j + 1;
            n += c[j].n;
        }
        if (n == 0) break;
        m = (n & 1) ? nth(c, first, last, n / 2) : 0.5 * (nth(c, first, last, n / 2 - 1) + nth(c, first, last, n / 2));
    }
    return m;
}

// One row of the lower-envelope table: the powers of one brightness bin of
// one channel, the row's weight, and its fitted level.
struct Row {
    const double* E;
    const double* band;
    double weight;
    double n;
};

// A row's level for the shape S: band ratios pool the sampling spread of a
// band's coefficients, each band counted once per coefficient it holds.
double rowLevel(const Row& row, const double* S, double band)
{
    const BandTable& bt = bands();
    double sb[kBands] = {};
    for (int f = 1; f < 64; ++f) sb[bandOf(f)] += S[f];
    std::vector<Counted> r(kBands);
    for (int b = 0; b < kBands; ++b) r[(std::size_t)b] = {row.band[b] * bt.count[b] / sb[b], bt.count[b]};
    return std::max(lowerLevel(std::move(r), band), 1e-30);
}

// Fits the shared shape (mean 1 over the AC coefficients) and every row's
// level. Returns the shape's autocorrelation in R and its spectrum in S.
void fitShapeAndLevels(std::vector<Row>& rows, double* R, double* S)
{
    whiteNoise(R); // to begin with
    spectrumOf(R, S);
    for (Row& row : rows) row.n = rowLevel(row, S, kLevelBand);

    double next[kLagCount];
    for (int round = 0; round < kRounds; ++round) {
        // Asymmetric rounds: observations below the shape weigh fully, those
        // above (texture) hardly, so the shape settles on the lower
        // envelope. The symmetric rounds then weigh the observations near it
        // alike, which takes away the envelope's own bias.
        const bool symmetric = round >= kRounds - 2;
        for (int pass = 0; pass < kPasses; ++pass) {
            Observations obs;
            for (const Row& row : rows)
                for (int f = 1; f < 64; ++f) {
                    if (f / 8 + f % 8 < kShapeFrom) continue;
                    const double y = row.E[f] / row.n;
                    const double m = std::max(S[f], 1e-6);
                    const double w = symmetric ? (y <= m * kCleanBand && y >= m / kCleanBand ? 1.0 : 0.0)
                                               : (y <= m ? 1.0 : kAbove);
                    if (w > 0.0) obs.add(f, y, row.weight * w / (m * m));
                }
            if (obs.count < kLagCount || !fitAutocorrelation(obs, next)) break;
            double shape[64];
            spectrumOf(next, shape);
            double mean = 0.0;
            for (int f = 1; f < 64; ++f) mean += shape[f];
            mean /= kAC;
            if (!(mean > 0.0)) break;
            for (int i = 0; i < kLagCount; ++i) R[i] = next[i] / mean;
            for (int f = 1; f < 64; ++f) S[f] = std::max(shape[f] / mean, 1e-3);
        }
        for (Row& row : rows) row.n = rowLevel(row, S, symmetric ? kCleanBand : kLevelBand);
    }
}

// Across brightness: the noise level function follows the lower convex hull
// of the bins' levels. Noise variance that stays constant or grows linearly
// with brightness is convex, and so is the variance after a gamma curve,
// which falls with brightness; texture adds bumps above it. A bin keeps its
// own level up to the hull times its sampling spread. Bins with few boxes
// stay out of the hull unless nothing else is there.
void acrossBrightness(const BinTable& tab, const double* n, float* nlf)
{
    std::vector<int> hull;
    for (int pass = 0; pass < 2 && hull.empty(); ++pass)
        for (int k = 0; k < VN_NLF_BINS; ++k) {
            if (!tab.has[k] || (pass == 0 && tab.boxes[k] < kHullBoxes)) continue;
            // Drop the last point while it lies on or above the segment from
            // the one before it to k.
            while (hull.size() >= 2) {
                const int i = hull[hull.size() - 2], j = hull.back();
                if ((n[j] - n[i]) * (double)(k - i) >= (n[k] - n[i]) * (double)(j - i)) hull.pop_back();
                else break;
            }
            hull.push_back(k);
        }

    std::vector<double> all;
    for (int k = 0; k < VN_NLF_BINS; ++k)
        if (tab.has[k]) all.push_back(n[k]);
    const double M = median(all);
    std::size_t s = 0;
    for (int k = 0; k < VN_NLF_BINS; ++k) {
        double env;
        if (k <= hull.front()) {
            env = n[hull.front()];
        } else if (k >= hull.back()) {
            env = n[hull.back()];
        } else {
            while (hull[s + 1] < k) ++s;
            const int i = hull[s], j = hull[s + 1];
            env = n[i] + (n[j] - n[i]) * (double)(k - i) / (double)(j - i);
        }
        const double v =
            tab.has[k] ? std::min(n[k], env * (1.0 + kHullSpread / std::sqrt((double)tab.taken[k]))) : env;
        nlf[k] = (float)std::min(std::max(v, 0.15 * M), 6.0 * M);
    }
}

// Luma texture is mostly absent from chroma, and luma noise follows the
// same brightness dependence as chroma noise in a multiple of it (equal for
// white noise, larger for noise shared by the colour channels, such as grain
// or a demosaiced sensor's). The multiple comes from the luma bins that
// agree best with chroma; no luma bin lies above it.
void boundByChroma(const BinTable& luma, const double* n, const float* hostProfile, float* nlf)
{
    const float* n1 = hostProfile + VN_PROF_G + VN_NLF_BINS;
    const float* n2 = n1 + VN_NLF_BINS;
    std::vector<double> rho;
    for (int k = 0; k < VN_NLF_BINS; ++k)
        if (luma.has[k] && luma.boxes[k] >= kHullBoxes) rho.push_back(n[k] / (0.5 * ((double)n1[k] + (double)n2[k])));
    if (rho.empty()) return;
    std::sort(rho.begin(), rho.end());
    const std::size_t m = std::min(rho.size(), kChromaBins);
    double alpha = 0.0;
    for (std::size_t i = 0; i < m; ++i) alpha += rho[i] / (double)m;
    for (int k = 0; k < VN_NLF_BINS; ++k)
        nlf[k] = (float)std::min((double)nlf[k], alpha * 0.5 * ((double)n1[k] + (double)n2[k]));
}

} // namespace

void predictLevelSpectrum(const double* T0, int level, double* out)
{
    Observations obs;
    for (int f = 1; f < 64; ++f)
        if (T0[f] > 0.0) obs.add(f, T0[f], 1.0 / (T0[f] * T0[f]));
    double R[kLagCount];
    if (!fitAutocorrelation(obs, R)) whiteNoise(R);
    if (level < 1) {
        spectrumOf(R, out);
        return;
    }
    spectrumAtLevel(R, level, out);
}

void fitRobustNoiseModel(const float* spectra, int boxCount, int levelCount, int levels, bool rgb,
                         float* hostProfile, RelativeSpectra& T)
{
    const Records rec{spectra, spectra && levelCount > 0 ? std::max(boxCount, 0) : 0, std::max(levelCount, 1)};
    levels = std::min(std::max(levels, 1), VN_MAX_LEVELS);
    BinTable tab[3];
    for (int c = 0; c < 3; ++c) binPowers(rec, c, tab[c]);

    // Chroma first: in opponent mode the luma level function is held near a
    // multiple of the chroma one.
    static const int kOrder[3] = {1, 2, 0};
    bool fitted[3] = {};
    for (int oi = 0; oi < 3; ++oi) {
        const int c = kOrder[oi];
        float* nlf = hostProfile + VN_PROF_G + VN_NLF_BINS * c;
        // Luma in opponent mode shares its shape with the chroma bins.
        std::vector<Row> rows;
        int own[VN_NLF_BINS];
        std::fill(own, own + VN_NLF_BINS, -1);
        for (int cc = 0; cc < 3; ++cc) {
            if (cc != c && (rgb || c != 0)) continue;
            for (int k = 0; k < VN_NLF_BINS; ++k) {
                if (!tab[cc].has[k]) continue;
                if (cc == c) own[k] = (int)rows.size();
                rows.push_back({tab[cc].E[k], tab[cc].band[k], std::sqrt((double)tab[cc].boxes[k]), 0.0});
            }
        }
        bool any = false;
        for (int k = 0; k < VN_NLF_BINS; ++k) any = any || own[k] >= 0;
        if (!any) {
            // No valid record: white noise of variance 1e-6.
            std::fill(nlf, nlf + VN_NLF_BINS, 1e-6f);
            double R[kLagCount];
            whiteNoise(R);
            spectrumOf(R, T[c][0]);
            for (int l = 1; l < levels; ++l) spectrumAtLevel(R, l, T[c][l]);
            continue;
        }
        double R[kLagCount], S[64], n[VN_NLF_BINS] = {};
        fitShapeAndLevels(rows, R, S);
        for (int k = 0; k < VN_NLF_BINS; ++k)
            if (own[k] >= 0) n[k] = rows[(std::size_t)own[k]].n / kLevelBias;
        acrossBrightness(tab[c], n, nlf);
        fitted[c] = true;
        if (c == 0 && !rgb && fitted[1] && fitted[2]) boundByChroma(tab[0], n, hostProfile, nlf);
        if (c == 0 && !rgb) {
            // The noise variance of luma grows at most in proportion to
            // brightness (photon noise, or less after a gamma curve), which
            // holds a textured bright bin near the darker ones.
            for (int k = 2; k < VN_NLF_BINS; ++k)
                for (int j = 1; j < k; ++j) nlf[k] = std::min(nlf[k], (float)((double)nlf[j] * k / j));
        }
        for (int f = 1; f < 64; ++f) T[c][0][f] = S[f];
        for (int l = 1; l < levels; ++l) spectrumAtLevel(R, l, T[c][l]);
    }
}
