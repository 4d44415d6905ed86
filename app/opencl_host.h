// velnor's side of OpenCL, as a compositing host has it: the devices of
// the machine, a context and an in-order queue on the device it offers the
// effect, and the frames of a GPU render as device buffers of B G R A
// floats converted from and to the run's worlds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/gpu_host.h"

namespace velnor {

struct OpenCLDeviceEntry {
    int platform = 0, device = 0; // indices as the runtime lists them
    std::string platformName, deviceName;
    std::string type; // "GPU", "CPU", "accelerator" or "other"
    std::uint64_t memory = 0; // global memory in bytes
    bool gpu = false;         // a GPU or an accelerator
};

// Every OpenCL device of the machine; empty with the reason in *why when
// there is no OpenCL runtime, no platform or no device.
std::vector<OpenCLDeviceEntry> opencl_devices(std::string* why);

// The device an OpenCL render uses: the first GPU or accelerator, else
// (unless gpuOnly) the first device of any kind; null when there is none.
const OpenCLDeviceEntry* pick_opencl_device(const std::vector<OpenCLDeviceEntry>& devices, bool gpuOnly);

class OpenCLHost : public GpuHost {
public:
    // A context and an in-order queue on the device; null with *why.
    static std::unique_ptr<OpenCLHost> open(const OpenCLDeviceEntry& entry, std::string* why);
    ~OpenCLHost() override;
    OpenCLHost(const OpenCLHost&) = delete;
    OpenCLHost& operator=(const OpenCLHost&) = delete;

    const OpenCLDeviceEntry& entry() const { return entry_; }
    std::string name() const override { return "OpenCL device " + entry_.deviceName; }
    PF_GPU_Framework framework() const override { return PF_GPU_Framework_OPENCL; }
    // Platform, device, context, queue.
    PF_GPUDeviceInfo device_info() const override;

    // Device buffers (cl_mem).
    void* upload(const PF_EffectWorld& world, PF_PixelFormat format) override;
    void* create(int width, int height) override;
    void download(void* buffer, PF_EffectWorld& world, PF_PixelFormat format) override;
    void release(void* buffer) override;

private:
    OpenCLHost() = default;
    // A device buffer initialised with pixels (grown to one pixel if empty).
    void* device_buffer(std::vector<float>& pixels);
    OpenCLDeviceEntry entry_;
    void* platform_ = nullptr;
    void* device_ = nullptr;
    void* context_ = nullptr;
    void* queue_ = nullptr;
};

} // namespace velnor
