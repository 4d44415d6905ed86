// Reading the spectrum records of a noise measurement (layout in
// kernels/vn_types.h): what both noise model fits need of them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kernels/vn_types.h"

namespace spectrum {

constexpr int kAC = 63;
constexpr int kCrossC0C1 = 192;
constexpr int kCrossC0C2 = 193;
constexpr int kCrossC1C2 = 194;
constexpr int kPositions = 198;
constexpr int kBrightness = 199;

// Record access with the measurement's own level stride, which may exceed the
// levels the profile can hold.
struct Records {
    const float* data;
    int boxes;
    int stride;
    const float* at(int box, int level) const
    {
        return data + ((std::size_t)box * (std::size_t)stride + (std::size_t)level) * VN_SPEC_STRIDE;
    }
};

// A record counts when blocks were measured at its level and every power it
// contributes is finite: one NaN or infinity would otherwise poison the
// medians and the covariance of all boxes (and sorting NaN is undefined).
inline bool recordValid(const float* r)
{
    if (!(r[kPositions] > 0.0f)) return false;
    for (int i = 1; i <= kCrossC1C2; ++i)
        if (i % 64 != 0 && !std::isfinite(r[i])) return false;
    return true;
}

// The record's brightness clamped to 0..1; NaN counts as 0.
inline float recordBrightness(const float* r)
{
    const float b = r[kBrightness];
    if (!(b >= 0.0f)) return 0.0f;
    return b > 1.0f ? 1.0f : b;
}

// Sum of the 63 AC powers of channel c.
inline double acSum(const float* r, int c)
{
    double s = 0.0;
    for (int f = 1; f < 64; ++f) s += r[64 * c + f];
    return s;
}

// Median with the mean of the two middle values for an even count; 0 for none.
inline double median(std::vector<double> v)
{
    const std::size_t n = v.size();
    if (n == 0) return 0.0;
    std::sort(v.begin(), v.end());
    return (n & 1) ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

} // namespace spectrum
