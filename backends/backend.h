// The one interface between the render engine and a compute device. The
// engine allocates buffers, moves bytes, launches kernels by id and waits;
// it never knows which device it works on. A backend's public face is its
// factory function.
#pragma once

#include <cstdint>
#include <string>

#include "kernels/vn_types.h"

// One block-denoising stage of a whole pyramid level in host memory: the
// work of k_blk1 or k_blk2 followed by k_gather, which a CPU backend can do
// in one pass per superband (the block fast path), bit-identical to the
// kernel path.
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

// One allocation. handle: the host address (CPU), the cl_mem (OpenCL) or the
// CUdeviceptr (CUDA); 0 means no buffer. owned: came from alloc and goes back
// through free; false for memory the backend did not allocate (host frames
// wrapped in place). A zero-filled record is the empty buffer.
struct VNBuffer {
    std::uint64_t handle = 0;
    std::uint64_t size = 0;
    bool owned = false;
};

// One step of the temporal accumulation: the k_tacc launches of one or two
// compensated neighbours over the frame (wp and dbar, then wp2 and dbar2),
// with the k_tinit launch before them (init: the accumulator starts from
// the current frame) and the k_tfin launch after them (finish: the result
// goes to out), which a CPU backend can do in one pass over the pixels,
// bit-identical to the launches. With finish the accumulator's contents
// afterwards are unspecified; with init and finish it is not used at all
// and may be empty. Two neighbours are taken only with init and finish.
struct AccumulateRequest {
    VNBuffer cur, wp, dbar, acc, out; // current frame, compensated neighbour, blurred difference
    VNBuffer wp2, dbar2;              // the second neighbour, with neighbours = 2
    std::int32_t neighbours = 1;
    bool init = false, finish = false;
    VNKP kp; // k_tacc's parameters, gw and gh the frame's size
};

class VNBackend {
public:
    virtual ~VNBackend() = default;
    virtual const char* name() = 0;
    // Buffers are plain host memory and launches run on this process's threads.
    virtual bool is_cpu() { return false; }
    // At least bytes bytes, owned; the empty buffer with error set on failure.
    virtual VNBuffer alloc(std::uint64_t bytes) = 0;
    // Gives an owned, non-empty buffer back and zeroes the record; never fails.
    virtual void free(VNBuffer& buf) = 0;
    virtual bool upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t dst_offset) = 0;
    virtual bool download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t src_offset) = 0;
    virtual bool copy(const VNBuffer& dst, std::uint64_t dst_offset, const VNBuffer& src, std::uint64_t src_offset,
                      std::uint64_t bytes) = 0;
    // Runs or queues kernel_id over gw x gh items with at most VN_MAX_BUFFERS
    // buffers.
    // Queued work runs in submission order.
    virtual bool launch(std::int32_t kernel_id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs,
                        std::int32_t nbufs, const VNKP* kp) = 0;
    // Returns after all queued work is complete.
    virtual bool finish() = 0;

    // The renderer as the log names it: the name, and on the CPU also the
    // instruction set its launches use ("CPU AVX2").
    virtual std::string label() { return name(); }

    // Work a backend whose buffers are host memory may do faster than the
    // kernels, bit-identical to them. Every other backend declines, and the
    // engine then takes the kernel path or its own loops.
    //
    // The block fast path: true when the stage was performed, false when the
    // engine must run the kernels instead.
    virtual bool block_fast_path(const BlockFastRequest& request) { return false; }
    // The merged accumulation step: true when it was performed, false when
    // the engine must launch the kernels instead.
    virtual bool accumulate_fast(const AccumulateRequest& request) { return false; }
    // Whether accumulate_fast takes two neighbours (with init and finish).
    virtual bool accumulates_two() { return false; }
    // The front of one host-frame row converted into the four input planes
    // (format 1 8-bit, 2 16-bit, 3 float; A R G B; count pixels from x0;
    // planes ps elements apart; R, G, B when rgb, else the opponent
    // channels): how many leading pixels were done, whole groups only.
    virtual std::int32_t host_input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes,
                                        std::int32_t ps, std::int32_t count, bool rgb)
    {
        return 0;
    }
    // The front of one output row of the Final Output view without blending:
    // the result colour from res (planes ps apart, back to R, G, B unless
    // rgb, clamped to 0..1 when clamp) with the alpha of in_row; how many
    // leading pixels were written.
    virtual std::int32_t host_output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format,
                                         void* out_row, const float* res, std::int32_t ps, std::int32_t count,
                                         bool rgb, bool clamp)
    {
        return 0;
    }

    // Text of the last failure; failing operations overwrite it, nothing clears it.
    std::string error;
};

struct VNKernelInfo;
// The kernel a launch names, when it exists and is given exactly its number
// of buffers; otherwise null with the reason in error. Every backend's
// launch asks this first.
const VNKernelInfo* launch_kernel_info(std::int32_t kernel_id, std::int32_t nbufs, std::string& error);

// Runs task(task_ctx, i) exactly once for every i in [0, count), on any
// threads, and returns after all calls have returned.
typedef void (*VNTask)(void* task_ctx, std::int32_t index);
typedef void (*ParallelFor)(void* context, std::int32_t count, VNTask task, void* task_ctx);

// A CPU backend whose launches run on parallel_for (with ctx, using n
// threads), or on the process's worker pool when parallel_for is null.
VNBackend* make_cpu_backend(ParallelFor parallel_for, void* ctx, std::int32_t n);

// Allows or forbids the vectorised kernel handlers of a CPU backend; does
// nothing for other backends.
void set_vector_kernels(VNBackend* backend, bool on);

// Runs host-side tasks on the backend's threads when it is a CPU backend,
// else on the worker pool.
void run_parallel(VNBackend* backend, std::int32_t count, VNTask task, void* task_ctx);

// The worker pool's ParallelFor; context is ignored.
void pool_parallel_for(void* context, std::int32_t count, VNTask task, void* task_ctx);
