// The OpenCL entry points, looked up at run time: the runtime is not linked,
// so a host without OpenCL still loads the plug-in. Only the declarations of
// the OpenCL headers are used (types, constants, the entry points' types).
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <string>

// Every entry point of the table, once. The plug-in calls the first twenty;
// the queue query serves device setup's check of the host's queue, and the
// last three serve programs that act as a host themselves (the command-line
// host, the tests, the benchmark), so that a process has one table.
#define VN_OPENCL_ENTRY_POINTS(X)                                                                                   \
    X(clCreateProgramWithSource)                                                                                    \
    X(clBuildProgram)                                                                                               \
    X(clGetProgramBuildInfo)                                                                                        \
    X(clCreateKernel)                                                                                               \
    X(clReleaseKernel)                                                                                              \
    X(clReleaseProgram)                                                                                             \
    X(clCreateBuffer)                                                                                               \
    X(clReleaseMemObject)                                                                                           \
    X(clSetKernelArg)                                                                                               \
    X(clEnqueueNDRangeKernel)                                                                                       \
    X(clEnqueueReadBuffer)                                                                                          \
    X(clEnqueueWriteBuffer)                                                                                         \
    X(clEnqueueCopyBuffer)                                                                                          \
    X(clFinish)                                                                                                     \
    X(clGetKernelWorkGroupInfo)                                                                                     \
    X(clGetDeviceInfo)                                                                                              \
    X(clGetPlatformIDs)                                                                                             \
    X(clGetDeviceIDs)                                                                                               \
    X(clCreateContext)                                                                                              \
    X(clCreateCommandQueue)                                                                                         \
    X(clGetCommandQueueInfo)                                                                                        \
    X(clGetPlatformInfo)                                                                                            \
    X(clReleaseCommandQueue)                                                                                        \
    X(clReleaseContext)

struct OpenCLApi {
#define VN_OPENCL_MEMBER(name) decltype(&::name) name = nullptr;
    VN_OPENCL_ENTRY_POINTS(VN_OPENCL_MEMBER)
#undef VN_OPENCL_MEMBER
    // Set only when the library loaded and every entry point was found.
    bool loaded = false;
};

// A table loaded from the named library (a file name the dynamic loader
// resolves, or a path). When the library is missing or lacks an entry
// point, every entry point is null and loaded is false. The library stays
// loaded for the life of the process.
OpenCLApi load_opencl_api(const char* library);

// The process's table: loaded on first use from the platform's OpenCL
// library name, thread-safe, never reloaded.
const OpenCLApi& opencl_api();

// The message of a failing call: "name failed (code)".
std::string opencl_failure(const char* call, cl_int code);
