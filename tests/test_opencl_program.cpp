// The embedded OpenCL program builds with a real OpenCL compiler (PoCL), has
// an entry point for every kernel of the list, and computes the same bits as
// the CPU kernels: every kernel runs over a table of seeded random cases on
// both, and every buffer is compared with memcmp afterwards.
//
// The cases are chosen to reach the kernels' branches: odd widths and
// heights, pitches and plane strides larger than the image, blocks that start
// before and end past the image, several channel masks and flag words,
// mirrored and clamped borders, motion vectors with sub-pixel parts, samples
// that fall outside the neighbour, transparent pixels, and a noise profile
// with a real noise level function and Kaiser window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/host_kernels.h"
#include "kernel_runner.h"
#include "ocl_harness.h"

namespace {

// Builds a table of launches and checks that four ways of running a kernel leave identical floats
// behind. The add_ functions fill Case records with seeded random buffers and parameters,
// all_cases joins them, and cases() keeps the one table that the tests share. SameBits takes an
// index into that table, copies the case's buffers once per way of running, and compares every
// buffer against the plain CPU result. The remaining tests guard that comparison: the program must
// build, have its entry points, and have a case for every kernel id.
OclHarness& ocl() { return shared_ocl(); }

// One launch: kernel, grid, the initial contents of its buffers, parameters.
struct Case {
    // Becomes the test's name through the suite's name generator, so it has to be unique in the
    // table and hold only letters, digits and underscores.
    std::string name;
    int id = 0;
    int gw = 0, gh = 0;
    // Inputs and outputs together, in the order of the kernel's arguments. Outputs must already
    // have their full size here, because the runs work on copies of these vectors.
    std::vector<std::vector<float>> bufs;
    VNKP kp{};
};

// A plane image whose pitch and plane stride exceed its width and plane
// size, so a kernel that mixes them up reads the wrong samples.
struct Img {
    // pitch is the step between rows and ps the step between planes, both in floats. A 37 x 21
    // image gets pitch 40 and ps 40 * 21 + 5 = 845.
    int w, h, planes, pitch, ps;
    std::vector<float> v;
    // The -7 fill lies outside the range of the image data, so an output that starts as a fresh
    // Img shows which samples a kernel wrote, and padding that was read by mistake distorts the
    // result.
    Img(int w_, int h_, int planes_)
        : w(w_), h(h_), planes(planes_), pitch(w_ + 3), ps((w_ + 3) * h_ + 5),
          v((size_t)planes_ * ((w_ + 3) * h_ + 5), -7.0f)
    {
    }
    // No bounds check: x, y and c must lie inside the image. In a 37 x 21 image, at(1, 2, 3) is
    // element 845 + 3 * 40 + 2 = 967.
    float& at(int c, int x, int y) { return v[(size_t)(c * ps + y * pitch + x)]; }
};

// Fills the whole vector, padding included, so the gaps hold plausible values instead of -7. The
// default range passes 0..1 on both sides, which exercises clamping.
Img random_img(int w, int h, int planes, std::uint64_t seed, float lo = -0.2f, float hi = 1.2f)
{
    Img im(w, h, planes);
    TestRng rng(seed);
    // One draw per float in storage order; a change to the padding therefore changes all the later
    // values of the image.
    for (auto& x : im.v) x = rng.uniform(lo, hi);
    return im;
}

// A smooth textured signal with a little noise: what the block and motion
// kernels see in practice.
Img textured_img(int w, int h, int planes, std::uint64_t seed, float dx = 0.0f, float dy = 0.0f)
{
    Img im(w, h, planes);
    TestRng rng(seed);
    for (int c = 0; c < planes; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Shifting the coordinates moves the pattern by (dx, dy), so two images made with
                // different shifts have a known motion between them. The noise is not shifted; it
                // follows the seed. Padding keeps its -7 here.
                const float u = x - dx, v = y - dy;
                im.at(c, x, y) = 0.5f + 0.3f * std::sin(0.37f * u + c) * std::cos(0.29f * v - c) +
                                 0.1f * std::sin(1.3f * u * v * 0.05f) + rng.uniform(-0.03f, 0.03f);
            }
    return im;
}

// Describes the image to the kernel. The buffer given with it must have the same layout, though it
// may come from another Img of equal size.
void set_primary(VNKP& kp, const Img& im)
{
    kp.w = im.w;
    kp.h = im.h;
    kp.pitch = im.pitch;
    kp.ps = im.ps;
}

void set_secondary(VNKP& kp, const Img& im)
{
    kp.w2 = im.w;
    kp.h2 = im.h;
    kp.pitch2 = im.pitch;
    kp.ps2 = im.ps;
}

// Modified Bessel function I0 by its power series.
double bessel_i0(double x)
{
    // Each term is the one before times (x / 2k) squared, which avoids explicit factorials. For x
    // = 2 the terms run 1, 1, 1/4, 1/36, and so on, for a sum of about 2.28; 29 terms after the
    // first are ample for arguments up to 2, the largest used here.
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// A noise profile as the profile stage writes it: per-coefficient variances
// that fall with frequency, an increasing noise level function per channel,
// the 8-tap Kaiser window (beta 2), the temporal variances, and normalised
// Gaussian taps of radius gaussR.
std::vector<float> make_profile(std::uint64_t seed, int gaussR = 6)
{
    // Starts from zero, so entries that the loops below don't reach, such as Gaussian taps past
    // gaussR, have a defined value.
    std::vector<float> p(VN_PROF_SIZE, 0.0f);
    TestRng rng(seed);
    // f runs over an 8 x 8 block, row f / 8 and column f % 8. The variance falls with their sum
    // and with the level: coefficient 63 is divided by 1 + 0.1 * 14 = 2.4, and level 1 by a
    // further 2.
    for (int c = 0; c < 3; ++c)
        for (int l = 0; l < VN_MAX_LEVELS; ++l)
            for (int f = 0; f < 64; ++f)
                p[VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64 + f] =
                    1e-3f * rng.uniform(0.5f, 1.5f) / (1.0f + 0.1f * (f / 8 + f % 8)) / (1.0f + l);
    for (int c = 0; c < 3; ++c) {
        float g = rng.uniform(0.3f, 0.6f);
        // Each step adds at least 0.02, so the function rises strictly from bin to bin. Channels
        // start 16 floats apart, whatever the bin count.
        for (int b = 0; b < VN_NLF_BINS; ++b) {
            p[VN_PROF_G + 16 * c + b] = g;
            g += rng.uniform(0.02f, 0.12f);
        }
    }
    for (int n = 0; n < 8; ++n) {
        // Maps taps 0..7 to -1..1. At both ends r * r is exactly 1, so the root gets 0 and not a
        // small negative number; the end taps are 1 / I0(2), about 0.44.
        const double r = 2.0 * n / 7.0 - 1.0;
        p[VN_PROF_K + n] = (float)(bessel_i0(2.0 * std::sqrt(1.0 - r * r)) / bessel_i0(2.0));
    }
    p[VN_PROF_TV + 0] = 1.2e-3f;
    p[VN_PROF_TV + 1] = 4e-4f;
    p[VN_PROF_TV + 2] = 3e-4f;
    const double sigma = gaussR / 3.0;
    double z = 1.0;
    // Only the centre and one side of the symmetric window are stored, so z counts the side taps
    // twice. The default radius 6 gives sigma 2 and an outermost weight of exp(-4.5) before
    // division.
    for (int k = 1; k <= gaussR; ++k) z += 2.0 * std::exp(-k * k / (2 * sigma * sigma));
    for (int k = 0; k <= gaussR; ++k) p[VN_PROF_GAUSS + k] = (float)(std::exp(-k * k / (2 * sigma * sigma)) / z);
    return p;
}

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

// A BGRA world with awkward values: NaN, infinities, alpha outside 0..1.
std::vector<float> make_world(int w, int h, int pitch, std::uint64_t seed)
{
    TestRng rng(seed);
    std::vector<float> v((size_t)pitch * h * 4);
    for (auto& x : v) x = rng.uniform(-0.2f, 1.3f);
    const float inf = std::numeric_limits<float>::infinity();
    // The indices spread the odd values over pixels and channels at four floats per pixel: 0, 5
    // and 10 are channels 0, 1 and 2 of the first three pixels, 15 and 19 the alpha of the fourth
    // and fifth.
    if (v.size() > 40) {
        v[0] = std::nanf("");
        v[5] = inf;
        v[10] = -inf;
        v[15] = 7.0f; // alpha above 1
        v[19] = -3.0f;
    }
    return v;
}

// The number must not be negative, since a minus sign is not allowed in a test name. Callers
// combine loop counters, as in n * 10 + planes, to keep the names apart.
std::string tag(const char* base, int a)
{
    return std::string(base) + "_" + std::to_string(a);
}

// --- Frame I/O --------------------------------------------------------------

void add_frame_io(std::vector<Case>& out)
{
    for (int flags : {0, VNF_RGB}) {
        Case c{tag("load_bgra_flags", flags), VN_K_LOAD_BGRA, 37, 11, {}, zero_kp()};
        // One more than the 40 pixels of the source's width, so that pitch and width can't be
        // swapped unnoticed. The 37 x 11 grid plus i1 = 3 and i2 = 2 just fills the 40 x 13
        // source.
        const int pitch = 41;
        c.kp.w = 37;
        c.kp.h = 11;
        c.kp.pitch = 37;
        c.kp.ps = 37 * 11;
        c.kp.flags = flags;
        c.kp.i0 = pitch;
        c.kp.i1 = 3;
        c.kp.i2 = 2;
        c.bufs = {make_world(40, 13, pitch, 7 + flags), zeros(4 * 37 * 11)};
        out.push_back(c);
    }
    // The result and matte are 17 x 9, smaller than the 29 x 13 output, so the output has pixels
    // that the result doesn't cover.
    const int W = 29, H = 13, RW = 17, RH = 9;
    // One generator serves res and then matte, and both stay the same for the ten store cases,
    // which differ only in their parameters.
    TestRng rng(3);
    std::vector<float> res(3 * RW * RH), matte(RW * RH);
    for (auto& x : res) x = rng.uniform(-0.5f, 1.5f);
    for (auto& x : matte) x = rng.uniform(0.0f, 1.0f);
    for (int mode = 0; mode < 5; ++mode)
        for (int clampOut : {0, 1}) {
            Case c{tag("store_bgra_mode", mode * 2 + clampOut), VN_K_STORE_BGRA, W, H, {}, zero_kp()};
            VNKP& kp = c.kp;
            kp.w = RW;
            kp.h = RH;
            kp.pitch = RW;
            kp.ps = RW * RH;
            kp.w2 = W;
            kp.h2 = H;
            kp.mode = mode;
            kp.flags = mode == 3 ? VNF_RGB : 0;
            kp.i0 = W;
            kp.i1 = W;
            kp.i2 = -2; // output pixels left of and above the source read zeros
            kp.i3 = 1;
            kp.i4 = 4;
            kp.i5 = 2;
            kp.i6 = clampOut;
            kp.f0 = 5.5f;
            kp.f1 = 3.0f;
            kp.f2 = 15.0f;
            kp.f3 = 9.5f;
            kp.f4 = mode == 2 ? 0.0f : 0.4f;
            kp.f5 = 4.0f;
            // The output starts at -9, a value that none of the inputs contain, so a pixel skipped
            // by one side and written by the other shows up as a difference.
            c.bufs = {make_world(W, H, W, 11), std::vector<float>(4 * W * H, -9.0f), res, matte};
            out.push_back(c);
        }
    Case b{"boxes_bgra", VN_K_BOXES_BGRA, 120, 5, {}, zero_kp()};
    b.kp.w = 40;
    b.kp.h = 30;
    b.kp.i0 = 40;
    b.kp.i1 = 3;
    b.kp.f0 = 0.25f;
    b.kp.f1 = 0.5f;
    b.kp.f2 = 0.75f;
    // Twenty floats, four for each of the five grid rows. Some are negative and some exceed the 40
    // x 30 image, so drawing has to be clipped at the borders.
    b.bufs = {{2, 3, 12, 9, -4, 20, 6, 40, 30, -2, 45, 8, 10, 10, 10, 20, 5, 5, 9, 9}, zeros(4 * 40 * 30)};
    out.push_back(b);
}

// --- Pyramid ----------------------------------------------------------------

void add_pyramid(std::vector<Case>& out)
{
    struct Size {
        int w, h;
    };
    int n = 0;
    // Odd and one-pixel sides test the rounding up of the coarse size: 37 x 21 becomes 19 x 11, 1
    // x 5 becomes 1 x 3, 6 x 1 becomes 3 x 1, and 2 x 2 becomes 1 x 1.
    for (Size s : {Size{37, 21}, Size{1, 5}, Size{6, 1}, Size{2, 2}}) {
        Img fine = random_img(s.w, s.h, 4, 100 + n);
        Img coarse = random_img((s.w + 1) / 2, (s.h + 1) / 2, 4, 200 + n);
        for (int planes : {1, 3, 4}) {
            Case c{tag("down2", n * 10 + planes), VN_K_DOWN2, coarse.w, coarse.h, {}, zero_kp()};
            set_primary(c.kp, fine);
            set_secondary(c.kp, coarse);
            c.kp.i0 = planes;
            // The output has four planes even when fewer are requested, so a kernel that writes a
            // plane beyond i0 replaces -7 values and is noticed.
            c.bufs = {fine.v, Img(coarse.w, coarse.h, 4).v};
            out.push_back(c);
        }
        // The masks select all three channels, the outer two, and the middle one alone; 5 is
        // binary 101, which catches a kernel that treats the mask as a channel count.
        for (int chmask : {7, 5, 2}) {
            Case c{tag("subdown", n * 10 + chmask), VN_K_SUBDOWN, coarse.w, coarse.h, {}, zero_kp()};
            set_primary(c.kp, fine);
            set_secondary(c.kp, coarse);
            c.kp.chmask = chmask;
            c.bufs = {fine.v, coarse.v, Img(coarse.w, coarse.h, 3).v};
            out.push_back(c);
            Case u{tag("upadd", n * 10 + chmask), VN_K_UPADD, fine.w, fine.h, {}, zero_kp()};
            set_primary(u.kp, fine);
            set_secondary(u.kp, coarse);
            u.kp.chmask = chmask;
            // There is no separate output buffer, so the result goes into one of these two. The
            // case holds copies, which leaves fine and coarse unchanged for the next mask.
            u.bufs = {fine.v, coarse.v};
            out.push_back(u);
        }
        ++n;
    }
}

// --- Block denoising ------------------------------------------------------

struct BlockGeo {
    int w, h, stride, ox, oy, by0, nby, nbx;
};

// Runs both block stages over three geometries and five modes, then the gather over finished
// blocks. In the first geometry, origin -5 and stride 3 put the twelfth block column at -5 + 11 *
// 3 = 28, the last pixel column of a 29-wide image, so most of that block lies outside.
void add_blocks(std::vector<Case>& out)
{
    const std::vector<float> prof = make_profile(5);
    // Blocks starting before the image (negative origin) and reaching past its
    // right and bottom edges; a band that does not start at block row 0.
    const BlockGeo geos[] = {{29, 23, 3, -5, -4, 2, 5, 12}, {13, 11, 4, -2, -3, 0, 5, 5}, {5, 7, 2, -4, -5, 1, 4, 6}};
    struct Mode {
        int chmask, flags, level;
        float kappa2, tex, csa;
    };
    const Mode modes[] = {{7, 0, 0, 7.29f, 0.2f, 0.0f},
                          {6, VNF_RHO, 2, 5.0f, 0.0f, 0.6f},
                          {7, VNF_RGB, 1, 9.0f, 0.35f, 1.0f},
                          {1, VNF_RGB | VNF_RHO, 3, 0.0f, 1.0f, 0.3f},
                          {5, VNF_RHO, 7, 7.29f, 0.1f, 0.0f}};
    int n = 0;
    for (const BlockGeo& g : geos) {
        Img img = textured_img(g.w, g.h, 4, 300 + n);
        // Plane 3 takes the five values 0.2, 0.4, 0.6, 0.8 and 1.0 in a fixed pattern; x = 1, y =
        // 0 gives 7 % 5 = 2 and so 0.6.
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x) img.at(3, x, y) = 0.2f + 0.8f * ((x * 7 + y * 3) % 5) / 4.0f; // rho
        // The pilot is the same picture with slight noise on all planes, so the second stage gets
        // two inputs that are related but not equal.
        Img pilot = img;
        TestRng rng(400 + n);
        for (auto& x : pilot.v) x += rng.uniform(-0.02f, 0.02f);
        // Each block needs 192 floats of output, three channels of 8 x 8, plus three weights.
        const size_t nblk = (size_t)g.nbx * g.nby;
        for (const Mode& m : modes) {
            VNKP kp = zero_kp();
            set_primary(kp, img);
            kp.stride = g.stride;
            kp.ox = g.ox;
            kp.oy = g.oy;
            kp.by0 = g.by0;
            kp.nbx = g.nbx;
            kp.nby = g.nby;
            kp.chmask = m.chmask;
            kp.flags = m.flags;
            kp.level = m.level;
            kp.kappa2 = m.kappa2;
            kp.tex = m.tex;
            kp.csa = m.csa;
            // The pointer difference is the mode's index, which works only because m is a
            // reference into modes and not a copy.
            const int k = n * 10 + (int)(&m - modes);
            out.push_back(Case{tag("blk1", k), VN_K_BLK1, g.nbx, g.nby,
                               {img.v, zeros(nblk * 192), zeros(nblk * 3), prof}, kp});
            out.push_back(Case{tag("blk2", k), VN_K_BLK2, g.nbx, g.nby,
                               {img.v, pilot.v, zeros(nblk * 192), zeros(nblk * 3), prof}, kp});
        }
        ++n;
    }

    // The gather over stage-1 blocks computed on the CPU, with a band of more
    // block rows than a superband so that both partial sums are used.
    const int w = 31, h = 45, stride = 3, ox = -4, oy = -5, by0 = 3, nby = 11, nbx = 12;
    Img img = textured_img(w, h, 3, 500);
    VNKP kp = zero_kp();
    set_primary(kp, img);
    kp.stride = stride;
    kp.ox = ox;
    kp.oy = oy;
    kp.by0 = by0;
    kp.nbx = nbx;
    kp.nby = nby;
    kp.chmask = 7;
    kp.kappa2 = 7.29f;
    kp.tex = 0.15f;
    // These blocks are computed once and given to both sides as input, so a mismatch in a gather
    // case comes from the gather and not from stage 1.
    std::vector<float> im = img.v, bout = zeros((size_t)nbx * nby * 192), wout = zeros((size_t)nbx * nby * 3);
    // k_blk1 is called directly here, without a launcher, so the grid size is put into the
    // parameters by hand.
    kp.gw = nbx;
    kp.gh = nby;
    for (int gy = 0; gy < nby; ++gy)
        for (int gx = 0; gx < nbx; ++gx) k_blk1(gx, gy, im.data(), bout.data(), wout.data(), prof.data(), kp);
    struct Band {
        int py0, py1, sb, chmask;
    };
    int b = 0;
    // The bands cover a middle part, two rows only, and the full height of 45, each with another
    // i0 and channel mask. With the extra row, the grids are 27, 3 and 46 rows high.
    for (Band band : {Band{4, 30, 8, 7}, Band{10, 12, 0, 5}, Band{0, 45, 9, 2}}) {
        VNKP g = kp;
        g.py0 = band.py0;
        g.py1 = band.py1;
        g.i0 = band.sb;
        g.chmask = band.chmask;
        // One grid row more than the band: the extra items must do nothing.
        out.push_back(Case{tag("gather", b++), VN_K_GATHER, w, band.py1 - band.py0 + 1,
                           {bout, wout, Img(w, h, 3).v, prof}, g});
    }
}

// --- Noise sampling ---------------------------------------------------------

void add_sampling(std::vector<Case>& out)
{
    Img img = random_img(40, 30, 4, 600, -0.05f, 1.05f);
    // A second generator keeps the picture in planes 0 to 2 independent of the alpha draws. About
    // one pixel in twenty gets 0.998, the very float passed as f1 below, so those pixels sit
    // exactly on the limit.
    TestRng rng(601);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) img.at(3, x, y) = rng.uniform(0.0f, 1.0f) < 0.05f ? 0.998f : 1.0f;
    // Windows of 8 at stride 5, and the robust estimate's 16 at stride 8.
    struct CandSetup {
        const char* name;
        int flags, win, st;
    };
    for (const CandSetup& cs : {CandSetup{"cand", 0, 8, 5}, CandSetup{"cand", VNF_ALPHA, 8, 5},
                                CandSetup{"cand", VNF_ALPHA | VNF_RGB, 8, 5}, CandSetup{"cand_robust", VNF_ALPHA, 16, 8}}) {
        // Counts the windows that fit completely: 8 at stride 5 gives 7 x 5 of them in 40 x 30,
        // and 16 at stride 8 gives 4 x 2. The output is sized from the same numbers, so they must
        // be computed together.
        const int flags = cs.flags, win = cs.win, st = cs.st, gw = (40 - win) / st + 1, gh = (30 - win) / st + 1;
        Case c{tag(cs.name, flags), VN_K_CAND, gw, gh, {img.v, zeros((size_t)gw * gh * VN_CAND_STRIDE)}, zero_kp()};
        set_primary(c.kp, img);
        c.kp.flags = flags;
        c.kp.i0 = win;
        c.kp.i1 = st;
        c.kp.f0 = 0.002f;
        c.kp.f1 = 0.998f;
        out.push_back(c);
    }
    // Two floats for each of the four grid items. The pair 44, 36 is the last column and row of
    // the 45 x 37 level-0 image, which pushes a window over the border.
    const std::vector<float> boxes = {20.0f, 15.0f, 3.0f, 4.0f, 44.0f, 36.0f, 11.5f, 30.0f};
    int w = 45, h = 37;
    // The image halves from level to level, 45 x 37, 23 x 19, 12 x 10, 6 x 5, while the boxes stay
    // as they are. The kernel learns the scale from kp.level alone.
    for (int level = 0; level < 4; ++level) {
        Img lv = textured_img(w, h, 3, 700 + level);
        for (int flags : {0, VNF_RGB}) {
            Case c{tag("spec_level", level * 10 + flags), VN_K_SPEC, 4, 1, {lv.v, boxes, zeros(4 * 4 * 200)},
                   zero_kp()};
            set_primary(c.kp, lv);
            c.kp.level = level;
            c.kp.flags = flags;
            c.kp.i0 = 24;
            c.kp.i1 = 4;
            // Must agree with the output's size, which is 200 floats times four boxes times this
            // value; the robust cases below use 1 and a quarter of the space.
            c.kp.i3 = 4;
            out.push_back(c);
        }
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    // The robust estimate's level-0 boxes: two thirds of the sample size, so
    // windows of 16 (step 2) and 12 (step 1) pixels.
    Img lv = textured_img(45, 37, 3, 710);
    for (int size : {16, 12}) {
        Case c{tag("spec_robust", size), VN_K_SPEC, 4, 1, {lv.v, boxes, zeros(4 * 200)}, zero_kp()};
        set_primary(c.kp, lv);
        c.kp.i0 = size;
        c.kp.i1 = 4;
        c.kp.i3 = 1;
        out.push_back(c);
    }
}

// --- Finishing --------------------------------------------------------------

void add_finishing(std::vector<Case>& out)
{
    struct Blur {
        int w, h, r, dir, chmask;
    };
    int n = 0;
    // Radius 7 on a width of 3 and radius 6 on a height of 2 are larger than the side itself, so a
    // border rule that handles a single reflection is not enough.
    for (Blur b : {Blur{23, 17, 4, 0, 7}, Blur{23, 17, 4, 1, 1}, Blur{3, 9, 7, 0, 5}, Blur{11, 2, 6, 1, 6},
                   Blur{9, 9, 0, 0, 7}}) {
        Img src = random_img(b.w, b.h, 3, 800 + n);
        // The taps are generated for the same radius that goes into i0; a different radius would
        // make the kernel weigh with taps of another window.
        Case c{tag("blur1d", n), VN_K_BLUR1D, b.w, b.h, {src.v, Img(b.w, b.h, 3).v, make_profile(9, b.r)},
               zero_kp()};
        set_primary(c.kp, src);
        c.kp.chmask = b.chmask;
        c.kp.i0 = b.r;
        c.kp.i1 = b.dir;
        out.push_back(c);
        ++n;
    }
    for (int chmask : {7, 1, 6}) {
        Img img = random_img(21, 14, 3, 900 + chmask);
        Img blur = img;
        TestRng rng(950 + chmask);
        // Differences of up to 0.1 fall on both sides of f1 = 0.04. The sharpened result has no
        // buffer of its own and replaces one of the inputs.
        for (auto& x : blur.v) x += rng.uniform(-0.1f, 0.1f);
        Case c{tag("usm", chmask), VN_K_USM, 21, 14, {img.v, blur.v}, zero_kp()};
        set_primary(c.kp, img);
        c.kp.chmask = chmask;
        c.kp.f0 = 0.8f;
        c.kp.f1 = 0.04f;
        out.push_back(c);
    }
    // The matte over every colour-distance kind and masking mode, both mask
    // placements and combinations, the mask reaching past the image on some
    // sides and not covering it on others.
    Img orig = random_img(19, 13, 4, 1000, 0.0f, 1.0f);
    for (int y = 0; y < 13; ++y) // a few greys and exact matches
        for (int x = 0; x < 19; x += 5) {
            orig.at(0, x, y) = orig.at(1, x, y) = orig.at(2, x, y) = 0.4f;
            // Every third of these rows gets 0.8, 0.3, 0.1, the same floats as the key colour in
            // f0 to f2, so the distance there is exactly zero. The other rows stay grey, with
            // three equal channels.
            if (y % 3 == 0) {
                orig.at(0, x, y) = 0.8f;
                orig.at(1, x, y) = 0.3f;
                orig.at(2, x, y) = 0.1f;
            }
        }
    Img mask = random_img(7, 5, 4, 1001, 0.0f, 1.0f);
    // Different divisors of k mix the options without running all combinations. For k = 11: RGB
    // order, i0 = 2, i1 = 1, i3 = 1, i4 = 0, i5 = 1, both offsets -1, and f3 and f4 zero, because
    // 11 % 6 is 5.
    for (int k = 0; k < 24; ++k) {
        Case c{tag("matte", k), VN_K_MATTE, 19, 13, {orig.v, mask.v, Img(19, 13, 1).v}, zero_kp()};
        VNKP& kp = c.kp;
        set_primary(kp, orig);
        set_secondary(kp, mask);
        kp.flags = (k & 1) ? VNF_RGB : 0;
        kp.i0 = k % 3;
        kp.i1 = (k / 3) % 2;
        kp.i2 = k % 5 != 4;
        kp.i3 = (k / 2) % 4;
        kp.i4 = (k / 4) % 2;
        kp.i5 = (k / 8) % 2;
        kp.i6 = 3 - k % 7;
        kp.i7 = 2 - k % 4;
        kp.f0 = 0.8f;
        kp.f1 = 0.3f;
        kp.f2 = 0.1f;
        kp.f3 = k % 6 == 5 ? 0.0f : 0.1f + 0.02f * k;
        kp.f4 = k % 6 == 5 ? 0.0f : 0.25f;
        kp.f5 = 25.0f + (k % 2);
        kp.f6 = 17.0f;
        out.push_back(c);
    }
    n = 0;
    // Radius 30 exceeds both sides of the 23 x 17 image, and radius 0 is the smallest window.
    for (int r : {0, 2, 30})
        for (int dir : {0, 1}) {
            Img src = random_img(23, 17, 1, 1100 + n, 0.0f, 1.0f);
            // One grid item handles a whole line: 17 rows for direction 0, 23 columns for
            // direction 1. n is raised only here, after the seed above has used it, so seed and
            // name carry the same number.
            Case c{tag("boxblur", n++), VN_K_BOXBLUR, dir ? 23 : 17, 1, {src.v, Img(23, 17, 1).v}, zero_kp()};
            set_primary(c.kp, src);
            c.kp.i0 = r;
            c.kp.i1 = dir;
            out.push_back(c);
        }
}

// --- Temporal ---------------------------------------------------------------

void add_temporal(std::vector<Case>& out)
{
    // Rounds up, so the partial blocks at the right and bottom count too: 37 x 29 pixels make 5 x
    // 4 blocks.
    const int w = 37, h = 29, nbx = (w + 7) / 8, nby = (h + 7) / 8;
    Img cur = textured_img(w, h, 4, 1200);
    // The neighbour is the same pattern moved by (2.6, -1.3) with other noise, which gives the
    // temporal kernels real sub-pixel motion.
    Img nb = textured_img(w, h, 4, 1201, 2.6f, -1.3f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            cur.at(3, x, y) = (x * 5 + y) % 11 == 0 ? 0.3f : 1.0f;
            nb.at(3, x, y) = (x + y * 3) % 13 == 0 ? 0.45f : 1.0f;
        }
    for (int flags : {0, VNF_RGB}) {
        Img luma(w, h, 1);
        luma.pitch = w + 6; // its own pitch
        // The constructor sized the vector for pitch 40; with pitch 43 it has to be allocated
        // again, since 43 * 29 floats exceed the old 40 * 29 + 5.
        luma.v.assign((size_t)luma.pitch * h, -7.0f);
        Case c{tag("tluma", flags), VN_K_TLUMA, w, h, {cur.v, luma.v}, zero_kp()};
        set_primary(c.kp, cur);
        c.kp.w2 = w;
        c.kp.h2 = h;
        c.kp.pitch2 = luma.pitch;
        c.kp.ps2 = luma.pitch * h;
        c.kp.flags = flags;
        c.kp.i0 = 1;
        out.push_back(c);
    }

    Img lc = textured_img(w, h, 1, 1300), lr = textured_img(w, h, 1, 1301, -3.0f, 2.0f);
    // Six vectors, read as the 3 x 2 grid given by i2 and i3 when coarsest is 0. That is the 5 x 4
    // block grid halved and rounded up, as a coarser level would supply it.
    std::vector<float> pred = {3.0f, -2.7f, -1.0f, 0.0f, 2.0f, 1.0f, 0.5f, -0.5f, -4.0f, 3.9f, 1.0f, 1.0f};
    for (int coarsest : {1, 0}) {
        Case c{tag("me_coarsest", coarsest), VN_K_ME, nbx, nby, {lc.v, lr.v, pred, zeros(2 * nbx * nby)},
               zero_kp()};
        set_primary(c.kp, lc);
        c.kp.nbx = nbx;
        c.kp.nby = nby;
        c.kp.i0 = coarsest;
        c.kp.i1 = coarsest ? 4 : 1;
        c.kp.i2 = coarsest ? 1 : 3;
        c.kp.i3 = coarsest ? 1 : 2;
        out.push_back(c);
    }
    std::vector<float> ivec(2 * nbx * nby);
    TestRng rng(1400);
    // Truncating before subtracting 3 gives whole-pixel vectors: a draw of 0.9 becomes -3 and 6.2
    // becomes 3. The sub-pixel search gets these as its starting points.
    for (auto& x : ivec) x = (float)((int)rng.uniform(0.0f, 7.0f) - 3);
    {
        Case c{"mesub", VN_K_MESUB, nbx, nby, {lc.v, lr.v, ivec}, zero_kp()};
        set_primary(c.kp, lc);
        c.kp.nbx = nbx;
        c.kp.nby = nby;
        out.push_back(c);
    }
    struct Warp {
        int bs;
        float scale, range;
    };
    int n = 0;
    for (Warp wp : {Warp{8, 1.0f, 6.0f}, Warp{8, 0.5f, 3.0f}, Warp{4, 1.0f, 0.6f}}) {
        // The vector grid depends on the block size: 5 x 4 for blocks of 8, 10 x 8 for blocks of
        // 4. The vectors continue the generator used for ivec, so changing the order of these
        // sections changes the data.
        const int bx = (w + wp.bs - 1) / wp.bs, by = (h + wp.bs - 1) / wp.bs;
        std::vector<float> vec(2 * bx * by);
        for (auto& x : vec) x = rng.uniform(-wp.range, wp.range); // sub-pixel parts, some far outside
        Case c{tag("warp", n++), VN_K_WARP, w, h, {nb.v, vec, Img(w, h, 4).v}, zero_kp()};
        set_primary(c.kp, nb);
        c.kp.nbx = bx;
        c.kp.nby = by;
        c.kp.i0 = wp.bs;
        c.kp.f0 = wp.scale;
        out.push_back(c);
    }
    for (int flags : {0, VNF_RGB}) {
        Case c{tag("tdiff", flags), VN_K_TDIFF, w, h, {cur.v, nb.v, make_profile(1500), Img(w, h, 1).v},
               zero_kp()};
        set_primary(c.kp, cur);
        c.kp.flags = flags;
        out.push_back(c);
    }
    Img acc = random_img(w, h, 5, 1600);
    // Maps plane 3 from about -0.2..1.2 to 0.6..3.4, so that it is positive everywhere.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) acc.at(3, x, y) = 1.0f + 2.0f * acc.at(3, x, y);
    {
        Case c{"tinit", VN_K_TINIT, w, h, {cur.v, Img(w, h, 5).v}, zero_kp()};
        set_primary(c.kp, cur);
        out.push_back(c);
    }
    Img dbar = random_img(w, h, 1, 1700, 0.0f, 4.0f);
    for (float amount : {0.7f, 1.0f}) {
        Case c{tag("tacc_amount", (int)(amount * 10)), VN_K_TACC, w, h, {nb.v, dbar.v, acc.v}, zero_kp()};
        // cur describes nb's buffer as well, because both images have the same size and therefore
        // the same pitch and plane stride.
        set_primary(c.kp, cur);
        c.kp.f0 = 1.15f;
        c.kp.f1 = 1.2f;
        c.kp.f2 = amount;
        out.push_back(c);
    }
    {
        Case c{"tfin", VN_K_TFIN, w, h, {acc.v, Img(w, h, 4).v}, zero_kp()};
        set_primary(c.kp, cur);
        out.push_back(c);
    }
}

std::vector<Case> all_cases()
{
    std::vector<Case> c;
    add_frame_io(c);
    add_pyramid(c);
    add_blocks(c);
    add_sampling(c);
    add_finishing(c);
    add_temporal(c);
    return c;
}

// Built on first use and then kept, so the parameter range, the test names and the test bodies all
// index the same table. The references handed out stay valid until the program ends.
const std::vector<Case>& cases()
{
    static const std::vector<Case> c = all_cases();
    return c;
}

// Compares bytes and not values: two NaNs with equal bits match, while 0.0 and -0.0 don't. The
// size test comes first to keep memcmp inside both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// Compares bitwise like same_bits, so the two agree on what a difference is. b must be at least as
// long as a; without a difference the result is a.size(), which is not a valid index.
size_t first_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], 4) != 0) return i;
    return a.size();
}

// The pointers refer to the vectors inside v, so a run can write its results back into them. v
// must not grow or go away while they are in use.
std::vector<std::vector<float>*> ptrs(std::vector<std::vector<float>>& v)
{
    std::vector<std::vector<float>*> p;
    for (auto& b : v) p.push_back(&b);
    return p;
}

} // namespace

// When this fails, the other tests that need the device stop at the same assertion, and the
// message gives the harness's reason.
TEST(OpenCLProgram, BuildsWithPocl)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
}

TEST(OpenCLProgram, HasAnEntryPointForEveryKernel)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    for (int id = 0; id < VN_KERNEL_COUNT; ++id) {
        ASSERT_TRUE(vn_kernel_available(id)) << "kernel id " << id << " is not in the list";
        cl_int err = 0;
        cl_kernel k = clCreateKernel(ocl().program(), vn_kernel_entry_name(id), &err);
        EXPECT_EQ(err, CL_SUCCESS) << vn_kernel_entry_name(id);
        // clCreateKernel returns null on failure, and the loop goes on after a failed expectation,
        // so only a real kernel is released.
        if (k) clReleaseKernel(k);
    }
}

// Needs no device. A kernel added without a case would otherwise go unnoticed, since SameBits runs
// only what the table holds.
TEST(OpenCLProgram, TheCaseTableCoversEveryKernel)
{
    std::set<int> ids;
    for (const Case& c : cases()) ids.insert(c.id);
    for (int id = 0; id < VN_KERNEL_COUNT; ++id) EXPECT_TRUE(ids.count(id)) << vn_kernel_entry_name(id);
}

// The parameter is an index into cases(), which keeps the large buffers out of the test
// parameters.
class SameBits : public ::testing::TestWithParam<size_t> {};

// PoCL against the plain CPU kernels, both as a bare launch over the whole
// grid and through the plug-in's OpenCL backend (pooled buffers, its
// work-group sizes with the grid rounded up), and the CPU launch with its
// vectorised handlers (where a kernel has one) against the plain kernels.
TEST_P(SameBits, OpenCLAndCpuAgree)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    OpenCLDevice* device = ocl().opencl_device();
    const Case& c = cases()[GetParam()];
    // Four separate copies, because kernels write into their buffers; the shared table must stay
    // unchanged for other runs.
    std::vector<std::vector<float>> plain = c.bufs, vec = c.bufs, gpu = c.bufs, backend = c.bufs;
    ASSERT_TRUE(cpu_run(c.id, c.gw, c.gh, ptrs(plain), c.kp, false));
    ASSERT_TRUE(cpu_run(c.id, c.gw, c.gh, ptrs(vec), c.kp, true));
    ASSERT_EQ(ocl().run(c.id, c.gw, c.gh, ptrs(gpu), c.kp), "");
    {
        // The backend lives only in this block and goes back to the device through the deleter,
        // also when the assertion leaves the test early.
        std::unique_ptr<VNBackend, std::function<void(VNBackend*)>> b(
            device->create_backend(), [device](VNBackend* p) { device->release_backend(p); });
        ASSERT_EQ(backend_run(b.get(), c.id, c.gw, c.gh, ptrs(backend), c.kp), "");
    }
    // Input buffers are compared as well as outputs, so a stray write into an input is found.
    for (size_t b = 0; b < c.bufs.size(); ++b) {
        // Equals the buffer's size when nothing differs. The message that uses it as an index is
        // evaluated only after a failed comparison.
        const size_t i = first_difference(plain[b], gpu[b]);
        EXPECT_TRUE(same_bits(plain[b], gpu[b]))
            << "buffer " << b << " differs at element " << i << ": cpu " << plain[b][i] << " opencl " << gpu[b][i];
        EXPECT_TRUE(same_bits(plain[b], backend[b])) << "buffer " << b << ": the OpenCL backend differs";
        EXPECT_TRUE(same_bits(plain[b], vec[b])) << "buffer " << b << ": vectorised CPU handler differs";
    }
}

// The range excludes its end, so the indices run from 0 to size - 1 and each case becomes one test
// under its own name.
INSTANTIATE_TEST_SUITE_P(EveryKernel, SameBits, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return cases()[info.param].name; });
