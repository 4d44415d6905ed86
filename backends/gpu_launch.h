// The work-group (OpenCL) or thread-block (CUDA) shape of a GPU launch,
// one rule for both devices.
#pragma once

#include <cstdint>

struct GpuBlockSize {
    std::uint64_t x;
    std::uint64_t y;
};

// 64 x 1 for a single-row grid (gh = 1), else 16 x 16; while the shape holds
// more items than limit, the rows are halved, and once a single row is
// left, the columns. Never below 1 x 1, so a limit of 0 gives 1 x 1.
GpuBlockSize gpu_block_size(std::uint64_t limit, std::int32_t gh);
