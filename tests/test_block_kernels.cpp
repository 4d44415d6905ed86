// Block denoising kernels: hard thresholding (k_blk1), the Wiener stage with
// Clean Solid Areas (k_blk2) and the aggregation (k_gather). The reference
// model here works in double with a direct DCT; targeted cases pin the
// decisions that a tolerance cannot see (a coefficient exactly at the
// threshold, exact zeros with kappa2 = 0, which plane gives the brightness,
// which samples give rho), and the gather is checked for bit-identical
// results however the block rows are split into bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/host_kernels.h"
#include "kernel_runner.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Img {
    int w = 0, h = 0, planes = 0, pitch = 0, ps = 0;
    std::vector<float> v;
    Img(int w_, int h_, int planes_, float fill = 0.0f)
        : w(w_), h(h_), planes(planes_), pitch(w_ + 2), ps((w_ + 2) * h_ + 3),
          v((size_t)(planes_ * ((w_ + 2) * h_ + 3)), fill)
    {
    }
    float& at(int c, int x, int y) { return v[(size_t)(c * ps + y * pitch + x)]; }
    float at(int c, int x, int y) const { return v[(size_t)(c * ps + y * pitch + x)]; }
};

// A smooth signal around 0.5 plus noise of about the profile's level.
Img noisy_img(int w, int h, std::uint64_t seed, float noise = 0.05f)
{
    Img im(w, h, 4, kNaN);
    TestRng rng(seed);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                im.at(c, x, y) = 0.5f + 0.3f * std::sin(0.4f * x + c) * std::cos(0.3f * y) +
                                 rng.uniform(-noise, noise);
    return im;
}

void fill_plane(Img& im, int c, float lo, float hi, std::uint64_t seed)
{
    TestRng rng(seed);
    for (int y = 0; y < im.h; ++y)
        for (int x = 0; x < im.w; ++x) im.at(c, x, y) = rng.uniform(lo, hi);
}

const float kWindow[8] = {0.35f, 0.6f, 0.85f, 1.0f, 1.0f, 0.85f, 0.6f, 0.35f};

// Noise variances of about 1e-3 per coefficient; the NLF either flat at 1 or
// a ramp over brightness that makes the brightness matter.
std::vector<float> make_prof(std::uint64_t seed, bool rampG)
{
    std::vector<float> p(VN_PROF_SIZE, 0.0f);
    TestRng rng(seed);
    for (int i = 0; i < 3 * VN_MAX_LEVELS * 64; ++i) p[VN_PROF_A + i] = rng.uniform(0.2f, 1.0f) * 1e-3f;
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 16; ++b) p[VN_PROF_G + 16 * c + b] = rampG ? 0.5f + 0.1f * b + 0.05f * c : 1.0f;
    for (int i = 0; i < 8; ++i) p[VN_PROF_K + i] = kWindow[i];
    return p;
}

float& prof_a(std::vector<float>& p, int c, int level, int f)
{
    return p[VN_PROF_A + (c * VN_MAX_LEVELS + level) * 64 + f];
}

int mirror_ref(int i, int n)
{
    if (n == 1) return 0;
    int m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

const double kPi = std::acos(-1.0);

double basis(int k, int n) { return (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * n + 1) * k * kPi / 16); }

void dct_ref(const double* in, double* out)
{
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0.0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) s += in[8 * y + x] * basis(v, y) * basis(u, x);
            out[8 * v + u] = s;
        }
}

void idct_ref(const double* in, double* out)
{
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0.0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) s += in[8 * v + u] * basis(v, y) * basis(u, x);
            out[8 * y + x] = s;
        }
}

double nlf_ref(const std::vector<float>& prof, int c, double b)
{
    if (!(b >= 0)) b = 0;
    double t = std::min(b, 1.0) * 15;
    int i = std::min((int)std::floor(t), 14);
    const float* g = &prof[VN_PROF_G + 16 * c];
    return g[i] + (g[i + 1] - g[i]) * (t - i);
}

// Block grid and band of one stage launch.
struct Geo {
    const char* name;
    int w, h, stride, ox, oy, by0, nbx, nby, chmask, flags, level;
};

struct Strength {
    float kappa2, tex, csa;
};

VNKP block_kp(const Geo& g, const Img& img, Strength s)
{
    VNKP kp = zero_kp();
    kp.w = img.w;
    kp.h = img.h;
    kp.pitch = img.pitch;
    kp.ps = img.ps;
    kp.stride = g.stride;
    kp.ox = g.ox;
    kp.oy = g.oy;
    kp.by0 = g.by0;
    kp.nbx = g.nbx;
    kp.nby = g.nby;
    kp.chmask = g.chmask;
    kp.flags = g.flags;
    kp.level = g.level;
    kp.kappa2 = s.kappa2;
    kp.tex = s.tex;
    kp.csa = s.csa;
    return kp;
}

struct BandOut {
    std::vector<float> bout, wout;
};

const float kSentinel = -777.0f;

// Runs k_blk1 (pilot null) or k_blk2 over the band of g.
BandOut run_stage(const Geo& g, const Img& img, const Img* pilot, const std::vector<float>& prof, Strength s)
{
    BandOut o{std::vector<float>((size_t)g.nbx * g.nby * 192, kSentinel),
              std::vector<float>((size_t)g.nbx * g.nby * 3, kSentinel)};
    Img im = img;
    std::vector<float> pr = prof;
    VNKP kp = block_kp(g, img, s);
    if (pilot) {
        Img pl = *pilot;
        EXPECT_TRUE(cpu_run(VN_K_BLK2, g.nbx, g.nby, {&im.v, &pl.v, &o.bout, &o.wout, &pr}, kp, false));
    } else {
        EXPECT_TRUE(cpu_run(VN_K_BLK1, g.nbx, g.nby, {&im.v, &o.bout, &o.wout, &pr}, kp, false));
    }
    return o;
}

// One block of one channel as the model computes it.
struct RefBlock {
    double out[64];
    double weight;
    bool ambiguous; // a stage-1 decision within rounding of the threshold
};

RefBlock ref_block(int stage, const Geo& g, const Img& img, const Img* pilot, const std::vector<float>& prof,
                   Strength s, int bx, int by, int c)
{
    int xs[8], ys[8];
    for (int i = 0; i < 8; ++i) {
        xs[i] = mirror_ref(g.ox + bx * g.stride + i, img.w);
        ys[i] = mirror_ref(g.oy + by * g.stride + i, img.h);
    }
    auto block = [&](const Img& im, int plane, double* out) {
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i) out[8 * j + i] = im.at(plane, xs[i], ys[j]);
    };
    auto mean = [&](const Img& im, int plane) {
        double b[64], t = 0;
        block(im, plane, b);
        for (double v : b) t += v;
        return t / 64;
    };
    const Img& bsrc = stage == 2 && ((g.chmask & 1) || (g.flags & VNF_RGB)) ? *pilot : img;
    double bright = (g.flags & VNF_RGB) ? (mean(bsrc, 0) + mean(bsrc, 1) + mean(bsrc, 2)) / 3
                                         : mean(bsrc, 0) / std::sqrt(3.0);
    double rho = 1;
    if (g.flags & VNF_RHO)
        rho = (img.at(3, xs[3], ys[3]) + img.at(3, xs[4], ys[3]) + img.at(3, xs[3], ys[4]) +
               img.at(3, xs[4], ys[4])) / 4;
    double gm = nlf_ref(prof, c, bright) * rho;
    const float* A = &prof[VN_PROF_A + (c * VN_MAX_LEVELS + g.level) * 64];

    RefBlock r{};
    double px[64], X[64];
    block(img, c, px);
    dct_ref(px, X);
    double pass = A[0] * gm;
    if (stage == 1) {
        for (int f = 1; f < 64; ++f) {
            double n = A[f] * gm, thr = s.kappa2 * n;
            if (std::fabs(X[f] * X[f] - thr) <= 1e-4 * thr + 1e-12) r.ambiguous = true;
            if (X[f] * X[f] > thr) {
                pass += n;
            } else {
                X[f] *= s.tex;
                pass += (double)s.tex * s.tex * n;
            }
        }
    } else {
        double pq[64], Q[64];
        block(*pilot, c, pq);
        dct_ref(pq, Q);
        double att = 1;
        if (s.csa > 0) {
            double sig = 0, nse = 0;
            for (int f = 1; f < 64; ++f) {
                sig += Q[f] * Q[f];
                nse += A[f] * gm;
            }
            double flat = std::clamp((2 - sig / std::max(nse, 1e-30)) / 1.5, 0.0, 1.0);
            att = 1 - s.csa * flat;
        }
        for (int f = 1; f < 64; ++f) {
            double n = A[f] * gm, pp = Q[f] * Q[f];
            double wf = pp / (pp + n + 1e-30);
            wf = (wf + s.tex * (1 - wf)) * att;
            X[f] *= wf;
            pass += wf * wf * n;
        }
    }
    idct_ref(X, r.out);
    r.weight = 1 / std::max(pass, 1e-30);
    return r;
}

// Compares a launched band with the model; channels outside chmask must keep
// the sentinel.
void expect_band_matches(int stage, const Geo& g, const Img& img, const Img* pilot, const std::vector<float>& prof,
                         Strength s, const BandOut& o)
{
    int compared = 0;
    for (int gy = 0; gy < g.nby; ++gy)
        for (int bx = 0; bx < g.nbx; ++bx)
            for (int c = 0; c < 3; ++c) {
                int blk = gy * g.nbx + bx;
                const float* bo = &o.bout[(size_t)(blk * 3 + c) * 64];
                float wo = o.wout[(size_t)blk * 3 + c];
                if (!(g.chmask >> c & 1)) {
                    EXPECT_EQ(wo, kSentinel) << g.name;
                    for (int k = 0; k < 64; ++k) EXPECT_EQ(bo[k], kSentinel) << g.name;
                    continue;
                }
                RefBlock r = ref_block(stage, g, img, pilot, prof, s, bx, g.by0 + gy, c);
                if (r.ambiguous) continue;
                ++compared;
                EXPECT_NEAR(wo, r.weight, 1e-5 * r.weight) << g.name << " block " << bx << "," << gy << " c " << c;
                for (int k = 0; k < 64; ++k)
                    EXPECT_NEAR(bo[k], r.out[k], 2e-5)
                        << g.name << " block " << bx << "," << gy << " c " << c << " px " << k;
            }
    EXPECT_GT(compared, 0) << g.name;
}

const Geo kGeos[] = {
    {"opponent, blocks past every border", 13, 11, 4, -5, -3, 0, 5, 4, 7, 0, 0},
    {"rgb, band from block row 2, level 2", 16, 9, 3, -1, -6, 2, 6, 2, 7, VNF_RGB, 2},
    {"chroma only, with rho", 9, 14, 2, -6, 0, 1, 5, 3, 6, VNF_RHO, 1},
    {"level narrower than a block", 5, 6, 6, -4, -2, 0, 1, 2, 1, 0, 3},
};

Img make_level(const Geo& g, std::uint64_t seed)
{
    Img im = noisy_img(g.w, g.h, seed);
    if (g.flags & VNF_RHO) fill_plane(im, 3, 0.5f, 2.0f, seed + 1); // else plane 3 stays NaN
    return im;
}

// The pilot: the clean signal with a little noise. Without luma in chmask
// its luma plane is garbage that must never be read.
Img make_pilot(const Geo& g, std::uint64_t seed)
{
    Img p = noisy_img(g.w, g.h, seed, 0.01f);
    if (!(g.chmask & 1)) fill_plane(p, 0, 5.0f, 5.0f, 0);
    return p;
}

// A single 8x8 level with one block at its origin.
const Geo kOneBlock = {"one block", 8, 8, 8, 0, 0, 0, 1, 1, 1, 0, 0};

// Double DCT of one block of a launch output.
void dct_of(const float* b, double* out)
{
    double in[64];
    for (int k = 0; k < 64; ++k) in[k] = b[k];
    dct_ref(in, out);
}

void dct_of_img(const Img& im, int c, double* out)
{
    double in[64];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) in[8 * y + x] = im.at(c, x, y);
    dct_ref(in, out);
}

} // namespace

TEST(BlockStage1, MatchesDoubleReference)
{
    const std::vector<float> prof = make_prof(5, true);
    for (const Geo& g : kGeos)
        for (Strength s : {Strength{2.85f * 2.85f, 0.3f, 0.0f}, Strength{1.0f, 0.0f, 0.0f}}) {
            Img img = make_level(g, 17);
            BandOut o = run_stage(g, img, nullptr, prof, s);
            expect_band_matches(1, g, img, nullptr, prof, s, o);
        }
}

TEST(BlockStage2, MatchesDoubleReference)
{
    const std::vector<float> prof = make_prof(6, true);
    for (const Geo& g : kGeos)
        for (Strength s : {Strength{0.0f, 0.2f, 0.0f}, Strength{0.0f, 0.2f, 0.7f}, Strength{0.0f, 0.0f, 1.0f}}) {
            Img img = make_level(g, 23);
            Img pilot = make_pilot(g, 29);
            BandOut o = run_stage(g, img, &pilot, prof, s);
            expect_band_matches(2, g, img, &pilot, prof, s, o);
        }
}

TEST(BlockStage1, CoefficientExactlyAtTheThresholdIsCut)
{
    // Only coefficient f carries noise variance; with G = 1, no rho and
    // kappa2 = 1 the test is x * x > A[f], decided on the kernel's own float
    // coefficient (the array DCT evaluates the same expressions).
    Img img = noisy_img(8, 8, 3, 0.2f);
    float coef[64];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) coef[8 * y + x] = img.at(0, x, y);
    vn_fdct2(coef);
    for (int f : {1, 9, 63}) {
        ASSERT_NE(coef[f], 0.0f);
        const float tie = coef[f] * coef[f];
        for (bool atThreshold : {true, false}) {
            std::vector<float> prof = make_prof(1, false);
            for (int k = 0; k < 64; ++k) prof_a(prof, 0, 0, k) = 0.0f;
            prof_a(prof, 0, 0, 0) = 1.0f;
            prof_a(prof, 0, 0, f) = atThreshold ? tie : std::nextafter(tie, 0.0f);
            BandOut o = run_stage(kOneBlock, img, nullptr, prof, {1.0f, 0.0f, 0.0f});
            double in[64], out[64];
            dct_of_img(img, 0, in);
            dct_of(o.bout.data(), out);
            if (atThreshold) {
                EXPECT_EQ(o.wout[0], 1.0f) << "f " << f; // the cut coefficient left no variance
                EXPECT_NEAR(out[f], 0.0, 1e-5) << "f " << f;
            } else {
                EXPECT_LT(o.wout[0], 1.0f) << "f " << f;
                EXPECT_NEAR(out[f], in[f], 1e-5) << "f " << f;
            }
            for (int k = 0; k < 64; ++k) {
                if (k == f) continue;
                EXPECT_NEAR(out[k], in[k], 1e-5) << "f " << f << " k " << k;
            }
        }
    }
}

TEST(BlockStage1, KappaZeroCutsOnlyExactZeros)
{
    // Left block constant (all AC exactly 0), right block noise (none 0).
    Geo g = kOneBlock;
    g.w = 16;
    g.nbx = 2;
    Img img = noisy_img(16, 8, 9, 0.2f);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) img.at(0, x, y) = 0.4f;
    std::vector<float> prof = make_prof(2, false);
    const Strength s{0.0f, 0.5f, 0.0f};
    BandOut o = run_stage(g, img, nullptr, prof, s);
    double all = 0, ac = 0;
    for (int f = 0; f < 64; ++f) all += prof_a(prof, 0, 0, f);
    ac = all - prof_a(prof, 0, 0, 0);
    double wantConst = 1 / (prof_a(prof, 0, 0, 0) + 0.25 * ac), wantNoise = 1 / all;
    EXPECT_NEAR(o.wout[0], wantConst, 1e-5 * wantConst);
    EXPECT_NEAR(o.wout[3], wantNoise, 1e-5 * wantNoise);
    for (int k = 0; k < 64; ++k) {
        EXPECT_NEAR(o.bout[k], 0.4f, 1e-6);
        EXPECT_NEAR(o.bout[192 + k], img.at(0, 8 + k % 8, k / 8), 2e-6);
    }
}

TEST(BlockStages, TextureOneLeavesTheBlockAlone)
{
    // Stage 1 with every coefficient cut to its Texture share of 1, stage 2
    // with gains (wf + (1 - wf)) = 1 up to rounding: both reproduce the input
    // block, and every coefficient's noise stays in the weight.
    std::vector<float> prof = make_prof(4, false);
    Geo g = kOneBlock;
    g.chmask = 7;
    Img img = noisy_img(8, 8, 12, 0.2f);
    Img pilot = noisy_img(8, 8, 13, 0.2f);
    for (int stage : {1, 2}) {
        BandOut o = run_stage(g, img, stage == 2 ? &pilot : nullptr, prof, {1e30f, 1.0f, 0.0f});
        for (int c = 0; c < 3; ++c) {
            double all = 0;
            for (int f = 0; f < 64; ++f) all += prof_a(prof, c, 0, f);
            EXPECT_NEAR(o.wout[c], 1 / all, 1e-5 / all) << "stage " << stage;
            for (int k = 0; k < 64; ++k)
                EXPECT_NEAR(o.bout[c * 64 + k], img.at(c, k % 8, k / 8), 2e-6) << "stage " << stage;
        }
    }
}

TEST(BlockStage2, CleanSolidAreasOnAFlatPilot)
{
    // A flat pilot has no detail power: flat = 1, att = 1 - csa, and every AC
    // gain is tex x att while the DC passes unchanged.
    struct Case {
        float csa, tex, gain;
    } cases[] = {{0.0f, 0.25f, 0.25f}, {1.0f, 0.25f, 0.0f}, {0.5f, 0.25f, 0.125f},
                 {0.5f, 1.0f, 0.5f},   {1.0f, 1.0f, 0.0f}};
    std::vector<float> prof = make_prof(8, false);
    Img img = noisy_img(8, 8, 31, 0.2f);
    Img pilot(8, 8, 3, 0.6f);
    double in[64];
    dct_of_img(img, 0, in);
    double ac = 0;
    for (int f = 1; f < 64; ++f) ac += prof_a(prof, 0, 0, f);
    for (const Case& k : cases) {
        BandOut o = run_stage(kOneBlock, img, &pilot, prof, {0.0f, k.tex, k.csa});
        double out[64];
        dct_of(o.bout.data(), out);
        EXPECT_NEAR(out[0], in[0], 1e-5) << "csa " << k.csa;
        for (int f = 1; f < 64; ++f) EXPECT_NEAR(out[f], k.gain * in[f], 1e-5) << "csa " << k.csa << " f " << f;
        double want = 1 / (prof_a(prof, 0, 0, 0) + (double)k.gain * k.gain * ac);
        EXPECT_NEAR(o.wout[0], want, 1e-5 * want) << "csa " << k.csa;
    }
}

TEST(BlockStage2, CleanSolidAreasBetweenFlatAndDetailed)
{
    // A pilot whose AC power is a given multiple (snr) of the block's noise
    // power: flat = (2 - snr) / 1.5 within 0..1 decides the attenuation.
    std::vector<float> prof = make_prof(14, false);
    Img img = noisy_img(8, 8, 33, 0.2f);
    Img pattern = noisy_img(8, 8, 34, 0.2f);
    double coef[64], nse = 0, sig = 0;
    dct_of_img(pattern, 0, coef);
    for (int f = 1; f < 64; ++f) {
        sig += coef[f] * coef[f];
        nse += prof_a(prof, 0, 0, f);
    }
    for (double snr : {0.3, 0.75, 1.0, 1.5, 2.5}) {
        double k = std::sqrt(snr * nse / sig);
        Img pilot(8, 8, 3, 0.0f);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) pilot.at(0, x, y) = (float)(0.6 + k * (pattern.at(0, x, y) - 0.5));
        for (float csa : {0.4f, 1.0f}) {
            const Strength s{0.0f, 0.3f, csa};
            BandOut o = run_stage(kOneBlock, img, &pilot, prof, s);
            expect_band_matches(2, kOneBlock, img, &pilot, prof, s, o);
        }
    }
}

TEST(BlockStage2, BrightnessSourceWhenLumaIsLeftAlone)
{
    // The NLF ramp makes the brightness visible in every output. A bright
    // garbage luma plane in the pilot changes the result exactly when the
    // pilot is the brightness source.
    struct Case {
        int flags, chmask;
        bool pilotDecides;
    } cases[] = {{0, 6, false}, {0, 7, true}, {VNF_RGB, 6, true}};
    std::vector<float> prof = make_prof(10, true);
    for (const Case& k : cases) {
        Geo g = kGeos[0];
        g.flags = k.flags;
        g.chmask = k.chmask;
        Img img = make_level(g, 41);
        Img pilot = noisy_img(g.w, g.h, 43, 0.01f);
        pilot.v.resize((size_t)3 * pilot.ps); // the pilot has three planes
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x) pilot.at(0, x, y) = img.at(0, x, y);
        Img garbage = pilot;
        fill_plane(garbage, 0, 5.0f, 5.0f, 0);
        const Strength s{0.0f, 0.1f, 0.5f};
        BandOut a = run_stage(g, img, &pilot, prof, s);
        BandOut b = run_stage(g, img, &garbage, prof, s);
        bool same = std::memcmp(a.wout.data(), b.wout.data(), a.wout.size() * 4) == 0 &&
                    std::memcmp(a.bout.data(), b.bout.data(), a.bout.size() * 4) == 0;
        EXPECT_EQ(same, !k.pilotDecides) << "flags " << k.flags << " chmask " << k.chmask;
        if (!k.pilotDecides) expect_band_matches(2, g, img, &garbage, prof, s, b);
    }
}

TEST(BlockStages, RhoFromTheFourCentreSamples)
{
    // rho = vn_rho4 of the samples at (row 3, col 3), (3, 4), (4, 3), (4, 4)
    // in that order; the rest of the rho plane is far off. With noise only
    // in the DC and G = 1 the weight is exactly 1 / rho. The samples are
    // chosen so that adding them in another order rounds differently.
    std::vector<float> prof = make_prof(12, false);
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < 64; ++f) prof_a(prof, c, 0, f) = f == 0 ? 1.0f : 0.0f;
    const float s33 = 1.0f, s34 = std::ldexp(1.0f, -24), s43 = 3 * std::ldexp(1.0f, -25), s44 = 0.5f;
    ASSERT_NE(vn_rho4(s33, s34, s43, s44), vn_rho4(s33, s43, s34, s44));
    Geo g = kOneBlock;
    g.flags = VNF_RHO;
    Img img = noisy_img(8, 8, 51, 0.2f);
    fill_plane(img, 3, 100.0f, 100.0f, 0);
    img.at(3, 3, 3) = s33;
    img.at(3, 4, 3) = s34;
    img.at(3, 3, 4) = s43;
    img.at(3, 4, 4) = s44;
    Img pilot = noisy_img(8, 8, 52, 0.2f);
    for (int stage : {1, 2}) {
        BandOut o = run_stage(g, img, stage == 2 ? &pilot : nullptr, prof, {1.0f, 0.5f, 0.5f});
        EXPECT_EQ(o.wout[0], 1.0f / vn_rho4(s33, s34, s43, s44)) << "stage " << stage;
    }
}

namespace {

// A level of 23 x 37 pixels, stride 3, grid anchored as the engine anchors
// it (ox, oy within -7 .. stride - 8), 10 x 15 blocks: with superbands of 8
// block rows there is one seam.
struct GatherLevel {
    int w = 23, h = 37, stride = 3, ox = -5, oy = -7;
    int nbx = (23 - 1 + 5) / 3 + 1, lastRow = (37 - 1 + 7) / 3, nby = (37 - 1 + 7) / 3 + 1;
    int chmask = 5;
    Img img = noisy_img(23, 37, 61);
    std::vector<float> prof = make_prof(13, true);
    Strength s{2.85f * 2.85f, 0.2f, 0.0f};

    Geo band(int by0, int rows) const { return {"band", w, h, stride, ox, oy, by0, nbx, rows, chmask, 0, 0}; }

    void gather(const BandOut& o, int by0, int rows, int py0, int py1, int sb, Img& dst) const
    {
        VNKP kp = block_kp(band(by0, rows), img, s);
        kp.pitch = dst.pitch;
        kp.ps = dst.ps;
        kp.py0 = py0;
        kp.py1 = py1;
        kp.i0 = sb;
        std::vector<float> b = o.bout, wv = o.wout, p = prof;
        EXPECT_TRUE(cpu_run(VN_K_GATHER, w, py1 - py0, {&b, &wv, &dst.v, &p}, kp, false));
    }

    // The band loop of the spatial stage: bands of at most E block rows, each
    // gathered right away over the pixel rows it finishes.
    Img run_bands(int E, int sb, bool splitGather) const
    {
        Img dst(w, h, 3, kSentinel);
        int py0 = 0, bands = 0;
        while (py0 < h) {
            int by0 = std::max(0, vn_ceildiv(py0 - oy - 7, stride));
            int J = std::min(nby, by0 + E);
            int py1 = by0 + E > lastRow ? h : std::min(oy + stride * J, h);
            EXPECT_GT(py1, py0);
            if (py1 <= py0) break;
            BandOut o = run_stage(band(by0, J - by0), img, nullptr, prof, s);
            if (splitGather && py1 - py0 > 1) {
                int mid = (py0 + py1) / 2;
                gather(o, by0, J - by0, py0, mid, sb, dst);
                gather(o, by0, J - by0, mid, py1, sb, dst);
            } else {
                gather(o, by0, J - by0, py0, py1, sb, dst);
            }
            py0 = py1;
            ++bands;
        }
        EXPECT_GE(bands, 1);
        return dst;
    }

    int firstRow(int y) const { return std::max(vn_ceildiv(y - oy - 7, stride), 0); }
    int lastRowOf(int y) const { return std::min(vn_floordiv(y - oy, stride), nby - 1); }
};

} // namespace

TEST(Gather, BandSplitsGiveIdenticalBytes)
{
    GatherLevel L;
    ASSERT_EQ(L.nby, 15);
    Img whole = L.run_bands(L.nby, 8, false);
    struct Case {
        const char* name;
        int E;
        bool split;
    } cases[] = {{"one band, two gather launches", L.nby, true},
                 {"bands of 7 block rows", 7, false},
                 {"smallest bands (8 / stride + 3)", 8 / L.stride + 3, false},
                 {"smallest bands, split gathers", 8 / L.stride + 3, true}};
    for (const Case& k : cases) {
        Img d = L.run_bands(k.E, 8, k.split);
        EXPECT_EQ(std::memcmp(d.v.data(), whole.v.data(), d.v.size() * 4), 0) << k.name;
    }

    // The weighted mean of every covering block, in double, from one band
    // holding all blocks; plane 1 is outside chmask and keeps the sentinel.
    BandOut all = run_stage(L.band(0, L.nby), L.img, nullptr, L.prof, L.s);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < L.h; ++y)
            for (int x = 0; x < L.w; ++x) {
                if (!(L.chmask >> c & 1)) {
                    EXPECT_EQ(whole.at(c, x, y), kSentinel);
                    continue;
                }
                double num = 0, den = 0;
                for (int by = 0; by < L.nby; ++by)
                    for (int bx = 0; bx < L.nbx; ++bx) {
                        int i = x - (L.ox + bx * L.stride), j = y - (L.oy + by * L.stride);
                        if (i < 0 || i > 7 || j < 0 || j > 7) continue;
                        int blk = by * L.nbx + bx;
                        double wgt = (double)all.wout[blk * 3 + c] * kWindow[j] * kWindow[i];
                        num += wgt * all.bout[(size_t)(blk * 3 + c) * 64 + 8 * j + i];
                        den += wgt;
                    }
                ASSERT_GT(den, 0) << x << "," << y;
                EXPECT_NEAR(whole.at(c, x, y), num / den, 1e-5) << x << "," << y << " c " << c;
            }
}

TEST(Gather, EachSuperbandSumsOnItsOwn)
{
    // Rows whose covering block rows all lie in one superband give the same
    // bits as a gather with a single superband; rows on the seam add the two
    // superbands' partial sums, each formed in block order.
    GatherLevel L;
    Img one = L.run_bands(L.nby, 1000, false);
    Img eight = L.run_bands(L.nby, 8, false);
    Img zero = L.run_bands(L.nby, 0, false); // 0 means 8
    EXPECT_EQ(std::memcmp(zero.v.data(), eight.v.data(), zero.v.size() * 4), 0);
    BandOut all = run_stage(L.band(0, L.nby), L.img, nullptr, L.prof, L.s);
    int seamRows = 0, plainRows = 0;
    for (int y = 0; y < L.h; ++y) {
        int a = L.firstRow(y), b = L.lastRowOf(y);
        bool seam = a / 8 != b / 8;
        seamRows += seam;
        plainRows += !seam;
        for (int c : {0, 2})
            for (int x = 0; x < L.w; ++x) {
                if (!seam) {
                    EXPECT_EQ(eight.at(c, x, y), one.at(c, x, y)) << x << "," << y;
                    continue;
                }
                float num[2] = {0, 0}, den[2] = {0, 0};
                for (int by = a; by <= b; ++by) {
                    int part = by / 8 == a / 8 ? 0 : 1;
                    int j = y - (L.oy + by * L.stride);
                    for (int bx = 0; bx < L.nbx; ++bx) {
                        int i = x - (L.ox + bx * L.stride);
                        if (i < 0 || i > 7) continue;
                        int blk = by * L.nbx + bx;
                        float wgt = (all.wout[blk * 3 + c] * kWindow[j]) * kWindow[i];
                        num[part] = num[part] + wgt * all.bout[(size_t)(blk * 3 + c) * 64 + 8 * j + i];
                        den[part] = den[part] + wgt;
                    }
                }
                EXPECT_EQ(eight.at(c, x, y), (num[0] + num[1]) / (den[0] + den[1])) << x << "," << y;
            }
    }
    EXPECT_GT(seamRows, 0);
    EXPECT_GT(plainRows, 0);
}
