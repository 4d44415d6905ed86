// Instruction-set dispatch of the CPU kernels: the level of this process,
// decided once from CPUID/XGETBV and VN_CPU_ISA, and the tables of the
// 128-bit, AVX2 and AVX-512 objects behind it.
#include "backends/cpu/isa.h"

#include "backends/cpu/simd_entry.h"
#include "platform/platform.h"

std::int32_t isa_decide_level(const IsaProbe& p, const std::string& env)
{
    // SSE4.1 is the baseline the whole plug-in is built for. AVX2 needs the
    // instructions (leaf 7, EBX bit 5) and an operating system that saves
    // the YMM state (OSXSAVE and AVX in leaf 1, XMM and YMM bits of XCR0).
    // AVX-512 needs F, DQ, BW and VL (EBX bits 16, 17, 30, 31) on top, and
    // the opmask and ZMM state saved as well (XCR0 bits 5 to 7).
    std::int32_t level = VN_ISA_SSE;
    const bool osxsave = (p.leaf1Ecx >> 27) & 1u, avx = (p.leaf1Ecx >> 28) & 1u;
    if (p.maxLeaf != 0 && osxsave && avx && p.maxLeaf >= 7 && (p.xcr0 & 6u) == 6u && ((p.leaf7Ebx >> 5) & 1u)) {
        level = VN_ISA_AVX2;
        const unsigned avx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
        if ((p.leaf7Ebx & avx512) == avx512 && (p.xcr0 & 0xE0u) == 0xE0u) level = VN_ISA_AVX512;
    }
    std::int32_t cap = level;
    if (env == "kernels") cap = VN_ISA_SCALAR;
    else if (env == "vec128") cap = VN_ISA_SSE;
    else if (env == "vec256") cap = VN_ISA_AVX2;
    else if (env == "vec512") cap = VN_ISA_AVX512;
    return level < cap ? level : cap;
}

namespace {

IsaProbe probe_processor()
{
    IsaProbe p;
    unsigned r[4];
    vn::platform::cpuid(0, 0, r);
    p.maxLeaf = r[0];
    if (p.maxLeaf == 0) return p;
    vn::platform::cpuid(1, 0, r);
    p.leaf1Ecx = r[2];
    if (((p.leaf1Ecx >> 27) & 1u) && ((p.leaf1Ecx >> 28) & 1u)) {
        p.xcr0 = vn::platform::xgetbv0();
        if (p.maxLeaf >= 7 && (p.xcr0 & 6u) == 6u) {
            vn::platform::cpuid(7, 0, r);
            p.leaf7Ebx = r[1];
        }
    }
    return p;
}

const IsaEntry* entry_at(std::int32_t level)
{
    if (level < VN_ISA_SSE || level > isa_supported_level()) return nullptr;
    switch (level) {
    case VN_ISA_AVX512: return &isa_entry_avx512();
    case VN_ISA_AVX2: return &isa_entry_avx2();
    default: return &isa_entry_sse();
    }
}

} // namespace

std::int32_t isa_supported_level()
{
    static const std::int32_t level = isa_decide_level(probe_processor(), std::string());
    return level;
}

std::int32_t isa_level()
{
    static const std::int32_t level = isa_decide_level(probe_processor(), vn::platform::env_value("VN_CPU_ISA"));
    return level;
}

const char* isa_level_name(std::int32_t level)
{
    switch (level) {
    case VN_ISA_AVX512: return "AVX512";
    case VN_ISA_AVX2: return "AVX2";
    case VN_ISA_SSE: return "SSE";
    default: return "scalar";
    }
}

const char* isa_name() { return isa_level_name(isa_level()); }

KernelHandler vector_handler_at(std::int32_t level, std::int32_t kernel_id)
{
    const IsaEntry* e = entry_at(level);
    if (!e || kernel_id < 1 || kernel_id >= VN_KERNEL_COUNT) return nullptr;
    return e->handlers[kernel_id];
}

KernelHandler vector_handler(std::int32_t kernel_id) { return vector_handler_at(isa_level(), kernel_id); }

KernelHandler accumulate_handler_at(std::int32_t level, bool init, bool finish, bool two)
{
    const IsaEntry* e = entry_at(level);
    if (!e) return nullptr;
    if (two) return init && finish ? e->accumulate_two : nullptr;
    return e->accumulate[(init ? 1 : 0) + (finish ? 2 : 0)];
}

std::int32_t simd_input_row_at(std::int32_t level, std::int32_t format, const void* row, std::int32_t x0,
                               float* planes, std::int32_t ps, std::int32_t count, bool rgb)
{
    const IsaEntry* e = entry_at(level);
    return e ? e->input_row(format, row, x0, planes, ps, count, rgb) : 0;
}

std::int32_t simd_output_row_at(std::int32_t level, std::int32_t in_format, const void* in_row,
                                std::int32_t out_format, void* out_row, const float* res, std::int32_t ps,
                                std::int32_t count, bool rgb, bool clamp)
{
    const IsaEntry* e = entry_at(level);
    return e ? e->output_row(in_format, in_row, out_format, out_row, res, ps, count, rgb, clamp) : 0;
}

std::int32_t simd_input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes, std::int32_t ps,
                            std::int32_t count, bool rgb)
{
    return simd_input_row_at(isa_level(), format, row, x0, planes, ps, count, rgb);
}

std::int32_t simd_output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format, void* out_row,
                             const float* res, std::int32_t ps, std::int32_t count, bool rgb, bool clamp)
{
    return simd_output_row_at(isa_level(), in_format, in_row, out_format, out_row, res, ps, count, rgb, clamp);
}
