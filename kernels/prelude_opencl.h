/* OpenCL C 1.2 prelude. Contraction of a*b+c into a fused multiply-add is
 * switched off: every operation is rounded on its own, as on the CPU. */
#pragma OPENCL FP_CONTRACT OFF
#define VN_OPENCL 1
#define VN_KP VNKP
#define VN_FN static inline
#define GLOBAL __global
#define CGLOBAL __global const
#define PRIV
#define VN_CONST __constant
#define vn_sqrtf(x) sqrt(x)
#define vn_fabsf(x) fabs(x)
#define vn_floorf(x) floor(x)
#define vn_fminf(a, b) fmin(a, b)
#define vn_fmaxf(a, b) fmax(a, b)
