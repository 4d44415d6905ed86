// The CPU fast path of one block-denoising stage: the work of k_blk1 or
// k_blk2 followed by k_gather for a whole pyramid level, in one pass per
// superband, bit-identical to the kernel path.
#pragma once

#include <cstdint>

#include "backends/backend.h"

struct BlockFastRequest {
    std::int32_t stage; // 1 = hard threshold, 2 = Wiener
    const float* img;   // level image: C0, C1, C2 and, with VNF_RHO, rho
    const float* pilot; // stage-1 result (stage 2 only)
    float* dst;         // output planes
    std::int32_t w, h, pitch, ps;
    std::int32_t dst_pitch, dst_ps;
    std::int32_t chmask;
    std::int32_t level;
    std::int32_t stride;
    std::int32_t ox, oy;
    std::int32_t nbx, nby;
    std::int32_t flags;
    std::int32_t sb;
    float kappa2;
    float tex, csa;
    const float* prof; // host copy of the profile buffer
};

// Performs the stage and returns true, or returns false without a usable
// result (the engine then runs the kernel path).
bool block_fast_path(VNBackend* backend, const BlockFastRequest& request);
