#include "app/gpu_host.h"

#include <cstdint>
#include <cstring>

#include "engine/host_kernels.h"

namespace velnor {

namespace {

// The worlds of a GPU render at 8 or 16 bits are converted to and from
// floats exactly as the effect converts host frames on its CPU path (the
// kernels' scales, single-precision rounding, NaN to 0), so that a frame
// rendered on a device and written at that depth matches the CPU render
// wherever the view shows the filtered result.
float unit(float v) { return v == v ? vn_clampf(v, 0.0f, 1.0f) : 0.0f; }
std::uint8_t to8(float v) { return (std::uint8_t)(unit(v) * VN_FULL8 + 0.5f); }
std::uint16_t to16(float v) { return (std::uint16_t)(unit(v) * VN_FULL16 + 0.5f); }

} // namespace

std::vector<float> world_to_bgra(const PF_EffectWorld& world, PF_PixelFormat format)
{
    const int w = world.width, h = world.height;
    std::vector<float> bgra((std::size_t)w * h * 4);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = static_cast<const std::uint8_t*>(world.data) + (std::size_t)world.rowbytes * y;
        float* dst = bgra.data() + (std::size_t)y * w * 4;
        for (int x = 0; x < w; ++x, dst += 4) {
            float argb[4];
            if (format == PF_PixelFormat_ARGB32) {
                for (int c = 0; c < 4; ++c) argb[c] = (float)row[x * 4 + c] * VN_INV255;
            } else if (format == PF_PixelFormat_ARGB64) {
                std::uint16_t v[4];
                std::memcpy(v, row + x * 8, sizeof v);
                for (int c = 0; c < 4; ++c) argb[c] = (float)v[c] * VN_INV32768;
            } else {
                std::memcpy(argb, row + x * 16, sizeof argb);
            }
            for (int c = 0; c < 4; ++c) dst[c] = argb[3 - c];
        }
    }
    return bgra;
}

void bgra_to_world(const float* bgra, PF_EffectWorld& world, PF_PixelFormat format)
{
    const int w = world.width, h = world.height;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = static_cast<std::uint8_t*>(world.data) + (std::size_t)world.rowbytes * y;
        const float* src = bgra + (std::size_t)y * w * 4;
        for (int x = 0; x < w; ++x, src += 4) {
            float argb[4];
            for (int c = 0; c < 4; ++c) argb[c] = src[3 - c];
            if (format == PF_PixelFormat_ARGB32) {
                for (int c = 0; c < 4; ++c) row[x * 4 + c] = to8(argb[c]);
            } else if (format == PF_PixelFormat_ARGB64) {
                std::uint16_t v[4];
                for (int c = 0; c < 4; ++c) v[c] = to16(argb[c]);
                std::memcpy(row + x * 8, v, sizeof v);
            } else {
                std::memcpy(row + x * 16, argb, sizeof argb);
            }
        }
    }
}

} // namespace velnor
