// The noise measurement of a render as the effect made it. The raw box
// spectra come out through the engine's spectrum dump (VN_DUMP_SPEC) into a
// file in memory, and the noise model is built from them by the engine's
// own profile construction, linked into this program, so that the figures
// velnor shows are those a render denoises with.
#pragma once

#include <string>
#include <vector>

#include "app/effect_host.h"
#include "app/files.h"
#include "engine/profile.h"

namespace velnor {

struct Measurement {
    int boxCount = 0, levelCount = 0;
    std::vector<float> spectra; // boxCount x levelCount records of VN_SPEC_STRIDE floats
    const float* record(int box, int level) const
    {
        return spectra.data() + ((std::size_t)box * levelCount + level) * VN_SPEC_STRIDE;
    }
};

// Points the effect's spectrum dump at a file in memory while it lives.
// Made before the threads of a run start and ended after they stop: the
// environment is the process's.
class SpectrumDump {
public:
    SpectrumDump();
    ~SpectrumDump();
    SpectrumDump(const SpectrumDump&) = delete;
    SpectrumDump& operator=(const SpectrumDump&) = delete;

    // Empties the dump before a render.
    void clear() { file_.clear(); }
    // The measurement of the last render since clear that built a noise
    // profile; false when none did (or it had no box).
    bool read(Measurement& m) const;

private:
    MemoryFile file_;
};

// The noise model of a measurement, fitted as the effect's "Mode" and
// "Noise Estimate" say: the host profile and the noise standard deviation
// of each channel at mid brightness (0..1 scale).
struct NoiseModel {
    std::vector<float> profile;
    float sigma[3] = {0, 0, 0};
};
NoiseModel noise_model(const Measurement& m, const EffectHost& host);

// Whether the effect works on R, G, B ("Mode" is "Single Channel") rather
// than on luma and two opponent chroma channels; the channels' short names.
bool rgb_channels(const EffectHost& host);
const char* const* channel_names(bool rgb);

// The level-0 noise of a box in one channel: the mean power of the 63 AC
// coefficients, as a standard deviation on the 0..255 scale.
double box_sigma(const float* record, int channel);

// How many times more power a box's level-0 spectrum holds at its lowest
// AC frequencies (u + v of 1 or 2) than at its highest (u + v of 8 or
// more), in the first channel. Noise spreads over every frequency (a few
// times more at the low ones where a demosaic or a mild filter smoothed
// it); texture and edges hold their power at the low ones.
double box_falloff(const float* record);

// Boxes whose falloff passes this look textured.
constexpr double kTexturedFalloff = 12.0;

// How many of the boxes look textured.
int textured_boxes(const Measurement& m);

} // namespace velnor
