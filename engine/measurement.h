// Noise measurement: which frame is sampled, the sampling pyramid, candidate
// scoring and box selection, and the DCT power spectra of the chosen boxes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/stages.h"

// Measures the noise of frame. preloaded, when given, is an image (C0, C1,
// C2, alpha) that already holds exactly the whole frame; it is used as level
// 0 and not released. Only the larger of the two level budgets is used. out
// is always rewritten; a failure shows as ctx.ok = false (and out.valid = 0).
// Every buffer the call takes from the pool is released before it returns.
// Returns ctx.ok.
bool measureNoise(RenderContext& ctx, const RenderSettings& settings, const HostFrame& frame,
                  const PlaneImage* preloaded, bool allowRelaxed, bool singleChannel, int levelBudgetLuma,
                  int levelBudgetAll, VNNoiseSample& out);

// The spectra of the given boxes (centres in level-0 pixels of frame) at the
// levels of frame's sampling pyramid under the level budget levelCount, with
// the rendered sample size S: what measureNoise measures once it has chosen
// its boxes. Evaluation tools use it to measure a second field (such as a
// known noise field) through exactly the same boxes. out is always rewritten;
// returns ctx.ok.
bool measureFrameSpectra(RenderContext& ctx, const HostFrame& frame, const std::vector<VNSampleBox>& boxes, float S,
                         int levelCount, bool singleChannel, VNNoiseSample& out);

// Picks up to wanted boxes from cols x rows candidate records (VN_CAND_STRIDE
// floats each, row-major) of windows W pixels wide laid out T pixels apart,
// spread over eight brightness bins and kept at least max(W / 2, S) apart in
// one axis. Centres are in level-0 pixels, in the order chosen.
std::vector<VNSampleBox> chooseSampleBoxes(const float* cand, int cols, int rows, int T, int W, int wanted, float S,
                                           bool relaxed);

// The robust estimate's box selection: up to wanted boxes spread over the
// sixteen brightness bins of the noise level function, the flattest first
// in each bin, at the same spacing, without a score limit.
std::vector<VNSampleBox> chooseRobustSampleBoxes(const float* cand, int cols, int rows, int T, int W, int wanted,
                                                 float S, bool relaxed);

// The number of boxes the robust estimate measures.
int robustSampleCount(const RenderSettings& settings);

// The number of boxes a measurement needs to count as enough.
int neededSampleCount(const RenderSettings& settings);

// Levels of the sampling pyramid of a w x h frame under the level budget B.
int samplingLevelCount(int w, int h, int B);

// The candidate window for L sampling levels and the rounded sample size;
// below 8 no window fits and no box can be chosen automatically.
int sampleWindow(int L, int roundedSampleSize, int w, int h);

// Step 1 of the stage order: decides between a kept measurement, the source
// frame and the current frame, measures, fills the measurement fields of the
// result, and builds the host profile when the serving measurement has
// spectra. Does nothing in the Blending Matte view or after a failure.
void runNoiseMeasurement(RenderJob& job);
