// The CPU fast path of one block-denoising stage: the work of k_blk1 or
// k_blk2 followed by k_gather for a whole pyramid level, in one pass per
// superband, bit-identical to the kernel path.
#pragma once

#include <cstdint>

#include "backends/backend.h"

// Performs the stage and returns true, or returns false without a usable
// result (the engine then runs the kernel path).
bool block_fast_path(VNBackend* backend, const BlockFastRequest& request);
