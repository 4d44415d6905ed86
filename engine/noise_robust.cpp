// The robust noise estimate.
//
// Texture only ever adds power to a box's spectrum, and it does so unevenly:
// where a photograph has no flat area, some frequency bands of some
// brightness ranges still hold little besides noise. The noise itself has
// one spectral shape S(f) over the whole frame and a level n(b) that depends
// on brightness only, so the level-0 powers E_k(f) of the boxes of brightness
// bin k follow E_k(f) >= n_k S(f), with near equality wherever a band is
// clean. The fit finds the product that the clean part of this table agrees
// on, then smooths the levels across brightness, where a bin that has no
// clean band at all is held near the line through the bins that have.
//
// Deeper pyramid levels are not measured (a box shrinks to one 8x8 block
// there, which spans 32 or more source pixels, and almost nothing is flat at
// that scale): the level-0 spectrum determines the noise's autocorrelation
// over a few pixels, and the 2x reductions of the pyramid are known linear
// filters, so the spectrum of every level follows from level 0.
#include "engine/noise_robust.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/host_kernels.h"
#include "engine/spectrum_records.h"

namespace {

using namespace spectrum;

// ---------------------------------------------------------------------------
// Level prediction
// ---------------------------------------------------------------------------

// Noise autocorrelation lags fitted from the level-0 spectrum: 0 .. kLag in
// each axis. The 63 AC powers of an 8x8 DCT cannot carry the DC-only
// component (a constant offset per block), so lags out to 7 would leave the
// fit singular; four lags cover noise correlated over a few pixels (film
// grain, demosaicing) and leave it well determined.
constexpr int kLag = 4;
constexpr int kLagCount = (kLag + 1) * (kLag + 1);

// W[u][d]: the weight of the even autocorrelation at lag d (both signs) in
// the power of 1-D DCT coefficient u of an 8-point block, sum over m of
// c_u(m) c_u(m - d), doubled for d > 0 to count lag -d. The power of 2-D
// coefficient (v, u) is then the sum over (dy, dx) of W[v][dy] W[u][dx]
// R(dx, dy) for noise whose autocorrelation R is even in each axis, and the
// DCT sees only that even part.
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

// Solves the n x n system A x = b in place by Gaussian elimination with
// partial pivoting; false when it is singular.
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

// The autocorrelation R(dx, dy), 0 <= dx, dy <= kLag (index dy * (kLag + 1) +
// dx), whose DCT powers fit T0 best in relative terms (least squares with
// each coefficient weighted by 1 / T0^2). A tiny ridge keeps the system
// regular for degenerate spectra. Returns false when no fit exists.
bool fitAutocorrelation(const double* T0, double* R)
{
    const DctLagWeights& L = lagWeights();
    std::vector<double> A((std::size_t)kLagCount * kLagCount, 0.0), b(kLagCount, 0.0);
    double row[kLagCount];
    for (int f = 1; f < 64; ++f) {
        if (!(T0[f] > 0.0)) continue;
        const int v = f / 8, u = f % 8;
        const double w = 1.0 / (T0[f] * T0[f]);
        for (int dy = 0; dy <= kLag; ++dy)
            for (int dx = 0; dx <= kLag; ++dx) row[dy * (kLag + 1) + dx] = L.W[u][dx] * L.W[v][dy];
        for (int i = 0; i < kLagCount; ++i) {
            b[i] += w * row[i] * T0[f];
            for (int j = 0; j < kLagCount; ++j) A[(std::size_t)i * kLagCount + j] += w * row[i] * row[j];
        }
    }
    double trace = 0.0;
    for (int i = 0; i < kLagCount; ++i) trace += A[(std::size_t)i * kLagCount + i];
    if (!(trace > 0.0)) return false;
    for (int i = 0; i < kLagCount; ++i) A[(std::size_t)i * kLagCount + i] += 1e-9 * trace / kLagCount;
    if (!solve(A, b, kLagCount)) return false;
    for (int i = 0; i < kLagCount; ++i) {
        if (!std::isfinite(b[i])) return false;
        R[i] = b[i];
    }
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

// The DCT spectrum of level `level` of noise with level-0 autocorrelation R.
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
        // A fitted autocorrelation may predict a slightly negative power for a
        // coefficient the noise hardly reaches; a power is never negative.
        out[f] = std::max(s, 0.0);
    }
}

} // namespace

void predictLevelSpectrum(const double* T0, int level, double* out)
{
    double R[kLagCount];
    if (level < 1 || !fitAutocorrelation(T0, R)) {
        // Without a fit, white noise: a reduction keeps (20 / 64)^2 of it.
        for (int f = 0; f < 64; ++f) out[f] = f ? T0[f] * std::pow(400.0 / 4096.0, level) : 0.0;
        return;
    }
    spectrumAtLevel(R, level, out);
}

// ---------------------------------------------------------------------------
// Level-0 fit
// ---------------------------------------------------------------------------

namespace {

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

// q-quantile (0..1) with linear interpolation; v is reordered.
double quantile(std::vector<double>& v, double q)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double p = q * (double)(v.size() - 1);
    const std::size_t i = (std::size_t)p;
    if (i + 1 >= v.size()) return v.back();
    return v[i] + (v[i + 1] - v[i]) * (p - (double)i);
}

double mean(const std::vector<double>& v)
{
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / (double)v.size();
}

double envParam(const char* name, double def)
{
    const char* e = std::getenv(name);
    return e ? std::atof(e) : def;
}

struct Tuning {
    double qBins = envParam("VNR_QB", 0.25);
    double qBands = envParam("VNR_QF", 0.25);
    double selectShare = envParam("VNR_SEL", 0.34);
    double lineTolerance = envParam("VNR_TOL", 1.15);
    double cleanTolerance = envParam("VNR_CTOL", 1.3);
    int iterations = (int)envParam("VNR_IT", 6);
    int mode = (int)envParam("VNR_MODE", 0);
    int algorithm = (int)envParam("VNR_ALG", 2);
    int shapeLag = (int)envParam("VNR_SL", 2);
    int share = (int)envParam("VNR_SHARE", 1);
    int useMean = (int)envParam("VNR_MEAN", 0);
    double lineAsym = envParam("VNR_LASYM", 0.1);
    int hullBoxes = (int)envParam("VNR_HB", 3);
    int monotone = (int)envParam("VNR_MONO", 1);
    int calibrate = (int)envParam("VNR_CAL", 1);
    double calibrateQ = envParam("VNR_CALQ", 0.75);
    double calibrateMin = envParam("VNR_CALMIN", 0.85);
    double calibrateK = envParam("VNR_CALK", 0.92);
    int levelMode = (int)envParam("VNR_LM", 1);
    int chromaBound = (int)envParam("VNR_CHB", 1);
    double chromaTolerance = envParam("VNR_CHT", 1.15);
    int poisson = (int)envParam("VNR_POIS", 1);
    int shapeFrom = (int)envParam("VNR_SLF", 1);
    int selectMin = (int)envParam("VNR_SMIN", 1);
    double tolZ = envParam("VNR_TZ", 0.0);
    double deep1 = envParam("VNR_DEEP1", 1.0);
    double deep2 = envParam("VNR_DEEP2", 1.0);
    double asym = envParam("VNR_ASYM", 0.05);
    double levelBand = envParam("VNR_LB", 1.35);
};

struct BinTable {
    bool has[VN_NLF_BINS] = {};
    int boxes[VN_NLF_BINS] = {};
    int taken[VN_NLF_BINS] = {};
    double E[VN_NLF_BINS][64] = {};     // per coefficient
    double band[VN_NLF_BINS][kBands] = {}; // per band (mean power)
    double all[VN_NLF_BINS][64] = {};   // per coefficient, mean over every box of the bin
};

// Per brightness bin, the powers of the bins' boxes that are least textured
// outside the band being estimated: ranking the boxes by the power of the
// other bands keeps the noise of the band itself out of the selection.
void binPowers(const Records& rec, int c, const Tuning& t, BinTable& tab)
{
    std::vector<const float*> bins[VN_NLF_BINS];
    for (int box = 0; box < rec.boxes; ++box) {
        const float* r = rec.at(box, 0);
        if (!recordValid(r)) continue;
        const long k = std::lround(recordBrightness(r) * 15.0f);
        bins[std::min(k, 15L)].push_back(r);
    }
    const BandTable& bt = bands();
    for (int k = 0; k < VN_NLF_BINS; ++k) {
        const std::vector<const float*>& v = bins[k];
        if (v.empty()) continue;
        tab.has[k] = true;
        tab.boxes[k] = (int)v.size();
        // Band powers of every box.
        std::vector<double> bp(v.size() * kBands, 0.0), total(v.size(), 0.0);
        for (std::size_t i = 0; i < v.size(); ++i) {
            for (int f = 1; f < 64; ++f) bp[i * kBands + bandOf(f)] += v[i][64 * c + f];
            for (int b = 0; b < kBands; ++b) total[i] += bp[i * kBands + b];
        }
        for (const float* r : v)
            for (int f = 1; f < 64; ++f) tab.all[k][f] += r[64 * c + f] / (double)v.size();
        const std::size_t take = std::min(v.size(), std::max<std::size_t>((std::size_t)t.selectMin,
                                                                         (std::size_t)std::ceil(t.selectShare * (double)v.size())));
        tab.taken[k] = (int)take;
        std::vector<std::size_t> order(v.size());
        for (int b = 0; b < kBands; ++b) {
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                return total[x] - bp[x * kBands + b] < total[y] - bp[y * kBands + b];
            });
            std::vector<double> vals;
            for (std::size_t i = 0; i < take; ++i) vals.push_back(bp[order[i] * kBands + b] / bt.count[b]);
            tab.band[k][b] = t.useMean ? mean(vals) : median(vals);
            for (int f = 1; f < 64; ++f) {
                if (bandOf(f) != b) continue;
                vals.clear();
                for (std::size_t i = 0; i < take; ++i) vals.push_back(v[order[i]][64 * c + f]);
                tab.E[k][f] = t.useMean ? mean(vals) : median(vals);
            }
        }
    }
}

// Across brightness: a weighted line through the bins, refitted without
// the bins that lie well above it; a bin keeps its own level up to the line
// times the tolerance.
// Weighted least-squares line y = a + slope x through the points with
// positive weight.
bool fitLine(const double* x, const double* y, const double* w, int n, double& a, double& slope)
{
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        if (!(w[i] > 0.0)) continue;
        sw += w[i];
        sx += w[i] * x[i];
        sy += w[i] * y[i];
        sxx += w[i] * x[i] * x[i];
        sxy += w[i] * x[i] * y[i];
    }
    if (!(sw > 0.0)) return false;
    const double den = sw * sxx - sx * sx;
    slope = den > 1e-9 * sw * sw ? (sw * sxy - sx * sy) / den : 0.0;
    a = (sy - slope * sx) / sw;
    return true;
}

// Across brightness: the levels of textured bins lie above the noise, so
// the noise level function follows the lower convex hull of the bins'
// levels (noise variance that grows linearly with brightness, or stays
// constant, is convex; texture only adds bumps above it). A bin keeps its
// own level up to the hull times the tolerance. Bins with too few boxes for
// a steady level stay out of the hull unless nothing else is there.
void acrossBrightness(const BinTable& tab, const double* n, const Tuning& t, float* nlf)
{
    std::vector<int> pts;
    for (int pass = 0; pass < 2 && pts.empty(); ++pass)
        for (int k = 0; k < VN_NLF_BINS; ++k)
            if (tab.has[k] && (pass == 1 || tab.boxes[k] >= t.hullBoxes)) pts.push_back(k);
    std::vector<int> hull;
    for (int k : pts) {
        // Pop while the last point lies on or above the segment from the one
        // before it to k.
        while (hull.size() >= 2) {
            const int i = hull[hull.size() - 2], j = hull.back();
            if ((n[j] - n[i]) * (double)(k - i) >= (n[k] - n[i]) * (double)(j - i)) hull.pop_back();
            else break;
        }
        hull.push_back(k);
    }
    if (t.monotone) {
        // Noise that does not fall with brightness: the hull from its lowest
        // point on, flat before it.
        std::size_t low = 0;
        for (std::size_t i = 1; i < hull.size(); ++i)
            if (n[hull[i]] < n[hull[low]]) low = i;
        hull.erase(hull.begin(), hull.begin() + (std::ptrdiff_t)low);
    }
    double env[VN_NLF_BINS];
    for (int k = 0; k < VN_NLF_BINS; ++k) {
        if (k <= hull.front()) env[k] = n[hull.front()];
        else if (k >= hull.back()) env[k] = n[hull.back()];
        else {
            std::size_t s = 0;
            while (hull[s + 1] < k) ++s;
            const int i = hull[s], j = hull[s + 1];
            env[k] = n[i] + (n[j] - n[i]) * (double)(k - i) / (double)(j - i);
        }
    }
    std::vector<double> all;
    for (int k = 0; k < VN_NLF_BINS; ++k)
        if (tab.has[k]) all.push_back(n[k]);
    const double M = median(all);
    for (int k = 0; k < VN_NLF_BINS; ++k) {
        const double tol = t.tolZ > 0.0 && tab.has[k] ? 1.0 + t.tolZ / std::sqrt((double)std::max(tab.taken[k], 1))
                                                      : t.lineTolerance;
        double v = tab.has[k] ? std::min(n[k], tol * env[k]) : env[k];
        if (t.mode == 1) v = tab.has[k] ? n[k] : env[k];
        nlf[k] = (float)std::min(std::max(v, 0.15 * M), 6.0 * M);
    }
}

// The noise level function (16 bins) and the level-0 relative spectrum of
// channel c.
void fitLevel0(const Records& rec, int c, const Tuning& t, float* nlf, double* T0)
{
    BinTable tab;
    binPowers(rec, c, t, tab);
    const BandTable& bt = bands();
    int used = 0;
    double n[VN_NLF_BINS] = {};
    for (int k = 0; k < VN_NLF_BINS; ++k) {
        if (!tab.has[k]) continue;
        double s = 0.0;
        for (int b = 0; b < kBands; ++b) s += tab.band[k][b] * bt.count[b];
        n[k] = s / kAC;
        if (n[k] > 0.0) ++used;
        else tab.has[k] = false;
    }
    if (used == 0) {
        for (int k = 0; k < VN_NLF_BINS; ++k) nlf[k] = 1e-6f;
        for (int f = 1; f < 64; ++f) T0[f] = 1.0;
        return;
    }

    // Rank-1 fit E_k(B) ~ n_k S(B): low quantiles, so that the clean entries
    // of the table decide and textured ones (always above) do not.
    double S[kBands];
    std::vector<double> x;
    for (int it = 0; it < t.iterations; ++it) {
        for (int b = 0; b < kBands; ++b) {
            x.clear();
            for (int k = 0; k < VN_NLF_BINS; ++k)
                if (tab.has[k]) x.push_back(tab.band[k][b] / n[k]);
            S[b] = std::max(quantile(x, t.qBins), 1e-30);
        }
        for (int k = 0; k < VN_NLF_BINS; ++k) {
            if (!tab.has[k]) continue;
            x.clear();
            for (int b = 0; b < kBands; ++b)
                for (int r = 0; r < bt.count[b]; ++r) x.push_back(tab.band[k][b] / S[b]);
            n[k] = std::max(quantile(x, t.qBands), 1e-30);
        }
    }

    // The low quantiles sit below the noise by its sampling spread. The
    // entries close to the product are the clean ones; medians over them
    // give the unbiased levels and shape.
    bool clean[VN_NLF_BINS][kBands];
    for (int it = 0; it < 2; ++it) {
        for (int k = 0; k < VN_NLF_BINS; ++k)
            for (int b = 0; b < kBands; ++b)
                clean[k][b] = tab.has[k] && tab.band[k][b] <= t.cleanTolerance * n[k] * S[b];
        for (int k = 0; k < VN_NLF_BINS; ++k) {
            if (!tab.has[k]) continue;
            x.clear();
            for (int b = 0; b < kBands; ++b)
                if (clean[k][b])
                    for (int r = 0; r < bt.count[b]; ++r) x.push_back(tab.band[k][b] / S[b]);
            if (!x.empty()) n[k] = std::max(median(x), 1e-30);
        }
        for (int b = 0; b < kBands; ++b) {
            x.clear();
            for (int k = 0; k < VN_NLF_BINS; ++k)
                if (clean[k][b]) x.push_back(tab.band[k][b] / n[k]);
            if (!x.empty()) S[b] = std::max(median(x), 1e-30);
        }
    }

    // Per-coefficient shape over the clean bins of each band, mean 1.
    double sum = 0.0;
    for (int f = 1; f < 64; ++f) {
        x.clear();
        for (int k = 0; k < VN_NLF_BINS; ++k)
            if (clean[k][bandOf(f)]) x.push_back(tab.E[k][f] / n[k]);
        T0[f] = x.empty() ? S[bandOf(f)] : std::max(median(x), 0.0);
        sum += T0[f];
    }
    if (!(sum > 0.0)) sum = kAC;
    for (int f = 1; f < 64; ++f) T0[f] *= kAC / sum;
    for (int k = 0; k < VN_NLF_BINS; ++k) n[k] *= sum / kAC;

    acrossBrightness(tab, n, t, nlf);
}

// ---- v2: shape from a short-range autocorrelation, fitted to the lower
// envelope of all bins at once.

// Spectrum of autocorrelation R over lags 0..lag (index dy * (lag + 1) + dx).
void shapeOf(const double* R, int lag, double* S)
{
    const DctLagWeights& L = lagWeights();
    for (int f = 1; f < 64; ++f) {
        const int v = f / 8, u = f % 8;
        double s = 0.0;
        for (int dy = 0; dy <= lag; ++dy)
            for (int dx = 0; dx <= lag; ++dx) s += L.W[u][dx] * L.W[v][dy] * R[dy * (lag + 1) + dx];
        S[f] = s;
    }
    S[0] = 0.0;
}

// Weighted least squares of y ~ shape(R)[f] over the given points.
bool fitShape(const std::vector<int>& fs, const std::vector<double>& ys, const std::vector<double>& ws, int lag,
              double* R)
{
    const DctLagWeights& L = lagWeights();
    const int n = (lag + 1) * (lag + 1);
    std::vector<double> A((std::size_t)n * n, 0.0), b(n, 0.0), row(n);
    for (std::size_t i = 0; i < fs.size(); ++i) {
        const int v = fs[i] / 8, u = fs[i] % 8;
        for (int dy = 0; dy <= lag; ++dy)
            for (int dx = 0; dx <= lag; ++dx) row[dy * (lag + 1) + dx] = L.W[u][dx] * L.W[v][dy];
        for (int a = 0; a < n; ++a) {
            b[a] += ws[i] * row[a] * ys[i];
            for (int c = 0; c < n; ++c) A[(std::size_t)a * n + c] += ws[i] * row[a] * row[c];
        }
    }
    double trace = 0.0;
    for (int a = 0; a < n; ++a) trace += A[(std::size_t)a * n + a];
    if (!(trace > 0.0)) return false;
    for (int a = 0; a < n; ++a) A[(std::size_t)a * n + a] += 1e-9 * trace / n;
    if (!solve(A, b, n)) return false;
    for (int a = 0; a < n; ++a) R[a] = b[a];
    return true;
}

// The level of a bin from its ratios to the shape: a low quantile, then the
// median of the ratios within a factor of it, a few times.
double lowerLevel(std::vector<double> r, double q, double band)
{
    double m = quantile(r, q);
    for (int it = 0; it < 4; ++it) {
        std::vector<double> in;
        for (double x : r)
            if (x >= m / band && x <= m * band) in.push_back(x);
        if (in.empty()) break;
        m = median(in);
    }
    return m;
}

// One row of the lower-envelope table: the powers of one brightness bin of
// one channel, the bin's weight, and its fitted level.
struct Row {
    const double* E;
    const double* band;
    double weight;
    double n;
};

// The ratios of a row's powers to the shape whose level is sought: per
// coefficient, or per band (each band's ratio once per coefficient in it),
// which pools the sampling spread of the coefficients of a band.
void rowRatios(const Row& row, const double* S, const Tuning& t, std::vector<double>& r)
{
    r.clear();
    if (t.levelMode == 1) {
        const BandTable& bt = bands();
        double sb[kBands] = {};
        for (int f = 1; f < 64; ++f) sb[bandOf(f)] += S[f];
        for (int b = 0; b < kBands; ++b)
            for (int i = 0; i < bt.count[b]; ++i) r.push_back(row.band[b] * bt.count[b] / sb[b]);
        return;
    }
    for (int f = 1; f < 64; ++f) r.push_back(row.E[f] / S[f]);
}

// Fits the shared shape S (mean 1) and every row's level n so that the rows
// lie on or above n S, with the clean entries on it.
void fitShapeAndLevels(std::vector<Row>& rows, const Tuning& t, double* S)
{
    const int lag = t.shapeLag;
    const int nR = (lag + 1) * (lag + 1);
    std::vector<double> R(nR, 0.0);
    R[0] = 1.0;
    shapeOf(R.data(), lag, S);
    std::vector<double> r;
    for (Row& row : rows) {
        rowRatios(row, S, t, r);
        row.n = std::max(lowerLevel(r, t.qBands, t.levelBand), 1e-30);
    }
    std::vector<int> fs;
    std::vector<double> ys, ws;
    for (int it = 0; it < t.iterations; ++it) {
        // Asymmetric least squares: points below the model weigh fully,
        // points above (texture) hardly, so the model settles on the lower
        // envelope; the last rounds weigh symmetrically over the points near
        // the model, which removes the envelope's own bias.
        const bool symmetric = it >= t.iterations - 2;
        for (int pass = 0; pass < 6; ++pass) {
            fs.clear();
            ys.clear();
            ws.clear();
            for (const Row& row : rows) {
                for (int f = 1; f < 64; ++f) {
                    if (f / 8 + f % 8 < t.shapeFrom) continue;
                    const double y = row.E[f] / row.n;
                    const double m = std::max(S[f], 1e-6);
                    double w;
                    if (symmetric) w = (y <= m * t.cleanTolerance && y >= m / t.cleanTolerance) ? 1.0 : 0.0;
                    else w = y <= m ? 1.0 : t.asym;
                    if (w <= 0.0) continue;
                    fs.push_back(f);
                    ys.push_back(y);
                    ws.push_back(row.weight * w / (m * m));
                }
            }
            if (fs.size() < (std::size_t)nR || !fitShape(fs, ys, ws, lag, R.data())) break;
            shapeOf(R.data(), lag, S);
            double mean = 0.0;
            for (int f = 1; f < 64; ++f) mean += S[f];
            mean /= kAC;
            if (!(mean > 0.0)) break;
            for (int f = 1; f < 64; ++f) S[f] = std::max(S[f] / mean, 1e-3);
            for (int a = 0; a < nR; ++a) R[a] /= mean;
        }
        for (Row& row : rows) {
            rowRatios(row, S, t, r);
            row.n = std::max(lowerLevel(r, t.qBands, symmetric ? t.cleanTolerance : t.levelBand),
                             1e-30);
        }
    }
}

void fitAllChannelsV2(const Records& rec, const Tuning& t, bool rgb, float* hostProfile, RelativeSpectra& T)
{
    BinTable tab[3];
    for (int c = 0; c < 3; ++c) binPowers(rec, c, t, tab[c]);
    double n[3][VN_NLF_BINS] = {};
    BinTable used[3];
    bool fitted[3] = {};
    for (int c = 0; c < 3; ++c) {
        std::vector<Row> rows;
        std::vector<int> own; // row index of bin k of channel c, or -1
        own.assign(VN_NLF_BINS, -1);
        for (int cc = 0; cc < 3; ++cc) {
            const bool share = cc == c || (t.share == 1 && !rgb && c == 0) || (t.share == 2);
            if (!share) continue;
            for (int k = 0; k < VN_NLF_BINS; ++k) {
                if (!tab[cc].has[k]) continue;
                bool positive = true;
                for (int f = 1; f < 64; ++f) positive = positive && tab[cc].E[k][f] >= 0.0;
                double sum = 0.0;
                for (int f = 1; f < 64; ++f) sum += tab[cc].E[k][f];
                if (!positive || !(sum > 0.0)) continue;
                if (cc == c) own[k] = (int)rows.size();
                rows.push_back({tab[cc].E[k], tab[cc].band[k], std::sqrt((double)tab[cc].boxes[k]), 0.0});
            }
        }
        used[c] = tab[c];
        for (int k = 0; k < VN_NLF_BINS; ++k) used[c].has[k] = own[k] >= 0;
        for (int k = 0; k < VN_NLF_BINS; ++k) fitted[c] = fitted[c] || own[k] >= 0;
        if (!fitted[c]) {
            for (int f = 1; f < 64; ++f) T[c][0][f] = 1.0;
            continue;
        }
        double S[64];
        fitShapeAndLevels(rows, t, S);
        for (int k = 0; k < VN_NLF_BINS; ++k)
            if (own[k] >= 0) n[c][k] = rows[(std::size_t)own[k]].n;
        for (int f = 1; f < 64; ++f) T[c][0][f] = S[f];
    }

    // The selection and the low quantiles leave even a clean bin's level a
    // little below its noise. The cleanest bins (where the level of all
    // boxes agrees best with the selected ones) measure that shortfall.
    if (std::getenv("VNR_DEBUG2")) {
        for (int c = 0; c < 3; ++c) {
            std::fprintf(stderr, "D c%d", c);
            for (int k = 0; k < VN_NLF_BINS; ++k) {
                if (!used[c].has[k]) { std::fprintf(stderr, " -"); continue; }
                double m = 0.0;
                for (int f = 1; f < 64; ++f) m += tab[c].all[k][f] / T[c][0][f];
                m /= kAC;
                std::fprintf(stderr, " %d:%d:%.4g:%.3f", k, used[c].boxes[k], n[c][k] / t.calibrateK, m / n[c][k] * t.calibrateK);
            }
            std::fprintf(stderr, "\n");
        }
    }
    if (t.calibrate == 2) {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < VN_NLF_BINS; ++k) n[c][k] /= t.calibrateK;
    } else if (t.calibrate) {
        std::vector<double> rho;
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < VN_NLF_BINS; ++k) {
                if (!used[c].has[k]) continue;
                double m = 0.0;
                for (int f = 1; f < 64; ++f) m += tab[c].all[k][f] / T[c][0][f];
                m /= kAC;
                if (m > 0.0) rho.push_back(n[c][k] / m);
            }
        if (!rho.empty()) {
            const double beta = std::min(std::max(quantile(rho, t.calibrateQ), t.calibrateMin), 1.0);
            if (std::getenv("VNR_DEBUG")) std::fprintf(stderr, "beta %.3f\n", beta);
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < VN_NLF_BINS; ++k) n[c][k] /= beta;
        }
    }

    // Chroma first: in opponent mode the luma level function is held below
    // the chroma one (scaled), texture being mostly luma.
    static const int kOrder[3] = {1, 2, 0};
    for (int oi = 0; oi < 3; ++oi) {
        const int c = kOrder[oi];
        float* nlf = hostProfile + VN_PROF_G + VN_NLF_BINS * c;
        if (!fitted[c]) {
            for (int k = 0; k < VN_NLF_BINS; ++k) nlf[k] = 1e-6f;
            continue;
        }
        acrossBrightness(used[c], n[c], t, nlf);
        if (c == 0 && !rgb && t.chromaBound && fitted[1] && fitted[2]) {
            const float* n1 = hostProfile + VN_PROF_G + VN_NLF_BINS;
            const float* n2 = n1 + VN_NLF_BINS;
            std::vector<double> rho;
            for (int k = 0; k < VN_NLF_BINS; ++k)
                if (used[0].has[k] && used[0].boxes[k] >= t.hullBoxes && used[1].has[k] && used[2].has[k])
                    rho.push_back(n[0][k] / (0.5 * ((double)n1[k] + (double)n2[k])));
            if (!rho.empty()) {
                const double alpha = lowerLevel(rho, t.qBands, t.cleanTolerance);
                if (std::getenv("VNR_DEBUG")) std::fprintf(stderr, "alpha %.3f\n", alpha);
                for (int k = 0; k < VN_NLF_BINS; ++k)
                    nlf[k] = (float)std::min((double)nlf[k], t.chromaTolerance * alpha * 0.5 * ((double)n1[k] + (double)n2[k]));
            }
        }
        if (c == 0 && !rgb && t.poisson) {
            // Noise variance grows at most in proportion to brightness.
            for (int k = 2; k < VN_NLF_BINS; ++k)
                for (int j = 1; j < k; ++j) nlf[k] = (float)std::min((double)nlf[k], (double)nlf[j] * k / j);
        }
        if (std::getenv("VNR_DEBUG")) {
            std::fprintf(stderr, "c%d n:", c);
            for (int k = 0; k < VN_NLF_BINS; ++k) std::fprintf(stderr, " %6.2f", used[c].has[k] ? n[c][k] * 1e4 : -1.0);
            std::fprintf(stderr, "\n   nlf:");
            for (int k = 0; k < VN_NLF_BINS; ++k) std::fprintf(stderr, " %6.2f", nlf[k] * 1e4);
            std::fprintf(stderr, "\n   box:");
            for (int k = 0; k < VN_NLF_BINS; ++k) std::fprintf(stderr, " %6d", used[c].boxes[k]);
            std::fprintf(stderr, "\n");
        }
    }
}

} // namespace

void fitRobustNoiseModel(const float* spectra, int boxCount, int levelCount, int levels, bool rgb,
                         float* hostProfile, RelativeSpectra& T)
{
    const Records rec{spectra, spectra && levelCount > 0 ? std::max(boxCount, 0) : 0, std::max(levelCount, 1)};
    const Tuning t;
    levels = std::min(std::max(levels, 1), VN_MAX_LEVELS);
    if (t.algorithm == 2) fitAllChannelsV2(rec, t, rgb, hostProfile, T);
    for (int c = 0; c < 3; ++c) {
        float* g = hostProfile + VN_PROF_G + VN_NLF_BINS * c;
        if (t.algorithm != 2) fitLevel0(rec, c, t, g, T[c][0]);
        T[c][0][0] = 0.0;
        for (int l = 1; l < levels; ++l) {
            predictLevelSpectrum(T[c][0], l, T[c][l]);
            const double k = l == 1 ? t.deep1 : t.deep2;
            for (int f = 1; f < 64; ++f) T[c][l][f] *= k;
        }
    }
}
