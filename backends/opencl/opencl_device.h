// The OpenCL device and backend. The host side reaches them only through
// backends/gpu_device.h; tests and the benchmark use this header for the
// seams (the loaded table, the program text, the launch geometry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "backends/backend.h"
#include "backends/gpu_device.h"
#include "backends/gpu_pool.h"
#include "backends/opencl/opencl_api.h"

class OpenCLDevice : public VNGpuDevice {
public:
    OpenCLDevice(const OpenCLApi& api, cl_context context, cl_device_id device, cl_command_queue queue);
    // Destroys the pool, then the kernels and the program; the context,
    // device and queue belong to the host.
    ~OpenCLDevice() override;

    int framework() override { return VN_GPU_OPENCL; }
    VNBackend* create_backend() override;
    void release_backend(VNBackend* backend) override;
    std::uint64_t pooled_bytes() override;
    void trim() override;

    const OpenCLApi& api;
    cl_context context;
    cl_device_id device;
    cl_command_queue queue; // every command of every backend of this device
    cl_program program = nullptr;
    cl_kernel kernels[VN_KERNEL_COUNT] = {};
    std::uint64_t max_group[VN_KERNEL_COUNT] = {}; // CL_KERNEL_WORK_GROUP_SIZE, 64 when unknown
    // Kernel arguments are state of the shared cl_kernel: setting them and
    // enqueueing the launch happen under this lock, so each launch carries
    // its own.
    std::mutex launch_mutex;
    std::unique_ptr<GpuBufferPool> pool;
};

class OpenCLBackend : public VNBackend {
public:
    explicit OpenCLBackend(OpenCLDevice* device) : device(device) {}
    const char* name() override { return "OpenCL"; }
    VNBuffer alloc(std::uint64_t bytes) override;
    void free(VNBuffer& buf) override;
    bool upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t dst_offset) override;
    bool download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t src_offset) override;
    bool copy(const VNBuffer& dst, std::uint64_t dst_offset, const VNBuffer& src, std::uint64_t src_offset,
              std::uint64_t bytes) override;
    bool launch(std::int32_t kernel_id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs, std::int32_t nbufs,
                const VNKP* kp) override;
    bool finish() override;

    OpenCLDevice* device; // not owned
};

// The work-group and global sizes of a launch of gw x gh items (both
// positive) for a kernel whose work-group limit is max_group: 64 x 1 for a
// single row, else 16 x 16, halving the rows (then the columns) while the
// group exceeds the limit; the global size rounds each side up to a
// multiple of the group.
struct OpenCLLaunchGeometry {
    std::size_t local[2];
    std::size_t global[2];
};
OpenCLLaunchGeometry opencl_launch_geometry(std::uint64_t max_group, std::int32_t gw, std::int32_t gh);

// What setup reads about the host's device and queue.
struct OpenCLDeviceTraits {
    cl_device_fp_config singleFp = 0;            // CL_DEVICE_SINGLE_FP_CONFIG
    cl_command_queue_properties queueProps = 0; // CL_QUEUE_PROPERTIES of the host's queue
};
// Empty when the device and queue can give the CPU's results; otherwise the
// reason setup refuses them.
std::string opencl_device_refusal(const OpenCLDeviceTraits& traits);

// make_opencl_device with its seams: the entry-point table and the program
// text to build.
OpenCLDevice* make_opencl_device(const OpenCLApi& api, cl_context context, cl_device_id device,
                                 cl_command_queue queue, const char* program, std::size_t program_size,
                                 std::string* message);
