// Noise profile construction: turns the spectra of one noise measurement and
// the strength settings into the A, G, K and TV sections of the host profile.
#pragma once

#include "engine/engine.h"

// spectra: boxCount x levelCount records of VN_SPEC_STRIDE floats, record
// index box x levelCount + level. lumaLevels and chromaLevels are the level
// counts of the render, already capped at levelCount. hostProfile holds
// VN_PROF_SIZE floats; A is written for all VN_MAX_LEVELS levels (zero from
// levelCount up, see fillUnmeasuredLevels), G, K and TV in full, the Gaussian
// taps are left alone. sigmaOut, when given, receives the noise standard
// deviation of each channel at brightness 0.5.
//
// With the robust estimate (settings.noiseEstimate) only the level-0 records
// are read, and the spectra of levels 0 up to the larger of lumaLevels and
// chromaLevels are derived from them, however many levels were measured.
// Returns the number of levels whose A section it wrote from a fit (the
// levelCount to hand to fillUnmeasuredLevels).
//
// When VN_DUMP_SPEC names a file that can be written, the two counts and the
// raw spectra are written to it on every call.
int makeNoiseProfile(const float* spectra, int boxCount, int levelCount, int lumaLevels, int chromaLevels,
                     const RenderSettings& settings, float* hostProfile, float* sigmaOut);

// The aggregation window of the block stages (VN_PROF_K), which every render
// writes whether or not it builds a noise model.
void writeAggregationWindow(float* hostProfile);

// Gives every level from levelCount to VN_MAX_LEVELS - 1 a quarter of the
// variance of the level above it, DC entry included, in all three channels.
// Level 0 is never overwritten: a levelCount below 1 counts as 1.
void fillUnmeasuredLevels(float* hostProfile, int levelCount);
