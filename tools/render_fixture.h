// Float host frames for engine tests: an input frame, neighbours, a mask and
// an output, rendered through renderFrame on the CPU.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "engine/engine.h"

// R, G, B, A planes in 0..1 (row-major), stored as an ARGB float frame.
struct FloatFrame {
    int width = 0, height = 0;
    int originX = 0, originY = 0;
    std::vector<float> argb; // width x height x 4, A R G B

    FloatFrame() = default;
    FloatFrame(int w, int h) : width(w), height(h), argb((size_t)w * h * 4, 0.0f)
    {
        for (size_t i = 0; i < argb.size(); i += 4) argb[i] = 1.0f;
    }
    float* px(int x, int y) { return &argb[((size_t)y * width + x) * 4]; }
    const float* px(int x, int y) const { return &argb[((size_t)y * width + x) * 4]; }
    HostFrame host() const
    {
        HostFrame f;
        f.format = VN_FRAME_ARGB32F;
        f.data = argb.data();
        f.rowBytes = width * 16;
        f.width = width;
        f.height = height;
        f.originX = originX;
        f.originY = originY;
        return f;
    }
    HostFrame hostOutput()
    {
        HostFrame f = host();
        f.data = nullptr;
        f.outData = argb.data();
        return f;
    }
};

// PSNR over R, G, B (clipped to 0..1) against a clean frame.
inline double frame_psnr(const FloatFrame& a, const FloatFrame& clean)
{
    double se = 0;
    size_t n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 1; c < 4; ++c) {
                const double d = std::fmin(std::fmax((double)a.px(x, y)[c], 0.0), 1.0) - clean.px(x, y)[c];
                se += d * d;
                ++n;
            }
    return 10.0 * std::log10(1.0 / (se / (double)n));
}

// Renders input (with optional neighbours and mask) into a new frame.
inline FloatFrame render(const RenderSettings& s, const FloatFrame& input, const std::vector<const FloatFrame*>& neighbours = {},
                         const FloatFrame* mask = nullptr, RenderResult* result = nullptr, std::string* error = nullptr)
{
    FloatFrame out(input.width, input.height);
    out.originX = input.originX;
    out.originY = input.originY;
    HostFrames fr;
    fr.input = input.host();
    for (size_t i = 0; i < neighbours.size() && i < 4; ++i) fr.neighbours[i] = neighbours[i]->host();
    fr.neighbourCount = (std::int32_t)std::min<size_t>(neighbours.size(), 4);
    if (mask) fr.mask = mask->host();
    fr.output = out.hostOutput();
    fr.layerWidth = input.width;
    fr.layerHeight = input.height;
    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    const bool ok = renderFrame(backend.get(), s, fr, result);
    if (error) *error = ok ? std::string() : backend->error;
    return out;
}
