/*
 * Turns the raw spectrum dump of a render into figures: a fitted noise model, and noise and
 * texture measures per box. A SpectrumDump names its in-memory file in an environment variable, so
 * it must exist before the render and be read after it. The parsed Measurement then feeds both the
 * model fit and the box statistics, while the effect's current popup values decide how the fit is
 * made.
 */
#include "app/noise_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/param_edit.h"

namespace velnor {

namespace {

// The dump: two counts, then boxCount x levelCount spectrum records.
bool parse_dump(const std::string& bytes, Measurement& m)
{
    std::int32_t counts[2];
    if (bytes.size() < sizeof counts) return false;
    std::memcpy(counts, bytes.data(), sizeof counts);
    m.boxCount = counts[0];
    m.levelCount = counts[1];
    // Checked before the resize, since a negative or huge count would turn into an enormous
    // allocation.
    if (m.boxCount <= 0 || m.levelCount <= 0 || m.boxCount > 100000 || m.levelCount > 64) return false;
    m.spectra.resize((std::size_t)m.boxCount * m.levelCount * VN_SPEC_STRIDE);
    const std::size_t need = m.spectra.size() * sizeof(float);
    if (bytes.size() < sizeof counts + need) return false;
    std::memcpy(m.spectra.data(), bytes.data() + sizeof counts, need);
    return true;
}

} // namespace

SpectrumDump::SpectrumDump() { setenv("VN_DUMP_SPEC", file_.path().c_str(), 1); }

SpectrumDump::~SpectrumDump() { unsetenv("VN_DUMP_SPEC"); }

bool SpectrumDump::read(Measurement& m) const { return parse_dump(file_.contents((std::size_t)1 << 30), m); }

NoiseModel noise_model(const Measurement& m, const EffectHost& host)
{
    NoiseModel model;
    // makeNoiseProfile gets a bare pointer, so the profile needs its full size beforehand.
    model.profile.assign(VN_PROF_SIZE, 0.0f);
    RenderSettings settings;
    settings.singleChannel = rgb_channels(host) ? 1 : 0;
    // The measurement is the one the chosen estimate takes, and so is the fit.
    settings.noiseEstimate = host.params()[resolve_key(host, "Noise Estimate")].def.u.popup.value == 2
                                 ? VN_ESTIMATE_ROBUST
                                 : VN_ESTIMATE_STANDARD;
    makeNoiseProfile(m.spectra.data(), m.boxCount, m.levelCount, m.levelCount, m.levelCount, settings,
                     model.profile.data(), model.sigma);
    return model;
}

bool rgb_channels(const EffectHost& host)
{
    return host.params()[resolve_key(host, "Mode")].def.u.popup.value == 2;
}

const char* const* channel_names(bool rgb)
{
    static const char* const kOpponent[3] = {"Y", "C1", "C2"};
    static const char* const kRgb[3] = {"R", "G", "B"};
    return rgb ? kRgb : kOpponent;
}

double box_sigma(const float* r, int c)
{
    double s = 0.0;
    for (int f = 1; f < 64; ++f) s += r[64 * c + f];
    // The clamp keeps a negative mean out of the root. A mean power of 0.0001 gives 0.01, shown as
    // 2.55.
    return std::sqrt(std::max(s / 63.0, 0.0)) * 255.0;
}

double box_falloff(const float* r)
{
    double low = 0.0, high = 0.0;
    int lowCount = 0, highCount = 0;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const double power = std::max((double)r[v * 8 + u], 0.0);
            // Five coefficients fall in the low band and 28 in the high one, so averages are
            // compared, not sums.
            if (u + v == 1 || u + v == 2) {
                low += power;
                ++lowCount;
            } else if (u + v >= 8) {
                high += power;
                ++highCount;
            }
        }
    low /= lowCount;
    high /= highCount;
    // No low-frequency power (or a NaN) reads as flat, 1.0. Low power with nothing high reads as
    // 1e9, which passes the textured limit.
    if (!(low > 0.0)) return 1.0;
    return high > 0.0 ? low / high : 1e9;
}

int textured_boxes(const Measurement& m)
{
    int n = 0;
    for (int b = 0; b < m.boxCount; ++b) {
        const float* r = m.record(b, 0);
        if (r[198] > 0.0f && box_falloff(r) > kTexturedFalloff) ++n;
    }
    return n;
}

} // namespace velnor
