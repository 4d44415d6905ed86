// Pyramid kernels: the 2x reduction (k_down2), the coarse-minus-reduced
// delta (k_subdown) and its bilinear enlargement back onto the fine level
// (k_upadd). References are computed here in double with their own boundary
// rule; images use a pitch and plane stride larger than the width and plane
// size so that a kernel mixing them up reads the wrong samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernel_runner.h"

namespace {

// Runs the three pyramid kernels on the CPU and compares them with slow double-precision formulas
// or with values that follow by arithmetic. down2, subdown and upadd wrap one kernel each, and
// pyr_kp gives them their shared geometry. Images go in as planar float buffers in which sample
// (x, y) of plane c sits at c * ps + y * pitch + x. The round-trip test chains the wrappers: the
// output of down2 is the coarse input of subdown, whose delta then goes to upadd.
struct Img {
    int w = 0, h = 0, planes = 0, pitch = 0, ps = 0;
    std::vector<float> v;
    Img(int w_, int h_, int planes_, float fill = 0.0f)
        : w(w_), h(h_), planes(planes_), pitch(w_ + 3), ps((w_ + 3) * h_ + 5),
          v((size_t)(planes_ * ((w_ + 3) * h_ + 5)), fill)
    {
    }
    float& at(int c, int x, int y) { return v[(size_t)(c * ps + y * pitch + x)]; }
    float at(int c, int x, int y) const { return v[(size_t)(c * ps + y * pitch + x)]; }
};

// The samples run from -1 to 2, so values outside 0..1 are exercised too. They are drawn plane by
// plane and row by row from one generator, so a given size and seed reproduce the same image.
Img random_img(int w, int h, int planes, std::uint64_t seed)
{
    Img im(w, h, planes, -999.0f); // padding keeps a value no kernel may read
    TestRng rng(seed);
    for (int c = 0; c < planes; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) im.at(c, x, y) = rng.uniform(-1.0f, 2.0f);
    return im;
}

// Reflects about the outer edge of the border pixel, so that pixel appears twice: with n = 5,
// index -1 gives 0, 5 gives 4 and 6 gives 3.
int mirror_ref(int i, int n)
{
    if (n == 1) return 0;
    // The remainder of a negative number is negative or zero in C++, hence the added period and
    // the second modulo: for i = -1 and n = 5, -1 + 10 gives 9, which folds to 0.
    int m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

// Binomial [1 3 3 1] / 8 over fine samples 2X - 1 .. 2X + 2 in each direction.
double reduce_ref(const Img& f, int c, int X, int Y)
{
    // The weights sum to 1, which is why a constant plane must come out unchanged.
    const double wt[4] = {0.125, 0.375, 0.375, 0.125};
    double s = 0.0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            s += wt[j] * wt[i] * f.at(c, mirror_ref(2 * X - 1 + i, f.w), mirror_ref(2 * Y - 1 + j, f.h));
    return s;
}

// u and v are coarse pixel coordinates with integers at pixel centres. Indices are clamped after
// the fractions are taken, so outside the image both neighbours become the same border pixel and
// the fraction no longer matters.
double bilin_ref(const Img& d, int c, double u, double v)
{
    auto cl = [](int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); };
    // A cast alone would truncate -0.25 to 0 and give a fraction of -0.25; floor gives -1 and the
    // fraction 0.75.
    int x0 = (int)std::floor(u), y0 = (int)std::floor(v);
    double ax = u - x0, ay = v - y0;
    double a = d.at(c, cl(x0, d.w), cl(y0, d.h)), b = d.at(c, cl(x0 + 1, d.w), cl(y0, d.h));
    double e = d.at(c, cl(x0, d.w), cl(y0 + 1, d.h)), g = d.at(c, cl(x0 + 1, d.w), cl(y0 + 1, d.h));
    return (a * (1 - ax) + b * ax) * (1 - ay) + (e * (1 - ax) + g * ax) * ay;
}

// The fine level goes into w, h, pitch and ps, the coarse level into the fields ending in 2,
// whichever of the two the kernel writes.
VNKP pyr_kp(const Img& fine, const Img& coarse)
{
    VNKP kp = zero_kp();
    kp.w = fine.w;
    kp.h = fine.h;
    kp.pitch = fine.pitch;
    kp.ps = fine.ps;
    kp.w2 = coarse.w;
    kp.h2 = coarse.h;
    kp.pitch2 = coarse.pitch;
    kp.ps2 = coarse.ps;
    return kp;
}

// reduce is the number of planes the kernel is asked for and may be smaller than planesOut; planes
// it leaves alone keep the fill of -5.
Img down2(const Img& fine, int planesOut, int reduce)
{
    Img src = fine;
    // Sizes round up, so an odd last column gets its own coarse pixel: 5 becomes 3 and 1 stays 1.
    Img dst((fine.w + 1) / 2, (fine.h + 1) / 2, planesOut, -5.0f);
    VNKP kp = pyr_kp(fine, dst);
    kp.i0 = reduce;
    EXPECT_TRUE(cpu_run(VN_K_DOWN2, dst.w, dst.h, {&src.v, &dst.v}, kp, false));
    return dst;
}

// Launched once per coarse pixel. Bit c of chmask selects plane c, and the result goes straight
// into the caller's delta, which must already have the coarse size.
void subdown(const Img& fine, const Img& coarse, Img& delta, int chmask)
{
    Img f = fine, c = coarse;
    VNKP kp = pyr_kp(fine, coarse);
    kp.chmask = chmask;
    EXPECT_TRUE(cpu_run(VN_K_SUBDOWN, coarse.w, coarse.h, {&f.v, &c.v, &delta.v}, kp, false));
}

// Launched once per fine pixel and adds in place: the fine buffer is passed directly, while the
// delta is copied because it is const here.
void upadd(Img& fine, const Img& delta, int chmask)
{
    Img d = delta;
    VNKP kp = pyr_kp(fine, delta);
    kp.chmask = chmask;
    EXPECT_TRUE(cpu_run(VN_K_UPADD, fine.w, fine.h, {&fine.v, &d.v}, kp, false));
}

struct SizeCase {
    int w, h;
};
// One-pixel sides send all taps of that axis to a single sample, the 2 x 2 case mirrors at both
// ends at once, and odd sizes test the rounding up.
const SizeCase kSizes[] = {{1, 1}, {1, 6}, {6, 1}, {2, 2}, {5, 3}, {7, 9}, {16, 8}, {33, 17}};

} // namespace

TEST(Down2, MatchesBinomialReferenceAndWritesOnlyTheReducedPlanes)
{
    for (const SizeCase& s : kSizes) {
        Img fine = random_img(s.w, s.h, 4, 11 + s.w * 7 + s.h);
        Img out = down2(fine, 4, 3); // plane 3 of the destination is not asked for
        ASSERT_EQ(out.w, (s.w + 1) / 2);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < out.h; ++y)
                for (int x = 0; x < out.w; ++x)
                    EXPECT_NEAR(out.at(c, x, y), reduce_ref(fine, c, x, y), 2e-6)
                        << s.w << "x" << s.h << " plane " << c << " at " << x << "," << y;
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) EXPECT_EQ(out.at(3, x, y), -5.0f);
    }
}

TEST(Down2, ConstantPlanesStayConstantAlsoAtBorders)
{
    // Dyadic constants go through the filter without rounding; others may
    // move by an ulp.
    const float values[] = {0.25f, -3.5f, 1.0f, 0.3f, 7.1f};
    for (const SizeCase& s : kSizes)
        for (float v : values) {
            Img fine(s.w, s.h, 1, v);
            Img out = down2(fine, 1, 1);
            for (int y = 0; y < out.h; ++y)
                for (int x = 0; x < out.w; ++x) {
                    // Equality is demanded where the filter is exact; EXPECT_FLOAT_EQ tolerates 4
                    // ulps for the rest.
                    if (v == 0.25f || v == -3.5f || v == 1.0f)
                        EXPECT_EQ(out.at(0, x, y), v) << s.w << "x" << s.h;
                    else
                        EXPECT_FLOAT_EQ(out.at(0, x, y), v) << s.w << "x" << s.h;
                }
        }
}

TEST(Down2, BorderTapsMirrorAtBothEnds)
{
    // A row 1 2 4 8 16 (or the same column): coarse 0 reads fine -1, 0, 1, 2
    // = 0, 0, 1, 2; the last coarse column of the odd width reads 3, 4, 5, 6
    // = 3, 4, 4, 3. All values are exact in float.
    const float row[5] = {1, 2, 4, 8, 16};
    for (bool vertical : {false, true}) {
        // Across the one-pixel side the four taps hit the same sample with weights summing to 1,
        // so the 2D result equals the 1D filter along the row.
        Img fine(vertical ? 1 : 5, vertical ? 5 : 1, 1);
        for (int i = 0; i < 5; ++i) fine.at(0, vertical ? 0 : i, vertical ? i : 0) = row[i];
        Img out = down2(fine, 1, 1);
        float first = out.at(0, 0, 0);
        float last = vertical ? out.at(0, 0, 2) : out.at(0, 2, 0);
        // The samples are 1, 1, 2, 4, which gives 0.625 + 1.125 = 1.75; at the far end 8, 16, 16,
        // 8 give 2 + 12 = 14.
        EXPECT_EQ(first, 0.125f * (1 + 4) + 0.375f * (1 + 2)) << vertical;
        EXPECT_EQ(last, 0.125f * (8 + 8) + 0.375f * (16 + 16)) << vertical;
    }
    // One pixel reduces to itself.
    Img one(1, 1, 3);
    one.at(0, 0, 0) = 0.75f;
    one.at(1, 0, 0) = -0.3f;
    one.at(2, 0, 0) = 1e-3f;
    Img out = down2(one, 3, 3);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out.at(c, 0, 0), one.at(c, 0, 0));
}

TEST(SubdownUpadd, ExactReductionChangesNothingAndUnselectedChannelsStayAlone)
{
    for (const SizeCase& s : {SizeCase{9, 7}, SizeCase{8, 6}, SizeCase{1, 5}}) {
        Img fine = random_img(s.w, s.h, 3, 40 + s.w);
        // The coarse level comes from the kernel, not from reduce_ref: the exact zeros expected
        // below need k_subdown to repeat the reduction of k_down2 bit for bit.
        Img coarse = down2(fine, 3, 3);
        // Mask 7 selects all planes without an offset, 5 leaves out the shifted plane 1, and 2
        // selects that plane alone.
        struct Case {
            int chmask;
            float offset1; // added to coarse plane 1
        } cases[] = {{7, 0.0f}, {5, 0.5f}, {2, 0.5f}};
        for (const Case& k : cases) {
            Img c = coarse;
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) c.at(1, x, y) += k.offset1;
            // The fill of 123 shows whether k_subdown writes zeros into unselected planes or
            // merely skips them; zeros are required.
            Img delta(c.w, c.h, 3, 123.0f);
            subdown(fine, c, delta, k.chmask);
            for (int ch = 0; ch < 3; ++ch)
                for (int y = 0; y < c.h; ++y)
                    for (int x = 0; x < c.w; ++x) {
                        // The delta is coarse minus reduced, so raising coarse plane 1 by 0.5
                        // yields +0.5, provided its mask bit is set.
                        float want = (k.chmask >> ch & 1) && ch == 1 ? k.offset1 : 0.0f;
                        if (want == 0.0f)
                            EXPECT_EQ(delta.at(ch, x, y), 0.0f) << "mask " << k.chmask << " ch " << ch;
                        else
                            EXPECT_NEAR(delta.at(ch, x, y), want, 1e-6);
                    }
            // Planes outside the mask get garbage in the delta: upadd must
            // still leave them alone.
            for (int ch = 0; ch < 3; ++ch)
                if (!(k.chmask >> ch & 1))
                    for (int y = 0; y < c.h; ++y)
                        for (int x = 0; x < c.w; ++x) delta.at(ch, x, y) = 1e3f;
            Img f = fine;
            upadd(f, delta, k.chmask);
            for (int ch = 0; ch < 3; ++ch)
                for (int y = 0; y < s.h; ++y)
                    for (int x = 0; x < s.w; ++x) {
                        // A constant delta of 0.5 interpolates to 0.5 everywhere, so the selected
                        // plane rises by that amount; elsewhere the samples must stay
                        // bit-identical.
                        if (k.offset1 != 0.0f && ch == 1 && (k.chmask & 2))
                            EXPECT_NEAR(f.at(ch, x, y), fine.at(ch, x, y) + 0.5f, 2e-6);
                        else
                            EXPECT_EQ(f.at(ch, x, y), fine.at(ch, x, y))
                                << s.w << "x" << s.h << " mask " << k.chmask << " ch " << ch;
                    }
        }
    }
}

TEST(Upadd, BilinearWithClampedEdges)
{
    for (const SizeCase& s : {SizeCase{9, 7}, SizeCase{8, 6}, SizeCase{1, 1}, SizeCase{2, 5}}) {
        Img delta = random_img((s.w + 1) / 2, (s.h + 1) / 2, 3, 70 + s.h);
        // Starting from zero leaves the enlarged delta itself in the fine image.
        Img fine(s.w, s.h, 3, 0.0f);
        upadd(fine, delta, 7);
        for (int c = 0; c < 3; ++c) {
            // Pixel 0 samples at -0.25 and lands exactly on coarse pixel 0.
            EXPECT_EQ(fine.at(c, 0, 0), delta.at(c, 0, 0));
            // The centre of fine pixel x lies at 0.5 x - 0.25 on the coarse grid: x = 3 gives
            // 1.25, three quarters of pixel 1 and one quarter of pixel 2. With width 8, x = 7
            // gives 3.25 and its right neighbour 4 is clamped to 3.
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x)
                    EXPECT_NEAR(fine.at(c, x, y), bilin_ref(delta, c, 0.5 * x - 0.25, 0.5 * y - 0.25), 2e-6)
                        << s.w << "x" << s.h << " at " << x << "," << y;
        }
        // A constant delta is added exactly everywhere, borders included.
        Img flat((s.w + 1) / 2, (s.h + 1) / 2, 3, 0.375f);
        // 1 + 0.375 is exact in float, so any interpolation weights that fail to sum to 1 can show
        // up as a difference.
        Img f2(s.w, s.h, 3, 1.0f);
        upadd(f2, flat, 7);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) EXPECT_EQ(f2.at(c, x, y), 1.375f);
    }
}
