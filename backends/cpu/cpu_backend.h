// The CPU backend: buffers in aligned host memory, launches split into
// rectangular tasks of the grid run on a ParallelFor.
#pragma once

#include <cstdint>

#include "backends/backend.h"

// The CPU entry of one kernel: runs the grid items (gx, gy) for gy in
// [y0, y1) (outer) and gx in [x0, x1) (inner). bufs holds VN_MAX_BUFFERS
// pointers.
typedef void (*KernelHandler)(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kp);

// Buffers come from the process's host cache (host_cache.h) and go back to
// it, so renders of the same size reuse resident memory; a backend counts
// as a user of the cache while it lives.
class CpuBackend : public VNBackend {
public:
    CpuBackend();
    ~CpuBackend() override;
    const char* name() override { return "CPU"; }
    bool is_cpu() override { return true; }
    VNBuffer alloc(std::uint64_t bytes) override;
    void free(VNBuffer& buf) override;
    bool upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t dst_offset) override;
    bool download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t src_offset) override;
    bool copy(const VNBuffer& dst, std::uint64_t dst_offset, const VNBuffer& src, std::uint64_t src_offset,
              std::uint64_t bytes) override;
    bool launch(std::int32_t kernel_id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs, std::int32_t nbufs,
                const VNKP* kp) override;
    bool finish() override { return true; }
    std::string label() override;
    bool block_fast_path(const BlockFastRequest& request) override;
    bool accumulate_fast(const AccumulateRequest& request) override;
    bool accumulates_two() override;
    std::int32_t host_input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes,
                                std::int32_t ps, std::int32_t count, bool rgb) override;
    std::int32_t host_output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                                 const float* res, std::int32_t ps, std::int32_t count, bool rgb,
                                 bool clamp) override;

    // Runs handler over gw x gh items split into tasks as a launch of
    // kernel_id would be, its time booked under that id; bufs holds
    // VN_MAX_BUFFERS pointers.
    void run_grid(std::int32_t kernel_id, KernelHandler handler, std::int32_t gw, std::int32_t gh, void* const* bufs,
                  const VNKP* kp);

    ParallelFor parallel_for = nullptr;
    void* parallel_for_ctx = nullptr;
    std::int32_t worker_count = 1;
    bool vector_kernels = true;
};

// How a launch of gw x gh items is split for worker_count threads.
struct CpuLaunchTiling {
    std::int32_t task_count = 1; // 1: one inline call over the whole grid
    std::int32_t rows_per_task = 0;
    std::int32_t cols_per_task = 0;
    std::int32_t col_tasks = 1;
};
// A task takes about items_per_task items (256 for kernels whose item is a
// pixel or a block); a grid of fewer than two tasks' worth runs in one call.
CpuLaunchTiling cpu_launch_tiling(std::int32_t gw, std::int32_t gh, std::int32_t worker_count,
                                  std::int32_t items_per_task = 256);

// Per-kernel timing of CPU launches when the environment variable VN_PROFILE
// exists (read once per process): add adds milliseconds under a kernel id
// (the block fast path books its stages under the ids of k_blk1 and k_blk2),
// read copies the VN_KERNEL_COUNT sums and answers whether timing is on.
void cpu_profile_add(std::int32_t kernel_id, double ms);
bool cpu_profile_read(double ms[VN_KERNEL_COUNT]);

// The plain (scalar) handler of a kernel id, null when the id has no body.
KernelHandler plain_handler(std::int32_t kernel_id);

// The vectorised handler of a kernel id at the process's instruction-set
// level, or null when there is none.
KernelHandler vector_handler(std::int32_t kernel_id);
