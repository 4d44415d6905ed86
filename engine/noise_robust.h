// The robust noise estimate: a noise model that holds on frames without flat
// areas. It reads level-0 spectra of many boxes and derives every deeper
// pyramid level from level 0 through the known reduction filter.
#pragma once

#include "kernels/vn_types.h"

// Relative noise spectra per channel, pyramid level and DCT coefficient.
typedef double RelativeSpectra[3][VN_MAX_LEVELS][64];

// Fits the noise model from the level-0 records of spectra (boxCount x
// levelCount records, record index box x levelCount + level; deeper records
// are not read). rgb: the planes are R, G, B (Single Channel mode), not the
// opponent channels. Writes each channel's noise level function into the G
// section of hostProfile and the relative spectra of levels 0 .. levels - 1
// into T (entry 0 of each level is left alone). Cannot fail: a channel
// without a valid record gets white noise of variance 1e-6.
void fitRobustNoiseModel(const float* spectra, int boxCount, int levelCount, int levels, bool rgb,
                         float* hostProfile, RelativeSpectra& T);

// The spectrum that noise whose level-0 spectrum is T0 has at pyramid level
// `level` (0 .. VN_MAX_LEVELS - 1), through the autocorrelation over a few
// pixels that fits T0 and the 2x reductions of the pyramid. T0 and out hold
// 64 entries; entry 0 is ignored and set to 0.
void predictLevelSpectrum(const double* T0, int level, double* out);
