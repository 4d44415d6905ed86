// Noise measurement: box selection from candidate records, the needed counts,
// the sampling pyramid and window, manual points, spectra of seeded noise,
// failure paths, and the measurement sequence of a render (kept measurement,
// source frame, preloading).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "backends/cpu/worker_pool.h"
#include "engine/measurement.h"
#include "kernel_runner.h"
#include "test_backend.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A float A R G B frame in host memory: a grey level (optionally a gentle
// horizontal ramp) plus seeded Gaussian noise of standard deviation sigma,
// drawn independently per channel.
struct NoisyFrame {
    int w, h;
    std::vector<float> px;
    HostFrame frame(int ox = 0, int oy = 0) const
    {
        HostFrame f;
        f.format = VN_FRAME_ARGB32F;
        f.data = px.data();
        f.rowBytes = w * 16;
        f.width = w;
        f.height = h;
        f.originX = ox;
        f.originY = oy;
        return f;
    }
};

NoisyFrame noisy_frame(int w, int h, float base, float ramp, float sigma, std::uint64_t seed, float alpha = 1.0f)
{
    NoisyFrame f{w, h, std::vector<float>((size_t)w * h * 4)};
    TestRng rng(seed);
    auto gauss = [&] {
        const double u1 = std::max((double)rng.uniform(0.0f, 1.0f), 1e-7), u2 = rng.uniform(0.0f, 1.0f);
        return (float)(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &f.px[((size_t)y * w + x) * 4];
            const float level = base + ramp * ((float)x / (float)w - 0.5f);
            p[0] = alpha;
            for (int c = 1; c < 4; ++c) p[c] = level + sigma * gauss();
        }
    return f;
}

// Pairs of boxes closer than D in both axes.
int crowdedPairs(const std::vector<VNSampleBox>& boxes, float D)
{
    int n = 0;
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            if (std::fabs(boxes[i].x - boxes[j].x) < D && std::fabs(boxes[i].y - boxes[j].y) < D) ++n;
    return n;
}

} // namespace

// Candidate grids of 10 x 4 windows of W = 8 pixels, T = 4 apart: the centre
// of candidate (col, row) is (4 col + 3.5, 4 row + 3.5). Cells not listed are
// rejected by every pass (negative score).
TEST(ChooseSampleBoxes, Table)
{
    struct Cell {
        int col, row;
        float brightness, score, valid, clip;
    };
    struct Case {
        const char* name;
        std::vector<Cell> cells;
        int wanted;
        float S;
        bool relaxed;
        bool ordered; // false: equal scores, so only the set is fixed
        std::vector<std::pair<int, int>> want;
    };
    const Case cases[] = {
        {"spacing: both axes closer than D rejects, one axis at least D apart allows",
         {{1, 0, 0.5f, 0.1f, 1, 0}, {2, 1, 0.5f, 0.2f, 1, 0}, {1, 2, 0.5f, 0.3f, 1, 0}, {3, 0, 0.5f, 0.4f, 1, 0}},
         10, 5.0f, false, true, {{1, 0}, {1, 2}, {3, 0}}},
        {"spacing: exactly D apart is allowed (D = W / 2 when S is smaller)",
         {{1, 0, 0.5f, 0.1f, 1, 0}, {2, 0, 0.5f, 0.3f, 1, 0}, {0, 0, 0.5f, 0.5f, 1, 0}, {5, 0, 0.5f, 0.2f, 1, 0}},
         10, 1.0f, false, true, {{1, 0}, {5, 0}, {2, 0}, {0, 0}}},
        {"one bin: score order",
         {{0, 0, 0.2f, 0.4f, 1, 0}, {4, 0, 0.2f, 0.1f, 1, 0}, {8, 0, 0.2f, 0.3f, 1, 0}, {4, 2, 0.2f, 0.2f, 1, 0}},
         10, 0.0f, false, true, {{4, 0}, {4, 2}, {8, 0}, {0, 0}}},
        {"score limit: three times the fifth best, inclusive",
         {{0, 0, 0.5f, 1.0f, 1, 0}, {2, 0, 0.5f, 1.25f, 1, 0}, {4, 0, 0.5f, 1.5f, 1, 0}, {6, 0, 0.5f, 1.75f, 1, 0},
          {8, 0, 0.5f, 2.0f, 1, 0}, {0, 2, 0.5f, 6.0f, 1, 0}, {2, 2, 0.5f, 6.5f, 1, 0}},
         10, 0.0f, false, true, {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}, {0, 2}}},
        {"score limit of zero scores",
         {{0, 0, 0.5f, 0, 1, 0}, {2, 0, 0.5f, 0, 1, 0}, {4, 0, 0.5f, 0, 1, 0}, {6, 0, 0.5f, 0, 1, 0},
          {8, 0, 0.5f, 0, 1, 0}, {0, 2, 0.5f, 1e-6f, 1, 0}},
         10, 0.0f, false, false, {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}}},
        {"a bin of five keeps its worst",
         {{0, 0, 0.5f, 0.1f, 1, 0}, {2, 0, 0.5f, 0.2f, 1, 0}, {4, 0, 0.5f, 0.3f, 1, 0}, {6, 0, 0.5f, 0.4f, 1, 0},
          {8, 0, 0.5f, 50.0f, 1, 0}},
         10, 0.0f, false, true, {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}}},
        {"brightness bins: fullest first, equal counts in bin order, one per bin per sweep",
         {{0, 0, 0.95f, 0.3f, 1, 0}, {2, 0, 1.5f, 0.1f, 1, 0}, {4, 0, 0.875f, 0.2f, 1, 0},  // bin 7
          {6, 0, 0.0f, 0.5f, 1, 0}, {8, 0, -0.2f, 0.4f, 1, 0},                               // bin 0
          {2, 2, 0.3f, 0.06f, 1, 0}, {0, 2, 0.374f, 0.05f, 1, 0},                            // bin 2
          {4, 2, 0.87499f, 0.01f, 1, 0}},                                                      // bin 6
         10, 0.0f, false, true, {{2, 0}, {8, 0}, {0, 2}, {4, 2}, {4, 0}, {6, 0}, {2, 2}, {0, 0}}},
        {"wanted count stops the sweep",
         {{0, 0, 0.95f, 0.3f, 1, 0}, {2, 0, 1.5f, 0.1f, 1, 0}, {4, 0, 0.875f, 0.2f, 1, 0}, {6, 0, 0.0f, 0.5f, 1, 0},
          {8, 0, -0.2f, 0.4f, 1, 0}},
         3, 0.0f, false, true, {{2, 0}, {8, 0}, {4, 0}}},
        {"nothing wanted", {{0, 0, 0.5f, 0.1f, 1, 0}}, 0, 0.0f, false, true, {}},
        {"pass 1 runs only when pass 0 accepted nothing",
         {{0, 0, 0.5f, 0.1f, 1, 0.05f}, {2, 0, 0.5f, 0.2f, 1, 0.2f}, {4, 0, 0.5f, 0.05f, 1, 0.21f}},
         10, 0.0f, false, true, {{0, 0}, {2, 0}}},
        {"pass 0 success ends the passes",
         {{0, 0, 0.5f, 0.9f, 1, 0.01f}, {2, 0, 0.5f, 0.1f, 1, 0.05f}}, 10, 0.0f, false, true, {{0, 0}}},
        {"transparent windows, strict", {{0, 0, 0.5f, 0.1f, 0, 0}, {2, 0, 0.5f, 0.2f, 0, 0}}, 10, 0.0f, false,
         true, {}},
        {"transparent windows, relaxed", {{0, 0, 0.5f, 0.1f, 0, 0}, {2, 0, 0.5f, 0.2f, 0, 0}}, 10, 0.0f, true, true,
         {{0, 0}, {2, 0}}},
        {"clipped windows, strict", {{0, 0, 0.5f, 0.1f, 1, 1.0f}, {2, 0, 0.5f, 0.2f, 1, 0.5f}}, 10, 0.0f, false,
         true, {}},
        {"clipped windows, relaxed", {{0, 0, 0.5f, 0.1f, 1, 1.0f}, {2, 0, 0.5f, 0.2f, 1, 0.5f}}, 10, 0.0f, true,
         true, {{0, 0}, {2, 0}}},
        {"relaxed mode keeps a strict success",
         {{0, 0, 0.5f, 0.5f, 1, 0}, {2, 0, 0.5f, 0.1f, 0, 0}}, 10, 0.0f, true, true, {{0, 0}}},
        {"unusable records fail every pass",
         {{0, 0, 0.5f, kNaN, 1, 0}, {2, 0, 0.5f, -0.001f, 1, 0}, {4, 0, kNaN, 0.1f, 1, 0}, {6, 0, kInf, 0.1f, 1, 0},
          {8, 0, 0.5f, kInf, 1, 0}, {0, 2, 0.5f, 0.1f, 1, kNaN}},
         10, 0.0f, true, true, {}},
    };
    const int cols = 10, rows = 4, T = 4, W = 8;
    for (const Case& c : cases) {
        std::vector<float> cand((size_t)cols * rows * VN_CAND_STRIDE);
        for (size_t i = 0; i < cand.size(); i += VN_CAND_STRIDE) {
            cand[i] = 0.5f;
            cand[i + 1] = -1.0f;
            cand[i + 2] = 1.0f;
            cand[i + 3] = 0.0f;
        }
        for (const Cell& e : c.cells) {
            float* r = &cand[((size_t)e.row * cols + e.col) * VN_CAND_STRIDE];
            r[0] = e.brightness;
            r[1] = e.score;
            r[2] = e.valid;
            r[3] = e.clip;
        }
        const std::vector<VNSampleBox> got = chooseSampleBoxes(cand.data(), cols, rows, T, W, c.wanted, c.S, c.relaxed);
        std::vector<std::pair<int, int>> cells;
        for (const VNSampleBox& b : got) {
            const int col = (int)(b.x - 3.5f) / 4, row = (int)(b.y - 3.5f) / 4;
            EXPECT_EQ(b.x, col * 4 + 3.5f) << c.name;
            EXPECT_EQ(b.y, row * 4 + 3.5f) << c.name;
            const float* r = &cand[((size_t)row * cols + col) * VN_CAND_STRIDE];
            EXPECT_EQ(b.brightness, r[0]) << c.name;
            EXPECT_EQ(b.score, r[1]) << c.name;
            cells.emplace_back(col, row);
        }
        std::vector<std::pair<int, int>> want = c.want;
        if (!c.ordered) {
            std::sort(cells.begin(), cells.end());
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(cells, want) << c.name;
    }
}

// The robust estimate's choice: the sixteen bins of the noise level
// function (brightness k / 15 nearest), one box per bin per sweep, the same
// spacing, and no score limit, so that a bin of textured windows still
// gives its boxes.
TEST(ChooseSampleBoxes, RobustTakesEveryBinWithoutAScoreLimit)
{
    const int cols = 10, rows = 4, T = 4, W = 8;
    std::vector<float> cand((size_t)cols * rows * VN_CAND_STRIDE);
    for (size_t i = 0; i < cand.size(); i += VN_CAND_STRIDE) {
        cand[i] = 0.5f;
        cand[i + 1] = -1.0f; // not accepted
        cand[i + 2] = 1.0f;
    }
    auto set = [&](int col, int row, float brightness, float score) {
        float* r = &cand[((size_t)row * cols + col) * VN_CAND_STRIDE];
        r[0] = brightness;
        r[1] = score;
    };
    // Bin 8 (0.5 rounds up from 7.5): flat 0.1, then windows 50 and 500 times
    // as textured. Bin 7 (0.466): one window. The bin of three comes first,
    // then one box per bin per sweep.
    set(0, 0, 0.5f, 0.1f);
    set(4, 0, 0.5f, 50.0f);
    set(8, 0, 0.5f, 5.0f);
    set(2, 2, 0.466f, 0.3f);
    const std::vector<VNSampleBox> boxes = chooseRobustSampleBoxes(cand.data(), cols, rows, T, W, 10, 0.0f, false);
    const std::vector<std::pair<float, float>> want = {{3.5f, 3.5f}, {11.5f, 11.5f}, {35.5f, 3.5f}, {19.5f, 3.5f}};
    ASSERT_EQ(boxes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(boxes[i].x, want[i].first) << "box " << i;
        EXPECT_EQ(boxes[i].y, want[i].second) << "box " << i;
    }
    EXPECT_EQ(chooseRobustSampleBoxes(cand.data(), cols, rows, T, W, 2, 0.0f, false).size(), 2u);
}

TEST(NoiseMeasurement, NeededCounts)
{
    struct Case {
        int manual, n, needed;
    } cases[] = {{0, 1, 3},    {0, 23, 3},   {0, 31, 3},   {0, 32, 4},   {0, 80, 10}, {0, 127, 15},
                 {0, 128, 16}, {0, 5000, 16}, {0, 0, 3},   {0, -9, 3},   {1, 80, 1},  {1, 0, 1}};
    for (const Case& c : cases) {
        RenderSettings s;
        s.manualSampling = (std::uint8_t)c.manual;
        s.sampleCount = c.n;
        EXPECT_EQ(neededSampleCount(s), c.needed) << "manual " << c.manual << " N " << c.n;
    }
}

TEST(NoiseMeasurement, PyramidLevelsAndWindow)
{
    struct Levels {
        int w, h, B, L;
    } levels[] = {{1920, 1080, 7, 7}, {1920, 500, 7, 5}, {100, 31, 7, 1}, {1920, 1080, 1, 1},
                  {32, 32, 7, 2},     {64, 1000, 3, 3},  {1000, 64, 7, 3}, {5, 5, 7, 1}};
    for (const Levels& c : levels)
        EXPECT_EQ(samplingLevelCount(c.w, c.h, c.B), c.L) << c.w << "x" << c.h << " budget " << c.B;

    struct Window {
        int L, S, w, h, W;
    } windows[] = {
        {1, 24, 100, 20, 20},     // one level: 8, raised to S, capped at the shorter side
        {1, 4, 100, 20, 8},       {1, 24, 100, 7, 6}, // below 8: no automatic box
        {2, 4, 500, 500, 16},     {3, 25, 1920, 1080, 32},
        {2, 25, 1920, 1080, 24},  // odd sizes lose a pixel
        {4, 24, 1920, 1080, 64},  {7, 24, 1920, 1080, 64}, {4, 100, 1920, 1080, 100},
        {4, 24, 50, 1000, 50},    {4, 24, 1000, 49, 48},
    };
    for (const Window& c : windows)
        EXPECT_EQ(sampleWindow(c.L, c.S, c.w, c.h), c.W) << "L " << c.L << " S " << c.S << " " << c.w << "x" << c.h;
}

// Seeded noise of variance sigma^2 on a flat or gently graded grey: the chosen
// boxes are spread out, lie inside the frame, and the level-0 spectra hold AC
// powers close to sigma^2 (the DCT is orthonormal, and so is the opponent
// transform, so every channel sees sigma^2 per coefficient).
TEST(MeasureNoise, SpectraOfSeededNoise)
{
    const float sigma = 0.02f;
    for (float ramp : {0.0f, 0.1f}) {
        for (int single : {1, 0}) {
            NoisyFrame f = noisy_frame(160, 120, 0.5f, ramp, sigma, 11 + single);
            TestBackend backend;
            RenderContext ctx;
            ctx.backend = &backend;
            RenderSettings s;
            VNNoiseSample m;
            ASSERT_TRUE(measureNoise(ctx, s, f.frame(3, 4), nullptr, false, single != 0, 1, 2, m)) << ctx.error;
            const std::string what = std::string(single ? "single" : "multi") + (ramp > 0 ? " graded" : " flat");
            EXPECT_TRUE(m.valid && m.enough) << what;
            EXPECT_EQ(m.originX, 3);
            EXPECT_EQ(m.originY, 4);
            ASSERT_TRUE(m.usable()) << what;
            EXPECT_EQ(m.levelCount, 2) << what; // 120 >> 1 >= 16, budget 2
            EXPECT_EQ((size_t)m.boxCount, m.boxes.size());
            EXPECT_GE(m.boxCount, 10) << what;
            EXPECT_EQ(crowdedPairs(m.boxes, 24.0f), 0) << what; // W = 24, D = max(12, 24)
            for (const VNSampleBox& b : m.boxes) {
                EXPECT_GE(b.x - 11.5f, 0.0f);
                EXPECT_LE(b.x + 11.5f, 159.0f);
                EXPECT_GE(b.y - 11.5f, 0.0f);
                EXPECT_LE(b.y + 11.5f, 119.0f);
            }
            double power[3] = {0, 0, 0};
            for (int box = 0; box < m.boxCount; ++box) {
                const float* r = &m.spectra[(size_t)box * m.levelCount * VN_SPEC_STRIDE];
                EXPECT_GT(r[198], 0.0f);
                EXPECT_NEAR(r[199], 0.5f, ramp * 0.5f + 0.01f) << what;
                for (int c = 0; c < 3; ++c)
                    for (int k = 1; k < 64; ++k) power[c] += r[c * 64 + k] / 63.0;
            }
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(power[c] / m.boxCount, sigma * sigma, 0.1 * sigma * sigma) << what << " channel " << c;
            EXPECT_TRUE(ctx.pool.live.empty());
            poolReleaseAll(ctx);
            EXPECT_EQ(backend.liveBuffers, 0);
        }
    }
}

// Transparent pixels: strict selection finds nothing; the relaxed third pass
// may use them, and then spectra are measured although not enough were found
// only when relaxation is allowed.
// The robust estimate measures level 0 only, whatever the level budget, in
// boxes of two thirds of the sample size, four times as many as the
// standard measurement asks for where the frame has room.
TEST(MeasureNoise, RobustMeasuresLevelZeroInSmallerBoxes)
{
    const float sigma = 0.02f;
    NoisyFrame f = noisy_frame(200, 150, 0.5f, 0.0f, sigma, 21);
    TestBackend backend;
    RenderContext ctx;
    ctx.backend = &backend;
    RenderSettings s;
    s.noiseEstimate = VN_ESTIMATE_ROBUST;
    s.sampleCount = 10;
    VNNoiseSample m;
    ASSERT_TRUE(measureNoise(ctx, s, f.frame(), nullptr, false, false, 3, 4, m)) << ctx.error;
    ASSERT_TRUE(m.usable());
    EXPECT_EQ(m.levelCount, 1);
    EXPECT_EQ(m.boxCount, 40); // 4 x 10; the frame has room for more
    EXPECT_EQ(crowdedPairs(m.boxes, 16.0f), 0); // W = 16, D = max(8, 16)
    for (int box = 0; box < m.boxCount; ++box) {
        const float* r = &m.spectra[(size_t)box * VN_SPEC_STRIDE];
        EXPECT_EQ(r[198], 25.0f); // a 16-pixel window, step 2: 5 x 5 positions
        double power = 0.0;
        for (int k = 1; k < 64; ++k) power += r[k] / 63.0;
        EXPECT_NEAR(power, sigma * sigma, 0.35 * sigma * sigma);
    }
    poolReleaseAll(ctx);
    EXPECT_EQ(backend.liveBuffers, 0);
}

TEST(MeasureNoise, TransparentFrameNeedsRelaxation)
{
    NoisyFrame f = noisy_frame(96, 64, 0.5f, 0.0f, 0.02f, 5, 0.0f);
    for (bool relaxed : {false, true}) {
        TestBackend backend;
        RenderContext ctx;
        ctx.backend = &backend;
        RenderSettings s;
        s.sampleCount = 1000; // needs 16, more than fit
        VNNoiseSample m;
        ASSERT_TRUE(measureNoise(ctx, s, f.frame(), nullptr, relaxed, false, 1, 2, m));
        EXPECT_EQ(m.valid, 1);
        EXPECT_EQ(m.enough, 0);
        if (relaxed) {
            EXPECT_GT(m.boxCount, 0);
            EXPECT_EQ((size_t)m.boxCount, m.boxes.size());
            EXPECT_EQ(m.spectra.size(), (size_t)m.boxCount * m.levelCount * VN_SPEC_STRIDE);
        } else {
            EXPECT_EQ(m.boxCount, 0);
            EXPECT_TRUE(m.boxes.empty());
            EXPECT_TRUE(m.spectra.empty());
        }
        poolReleaseAll(ctx);
        EXPECT_EQ(backend.liveBuffers, 0);
    }
}

TEST(MeasureNoise, ManualPoints)
{
    // Frame 40 x 30 at layer position (100, 50).
    const float points[10][2] = {
        {110.5f, 60.5f},  // inside: (10, 10)
        {50.0f, 60.0f},   // left of the frame: x on the border
        {1000, 1000},     // beyond the bottom right corner
        {139.5f, 79.5f},  // exactly on the last pixel
        {104.5f, 54.5f},  {105.5f, 55.5f}, {106.5f, 56.5f}, {107.5f, 57.5f}, {108.5f, 58.5f},
        {kNaN, 1e30f},    // no NaN centre reaches the kernel
    };
    const float want[10][2] = {{10, 10}, {0, 9.5f}, {39, 29}, {39, 29}, {4, 4},
                               {5, 5},   {6, 6},    {7, 7},   {8, 8},   {0, 29}};
    struct Case {
        int sampleCount, boxes;
    } cases[] = {{3, 3}, {0, 1}, {1, 1}, {10, 10}, {11, 10}, {80, 10}};
    NoisyFrame f = noisy_frame(40, 30, 0.5f, 0.0f, 0.02f, 8);
    for (const Case& c : cases) {
        TestBackend backend;
        RenderContext ctx;
        ctx.backend = &backend;
        RenderSettings s;
        s.manualSampling = 1;
        s.sampleCount = c.sampleCount;
        std::copy(&points[0][0], &points[0][0] + 20, &s.samplePoints[0][0]);
        VNNoiseSample m;
        ASSERT_TRUE(measureNoise(ctx, s, f.frame(100, 50), nullptr, false, false, 3, 4, m)) << ctx.error;
        EXPECT_TRUE(m.valid && m.enough) << c.sampleCount;
        ASSERT_EQ((int)m.boxes.size(), c.boxes) << c.sampleCount;
        EXPECT_EQ(m.boxCount, c.boxes);
        EXPECT_EQ(m.levelCount, 1); // shorter side below 32
        for (int i = 0; i < c.boxes; ++i) {
            EXPECT_EQ(m.boxes[i].x, want[i][0]) << "point " << i;
            EXPECT_EQ(m.boxes[i].y, want[i][1]) << "point " << i;
            EXPECT_EQ(m.boxes[i].brightness, 0.5f);
            EXPECT_EQ(m.boxes[i].score, 0.0f);
        }
        poolReleaseAll(ctx);
    }
}

// Every failure of the measurement leaves valid = 0, no spectra and no boxes,
// reports its message, and gives every buffer back to the pool except the
// preloaded image.
TEST(MeasureNoise, FailuresReleaseEverything)
{
    struct Case {
        const char* name;
        int failAllocFrom, failLaunchId, failUploadAt, failDownloadAt;
        bool enough; // boxes were chosen before the failure
        const char* message;
    } cases[] = {
        {"allocation", 0, -1, -1, -1, false, "out of memory (test alloc failure)"},
        {"level 1 reduction", -1, VN_K_DOWN2, -1, -1, false, "vnk_k_down2: test launch failure"},
        {"candidate scores", -1, VN_K_CAND, -1, -1, false, "vnk_k_cand: test launch failure"},
        {"candidate download", -1, -1, -1, 1, false, "download: test download failure"},
        {"centre upload", -1, -1, 1, -1, true, "upload: test upload failure"},
        {"spectra", -1, VN_K_SPEC, -1, -1, true, "vnk_k_spec: test launch failure"},
        {"spectrum download", -1, -1, -1, 2, true, "download: test download failure"},
    };
    NoisyFrame f = noisy_frame(160, 120, 0.5f, 0.0f, 0.02f, 21);
    for (const Case& c : cases) {
        for (bool preload : {false, true}) {
            TestBackend backend;
            RenderContext ctx;
            ctx.backend = &backend;
            PlaneImage input;
            if (preload) {
                ASSERT_TRUE(allocImage(ctx, input, 160, 120, 4));
                ASSERT_TRUE(uploadFrame(ctx, f.frame(), 0, 0, input, false));
            }
            backend.failAllocFrom = c.failAllocFrom < 0 ? -1 : backend.allocCalls + c.failAllocFrom;
            backend.failLaunchId = c.failLaunchId;
            backend.failUploadAt = c.failUploadAt;
            backend.failDownloadAt = c.failDownloadAt;
            const std::string what = std::string(c.name) + (preload ? ", preloaded" : "");
            VNNoiseSample m;
            m.boxCount = 99; // always rewritten
            const PlaneImage* pre = preload ? &input : nullptr;
            EXPECT_FALSE(measureNoise(ctx, RenderSettings(), f.frame(), pre, true, false, 1, 2, m)) << what;
            EXPECT_EQ(ctx.error, c.message) << what;
            EXPECT_EQ(m.valid, 0) << what;
            EXPECT_EQ(m.enough, c.enough ? 1 : 0) << what;
            EXPECT_EQ(m.boxCount, 0) << what;
            EXPECT_EQ(m.levelCount, 0) << what;
            EXPECT_TRUE(m.spectra.empty()) << what;
            EXPECT_TRUE(m.boxes.empty()) << what;
            if (preload) {
                ASSERT_EQ(ctx.pool.live.size(), 1u) << what;
                EXPECT_EQ(ctx.pool.live[0].handle, input.buffer.handle) << what;
            } else {
                EXPECT_TRUE(ctx.pool.live.empty()) << what;
            }
            poolReleaseAll(ctx);
            EXPECT_EQ(backend.liveBuffers, 0) << what;
        }
    }
    // After an earlier failure nothing is measured and out is cleared.
    TestBackend backend;
    RenderContext ctx;
    ctx.backend = &backend;
    failRender(ctx, "earlier");
    VNNoiseSample m;
    m.valid = 1;
    m.spectra.assign(10, 1.0f);
    EXPECT_FALSE(measureNoise(ctx, RenderSettings(), f.frame(), nullptr, true, false, 1, 2, m));
    EXPECT_EQ(m.valid, 0);
    EXPECT_TRUE(m.spectra.empty());
    EXPECT_EQ(backend.allocCalls, 0);
    EXPECT_EQ(ctx.error, "earlier");
}

namespace {

// A render's job up to the measurement step, as renderFrame prepares it.
struct JobFixture {
    TestBackend backend;
    RenderSettings settings;
    HostFrames frames;
    RenderResult result;
    RenderJob job;

    void prepare(bool withResult = true)
    {
        frames.output = frames.input;
        job.ctx.backend = &backend;
        job.settings = &settings;
        job.frames = &frames;
        job.result = withResult ? &result : nullptr;
        planLevels(job);
        ASSERT_TRUE(allocImage(job.ctx, job.inputImage, job.processRect.width, job.processRect.height, 4));
        job.hostProfile.assign(VN_PROF_SIZE, 0.0f);
    }
    ~JobFixture() { poolReleaseAll(job.ctx); }
};

// A usable measurement of two boxes on one level, as an earlier render keeps it.
VNNoiseSample keptMeasurement()
{
    VNNoiseSample m;
    m.valid = 1;
    m.enough = 1;
    m.boxCount = 2;
    m.levelCount = 1;
    m.spectra.assign(2 * VN_SPEC_STRIDE, 0.0f);
    for (int b = 0; b < 2; ++b) {
        float* r = &m.spectra[(size_t)b * VN_SPEC_STRIDE];
        for (int c = 0; c < 3; ++c)
            for (int k = 1; k < 64; ++k) r[c * 64 + k] = 4e-4f;
        r[198] = 81.0f;
        r[199] = 0.5f;
    }
    m.boxes = {{10.0f, 12.0f, 0.5f, 0.0f}, {30.0f, 20.0f, 0.5f, 0.0f}};
    return m;
}

} // namespace

TEST(RunNoiseMeasurement, KeptMeasurement)
{
    struct Case {
        const char* name;
        bool keptValid, keptUsable, withSource;
        bool keptFlag, reused, copiedToResult;
    } cases[] = {
        {"usable", true, true, false, true, true, false},
        {"usable, source frame present", true, true, true, true, true, false},
        {"spectra of the wrong size", true, false, false, true, false, false},
        {"not valid: ignored", false, true, false, false, false, true},
    };
    NoisyFrame input = noisy_frame(160, 120, 0.5f, 0.0f, 0.02f, 31);
    NoisyFrame source = noisy_frame(160, 120, 0.5f, 0.0f, 0.02f, 32);
    for (const Case& c : cases) {
        VNNoiseSample kept = keptMeasurement();
        kept.valid = c.keptValid;
        if (!c.keptUsable) kept.spectra.pop_back();
        JobFixture t;
        t.frames.input = input.frame(100, 200);
        if (c.withSource) t.frames.sourceFrame = source.frame(5, 7);
        t.frames.keptSample = &kept;
        t.prepare();
        const int allocsBefore = t.backend.allocCalls;
        runNoiseMeasurement(t.job);
        ASSERT_TRUE(t.job.ctx.ok) << c.name << ": " << t.job.ctx.error;
        EXPECT_EQ(t.result.keptMeasurement, c.keptFlag ? 1 : 0) << c.name;
        EXPECT_EQ(t.result.measurement.valid, c.copiedToResult ? 1 : 0) << c.name;
        EXPECT_TRUE(t.job.profileBuilt) << c.name;
        const HostFrame* measured = c.withSource ? &t.frames.sourceFrame : &t.frames.input;
        EXPECT_EQ(t.job.measuredFrame, measured) << c.name;
        if (c.reused) {
            // Nothing sampled, nothing uploaded: the input upload comes later.
            EXPECT_EQ(t.job.usedSample, &kept) << c.name;
            EXPECT_EQ(t.backend.allocCalls, allocsBefore) << c.name;
            EXPECT_FALSE(t.job.inputUploaded) << c.name;
        } else {
            EXPECT_EQ(t.job.usedSample, &t.job.freshSample) << c.name;
            EXPECT_TRUE(t.job.inputUploaded) << c.name;
            EXPECT_TRUE(t.job.freshSample.usable()) << c.name;
        }
        ASSERT_EQ(t.result.boxes.size(), t.job.usedSample->boxes.size()) << c.name;
        for (size_t i = 0; i < t.result.boxes.size(); ++i) {
            EXPECT_EQ(t.result.boxes[i].x, t.job.usedSample->boxes[i].x + measured->originX) << c.name;
            EXPECT_EQ(t.result.boxes[i].y, t.job.usedSample->boxes[i].y + measured->originY) << c.name;
        }
        EXPECT_TRUE(t.result.messages.empty()) << c.name;
    }
}

TEST(RunNoiseMeasurement, SourceFrame)
{
    NoisyFrame input = noisy_frame(160, 120, 0.5f, 0.0f, 0.02f, 41);
    NoisyFrame goodSource = noisy_frame(160, 120, 0.4f, 0.0f, 0.02f, 42);
    // Transparent everywhere: a source frame is never sampled with relaxation.
    NoisyFrame clearSource = noisy_frame(160, 120, 0.4f, 0.0f, 0.02f, 43, 0.0f);
    for (bool good : {true, false}) {
        JobFixture t;
        t.frames.input = input.frame(100, 200);
        t.frames.sourceFrame = (good ? goodSource : clearSource).frame(5, 7);
        t.prepare();
        runNoiseMeasurement(t.job);
        ASSERT_TRUE(t.job.ctx.ok) << t.job.ctx.error;
        const VNNoiseSample& reported = t.result.measurement;
        EXPECT_EQ(reported.valid, 1);
        EXPECT_EQ(reported.originX, 5);
        EXPECT_EQ(reported.originY, 7);
        EXPECT_EQ(t.result.keptMeasurement, 0);
        EXPECT_TRUE(t.job.inputUploaded);
        EXPECT_TRUE(t.job.profileBuilt);
        const HostFrame* measured = good ? &t.frames.sourceFrame : &t.frames.input;
        EXPECT_EQ(t.job.measuredFrame, measured);
        EXPECT_EQ(t.job.usedSample, &t.job.freshSample);
        if (good) {
            EXPECT_TRUE(reported.usable());
            EXPECT_EQ(reported.boxes.size(), t.job.freshSample.boxes.size());
            EXPECT_TRUE(t.result.messages.empty());
        } else {
            EXPECT_EQ(reported.enough, 0);
            EXPECT_EQ(reported.boxCount, 0);
            EXPECT_TRUE(reported.spectra.empty());
            EXPECT_EQ(t.result.messages, "source frame has too few noise samples; sampled the current frame\n");
            EXPECT_EQ(t.job.freshSample.originX, 100); // the current frame serves
            EXPECT_TRUE(t.job.freshSample.usable());
        }
        ASSERT_FALSE(t.result.boxes.empty());
        ASSERT_EQ(t.result.boxes.size(), t.job.freshSample.boxes.size());
        for (size_t i = 0; i < t.result.boxes.size(); ++i) {
            EXPECT_EQ(t.result.boxes[i].x, t.job.freshSample.boxes[i].x + measured->originX);
            EXPECT_EQ(t.result.boxes[i].y, t.job.freshSample.boxes[i].y + measured->originY);
        }
    }
}

// The sampled frame is always the whole frame: inputImage serves as level 0
// only when it holds the whole frame; for a preview region the frame is
// uploaded once more. inputImage gets the processed region either way.
TEST(RunNoiseMeasurement, PreloadsTheInputOnlyWhenItIsTheWholeFrame)
{
    NoisyFrame input = noisy_frame(400, 300, 0.5f, 0.0f, 0.02f, 51);
    for (bool preview : {false, true}) {
        JobFixture t;
        t.frames.input = input.frame();
        t.settings.singleChannel = 1; // plane 0 is R exactly
        if (preview) {
            t.settings.viewMode = VN_VIEW_PREVIEW;
            t.settings.previewCenter[0] = 300;
            t.settings.previewCenter[1] = 220;
            t.settings.previewWidth = 40;
            t.settings.previewHeight = 40;
        }
        t.prepare();
        ASSERT_EQ(t.job.processRect.width < 400, preview);
        const size_t before = t.backend.allocSizes.size();
        runNoiseMeasurement(t.job);
        ASSERT_TRUE(t.job.ctx.ok) << t.job.ctx.error;
        const std::uint64_t wholeFrame = 400ull * 300 * 4 * 4;
        const bool uploadedAgain = std::count(t.backend.allocSizes.begin() + (std::ptrdiff_t)before,
                                              t.backend.allocSizes.end(), wholeFrame) > 0;
        EXPECT_EQ(uploadedAgain, preview);
        EXPECT_TRUE(t.job.inputUploaded);
        const float* img = reinterpret_cast<const float*>((std::uintptr_t)t.job.inputImage.buffer.handle);
        const RenderRect& r = t.job.processRect;
        EXPECT_EQ(img[0], input.px[((size_t)r.y * 400 + r.x) * 4 + 1]);
        EXPECT_EQ(img[(size_t)(r.height - 1) * r.width + r.width - 1],
                  input.px[((size_t)(r.y + r.height - 1) * 400 + r.x + r.width - 1) * 4 + 1]);
        EXPECT_TRUE(t.job.profileBuilt);
        // Only inputImage is still handed out.
        EXPECT_EQ(t.job.ctx.pool.live.size(), 1u);
    }
}

TEST(RunNoiseMeasurement, ViewsAndResultRecord)
{
    NoisyFrame input = noisy_frame(160, 120, 0.5f, 0.0f, 0.02f, 61);
    // The Blending Matte view measures nothing.
    {
        JobFixture t;
        t.frames.input = input.frame();
        t.settings.viewMode = VN_VIEW_MATTE;
        t.prepare();
        const int allocs = t.backend.allocCalls;
        runNoiseMeasurement(t.job);
        EXPECT_EQ(t.backend.allocCalls, allocs);
        EXPECT_TRUE(t.result.boxes.empty());
        EXPECT_EQ(t.result.measurement.valid, 0);
        EXPECT_FALSE(t.job.profileBuilt);
        EXPECT_FALSE(t.job.inputUploaded);
        EXPECT_EQ(t.job.usedSample, nullptr);
    }
    // Without a result record the profile is still built, and the noise
    // sigma goes to the record when there is one.
    for (bool withResult : {false, true}) {
        JobFixture t;
        t.frames.input = input.frame();
        t.prepare(withResult);
        runNoiseMeasurement(t.job);
        ASSERT_TRUE(t.job.ctx.ok) << t.job.ctx.error;
        EXPECT_TRUE(t.job.profileBuilt);
        EXPECT_EQ(t.job.usedSample, &t.job.freshSample);
        if (withResult) {
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(t.result.noiseSigma[c], 0.02f, 0.005f) << c;
        }
    }
    // A frame too narrow for an 8-pixel window: no box, no profile, no failure.
    {
        NoisyFrame narrow = noisy_frame(7, 40, 0.5f, 0.0f, 0.02f, 62);
        JobFixture t;
        t.frames.input = narrow.frame();
        t.prepare();
        runNoiseMeasurement(t.job);
        EXPECT_TRUE(t.job.ctx.ok);
        EXPECT_FALSE(t.job.profileBuilt);
        EXPECT_TRUE(t.result.boxes.empty());
    }
}
