#include "app/halves.h"

#include <immintrin.h>

// The half type's own conversion code, not its table (which would need
// its library linked): the tests hold both to the image library's values.
#define IMATH_HALF_NO_LOOKUP_TABLE
#include <Imath/half.h>

#include "platform/platform.h"

namespace velnor {

namespace detail {

void halves_to_floats_scalar(const std::uint16_t* h, float* f, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) f[i] = imath_half_to_float(h[i]);
}

void floats_to_halves_scalar(const float* f, std::uint16_t* h, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) h[i] = imath_float_to_half(f[i]);
}

void halves_rgb_to_floats_rgba_scalar(const std::uint16_t* h, float* f, std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i, h += 3, f += 4) {
        halves_to_floats_scalar(h, f, 3);
        f[3] = 1.0f;
    }
}

void floats_rgba_to_halves_rgb_scalar(const float* f, std::uint16_t* h, std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i, f += 4, h += 3) floats_to_halves_scalar(f, h, 3);
}

} // namespace detail

namespace {

// The instructions round to nearest even like the half type and convert
// every half exactly; they differ from it only in the payload of NaNs, so
// a group of eight with a NaN in it goes the scalar way.
#if defined(__GNUC__)
#define VN_F16C __attribute__((target("avx,f16c")))
#else
#define VN_F16C
#endif

VN_F16C void halves_to_floats_f16c(const std::uint16_t* h, float* f, std::size_t n)
{
    const __m128i magnitude = _mm_set1_epi16(0x7fff), infinity = _mm_set1_epi16(0x7c00);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        if (_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_and_si128(v, magnitude), infinity)))
            detail::halves_to_floats_scalar(h + i, f + i, 8);
        else
            _mm256_storeu_ps(f + i, _mm256_cvtph_ps(v));
    }
    detail::halves_to_floats_scalar(h + i, f + i, n - i);
}

VN_F16C void floats_to_halves_f16c(const float* f, std::uint16_t* h, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(f + i);
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)))
            detail::floats_to_halves_scalar(f + i, h + i, 8);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i),
                             _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    detail::floats_to_halves_scalar(f + i, h + i, n - i);
}

// Two pixels at a time. Reading RGB, the 16 bytes loaded hold the two
// pixels' six halves and two more, so the loop stops while a third pixel
// follows; writing RGB, the 16 bytes stored end with four bytes of the next
// pair, which its own store overwrites, so the loop stops likewise.
VN_F16C void halves_rgb_to_floats_rgba_f16c(const std::uint16_t* h, float* f, std::size_t pixels)
{
    // R0 G0 B0 1 R1 G1 B1 1: the alpha lanes come in as zero and get the
    // half 1.0 (0x3c00).
    const __m128i order = _mm_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1);
    const __m128i one = _mm_setr_epi16(0, 0, 0, 0x3c00, 0, 0, 0, 0x3c00);
    const __m128i magnitude = _mm_set1_epi16(0x7fff), infinity = _mm_set1_epi16(0x7c00);
    std::size_t i = 0;
    for (; i + 3 <= pixels; i += 2, h += 6, f += 8) {
        const __m128i v =
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), order), one);
        if (_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_and_si128(v, magnitude), infinity)))
            detail::halves_rgb_to_floats_rgba_scalar(h, f, 2);
        else
            _mm256_storeu_ps(f, _mm256_cvtph_ps(v));
    }
    detail::halves_rgb_to_floats_rgba_scalar(h, f, pixels - i);
}

VN_F16C void floats_rgba_to_halves_rgb_f16c(const float* f, std::uint16_t* h, std::size_t pixels)
{
    const __m128i order = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 3 <= pixels; i += 2, f += 8, h += 6) {
        const __m256 v = _mm256_loadu_ps(f);
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q))) {
            detail::floats_rgba_to_halves_rgb_scalar(f, h, 2);
        } else {
            const __m128i halves = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi8(halves, order));
        }
    }
    detail::floats_rgba_to_halves_rgb_scalar(f, h, pixels - i);
}

bool detect()
{
    // F16C (leaf 1 ECX bit 29) with AVX enabled by the system (OSXSAVE, AVX
    // and the XMM and YMM state in XCR0): the instructions are VEX-encoded.
    unsigned r[4] = {0, 0, 0, 0};
    vn::platform::cpuid(1, 0, r);
    const bool osxsave = (r[2] >> 27) & 1u, avx = (r[2] >> 28) & 1u, f16c = (r[2] >> 29) & 1u;
    return osxsave && avx && f16c && (vn::platform::xgetbv0() & 6u) == 6u;
}

} // namespace

bool fast_halves()
{
    static const bool fast = detect();
    return fast;
}

void halves_to_floats(const std::uint16_t* h, float* f, std::size_t n)
{
    if (fast_halves())
        halves_to_floats_f16c(h, f, n);
    else
        detail::halves_to_floats_scalar(h, f, n);
}

void floats_to_halves(const float* f, std::uint16_t* h, std::size_t n)
{
    if (fast_halves())
        floats_to_halves_f16c(f, h, n);
    else
        detail::floats_to_halves_scalar(f, h, n);
}

void halves_rgb_to_floats_rgba(const std::uint16_t* h, float* f, std::size_t pixels)
{
    if (fast_halves())
        halves_rgb_to_floats_rgba_f16c(h, f, pixels);
    else
        detail::halves_rgb_to_floats_rgba_scalar(h, f, pixels);
}

void floats_rgba_to_halves_rgb(const float* f, std::uint16_t* h, std::size_t pixels)
{
    if (fast_halves())
        floats_rgba_to_halves_rgb_f16c(f, h, pixels);
    else
        detail::floats_rgba_to_halves_rgb_scalar(f, h, pixels);
}

} // namespace velnor
