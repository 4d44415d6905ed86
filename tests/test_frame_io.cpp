// Frame I/O: loading BGRA worlds and host-memory frames into the input
// image, composing output pixels by view mode, drawing box outlines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "engine/context.h"
#include "engine/host_kernels.h"
#include "kernel_runner.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// Loads one BGRA pixel through k_load_bgra and returns the four planes.
std::vector<float> load_pixel(float b, float g, float r, float a, int flags)
{
    std::vector<float> world = {b, g, r, a};
    std::vector<float> img(4, -1.0f);
    VNKP kp = zero_kp();
    kp.w = kp.h = kp.pitch = kp.ps = 1;
    kp.flags = flags;
    kp.i0 = 1;
    EXPECT_TRUE(cpu_run(VN_K_LOAD_BGRA, 1, 1, {&world, &img}, kp));
    return img;
}

} // namespace

TEST(LoadBgra, SanitisesColourAndClampsAlpha)
{
    struct Case {
        float in, wantColour;
    } cases[] = {{std::nanf(""), 0.0f}, {kInf, 1e6f}, {-kInf, -1e6f}, {2e7f, 1e6f}, {0.25f, 0.25f}};
    for (const Case& c : cases) {
        std::vector<float> p = load_pixel(c.in, 0.5f, 0.75f, 0.5f, VNF_RGB);
        EXPECT_EQ(p[2], c.wantColour) << c.in; // blue lands in plane 2
        EXPECT_EQ(p[0], 0.75f);
        EXPECT_EQ(p[1], 0.5f);
    }
    struct Alpha {
        float in, want;
    } alphas[] = {{1.5f, 1.0f}, {-0.5f, 0.0f}, {std::nanf(""), 0.0f}, {kInf, 1.0f}, {0.3f, 0.3f}};
    for (const Alpha& a : alphas) EXPECT_EQ(load_pixel(0, 0, 0, a.in, 0)[3], a.want) << a.in;
}

TEST(LoadBgra, OpponentPlanesFollowTheTransform)
{
    std::vector<float> p = load_pixel(0.1f, 0.6f, 0.9f, 1.0f, 0);
    float y, c1, c2;
    vn_rgb_to_opp(0.9f, 0.6f, 0.1f, &y, &c1, &c2);
    EXPECT_EQ(p[0], y);
    EXPECT_EQ(p[1], c1);
    EXPECT_EQ(p[2], c2);
    // Grey has no chroma.
    std::vector<float> grey = load_pixel(0.4f, 0.4f, 0.4f, 1.0f, 0);
    EXPECT_NEAR(grey[1], 0.0f, 1e-7f);
    EXPECT_NEAR(grey[2], 0.0f, 1e-7f);
}

// The row conversion of host-memory frames multiplies 8-bit values by the
// float nearest 1/255: 255 is exactly 1.0, and 126 of the 256 values differ in
// the last bit from the quotient v / 255 that the output path uses.
TEST(RowConversion, EightBitUsesTheMultiplication)
{
    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    std::vector<std::uint8_t> px(256 * 4);
    for (int v = 0; v < 256; ++v) {
        px[4 * v + 0] = 255;
        px[4 * v + 1] = (std::uint8_t)v;
        px[4 * v + 2] = (std::uint8_t)v;
        px[4 * v + 3] = (std::uint8_t)v;
    }
    HostFrame f;
    f.format = VN_FRAME_ARGB8;
    f.data = px.data();
    f.rowBytes = 256 * 4;
    f.width = 256;
    f.height = 1;
    RenderContext ctx;
    ctx.backend = backend.get();
    PlaneImage img;
    ASSERT_TRUE(allocImage(ctx, img, 256, 1, 4));
    ASSERT_TRUE(uploadFrame(ctx, f, 0, 0, img, true));
    const float* planes = reinterpret_cast<const float*>((std::uintptr_t)img.buffer.handle);
    int differ = 0;
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(planes[v], (float)v * 0.003921569f);
        EXPECT_EQ(planes[3 * 256 + v], 1.0f); // alpha 255
        if (planes[v] != (float)v / 255.0f) ++differ;
    }
    EXPECT_EQ(planes[255], 1.0f);
    EXPECT_EQ(differ, 126);
    poolReleaseAll(ctx);
}

TEST(RowConversion, SixteenBitAndFloatFramesWithOffsetRegion)
{
    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    // 3 x 2 frame, the region starts at (1, 1) and is 2 x 1.
    std::vector<std::uint16_t> px16(3 * 2 * 4, 0);
    std::uint16_t* p = &px16[(1 * 3 + 1) * 4];
    p[0] = 32768;
    p[1] = 32768;
    p[2] = 16384;
    p[3] = 40000; // above 1.0: not clamped for colour
    std::vector<float> pxf(3 * 2 * 4, 0.0f);
    float* q = &pxf[(1 * 3 + 1) * 4];
    q[0] = 2.0f;
    q[1] = std::nanf("");
    q[2] = -0.25f;
    q[3] = kInf;
    struct Case {
        int format;
        const void* data;
        int rowBytes;
        float want[4]; // R, G, B, A
    } cases[] = {
        {VN_FRAME_ARGB16, px16.data(), 3 * 8, {1.0f, 0.5f, 40000.0f / 32768.0f, 1.0f}},
        {VN_FRAME_ARGB32F, pxf.data(), 3 * 16, {0.0f, -0.25f, 1e6f, 1.0f}},
    };
    for (const Case& c : cases) {
        HostFrame f;
        f.format = c.format;
        f.data = c.data;
        f.rowBytes = c.rowBytes;
        f.width = 3;
        f.height = 2;
        RenderContext ctx;
        ctx.backend = backend.get();
        PlaneImage img;
        ASSERT_TRUE(allocImage(ctx, img, 2, 1, 4));
        ASSERT_TRUE(uploadFrame(ctx, f, 1, 1, img, true));
        const float* planes = reinterpret_cast<const float*>((std::uintptr_t)img.buffer.handle);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(planes[k * 2], c.want[k]) << "format " << c.format << " plane " << k;
        poolReleaseAll(ctx);
    }
}

namespace {

struct ComposeFixture {
    VNKP kp = zero_kp();
    std::vector<float> res = std::vector<float>(3 * 4 * 4, 0.0f); // 4 x 4 region, RGB planes
    std::vector<float> matte = std::vector<float>(16, 0.0f);
    ComposeFixture()
    {
        kp.w = kp.h = kp.pitch = 4;
        kp.ps = 16;
        kp.flags = VNF_RGB;
        kp.i4 = 10; // region at (10, 20) in source coordinates
        kp.i5 = 20;
        kp.f0 = -1e9f;
        kp.f1 = -1e9f;
        kp.f2 = 1e9f;
        kp.f3 = 1e9f;
        kp.f5 = 4.0f;
    }
    void set_res(int lx, int ly, float r, float g, float b)
    {
        int i = ly * 4 + lx;
        res[i] = r;
        res[16 + i] = g;
        res[32 + i] = b;
    }
    std::vector<float> compose(int sx, int sy, float r, float g, float b, float a)
    {
        float in[4] = {r, g, b, a};
        std::vector<float> out(4);
        vn_compose(sx, sy, in, res.data(), matte.data(), kp, out.data());
        return out;
    }
};

} // namespace

TEST(Compose, ViewModes)
{
    ComposeFixture f;
    f.set_res(1, 1, 0.2f, 0.3f, 0.4f);
    f.matte[1 * 4 + 1] = 0.7f;
    const int sx = 11, sy = 21;
    using V = std::vector<float>;
    f.kp.mode = VN_VIEW_FINAL;
    EXPECT_EQ(f.compose(sx, sy, 0.5f, 0.5f, 0.5f, 0.8f), (V{0.2f, 0.3f, 0.4f, 0.8f}));
    f.kp.mode = VN_VIEW_SAMPLES; // unchanged input, sanitised
    EXPECT_EQ(f.compose(sx, sy, std::nanf(""), 0.5f, 2.0f, 1.5f), (V{0.0f, 0.5f, 2.0f, 1.0f}));
    f.kp.mode = VN_VIEW_MATTE;
    EXPECT_EQ(f.compose(sx, sy, 0.5f, 0.5f, 0.5f, 0.3f), (V{0.7f, 0.7f, 0.7f, 1.0f}));
    EXPECT_EQ(f.compose(0, 0, 0.5f, 0.5f, 0.5f, 0.3f), (V{0.0f, 0.0f, 0.0f, 1.0f})); // outside the region
    f.kp.mode = VN_VIEW_FINAL; // outside the region: the input
    EXPECT_EQ(f.compose(14, 21, 0.9f, 0.8f, 0.7f, 1.0f), (V{0.9f, 0.8f, 0.7f, 1.0f}));
}

TEST(Compose, RemovedNoiseShowsDifferenceAroundGrey)
{
    ComposeFixture f;
    f.kp.mode = VN_VIEW_NOISE;
    f.kp.i6 = 1;
    f.set_res(0, 0, 0.5f, 0.25f, 0.75f);
    // Result equal to the input: 0.5 grey.
    EXPECT_EQ(f.compose(10, 20, 0.5f, 0.25f, 0.75f, 1.0f), (std::vector<float>{0.5f, 0.5f, 0.5f, 1.0f}));
    // A difference of 0.125 with gain 4 reaches full white or black.
    EXPECT_EQ(f.compose(10, 20, 0.625f, 0.125f, 0.75f, 1.0f), (std::vector<float>{1.0f, 0.0f, 0.5f, 1.0f}));
}

TEST(Compose, FullBlendWithFullMatteGivesTheInput)
{
    ComposeFixture f;
    f.kp.mode = VN_VIEW_FINAL;
    f.kp.f4 = 1.0f;
    f.set_res(2, 3, 0.1f, 0.1f, 0.1f);
    f.matte[3 * 4 + 2] = 1.0f;
    EXPECT_EQ(f.compose(12, 23, 0.6f, 0.7f, 0.8f, 1.0f), (std::vector<float>{0.6f, 0.7f, 0.8f, 1.0f}));
    f.matte[3 * 4 + 2] = 0.0f; // no matte: the result
    EXPECT_EQ(f.compose(12, 23, 0.6f, 0.7f, 0.8f, 1.0f), (std::vector<float>{0.1f, 0.1f, 0.1f, 1.0f}));
}

TEST(Compose, PreviewRectangleIncludesLeftTopEdgesOnly)
{
    ComposeFixture f;
    f.kp.mode = VN_VIEW_PREVIEW;
    for (int i = 0; i < 16; ++i) f.set_res(i % 4, i / 4, 0.0f, 0.0f, 0.0f);
    // Rectangle [11.5, 13.5) x [21.5, 23.5): pixel centres x + 0.5.
    f.kp.f0 = 11.5f;
    f.kp.f1 = 21.5f;
    f.kp.f2 = 13.5f;
    f.kp.f3 = 23.5f;
    struct Case {
        int sx, sy;
        bool filtered;
    } cases[] = {{11, 21, true}, {12, 22, true}, {10, 21, false}, {13, 21, false}, {11, 23, false}, {11, 20, false}};
    for (const Case& c : cases) {
        float got = f.compose(c.sx, c.sy, 1.0f, 1.0f, 1.0f, 1.0f)[0];
        EXPECT_EQ(got, c.filtered ? 0.0f : 1.0f) << c.sx << "," << c.sy;
    }
}

TEST(StoreBgra, OutsideTheSourceComposesFromZero)
{
    // 2 x 1 source world, 4 x 1 output shifted by one: output x 0 and 3 read
    // outside the source.
    std::vector<float> src = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    std::vector<float> dst(16, -1.0f), res(3, 0.0f), matte(1, 0.0f);
    VNKP kp = zero_kp();
    kp.w = kp.h = 1;
    kp.pitch = 1;
    kp.ps = 1;
    kp.w2 = 2;
    kp.h2 = 1;
    kp.mode = VN_VIEW_SAMPLES;
    kp.i0 = 4;
    kp.i1 = 2;
    kp.i2 = -1;
    ASSERT_TRUE(cpu_run(VN_K_STORE_BGRA, 4, 1, {&src, &dst, &res, &matte}, kp));
    std::vector<float> want = {0, 0, 0, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0, 0, 0, 0};
    EXPECT_EQ(dst, want);
}

TEST(BoxesBgra, OutlinesClippedEmptyAndWide)
{
    const int W = 12, H = 10;
    auto draw = [&](std::vector<float> boxes, int lineWidth) {
        std::vector<float> dst(4 * W * H, 0.0f);
        VNKP kp = zero_kp();
        kp.w = W;
        kp.h = H;
        kp.i0 = W;
        kp.i1 = lineWidth;
        kp.f0 = 1.0f; // red
        int n = (int)boxes.size() / 4;
        EXPECT_TRUE(cpu_run(VN_K_BOXES_BGRA, 2 * (W + H) + 40, n, {&boxes, &dst}, kp));
        std::vector<std::string> rows(H, std::string(W, '.'));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float* p = &dst[(y * W + x) * 4];
                if (p[3] == 1.0f) rows[y][x] = (p[2] == 1.0f && p[0] == 0.0f) ? '#' : '?';
            }
        return rows;
    };
    // A 4 x 3 box at (1, 1), line width 1.
    std::vector<std::string> want = {"............", ".####.......", ".#..#.......", ".####.......",
                                     "............", "............", "............", "............",
                                     "............", "............"};
    EXPECT_EQ(draw({1, 1, 5, 4}, 1), want);
    // Empty boxes draw nothing.
    std::vector<std::string> blank(H, std::string(W, '.'));
    EXPECT_EQ(draw({5, 1, 5, 4, 3, 3, 1, 8}, 1), blank);
    // A box reaching past the right and bottom edge is clipped pixel by pixel.
    std::vector<std::string> clipped = blank;
    for (int x = 9; x < 12; ++x) clipped[8][x] = '#';
    clipped[9][9] = '#';
    EXPECT_EQ(draw({9, 8, 14, 12}, 1), clipped);
    // A line width beyond half the box draws overlapping lines without error:
    // line t of the top edge is row y0 + t, of the bottom edge row y1 - 1 - t,
    // so wide lines reach out of the box on the far side.
    std::vector<std::string> wide = blank;
    for (int t = 0; t < 5; ++t) {
        for (int x = 2; x < 6; ++x) wide[2 + t][x] = wide[4 - t][x] = '#';
        for (int y = 2; y < 5; ++y) wide[y][2 + t] = wide[y][5 - t] = '#';
    }
    EXPECT_EQ(draw({2, 2, 6, 5}, 5), wide);
}
