// The engine's per-render state and the operations every stage uses.
// Everything here lives for one renderFrame call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

// The backend buffers of one render: handed out (live) and released for
// reuse (free). Everything in both lists goes back to the backend at the end.
struct BufferPool {
    std::vector<VNBuffer> live;
    std::vector<VNBuffer> freeList;
};

// An image of float planes as the kernels see it.
struct PlaneImage {
    VNBuffer buffer;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t pitch = 0;
    std::int32_t planeStride = 0;
    std::int32_t planes = 0;
};

struct RenderRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct RenderContext {
    VNBackend* backend = nullptr;
    BufferPool pool;
    bool vectorConversion = true;
    bool ok = true;
    std::string error;
};

// Fails the render with msg unless it has already failed: only the first
// message survives.
void failRender(RenderContext& ctx, const std::string& msg);

// Pool allocation of n bytes (the tie and reuse rules of the pool); the empty
// buffer when the backend cannot allocate even after the free list was given
// back. Does not touch ok.
VNBuffer poolAlloc(RenderContext& ctx, std::uint64_t n);
// Gives every buffer of both lists back to the backend.
void poolReleaseAll(RenderContext& ctx);

// Engine operations; each does nothing while ok is false.
bool allocImage(RenderContext& ctx, PlaneImage& img, std::int32_t width, std::int32_t height, std::int32_t planes);
VNBuffer allocBuffer(RenderContext& ctx, std::uint64_t bytes);
void releaseBuffer(RenderContext& ctx, VNBuffer& buf);
void releaseBuffer(RenderContext& ctx, PlaneImage& img);
bool launchKernel(RenderContext& ctx, std::int32_t id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs,
                  std::int32_t nbufs, VNKP kp);
bool uploadFrame(RenderContext& ctx, const HostFrame& frame, std::int32_t x0, std::int32_t y0, PlaneImage& dst,
                 bool singleChannel);

// A zero-filled parameter block.
VNKP zeroKP();
// A zero-filled block with w, h, pitch and ps of image.
VNKP imageKP(const PlaneImage& image);
// imageKP of primary with w2, h2, pitch2 and ps2 of secondary.
VNKP imagePairKP(const PlaneImage& primary, const PlaneImage& secondary);
// k_down2 of the first planes of fine into coarse, over coarse's size.
bool reduceImage(RenderContext& ctx, const PlaneImage& fine, const PlaneImage& coarse, std::int32_t planes);

// Converts a float to int after clamping it to [lo, hi]; NaN gives lo.
std::int32_t clampToInt(double v, std::int32_t lo, std::int32_t hi);
