// Kernel helpers: boundary rule, integer division, sanitising, the noise
// level lookup, the DCT pair, the fixed-order block sum, the colour
// transforms and the samplers. References are computed here independently
// (in double where the maths is continuous).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/host_kernels.h"
#include "kernel_runner.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Half-sample symmetric extension has period 2n: fold into one period, then
// reflect the upper half.
int mirror_ref(int i, int n)
{
    int m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

// Orthonormal 2-D DCT-II, coefficient 8v + u for vertical frequency v and
// horizontal frequency u.
void dct2_ref(const float* in, double* out)
{
    const double pi = std::acos(-1.0);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0.0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    s += in[8 * y + x] * std::cos((2 * y + 1) * v * pi / 16) * std::cos((2 * x + 1) * u * pi / 16);
            double cv = v == 0 ? std::sqrt(0.125) : 0.5;
            double cu = u == 0 ? std::sqrt(0.125) : 0.5;
            out[8 * v + u] = cv * cu * s;
        }
}

std::vector<float> random_block(std::uint64_t seed, float lo, float hi)
{
    TestRng rng(seed);
    std::vector<float> b(64);
    for (float& v : b) v = rng.uniform(lo, hi);
    return b;
}

// The named-register forms run on a block read through VN_LOAD64 from an
// 8x8 plane, which is how the block kernels use them.
std::vector<float> fdct_named(const std::vector<float>& in)
{
    VNKP kp = zero_kp();
    kp.w = kp.h = kp.pitch = 8;
    const float* plane = in.data();
    std::vector<float> out(64);
    float* o = out.data();
    VN_BLOCK_XY(0, 0);
    VN_DECL64(p);
    VN_LOAD64(p, plane)
    VN_FDCT2D(p)
    VN_STORE64(p, o)
    return out;
}

std::vector<float> idct_named(const std::vector<float>& in)
{
    VNKP kp = zero_kp();
    kp.w = kp.h = kp.pitch = 8;
    const float* plane = in.data();
    std::vector<float> out(64);
    float* o = out.data();
    VN_BLOCK_XY(0, 0);
    VN_DECL64(p);
    VN_LOAD64(p, plane)
    VN_IDCT2D(p)
    VN_STORE64(p, o)
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Integer helpers
// ---------------------------------------------------------------------------

TEST(Mirror, NamedCases)
{
    struct Case {
        int i, n, want;
    } cases[] = {
        {-1, 2, 0}, {-1, 5, 0}, {-1, 9, 0}, {-2, 5, 1}, {5, 5, 4}, {6, 5, 3}, {9, 9, 8},
        {0, 5, 0},  {4, 5, 4},  {-9, 4, 0}, {7, 4, 0}, {8, 4, 0}, {-5, 4, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(vn_mirror(c.i, c.n), c.want) << c.i << " in " << c.n;
}

TEST(Mirror, DegenerateSizesGiveZero)
{
    for (int n : {1, 0, -3})
        for (int i : {INT_MIN, -100, -1, 0, 1, 7, 100, INT_MAX}) EXPECT_EQ(vn_mirror(i, n), 0) << i << " in " << n;
}

TEST(Mirror, MatchesPeriodicReflectionNearTheImage)
{
    for (int n : {2, 3, 4, 7, 9, 64})
        for (int i = -6 * n; i <= 7 * n; ++i) ASSERT_EQ(vn_mirror(i, n), mirror_ref(i, n)) << i << " in " << n;
}

TEST(Mirror, FarOutIndicesEndInside)
{
    for (int n : {2, 4, 9, 1920, 1 << 20})
        for (int i : {INT_MIN, INT_MIN + 1, -1000000000, -100 * n, 100 * n, 1000000000, INT_MAX - 1, INT_MAX}) {
            int m = vn_mirror(i, n);
            EXPECT_TRUE(m >= 0 && m < n) << i << " in " << n << " gave " << m;
        }
}

TEST(IntegerDivision, FloorAndCeilForBothSigns)
{
    struct Case {
        int a, b, floorWant, ceilWant;
    } cases[] = {{-1, 4, -1, 0}, {-4, 4, -1, -1}, {-5, 4, -2, -1}, {-7, 4, -2, -1},
                 {1, 4, 0, 1},   {0, 4, 0, 0},    {8, 4, 2, 2},    {9, 4, 2, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(vn_floordiv(c.a, c.b), c.floorWant) << c.a << "/" << c.b;
        EXPECT_EQ(vn_ceildiv(c.a, c.b), c.ceilWant) << c.a << "/" << c.b;
    }
    for (int b = 1; b <= 9; ++b)
        for (int a = -60; a <= 60; ++a) {
            ASSERT_EQ(vn_floordiv(a, b), (int)std::floor((double)a / b)) << a << "/" << b;
            ASSERT_EQ(vn_ceildiv(a, b), (int)std::ceil((double)a / b)) << a << "/" << b;
        }
}

// ---------------------------------------------------------------------------
// Float helpers
// ---------------------------------------------------------------------------

TEST(Sane, NonFiniteAndHugeValues)
{
    struct Case {
        float in, want;
    } cases[] = {{kNaN, 0.0f},   {-kNaN, 0.0f},    {kInf, 1e6f},     {-kInf, -1e6f}, {2e6f, 1e6f},
                 {-3e7f, -1e6f}, {0.25f, 0.25f},   {-1e6f, -1e6f},   {1e-40f, 1e-40f}};
    for (const Case& c : cases) EXPECT_EQ(bits(vn_sane(c.in)), bits(c.want)) << c.in;
}

TEST(Clampf, NaNPassesUnchanged)
{
    EXPECT_TRUE(std::isnan(vn_clampf(kNaN, 0.0f, 1.0f)));
    EXPECT_EQ(vn_clampf(-2.0f, 0.0f, 1.0f), 0.0f);
    EXPECT_EQ(vn_clampf(2.0f, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(vn_clampf(0.5f, 0.0f, 1.0f), 0.5f);
}

// Bins are dyadic and distinct per channel, with unequal steps, so reading a
// wrong bin, a wrong channel or a wrong fraction shows, and the expected
// values are exact. Everything around the bins is NaN: a read past bin 15,
// even with a zero weight, poisons the result.
TEST(NoiseLevelFunction, BinsAndInterpolation)
{
    std::vector<float> prof(VN_PROF_SIZE, kNaN);
    auto G = [](int c, int i) { return 100.0f * (float)(c + 1) + 0.5f * (float)(i * i); };
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) prof[VN_PROF_G + 16 * c + i] = G(c, i);
    for (int c = 0; c < 3; ++c) {
        struct Case {
            float b, want;
        } cases[] = {
            {kNaN, G(c, 0)},        {-kInf, G(c, 0)},  {-0.5f, G(c, 0)}, {0.0f, G(c, 0)},
            {1.0f, G(c, 15)},       {7.0f, G(c, 15)},  {kInf, G(c, 15)},
            {0.5f, 0.5f * (G(c, 7) + G(c, 8))},        {0.25f, G(c, 3) + 0.75f * (G(c, 4) - G(c, 3))},
        };
        for (const Case& k : cases) EXPECT_EQ(vn_nlf(prof.data(), c, k.b), k.want) << "c " << c << " b " << k.b;
    }
}

// ---------------------------------------------------------------------------
// 8x8 DCT
// ---------------------------------------------------------------------------

TEST(Dct, ForwardMatchesOrthonormalDctII)
{
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        std::vector<float> in = random_block(seed, -1.0f, 1.0f);
        double want[64];
        dct2_ref(in.data(), want);
        std::vector<float> got = in;
        vn_fdct2(got.data());
        for (int f = 0; f < 64; ++f) ASSERT_NEAR(got[f], want[f], 2e-6) << "seed " << seed << " coefficient " << f;
    }
    // A pattern that varies only along x puts all its energy in row 0 of the
    // coefficients (vertical frequency 0).
    std::vector<float> stripes(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) stripes[8 * y + x] = (float)std::cos((2 * x + 1) * 3 * std::acos(-1.0) / 16);
    vn_fdct2(stripes.data());
    // Coefficient 3 is sqrt(1/8) * 1/2 * 8 rows * 4 (the sum of cos^2 over x).
    for (int f = 0; f < 64; ++f) EXPECT_NEAR(stripes[f], f == 3 ? 4.0 * std::sqrt(2.0) : 0.0, 4e-6) << f;
}

TEST(Dct, ConstantBlockHasOnlyDc)
{
    for (float v : {1.0f, -0.3f, 1000.0f}) {
        std::vector<float> b(64, v);
        vn_fdct2(b.data());
        EXPECT_NEAR(b[0], 8.0 * v, 1e-6 * 8.0 * std::fabs(v)) << v;
        // Every difference inside the butterflies is exactly zero.
        for (int f = 1; f < 64; ++f) EXPECT_EQ(b[f], 0.0f) << v << " coefficient " << f;
        std::vector<float> c(64, v);
        EXPECT_EQ(fdct_named(c), b) << v;
    }
}

TEST(Dct, RoundTripReturnsTheBlock)
{
    for (std::uint64_t seed = 11; seed <= 18; ++seed) {
        std::vector<float> in = random_block(seed, -100.0f, 100.0f);
        std::vector<float> arr = in;
        vn_fdct2(arr.data());
        vn_idct2(arr.data());
        std::vector<float> named = idct_named(fdct_named(in));
        for (int k = 0; k < 64; ++k) {
            ASSERT_NEAR(arr[k], in[k], 1e-4) << "seed " << seed << " sample " << k;
            ASSERT_NEAR(named[k], in[k], 1e-4) << "seed " << seed << " sample " << k;
        }
    }
}

// The block kernels use the register macros, the sampling kernel the array
// forms: both must give the same bits in both directions.
TEST(Dct, RegisterAndArrayFormsAgreeBitwise)
{
    for (std::uint64_t seed = 21; seed <= 28; ++seed) {
        std::vector<float> in = random_block(seed, -3.0f, 5.0f);
        std::vector<float> arr = in;
        vn_fdct2(arr.data());
        std::vector<float> named = fdct_named(in);
        ASSERT_EQ(std::memcmp(arr.data(), named.data(), 256), 0) << "forward, seed " << seed;

        // Rows first would round differently, so the comparison above sees
        // the 2-D order and not just the 1-D butterflies.
        std::vector<float> rowsFirst = in;
        for (int i = 0; i < 8; ++i) vn_fdct8(rowsFirst.data() + 8 * i, 1);
        for (int i = 0; i < 8; ++i) vn_fdct8(rowsFirst.data() + i, 8);
        EXPECT_NE(std::memcmp(arr.data(), rowsFirst.data(), 256), 0) << "seed " << seed;

        std::vector<float> inv = arr;
        vn_idct2(inv.data());
        std::vector<float> invNamed = idct_named(arr);
        ASSERT_EQ(std::memcmp(inv.data(), invNamed.data(), 256), 0) << "inverse, seed " << seed;
    }
}

// ---------------------------------------------------------------------------
// Block access
// ---------------------------------------------------------------------------

// A 9x7 image: blocks that start above/left of it and blocks that run past
// its end read mirrored positions.
TEST(BlockAccess, MirroredPositions)
{
    VNKP kp = zero_kp();
    kp.w = 9;
    kp.h = 7;
    kp.pitch = 11;
    {
        VN_BLOCK_XY(-3, -2);
        int xs[8] = {xs0, xs1, xs2, xs3, xs4, xs5, xs6, xs7};
        int ys[8] = {ys0, ys1, ys2, ys3, ys4, ys5, ys6, ys7};
        const int wantX[8] = {2, 1, 0, 0, 1, 2, 3, 4};
        const int wantY[8] = {1, 0, 0, 1, 2, 3, 4, 5};
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(xs[k], wantX[k]) << k;
            EXPECT_EQ(ys[k], wantY[k]) << k;
        }
    }
    {
        VN_BLOCK_XY(5, 3);
        int xs[8] = {xs0, xs1, xs2, xs3, xs4, xs5, xs6, xs7};
        int ys[8] = {ys0, ys1, ys2, ys3, ys4, ys5, ys6, ys7};
        const int wantX[8] = {5, 6, 7, 8, 8, 7, 6, 5};
        const int wantY[8] = {3, 4, 5, 6, 6, 5, 4, 3};
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(xs[k], wantX[k]) << k;
            EXPECT_EQ(ys[k], wantY[k]) << k;
        }
    }
}

// Values spread over many binades make every summation order round
// differently; the block total must be eight column sums (rows added in
// order) combined as a pairwise tree.
TEST(BlockAccess, BlockSumOrder)
{
    VNKP kp = zero_kp();
    kp.w = 13;
    kp.h = 10;
    kp.pitch = 16;
    TestRng rng(77);
    std::vector<float> plane(kp.pitch * kp.h);
    for (float& v : plane) {
        float m = rng.uniform(1.0f, 2.0f) * std::ldexp(1.0f, (int)(rng.next() % 24) - 8);
        v = (rng.next() & 1) ? -m : m;
    }
    const int bx = 3, by = 1;
    auto at = [&](int r, int c) { return plane[(by + r) * kp.pitch + bx + c]; };

    float q[8];
    for (int c = 0; c < 8; ++c) {
        q[c] = 0.0f;
        for (int r = 0; r < 8; ++r) q[c] = q[c] + at(r, c);
    }
    const float want = ((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]));

    // The fixture has power only if other orders give other bits.
    float rowMajor = 0.0f, columnsSequential = 0.0f;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) rowMajor = rowMajor + at(r, c);
    for (int c = 0; c < 8; ++c) columnsSequential = columnsSequential + q[c];
    float rowSums[8];
    for (int r = 0; r < 8; ++r) {
        rowSums[r] = 0.0f;
        for (int c = 0; c < 8; ++c) rowSums[r] = rowSums[r] + at(r, c);
    }
    const float rowTree = ((rowSums[0] + rowSums[1]) + (rowSums[2] + rowSums[3])) +
                          ((rowSums[4] + rowSums[5]) + (rowSums[6] + rowSums[7]));
    ASSERT_NE(bits(want), bits(rowMajor));
    ASSERT_NE(bits(want), bits(columnsSequential));
    ASSERT_NE(bits(want), bits(rowTree));

    const float* pl = plane.data();
    float got;
    VN_BLOCK_XY(bx, by);
    VN_BLOCKSUM(pl, got);
    EXPECT_EQ(bits(got), bits(want));
    EXPECT_EQ(bits(VN_TREE8(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7])), bits(want));
}

// ---------------------------------------------------------------------------
// Colour
// ---------------------------------------------------------------------------

TEST(Opponent, TransformIsOrthonormal)
{
    double M[3][3], N[3][3]; // M: RGB -> opponent, N: opponent -> RGB, column j from unit vector j
    for (int j = 0; j < 3; ++j) {
        float e[3] = {0, 0, 0};
        e[j] = 1.0f;
        float a, b, c;
        vn_rgb_to_opp(e[0], e[1], e[2], &a, &b, &c);
        M[0][j] = a, M[1][j] = b, M[2][j] = c;
        vn_opp_to_rgb(e[0], e[1], e[2], &a, &b, &c);
        N[0][j] = a, N[1][j] = b, N[2][j] = c;
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double mmT = 0.0;
            for (int k = 0; k < 3; ++k) mmT += M[i][k] * M[j][k];
            EXPECT_NEAR(mmT, i == j ? 1.0 : 0.0, 1e-7) << i << "," << j;
            EXPECT_NEAR(N[i][j], M[j][i], 1e-7) << "inverse is the transpose at " << i << "," << j;
        }
    // Y carries brightness only: grey has no chroma.
    EXPECT_NEAR(M[0][0], 1.0 / std::sqrt(3.0), 1e-7);
    EXPECT_EQ(M[1][1], 0.0);
}

TEST(Opponent, RoundTrip)
{
    TestRng rng(5);
    for (int k = 0; k < 1000; ++k) {
        float r = rng.uniform(-1.0f, 2.0f), g = rng.uniform(-1.0f, 2.0f), b = rng.uniform(-1.0f, 2.0f);
        float y, c1, c2, r2, g2, b2;
        vn_rgb_to_opp(r, g, b, &y, &c1, &c2);
        vn_opp_to_rgb(y, c1, c2, &r2, &g2, &b2);
        ASSERT_NEAR(r2, r, 1e-6f);
        ASSERT_NEAR(g2, g, 1e-6f);
        ASSERT_NEAR(b2, b, 1e-6f);
    }
}

TEST(HueChroma, PrimariesGreyAndWrap)
{
    struct Case {
        float r, g, b, hue, chroma;
    } cases[] = {
        {0.3f, 0.3f, 0.3f, 0.0f, 0.0f},         // grey
        {1, 0, 0, 0.0f, 1.0f},                  // red
        {0, 1, 0, 1.0f / 3, 1.0f},              // green
        {0, 0, 1, 2.0f / 3, 1.0f},              // blue
        {1, 1, 0, 1.0f / 6, 1.0f},              // yellow
        {0, 1, 1, 0.5f, 1.0f},                  // cyan
        {1, 0, 1, 5.0f / 6, 1.0f},              // magenta: negative sector wraps
        {1, 0, 0.5f, 1.0f - 1.0f / 12, 1.0f},   // red towards blue wraps
        {0.8f, 0.2f, 0.5f, 1.0f - 0.3f / 0.6f / 6, 0.6f},
        {0.5f, 0.5f + 5e-7f, 0.5f, 0.0f, 5e-7f}, // chroma below 1e-6: hue stays 0
    };
    for (const Case& c : cases) {
        float hue = -1, chroma = -1;
        vn_hue_chroma(c.r, c.g, c.b, &hue, &chroma);
        EXPECT_NEAR(hue, c.hue, 1e-6f) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(chroma, c.chroma, 1e-6f) << c.r << " " << c.g << " " << c.b;
        EXPECT_TRUE(hue >= 0.0f && hue < 1.0f);
    }
}

TEST(Smooth, StepAndCurve)
{
    struct Case {
        float e0, e1, x, want;
    } cases[] = {
        // e1 <= e0: a step at e0.
        {0.5f, 0.5f, 0.49f, 0.0f}, {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 3.0f, 1.0f},
        {0.6f, 0.2f, 0.59f, 0.0f}, {0.6f, 0.2f, 0.6f, 1.0f}, {0.6f, 0.2f, 0.3f, 0.0f},
        // Endpoints, outside, midpoint and a quarter (t = 1/4: 1/16 * 5/2).
        {1.0f, 3.0f, 1.0f, 0.0f},  {1.0f, 3.0f, 3.0f, 1.0f}, {1.0f, 3.0f, -5.0f, 0.0f},
        {1.0f, 3.0f, 9.0f, 1.0f},  {1.0f, 3.0f, 2.0f, 0.5f}, {1.0f, 3.0f, 1.5f, 0.15625f},
    };
    for (const Case& c : cases) EXPECT_EQ(vn_smooth(c.e0, c.e1, c.x), c.want) << c.e0 << " " << c.e1 << " " << c.x;
}

// ---------------------------------------------------------------------------
// Sampling
// ---------------------------------------------------------------------------

// A 6x5 linear ramp with a pitch of 9; the padding holds NaN so that any read
// outside a row shows in the result.
class Sampling : public ::testing::Test {
protected:
    static constexpr int W = 6, H = 5, P = 9;
    std::vector<float> plane = std::vector<float>(P * H, kNaN);
    static float ramp(int x, int y) { return 2.0f * (float)x + 3.0f * (float)y; }
    void SetUp() override
    {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) plane[y * P + x] = ramp(x, y);
    }
    float at(int x, int y) const { return plane[y * P + x]; }
    float bilin(float u, float v) const { return vn_bilin(plane.data(), W, H, P, u, v); }
    float cubic(float u, float v) const { return vn_cubic(plane.data(), W, H, P, u, v); }
};

TEST_F(Sampling, IntegerPositionsReproduceSamples)
{
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            EXPECT_EQ(bilin((float)x, (float)y), at(x, y)) << x << "," << y;
            EXPECT_EQ(cubic((float)x, (float)y), at(x, y)) << x << "," << y;
        }
}

TEST_F(Sampling, EdgesClamp)
{
    struct Case {
        float u, v;
        int x, y; // the sample every tap clamps to
    } cases[] = {{-3.5f, -2.0f, 0, 0},   {-0.25f, -7.75f, 0, 0}, {W - 1 + 0.5f, 1.0f, W - 1, 1},
                 {40.0f, 2.0f, W - 1, 2}, {2.0f, H - 1 + 0.75f, 2, H - 1}, {1e4f, -1e4f, W - 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(bilin(c.u, c.v), at(c.x, c.y)) << c.u << "," << c.v;
    // Cubic: far outside every tap reads the corner; the weights sum to one.
    EXPECT_NEAR(cubic(-20.25f, 17.5f), at(0, H - 1), 1e-5f);
    EXPECT_NEAR(cubic(30.75f, -9.5f), at(W - 1, 0), 1e-5f);
    // At u = -0.5 the taps -2, -1, 0, 1 read columns 0, 0, 0, 1 (clamped, not
    // mirrored): weights at t = 1/2 are -1/16, 9/16, 9/16, -1/16.
    EXPECT_EQ(cubic(-0.5f, 2.0f), at(0, 2) + (-0.0625f) * (at(1, 2) - at(0, 2)));
    // At u = 0.5 the left tap is clamped and the taps of row 0 read 0, 0, 2, 4.
    EXPECT_EQ(cubic(0.5f, 0.0f), 0.875f);
}

// Catmull-Rom reproduces linear functions; with dyadic fractions every step
// is exact, as is bilinear interpolation.
TEST_F(Sampling, LinearRampIsExactInTheInterior)
{
    for (float u : {1.0f, 1.25f, 1.5f, 2.75f, 3.125f})
        for (float v : {1.0f, 1.5f, 1.75f, 2.25f}) {
            float want = 2.0f * u + 3.0f * v;
            EXPECT_EQ(cubic(u, v), want) << u << "," << v;
            EXPECT_EQ(bilin(u, v), want) << u << "," << v;
        }
    // Bilinear needs only the two neighbours, so it is exact up to the edge.
    EXPECT_EQ(bilin(4.5f, 3.25f), 2.0f * 4.5f + 3.0f * 3.25f);
}
