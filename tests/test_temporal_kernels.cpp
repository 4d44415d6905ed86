// Temporal kernels: the motion cost, the integral block search with its zero
// bias and coarse-level predictions, the sub-pixel refinement, the warp along
// interpolated block vectors, the normalised temporal difference and the
// weighted accumulation. References are written here from the definitions
// (in double where the maths is continuous); images carry a pitch and plane
// stride larger than their width and plane size, with garbage in the
// padding, so that a kernel reading outside the plane changes its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "engine/host_kernels.h"
#include "kernel_runner.h"
#include "test_image.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every element outside the image, and 64 floats past the last plane,
// holds pad.
struct Img : TestImage {
    Img(int w_, int h_, int planes_, float pad = 1e3f) : TestImage(w_, h_, planes_, pad, 5, 7, 64) {}
};

int blocks(int n) { return (n + 7) / 8; }

// White-noise texture: every displacement but the true one costs a lot.
std::function<float(int, int)> noise_texture(std::uint64_t seed)
{
    auto table = std::make_shared<std::vector<float>>(512 * 512);
    TestRng rng(seed);
    for (auto& x : *table) x = rng.uniform(0.0f, 1.0f);
    return [table](int x, int y) { return (*table)[(size_t)((y + 256) & 511) * 512 + ((x + 256) & 511)]; };
}

// A smooth texture, defined at any real position: a shallow bowl with gentle
// ripples. The cost ignores the mean difference, so it sees a shift only
// through the curvature within a block; on a quadratic surface it grows
// exactly like the square of the displacement, which is what the parabolic
// refinement assumes, and the ripples keep that from being exact. The texture
// is a function of x plus a function of y, so the mean-free cost separates
// into an x and a y part and the two fits do not disturb each other.
double smooth_texture(double x, double y)
{
    return 0.0005 * (x - 30) * (x - 30) + 0.0004 * (y - 20) * (y - 20) + 0.01 * std::sin(0.2 * x + 0.5) +
           0.01 * std::cos(0.17 * y);
}

// Definition of the cost: squared differences after removing the mean
// difference, every coordinate clamped into the plane.
double cost_ref(const Img& cur, const Img& ref, int x0, int y0, int vx, int vy)
{
    double s = 0.0, q = 0.0;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
            double e = (double)cur.clamped(0, x0 + i, y0 + j) - ref.clamped(0, x0 + i + vx, y0 + j + vy);
            s += e;
            q += e * e;
        }
    return q - s * s / 64.0;
}

struct Vec {
    int x, y;
};

// The search rule in double: the biased zero vector, then the predictions,
// then the full search; strict improvements only. `margin` receives the
// smallest relative gap of any comparison between different vectors, so a
// caller can skip blocks whose outcome rounding could decide.
Vec search_ref(const Img& cur, const Img& ref, int gx, int gy, int radius, const std::vector<float>* pred, int pw,
               int ph, double* margin)
{
    const int x0 = 8 * gx, y0 = 8 * gy;
    double best = cost_ref(cur, ref, x0, y0, 0, 0) * 0.98;
    Vec bv{0, 0};
    *margin = 1e300;
    auto consider = [&](int vx, int vy) {
        if (vx == bv.x && vy == bv.y) return;
        double c = cost_ref(cur, ref, x0, y0, vx, vy);
        *margin = std::min(*margin, std::fabs(c - best) / std::max(std::fabs(best), 1e-9));
        if (c < best) {
            best = c;
            bv = {vx, vy};
        }
    };
    if (pred) {
        const int off[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (auto& o : off) {
            int qx = std::min(std::max(gx / 2 + o[0], 0), pw - 1), qy = std::min(std::max(gy / 2 + o[1], 0), ph - 1);
            consider(2 * (int)std::trunc((*pred)[2 * (qy * pw + qx)]), 2 * (int)std::trunc((*pred)[2 * (qy * pw + qx) + 1]));
        }
    }
    const Vec c = bv;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (dx || dy) consider(c.x + dx, c.y + dy);
    return bv;
}

// k_me over the whole block grid; pred == nullptr runs the coarsest-level
// variant.
std::vector<float> run_me(const Img& cur, const Img& ref, int radius, const std::vector<float>* pred = nullptr,
                          int pw = 1, int ph = 1)
{
    const int nbx = blocks(cur.w), nby = blocks(cur.h);
    VNKP kp = image_kp(cur);
    kp.nbx = nbx;
    kp.nby = nby;
    kp.i0 = pred ? 0 : 1;
    kp.i1 = radius;
    kp.i2 = pw;
    kp.i3 = ph;
    std::vector<float> c = cur.v, r = ref.v, p = pred ? *pred : std::vector<float>(2, kNaN);
    std::vector<float> out(2 * nbx * nby, kNaN);
    EXPECT_TRUE(cpu_run(VN_K_ME, nbx, nby, {&c, &r, &p, &out}, kp));
    return out;
}

void run_mesub(const Img& cur, const Img& ref, std::vector<float>& vec)
{
    VNKP kp = image_kp(cur);
    kp.nbx = blocks(cur.w);
    kp.nby = blocks(cur.h);
    std::vector<float> c = cur.v, r = ref.v;
    EXPECT_TRUE(cpu_run(VN_K_MESUB, kp.nbx, kp.nby, {&c, &r, &vec}, kp));
}

// A one-plane luma pair: ref(p + v) = cur(p) for the texture f.
void shifted_pair(Img& cur, Img& ref, const std::function<float(int, int)>& f, int vx, int vy)
{
    cur.fill(0, f);
    ref.fill(0, [&](int x, int y) { return f(x - vx, y - vy); });
}

} // namespace

// --- Luma ------------------------------------------------------------------

TEST(TemporalLuma, IsTheMeanOfRGBInEitherChannelMode)
{
    const int w = 11, h = 6;
    for (int flags : {0, VNF_RGB}) {
        Img im(w, h, 4);
        TestRng rng(70 + flags);
        for (int c = 0; c < 4; ++c) im.fill(c, [&](int, int) { return rng.uniform(-0.2f, 1.2f); });
        Img luma(w + 4, h, 1, kNaN); // its own pitch, wider than the image's
        VNKP kp = image_kp(im);
        kp.w2 = w;
        kp.h2 = h;
        kp.pitch2 = luma.pitch;
        kp.ps2 = luma.ps;
        kp.flags = flags;
        kp.i0 = 1;
        ASSERT_TRUE(cpu_run(VN_K_TLUMA, w, h, {&im.v, &luma.v}, kp));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Opponent Y is (R + G + B) / sqrt(3).
                const double ref = (flags & VNF_RGB)
                                       ? ((double)im.at(0, x, y) + im.at(1, x, y) + im.at(2, x, y)) / 3.0
                                       : im.at(0, x, y) / std::sqrt(3.0);
                EXPECT_NEAR(luma.at(0, x, y), ref, 1e-6) << "flags " << flags << " at " << x << "," << y;
            }
    }
}

// --- Motion cost -----------------------------------------------------------

TEST(MotionCost, RemovesTheMeanDifferenceAndClampsAtTheBorders)
{
    // Dyadic samples and a dyadic offset: every difference is exact, so a
    // constant offset costs exactly nothing.
    const int w = 37, h = 29;
    Img cur(w, h, 1, kNaN), ref(w, h, 1, kNaN); // a read outside the plane gives NaN
    TestRng rng(1);
    cur.fill(0, [&](int, int) { return (float)(int)rng.uniform(0.0f, 256.0f) / 256.0f; });
    ref.fill(0, [&](int x, int y) { return cur.clamped(0, x - 3, y + 2) + 0.25f; });
    struct {
        int x0, y0, vx, vy;
    } cases[] = {{8, 8, 3, -2}, {16, 8, 3, -2}, {0, 0, 0, 0}, {32, 24, 4, -4}, {32, 0, -6, -3}, {0, 24, -2, 9}};
    for (auto c : cases) {
        const float k = vn_me_cost(cur.v.data(), ref.v.data(), w, h, cur.pitch, c.x0, c.y0, c.vx, c.vy);
        const double r = cost_ref(cur, ref, c.x0, c.y0, c.vx, c.vy);
        EXPECT_NEAR(k, r, 1e-5 * std::max(1.0, r)) << c.x0 << "," << c.y0 << " v " << c.vx << "," << c.vy;
    }
    EXPECT_EQ(vn_me_cost(cur.v.data(), ref.v.data(), w, h, cur.pitch, 8, 8, 3, -2), 0.0f);
    EXPECT_GT(vn_me_cost(cur.v.data(), ref.v.data(), w, h, cur.pitch, 8, 8, 0, 0), 1.0f);
}

// --- Integral search -------------------------------------------------------

TEST(MotionSearch, FindsAKnownIntegralShiftInTexturedBlocks)
{
    const int w = 61, h = 45;
    const Vec shifts[] = {{3, -2}, {-4, 4}, {0, 1}, {1, 0}, {-1, -3}};
    for (Vec s : shifts) {
        Img cur(w, h, 1), ref(w, h, 1);
        shifted_pair(cur, ref, noise_texture(2), s.x, s.y);
        const std::vector<float> v = run_me(cur, ref, 4);
        int checked = 0;
        for (int gy = 0; gy < blocks(h); ++gy)
            for (int gx = 0; gx < blocks(w); ++gx) {
                // Only blocks whose displaced block lies inside the plane match exactly.
                const int x0 = 8 * gx + s.x, y0 = 8 * gy + s.y;
                if (x0 < 0 || y0 < 0 || x0 + 8 > w || y0 + 8 > h || 8 * gx + 8 > w || 8 * gy + 8 > h) continue;
                ++checked;
                const int o = 2 * (gy * blocks(w) + gx);
                EXPECT_EQ(v[o], (float)s.x) << "block " << gx << "," << gy;
                EXPECT_EQ(v[o + 1], (float)s.y) << "block " << gx << "," << gy;
            }
        EXPECT_GE(checked, 12);
    }
}

TEST(MotionSearch, IdenticalNeighbourGivesZeroVectorsEverywhere)
{
    const int w = 45, h = 27;
    Img cur(w, h, 1);
    cur.fill(0, noise_texture(3));
    // Predictions far from zero: the biased zero vector must still win.
    std::vector<float> pred = {3.0f, -2.0f, 1.0f, 1.0f, -4.0f, 0.5f, 2.0f, 2.0f, 0.0f, -3.0f, 1.0f, -1.0f};
    for (const std::vector<float>* p : {(const std::vector<float>*)nullptr, (const std::vector<float>*)&pred}) {
        const std::vector<float> v = run_me(cur, cur, p ? 1 : 4, p, 3, 2);
        for (float x : v) EXPECT_EQ(x, 0.0f);
    }
}

TEST(MotionSearch, PredictionsOfTheBlockAndItsFourNeighboursAreTried)
{
    // A 6 x 6 block grid under a 3 x 3 coarser grid in which only the centre
    // vector is right. Its components are truncated toward zero before
    // doubling: (-1.9, 2.6) predicts (-2, 4), the true shift, which a +-1
    // search around any other candidate cannot reach.
    const int w = 48, h = 48;
    const Vec truth{-2, 4};
    Img cur(w, h, 1), ref(w, h, 1);
    shifted_pair(cur, ref, noise_texture(4), truth.x, truth.y);
    std::vector<float> pred(2 * 9);
    for (int i = 0; i < 9; ++i) {
        pred[2 * i] = 4.0f;
        pred[2 * i + 1] = 4.0f;
    }
    pred[2 * 4] = -1.9f;
    pred[2 * 4 + 1] = 2.6f;
    const std::vector<float> v = run_me(cur, ref, 1, &pred, 3, 3);
    for (int gy = 0; gy < 6; ++gy)
        for (int gx = 0; gx < 6; ++gx) {
            if (8 * gx + truth.x < 0 || 8 * gy + truth.y + 8 > h) continue; // clamped: not an exact match
            const int qx = gx / 2, qy = gy / 2;
            const bool reaches = std::abs(qx - 1) + std::abs(qy - 1) <= 1;
            const int o = 2 * (gy * 6 + gx);
            const bool found = v[o] == truth.x && v[o + 1] == truth.y;
            EXPECT_EQ(found, reaches) << "block " << gx << "," << gy;
        }
}

// The search against the rule evaluated in double, on a neighbour that lies
// halfway between two displacements so that many blocks see candidates within
// a few percent of the zero vector's cost; small images make the clamped
// borders (with garbage beyond them) take part.
TEST(MotionSearch, AgreesWithTheBiasedSearchRule)
{
    struct Geo {
        int w, h, radius;
        bool predict;
    } geos[] = {{128, 96, 1, false}, {13, 11, 4, false}, {61, 45, 1, true}};
    int biasDecided = 0;
    for (Geo g : geos) {
        Img cur(g.w, g.h, 1), ref(g.w, g.h, 1);
        auto f = noise_texture(5 + g.w);
        TestRng rng(6);
        cur.fill(0, f);
        ref.fill(0, [&](int x, int y) { return 0.5f * (f(x, y) + f(x - 1, y)) + rng.uniform(-0.02f, 0.02f); });
        const int pw = (blocks(g.w) + 1) / 2, ph = (blocks(g.h) + 1) / 2;
        std::vector<float> pred(2 * pw * ph);
        for (auto& x : pred) x = rng.uniform(-1.6f, 1.6f);
        const std::vector<float> v = run_me(cur, ref, g.radius, g.predict ? &pred : nullptr, pw, ph);
        int checked = 0;
        for (int gy = 0; gy < blocks(g.h); ++gy)
            for (int gx = 0; gx < blocks(g.w); ++gx) {
                double margin;
                const Vec r = search_ref(cur, ref, gx, gy, g.radius, g.predict ? &pred : nullptr, pw, ph, &margin);
                if (margin < 1e-4) continue;
                ++checked;
                const int o = 2 * (gy * blocks(g.w) + gx);
                EXPECT_EQ(v[o], (float)r.x) << g.w << "x" << g.h << " block " << gx << "," << gy;
                EXPECT_EQ(v[o + 1], (float)r.y) << g.w << "x" << g.h << " block " << gx << "," << gy;
                const double c0 = cost_ref(cur, ref, 8 * gx, 8 * gy, 0, 0);
                const double c1 = cost_ref(cur, ref, 8 * gx, 8 * gy, 1, 0);
                if (r.x == 0 && r.y == 0 && c1 < c0) ++biasDecided;
            }
        EXPECT_GE(checked, blocks(g.w) * blocks(g.h) * 3 / 4);
    }
    EXPECT_GT(biasDecided, 0) << "no block was kept at zero by the bias";
}

// --- Sub-pixel refinement --------------------------------------------------

TEST(MotionRefinement, FindsASubPixelShiftWithinATenth)
{
    const int w = 64, h = 48;
    const double shifts[][2] = {{0.3, -0.2}, {1.4, 0.35}, {-2.45, 0.0}};
    for (auto& s : shifts) {
        Img cur(w, h, 1), ref(w, h, 1);
        cur.fill(0, [](int x, int y) { return (float)smooth_texture(x, y); });
        ref.fill(0, [&](int x, int y) { return (float)smooth_texture(x - s[0], y - s[1]); });
        std::vector<float> v = run_me(cur, ref, 4);
        run_mesub(cur, ref, v);
        for (int gy = 1; gy < blocks(h) - 1; ++gy)
            for (int gx = 1; gx < blocks(w) - 1; ++gx) {
                const int o = 2 * (gy * blocks(w) + gx);
                EXPECT_NEAR(v[o], s[0], 0.1) << "block " << gx << "," << gy;
                EXPECT_NEAR(v[o + 1], s[1], 0.1) << "block " << gx << "," << gy;
            }
    }
}

TEST(MotionRefinement, FlatCostKeepsTheVectorAndOffsetsStopAtHalfAPixel)
{
    const int w = 40, h = 32, n = blocks(w) * blocks(h);
    {
        Img cur(w, h, 1), ref(w, h, 1);
        cur.fill(0, [](int, int) { return 0.25f; });
        ref.fill(0, [](int, int) { return 0.75f; }); // the offset costs nothing: every cost is 0
        std::vector<float> v(2 * n);
        for (int b = 0; b < n; ++b) {
            v[2 * b] = 2.0f;
            v[2 * b + 1] = -1.0f;
        }
        const std::vector<float> before = v;
        run_mesub(cur, ref, v);
        EXPECT_EQ(v, before);
    }
    {
        // The true shift is (0.3, 0); starting two pixels away, the parabola's
        // vertex lies more than a pixel off and is limited to half a pixel.
        Img cur(w, h, 1), ref(w, h, 1);
        cur.fill(0, [](int x, int y) { return (float)smooth_texture(x, y); });
        ref.fill(0, [](int x, int y) { return (float)smooth_texture(x - 0.3, y); });
        std::vector<float> v(2 * n);
        for (int b = 0; b < n; ++b) {
            v[2 * b] = 2.0f;
            v[2 * b + 1] = 0.0f;
        }
        run_mesub(cur, ref, v);
        for (int gy = 1; gy < blocks(h) - 1; ++gy)
            for (int gx = 1; gx < blocks(w) - 1; ++gx) EXPECT_EQ(v[2 * (gy * blocks(w) + gx)], 1.5f);
    }
}

// --- Warp ------------------------------------------------------------------

namespace {

struct WarpSetup {
    Img nb;
    int bs, nbx, nby;
    float scale;
    std::vector<float> vec;
};

Img run_warp(const WarpSetup& s)
{
    Img out(s.nb.w, s.nb.h, 4, kNaN);
    VNKP kp = image_kp(s.nb);
    kp.nbx = s.nbx;
    kp.nby = s.nby;
    kp.i0 = s.bs;
    kp.f0 = s.scale;
    std::vector<float> n = s.nb.v, vec = s.vec;
    EXPECT_TRUE(cpu_run(VN_K_WARP, s.nb.w, s.nb.h, {&n, &vec, &out.v}, kp));
    return out;
}

WarpSetup warp_setup(int w, int h, int bs, float scale, std::uint64_t seed)
{
    WarpSetup s{Img(w, h, 4, kNaN), bs, (w + bs - 1) / bs, (h + bs - 1) / bs, scale, {}};
    TestRng rng(seed);
    for (int c = 0; c < 4; ++c) s.nb.fill(c, [&](int, int) { return rng.uniform(0.0f, 1.0f); });
    s.vec.assign(2 * s.nbx * s.nby, 0.0f);
    return s;
}

void set_all_vectors(WarpSetup& s, float vx, float vy)
{
    for (int b = 0; b < s.nbx * s.nby; ++b) {
        s.vec[2 * b] = vx;
        s.vec[2 * b + 1] = vy;
    }
}

double catmull_rom(double t, int k)
{
    // Weights of the taps at -1, 0, +1, +2.
    const double t2 = t * t, t3 = t2 * t;
    switch (k) {
    case 0: return -0.5 * t3 + t2 - 0.5 * t;
    case 1: return 1.5 * t3 - 2.5 * t2 + 1.0;
    case 2: return -1.5 * t3 + 2.0 * t2 + 0.5 * t;
    default: return 0.5 * t3 - 0.5 * t2;
    }
}

} // namespace

TEST(Warp, ZeroVectorsReproduceTheNeighbour)
{
    WarpSetup s = warp_setup(21, 13, 8, 1.0f, 10);
    const Img out = run_warp(s);
    for (int c = 0; c < 4; ++c)
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 21; ++x) ASSERT_EQ(out.at(c, x, y), s.nb.at(c, x, y)) << c << " " << x << "," << y;
}

TEST(Warp, IntegralVectorShiftsAndAlphaIsZeroOutside)
{
    // Alpha is kept while the sample lies within half a pixel of the edge
    // pixels, inclusive.
    struct {
        float vx, vy;
    } cases[] = {{3.0f, -2.0f}, {0.5f, 0.0f}, {0.5009765625f, 0.0f}, {0.0f, -0.5f}, {0.0f, -0.5009765625f}};
    for (auto c : cases) {
        WarpSetup s = warp_setup(19, 11, 8, 1.0f, 11);
        set_all_vectors(s, c.vx, c.vy);
        const Img out = run_warp(s);
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 19; ++x) {
                const double sx = x + c.vx, sy = y + c.vy;
                const bool inside = sx >= -0.5 && sx <= 18.5 && sy >= -0.5 && sy <= 10.5;
                if (c.vx == std::floor(c.vx) && c.vy == std::floor(c.vy)) {
                    for (int p = 0; p < 3; ++p)
                        ASSERT_EQ(out.at(p, x, y), s.nb.clamped(p, x + (int)c.vx, y + (int)c.vy));
                }
                if (!inside)
                    EXPECT_EQ(out.at(3, x, y), 0.0f) << c.vx << "," << c.vy << " at " << x << "," << y;
                else
                    EXPECT_GT(out.at(3, x, y), 0.0f) << c.vx << "," << c.vy << " at " << x << "," << y;
            }
    }
}

TEST(Warp, InterpolatedSubPixelVectorsMatchACatmullRomReference)
{
    struct {
        int w, h, bs;
        float scale;
    } geos[] = {{29, 19, 8, 1.0f}, {29, 19, 8, 0.5f}, {17, 23, 4, 1.0f}};
    for (auto g : geos) {
        WarpSetup s = warp_setup(g.w, g.h, g.bs, g.scale, 12);
        TestRng rng(13);
        for (auto& x : s.vec) x = rng.uniform(-5.0f, 5.0f);
        const Img out = run_warp(s);
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x) {
                // Block centres sit at (b + 0.5) * bs - 0.5 in pixels.
                const double u = (x + 0.5) / g.bs - 0.5, v = (y + 0.5) / g.bs - 0.5;
                const int bx = (int)std::floor(u), by = (int)std::floor(v);
                const double ax = u - bx, ay = v - by;
                auto vecAt = [&](int i, int j, int comp) {
                    i = std::min(std::max(i, 0), s.nbx - 1);
                    j = std::min(std::max(j, 0), s.nby - 1);
                    return (double)s.vec[2 * (j * s.nbx + i) + comp];
                };
                double vv[2];
                for (int comp = 0; comp < 2; ++comp)
                    vv[comp] = g.scale * ((1 - ay) * ((1 - ax) * vecAt(bx, by, comp) + ax * vecAt(bx + 1, by, comp)) +
                                          ay * ((1 - ax) * vecAt(bx, by + 1, comp) + ax * vecAt(bx + 1, by + 1, comp)));
                const double sx = x + vv[0], sy = y + vv[1];
                const int ix = (int)std::floor(sx), iy = (int)std::floor(sy);
                for (int p = 0; p < 3; ++p) {
                    double r = 0.0;
                    for (int j = 0; j < 4; ++j)
                        for (int i = 0; i < 4; ++i)
                            r += catmull_rom(sy - iy, j) * catmull_rom(sx - ix, i) * s.nb.clamped(p, ix - 1 + i, iy - 1 + j);
                    ASSERT_NEAR(out.at(p, x, y), r, 2e-5) << "plane " << p << " at " << x << "," << y;
                }
                if (std::fabs(sx + 0.5) < 1e-4 || std::fabs(sx - (g.w - 0.5)) < 1e-4 || std::fabs(sy + 0.5) < 1e-4 ||
                    std::fabs(sy - (g.h - 0.5)) < 1e-4)
                    continue; // the inside test is decided by rounding
                double a = 0.0;
                if (sx >= -0.5 && sx <= g.w - 0.5 && sy >= -0.5 && sy <= g.h - 0.5) {
                    const double fx = sx - ix, fy = sy - iy;
                    a = (1 - fy) * ((1 - fx) * s.nb.clamped(3, ix, iy) + fx * s.nb.clamped(3, ix + 1, iy)) +
                        fy * ((1 - fx) * s.nb.clamped(3, ix, iy + 1) + fx * s.nb.clamped(3, ix + 1, iy + 1));
                }
                ASSERT_NEAR(out.at(3, x, y), a, 2e-5) << "alpha at " << x << "," << y;
            }
    }
}

// --- Temporal difference ---------------------------------------------------

namespace {

std::vector<float> diff_profile(bool rampG)
{
    std::vector<float> p(VN_PROF_SIZE, 0.0f);
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 16; ++b) p[VN_PROF_G + 16 * c + b] = rampG ? 0.4f + 0.08f * b + 0.1f * c : 1.0f;
    p[VN_PROF_TV + 0] = 2e-3f;
    p[VN_PROF_TV + 1] = 8e-4f;
    p[VN_PROF_TV + 2] = 5e-4f;
    return p;
}

double nlf_ref(const std::vector<float>& p, int c, double b)
{
    const double t = std::min(std::max(b, 0.0), 1.0) * 15.0;
    const int i = std::min((int)t, 14);
    const float* g = &p[VN_PROF_G + 16 * c];
    return g[i] + (g[i + 1] - g[i]) * (t - i);
}

double brightness(const Img& im, int x, int y, int flags)
{
    if (flags & VNF_RGB) return ((double)im.at(0, x, y) + im.at(1, x, y) + im.at(2, x, y)) / 3.0;
    return im.at(0, x, y) / std::sqrt(3.0);
}

Img run_tdiff(const Img& cur, const Img& wp, const std::vector<float>& prof, int flags)
{
    Img out(cur.w, cur.h, 1, kNaN);
    VNKP kp = image_kp(cur);
    kp.flags = flags;
    std::vector<float> c = cur.v, p = wp.v, pr = prof;
    EXPECT_TRUE(cpu_run(VN_K_TDIFF, cur.w, cur.h, {&c, &p, &pr, &out.v}, kp));
    return out;
}

double gaussian(TestRng& rng)
{
    const double u1 = (rng.next() + 1.0) / 4294967297.0, u2 = rng.next() / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::acos(-1.0) * u2);
}

} // namespace

TEST(TemporalDifference, MatchesItsDefinition)
{
    const std::vector<float> prof = diff_profile(true);
    for (int flags : {0, VNF_RGB}) {
        const int w = 23, h = 17;
        Img cur(w, h, 4), wp(w, h, 4);
        TestRng rng(20 + flags);
        for (int c = 0; c < 3; ++c) {
            cur.fill(c, [&](int, int) { return rng.uniform(0.0f, 1.0f); });
            wp.fill(c, [&](int x, int y) { return cur.at(c, x, y) + rng.uniform(-0.1f, 0.1f); });
        }
        cur.fill(3, [](int, int) { return 1.0f; });
        wp.fill(3, [](int, int) { return 1.0f; });
        const Img d = run_tdiff(cur, wp, prof, flags);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double b = brightness(cur, x, y, flags);
                double sum = 0.0;
                for (int c = 0; c < 3; ++c) {
                    const double s2 = prof[VN_PROF_TV + c] * nlf_ref(prof, c, b);
                    const double e = (double)cur.at(c, x, y) - wp.at(c, x, y);
                    sum += e * e / (2.0 * s2);
                }
                EXPECT_NEAR(d.at(0, x, y), sum / 3.0, 1e-4 * sum / 3.0) << x << "," << y;
            }
    }
}

TEST(TemporalDifference, PureNoiseOfTheProfileVarianceGivesAboutOne)
{
    const std::vector<float> prof = diff_profile(true);
    for (int flags : {0, VNF_RGB}) {
        const int w = 160, h = 120;
        Img cur(w, h, 4), wp(w, h, 4);
        TestRng rng(30 + flags);
        // A brightness ramp under the noise, so the noise level function matters.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double base = 0.1 + 0.8 * x / w;
                const double b0 = (flags & VNF_RGB) ? base : base * std::sqrt(3.0);
                for (int c = 0; c < 3; ++c) {
                    const double clean = c == 0 || (flags & VNF_RGB) ? b0 : 0.0;
                    const double sd = std::sqrt(prof[VN_PROF_TV + c] * nlf_ref(prof, c, base));
                    cur.at(c, x, y) = (float)(clean + sd * gaussian(rng));
                    wp.at(c, x, y) = (float)(clean + sd * gaussian(rng));
                }
                cur.at(3, x, y) = 1.0f;
                wp.at(3, x, y) = 1.0f;
            }
        const Img d = run_tdiff(cur, wp, prof, flags);
        double mean = 0.0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) mean += d.at(0, x, y);
        mean /= w * h;
        EXPECT_NEAR(mean, 1.0, 0.05) << "flags " << flags;
    }
}

TEST(TemporalDifference, TransparentPixelsOfEitherImageGet1e4)
{
    struct {
        float aCur, aWp;
        bool big;
    } cases[] = {{0.49f, 1.0f, true}, {1.0f, 0.49f, true}, {0.0f, 0.0f, true}, {0.5f, 0.5f, false}, {1.0f, 1.0f, false}};
    const std::vector<float> prof = diff_profile(false);
    Img cur(5, 1, 4), wp(5, 1, 4);
    for (int c = 0; c < 3; ++c) {
        cur.fill(c, [](int, int) { return 0.5f; });
        wp.fill(c, [](int, int) { return 0.52f; });
    }
    for (int i = 0; i < 5; ++i) {
        cur.at(3, i, 0) = cases[i].aCur;
        wp.at(3, i, 0) = cases[i].aWp;
    }
    const Img d = run_tdiff(cur, wp, prof, 0);
    for (int i = 0; i < 5; ++i) {
        if (cases[i].big)
            EXPECT_EQ(d.at(0, i, 0), 1e4f) << i;
        else
            EXPECT_LT(d.at(0, i, 0), 1.0f) << i;
    }
}

// --- Accumulation ----------------------------------------------------------

namespace {

struct Accum {
    Img cur, acc;
    explicit Accum(const Img& c) : cur(c), acc(c.w, c.h, 5, kNaN)
    {
        VNKP kp = image_kp(cur);
        EXPECT_TRUE(cpu_run(VN_K_TINIT, cur.w, cur.h, {&cur.v, &acc.v}, kp));
    }
    void add(const Img& wp, const Img& dbar, float d0, float tau, float amount)
    {
        VNKP kp = image_kp(cur);
        kp.f0 = d0;
        kp.f1 = tau;
        kp.f2 = amount;
        std::vector<float> p = wp.v, d = dbar.v;
        EXPECT_TRUE(cpu_run(VN_K_TACC, cur.w, cur.h, {&p, &d, &acc.v}, kp));
    }
    Img finish()
    {
        Img out(cur.w, cur.h, 4, kNaN);
        VNKP kp = image_kp(cur);
        EXPECT_TRUE(cpu_run(VN_K_TFIN, cur.w, cur.h, {&acc.v, &out.v}, kp));
        return out;
    }
};

Img random_frame(int w, int h, std::uint64_t seed)
{
    Img im(w, h, 4);
    TestRng rng(seed);
    for (int c = 0; c < 4; ++c) im.fill(c, [&](int, int) { return rng.uniform(-0.3f, 1.2f); });
    return im;
}

Img constant(int w, int h, float v)
{
    Img im(w, h, 1);
    im.fill(0, [v](int, int) { return v; });
    return im;
}

} // namespace

TEST(Accumulation, WithoutNeighboursTheResultIsTheCurrentFrame)
{
    Accum a(random_frame(13, 7, 40));
    const Img r = a.finish();
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
            for (int c = 0; c < 3; ++c) ASSERT_EQ(r.at(c, x, y), a.cur.at(c, x, y));
            ASSERT_EQ(r.at(3, x, y), 1.0f);
        }
}

TEST(Accumulation, TwoNeighboursAtFullWeightGiveTheThreeFrameMean)
{
    const int w = 13, h = 7;
    Accum a(random_frame(w, h, 41));
    const Img n1 = random_frame(w, h, 42), n2 = random_frame(w, h, 43);
    a.add(n1, constant(w, h, 1.15f), 1.15f, 1.2f, 1.0f); // dbar exactly d0: still full weight
    a.add(n2, constant(w, h, 0.3f), 1.15f, 1.2f, 1.0f);
    const Img r = a.finish();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(r.at(c, x, y), ((double)a.cur.at(c, x, y) + n1.at(c, x, y) + n2.at(c, x, y)) / 3.0, 1e-6);
            ASSERT_NEAR(r.at(3, x, y), 1.0 / 3.0, 1e-6);
        }
}

TEST(Accumulation, WeightFallsWithTheBlurredDifference)
{
    // w = Amount * t^2 with t = clamp(1 - (dbar - d0) / tau, 0, 1); a weight
    // of 0 (or an undefined difference) leaves the accumulator untouched.
    const float d0 = 1.15f, tau = 1.2f;
    const float dbars[] = {0.0f, 1.15f, 1.45f, 1.75f, 2.05f, 2.35f, 9.0f, 1e4f, kNaN};
    const int w = 9, h = 1;
    for (float amount : {0.6f, 1.0f, 0.0f}) {
        Accum a(random_frame(w, h, 50));
        Img before = a.acc;
        const Img wp = random_frame(w, h, 51);
        Img dbar(w, h, 1);
        for (int i = 0; i < w; ++i) dbar.at(0, i, 0) = dbars[i];
        a.add(wp, dbar, d0, tau, amount);
        for (int i = 0; i < w; ++i) {
            const double t = std::min(std::max(1.0 - ((double)dbars[i] - d0) / tau, 0.0), 1.0);
            const double wt = std::isnan(dbars[i]) ? 0.0 : amount * t * t;
            if (wt == 0.0) {
                for (int c = 0; c < 5; ++c)
                    EXPECT_EQ(std::memcmp(&a.acc.at(c, i, 0), &before.at(c, i, 0), 4), 0) << "dbar " << dbars[i];
                continue;
            }
            EXPECT_NEAR(a.acc.at(3, i, 0), 1.0 + wt, 1e-6) << "dbar " << dbars[i];
            EXPECT_NEAR(a.acc.at(4, i, 0), 1.0 + wt * wt, 1e-6) << "dbar " << dbars[i];
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(a.acc.at(c, i, 0), a.cur.at(c, i, 0) + wt * wp.at(c, i, 0), 1e-6) << "dbar " << dbars[i];
        }
    }
}
