// The vectorised CPU code, written once and compiled once per instruction
// set: simd_sse.cpp and simd_avx2.cpp each define an eight-float group type
// V8 with its operations, then include this file inside their own
// namespace.
//
// Every lane evaluates the plain kernel's expressions in the kernel's order,
// each operation rounded on its own: the operators of V8 are single vector
// instructions (add, sub, mul, correctly rounded div), comparisons are
// ordered (a NaN lane compares false, like the kernel's `if`), and every
// sum over a block has the kernel's shape (per-column accumulators over the
// rows in order, then the pairwise VN_TREE8 of the eight lanes). Items whose
// reads would need mirroring or clamping go to the plain kernel itself.
//
// Needs, before inclusion: the kernel body (vn_body.h with the CPU prelude),
// simd_entry.h, and in the enclosing namespace V8, zero8, set8, load8,
// store8, the four arithmetic operators, gt8, lt8, eq8, or8, blend8, maxps8,
// minps8, lane0_mask8, tree8, transpose8, load_even_odd8, interleave8,
// load_argb8/16/f and store_argb8/16/f; <cstdlib>, <cstring> and
// host_cache.h included at global scope.
//
// The code is one part per kernel family, simd_<family>.h, included below in
// the order of the kernel body's parts; each part may use what the parts
// above it define.

namespace {

#include "backends/cpu/simd_lanes.h"
#include "backends/cpu/simd_helpers.h"
#include "backends/cpu/simd_frame_io.h"
#include "backends/cpu/simd_pyramid.h"
#include "backends/cpu/simd_blocks.h"
#include "backends/cpu/simd_sampling.h"
#include "backends/cpu/simd_temporal.h"
#include "backends/cpu/simd_finishing.h"

IsaEntry make_entry()
{
    IsaEntry e;
    for (auto& h : e.handlers) h = nullptr;
    e.handlers[VN_K_DOWN2] = h_down2;
    e.handlers[VN_K_SUBDOWN] = h_subdown;
    e.handlers[VN_K_UPADD] = h_upadd;
    e.handlers[VN_K_CAND] = h_cand;
    e.handlers[VN_K_SPEC] = h_spec;
    e.handlers[VN_K_BOXBLUR] = h_boxblur;
    e.handlers[VN_K_ME] = h_me;
    e.handlers[VN_K_MESUB] = h_mesub;
    e.handlers[VN_K_WARP] = h_warp;
    e.handlers[VN_K_TLUMA] = h_tluma;
    e.handlers[VN_K_TDIFF] = h_tdiff;
    e.handlers[VN_K_TINIT] = h_tinit;
    e.handlers[VN_K_TACC] = h_tacc;
    e.handlers[VN_K_TFIN] = h_tfin;
    e.accumulate[0] = nullptr;
    e.accumulate[1] = h_tacc_merged<true, false, 1>;
    e.accumulate[2] = h_tacc_merged<false, true, 1>;
    e.accumulate[3] = h_tacc_merged<true, true, 1>;
    e.accumulate_two = h_tacc_merged<true, true, 2>;
    e.input_row = input_row;
    e.output_row = output_row;
    e.superband = superband;
    e.seam = seam;
    return e;
}

} // namespace

const IsaEntry& entry()
{
    static const IsaEntry e = make_entry();
    return e;
}
