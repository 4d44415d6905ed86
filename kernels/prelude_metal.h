/* Metal prelude. */
#include <metal_stdlib>
using namespace metal;
#define VN_METAL 1
#define VN_KP constant VNKP&
#define VN_FN static inline
#define GLOBAL device
#define CGLOBAL const device
/* Metal requires an address space even on pointers to locals. */
#define PRIV thread
#define VN_CONST constant
/* Under fast math, plain sqrt may round differently and break bit equality between backends. */
#define vn_sqrtf(x) precise::sqrt(x)
#define vn_fabsf(x) fabs(x)
#define vn_floorf(x) floor(x)
#define vn_fminf(a, b) fmin(a, b)
#define vn_fmaxf(a, b) fmax(a, b)
