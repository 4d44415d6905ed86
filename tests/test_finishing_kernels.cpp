// Finishing kernels: the separable blur pass and the unsharp-mask update of
// "Unsharp Mask", the colour-and-mask matte and its box blur of "Blend with
// Original". References are written here from the definitions, in double,
// with their own boundary rule (half-sample symmetric extension as a
// period-2n fold); images carry a pitch and plane stride larger than their
// width and plane size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kernel_runner.h"
#include "test_image.h"

namespace {

// Fills outputs and unset inputs. NaN fails every equality and near check, so a pixel the kernel
// skips, or a sample it should not have used, turns into a test failure.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Img : TestImage {
    Img(int w_, int h_, int planes_, float fill = 0.0f) : TestImage(w_, h_, planes_, fill, 3, 2) {}
};

// The image starts out as NaN and only the w x h pixels of each plane are overwritten, so anything
// else the constructor filled keeps NaN and spoils a result that uses it.
Img random_img(int w, int h, int planes, std::uint64_t seed)
{
    Img im(w, h, planes, kNaN);
    TestRng rng(seed);
    for (int c = 0; c < planes; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) im.at(c, x, y) = rng.uniform(0.0f, 1.0f);
    return im;
}

// Folds any index into 0..n-1 with the edge pixel repeated: for n = 3, index -1 gives m = 5 and so
// pixel 0, and index 3 gives pixel 2. Far indices fold repeatedly, and n = 1 always gives 0. n
// must be positive, since 2n is the divisor.
int mirror_ref(int i, int n)
{
    // The remainder of a negative number is negative in C++, so 2n is added and the remainder
    // taken again: -7 with n = 3 goes to -1, then 5.
    const int m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

} // namespace

// --- Blur pass -------------------------------------------------------------

TEST(BlurPass, MatchesADirectMirroredConvolution)
{
    // dir 0 blurs along x and 1 along y. Bit c of chmask enables channel c, so 5 blurs channels 0
    // and 2 and leaves channel 1 alone.
    struct {
        int w, h, r, dir, chmask;
    } cases[] = {
        {9, 7, 0, 0, 7},  {9, 7, 0, 1, 5},  {17, 11, 3, 0, 7}, {17, 11, 4, 1, 2},
        {3, 9, 7, 0, 1},  // narrower than the radius: reflected more than once
        {11, 2, 6, 1, 7}, // lower than the radius
        {1, 5, 3, 0, 7},  // one pixel wide: every tap reads the pixel itself
    };
    for (auto c : cases) {
        const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " r" + std::to_string(c.r) +
                                 (c.dir ? " vertical" : " horizontal");
        Img src = random_img(c.w, c.h, 3, c.w * 31 + c.r);
        // Sources lie between 0 and 1 and the taps are positive, so no blur result can be -5; a
        // channel that still holds it was not written.
        Img dst(c.w, c.h, 3, -5.0f);
        // Entries that are not set below stay NaN, so a kernel that reads a tap beyond the radius
        // gives NaN.
        std::vector<float> prof(VN_PROF_SIZE, kNaN);
        TestRng rng(c.r + 1);
        // Distinct taps, so that a tap applied at the wrong distance shows.
        prof[VN_PROF_GAUSS] = c.r == 0 ? 1.0f : 0.3f;
        // The taps need not sum to 1: the reference uses the same values and does not normalise,
        // so the kernel must not either.
        for (int k = 1; k <= c.r; ++k) prof[VN_PROF_GAUSS + k] = rng.uniform(0.01f, 0.2f);
        // The source supplies the geometry for both images, which works because dst is built with
        // the same size and plane count.
        VNKP kp = image_kp(src);
        kp.chmask = c.chmask;
        kp.i0 = c.r;
        kp.i1 = c.dir;
        ASSERT_TRUE(cpu_run(VN_K_BLUR1D, c.w, c.h, {&src.v, &dst.v, &prof}, kp)) << name;
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    if (!(c.chmask & (1 << ch))) {
                        ASSERT_EQ(dst.at(ch, x, y), -5.0f) << name << ": channel " << ch << " written";
                        continue;
                    }
                    // Radius 0 with a centre tap of 1 has to be an exact copy, so this compares
                    // for equality and not within a tolerance.
                    if (c.r == 0) {
                        ASSERT_EQ(dst.at(ch, x, y), src.at(ch, x, y)) << name;
                        continue;
                    }
                    double r = prof[VN_PROF_GAUSS] * (double)src.at(ch, x, y);
                    // Each tap weighs the two pixels at distance k, and each side is folded on its
                    // own. For x = 0 and k = 1 the left one is pixel 0 again.
                    for (int k = 1; k <= c.r; ++k) {
                        const double a = c.dir ? src.at(ch, x, mirror_ref(y - k, c.h)) : src.at(ch, mirror_ref(x - k, c.w), y);
                        const double b = c.dir ? src.at(ch, x, mirror_ref(y + k, c.h)) : src.at(ch, mirror_ref(x + k, c.w), y);
                        r += prof[VN_PROF_GAUSS + k] * (a + b);
                    }
                    ASSERT_NEAR(dst.at(ch, x, y), r, 1e-5) << name << " at " << x << "," << y;
                }
    }
}

// --- Unsharp mask ----------------------------------------------------------

TEST(UnsharpMask, OnlyDifferencesStrictlyAboveTheThresholdAreAmplified)
{
    // Dyadic values: every difference and every update is exact.
    const float diffs[] = {0.125f, -0.125f, 0.25f, -0.5f, 0.0f, 0.0625f, 0.1875f};
    // Must equal the number of entries in diffs, as it is both the image width and the loop bound.
    const int n = 7;
    for (float threshold : {0.125f, 0.0f}) {
        Img img(n, 1, 3), blur(n, 1, 3);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < n; ++i) {
                // Each channel gets its own base value (0.5, 0.5625, 0.625), and the blurred image
                // is set so that image minus blur is exactly diffs[i].
                img.at(c, i, 0) = 0.5f + 0.0625f * c;
                blur.at(c, i, 0) = img.at(c, i, 0) - diffs[i];
            }
        // The kernel updates img in place, so the expected values need a copy taken before the
        // run.
        const Img before = img;
        VNKP kp = image_kp(img);
        kp.chmask = 5;
        kp.f0 = 0.75f;
        kp.f1 = threshold;
        ASSERT_TRUE(cpu_run(VN_K_USM, n, 1, {&img.v, &blur.v}, kp));
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < n; ++i) {
                const float v = before.at(c, i, 0);
                // At threshold 0.125 the differences of 0.125 and -0.125 stay as they are, while
                // 0.25 turns 0.5 into 0.5 + 0.75 * 0.25 = 0.6875. At threshold 0 only the zero
                // difference is left alone. Channel 1 is off in chmask 5 and never changes.
                const bool changes = c != 1 && std::fabs(diffs[i]) > threshold;
                EXPECT_EQ(img.at(c, i, 0), changes ? v + 0.75f * diffs[i] : v)
                    << "threshold " << threshold << " difference " << diffs[i] << " channel " << c;
            }
    }
}

// --- Blend matte -----------------------------------------------------------

namespace {

// Independent colour references: the hexcone hue in the usual three-sector
// form, the opponent chroma plane, the RMS channel difference.
void hue_chroma_ref(double r, double g, double b, double& hue, double& chroma)
{
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    chroma = mx - mn;
    hue = 0.0;
    // Near grey the hue is undefined and the divisions below would blow up, so hue stays 0 and the
    // caller has to look at the chroma.
    if (chroma <= 1e-6) return;
    const double rc = (mx - r) / chroma, gc = (mx - g) / chroma, bc = (mx - b) / chroma;
    if (r == mx)
        hue = bc - gc;
    else if (g == mx)
        hue = 2.0 + rc - bc;
    else
        hue = 4.0 + gc - rc;
    // Brings the hue into 0 to 1, negative sectors included: (0.9, 0.1, 0.3) gives -0.25, then
    // -0.0417, which wraps to 0.9583.
    hue = hue / 6.0 - std::floor(hue / 6.0);
}

struct Rgb {
    double r, g, b;
};

// Mode 1 compares hue, mode 2 chroma, and any other mode the RGB values. Both colours are given as
// RGB, even when the kernel gets opponent planes.
double distance_ref(int mode, Rgb p, Rgb m)
{
    if (mode == 1) {
        double h1, c1, h2, c2;
        hue_chroma_ref(p.r, p.g, p.b, h1, c1);
        hue_chroma_ref(m.r, m.g, m.b, h2, c2);
        // A colour with almost no chroma has no usable hue, so it gets the largest distance this
        // mode can return. Two greys therefore do not match each other either.
        if (c1 < 0.02 || c2 < 0.02) return 1.0;
        const double dh = std::fabs(h1 - h2);
        // Hue is a circle, so the shorter way round counts: 0.9583 against 0.0417 differs by
        // 0.0833, not 0.9167. Doubling makes opposite hues 1 apart.
        return 2.0 * std::min(dh, 1.0 - dh);
    }
    if (mode == 2) {
        // Adding the same amount to R, G and B cancels on both axes, so (0.9, 0.4, 0.2) is at
        // distance 0 from (0.8, 0.3, 0.1) apart from rounding.
        const double a = ((p.r - p.b) - (m.r - m.b)) / std::sqrt(2.0);
        const double b = ((p.r - 2 * p.g + p.b) - (m.r - 2 * m.g + m.b)) / std::sqrt(6.0);
        return 0.8165 * std::sqrt(a * a + b * b);
    }
    const double dr = p.r - m.r, dg = p.g - m.g, db = p.b - m.b;
    return std::sqrt((dr * dr + dg * dg + db * db) / 3.0);
}

// Full match up to tol, then a smooth fall to 0 at tol + soft. With d = 0.1826, tol = 0.1 and soft
// = 0.2, t is 0.413 and the match about 0.63.
double match_ref(double d, double tol, double soft)
{
    // With both at zero the strict test below would reject even an identical colour, so distance 0
    // is accepted here.
    if (tol <= 0 && soft <= 0) return d <= 0 ? 1.0 : 0.0;
    if (soft <= 0) return d < tol ? 1.0 : 0.0;
    const double t = std::min(std::max((d - tol) / soft, 0.0), 1.0);
    return 1.0 - t * t * (3 - 2 * t);
}

// Inputs of one matte run. The mask is passed to the kernel in every run, even when it is not
// used, so it has a 1 x 1 default.
struct MatteSetup {
    Img orig{1, 1, 4};
    Img mask{1, 1, 4};
    VNKP kp = zero_kp();
};

// Writes R, G, B into the image planes, in opponent form unless flags has
// VNF_RGB.
void put_rgb(Img& im, int x, int y, Rgb c, int flags)
{
    if (flags & VNF_RGB) {
        im.at(0, x, y) = (float)c.r;
        im.at(1, x, y) = (float)c.g;
        im.at(2, x, y) = (float)c.b;
    } else {
        // The three rows are perpendicular and of unit length, so RGB distances are unchanged in
        // opponent form. Plane 3 is not written in either form.
        im.at(0, x, y) = (float)((c.r + c.g + c.b) / std::sqrt(3.0));
        im.at(1, x, y) = (float)((c.r - c.b) / std::sqrt(2.0));
        im.at(2, x, y) = (float)((c.r - 2 * c.g + c.b) / std::sqrt(6.0));
    }
}

// Fills in all image geometry from the setup's images, so tests set only the mode, colour and
// placement fields. It works on a copy of kp and leaves the setup ready for another run.
Img run_matte(MatteSetup& s)
{
    Img matte(s.orig.w, s.orig.h, 1, kNaN);
    VNKP kp = s.kp;
    kp.w = s.orig.w;
    kp.h = s.orig.h;
    kp.pitch = s.orig.pitch;
    kp.ps = s.orig.ps;
    // The mask has its own size and strides. The matte has none in kp, so it must be laid out like
    // orig.
    kp.w2 = s.mask.w;
    kp.h2 = s.mask.h;
    kp.pitch2 = s.mask.pitch;
    kp.ps2 = s.mask.ps;
    // An ASSERT cannot be used in a function that returns a value. After a failed run the matte is
    // still returned, and its NaN pixels fail the caller's checks too.
    EXPECT_TRUE(cpu_run(VN_K_MATTE, s.orig.w, s.orig.h, {&s.orig.v, &s.mask.v, &matte.v}, kp));
    return matte;
}

void set_colour(VNKP& kp, Rgb m)
{
    kp.f0 = (float)m.r;
    kp.f1 = (float)m.g;
    kp.f2 = (float)m.b;
}

} // namespace

TEST(BlendMatte, ColourMatchTable)
{
    // Each row below is a one-pixel image. The near-colour rows differ from orange by 1e-7 in
    // blue, which is still a distinct float and so must not match at zero tolerance.
    const Rgb orange{0.8, 0.3, 0.1}, grey{0.4, 0.4, 0.4};
    struct {
        const char* name;
        int mode, flags;
        Rgb pixel, colour;
        float tol, soft;
        int invert;
        double expect; // NaN: the reference value
    } cases[] = {
        {"rgb partial", 0, VNF_RGB, {0.5, 0.5, 0.5}, {0.8, 0.5, 0.4}, 0.1f, 0.2f, 0, kNaN},
        {"rgb partial, opponent planes", 0, 0, {0.5, 0.5, 0.5}, {0.8, 0.5, 0.4}, 0.1f, 0.2f, 0, kNaN},
        {"rgb inverted", 0, VNF_RGB, {0.5, 0.5, 0.5}, {0.8, 0.5, 0.4}, 0.1f, 0.2f, 1, kNaN},
        {"rgb within tolerance", 0, VNF_RGB, {0.5, 0.5, 0.5}, {0.55, 0.5, 0.5}, 0.1f, 0.2f, 0, 1.0},
        {"rgb beyond softness", 0, VNF_RGB, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, 0.1f, 0.2f, 0, 0.0},
        {"exact colour, no tolerance", 0, VNF_RGB, {0.8, 0.3, 0.1}, orange, 0.0f, 0.0f, 0, 1.0},
        {"near colour, no tolerance", 0, VNF_RGB, {0.8, 0.3, 0.1000001}, orange, 0.0f, 0.0f, 0, 0.0},
        {"near colour, no tolerance, inverted", 0, VNF_RGB, {0.8, 0.3, 0.1000001}, orange, 0.0f, 0.0f, 1, 1.0},
        {"tolerance only is a step", 0, VNF_RGB, {0.5, 0.5, 0.5}, {0.6, 0.5, 0.5}, 0.1f, 0.0f, 0, 1.0},
        {"hue partial", 1, VNF_RGB, {0.8, 0.45, 0.1}, orange, 0.05f, 0.2f, 0, kNaN},
        {"hue ignores brightness", 1, VNF_RGB, {0.4, 0.15, 0.05}, orange, 0.01f, 0.0f, 0, 1.0},
        {"hue across red", 1, VNF_RGB, {0.9, 0.1, 0.3}, {0.9, 0.3, 0.1}, 0.1f, 0.3f, 0, kNaN},
        {"hue of a grey pixel", 1, VNF_RGB, grey, orange, 0.5f, 0.5f, 0, 0.0},
        {"hue of a grey colour", 1, VNF_RGB, orange, grey, 0.5f, 0.5f, 0, 0.0},
        {"hue of two greys", 1, VNF_RGB, grey, grey, 0.5f, 0.4f, 0, 0.0},
        {"chroma partial", 2, VNF_RGB, {0.6, 0.35, 0.2}, orange, 0.05f, 0.3f, 0, kNaN},
        {"chroma ignores brightness", 2, 0, {0.9, 0.4, 0.2}, orange, 0.01f, 0.0f, 0, 1.0},
        {"chroma of a grey", 2, VNF_RGB, grey, orange, 0.1f, 0.1f, 0, 0.0},
    };
    for (auto& c : cases) {
        MatteSetup s;
        put_rgb(s.orig, 0, 0, c.pixel, c.flags);
        s.kp.flags = c.flags;
        s.kp.i0 = c.mode;
        s.kp.i1 = c.invert;
        set_colour(s.kp, c.colour);
        s.kp.f3 = c.tol;
        s.kp.f4 = c.soft;
        // The layer size, here equal to the single pixel of the image.
        s.kp.f5 = 1.0f;
        s.kp.f6 = 1.0f;
        double expect = c.expect;
        if (std::isnan(expect)) {
            const double m = match_ref(distance_ref(c.mode, c.pixel, c.colour), c.tol, c.soft);
            // Keeps a computed case on the slope: a row that saturated at 0 or 1 would pass even
            // if the falloff had the wrong shape.
            ASSERT_GT(m, 0.01) << c.name << ": the case should match partly";
            ASSERT_LT(m, 0.99) << c.name << ": the case should match partly";
            expect = c.invert ? 1.0 - m : m;
        }
        EXPECT_NEAR(run_matte(s).at(0, 0, 0), expect, 2e-5) << c.name;
    }
}

namespace {

// An 8 x 4 image in a 10 x 6 layer at offset (1, 1), and a 4 x 2 mask whose
// pixel (i, j) has R, G, B = (0.2 + 0.1 i, 0.3, 0.1 j) and alpha 0.3 + 0.15 i
// + 0.25 j (alpha of the last pixel above 1, so that the clamp shows).
MatteSetup mask_setup(int combine, int maskMode, int sizeMode, Rgb pixel)
{
    MatteSetup s;
    // put_rgb leaves plane 3 at NaN, so a matte that used the image's own alpha would fail.
    s.orig = Img(8, 4, 4, kNaN);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) put_rgb(s.orig, x, y, pixel, VNF_RGB);
    s.mask = Img(4, 2, 4, kNaN);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 4; ++i) {
            s.mask.at(0, i, j) = 0.2f + 0.1f * i;
            s.mask.at(1, i, j) = 0.3f;
            s.mask.at(2, i, j) = 0.1f * j;
            // The formula alone gives exactly 1.0 for the last pixel, which would not exercise the
            // clamp, so 1.5 is stored instead.
            s.mask.at(3, i, j) = i == 3 && j == 1 ? 1.5f : 0.3f + 0.15f * i + 0.25f * j;
        }
    s.kp.flags = VNF_RGB;
    s.kp.i0 = 0;
    // Switches the mask on; with 0 the matte is the colour match alone.
    s.kp.i2 = 1;
    s.kp.i3 = maskMode;
    s.kp.i4 = sizeMode;
    s.kp.i5 = combine;
    s.kp.i6 = 1;
    s.kp.i7 = 1;
    set_colour(s.kp, {0.25, 0.25, 0.25});
    s.kp.f3 = 0.0f;
    s.kp.f4 = 1.0f; // an RMS distance of exactly 0.5 matches by exactly one half
    s.kp.f5 = 10.0f;
    s.kp.f6 = 6.0f;
    return s;
}

// The mask pixel under image pixel (x, y), or false outside the mask.
// Centred: the 4 x 2 mask sits at (3, 2) in the 10 x 6 layer. Stretched:
// every mask pixel covers 2.5 x 3 layer pixels.
bool mask_pixel(int sizeMode, int x, int y, int& i, int& j)
{
    const int lx = x + 1, ly = y + 1;
    if (sizeMode == 0) {
        i = lx - 3;
        j = ly - 2;
    } else {
        // Samples at the centre of the layer pixel: x = 0 is layer column 1, and 1.5 / 2.5 = 0.6
        // falls in mask column 0, while x = 7 gives 8.5 / 2.5 = 3.4 and column 3.
        i = (int)std::floor((lx + 0.5) / 2.5);
        j = (int)std::floor((ly + 0.5) / 3.0);
    }
    return i >= 0 && i < 4 && j >= 0 && j < 2;
}

} // namespace

TEST(BlendMatte, MaskModesPlacementAndCombination)
{
    // Grey pixels at RMS distances 0, 0.5 and 1 from the matching colour, which with tolerance 0
    // and softness 1 match by 1, 0.5 and 0.
    struct {
        Rgb pixel;
        double match;
    } matches[] = {{{0.25, 0.25, 0.25}, 1.0}, {{0.75, 0.75, 0.75}, 0.5}, {{1.25, 1.25, 1.25}, 0.0}};
    for (int sizeMode : {0, 1})
        for (int maskMode = 0; maskMode < 4; ++maskMode)
            for (int combine : {0, 1})
                for (auto m : matches) {
                    MatteSetup s = mask_setup(combine, maskMode, sizeMode, m.pixel);
                    const Img matte = run_matte(s);
                    int outside = 0;
                    for (int y = 0; y < 4; ++y)
                        for (int x = 0; x < 8; ++x) {
                            int i, j;
                            // Stays 0 outside the mask, so the inverted modes turn it into 1
                            // there.
                            double mv = 0.0;
                            if (mask_pixel(sizeMode, x, y, i, j)) {
                                const double a = s.mask.at(3, i, j);
                                // Modes 0 and 1 take luminance times alpha, modes 2 and 3 alpha
                                // alone; the odd modes are then inverted.
                                mv = maskMode < 2 ? (0.299 * s.mask.at(0, i, j) + 0.587 * s.mask.at(1, i, j) +
                                                     0.114 * s.mask.at(2, i, j)) * a
                                                  : a;
                            } else {
                                ++outside;
                            }
                            if (maskMode == 1 || maskMode == 3) mv = 1.0 - mv;
                            // Only the alpha of 1.5 needs this: mode 2 brings it down to 1, and
                            // mode 3 turns it into -0.5 and then 0.
                            mv = std::min(std::max(mv, 0.0), 1.0);
                            // Mode 1 multiplies, mode 0 screens: a match of 0.5 with a mask value
                            // of 0.3 gives 0.15 or 0.65.
                            const double expect = combine == 1 ? m.match * mv : 1.0 - (1.0 - m.match) * (1.0 - mv);
                            ASSERT_NEAR(matte.at(0, x, y), expect, 1e-6)
                                << "size mode " << sizeMode << " masking " << maskMode << " combine " << combine
                                << " match " << m.match << " at " << x << "," << y;
                        }
                    // Makes sure both branches were covered: the centred mask lies wholly inside
                    // the image and covers 8 of its 32 pixels, while the stretched one covers them
                    // all.
                    EXPECT_EQ(outside, sizeMode == 0 ? 32 - 8 : 0);
                }
}

TEST(BlendMatte, OutsideTheMaskLuminanceAndAlphaGiveZeroInvertedModesOne)
{
    for (int maskMode = 0; maskMode < 4; ++maskMode) {
        // Image pixel (0, 0) is layer pixel (1, 1), outside the centred mask that starts at (3,
        // 2).
        MatteSetup s = mask_setup(1, maskMode, 0, {0.25, 0.25, 0.25}); // multiply with a full match: matte = mv
        EXPECT_EQ(run_matte(s).at(0, 0, 0), maskMode == 1 || maskMode == 3 ? 1.0f : 0.0f) << "masking " << maskMode;
    }
    // Without a mask the matte is the match alone.
    MatteSetup s = mask_setup(1, 0, 0, {0.75, 0.75, 0.75});
    // The mask and its modes stay set up, so this shows that they are ignored once the mask is
    // switched off.
    s.kp.i2 = 0;
    const Img matte = run_matte(s);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(matte.at(0, x, y), 0.5f);
}

// --- Box blur --------------------------------------------------------------

TEST(BoxBlur, EqualsADirectMirroredBoxMean)
{
    const int w = 7, h = 5;
    for (int dir : {0, 1})
        for (int r : {0, 1, 2, 4, 9}) { // 9: wider than either line
            Img src = random_img(w, h, 1, 60 + r);
            Img dst(w, h, 1, kNaN);
            VNKP kp = image_kp(src);
            kp.i0 = r;
            kp.i1 = dir;
            // The run size is the number of lines, w columns or h rows, because one kernel item
            // handles a whole line; the blur pass above runs one item per pixel.
            ASSERT_TRUE(cpu_run(VN_K_BOXBLUR, dir ? w : h, 1, {&src.v, &dst.v}, kp));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    if (r == 0) {
                        ASSERT_EQ(dst.at(0, x, y), src.at(0, x, y));
                        continue;
                    }
                    double s = 0.0;
                    // The window has 2r + 1 samples including the centre. At r = 9 that is 19
                    // samples on a line of 7 or 5, so pixels are counted several times through the
                    // fold.
                    for (int k = -r; k <= r; ++k)
                        s += dir ? src.at(0, x, mirror_ref(y + k, h)) : src.at(0, mirror_ref(x + k, w), y);
                    ASSERT_NEAR(dst.at(0, x, y), s / (2 * r + 1), 2e-6)
                        << (dir ? "columns" : "rows") << " r " << r << " at " << x << "," << y;
                }
        }
}
