// The AVX2 level: the vectorised kernels of simd_body.h with an eight-float
// group in one 256-bit vector. Built with -mavx2 and without -mfma, and with
// no contraction, so no multiply-add is ever fused.
//
// Everything here has internal linkage: an inline function with external
// linkage compiled with these flags could be picked by the linker for the
// rest of the program, which must also run on processors without AVX2.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/vn_types.h"
#include "kernels/prelude_cpu.h"
#include "kernels/vn_body.h"
#include "backends/cpu/host_cache.h"
#include "backends/cpu/simd_entry.h"

#if defined(__FMA__)
#error "the AVX2 level must be built without FMA"
#endif

namespace vn_avx2 {
namespace {

#include "backends/cpu/simd_v8_avx.h"

} // namespace

#include "backends/cpu/simd_body.h"

} // namespace vn_avx2

const IsaEntry& isa_entry_avx2() { return vn_avx2::entry(); }
