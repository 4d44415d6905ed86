// What the stages of one render share: the job record that passes from one
// stage to the next, and the stage entry points.
#pragma once

#include <vector>

#include "engine/context.h"

struct RenderJob {
    RenderContext ctx;
    const RenderSettings* settings = nullptr;
    const HostFrames* frames = nullptr;
    RenderResult* result = nullptr;

    // Fixed before any stage runs.
    RenderRect processRect;
    std::int32_t levelBudgetLuma = 1;
    std::int32_t levelBudgetAll = 1;
    std::int32_t lumaLevels = 1;
    std::int32_t chromaLevels = 1;
    std::int32_t pyramidLevels = 1;
    std::int32_t flags = 0; // VNF_RGB, later VNF_RHO

    // The unfiltered processed region (C0, C1, C2, alpha); unchanged to the end.
    PlaneImage inputImage;
    bool inputUploaded = false;

    // The noise model: host copy and its one device upload.
    std::vector<float> hostProfile;
    VNBuffer profile;
    bool profileBuilt = false;
    std::int32_t usmRadius = 0; // Gaussian radius of the unsharp mask, 0 when off

    // The measurement used in this render (boxes of the Noise Samples view)
    // and the frame it was taken from.
    const VNNoiseSample* usedSample = nullptr;
    const HostFrame* measuredFrame = nullptr;

    // Working image (denoised planes, or inputImage) and the blend matte.
    PlaneImage denoisedImage;
    bool denoised = false;
    PlaneImage matte;
    bool matteMade = false;

    // The temporal result (C0, C1, C2, rho) when a neighbour was used.
    PlaneImage temporalImage;
    bool temporalUsed = false;

    // The measurement taken in this render; usedSample points here unless a
    // kept measurement serves.
    VNNoiseSample freshSample;
};

// Level budgets, processed region and level counts from the settings and
// the input frame; fixed before any stage runs.
void planLevels(RenderJob& job);

// Output composition and box overlay.
void composeOutput(RenderJob& job);
