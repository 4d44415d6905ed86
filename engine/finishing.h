// Unsharp mask and the blending matte.
#pragma once

#include "engine/stages.h"

// Gaussian taps of the unsharp mask into the host profile; returns the radius
// (0 when usmAmount is not above 0).
std::int32_t writeGaussianTaps(const RenderSettings& s, float* hostProfile);

// Box radius of the matte blur; 0 when "Blur Matte" is below one pixel at
// the render's resolution.
std::int32_t matteBlurRadius(const RenderSettings& s);

// Sharpens the working image in place.
void runUnsharpMask(RenderJob& job);

// Builds the one-plane matte of the processed region into job.matte.
void makeBlendMatte(RenderJob& job);
