// velnor's side of CUDA, as a compositing host has it: the CUDA devices of
// the machine, a context and a stream on the device it offers the effect,
// and the frames of a GPU render as device memory of B G R A floats
// converted from and to the run's worlds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/gpu_host.h"

namespace velnor {

struct CudaDeviceEntry {
    int ordinal = 0; // as the driver counts its devices
    std::string name;
    std::uint64_t memory = 0; // total memory in bytes
};

// Every CUDA device of the machine; empty with the reason in *why when
// there is no usable driver or no device.
std::vector<CudaDeviceEntry> cuda_devices(std::string* why);

class CudaHost : public GpuHost {
public:
    // A context and a stream on the device; null with *why.
    static std::unique_ptr<CudaHost> open(const CudaDeviceEntry& entry, std::string* why);
    ~CudaHost() override;
    CudaHost(const CudaHost&) = delete;
    CudaHost& operator=(const CudaHost&) = delete;

    const CudaDeviceEntry& entry() const { return entry_; }
    std::string name() const override { return "CUDA device " + entry_.name; }
    PF_GPU_Framework framework() const override { return PF_GPU_Framework_CUDA; }
    // The context and the stream.
    PF_GPUDeviceInfo device_info() const override;

    // Device memory (a CUdeviceptr as a pointer).
    void* upload(const PF_EffectWorld& world, PF_PixelFormat format) override;
    void* create(int width, int height) override;
    void download(void* buffer, PF_EffectWorld& world, PF_PixelFormat format) override;
    void release(void* buffer) override;

private:
    CudaHost() = default;
    // Device memory initialised with pixels (grown to one pixel if empty).
    void* device_memory(std::vector<float>& pixels);
    CudaDeviceEntry entry_;
    void* context_ = nullptr;
    void* stream_ = nullptr;
};

} // namespace velnor
