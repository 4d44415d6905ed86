/* CUDA prelude for a device-only build without the CUDA headers: the
 * qualifiers as attributes, grid indices from the PTX special registers, and
 * builtins that lower to the correctly rounded .rn instructions. The build
 * disables contraction (-ffp-contract=off / --fmad=false). */
#define VN_CUDA 1
#define VN_CUDA_DEVICE 1
#define VN_KP const VNKP&
#define VN_FN static __attribute__((device)) inline
#define VN_GLOBAL_FN extern "C" __attribute__((global))
#define GLOBAL
#define CGLOBAL const
#define PRIV
#define VN_CONST static __attribute__((constant)) const
#define vn_sqrtf(x) __builtin_sqrtf(x)
#define vn_fabsf(x) __builtin_fabsf(x)
#define vn_floorf(x) __builtin_floorf(x)
#define vn_fminf(a, b) __builtin_fminf(a, b)
#define vn_fmaxf(a, b) __builtin_fmaxf(a, b)
#define VN_GX ((int)(__nvvm_read_ptx_sreg_ctaid_x() * __nvvm_read_ptx_sreg_ntid_x() + __nvvm_read_ptx_sreg_tid_x()))
#define VN_GY ((int)(__nvvm_read_ptx_sreg_ctaid_y() * __nvvm_read_ptx_sreg_ntid_y() + __nvvm_read_ptx_sreg_tid_y()))
