// Noise sampling kernels: candidate window scoring (k_cand) and the per-box,
// per-level DCT power spectra (k_spec). References are computed here in
// double: the structure score as the residual of an explicit least-squares
// plane fit, the spectra with a direct DCT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "kernel_runner.h"

namespace {

// Builds small synthetic images, runs the two sampling kernels on them and compares their records
// with direct double-precision calculations. make_img turns a colour function into four planes, in
// RGB or opponent space; run_cand and run_spec fill in the kernel parameters and return the raw
// record buffers. cand_ref and spec_ref read the same stored float samples, so rounding in the
// input does not count as a kernel error. The remaining tests use inputs whose record entries can
// be worked out by hand.
struct Img {
    int w = 0, h = 0, pitch = 0, ps = 0;
    std::vector<float> v;
    Img(int w_, int h_, float fill = 0.0f)
        : w(w_), h(h_), pitch(w_ + 1), ps((w_ + 1) * h_ + 7), v((size_t)(4 * ((w_ + 1) * h_ + 7)), fill)
    {
    }
    float& at(int c, int x, int y) { return v[(size_t)(c * ps + y * pitch + x)]; }
    float at(int c, int x, int y) const { return v[(size_t)(c * ps + y * pitch + x)]; }
};

// Lengths of the axes (1, 1, 1), (1, 0, -1) and (1, -2, 1); dividing by them makes the opponent
// transform orthonormal.
const double kS2 = std::sqrt(2.0), kS3 = std::sqrt(3.0), kS6 = std::sqrt(6.0);

struct Rgb {
    double r, g, b;
};

// Fills planes 0..2 from an R, G, B function, in opponent space unless
// VNF_RGB; alpha 1.
Img make_img(int w, int h, int flags, const std::function<Rgb(int, int)>& fn)
{
    Img im(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Called exactly once per pixel, in row order. textured draws from a running
            // generator, so a second call for the same pixel would return another colour.
            Rgb p = fn(x, y);
            if (flags & VNF_RGB) {
                im.at(0, x, y) = (float)p.r;
                im.at(1, x, y) = (float)p.g;
                im.at(2, x, y) = (float)p.b;
            } else {
                im.at(0, x, y) = (float)((p.r + p.g + p.b) / kS3);
                im.at(1, x, y) = (float)((p.r - p.b) / kS2);
                im.at(2, x, y) = (float)((p.r - 2 * p.g + p.b) / kS6);
            }
            im.at(3, x, y) = 1.0f;
        }
    return im;
}

// The transform is orthonormal, so its inverse is its transpose: each channel takes its own
// coefficient from the three axes, and green has none from the second.
Rgb rgb_at(const Img& im, int x, int y, int flags)
{
    double a = im.at(0, x, y), b = im.at(1, x, y), c = im.at(2, x, y);
    if (flags & VNF_RGB) return {a, b, c};
    return {a / kS3 + b / kS2 + c / kS6, a / kS3 - 2 * c / kS6, a / kS3 - b / kS2 + c / kS6};
}

std::function<Rgb(int, int)> textured(std::uint64_t seed)
{
    // Copies of the returned function share this generator, so a copy continues the noise sequence
    // instead of restarting it.
    auto rng = std::make_shared<TestRng>(seed);
    return [rng](int x, int y) {
        double base = 0.45 + 0.2 * std::sin(0.35 * x) * std::cos(0.2 * y) + 0.004 * x;
        // Braced initialisers are evaluated left to right, which fixes the order of the draws as
        // red, green, blue.
        return Rgb{base + rng->uniform(-0.04f, 0.04f), base * 0.9 + rng->uniform(-0.04f, 0.04f),
                   base * 1.1 + rng->uniform(-0.04f, 0.04f)};
    };
}

// ------------------------------------------------------------------ k_cand

struct CandRef {
    // Both values are taken over the bins, not over the pixels; the score divides by the number of
    // bins, without a correction for the three fitted coefficients.
    double mean, score;
};

// 2x2 bins of (R+G+B)/3, then the least-squares plane z = m + a u + b v from
// its normal equations; the score is the mean squared residual.
CandRef cand_ref(const Img& im, int flags, int x0, int y0, int W)
{
    // An odd W loses its last row and column: W = 3 leaves one bin. The fit below needs at least
    // two bins per side, otherwise the slope columns are zero and the elimination divides by zero.
    int hb = W / 2;
    std::vector<double> z;
    for (int j = 0; j < hb; ++j)
        for (int i = 0; i < hb; ++i) {
            double s = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    Rgb p = rgb_at(im, x0 + 2 * i + dx, y0 + 2 * j + dy, flags);
                    // 12 is four pixels times three channels, so s ends up as the mean grey value
                    // of the bin.
                    s += (p.r + p.g + p.b) / 12;
                }
            z.push_back(s);
        }
    // Columns 0 to 2 hold the normal matrix and column 3 the right-hand side.
    double M[3][4] = {};
    for (int j = 0; j < hb; ++j)
        for (int i = 0; i < hb; ++i) {
            double row[3] = {1, (double)i, (double)j};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) M[r][c] += row[r] * row[c];
                M[r][3] += row[r] * z[j * hb + i];
            }
        }
    for (int p = 0; p < 3; ++p) // Gauss-Jordan, the matrix is positive definite
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            // The factor must be saved before the row update, because that update clears M[r][p]
            // at its first relevant column.
            double f = M[r][p] / M[p][p];
            for (int c = 0; c < 4; ++c) M[r][c] -= f * M[p][c];
        }
    // The pivots were not scaled to 1, so each right-hand side is divided by its diagonal entry
    // here.
    double coef[3] = {M[0][3] / M[0][0], M[1][3] / M[1][1], M[2][3] / M[2][2]};
    double mean = 0, res = 0;
    for (int j = 0; j < hb; ++j)
        for (int i = 0; i < hb; ++i) {
            double e = z[j * hb + i] - (coef[0] + coef[1] * i + coef[2] * j);
            res += e * e;
            mean += z[j * hb + i];
        }
    return {mean / (hb * hb), res / (hb * hb)};
}

// i0 carries the window size and i1 the distance between windows; f0 and f1 are the low and high
// clipping limits that ClippedFraction probes.
VNKP cand_kp(const Img& im, int flags, int W, int T)
{
    VNKP kp = zero_kp();
    kp.w = im.w;
    kp.h = im.h;
    kp.pitch = im.pitch;
    kp.ps = im.ps;
    kp.flags = flags;
    kp.i0 = W;
    kp.i1 = T;
    kp.f0 = 0.002f;
    kp.f1 = 0.998f;
    return kp;
}

// Window (gx, gy) starts at pixel (gx * T, gy * T) and its record at (gy * gw + gx) *
// VN_CAND_STRIDE. The fill of -1 makes a record the kernel did not write stand out. The caller
// must choose gw and gh so that the windows fit.
std::vector<float> run_cand(const Img& im, int flags, int W, int T, int gw, int gh)
{
    Img src = im;
    std::vector<float> out((size_t)gw * gh * VN_CAND_STRIDE, -1.0f);
    EXPECT_TRUE(cpu_run(VN_K_CAND, gw, gh, {&src.v, &out}, cand_kp(im, flags, W, T), false));
    return out;
}

// ------------------------------------------------------------------ k_spec

const double kPi = std::acos(-1.0);

// Orthonormal 8-point DCT-II: the factor is sqrt(1/8) for k = 0 and sqrt(2/8) = 0.5 otherwise.
// White noise therefore has the same expected power in all coefficients.
double basis(int k, int n) { return (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * n + 1) * k * kPi / 16); }

// Row index v is the vertical frequency and u the horizontal one, so out[0] is the block's DC
// term.
void dct_ref(const double* in, double* out)
{
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) s += in[8 * y + x] * basis(v, y) * basis(u, x);
            out[8 * v + u] = s;
        }
}

// win is the side of the square window, tx and ty its top-left pixel and step the distance between
// block positions.
struct SpecGeo {
    int win, tx, ty, step;
};

// Window of a box at a level: the centre through the half-sample rule, the
// size scaled, at least one block and at most the level, the corner kept
// inside the level.
SpecGeo spec_geo(double bx, double by, int i0, int level, int w, int h)
{
    // Box centres are given in level 0 pixels. At level 1, x = 21 becomes 21.5 / 2 - 0.5 = 10.25;
    // with i0 = 16 the window is 8 wide and starts at floor(10.25 - 4 + 0.5) = 6.
    double scale = std::ldexp(1.0, -level);
    double cx = (bx + 0.5) * scale - 0.5, cy = (by + 0.5) * scale - 0.5;
    // The level size is the final limit, so a level narrower than 8 pixels gives a window that
    // holds no block. spec_ref must not be called for such a window, since it divides by the
    // number of blocks.
    int win = std::min({std::max((int)(i0 * scale + 0.5), 8), w, h});
    int tx = std::clamp((int)std::floor(cx - 0.5 * win + 0.5), 0, w - win);
    int ty = std::clamp((int)std::floor(cy - 0.5 * win + 0.5), 0, h - win);
    return {win, tx, ty, win > 12 ? 2 : 1};
}

std::vector<double> spec_ref(const Img& im, int flags, const SpecGeo& g)
{
    std::vector<double> r(VN_SPEC_STRIDE, 0.0);
    int n = 0;
    // Blocks must lie wholly inside the window. A window of 13 with step 2 has offsets 0, 2 and 4
    // per axis, hence 9 blocks.
    for (int py = g.ty; py + 8 <= g.ty + g.win; py += g.step)
        for (int px = g.tx; px + 8 <= g.tx + g.win; px += g.step) {
            double in[3][64], X[3][64];
            for (int c = 0; c < 3; ++c) {
                for (int k = 0; k < 64; ++k) in[c][k] = im.at(c, px + k % 8, py + k / 8);
                dct_ref(in[c], X[c]);
            }
            // Starts at 1 to leave out DC, so entries 0, 64 and 128 stay zero and block brightness
            // does not enter the cross products.
            for (int f = 1; f < 64; ++f) {
                for (int c = 0; c < 3; ++c) r[64 * c + f] += X[c][f] * X[c][f];
                // Entries 192 to 194 are products between channel pairs, summed over the 63 AC
                // coefficients.
                r[192] += X[0][f] * X[1][f];
                r[193] += X[0][f] * X[2][f];
                r[194] += X[1][f] * X[2][f];
            }
            ++n;
        }
    // Powers and cross products become averages per block; the cross products remain sums over
    // frequency.
    for (int k = 0; k < 195; ++k) r[k] /= n;
    // The means cover the whole window, including pixels no block reaches: with a window of 13 the
    // last block ends at offset 11, yet offset 12 counts here.
    for (int y = g.ty; y < g.ty + g.win; ++y)
        for (int x = g.tx; x < g.tx + g.win; ++x)
            for (int c = 0; c < 3; ++c) r[195 + c] += im.at(c, x, y) / ((double)g.win * g.win);
    r[198] = n;
    // Entry 199 is (R + G + B) / 3 in both modes. Opponent plane 0 already holds the sum divided
    // by sqrt(3), so one more division by sqrt(3) is enough.
    r[199] = (flags & VNF_RGB) ? (r[195] + r[196] + r[197]) / 3 : r[195] / kS3;
    return r;
}

// Exactly representable in float, so untouched entries can be tested with ==.
const float kSentinel = -3.0f;

// Runs k_spec for one level over the given box centres into a buffer of
// boxes x levels records prefilled with the sentinel.
std::vector<float> run_spec(const Img& im, int flags, std::vector<float> centres, int i0, int level, int levels)
{
    // im is already the image of the requested level, not the full-size one. Centres are x, y
    // pairs, and the record of box b is number b * levels + level, so the levels of one box lie
    // next to each other.
    Img src = im;
    int boxes = (int)centres.size() / 2;
    std::vector<float> out((size_t)boxes * levels * VN_SPEC_STRIDE, kSentinel);
    VNKP kp = zero_kp();
    kp.w = im.w;
    kp.h = im.h;
    kp.pitch = im.pitch;
    kp.ps = im.ps;
    kp.level = level;
    kp.flags = flags;
    kp.i0 = i0;
    kp.i1 = boxes;
    kp.i3 = levels;
    EXPECT_TRUE(cpu_run(VN_K_SPEC, boxes, 1, {&src.v, &centres, &out}, kp, false));
    return out;
}

} // namespace

TEST(Cand, ScoresMatchTheLeastSquaresPlaneFit)
{
    struct Case {
        int flags, W, T;
    } cases[] = {{VNF_RGB, 8, 4}, {0, 12, 6}, {0, 16, 8}, {VNF_RGB | VNF_ALPHA, 10, 3}};
    for (const Case& k : cases) {
        Img im = make_img(41, 30, k.flags, textured(5 + k.W));
        // Counts the windows that fit completely: width 41 with W = 8 and T = 4 gives 33 / 4 + 1 =
        // 9.
        int gw = (im.w - k.W) / k.T + 1, gh = (im.h - k.W) / k.T + 1;
        std::vector<float> out = run_cand(im, k.flags, k.W, k.T, gw, gh);
        double maxScore = 0;
        for (int gy = 0; gy < gh; ++gy)
            for (int gx = 0; gx < gw; ++gx) {
                // A record holds mean, score, validity and clipped fraction, in this order.
                const float* rec = &out[(size_t)(gy * gw + gx) * VN_CAND_STRIDE];
                CandRef r = cand_ref(im, k.flags, gx * k.T, gy * k.T, k.W);
                EXPECT_NEAR(rec[0], r.mean, 1e-6) << "W " << k.W << " at " << gx << "," << gy;
                // The relative part scales with the score; the absolute part keeps the check
                // meaningful when the score is close to zero.
                EXPECT_NEAR(rec[1], r.score, 1e-6 + 1e-4 * r.score) << "W " << k.W << " at " << gx << "," << gy;
                EXPECT_EQ(rec[2], 1.0f);
                EXPECT_EQ(rec[3], 0.0f);
                maxScore = std::max(maxScore, r.score);
            }
        // Without real structure the score comparison would pass on near-zero values alone.
        EXPECT_GT(maxScore, 1e-4) << "the fixture must have structure";
    }
}

TEST(Cand, PlanesAndConstantsScoreZero)
{
    // The score is taken from the mean of the three channels, and a mean of planes is itself a
    // plane, so differing gradients per channel must score zero as well.
    struct Case {
        const char* name;
        int flags;
        std::function<Rgb(int, int)> fn;
    } cases[] = {
        {"constant, rgb", VNF_RGB, [](int, int) { return Rgb{0.4, 0.4, 0.4}; }},
        {"constant colour, opponent", 0, [](int, int) { return Rgb{0.7, 0.2, 0.45}; }},
        {"grey gradient, rgb", VNF_RGB,
         [](int x, int y) {
             double v = 0.2 + 0.01 * x + 0.005 * y;
             return Rgb{v, v, v};
         }},
        {"channel gradients, opponent", 0,
         [](int x, int y) { return Rgb{0.1 + 0.012 * x, 0.3 + 0.007 * y, 0.5 - 0.004 * x + 0.006 * y}; }},
    };
    for (const Case& k : cases) {
        Img im = make_img(40, 32, k.flags, k.fn);
        // 40 x 32 pixels with W = 16 and T = 8 give 4 x 3 windows, the 12 records checked below.
        std::vector<float> out = run_cand(im, k.flags, 16, 8, 4, 3);
        for (int i = 0; i < 12; ++i) {
            // A mean squared residual cannot be negative, so rounding must not push the score
            // below zero either.
            EXPECT_GE(out[i * 4 + 1], 0.0f) << k.name;
            EXPECT_LT(out[i * 4 + 1], 1e-6f) << k.name << " record " << i;
        }
    }
}

TEST(Cand, AnyAlphaBelowTheLimitInvalidatesTheWindow)
{
    // Alpha counts only when VNF_ALPHA is set: 0.998 then invalidates the window and 0.999 does
    // not, while without the flag even 0 is accepted.
    struct Case {
        int flags;
        float alpha;
        float valid;
    } cases[] = {{VNF_ALPHA, 0.998f, 0.0f}, {VNF_ALPHA, 0.999f, 1.0f}, {VNF_ALPHA, 0.0f, 0.0f},
                 {0, 0.0f, 1.0f}, {VNF_RGB, 0.0f, 1.0f}};
    for (const Case& k : cases) {
        Img im = make_img(16, 8, k.flags, [](int, int) { return Rgb{0.5, 0.5, 0.5}; });
        im.at(3, 6, 7) = k.alpha; // last pixel row and bin of window 0 only
        std::vector<float> out = run_cand(im, k.flags, 8, 8, 2, 1);
        // Entry 2 is the validity of window 0. Entry 6 is that of window 1, which starts at x = 8
        // and must not be affected.
        EXPECT_EQ(out[2], k.valid) << "flags " << k.flags << " alpha " << k.alpha;
        EXPECT_EQ(out[6], 1.0f);
    }
}

TEST(Cand, ClippedFraction)
{
    // Window of 8 x 8 pixels; each pixel with any channel at or beyond a
    // limit counts once.
    struct Case {
        const char* name;
        int flags;
        // The index is y * 8 + x, so 20 is pixel (4, 2) and 63 the last pixel of the window.
        std::vector<std::pair<int, Rgb>> pixels; // pixel index in the window, colour
        Rgb base;
        float want;
    } cases[] = {
        {"none", VNF_RGB, {}, {0.5, 0.5, 0.5}, 0.0f},
        {"all white", VNF_RGB, {}, {1, 1, 1}, 1.0f},
        {"all black", VNF_RGB, {}, {0, 0, 0}, 1.0f},
        {"all white, opponent", 0, {}, {1, 1, 1}, 1.0f},
        {"one pixel clipped in all channels", VNF_RGB, {{9, {1, 1, 1}}}, {0.5, 0.5, 0.5}, 1.0f / 64},
        {"red exactly at the low limit", VNF_RGB, {{20, {0.002f, 0.5, 0.5}}}, {0.5, 0.5, 0.5}, 1.0f / 64},
        {"red just above the low limit", VNF_RGB, {{20, {0.0021f, 0.5, 0.5}}}, {0.5, 0.5, 0.5}, 0.0f},
        {"green exactly at the high limit", VNF_RGB, {{63, {0.5, 0.998f, 0.5}}}, {0.5, 0.5, 0.5}, 1.0f / 64},
        {"two pixels", VNF_RGB, {{0, {0.5, 0.5, 1.2}}, {35, {-0.1, 0.5, 0.5}}}, {0.5, 0.5, 0.5}, 2.0f / 64},
    };
    for (const Case& k : cases) {
        Img im = make_img(8, 8, k.flags, [&](int x, int y) {
            for (const auto& p : k.pixels)
                if (p.first == y * 8 + x) return p.second;
            return k.base;
        });
        std::vector<float> out = run_cand(im, k.flags, 8, 4, 1, 1);
        // The wanted fractions are multiples of 1/64 and exact in float. A pixel with three
        // clipped channels must give 1/64, not 3/64.
        EXPECT_EQ(out[3], k.want) << k.name;
    }
}

TEST(Cand, WindowsTooSmallForAPlaneFit)
{
    // A window of one bin has no plane to fit: its score is its variance, 0.
    // A window without a bin measures nothing and is never valid.
    struct Case {
        int W;
        float want[4];
    } cases[] = {{3, {0.5f, 0.0f, 1.0f, 0.0f}}, {2, {0.5f, 0.0f, 1.0f, 0.0f}}, {1, {0, 0, 0, 0}}, {0, {0, 0, 0, 0}}};
    for (const Case& k : cases) {
        Img im = make_img(8, 8, VNF_RGB, [](int, int) { return Rgb{0.5, 0.5, 0.5}; });
        std::vector<float> out = run_cand(im, VNF_RGB, k.W, 2, 2, 1);
        // Two windows of four entries each; i % 4 compares both with the same expected record.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], k.want[i % 4]) << "W " << k.W << " entry " << i;
    }
}

TEST(Spec, WindowAndStepRules)
{
    // Window sizes 8 to 12 step by 1, larger ones by 2; a window of 8 gives
    // one position; levels below 8 pixels give an all-zero record. Two boxes,
    // three levels: only the two records of the launched level change.
    struct Case {
        // w and h are the size of the level itself. i0 = 24 at level 0 steps by 2 and has (24 - 8)
        // / 2 + 1 = 9 offsets per axis, 81 in all. At level 1 the window is 12, steps by 1 and has
        // 5 x 5 = 25; at level 2 it would be 6 and is raised to 8.
        int i0, level, w, h, positions;
    } cases[] = {{24, 0, 64, 64, 81}, {24, 1, 32, 32, 25}, {24, 2, 16, 16, 1}, {24, 2, 32, 32, 1},
                 {8, 0, 32, 32, 1},   {9, 0, 32, 32, 4},   {12, 0, 32, 32, 25}, {13, 0, 32, 32, 9},
                 {14, 0, 32, 32, 16}, {3, 0, 32, 32, 1},   {24, 0, 10, 20, 9},  {24, 0, 30, 8, 1},
                 {24, 1, 7, 32, 0},   {24, 0, 32, 5, 0}};
    for (const Case& k : cases) {
        Img im = make_img(k.w, k.h, 0, textured(3));
        // The second centre lies outside some of the smaller levels, where the window has to be
        // moved back inside.
        std::vector<float> centres = {0.0f, 0.0f, 30.0f, 17.0f};
        std::vector<float> out = run_spec(im, 0, centres, k.i0, k.level, 3);
        for (int rec = 0; rec < 6; ++rec) {
            const float* r = &out[(size_t)rec * VN_SPEC_STRIDE];
            // Records run level by level within a box, so rec % 3 is the level and rec / 3 the
            // box.
            bool launched = rec % 3 == k.level;
            if (!launched) {
                EXPECT_TRUE(std::all_of(r, r + VN_SPEC_STRIDE, [](float v) { return v == kSentinel; }))
                    << "record " << rec << " i0 " << k.i0 << " level " << k.level;
                continue;
            }
            EXPECT_EQ(r[198], (float)k.positions) << "i0 " << k.i0 << " level " << k.level << " " << k.w << "x" << k.h;
            if (k.positions == 0) {
                // With no block position the means and the brightness must be zero too, not just
                // the spectrum.
                EXPECT_TRUE(std::all_of(r, r + VN_SPEC_STRIDE, [](float v) { return v == 0.0f; }));
            }
        }
    }
}

TEST(Spec, MatchesDoubleReference)
{
    // Centre, clamped at the top-left and at the bottom-right, on two levels
    // and in both colour modes.
    const std::vector<float> centres = {21.0f, 17.0f, 1.0f, 0.0f, 39.0f, 35.0f};
    for (int flags : {0, VNF_RGB})
        for (int level : {0, 1}) {
            // Halving 40 x 36 gives 20 x 18 at level 1. There i0 = 16 shrinks to a window of 8
            // with one block, while level 0 averages 25 blocks at step 2.
            int w = 40 >> level, h = 36 >> level;
            Img im = make_img(w, h, flags, textured(17 + level));
            std::vector<float> out = run_spec(im, flags, centres, 16, level, 2);
            for (int b = 0; b < 3; ++b) {
                SpecGeo g = spec_geo(centres[2 * b], centres[2 * b + 1], 16, level, w, h);
                std::vector<double> r = spec_ref(im, flags, g);
                const float* rec = &out[(size_t)(b * 2 + level) * VN_SPEC_STRIDE];
                for (int k = 0; k < VN_SPEC_STRIDE; ++k) {
                    // The DC entries must be written as exact zeros; leaving them out would keep
                    // the sentinel.
                    if (k == 0 || k == 64 || k == 128) {
                        EXPECT_EQ(rec[k], 0.0f);
                        continue;
                    }
                    // The entries include powers, signed cross products, means and the block
                    // count, so the tolerance is mainly relative, with a tiny absolute part for
                    // values near zero.
                    EXPECT_NEAR(rec[k], r[k], 1e-9 + 1e-4 * std::fabs(r[k]))
                        << "flags " << flags << " level " << level << " box " << b << " entry " << k;
                }
            }
        }
}
