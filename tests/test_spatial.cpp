// Spatial denoising: block grids anchored in layer coordinates, the band
// planner, bit-identity of the aggregation whatever the band size, and the
// pyramid round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/host_kernels.h"
#include "engine/spatial.h"
#include "kernels/kernel_names.h"
#include "kernel_runner.h"

TEST(BlockGrid, WorkedExampleAt1920x1080)
{
    struct Case {
        const char* name;
        int b, phase;
        int ox, nbx, nby, sb;
    } cases[] = {
        {"Balanced stage 1", 4, 0, -4, 481, 271, 9},
        {"Balanced stage 2", 4, 2, -6, 482, 272, 9},
        {"Best stage 2", 2, 0, -6, 963, 543, 17},
        {"Fast stage 1", 6, 4, -2, 321, 181, 8},
    };
    for (const Case& c : cases) {
        BlockGrid g = blockGrid(1920, 1080, c.b, c.phase, 0, 0);
        EXPECT_EQ(g.ox, c.ox) << c.name;
        EXPECT_EQ(g.oy, c.ox) << c.name;
        EXPECT_EQ(g.nbx, c.nbx) << c.name;
        EXPECT_EQ(g.nby, c.nby) << c.name;
        EXPECT_EQ(g.sb, c.sb) << c.name;
    }
}

TEST(BandPlanner, WorkedExampleBands)
{
    // Balanced stage 1 on the CPU: 16 block rows a band, 18 bands.
    BlockGrid g = blockGrid(1920, 1080, 4, 0, 0, 0);
    const int E = bandRows(g, 4, 6291456);
    EXPECT_EQ(E, 16);
    std::vector<BlockBand> bands;
    ASSERT_TRUE(planBands(g, 1080, 4, E, bands));
    ASSERT_EQ(bands.size(), 18u);
    EXPECT_EQ(bands[0].by0, 0);
    EXPECT_EQ(bands[0].by1, 16);
    EXPECT_EQ(bands[0].py0, 0);
    EXPECT_EQ(bands[0].py1, 60);
    EXPECT_EQ(bands[1].by0, 15);
    EXPECT_EQ(bands[1].by1, 31);
    EXPECT_EQ(bands[1].py1, 120);
    EXPECT_EQ(bands.back().by0, 255);
    EXPECT_EQ(bands.back().by1, 271);
    EXPECT_EQ(bands.back().py0, 1020);
    EXPECT_EQ(bands.back().py1, 1080);
    // On a GPU one band finishes every row.
    EXPECT_EQ(bandRows(g, 4, 134217728), 271);
    ASSERT_TRUE(planBands(g, 1080, 4, 271, bands));
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].py1, 1080);
    // Best stage 2 on the CPU: bands of 8 block rows finishing 10 rows each.
    BlockGrid best = blockGrid(1920, 1080, 2, 0, 0, 0);
    EXPECT_EQ(bandRows(best, 2, 6291456), 8);
    ASSERT_TRUE(planBands(best, 1080, 2, 8, bands));
    EXPECT_EQ(bands[0].py1, 10);
    EXPECT_EQ(bands[1].py0, 10);
    EXPECT_EQ(bands[1].py1, 20);
}

// Every pixel row is gathered exactly once, and every block row that covers
// it is in its band, for any band size the budget can give.
TEST(BandPlanner, CoversEveryRowWithAllItsBlocks)
{
    for (int b = 2; b <= 6; ++b) {
        for (int h : {1, 7, 8, 9, 33, 100}) {
            for (int cv : {0, 5, -13}) {
                BlockGrid g = blockGrid(50, h, b, b / 2, 0, cv);
                for (int E = 8 / b + 3; E <= g.nby + 1; ++E) {
                    std::vector<BlockBand> bands;
                    ASSERT_TRUE(planBands(g, h, b, std::min(E, g.nby), bands));
                    int next = 0;
                    for (const BlockBand& band : bands) {
                        ASSERT_EQ(band.py0, next);
                        for (int y = band.py0; y < band.py1; ++y) {
                            const int first = std::max(0, vn_ceildiv(y - g.oy - 7, b));
                            const int last = std::min(vn_floordiv(y - g.oy, b), g.nby - 1);
                            EXPECT_GE(first, band.by0) << "b " << b << " h " << h << " y " << y;
                            EXPECT_LT(last, band.by1) << "b " << b << " h " << h << " y " << y;
                        }
                        next = band.py1;
                    }
                    EXPECT_EQ(next, h);
                }
            }
        }
    }
}

TEST(BlockGrid, AnchoredInLayerCoordinates)
{
    for (int b = 2; b <= 6; ++b)
        for (int phase = 0; phase < b; ++phase)
            for (int cu : {0, 1, 7, 100, -1, -9, -1000}) {
                BlockGrid g = blockGrid(20, 20, b, phase, cu, cu);
                EXPECT_EQ((((cu + g.ox) % b) + b) % b, phase) << b << " " << phase << " " << cu;
                EXPECT_GE(g.ox, -7);
                EXPECT_LE(g.ox, b - 8);
            }
    // A level narrower than a block still gets a grid that covers it.
    BlockGrid tiny = blockGrid(3, 2, 2, 0, 0, 0);
    EXPECT_LE(tiny.ox, -6);
    EXPECT_GE(tiny.nbx, 1);
    EXPECT_GE(tiny.nby, 1);
}

namespace {

// A level to filter, its profile and the job around it.
struct StageFixture {
    std::unique_ptr<VNBackend> backend{make_cpu_backend(nullptr, nullptr, 0)};
    RenderSettings settings;
    HostFrames frames;
    RenderJob job;
    PlaneImage img;

    StageFixture(int w, int h, int planes, std::uint64_t seed)
    {
        settings.texture = 0.1f;
        settings.cleanSolidAreas = 0.3f;
        job.ctx.backend = backend.get();
        job.settings = &settings;
        job.frames = &frames;
        job.hostProfile.assign(VN_PROF_SIZE, 0.0f);
        TestRng rng(seed);
        for (int c = 0; c < 3; ++c)
            for (int l = 0; l < VN_MAX_LEVELS; ++l)
                for (int f = 0; f < 64; ++f)
                    job.hostProfile[VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64 + f] = rng.uniform(0.0005f, 0.003f);
        for (int k = 0; k < 48; ++k) job.hostProfile[VN_PROF_G + k] = rng.uniform(0.5f, 2.0f);
        const float K[8] = {0.43867627f, 0.68132424f, 0.87683988f, 0.98582250f,
                            0.98582250f, 0.87683988f, 0.68132424f, 0.43867627f};
        for (int k = 0; k < 8; ++k) job.hostProfile[VN_PROF_K + k] = K[k];
        job.profile = allocBuffer(job.ctx, VN_PROF_SIZE * 4);
        backend->upload(job.profile, job.hostProfile.data(), VN_PROF_SIZE * 4, 0);
        allocImage(job.ctx, img, w, h, planes);
        float* p = reinterpret_cast<float*>((std::uintptr_t)img.buffer.handle);
        for (int i = 0; i < w * h * planes; ++i) {
            const int x = i % w, y = (i / w) % h;
            p[i] = 0.3f + 0.002f * x - 0.001f * y + rng.uniform(-0.08f, 0.08f);
        }
        if (planes == 4)
            for (int i = 0; i < w * h; ++i) p[3 * w * h + i] = rng.uniform(0.2f, 1.0f);
    }
    ~StageFixture() { poolReleaseAll(job.ctx); }

    std::vector<float> stage(int stageNo, const PlaneImage* pilot, int chmask, int b, int phase, int flags,
                             std::uint64_t budget, PlaneImage* keep = nullptr)
    {
        PlaneImage out;
        allocImage(job.ctx, out, img.width, img.height, 3);
        std::memset((void*)(std::uintptr_t)out.buffer.handle, 0, (size_t)img.width * img.height * 12);
        runBlockStage(job, stageNo, img, pilot, out, chmask, 0, b, phase, 3, -5, flags, budget);
        EXPECT_TRUE(job.ctx.ok) << job.ctx.error;
        const float* o = reinterpret_cast<const float*>((std::uintptr_t)out.buffer.handle);
        std::vector<float> v(o, o + (size_t)img.width * img.height * 3);
        if (keep)
            *keep = out;
        else
            releaseBuffer(job.ctx, out);
        return v;
    }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

} // namespace

// The gather sums per superband with fixed boundaries, so one band, the CPU
// budget's bands and tiny forced bands give identical bytes.
TEST(BlockStage, ResultDoesNotDependOnTheBandSize)
{
    struct Case {
        const char* name;
        int w, h, b, phase, chmask, flags, planes;
    } cases[] = {
        {"balanced opponent", 1500, 90, 4, 0, 7, 0, 3},
        {"best rgb", 700, 75, 2, 0, 7, VNF_RGB, 3},
        {"fast chroma with rho", 2600, 120, 6, 4, 6, VNF_RHO, 4},
        {"luma only, odd size", 1201, 67, 3, 1, 1, 0, 3},
    };
    for (const Case& c : cases) {
        StageFixture f(c.w, c.h, c.planes, 17);
        const std::uint64_t budgets[] = {134217728, 6291456, 1};
        PlaneImage pilot;
        std::vector<float> ref1 = f.stage(1, nullptr, c.chmask, c.b, c.phase, c.flags, budgets[0], &pilot);
        std::vector<float> ref2 = f.stage(2, &pilot, c.chmask, c.b, c.phase, c.flags, budgets[0]);
        for (std::uint64_t budget : {budgets[1], budgets[2]}) {
            BlockGrid g = blockGrid(c.w, c.h, c.b, c.phase, 3, -5);
            ASSERT_LT(bandRows(g, c.b, budget), g.nby) << c.name << ": the budget must split the level";
            EXPECT_TRUE(same_bits(f.stage(1, nullptr, c.chmask, c.b, c.phase, c.flags, budget), ref1))
                << c.name << " stage 1, budget " << budget;
            EXPECT_TRUE(same_bits(f.stage(2, &pilot, c.chmask, c.b, c.phase, c.flags, budget), ref2))
                << c.name << " stage 2, budget " << budget;
        }
        // The filter removes noise: stage 2 lies closer to the smooth ramp.
        const float* in = reinterpret_cast<const float*>((std::uintptr_t)f.img.buffer.handle);
        double errIn = 0, errOut = 0;
        for (int y = 8; y < c.h - 8; ++y)
            for (int x = 8; x < c.w - 8; ++x) {
                const int ch = (c.chmask & 1) ? 0 : 1;
                const size_t i = (size_t)ch * c.w * c.h + (size_t)y * c.w + x;
                const double clean = 0.3 + 0.002 * x - 0.001 * y;
                errIn += (in[i] - clean) * (in[i] - clean);
                errOut += (ref2[i] - clean) * (ref2[i] - clean);
            }
        EXPECT_LT(errOut, errIn * 0.8) << c.name;
    }
}

namespace {

// A whole spatial step on a noisy ramp with a valid random profile.
struct SpatialFixture {
    std::unique_ptr<VNBackend> backend{make_cpu_backend(nullptr, nullptr, 0)};
    RenderSettings settings;
    HostFrames frames;
    RenderJob job;

    SpatialFixture(int w, int h, int lumaLevels, int chromaLevels, int originX, int originY, RenderRect region)
    {
        StageFixture profileSource(8, 8, 3, 5); // borrow its profile values
        job.ctx.backend = backend.get();
        job.settings = &settings;
        job.frames = &frames;
        frames.input.format = VN_FRAME_ARGB32F;
        frames.input.width = w;
        frames.input.height = h;
        frames.input.originX = originX;
        frames.input.originY = originY;
        job.processRect = region;
        job.lumaLevels = lumaLevels;
        job.chromaLevels = chromaLevels;
        job.pyramidLevels = std::max(lumaLevels, chromaLevels);
        job.hostProfile = profileSource.job.hostProfile;
        job.profile = allocBuffer(job.ctx, VN_PROF_SIZE * 4);
        backend->upload(job.profile, job.hostProfile.data(), VN_PROF_SIZE * 4, 0);
    }
    ~SpatialFixture() { poolReleaseAll(job.ctx); }

    // The noisy layer content at layer position (x, y), plane c.
    static float layer(int x, int y, int c)
    {
        std::uint32_t hsh = ((std::uint32_t)x * 73856093u) ^ ((std::uint32_t)y * 19349663u) ^ ((std::uint32_t)c * 83492791u);
        hsh ^= hsh >> 13;
        hsh *= 0x5bd1e995u;
        hsh ^= hsh >> 15;
        return 0.2f + 0.001f * x + 0.0005f * y + 0.1f * c + ((float)(hsh & 0xFFFF) / 65536.0f - 0.5f) * 0.1f;
    }

    std::vector<float> run()
    {
        const RenderRect& r = job.processRect;
        PlaneImage level0;
        allocImage(job.ctx, level0, r.width, r.height, 3);
        float* p = reinterpret_cast<float*>((std::uintptr_t)level0.buffer.handle);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < r.height; ++y)
                for (int x = 0; x < r.width; ++x)
                    p[(size_t)c * r.width * r.height + (size_t)y * r.width + x] =
                        layer(x + r.x + frames.input.originX, y + r.y + frames.input.originY, c);
        runSpatialDenoise(job, level0);
        EXPECT_TRUE(job.ctx.ok) << job.ctx.error;
        EXPECT_TRUE(job.denoised);
        const float* o = reinterpret_cast<const float*>((std::uintptr_t)job.denoisedImage.buffer.handle);
        return std::vector<float>(o, o + (size_t)3 * r.width * r.height);
    }
};

} // namespace

// With one level, a pixel's result depends only on the blocks that cover it,
// and the block grid is fixed in layer coordinates: a region cut out of the
// layer (as in the Preview view), also at negative layer coordinates, gives
// the whole frame's values away from its borders. (Only to rounding: the
// superbands count from the region's first block row, so the two partial
// sums of a pixel may split differently; a grid off by even one pixel would
// change the values by far more.)
TEST(SpatialDenoise, GridIsAnchoredInTheLayer)
{
    for (int quality : {0, 1, 2}) {
        for (int originX : {0, -37}) {
            SpatialFixture whole(96, 80, 1, 1, originX, -11, {0, 0, 96, 80});
            whole.settings.quality = quality;
            const std::vector<float> ref = whole.run();
            SpatialFixture part(96, 80, 1, 1, originX, -11, {29, 21, 41, 37});
            part.settings.quality = quality;
            const std::vector<float> got = part.run();
            int compared = 0;
            for (int c = 0; c < 3; ++c)
                for (int y = 16; y < 37 - 16; ++y)
                    for (int x = 16; x < 41 - 16; ++x) {
                        const float a = got[(size_t)c * 41 * 37 + (size_t)y * 41 + x];
                        const float b = ref[(size_t)c * 96 * 80 + (size_t)(y + 21) * 96 + (x + 29)];
                        ASSERT_NEAR(a, b, 1e-6f) << "quality " << quality << " origin " << originX << " at " << x
                                                 << "," << y << " plane " << c;
                        ++compared;
                    }
            EXPECT_GT(compared, 0);
        }
    }
}

// In Multichannel mode the extra chroma-only level updates the chroma planes
// of the level below and never the luma plane.
TEST(SpatialDenoise, ChromaOnlyTopLevelLeavesLumaAlone)
{
    SpatialFixture one(70, 45, 1, 1, 0, 0, {0, 0, 70, 45});
    SpatialFixture two(70, 45, 1, 2, 0, 0, {0, 0, 70, 45});
    const std::vector<float> a = one.run(), b = two.run();
    const size_t plane = 70 * 45;
    EXPECT_EQ(std::memcmp(a.data(), b.data(), plane * 4), 0) << "luma plane";
    EXPECT_NE(std::memcmp(a.data() + plane, b.data() + plane, 2 * plane * 4), 0) << "chroma planes";
}

// Odd sizes through three levels: every level rounds up and the result
// covers every pixel with finite values near the clean ramp.
TEST(SpatialDenoise, OddSizesThroughSeveralLevels)
{
    SpatialFixture f(67, 53, 3, 3, 0, 0, {0, 0, 67, 53});
    const std::vector<float> out = f.run();
    double err = 0;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 53; ++y)
            for (int x = 0; x < 67; ++x) {
                const float v = out[(size_t)c * 67 * 53 + (size_t)y * 67 + x];
                ASSERT_TRUE(std::isfinite(v));
                const double clean = 0.2 + 0.001 * x + 0.0005 * y + 0.1 * c;
                err = std::max(err, std::fabs(v - clean));
            }
    EXPECT_LT(err, 0.06);
}
