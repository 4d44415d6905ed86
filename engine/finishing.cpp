// Unsharp mask on the denoised working image, and the blending matte from
// colour match and mask layer.
#include "engine/finishing.h"

#include <algorithm>
#include <cmath>

#include "engine/host_kernels.h"

namespace {

// Sharpens the denoised image in place and builds the one-plane blending matte, mostly by filling
// parameter blocks and launching kernels; the host itself computes only weights and radii.
// Sharpening needs its order kept: writeGaussianTaps fills the host profile and returns the
// radius, and runUnsharpMask later expects both in job.profile and job.usmRadius. The matte reads
// the input image, not the denoised one. Both paths divide their pixel sizes by this factor, so a
// radius of 4 at divisor 2 becomes 2.
float resolutionFactor(const RenderSettings& s) { return std::max(1.0f, s.divisor); } // NaN gives 1

} // namespace

std::int32_t writeGaussianTaps(const RenderSettings& s, float* hostProfile)
{
    if (!(s.usmAmount > 0.0f)) return 0;
    // Taps of a normalised Gaussian, in double: tap 0 the centre, tap k the
    // weight of both samples at distance k.
    const double sigma = std::fmax((double)(s.usmRadius / resolutionFactor(s)), 0.1); // NaN gives 0.1
    // The cap is applied in double, before the cast, so a huge sigma cannot overflow and taps 0..r
    // stay within VN_GAUSS_MAX entries. Sigma 1 gives r = 3, and the smallest sigma, 0.1, still
    // gives 1.
    const std::int32_t r = (std::int32_t)std::min(std::ceil(3.0 * sigma), (double)(VN_GAUSS_MAX - 1));
    std::vector<double> w(r + 1);
    w[0] = 1.0;
    double tail = 0.0;
    for (std::int32_t k = 1; k <= r; ++k) {
        w[k] = std::exp(-(double)k * k / (2.0 * sigma * sigma));
        tail += w[k];
    }
    // Dividing by the sum of the truncated taps keeps flat areas unchanged. For sigma 1 the tail
    // is about 0.753, so Z is about 2.506 and the centre tap 0.399.
    const double Z = w[0] + 2.0 * tail;
    for (std::int32_t k = 0; k <= r; ++k) hostProfile[VN_PROF_GAUSS + k] = (float)(w[k] / Z);
    return r;
}

void runUnsharpMask(RenderJob& job)
{
    RenderContext& ctx = job.ctx;
    const RenderSettings& s = *job.settings;
    if (!ctx.ok || !job.denoised || job.usmRadius <= 0 || !(s.usmAmount > 0.0f)) return;
    PlaneImage& img = job.denoisedImage;
    PlaneImage a, b;
    // Results go unchecked because later engine operations do nothing once ok is false.
    allocImage(ctx, a, img.width, img.height, 3);
    allocImage(ctx, b, img.width, img.height, 3);
    VNKP kp = imageKP(img);
    kp.chmask = s.singleChannel ? 7 : 1;
    kp.VN_BLUR_RADIUS = job.usmRadius;
    kp.VN_BLUR_VERTICAL = 0;
    VNBuffer h[3] = {img.buffer, a.buffer, job.profile};
    launchKernel(ctx, VN_K_BLUR1D, img.width, img.height, h, 3, kp);
    // The second pass reads a and writes b, leaving img intact, since the sharpening step needs
    // the original beside its blur.
    kp.VN_BLUR_VERTICAL = 1;
    VNBuffer v[3] = {a.buffer, b.buffer, job.profile};
    launchKernel(ctx, VN_K_BLUR1D, img.width, img.height, v, 3, kp);
    VNKP uk = imageKP(img);
    uk.chmask = kp.chmask;
    uk.VN_USM_AMOUNT = s.usmAmount / 100.0f;
    // The threshold is on the 0..255 scale of one channel; opponent luma is
    // sqrt(3) times the brightness.
    uk.VN_USM_THRESHOLD = s.usmThreshold / 255.0f * (s.singleChannel ? 1.0f : 1.7320508f);
    VNBuffer u[2] = {img.buffer, b.buffer};
    launchKernel(ctx, VN_K_USM, img.width, img.height, u, 2, uk);
    releaseBuffer(ctx, a);
    releaseBuffer(ctx, b);
}

std::int32_t matteBlurRadius(const RenderSettings& s)
{
    // Two passes of a (2 rb + 1) box approximate a blur of about c pixels.
    const float c = s.blurMatte / resolutionFactor(s);
    if (!(c >= 1.0f)) return 0;
    // Half of c, rounded: c = 5 gives rb = 3, a box of 7 pixels.
    return std::max(clampToInt(std::floor((double)c * 0.5 + 0.5), 0, 1 << 20), 1);
}

void makeBlendMatte(RenderJob& job)
{
    RenderContext& ctx = job.ctx;
    const RenderSettings& s = *job.settings;
    const HostFrames& frames = *job.frames;
    if (!ctx.ok) return;
    const PlaneImage& in = job.inputImage;

    const HostFrame& m = frames.mask;
    const bool maskUsed = frameGiven(m);
    PlaneImage mask;
    if (maskUsed) {
        if (allocImage(ctx, mask, m.width, m.height, 4)) uploadFrame(ctx, m, 0, 0, mask, true);
    } else {
        // A 1 x 1 placeholder keeps the mask binding and its sizes valid. It is never filled, so
        // VN_MATTE_MASK_USED must be 0 here.
        allocImage(ctx, mask, 1, 1, 4);
    }
    if (!allocImage(ctx, job.matte, in.width, in.height, 1)) return;
    // Set before any kernel runs, so it says the plane exists; only ctx.ok tells whether filling
    // it succeeded.
    job.matteMade = true;

    VNKP kp = imagePairKP(in, mask);
    kp.flags = s.singleChannel ? VNF_RGB : 0;
    kp.VN_MATTE_MATCH_USING = s.matchColorUsing;
    kp.VN_MATTE_INVERT = s.invertMatch ? 1 : 0;
    kp.VN_MATTE_MASK_USED = maskUsed ? 1 : 0;
    kp.VN_MATTE_MASKING_MODE = s.maskingMode;
    kp.VN_MATTE_MASK_STRETCH = s.maskSizeMode;
    kp.VN_MATTE_MULTIPLY = s.combineMode;
    // Layer position of the region's first pixel: processRect.x 100 with originX -20 gives 80.
    kp.VN_MATTE_LAYER_X = job.processRect.x + frames.input.originX;
    kp.VN_MATTE_LAYER_Y = job.processRect.y + frames.input.originY;
    kp.VN_MATTE_RED = s.matchingColor[0];
    kp.VN_MATTE_GREEN = s.matchingColor[1];
    kp.VN_MATTE_BLUE = s.matchingColor[2];
    kp.VN_MATTE_TOLERANCE = s.matchingTolerance;
    kp.VN_MATTE_SOFTNESS = s.matchingSoftness;
    kp.VN_MATTE_LAYER_W = (float)std::max(frames.layerWidth, 1);
    kp.VN_MATTE_LAYER_H = (float)std::max(frames.layerHeight, 1);
    VNBuffer b[3] = {in.buffer, mask.buffer, job.matte.buffer};
    launchKernel(ctx, VN_K_MATTE, in.width, in.height, b, 3, kp);

    const std::int32_t rb = matteBlurRadius(s);
    if (rb > 0 && ctx.ok) {
        PlaneImage tmp;
        allocImage(ctx, tmp, in.width, in.height, 1);
        VNKP bk = imageKP(in);
        bk.VN_BOXBLUR_RADIUS = rb;
        // Each pass goes through tmp and back, so the result ends in job.matte. Launch sizes are
        // one item per row, then one per column.
        for (int pass = 0; pass < 2; ++pass) {
            bk.VN_BOXBLUR_COLUMNS = 0;
            VNBuffer r[2] = {job.matte.buffer, tmp.buffer};
            launchKernel(ctx, VN_K_BOXBLUR, in.height, 1, r, 2, bk);
            bk.VN_BOXBLUR_COLUMNS = 1;
            VNBuffer col[2] = {tmp.buffer, job.matte.buffer};
            launchKernel(ctx, VN_K_BOXBLUR, in.width, 1, col, 2, bk);
        }
        releaseBuffer(ctx, tmp);
    }
    releaseBuffer(ctx, mask);
}
