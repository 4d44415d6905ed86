/* CPU prelude: the kernel body compiled as C++ together with the host code.
 * Plain pointers, the parameter block by const reference, the standard
 * single-precision functions (built with -ffp-contract=off, no fast-math). */
#ifndef VN_PRELUDE_CPU_H
#define VN_PRELUDE_CPU_H
#include <cmath>

#define VN_CPU 1
#define VN_KP const VNKP&
#define VN_FN static inline
#define GLOBAL
#define CGLOBAL const
#define PRIV
#define VN_CONST static const
#define vn_sqrtf(x) std::sqrt((float)(x))
#define vn_fabsf(x) std::fabs((float)(x))
#define vn_floorf(x) std::floor((float)(x))
#define vn_fminf(a, b) std::fmin((float)(a), (float)(b))
#define vn_fmaxf(a, b) std::fmax((float)(a), (float)(b))
#endif
