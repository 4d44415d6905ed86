// Temporal filtering: every neighbour is motion compensated (block search on
// a luma pyramid, sub-pixel refinement, Catmull-Rom warp), compared with the
// current frame in units of the measured noise, and added with a weight that
// falls to zero where the frames differ by more than noise. The fourth plane
// of the result, rho, tells the block stages how much noise is left.
#include "engine/temporal.h"

#include <algorithm>
#include <cmath>

#include "engine/host_kernels.h"

namespace {

// A one-plane luma pyramid of a four-plane image.
bool buildLumaPyramid(RenderJob& job, const PlaneImage& img, std::int32_t levels, std::vector<PlaneImage>& pyr)
{
    RenderContext& ctx = job.ctx;
    pyr.assign(levels, PlaneImage{});
    if (!allocImage(ctx, pyr[0], img.width, img.height, 1)) return false;
    VNKP kp = imagePairKP(img, pyr[0]);
    kp.flags = job.settings->singleChannel ? VNF_RGB : 0;
    kp.VN_TLUMA_PLANES = 1;
    VNBuffer lb[2] = {img.buffer, pyr[0].buffer};
    launchKernel(ctx, VN_K_TLUMA, img.width, img.height, lb, 2, kp);
    for (std::int32_t k = 1; k < levels && ctx.ok; ++k) {
        const PlaneImage& fine = pyr[k - 1];
        if (!allocImage(ctx, pyr[k], (fine.width + 1) / 2, (fine.height + 1) / 2, 1)) break;
        reduceImage(ctx, fine, pyr[k], 1);
    }
    return ctx.ok;
}

void releasePyramid(RenderContext& ctx, std::vector<PlaneImage>& pyr)
{
    for (auto& p : pyr) releaseBuffer(ctx, p);
    pyr.clear();
}

std::int32_t blocksOf(std::int32_t n) { return (n + 7) / 8; }

// The block vectors of one neighbour at every luma level: vecs[k] holds
// nbx[k] x nby[k] vectors (x, y) of 8 x 8 blocks of level k.
struct MotionField {
    std::vector<VNBuffer> vecs;
    std::vector<std::int32_t> nbx, nby;
};

// Search: coarse to fine, a +-4 search at the coarsest level, then the
// coarser level's predictions and a +-1 search around the best; then the
// sub-pixel refinement of the level-0 vectors.
void searchMotion(RenderContext& ctx, const std::vector<PlaneImage>& curLuma, const std::vector<PlaneImage>& nbLuma,
                  MotionField& m)
{
    const std::int32_t P = (std::int32_t)curLuma.size();
    m.vecs.assign(P, VNBuffer{});
    m.nbx.assign(P, 0);
    m.nby.assign(P, 0);
    for (std::int32_t k = P - 1; k >= 0 && ctx.ok; --k) {
        m.nbx[k] = blocksOf(curLuma[k].width);
        m.nby[k] = blocksOf(curLuma[k].height);
        m.vecs[k] = allocBuffer(ctx, (std::uint64_t)m.nbx[k] * m.nby[k] * 8);
        if (!ctx.ok) break;
        VNKP kp = imageKP(curLuma[k]);
        kp.nbx = m.nbx[k];
        kp.nby = m.nby[k];
        const bool coarsest = k == P - 1;
        kp.VN_ME_COARSEST = coarsest ? 1 : 0;
        kp.VN_ME_RADIUS = coarsest ? 4 : 1;
        kp.VN_ME_PRED_NBX = coarsest ? 1 : m.nbx[k + 1];
        kp.VN_ME_PRED_NBY = coarsest ? 1 : m.nby[k + 1];
        VNBuffer b[4] = {curLuma[k].buffer, nbLuma[k].buffer, coarsest ? m.vecs[k] : m.vecs[k + 1], m.vecs[k]};
        launchKernel(ctx, VN_K_ME, m.nbx[k], m.nby[k], b, 4, kp);
    }
    if (!ctx.ok) return;
    VNKP kp = imageKP(curLuma[0]);
    kp.nbx = m.nbx[0];
    kp.nby = m.nby[0];
    VNBuffer b[3] = {curLuma[0].buffer, nbLuma[0].buffer, m.vecs[0]};
    launchKernel(ctx, VN_K_MESUB, m.nbx[0], m.nby[0], b, 3, kp);
}

// Warp: the neighbour resampled along the level-0 vectors into comp.
void warpNeighbour(RenderContext& ctx, const PlaneImage& nb, const MotionField& m, PlaneImage& comp)
{
    if (!ctx.ok) return;
    VNKP kp = imageKP(nb);
    kp.nbx = m.nbx[0];
    kp.nby = m.nby[0];
    kp.VN_WARP_BLOCK_SIZE = 8;
    kp.VN_WARP_SCALE = 1.0f;
    VNBuffer b[3] = {nb.buffer, m.vecs[0], comp.buffer};
    launchKernel(ctx, VN_K_WARP, nb.width, nb.height, b, 3, kp);
}

// Difference: the normalised difference of the current frame and the
// compensated neighbour, blurred by a 5 x 5 box (rows, then columns) into
// diff; scratch holds the rows pass.
void differenceToCurrent(RenderJob& job, const PlaneImage& cur, const PlaneImage& comp, PlaneImage& diff,
                         PlaneImage& scratch)
{
    RenderContext& ctx = job.ctx;
    {
        VNKP kp = imageKP(cur);
        kp.flags = job.settings->singleChannel ? VNF_RGB : 0;
        VNBuffer b[4] = {cur.buffer, comp.buffer, job.profile, diff.buffer};
        launchKernel(ctx, VN_K_TDIFF, cur.width, cur.height, b, 4, kp);
    }
    VNKP kp = imageKP(diff);
    kp.VN_BOXBLUR_RADIUS = 2;
    kp.VN_BOXBLUR_COLUMNS = 0;
    VNBuffer r[2] = {diff.buffer, scratch.buffer};
    launchKernel(ctx, VN_K_BOXBLUR, diff.height, 1, r, 2, kp);
    kp.VN_BOXBLUR_COLUMNS = 1;
    VNBuffer c[2] = {scratch.buffer, diff.buffer};
    launchKernel(ctx, VN_K_BOXBLUR, diff.width, 1, c, 2, kp);
}

// The weight curve of the accumulation: full weight up to the blurred
// difference d0, none from d0 + tau on (k_tacc). Pure noise gives a blurred
// difference near 1 (k_tdiff); both ends move up with the square of the
// Motion Sensitivity ms (0..1): d0 = ms^2 + 0.9, tau = 2.4 ms^2 + 0.6.
constexpr float kFullWeightBase = 0.9f;
constexpr float kFalloffBase = 0.6f;
constexpr float kFalloffSlope = 2.4f;

struct TemporalWeights {
    float d0, tau, amount;
};

TemporalWeights temporalWeights(const RenderSettings& s)
{
    const float ms = std::fmin(std::fmax(s.motionSensitivity, 0.0f), 1.0f);
    TemporalWeights t;
    t.d0 = ms * ms + kFullWeightBase;
    t.tau = kFalloffSlope * (ms * ms) + kFalloffBase;
    t.amount = std::fmin(std::fmax(s.temporalAmount, 0.0f), 1.0f);
    return t;
}

// Accumulate: the compensated neighbours comp[0 .. n - 1] (n = 1 or 2)
// join acc in order, each with its weight. init: the accumulator is started
// from the current frame first (k_tinit); finish: the weighted mean then
// goes into out (k_tfin). A backend whose buffers are host memory may do all
// of it in one pass, which needs no accumulator with both init and finish:
// acc is allocated here where it is still empty and the kernels need it.
void accumulate(RenderContext& ctx, const PlaneImage& cur, const PlaneImage* comp, const PlaneImage* diff,
                std::int32_t n, PlaneImage& acc, PlaneImage* out, bool init, const TemporalWeights& t)
{
    if (!ctx.ok) return;
    VNKP kp = imageKP(cur);
    kp.VN_TACC_D0 = t.d0;
    kp.VN_TACC_TAU = t.tau;
    kp.VN_TACC_AMOUNT = t.amount;
    if (init || out || n == 2) {
        AccumulateRequest r;
        r.cur = cur.buffer;
        r.wp = comp[0].buffer;
        r.dbar = diff[0].buffer;
        if (n == 2) {
            r.wp2 = comp[1].buffer;
            r.dbar2 = diff[1].buffer;
        }
        r.neighbours = n;
        r.acc = acc.buffer;
        if (out) r.out = out->buffer;
        r.init = init;
        r.finish = out != nullptr;
        r.kp = kp;
        r.kp.gw = cur.width;
        r.kp.gh = cur.height;
        if (ctx.backend->accumulate_fast(r)) return;
    }
    if (!acc.buffer.handle && !allocImage(ctx, acc, cur.width, cur.height, 5)) return;
    if (init) {
        VNBuffer b[2] = {cur.buffer, acc.buffer};
        launchKernel(ctx, VN_K_TINIT, cur.width, cur.height, b, 2, imageKP(cur));
    }
    for (std::int32_t k = 0; k < n; ++k) {
        VNBuffer b[3] = {comp[k].buffer, diff[k].buffer, acc.buffer};
        launchKernel(ctx, VN_K_TACC, cur.width, cur.height, b, 3, kp);
    }
    if (out) {
        VNBuffer f[2] = {acc.buffer, out->buffer};
        launchKernel(ctx, VN_K_TFIN, cur.width, cur.height, f, 2, imageKP(cur));
    }
}

} // namespace

std::int32_t temporalLevels(std::int32_t minSide)
{
    if (minSide < 48) return 1;
    if (minSide < 96) return 2;
    if (minSide < 192) return 3;
    if (minSide < 384) return 4;
    if (minSide < 768) return 5;
    return 6;
}

void runTemporalFilter(RenderJob& job)
{
    RenderContext& ctx = job.ctx;
    if (!ctx.ok) return;
    const RenderSettings& s = *job.settings;
    const HostFrames& frames = *job.frames;
    const PlaneImage& cur = job.inputImage;
    const std::int32_t w = cur.width, h = cur.height;
    const std::int32_t P = temporalLevels(std::min(w, h));

    std::vector<PlaneImage> curLuma;
    buildLumaPyramid(job, cur, P, curLuma);

    // The neighbours given that contain the whole processed region, with
    // the region's offset in each.
    struct Usable {
        std::int32_t n, ox, oy;
    };
    std::vector<Usable> usable;
    const std::int32_t count = std::min<std::int32_t>(std::max(frames.neighbourCount, 0), 4);
    for (std::int32_t n = 0; n < count; ++n) {
        const HostFrame& f = frames.neighbours[n];
        if (!frameGiven(f)) continue;
        const std::int64_t ox = (std::int64_t)frames.input.originX + job.processRect.x - f.originX;
        const std::int64_t oy = (std::int64_t)frames.input.originY + job.processRect.y - f.originY;
        if (ox < 0 || oy < 0 || ox + w > f.width || oy + h > f.height) continue;
        usable.push_back({n, (std::int32_t)ox, (std::int32_t)oy});
    }

    // On the CPU the first neighbour's pass over the pixels starts the
    // accumulator and the last one's writes the result (the same values as
    // the launches of k_tinit here and k_tfin after the loop), which needs
    // the neighbours that will be used known beforehand; two neighbours go
    // in one pass where the backend takes them, which needs no accumulator
    // at all (its five planes would be written and read back once). With
    // more neighbours each has its own pass: pairs would need a second
    // compensated frame besides the accumulator and measured hardly faster.
    const bool merged = ctx.backend->is_cpu();
    const std::int32_t perPass = merged && usable.size() == 2 && ctx.backend->accumulates_two() ? 2 : 1;
    PlaneImage acc, nb, comp[2], diff[2], scratch;
    if (!merged || usable.size() > (std::size_t)perPass) allocImage(ctx, acc, w, h, 5);
    allocImage(ctx, nb, w, h, 4);
    for (std::int32_t k = 0; k < perPass; ++k) {
        allocImage(ctx, comp[k], w, h, 4);
        allocImage(ctx, diff[k], w, h, 1);
    }
    allocImage(ctx, scratch, w, h, 1);
    if (!merged) {
        VNBuffer b[2] = {cur.buffer, acc.buffer};
        launchKernel(ctx, VN_K_TINIT, w, h, b, 2, imageKP(cur));
    }
    const TemporalWeights weights = temporalWeights(s);

    std::int32_t used = 0, waiting = 0; // accumulated; compensated but not yet accumulated
    bool finished = false;
    for (std::size_t i = 0; i < usable.size() && ctx.ok; ++i) {
        const HostFrame& f = frames.neighbours[usable[i].n];
        uploadFrame(ctx, f, usable[i].ox, usable[i].oy, nb, s.singleChannel != 0);
        std::vector<PlaneImage> nbLuma;
        buildLumaPyramid(job, nb, P, nbLuma);
        MotionField motion;
        searchMotion(ctx, curLuma, nbLuma, motion);
        warpNeighbour(ctx, nb, motion, comp[waiting]);
        differenceToCurrent(job, cur, comp[waiting], diff[waiting], scratch);
        for (auto& v : motion.vecs) releaseBuffer(ctx, v);
        releasePyramid(ctx, nbLuma);
        if (!ctx.ok) break;
        ++waiting;
        const bool last = merged && i + 1 == usable.size();
        if (waiting < perPass && !last) continue;
        if (last) allocImage(ctx, job.temporalImage, w, h, 4);
        accumulate(ctx, cur, comp, diff, waiting, acc, last ? &job.temporalImage : nullptr, merged && used == 0,
                   weights);
        if (ctx.ok) {
            used += waiting;
            finished = last;
        }
        waiting = 0;
    }

    if (used > 0 && ctx.ok) {
        if (!finished && allocImage(ctx, job.temporalImage, w, h, 4)) {
            VNBuffer b[2] = {acc.buffer, job.temporalImage.buffer};
            launchKernel(ctx, VN_K_TFIN, w, h, b, 2, imageKP(cur));
        }
        if (ctx.ok) {
            job.temporalUsed = true;
            job.flags |= VNF_RHO;
        }
    }
    releasePyramid(ctx, curLuma);
    releaseBuffer(ctx, acc);
    releaseBuffer(ctx, nb);
    for (std::int32_t k = 0; k < 2; ++k) {
        releaseBuffer(ctx, comp[k]);
        releaseBuffer(ctx, diff[k]);
    }
    releaseBuffer(ctx, scratch);
}
