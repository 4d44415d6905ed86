// Instruction-set dispatch of the CPU kernels: the level of this process,
// decided once from CPUID/XGETBV and VN_CPU_ISA, and the tables of the
// 128-bit and AVX2 objects behind it.
#include "backends/cpu/isa.h"

#include "backends/cpu/simd_entry.h"
#include "platform/platform.h"

std::int32_t isa_decide_level(const IsaProbe& p, const std::string& env)
{
    // SSE4.1 is the baseline the whole plug-in is built for. AVX2 needs the
    // instructions (leaf 7, EBX bit 5) and an operating system that saves
    // the YMM state (OSXSAVE and AVX in leaf 1, XMM and YMM bits of XCR0).
    std::int32_t level = VN_ISA_SSE;
    const bool osxsave = (p.leaf1Ecx >> 27) & 1u, avx = (p.leaf1Ecx >> 28) & 1u;
    if (p.maxLeaf != 0 && osxsave && avx && p.maxLeaf >= 7 && (p.xcr0 & 6u) == 6u && ((p.leaf7Ebx >> 5) & 1u))
        level = VN_ISA_AVX2;
    if (env == "kernels") return VN_ISA_SCALAR;
    if (env == "vec128" && level > VN_ISA_SSE) return VN_ISA_SSE;
    return level;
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
    return level == VN_ISA_AVX2 ? &isa_entry_avx2() : &isa_entry_sse();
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

const char* isa_name()
{
    switch (isa_level()) {
    case VN_ISA_AVX2: return "AVX2";
    case VN_ISA_SSE: return "SSE";
    default: return "scalar";
    }
}

KernelHandler vector_handler_at(std::int32_t level, std::int32_t kernel_id)
{
    const IsaEntry* e = entry_at(level);
    if (!e || kernel_id < 1 || kernel_id >= VN_KERNEL_COUNT) return nullptr;
    return e->handlers[kernel_id];
}

KernelHandler vector_handler(std::int32_t kernel_id) { return vector_handler_at(isa_level(), kernel_id); }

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
