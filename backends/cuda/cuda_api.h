// The CUDA driver entry points, looked up at run time: the driver is not
// linked, so a host without CUDA still loads the plug-in. The types and
// constants below are the driver interface's own (CUDA driver API, 64-bit);
// nothing else of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef int CUresult;
typedef int CUdevice;
typedef std::uint64_t CUdeviceptr;
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;
typedef struct CUmod_st* CUmodule;
typedef struct CUfunc_st* CUfunction;
typedef int CUjit_option;
typedef int CUfunction_attribute;

enum : CUresult {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_NO_DEVICE = 100,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_INVALID_PTX = 218,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_FOUND = 500,
    CUDA_ERROR_LAUNCH_FAILED = 719,
};
enum : CUjit_option {
    CU_JIT_ERROR_LOG_BUFFER = 5,
    CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6,
};
enum : CUfunction_attribute {
    CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0,
};

// The entry points the plug-in needs, each with its parameter list (every
// one returns a CUresult); the driver is usable only when all of them exist.
#define VN_CUDA_ENTRY_POINTS(X)                                                                                     \
    X(cuInit, (unsigned))                                                                               \
    X(cuCtxPushCurrent_v2, (CUcontext))                                                                 \
    X(cuCtxPopCurrent_v2, (CUcontext*))                                                                 \
    X(cuModuleLoadDataEx, (CUmodule*, const void*, unsigned, CUjit_option*, void**))                    \
    X(cuModuleUnload, (CUmodule))                                                                       \
    X(cuModuleGetFunction, (CUfunction*, CUmodule, const char*))                                        \
    X(cuFuncGetAttribute, (int*, CUfunction_attribute, CUfunction))                                     \
    X(cuMemAlloc_v2, (CUdeviceptr*, std::size_t))                                                       \
    X(cuMemFree_v2, (CUdeviceptr))                                                                      \
    X(cuMemcpyHtoDAsync_v2, (CUdeviceptr, const void*, std::size_t, CUstream))                          \
    X(cuMemcpyDtoHAsync_v2, (void*, CUdeviceptr, std::size_t, CUstream))                                \
    X(cuMemcpyDtoDAsync_v2, (CUdeviceptr, CUdeviceptr, std::size_t, CUstream))                          \
    X(cuLaunchKernel, (CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,          \
                                   unsigned, CUstream, void**, void**))                                             \
    X(cuStreamSynchronize, (CUstream))                                                                  \
    X(cuGetErrorString, (CUresult, const char**))

// Entry points that only programs acting as a host need (to find a device
// and make the context and stream they hand the effect); looked up from the
// same library, each null when missing, and never required.
#define VN_CUDA_HOST_ENTRY_POINTS(X)                                                                                \
    X(cuDeviceGetCount, (int*))                                                                         \
    X(cuDeviceGet, (CUdevice*, int))                                                                    \
    X(cuDeviceGetName, (char*, int, CUdevice))                                                          \
    X(cuDeviceTotalMem_v2, (std::size_t*, CUdevice))                                                    \
    X(cuCtxCreate_v2, (CUcontext*, unsigned, CUdevice))                                                 \
    X(cuCtxDestroy_v2, (CUcontext))                                                                     \
    X(cuStreamCreate, (CUstream*, unsigned))                                                            \
    X(cuStreamDestroy_v2, (CUstream))

struct CudaApi {
#define VN_CUDA_MEMBER(name, args) CUresult(*name) args = nullptr;
    VN_CUDA_ENTRY_POINTS(VN_CUDA_MEMBER)
    VN_CUDA_HOST_ENTRY_POINTS(VN_CUDA_MEMBER)
#undef VN_CUDA_MEMBER
    // Set only when every required entry point was found and cuInit(0)
    // succeeded.
    bool loaded = false;
    // Why it is not loaded: "LIBRARY cannot be loaded", "LIBRARY lacks NAME"
    // or the failure of cuInit(0); empty when loaded.
    std::string failure;
};

// A table loaded from the named library (a file name the dynamic loader
// resolves, or a path). When the library is missing, lacks a required entry
// point or cuInit(0) fails, every entry point is null, loaded is false and
// failure says why.
// The library stays loaded for the life of the process.
CudaApi load_cuda_api(const char* library);

// The process's table: loaded on first use from the platform's CUDA driver
// library name, thread-safe, never reloaded.
const CudaApi& cuda_api();

// The message of a failing call: "name failed (code, text)", or
// "name failed (code)" when the driver has no text for the code.
std::string cuda_failure(const CudaApi& api, const char* call, CUresult code);
