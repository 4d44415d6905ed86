// The CUDA device and backend. The host side reaches them only through
// backends/gpu_device.h; tests and the benchmark use this header for the
// seams (the loaded table, the PTX text and its parameter-block size, the
// launch geometry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backends/backend.h"
#include "backends/cuda/cuda_api.h"
#include "backends/gpu_device.h"
#include "backends/gpu_pool.h"

class CudaDevice : public VNGpuDevice {
public:
    CudaDevice(const CudaApi& api, CUcontext context, CUstream stream);
    // Destroys the pool, then unloads the module with the host's context
    // current; the context and stream belong to the host.
    ~CudaDevice() override;

    int framework() override { return VN_GPU_CUDA; }
    // The backend makes the host's context current on the calling thread
    // until it is released, so a backend is created, used and released on
    // one thread.
    VNBackend* create_backend() override;
    void release_backend(VNBackend* backend) override;
    std::uint64_t pooled_bytes() override;
    void trim() override;

    const CudaApi& api;
    CUcontext context; // the host's; may be null (then the caller's current context is used)
    CUstream stream;   // the host's; every command of every backend of this device
    CUmodule module = nullptr;
    CUfunction functions[VN_KERNEL_COUNT] = {};
    std::int32_t max_threads[VN_KERNEL_COUNT] = {}; // threads per block, 128 when unknown
    std::unique_ptr<GpuBufferPool> pool;
};

class CudaBackend : public VNBackend {
public:
    CudaBackend(CudaDevice* device, bool pushed) : device(device), pushed(pushed) {}
    // Pops the device's context if the constructor's caller pushed it.
    ~CudaBackend() override;
    const char* name() override { return "CUDA"; }
    VNBuffer alloc(std::uint64_t bytes) override;
    void free(VNBuffer& buf) override;
    bool upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t dst_offset) override;
    bool download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t src_offset) override;
    bool copy(const VNBuffer& dst, std::uint64_t dst_offset, const VNBuffer& src, std::uint64_t src_offset,
              std::uint64_t bytes) override;
    bool launch(std::int32_t kernel_id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs, std::int32_t nbufs,
                const VNKP* kp) override;
    bool finish() override;

    CudaDevice* device; // not owned
    bool pushed;        // the device's context was pushed for this backend
};

// The block and grid of a launch of gw x gh items (both positive) for a
// kernel of at most max_threads threads per block: the block by the rule of
// every GPU launch (backends/gpu_launch.h), the grid covering the items.
struct CudaLaunchGeometry {
    unsigned block[2];
    unsigned grid[2];
};
CudaLaunchGeometry cuda_launch_geometry(std::int32_t max_threads, std::int32_t gw, std::int32_t gh);

// make_cuda_device with its seams: the entry-point table, the PTX text and
// the parameter-block size its entries were compiled with.
CudaDevice* make_cuda_device(const CudaApi& api, CUcontext context, CUstream stream, const char* ptx,
                             std::size_t ptx_size, std::size_t kp_size, std::string* message);
