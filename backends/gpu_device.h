// A GPU device the host hands the plug-in: made once at the host's device
// setup, it keeps what every render on that device shares (the built
// kernels, the pool of device buffers) and lends each GPU render a backend.
// The host side sees only this face and the factories below.
#pragma once

#include <cstdint>
#include <string>

#include "backends/backend.h"

// The host's framework numbers.
enum : int {
    VN_GPU_OPENCL = 1,
    VN_GPU_CUDA = 3,
};

class VNGpuDevice {
public:
    virtual ~VNGpuDevice() = default;
    // VN_GPU_OPENCL or VN_GPU_CUDA.
    virtual int framework() = 0;
    // A backend for one render on this device; each counts as a user of the
    // device's buffer pool until release_backend.
    virtual VNBackend* create_backend() = 0;
    // Deletes the backend (null is allowed) and drops its use of the pool.
    virtual void release_backend(VNBackend* backend) = 0;
    // Bytes of device memory the pool keeps for reuse.
    virtual std::uint64_t pooled_bytes() { return 0; }
    // Releases every pooled buffer now.
    virtual void trim() {}

    // What the host log prints after device setup.
    std::string description;
};

// An OpenCL device on the host's context, device id and command queue
// (cl_context, cl_device_id, cl_command_queue; the host keeps them), with the
// kernels built on it; null with the reason in *message (when given) when
// the runtime, the device or the build fails.
VNGpuDevice* make_opencl_device(void* context, void* device, void* queue, std::string* message);

// A CUDA device on the host's context and stream (CUcontext, CUstream; the
// host keeps them), with the kernels loaded from the carried PTX; null with
// the reason in *message (when given) when the driver, the build's kernels
// or the module load fails.
VNGpuDevice* make_cuda_device(void* context, void* stream, std::string* message);

// Metal devices exist only on macOS: on this platform the factory makes
// none and says so in *message (when given).
VNGpuDevice* make_metal_device(void* device, void* queue, std::string* message);
