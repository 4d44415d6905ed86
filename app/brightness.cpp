/*
 * Reduces a frame to shares of mean brightness and compares such reductions. brightness_histogram
 * reads sampled pixels through pixel_rgb, main_range turns one histogram into the interval that
 * holds its bulk, and share_within tells how much of another histogram falls into that interval.
 * No state is kept between calls, so one range can be compared with many frames.
 */
#include "app/brightness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/pixels.h"

namespace velnor {

namespace {

// Red, green and blue of the pixel at p in 0..1 (16-bit worlds hold
// 0..32768).
void pixel_rgb(const std::uint8_t* p, PF_PixelFormat format, double rgb[3])
{
    // Alpha comes first in all three layouts, hence the 1 + c.
    if (format == PF_PixelFormat_ARGB32) {
        for (int c = 0; c < 3; ++c) rgb[c] = p[1 + c] / 255.0;
    } else if (format == PF_PixelFormat_ARGB64) {
        std::uint16_t v[4];
        std::memcpy(v, p, sizeof v);
        for (int c = 0; c < 3; ++c) rgb[c] = v[1 + c] / 32768.0;
    } else {
        float v[4];
        std::memcpy(v, p, sizeof v);
        for (int c = 0; c < 3; ++c) rgb[c] = v[1 + c];
    }
}

} // namespace

BrightnessHistogram brightness_histogram(const PF_EffectWorld& world, PF_PixelFormat format)
{
    BrightnessHistogram h{};
    if (!world.data || world.width <= 0 || world.height <= 0) return h;
    // About 65536 samples whatever the frame size.
    const double pixels = (double)world.width * world.height;
    // 1920x1080 gives sqrt(31.6), cut to 5, so 384 x 216 = 82944 samples. Starting the loops at
    // step / 2 centres the grid.
    const int step = std::max(1, (int)std::sqrt(pixels / 65536.0));
    const int pixelBytes = world_pixel_bytes(format);
    double counted = 0.0;
    for (int y = step / 2; y < world.height; y += step) {
        const std::uint8_t* row = static_cast<const std::uint8_t*>(world.data) + (std::size_t)world.rowbytes * y;
        for (int x = step / 2; x < world.width; x += step) {
            double rgb[3];
            pixel_rgb(row + (std::size_t)x * pixelBytes, format, rgb);
            const double bright = (rgb[0] + rgb[1] + rgb[2]) / 3.0;
            if (std::isnan(bright)) continue;
            // Compared before any conversion: an infinite or huge value
            // lands in an end bin without becoming an integer.
            const int bin = bright <= 0.0   ? 0
                            : bright >= 1.0 ? kBrightnessBins - 1
                                            : std::min((int)(bright * kBrightnessBins), kBrightnessBins - 1);
            h[bin] += 1.0;
            counted += 1.0;
        }
    }
    if (counted > 0.0)
        for (double& v : h) v /= counted;
    return h;
}

BrightnessRange main_range(const BrightnessHistogram& h)
{
    double total = 0.0;
    for (double v : h) total += v;
    if (total <= 0.0) return BrightnessRange{};
    // Each scan stops in the bin where its running sum passes 1%. With everything in bin 10 both
    // stop there, widening gives 8 and 12, and the result is 8/64 = 0.125 to 13/64 = 0.203, the
    // upper edge of bin 12.
    int lo = 0, hi = kBrightnessBins - 1;
    double below = 0.0, above = 0.0;
    while (lo < kBrightnessBins - 1 && (below += h[lo]) <= 0.01 * total) ++lo;
    while (hi > 0 && (above += h[hi]) <= 0.01 * total) --hi;
    lo = std::max(lo - 2, 0);
    hi = std::min(hi + 2, kBrightnessBins - 1);
    return BrightnessRange{(double)lo / kBrightnessBins, (double)(hi + 1) / kBrightnessBins};
}

double share_within(const BrightnessHistogram& frame, const BrightnessRange& r)
{
    double inside = 0.0, all = 0.0;
    for (int b = 0; b < kBrightnessBins; ++b) {
        all += frame[b];
        if (r.contains((b + 0.5) / kBrightnessBins)) inside += frame[b];
    }
    // A histogram without counted pixels counts as fully inside, which also avoids 0/0.
    return all > 0.0 ? inside / all : 1.0;
}

} // namespace velnor
