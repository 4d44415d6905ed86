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
    const int step = std::max(1, (int)std::sqrt(pixels / 65536.0));
    const int pixelBytes = world_pixel_bytes(format);
    double counted = 0.0;
    for (int y = step / 2; y < world.height; y += step) {
        const std::uint8_t* row = static_cast<const std::uint8_t*>(world.data) + (std::size_t)world.rowbytes * y;
        for (int x = step / 2; x < world.width; x += step) {
            double rgb[3];
            pixel_rgb(row + (std::size_t)x * pixelBytes, format, rgb);
            const double luma = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
            if (std::isnan(luma)) continue;
            // Compared before any conversion: an infinite or huge value
            // lands in an end bin without becoming an integer.
            const int bin = luma <= 0.0 ? 0
                            : luma >= 1.0 ? kBrightnessBins - 1
                                          : std::min((int)(luma * kBrightnessBins), kBrightnessBins - 1);
            h[bin] += 1.0;
            counted += 1.0;
        }
    }
    if (counted > 0.0)
        for (double& v : h) v /= counted;
    return h;
}

double brightness_coverage(const BrightnessHistogram& measured, const BrightnessHistogram& frame)
{
    double total = 0.0;
    for (double v : measured) total += v;
    if (total <= 0.0) return 1.0;
    int lo = 0, hi = kBrightnessBins - 1;
    double below = 0.0;
    for (int b = 0; b < kBrightnessBins; ++b) {
        below += measured[b];
        if (below > 0.01 * total) {
            lo = b;
            break;
        }
    }
    double above = 0.0;
    for (int b = kBrightnessBins - 1; b >= 0; --b) {
        above += measured[b];
        if (above > 0.01 * total) {
            hi = b;
            break;
        }
    }
    lo = std::max(lo - 1, 0);
    hi = std::min(hi + 1, kBrightnessBins - 1);
    double covered = 0.0, all = 0.0;
    for (int b = 0; b < kBrightnessBins; ++b) {
        all += frame[b];
        if (b >= lo && b <= hi) covered += frame[b];
    }
    return all > 0.0 ? covered / all : 1.0;
}

} // namespace velnor
