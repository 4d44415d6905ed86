/*
 * Picks a block shape by halving a preferred one until it fits: limit 100 with several rows gives
 * 16 x 4.
 */
#include "backends/gpu_launch.h"

GpuBlockSize gpu_block_size(std::uint64_t limit, std::int32_t gh)
{
    GpuBlockSize b = gh == 1 ? GpuBlockSize{64, 1} : GpuBlockSize{16, 16};
    while (limit < b.x * b.y && b.x * b.y > 1) {
        if (b.y > 1)
            b.y /= 2;
        else
            b.x /= 2;
    }
    return b;
}
