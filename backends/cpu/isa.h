// CPU instruction-set dispatch: the level decided once per process, the
// vectorised kernel handlers, the row helpers of the engine's host-frame
// loops and the block fast path, each bit-identical to the plain kernels.
#pragma once

#include <cstdint>
#include <string>

#include "backends/cpu/block_fast_path.h"
#include "backends/cpu/cpu_backend.h"

enum : std::int32_t {
    VN_ISA_SCALAR = 0, // plain kernels only
    VN_ISA_SSE = 1,    // 128-bit vectors (SSE4.1)
    VN_ISA_AVX2 = 2,   // 256-bit vectors (AVX2, no FMA)
    VN_ISA_AVX512 = 3  // 512-bit vectors (AVX-512 F, BW, DQ, VL, no FMA)
};

// The level of this process: detected on first use (thread-safe), lowered
// by VN_CPU_ISA ("kernels" gives 0, "vec128" at most 1, "vec256" at most 2,
// "vec512" at most 3), then constant.
std::int32_t isa_level();
// "AVX512", "AVX2", "SSE" or "scalar".
const char* isa_name();
// The name of a level.
const char* isa_level_name(std::int32_t level);

// What the processor answers, as the level detection reads it.
struct IsaProbe {
    unsigned maxLeaf = 0;     // CPUID leaf 0, EAX
    unsigned leaf1Ecx = 0;    // CPUID leaf 1, ECX (OSXSAVE bit 27, AVX bit 28)
    std::uint64_t xcr0 = 0;   // XGETBV 0 (XMM bit 1, YMM bit 2, opmask and ZMM bits 5 to 7)
    unsigned leaf7Ebx = 0;    // CPUID leaf 7 sub-leaf 0, EBX (AVX2 bit 5, AVX-512 F 16, DQ 17, BW 30, VL 31)
};
// The level for a processor's answers and a VN_CPU_ISA value (empty when
// the variable is absent). The variable can only lower the level.
std::int32_t isa_decide_level(const IsaProbe& probe, const std::string& env);

// Explicit-level forms, for tests and benchmarks that compare the levels in
// one process. A level above what the processor supports answers like
// level 0 (no handler, 0 pixels, false); so does level 0 itself.
std::int32_t isa_supported_level(); // the processor's level, ignoring VN_CPU_ISA
KernelHandler vector_handler_at(std::int32_t level, std::int32_t kernel_id);
std::int32_t simd_input_row_at(std::int32_t level, std::int32_t format, const void* row, std::int32_t x0,
                               float* planes, std::int32_t ps, std::int32_t count, bool rgb);
std::int32_t simd_output_row_at(std::int32_t level, std::int32_t in_format, const void* in_row,
                                std::int32_t out_format, void* out_row, const float* res, std::int32_t ps,
                                std::int32_t count, bool rgb, bool clamp);
bool block_fast_path_at(std::int32_t level, VNBackend* backend, const BlockFastRequest& request);
// The handler of a merged accumulation step (AccumulateRequest; buffers cur,
// wp, dbar, acc, out, and with two neighbours wp2, dbar2), null for plain
// k_tacc (one neighbour, neither init nor finish) and for two neighbours
// without both init and finish.
KernelHandler accumulate_handler_at(std::int32_t level, bool init, bool finish, bool two = false);

// Host frame rows: the vectorised front of the engine's CPU conversion of
// input frames and of its composition of output frames.
//
// simd_input_row converts count pixels of a host-frame row (format 1 8-bit,
// 2 16-bit, 3 float; A R G B), starting at pixel x0 of row, into the planes
// (plane 0 at planes, the others ps elements apart), exactly as the row
// conversion does: R, G, B when rgb, else the opponent channels; alpha
// clamped to 0..1 in plane 3.
//
// simd_output_row writes count output pixels of the Final Output view
// without blending: the result colour from res (planes ps apart, turned back
// to R, G, B unless rgb, clamped to 0..1 when clamp) with the alpha of the
// input pixel in in_row (in_format's depth); out_row in out_format's depth.
//
// Both convert the longest run of whole groups of 8 pixels from the start
// and return how many pixels they did (0 at level 0); the caller's scalar
// loop does the rest.
std::int32_t simd_input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes, std::int32_t ps,
                            std::int32_t count, bool rgb);
std::int32_t simd_output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                             const float* res, std::int32_t ps, std::int32_t count, bool rgb, bool clamp);

// Measurement aid: with false, block_fast_path declines every request from
// now on, so that a benchmark can time the kernel path at a vector level.
// The plug-in never calls it.
void set_block_fast_path_enabled(bool on);
