// Motion-compensated temporal averaging before spatial denoising.
#pragma once

#include "engine/stages.h"

// Luma pyramid levels for a region whose shorter side is minSide.
std::int32_t temporalLevels(std::int32_t minSide);

// Averages the input with the usable neighbours. When at least one was used,
// job.temporalImage holds C0, C1, C2 and rho, and VNF_RHO joins job.flags.
void runTemporalFilter(RenderJob& job);
