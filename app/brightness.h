// Brightness histograms of frames, to tell whether the frame the noise was
// measured on shows the brightnesses of the frame being denoised. The
// effect learns the noise at the brightnesses of its sample boxes and
// extrapolates beyond them; a frame measured on a nearly black frame is
// denoised with a guess for every brighter value.
#pragma once

#include <array>

#include "host/host_sdk.h"

namespace velnor {

constexpr int kBrightnessBins = 64;

// The share of the frame's pixels in each of kBrightnessBins equal steps of
// brightness (R+G+B)/3 from 0 to 1, as the effect measures the brightness
// of its sample boxes (values outside 0..1 in the end bins; NaN pixels are
// not counted). Sums to 1, or to 0 for a frame without a counted pixel.
// Large frames are sampled on an even grid.
using BrightnessHistogram = std::array<double, kBrightnessBins>;
BrightnessHistogram brightness_histogram(const PF_EffectWorld& world, PF_PixelFormat format);

struct BrightnessRange {
    double lo = 0.0, hi = 1.0;
    bool contains(double v) const { return v >= lo && v <= hi; }
};

// The range that most of a frame's pixels cover: from its 1st to its 99th
// percentile, widened by two bins on each side. An empty histogram covers
// everything.
BrightnessRange main_range(const BrightnessHistogram& h);

// The share of a frame's pixels whose brightness lies within r (by bin
// centre).
double share_within(const BrightnessHistogram& frame, const BrightnessRange& r);

} // namespace velnor
