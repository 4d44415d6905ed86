// Spatial denoising: pyramid, two block stages per level, reconstruction.
#pragma once

#include "engine/stages.h"

// Denoises level0 (the input image or the temporal result with its rho
// plane) into job.denoisedImage and sets job.denoised.
void runSpatialDenoise(RenderJob& job, const PlaneImage& level0);

// Block grid of one stage of one level: origin, block counts and superband.
struct BlockGrid {
    std::int32_t ox = 0, oy = 0;
    std::int32_t nbx = 0, nby = 0;
    std::int32_t lastRow = 0; // L_r
    std::int32_t sb = 8;
};
// The grid of stride b and phase anchored at layer position (cu, cv) of the
// level's pixel (0, 0), for a w x h level.
BlockGrid blockGrid(std::int32_t w, std::int32_t h, std::int32_t b, std::int32_t phase, std::int32_t cu,
                    std::int32_t cv);

// One band of the kernel path: block rows by0 .. by1 - 1, pixel rows py0 .. py1 - 1.
struct BlockBand {
    std::int32_t by0, by1, py0, py1;
};
// Lays out the bands for a band size of E block rows; empty when a band
// would finish no pixel row.
bool planBands(const BlockGrid& g, std::int32_t h, std::int32_t b, std::int32_t E, std::vector<BlockBand>& bands);
// Block rows per band for a memory budget in bytes.
std::int32_t bandRows(const BlockGrid& g, std::int32_t b, std::uint64_t budget);

// One stage (1 or 2) of one level over the whole level. bandBudget 0 uses
// the backend's budget (6 MiB on the CPU, 128 MiB on a GPU).
void runBlockStage(RenderJob& job, int stage, const PlaneImage& img, const PlaneImage* pilot, PlaneImage& out,
                   std::int32_t chmask, std::int32_t level, std::int32_t stride, std::int32_t phase, std::int32_t cu,
                   std::int32_t cv, std::int32_t flags, std::uint64_t bandBudget = 0);
