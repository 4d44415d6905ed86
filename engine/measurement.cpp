// Noise measurement. The pixel work (pyramid, candidate scores, spectra) runs
// as kernels next to the frame; the host only sees 16 bytes per candidate
// window and 800 bytes per box and level, and chooses the boxes from those.
#include "engine/measurement.h"

#include <algorithm>
#include <cmath>

#include "engine/host_kernels.h"
#include "engine/profile.h"

namespace {

constexpr float kClipLow = 0.002f;
constexpr float kClipHigh = 0.998f;
constexpr int kBins = 8;

// max(v, lo) that also maps NaN to lo.
float atLeast(float v, float lo) { return v >= lo ? v : lo; }

// clamp(v, lo, hi) that maps NaN to lo, so that no NaN centre reaches a
// kernel (it would be converted to an integer there).
float clampCentre(float v, float lo, float hi)
{
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

// The sample size in rendered pixels, at least 4.
float renderedSampleSize(const RenderSettings& s) { return atLeast(s.sampleSize / atLeast(s.divisor, 1.0f), 4.0f); }

// Nearest integer, halves away from zero; far beyond any frame size it is
// held at 2^24 so that the integer stays exact and every derived size fits.
std::int32_t roundSize(float v) { return clampToInt(std::round((double)v), 0, 1 << 24); }

struct Candidate {
    float brightness;
    float score;
    int x, y; // window corner in level-0 pixels
};

// Candidates accepted by the first pass that accepts any; the later passes
// relax the clip limit and, in relaxed mode, admit transparent windows.
std::vector<Candidate> acceptCandidates(const float* cand, int cols, int rows, int T, bool relaxed)
{
    static const float clipLimit[3] = {0.01f, 0.2f, 2.0f};
    std::vector<Candidate> acc;
    const int passes = relaxed ? 3 : 2;
    for (int pass = 0; pass < passes && acc.empty(); ++pass) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const float* rec = cand + ((std::size_t)r * (std::size_t)cols + (std::size_t)c) * VN_CAND_STRIDE;
                const float brightness = rec[0], score = rec[1], valid = rec[2], clipped = rec[3];
                if (pass < 2 && !(valid >= 0.5f)) continue;
                if (!(clipped <= clipLimit[pass])) continue;
                // An infinite score is no flat window: it would also make the
                // bin's limit infinite and let every window of the bin in.
                if (!(score >= 0.0f) || !std::isfinite(score)) continue;
                if (!std::isfinite(brightness)) continue;
                acc.push_back({brightness, score, c * T, r * T});
            }
        }
    }
    return acc;
}

} // namespace

int neededSampleCount(const RenderSettings& s)
{
    if (s.manualSampling) return 1;
    const std::int32_t n = s.sampleCount;
    if (n >= 128) return 16;
    return std::max(n / 8, 3);
}

int robustSampleCount(const RenderSettings& s)
{
    return std::min(std::max(s.sampleCount, 1) * 4, VN_MAX_SAMPLES);
}

int samplingLevelCount(int w, int h, int B)
{
    int L = 1;
    if (B < 2) return L;
    const int m = std::min(w, h);
    while (L < B && L < VN_MAX_LEVELS && (m >> L) >= 16) ++L;
    return L;
}

int sampleWindow(int L, int roundedSampleSize, int w, int h)
{
    int W = std::min(8 << std::min(std::max(L, 1) - 1, 3), 64);
    W = std::max(W, roundedSampleSize);
    W = std::min(W, std::min(w, h));
    if (W & 1) W -= 1;
    return W;
}

namespace {

// Candidates sorted by score (best first) in brightness bins, and the order
// in which the bins are visited.
struct BinnedCandidates {
    std::vector<std::vector<Candidate>> bins;
    std::vector<double> limit; // highest score a bin accepts
    std::vector<int> order;
};

// Takes one box per bin per sweep, visiting the bins in their order, so that
// the most populated brightness range cannot use up the whole budget. Within
// a bin a cursor walks the sorted candidates: a score above the bin's limit
// ends the bin, a candidate closer than D in both axes to a chosen box is
// passed over for good. Stops at wanted boxes or after a sweep that chose
// nothing.
std::vector<VNSampleBox> sweepBins(BinnedCandidates& bc, int W, std::size_t wanted, float D)
{
    std::vector<VNSampleBox> chosen;
    const float half = (float)(W - 1) / 2.0f;
    const std::size_t nb = bc.bins.size();
    std::vector<std::size_t> cursor(nb, 0);
    std::vector<char> ended(nb, 0);
    while (chosen.size() < wanted) {
        bool any = false;
        for (int b : bc.order) {
            if (chosen.size() >= wanted) break;
            std::vector<Candidate>& bin = bc.bins[(std::size_t)b];
            while (!ended[(std::size_t)b] && cursor[(std::size_t)b] < bin.size()) {
                const Candidate& c = bin[cursor[(std::size_t)b]];
                if ((double)c.score > bc.limit[(std::size_t)b]) {
                    ended[(std::size_t)b] = 1;
                    break;
                }
                ++cursor[(std::size_t)b];
                const float cx = (float)c.x + half, cy = (float)c.y + half;
                bool tooClose = false;
                for (const VNSampleBox& o : chosen) {
                    if (std::fabs(cx - o.x) < D && std::fabs(cy - o.y) < D) {
                        tooClose = true;
                        break;
                    }
                }
                if (tooClose) continue;
                chosen.push_back({cx, cy, c.brightness, c.score});
                any = true;
                break;
            }
        }
        if (!any) break;
    }
    return chosen;
}

// Sorts every bin by score (a stable sort keeps equal scores in grid order)
// and orders the non-empty bins by decreasing size, equal sizes in ascending
// bin order. Every limit starts unbounded.
void sortBins(BinnedCandidates& bc)
{
    bc.limit.assign(bc.bins.size(), HUGE_VAL);
    for (std::size_t b = 0; b < bc.bins.size(); ++b) {
        if (bc.bins[b].empty()) continue;
        std::stable_sort(bc.bins[b].begin(), bc.bins[b].end(),
                         [](const Candidate& a, const Candidate& c) { return a.score < c.score; });
        bc.order.push_back((int)b);
    }
    std::stable_sort(bc.order.begin(), bc.order.end(),
                     [&](int a, int c) { return bc.bins[(std::size_t)a].size() > bc.bins[(std::size_t)c].size(); });
}

float spacing(int W, float S)
{
    const float D = (float)W * 0.5f;
    return S > D ? S : D;
}

} // namespace

std::vector<VNSampleBox> chooseSampleBoxes(const float* cand, int cols, int rows, int T, int W, int wanted, float S,
                                           bool relaxed)
{
    if (!cand || cols < 1 || rows < 1 || wanted < 1) return {};

    BinnedCandidates bc;
    bc.bins.resize(kBins);
    for (const Candidate& c : acceptCandidates(cand, cols, rows, T, relaxed)) {
        const int bin = (int)std::floor(std::min(std::max(c.brightness, 0.0f), 0.9999f) * (float)kBins);
        bc.bins[(std::size_t)bin].push_back(c);
    }
    sortBins(bc);
    // The limit of three times the fifth best score keeps textured windows
    // out of a bin that has good flat ones.
    for (int b : bc.order) {
        const std::vector<Candidate>& bin = bc.bins[(std::size_t)b];
        const std::size_t k = std::min<std::size_t>(bin.size() - 1, 4);
        bc.limit[(std::size_t)b] = 3.0 * (double)bin[k].score + 1e-12;
    }
    return sweepBins(bc, W, (std::size_t)wanted, spacing(W, S));
}

std::vector<VNSampleBox> chooseRobustSampleBoxes(const float* cand, int cols, int rows, int T, int W, int wanted,
                                                 float S, bool relaxed)
{
    if (!cand || cols < 1 || rows < 1 || wanted < 1) return {};

    // The bins of the noise level function, and no score limit: the robust
    // fit needs boxes over the whole brightness range, textured or not, and
    // tells the clean parts of their spectra from the textured ones itself.
    BinnedCandidates bc;
    bc.bins.resize(VN_NLF_BINS);
    for (const Candidate& c : acceptCandidates(cand, cols, rows, T, relaxed)) {
        const long bin = std::lround(std::min(std::max(c.brightness, 0.0f), 1.0f) * (float)(VN_NLF_BINS - 1));
        bc.bins[(std::size_t)bin].push_back(c);
    }
    sortBins(bc);
    return sweepBins(bc, W, (std::size_t)wanted, spacing(W, S));
}

namespace {

// The sampling pyramid of one measurement; level 0 may be borrowed.
struct SamplingPyramid {
    std::vector<PlaneImage> levels;
    bool borrowed = false;

    void release(RenderContext& ctx)
    {
        for (std::size_t k = 0; k < levels.size(); ++k)
            if (k > 0 || !borrowed) releaseBuffer(ctx, levels[k]);
        levels.clear();
    }
};

// Level 0 (the preloaded image or a fresh upload of the whole frame) and its
// 2x reductions; stops early after a failure.
void buildPyramid(RenderContext& ctx, const HostFrame& frame, const PlaneImage* preloaded, bool singleChannel,
                  int B, SamplingPyramid& pyr)
{
    PlaneImage level0;
    if (preloaded) {
        level0 = *preloaded;
        pyr.borrowed = true;
    } else {
        allocImage(ctx, level0, frame.width, frame.height, 4);
        uploadFrame(ctx, frame, 0, 0, level0, singleChannel);
    }
    pyr.levels.push_back(level0);
    if (!ctx.ok) return;

    const int L = samplingLevelCount(level0.width, level0.height, B);
    for (int k = 1; k < L && ctx.ok; ++k) {
        const PlaneImage prev = pyr.levels[(std::size_t)k - 1]; // a copy: the list grows below
        PlaneImage next;
        if (!allocImage(ctx, next, (prev.width + 1) / 2, (prev.height + 1) / 2, 3)) break;
        pyr.levels.push_back(next);
        reduceImage(ctx, prev, next, 3);
    }
}

std::vector<VNSampleBox> manualBoxes(const RenderSettings& s, const HostFrame& frame, int w, int h)
{
    std::vector<VNSampleBox> boxes;
    const int n = std::min(std::max(s.sampleCount, 1), 10);
    for (int i = 0; i < n; ++i) {
        const float x = s.samplePoints[i][0] - (float)frame.originX - 0.5f;
        const float y = s.samplePoints[i][1] - (float)frame.originY - 0.5f;
        boxes.push_back({clampCentre(x, 0.0f, (float)(w - 1)), clampCentre(y, 0.0f, (float)(h - 1)), 0.5f, 0.0f});
    }
    return boxes;
}

std::vector<VNSampleBox> automaticBoxes(RenderContext& ctx, const RenderSettings& s, const PlaneImage& level0, int L,
                                        float S, bool allowRelaxed, bool singleChannel)
{
    const int w = level0.width, h = level0.height;
    const int W = sampleWindow(L, roundSize(S), w, h);
    if (W < 8) return {};
    const int T = W / 2;
    const int cols = (w - W) / T + 1, rows = (h - W) / T + 1;
    const std::uint64_t count = (std::uint64_t)cols * (std::uint64_t)rows;

    VNBuffer candBuf = allocBuffer(ctx, count * VN_CAND_STRIDE * 4);
    VNKP kp = imageKP(level0);
    kp.flags = VNF_ALPHA | (singleChannel ? VNF_RGB : 0);
    kp.VN_CAND_WINDOW = W;
    kp.VN_CAND_SPACING = T;
    kp.VN_CAND_CLIP_LOW = kClipLow;
    kp.VN_CAND_CLIP_HIGH = kClipHigh;
    VNBuffer bufs[2] = {level0.buffer, candBuf};
    launchKernel(ctx, VN_K_CAND, cols, rows, bufs, 2, kp);
    std::vector<float> cand;
    if (ctx.ok) {
        cand.resize((std::size_t)count * VN_CAND_STRIDE);
        if (!ctx.backend->download(candBuf, cand.data(), count * VN_CAND_STRIDE * 4, 0))
            failRender(ctx, "download: " + ctx.backend->error);
    }
    releaseBuffer(ctx, candBuf);
    if (!ctx.ok) return {};

    const bool robust = s.noiseEstimate == VN_ESTIMATE_ROBUST;
    const int wanted = robust ? robustSampleCount(s) : std::min(std::max(s.sampleCount, 1), VN_MAX_SAMPLES);
    auto choose = robust ? chooseRobustSampleBoxes : chooseSampleBoxes;
    std::vector<VNSampleBox> boxes = choose(cand.data(), cols, rows, T, W, wanted, S, false);
    if (boxes.empty() && allowRelaxed) boxes = choose(cand.data(), cols, rows, T, W, wanted, S, true);
    return boxes;
}

// Spectra of the chosen boxes at every level into out; on failure out keeps
// no spectra and no boxes.
void measureSpectra(RenderContext& ctx, const SamplingPyramid& pyr, const std::vector<VNSampleBox>& boxes, float S,
                    bool singleChannel, VNNoiseSample& out)
{
    const int nb = (int)boxes.size();
    const int L = (int)pyr.levels.size();
    const std::uint64_t floats = (std::uint64_t)nb * (std::uint64_t)L * VN_SPEC_STRIDE;
    VNBuffer centres = allocBuffer(ctx, (std::uint64_t)nb * 8);
    VNBuffer spec = allocBuffer(ctx, floats * 4);
    if (ctx.ok) {
        std::vector<float> xy((std::size_t)nb * 2);
        for (int i = 0; i < nb; ++i) {
            xy[(std::size_t)i * 2] = boxes[(std::size_t)i].x;
            xy[(std::size_t)i * 2 + 1] = boxes[(std::size_t)i].y;
        }
        if (!ctx.backend->upload(centres, xy.data(), (std::uint64_t)nb * 8, 0))
            failRender(ctx, "upload: " + ctx.backend->error);
    }
    for (int j = 0; j < L && ctx.ok; ++j) {
        const PlaneImage& lv = pyr.levels[(std::size_t)j];
        VNKP kp = imageKP(lv);
        kp.level = j;
        kp.flags = singleChannel ? VNF_RGB : 0;
        kp.VN_SPEC_SAMPLE_SIZE = roundSize(S);
        kp.VN_SPEC_BOX_COUNT = nb;
        kp.VN_SPEC_LEVEL_COUNT = L;
        VNBuffer bufs[3] = {lv.buffer, centres, spec};
        launchKernel(ctx, VN_K_SPEC, nb, 1, bufs, 3, kp);
    }
    if (ctx.ok) {
        std::vector<float> spectra((std::size_t)floats);
        if (ctx.backend->download(spec, spectra.data(), floats * 4, 0)) {
            out.spectra.swap(spectra);
            out.boxCount = nb;
            out.levelCount = L;
            out.boxes = boxes;
        } else {
            failRender(ctx, "download: " + ctx.backend->error);
        }
    }
    releaseBuffer(ctx, centres);
    releaseBuffer(ctx, spec);
}

} // namespace

bool measureFrameSpectra(RenderContext& ctx, const HostFrame& frame, const std::vector<VNSampleBox>& boxes, float S,
                         int levelCount, bool singleChannel, VNNoiseSample& out)
{
    out = VNNoiseSample{};
    if (!ctx.ok || boxes.empty() || frame.width < 1 || frame.height < 1) return false;
    SamplingPyramid pyr;
    buildPyramid(ctx, frame, nullptr, singleChannel, levelCount, pyr);
    if (ctx.ok) measureSpectra(ctx, pyr, boxes, atLeast(S, 4.0f), singleChannel, out);
    pyr.release(ctx);
    out.valid = ctx.ok ? 1 : 0;
    out.enough = out.valid;
    out.originX = frame.originX;
    out.originY = frame.originY;
    return ctx.ok;
}

bool measureNoise(RenderContext& ctx, const RenderSettings& settings, const HostFrame& frame,
                  const PlaneImage* preloaded, bool allowRelaxed, bool singleChannel, int levelBudgetLuma,
                  int levelBudgetAll, VNNoiseSample& out)
{
    out = VNNoiseSample{};
    if (!ctx.ok) return false;
    out.originX = frame.originX;
    out.originY = frame.originY;
    const int w = preloaded ? preloaded->width : frame.width;
    const int h = preloaded ? preloaded->height : frame.height;
    if (w < 1 || h < 1) { // nothing to sample: no box, not enough
        out.valid = 1;
        return true;
    }

    // The robust estimate measures level 0 only and derives the deeper levels.
    const int budget = settings.noiseEstimate == VN_ESTIMATE_ROBUST ? 1 : std::max(levelBudgetLuma, levelBudgetAll);
    SamplingPyramid pyr;
    buildPyramid(ctx, frame, preloaded, singleChannel, budget, pyr);
    // The robust estimate looks at smaller boxes, which find more of the
    // clean patches between textures; it needs no flat box of full size.
    const float S = settings.noiseEstimate == VN_ESTIMATE_ROBUST
                        ? atLeast(renderedSampleSize(settings) * (2.0f / 3.0f), 4.0f)
                        : renderedSampleSize(settings);

    std::vector<VNSampleBox> boxes;
    if (ctx.ok) {
        if (settings.manualSampling)
            boxes = manualBoxes(settings, frame, w, h);
        else
            boxes = automaticBoxes(ctx, settings, pyr.levels[0], (int)pyr.levels.size(), S, allowRelaxed,
                                   singleChannel);
    }

    out.valid = ctx.ok ? 1 : 0;
    out.enough = (int)boxes.size() >= neededSampleCount(settings) ? 1 : 0;
    if (ctx.ok && !boxes.empty() && (allowRelaxed || out.enough))
        measureSpectra(ctx, pyr, boxes, S, singleChannel, out);

    pyr.release(ctx);
    out.valid = ctx.ok ? 1 : 0;
    return ctx.ok;
}

namespace {

void buildProfile(RenderJob& job, const VNNoiseSample& m)
{
    float sigma[3] = {0.0f, 0.0f, 0.0f};
    float* sigmaOut = job.result ? job.result->noiseSigma : sigma;
    // The robust estimate derives every level the render denoises from level
    // 0, so its level counts are not capped at the measured ones.
    const bool robust = job.settings->noiseEstimate == VN_ESTIMATE_ROBUST;
    const int luma = robust ? job.lumaLevels : std::min(m.levelCount, job.lumaLevels);
    const int chroma = robust ? job.chromaLevels : std::min(m.levelCount, job.chromaLevels);
    const int fitted = makeNoiseProfile(m.spectra.data(), m.boxCount, m.levelCount, luma, chroma, *job.settings,
                                        job.hostProfile.data(), sigmaOut);
    fillUnmeasuredLevels(job.hostProfile.data(), fitted);
    job.profileBuilt = true;
}

} // namespace

void runNoiseMeasurement(RenderJob& job)
{
    RenderContext& ctx = job.ctx;
    const RenderSettings& s = *job.settings;
    const HostFrames& fr = *job.frames;
    RenderResult* result = job.result;
    if (s.viewMode == VN_VIEW_MATTE || !ctx.ok) return;

    const bool single = s.singleChannel != 0;
    const RenderRect& rect = job.processRect;
    const bool wholeFrame =
        rect.x == 0 && rect.y == 0 && rect.width == fr.input.width && rect.height == fr.input.height;
    const PlaneImage* preload = wholeFrame ? &job.inputImage : nullptr;
    const bool sourceGiven = frameGiven(fr.sourceFrame);

    auto fillInput = [&] {
        uploadFrame(ctx, fr.input, rect.x, rect.y, job.inputImage, single);
        job.inputUploaded = ctx.ok;
    };
    auto measure = [&](const HostFrame& f, const PlaneImage* pre, bool allowRelaxed) {
        measureNoise(ctx, s, f, pre, allowRelaxed, single, job.levelBudgetLuma, job.levelBudgetAll, job.freshSample);
    };

    const VNNoiseSample* serving = &job.freshSample;
    const HostFrame* measured = &fr.input;
    if (fr.keptSample && fr.keptSample->valid) {
        if (result) result->keptMeasurement = 1;
        if (fr.keptSample->usable()) {
            // inputImage is filled later by the input upload step.
            serving = fr.keptSample;
            if (sourceGiven) measured = &fr.sourceFrame;
        } else {
            fillInput();
            measure(fr.input, preload, true);
        }
    } else if (sourceGiven) {
        fillInput();
        measure(fr.sourceFrame, nullptr, false);
        if (result) result->measurement = job.freshSample;
        if (job.freshSample.enough && !job.freshSample.boxes.empty()) {
            measured = &fr.sourceFrame;
        } else if (ctx.ok) {
            // The insufficient source measurement stays in the result so that
            // the host side can keep it and skip the source frame next time.
            if (result) result->messages += "source frame has too few noise samples; sampled the current frame\n";
            measure(fr.input, preload, true);
        }
    } else {
        fillInput();
        measure(fr.input, preload, true);
        if (result) result->measurement = job.freshSample;
    }

    job.usedSample = serving;
    job.measuredFrame = measured;
    if (result) {
        result->boxes = serving->boxes;
        for (VNSampleBox& b : result->boxes) {
            b.x += (float)measured->originX;
            b.y += (float)measured->originY;
        }
    }
    if (ctx.ok && serving->hasSpectra()) buildProfile(job, *serving);
}
