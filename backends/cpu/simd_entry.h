// What each instruction-set object (simd_sse.cpp, simd_avx2.cpp,
// simd_avx512.cpp) hands to the dispatch: its kernel handlers, its row
// helpers and the two passes of the block fast path. Internal to
// backends/cpu.
#pragma once

#include <cstdint>

#include "backends/cpu/block_fast_path.h"
#include "backends/cpu/cpu_backend.h"

// Forces a small vector helper inline. g++ at -O2 calls helpers such as the
// tap transposition or the 8-point DCT out of line from the large functions
// that use them most, and such a call passes its vectors through memory.
// VN_SIMD_OUTLINE keeps a rarely taken path out of the function that calls
// it, away from the common path's registers.
#if defined(__GNUC__)
#define VN_SIMD_INLINE inline __attribute__((always_inline))
#define VN_SIMD_OUTLINE __attribute__((noinline))
#else
#define VN_SIMD_INLINE inline
#define VN_SIMD_OUTLINE
#endif

// One block fast path call as the superband and seam passes see it.
struct FastPlan {
    const BlockFastRequest* request;
    std::int32_t nch;     // selected channels
    std::int32_t ch[3];   // their indices, in the order 0, 1, 2
    std::int32_t nsb;     // superbands
    float* seams;         // (nsb - 1) seams, null when nsb is 1
    const float* noise;   // A rearranged: noise[c * 64 + 8 j + r] = A[c][level][8 r + j]
    const float* window;  // K[0..7]
};

// Floats of one seam row (all channels, numerators and denominators).
inline std::int64_t seam_row_floats(const FastPlan& p) { return (std::int64_t)p.nch * 2 * p.request->w; }
// Floats of one superband task's accumulation ring: 8 pixel rows, each with
// a numerator and a denominator row of w + 16 floats per channel.
inline std::int64_t ring_floats(const FastPlan& p) { return 8 * (std::int64_t)p.nch * 2 * (p.request->w + 16); }
// A task's column passes of one block row follow its ring: for the input
// (src 0) and the pilot (src 1), per plane, the eight column DCT
// coefficients of each of the w columns and one row of w column sums.
inline std::int64_t task_floats(const FastPlan& p)
{
    return ring_floats(p) + 2 * 3 * 9 * (std::int64_t)p.request->w;
}
inline float* column_coef(float* cols, std::int32_t w, int src, int c) { return cols + (std::int64_t)(src * 3 + c) * 9 * w; }
inline float* column_sum(float* cols, std::int32_t w, int src, int c) { return column_coef(cols, w, src, c) + 8 * (std::int64_t)w; }

// Start of row `row` of slot `slot` (0 or 1) of seam s.
inline float* seam_row(const FastPlan& p, std::int32_t s, std::int32_t slot, std::int32_t row)
{
    const std::int64_t rows = 8 - p.request->stride;
    return p.seams + ((std::int64_t)(2 * s + slot) * rows + row) * seam_row_floats(p);
}

struct IsaEntry {
    KernelHandler handlers[VN_KERNEL_COUNT]; // null where the plain handler serves
    // The merged accumulation steps of one neighbour, by init + 2 finish
    // (AccumulateRequest), over the buffers cur, wp, dbar, acc, out; 0 is
    // plain k_tacc (none). The whole accumulation of two neighbours (init
    // and finish) over cur, wp, dbar, acc (unused), out, wp2, dbar2.
    KernelHandler accumulate[4];
    KernelHandler accumulate_two;
    std::int32_t (*input_row)(std::int32_t format, const void* row, std::int32_t x0, float* planes, std::int32_t ps,
                              std::int32_t count, bool rgb);
    std::int32_t (*output_row)(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                               const float* res, std::int32_t ps, std::int32_t count, bool rgb, bool clamp);
    // Superband a, accumulating into ring (task_floats: ring_floats zeros,
    // then room for its column passes), whose ring part it leaves all zero
    // again.
    void (*superband)(const FastPlan& plan, std::int32_t a, float* ring);
    // The rows shared by superbands s and s + 1.
    void (*seam)(const FastPlan& plan, std::int32_t s);
};

const IsaEntry& isa_entry_sse();
const IsaEntry& isa_entry_avx2();
const IsaEntry& isa_entry_avx512();
