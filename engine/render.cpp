// renderFrame: checks the frames, fixes the processed region and the pyramid
// level counts, runs the stages in order on one backend and reports.
#include <algorithm>
#include <cmath>

#include "engine/finishing.h"
#include "engine/measurement.h"
#include "engine/profile.h"
#include "engine/spatial.h"
#include "engine/stages.h"
#include "engine/temporal.h"
#include "platform/platform.h"

namespace {

// The margin around the preview region covers the reach of every stage
// outside its own pixels, so that the preview matches the full render:
// three Gaussian sigmas of the unsharp mask, one 8-pixel block per pyramid
// level (doubling with each level), the motion search, the matte blur, and
// a fixed reserve.
constexpr float kPreviewUsmSigmas = 3.0f;
constexpr std::int32_t kPreviewBlockReach = 8;
constexpr std::int32_t kPreviewTemporalReach = 48;
constexpr std::int32_t kPreviewReserve = 16;

// ceil(v) as an int of sane range (settings are validated by the host side;
// this only keeps a wild value from overflowing).
std::int32_t ceilInt(float v) { return clampToInt(std::ceil((double)v), -(1 << 28), 1 << 28); }
std::int32_t floorInt(float v) { return clampToInt(std::floor((double)v), -(1 << 28), 1 << 28); }

// The farthest the temporal motion search can match a pixel: +-4 pixels
// at the coarsest of P luma levels (2^(P-1) pixels each), one more at every
// finer level, so 4 x 2^(P-1) + 2^(P-1) - 1. P follows the processed
// region's shorter side, which is at most the frame's.
std::int32_t temporalReach(const HostFrame& in)
{
    return 5 * (1 << (temporalLevels(std::min(in.width, in.height)) - 1)) - 1;
}

} // namespace

void planLevels(RenderJob& job)
{
    const RenderSettings& s = *job.settings;
    const HostFrame& in = job.frames->input;
    const float D = std::max(1.0f, s.divisor); // NaN divisor gives 1
    const std::int32_t lost = (std::int32_t)std::lround(std::log2(D));
    job.levelBudgetLuma = std::max(1, std::min(6, s.passes - lost));
    job.levelBudgetAll = job.levelBudgetLuma + (s.singleChannel ? 0 : 1);

    job.processRect = {0, 0, in.width, in.height};
    if (s.viewMode == VN_VIEW_PREVIEW) {
        const std::int32_t M = ceilInt(kPreviewUsmSigmas * s.usmRadius / D) +
                               (kPreviewBlockReach << job.levelBudgetAll) +
                               (s.temporalEnabled ? kPreviewTemporalReach + temporalReach(in) : 0) +
                               ceilInt(s.blurMatte / D) + kPreviewReserve;
        const float cx = s.previewCenter[0] - (float)in.originX;
        const float cy = s.previewCenter[1] - (float)in.originY;
        const float x0 = cx - s.previewWidth * 0.5f, x1 = cx + s.previewWidth * 0.5f;
        const float y0 = cy - s.previewHeight * 0.5f, y1 = cy + s.previewHeight * 0.5f;
        const std::int64_t left = std::max<std::int64_t>(0, (std::int64_t)floorInt(x0) - M);
        const std::int64_t top = std::max<std::int64_t>(0, (std::int64_t)floorInt(y0) - M);
        const std::int64_t right = std::min<std::int64_t>(in.width, (std::int64_t)ceilInt(x1) + M);
        const std::int64_t bottom = std::min<std::int64_t>(in.height, (std::int64_t)ceilInt(y1) + M);
        if (right - left >= 16 && bottom - top >= 16)
            job.processRect = {(std::int32_t)left, (std::int32_t)top, (std::int32_t)(right - left),
                               (std::int32_t)(bottom - top)};
    }

    const std::int32_t m = std::min(job.processRect.width, job.processRect.height);
    std::int32_t S = 1;
    while ((m >> S) >= 16) ++S;
    job.lumaLevels = std::min(job.levelBudgetLuma, S);
    job.chromaLevels = std::min(job.levelBudgetAll, S);
    job.pyramidLevels = std::max(job.lumaLevels, job.chromaLevels);
}

namespace {

// Every frame the render may read or write.
bool framesFitKernels(const HostFrames& fr)
{
    auto fits = [](const HostFrame& f) { return !frameGiven(f) || frameFitsKernels(f); };
    bool ok = fits(fr.input) && fits(fr.output) && fits(fr.sourceFrame) && fits(fr.mask);
    for (std::int32_t i = 0; i < fr.neighbourCount && i < 4; ++i) ok = ok && fits(fr.neighbours[i]);
    return ok;
}

// Releases every buffer when host memory runs out inside a stage, so that the
// exception leaves nothing behind on the device.
struct ReleaseOnUnwind {
    RenderContext* ctx;
    ~ReleaseOnUnwind()
    {
        if (ctx) poolReleaseAll(*ctx);
    }
};

} // namespace

bool renderFrame(VNBackend* backend, const RenderSettings& settings, const HostFrames& frames, RenderResult* result)
{
    const std::uint64_t t0 = vn::platform::steady_ns();
    set_vector_kernels(backend, !settings.scalarOnly);

    RenderJob job;
    job.ctx.backend = backend;
    job.ctx.vectorConversion = !settings.scalarOnly;
    job.settings = &settings;
    job.frames = &frames;
    job.result = result;

    if (!frameGiven(frames.input) || !frameGiven(frames.output)) {
        backend->error = "missing input";
        return false;
    }
    if (!framesFitKernels(frames)) {
        backend->error = "frame too large";
        return false;
    }
    job.flags = settings.singleChannel ? VNF_RGB : 0;

    ReleaseOnUnwind guard{&job.ctx};
    RenderContext& ctx = job.ctx;

    planLevels(job);
    if (result) result->pyramidLevels = job.pyramidLevels;

    // Buffers made before the stages.
    allocImage(ctx, job.inputImage, job.processRect.width, job.processRect.height, 4);
    job.hostProfile.assign(VN_PROF_SIZE, 0.0f);
    writeAggregationWindow(job.hostProfile.data());
    job.usmRadius = writeGaussianTaps(settings, job.hostProfile.data());

    // Noise measurement and profile, except in the Blending Matte view; may
    // upload inputImage itself.
    if (settings.viewMode != VN_VIEW_MATTE) runNoiseMeasurement(job);

    // Profile upload: also when no noise profile was built, since the
    // finishing kernels read the window and the filter taps.
    job.profile = allocBuffer(ctx, VN_PROF_SIZE * 4);
    if (ctx.ok && !backend->upload(job.profile, job.hostProfile.data(), VN_PROF_SIZE * 4, 0))
        failRender(ctx, "upload: " + backend->error);

    // Input upload: from here on inputImage holds the unfiltered region.
    if (!job.inputUploaded) {
        uploadFrame(ctx, frames.input, job.processRect.x, job.processRect.y, job.inputImage,
                    settings.singleChannel != 0);
        job.inputUploaded = ctx.ok;
    }

    // Denoising applies in the views that show the result, with a noise
    // profile and a positive strength.
    const bool denoise = (settings.viewMode == VN_VIEW_PREVIEW || settings.viewMode == VN_VIEW_FINAL ||
                          settings.viewMode == VN_VIEW_NOISE) &&
                         job.profileBuilt && settings.noiseReduction > 0.0f;
    if (denoise && ctx.ok && settings.temporalEnabled && settings.temporalAmount > 0.0f && frames.neighbourCount > 0)
        runTemporalFilter(job);
    if (denoise && ctx.ok) runSpatialDenoise(job, job.temporalUsed ? job.temporalImage : job.inputImage);
    if (job.denoised && ctx.ok) runUnsharpMask(job);

    // The matte, when the view shows it or something blends.
    if (ctx.ok && (settings.viewMode == VN_VIEW_MATTE ||
                   (settings.blendAmount > 0.0f && settings.viewMode != VN_VIEW_SAMPLES)))
        makeBlendMatte(job);

    // Output and box overlay.
    if (ctx.ok) composeOutput(job);

    // End of the render: always finish, so that no queued work outlives it.
    if (!backend->finish() && ctx.ok) failRender(ctx, "finish: " + backend->error);
    if (result) result->engineMs = (double)(vn::platform::steady_ns() - t0) / 1e6;
    if (!ctx.ok) backend->error = ctx.error;
    poolReleaseAll(ctx);
    guard.ctx = nullptr;
    return ctx.ok;
}
