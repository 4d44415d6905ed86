// Spatial denoising: the level-0 image is reduced into a pyramid, every level
// is filtered on its own by the two block stages (hard threshold, then the
// Wiener filter with the first stage as pilot), and the levels are put back
// together from the coarsest down, each level's low frequencies coming from
// the denoised coarser level.
#include "engine/spatial.h"

#include <algorithm>
#include <cmath>

#include "engine/host_kernels.h"

namespace {

// Stride and phase of the two block grids per Quality.
struct GridParams {
    std::int32_t stride1, phase1, stride2, phase2;
};

GridParams gridParams(std::int32_t quality)
{
    if (quality < 1) return {6, 4, 6, 0};
    if (quality > 1) return {3, 1, 2, 0};
    return {4, 0, 4, 2};
}

// Channels filtered at level j: luma while j < lumaLevels, chroma while
// j < chromaLevels (one more level in Multichannel mode).
std::int32_t channelMask(const RenderJob& job, std::int32_t j)
{
    if (job.settings->singleChannel) return j < job.lumaLevels ? 7 : 0;
    return (j < job.lumaLevels ? 1 : 0) | (j < job.chromaLevels ? 6 : 0);
}

float unitClamp(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); } // NaN gives 0

constexpr std::uint64_t kCpuBandBudget = 6291456;   // 6 MiB
constexpr std::uint64_t kGpuBandBudget = 134217728; // 128 MiB
constexpr std::uint64_t kBytesPerBlock = 780;      // 3 x 64 values + 3 weights

} // namespace

BlockGrid blockGrid(std::int32_t w, std::int32_t h, std::int32_t b, std::int32_t phase, std::int32_t cu,
                    std::int32_t cv)
{
    // Every block origin x satisfies (cu + x) mod b = phase: the grid is
    // anchored in layer coordinates, and ox lies in -7 .. b - 8 so that the
    // first block column still covers pixel column 0.
    auto origin = [&](std::int32_t c) {
        std::int32_t r = (c + b - 8 - phase) % b;
        if (r < 0) r += b;
        return b - 8 - r;
    };
    BlockGrid g;
    g.ox = origin(cu);
    g.oy = origin(cv);
    g.nbx = (w - 1 - g.ox) / b + 1;
    g.lastRow = (h - 1 - g.oy) / b;
    g.nby = g.lastRow + 1;
    g.sb = std::max(8, (g.lastRow + 32) / 32);
    return g;
}

std::int32_t bandRows(const BlockGrid& g, std::int32_t b, std::uint64_t budget)
{
    const std::uint64_t perRow = (std::uint64_t)g.nbx * kBytesPerBlock;
    const std::int64_t rows = (std::int64_t)(budget / perRow);
    const std::int64_t least = 8 / b + 3;
    return (std::int32_t)std::min<std::int64_t>(g.nby, std::max<std::int64_t>(least, rows));
}

bool planBands(const BlockGrid& g, std::int32_t h, std::int32_t b, std::int32_t E, std::vector<BlockBand>& bands)
{
    bands.clear();
    std::int32_t py0 = 0;
    while (py0 < h) {
        // The first block row that reaches pixel row py0.
        const std::int32_t by0 = std::max(0, vn_ceildiv(py0 - g.oy - 7, b));
        const std::int32_t J = std::min(g.nby, by0 + E);
        // Rows below py1 are reached only by block rows below J.
        const std::int32_t py1 = by0 + E > g.lastRow ? h : std::min(g.oy + b * J, h);
        if (py1 <= py0) return false;
        bands.push_back({by0, J, py0, py1});
        py0 = py1;
    }
    return true;
}

namespace {

// What one block stage of one level works on, fixed before either path runs.
struct BlockStage {
    int stage;
    const PlaneImage* img;
    const PlaneImage* pilot;
    PlaneImage* out;
    std::int32_t chmask, level, stride, flags;
    BlockGrid grid;
    float kappa2, tex, csa;
};

// The stage as a request to the CPU block fast path.
BlockFastRequest fastRequest(const RenderJob& job, const BlockStage& st)
{
    const BlockGrid& g = st.grid;
    BlockFastRequest r;
    r.stage = st.stage;
    r.img = reinterpret_cast<const float*>((std::uintptr_t)st.img->buffer.handle);
    r.pilot = st.pilot ? reinterpret_cast<const float*>((std::uintptr_t)st.pilot->buffer.handle) : nullptr;
    r.dst = reinterpret_cast<float*>((std::uintptr_t)st.out->buffer.handle);
    r.w = st.img->width;
    r.h = st.img->height;
    r.pitch = st.img->pitch;
    r.ps = st.img->planeStride;
    r.dst_pitch = st.out->pitch;
    r.dst_ps = st.out->planeStride;
    r.chmask = st.chmask;
    r.level = st.level;
    r.stride = st.stride;
    r.ox = g.ox;
    r.oy = g.oy;
    r.nbx = g.nbx;
    r.nby = g.nby;
    r.flags = st.flags;
    r.sb = g.sb;
    r.kappa2 = st.kappa2;
    r.tex = st.tex;
    r.csa = st.csa;
    r.prof = job.hostProfile.data();
    return r;
}

// The kernel path: k_blk1 or k_blk2 and then k_gather, band by band, with
// the block results of one band in buffers sized for the budget.
void runBlockBands(RenderJob& job, const BlockStage& st, std::uint64_t budget)
{
    RenderContext& ctx = job.ctx;
    const PlaneImage& img = *st.img;
    const PlaneImage& out = *st.out;
    const BlockGrid& g = st.grid;
    const std::int32_t w = img.width, h = img.height, b = st.stride;
    const std::int32_t E = bandRows(g, b, budget);
    VNBuffer bout = allocBuffer(ctx, (std::uint64_t)g.nbx * E * 768);
    VNBuffer wout = allocBuffer(ctx, (std::uint64_t)g.nbx * E * 12);
    if (!ctx.ok) return;

    std::vector<BlockBand> bands;
    if (!planBands(g, h, b, E, bands)) failRender(ctx, "band planning");
    for (const BlockBand& band : bands) {
        if (!ctx.ok) break;
        VNKP kp = imageKP(img);
        kp.stride = b;
        kp.ox = g.ox;
        kp.oy = g.oy;
        kp.by0 = band.by0;
        kp.nbx = g.nbx;
        kp.nby = band.by1 - band.by0;
        kp.level = st.level;
        kp.chmask = st.chmask;
        kp.flags = st.flags;
        kp.kappa2 = st.kappa2;
        kp.tex = st.tex;
        kp.csa = st.csa;
        if (st.stage == 1) {
            VNBuffer bufs[4] = {img.buffer, bout, wout, job.profile};
            launchKernel(ctx, VN_K_BLK1, g.nbx, kp.nby, bufs, 4, kp);
        } else {
            VNBuffer bufs[5] = {img.buffer, st.pilot->buffer, bout, wout, job.profile};
            launchKernel(ctx, VN_K_BLK2, g.nbx, kp.nby, bufs, 5, kp);
        }
        kp.pitch = out.pitch;
        kp.ps = out.planeStride;
        kp.py0 = band.py0;
        kp.py1 = band.py1;
        kp.VN_GATHER_SUPERBAND = g.sb;
        VNBuffer gbufs[4] = {bout, wout, out.buffer, job.profile};
        launchKernel(ctx, VN_K_GATHER, w, band.py1 - band.py0, gbufs, 4, kp);
    }
    releaseBuffer(ctx, bout);
    releaseBuffer(ctx, wout);
}

} // namespace

void runBlockStage(RenderJob& job, int stage, const PlaneImage& img, const PlaneImage* pilot, PlaneImage& out,
                   std::int32_t chmask, std::int32_t level, std::int32_t stride, std::int32_t phase, std::int32_t cu,
                   std::int32_t cv, std::int32_t flags, std::uint64_t bandBudget)
{
    RenderContext& ctx = job.ctx;
    if (!ctx.ok) return;
    const RenderSettings& s = *job.settings;
    const BlockStage st{stage, &img, pilot, &out, chmask, level, stride, flags,
                        blockGrid(img.width, img.height, stride, phase, cu, cv), s.hardThreshold * s.hardThreshold,
                        unitClamp(s.texture), unitClamp(s.cleanSolidAreas)};

    const bool cpu = ctx.backend->is_cpu();
    if (cpu && !s.scalarOnly && bandBudget == 0 && ctx.backend->block_fast_path(fastRequest(job, st))) return;
    runBlockBands(job, st, bandBudget ? bandBudget : (cpu ? kCpuBandBudget : kGpuBandBudget));
}

void runSpatialDenoise(RenderJob& job, const PlaneImage& level0)
{
    RenderContext& ctx = job.ctx;
    if (!ctx.ok) return;
    const std::int32_t levels = job.pyramidLevels;
    const std::int32_t flags = job.flags;
    const std::int32_t planesAbove0 = (flags & VNF_RHO) ? 4 : 3;
    const GridParams gp = gridParams(job.settings->quality);
    const std::int32_t X0 = job.processRect.x + job.frames->input.originX;
    const std::int32_t Y0 = job.processRect.y + job.frames->input.originY;

    std::vector<PlaneImage> inputs(levels), outputs(levels);
    inputs[0] = level0;

    for (std::int32_t j = 1; j < levels; ++j) {
        const PlaneImage& fine = inputs[j - 1];
        if (!allocImage(ctx, inputs[j], (fine.width + 1) / 2, (fine.height + 1) / 2, planesAbove0)) break;
        reduceImage(ctx, fine, inputs[j], planesAbove0);
    }

    for (std::int32_t j = 0; j < levels && ctx.ok; ++j) {
        const std::int32_t chmask = channelMask(job, j);
        if (!chmask) continue;
        PlaneImage pilot;
        allocImage(ctx, pilot, inputs[j].width, inputs[j].height, 3);
        allocImage(ctx, outputs[j], inputs[j].width, inputs[j].height, 3);
        const std::int32_t cu = vn_floordiv(X0, 1 << j), cv = vn_floordiv(Y0, 1 << j);
        runBlockStage(job, 1, inputs[j], nullptr, pilot, chmask, j, gp.stride1, gp.phase1, cu, cv, flags);
        runBlockStage(job, 2, inputs[j], &pilot, outputs[j], chmask, j, gp.stride2, gp.phase2, cu, cv, flags);
        releaseBuffer(ctx, pilot);
    }

    for (std::int32_t c = levels - 1; c >= 1 && ctx.ok; --c) {
        const std::int32_t chmask = channelMask(job, c);
        if (!chmask) continue;
        const PlaneImage& fine = outputs[c - 1];
        const PlaneImage& coarse = outputs[c];
        PlaneImage delta;
        if (!allocImage(ctx, delta, coarse.width, coarse.height, 3)) break;
        VNKP kp = imagePairKP(fine, coarse);
        kp.chmask = chmask;
        VNBuffer sub[3] = {fine.buffer, coarse.buffer, delta.buffer};
        launchKernel(ctx, VN_K_SUBDOWN, coarse.width, coarse.height, sub, 3, kp);
        VNBuffer up[2] = {fine.buffer, delta.buffer};
        launchKernel(ctx, VN_K_UPADD, fine.width, fine.height, up, 2, kp);
        releaseBuffer(ctx, delta);
    }

    for (std::int32_t j = 1; j < levels; ++j) {
        releaseBuffer(ctx, inputs[j]);
        releaseBuffer(ctx, outputs[j]);
    }
    if (!ctx.ok) return;
    job.denoisedImage = outputs[0];
    job.denoised = true;
}
