// Brightness histograms of frames, to tell whether the frame the noise was
// measured on shows the brightnesses of the frame being denoised. The
// effect learns the noise at the brightnesses of its sample boxes and
// extrapolates beyond them; a frame measured on a nearly black frame is
// denoised with a guess for every brighter value.
#pragma once

#include <array>

#include "host/host_sdk.h"

namespace velnor {

constexpr int kBrightnessBins = 32;

// The share of the frame's pixels in each of kBrightnessBins equal steps of
// Rec. 709 luma from 0 to 1 (values outside 0..1 in the end bins; NaN
// pixels are not counted). Sums to 1, or to 0 for a frame without a
// counted pixel. Large frames are sampled on an even grid.
using BrightnessHistogram = std::array<double, kBrightnessBins>;
BrightnessHistogram brightness_histogram(const PF_EffectWorld& world, PF_PixelFormat format);

// The share of frame's pixels whose brightness lies within the range that
// measured mostly covers: from its 1st to its 99th percentile, widened by
// a bin on each side.
double brightness_coverage(const BrightnessHistogram& measured, const BrightnessHistogram& frame);

} // namespace velnor
