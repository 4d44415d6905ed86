// The AVX-512 level: the vectorised kernels of simd_body.h with the
// eight-float group of the AVX2 level and, where sixteen lanes pay (the
// block fast path, the pyramid, the frame rows, the temporal kernels), a
// sixteen-float group in one 512-bit vector. Built with AVX-512 F, BW, DQ
// and VL and without FMA, and with no contraction, so no multiply-add is
// ever fused.
//
// Everything here has internal linkage, as in the AVX2 object: this code
// runs only after the run-time check.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/vn_types.h"
#include "kernels/prelude_cpu.h"
#include "kernels/vn_body.h"
#include "backends/cpu/host_cache.h"
#include "backends/cpu/simd_entry.h"

// g++ builds this object without FMA; clang cannot (its AVX-512 implies
// FMA) and depends on -ffp-contract=off alone.
#if defined(__FMA__) && !defined(__clang__)
#error "the AVX-512 level must be built without FMA"
#endif

namespace vn_avx512 {
namespace {

#include "backends/cpu/simd_v8_avx.h"

// Sixteen floats in one 512-bit vector; comparisons give a lane mask.
struct V16 {
    __m512 v;
};
struct M16 {
    __mmask16 m;
};

inline V16 zero16() { return {_mm512_setzero_ps()}; }
inline V16 set16(float f) { return {_mm512_set1_ps(f)}; }
inline V16 load16(const float* p) { return {_mm512_loadu_ps(p)}; }
inline void store16(float* p, V16 a) { _mm512_storeu_ps(p, a.v); }
inline V16 operator+(V16 a, V16 b) { return {_mm512_add_ps(a.v, b.v)}; }
inline V16 operator-(V16 a, V16 b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline V16 operator*(V16 a, V16 b) { return {_mm512_mul_ps(a.v, b.v)}; }
inline V16 operator/(V16 a, V16 b) { return {_mm512_div_ps(a.v, b.v)}; }

// Ordered, quiet comparisons: an unordered (NaN) lane is false.
inline M16 gt16(V16 a, V16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
inline M16 lt16(V16 a, V16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
inline M16 eq16(V16 a, V16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)}; }
inline M16 le16(V16 a, V16 b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)}; }
inline M16 or16(M16 a, M16 b) { return {(__mmask16)(a.m | b.m)}; }
inline V16 blend16(V16 a, V16 b, M16 m) { return {_mm512_mask_blend_ps(m.m, a.v, b.v)}; }
inline V16 maxps16(V16 a, V16 b) { return {_mm512_max_ps(a.v, b.v)}; }
inline V16 minps16(V16 a, V16 b) { return {_mm512_min_ps(a.v, b.v)}; }

inline bool all16(M16 m) { return m.m == 0xFFFF; }
inline V16 floor16(V16 a) { return {_mm512_roundscale_ps(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)}; }
// tab[(int)i] of every lane, for whole numbers i from 0 to 15.
inline V16 table16_16(const float* tab, V16 i)
{
    return {_mm512_permutexvar_ps(_mm512_cvttps_epi32(i.v), _mm512_loadu_ps(tab))};
}

// Two eight-float groups as one, lanes 0..7 from lo; and back.
inline V16 join16(V8 lo, V8 hi) { return {_mm512_insertf32x8(_mm512_castps256_ps512(lo.v), hi.v, 1)}; }
inline V8 low8(V16 a) { return {_mm512_castps512_ps256(a.v)}; }
inline V8 high8(V16 a) { return {_mm512_extractf32x8_ps(a.v, 1)}; }

// Lanes 0..15 of a and b taken by the indices idx (0..15 from a, 16..31
// from b).
inline V16 pick16(V16 a, V16 b, __m512i idx) { return {_mm512_permutex2var_ps(a.v, idx, b.v)}; }

} // namespace

#define VN_SIMD_V16 1
#include "backends/cpu/simd_body.h"

} // namespace vn_avx512

const IsaEntry& isa_entry_avx512() { return vn_avx512::entry(); }
