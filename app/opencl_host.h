// velnor's side of OpenCL, as a compositing host has it: the devices of
// the machine, a context and an in-order queue on the device it offers the
// effect, and the frames of a GPU render as device buffers of B G R A
// floats converted from and to the run's worlds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_sdk.h"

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

class OpenCLHost {
public:
    // A context and an in-order queue on the device; null with *why.
    static std::unique_ptr<OpenCLHost> open(const OpenCLDeviceEntry& entry, std::string* why);
    ~OpenCLHost();
    OpenCLHost(const OpenCLHost&) = delete;
    OpenCLHost& operator=(const OpenCLHost&) = delete;

    const OpenCLDeviceEntry& entry() const { return entry_; }
    // What the GPU device suite reports: platform, device, context, queue.
    PF_GPUDeviceInfo device_info() const;

    // A device buffer (a cl_mem) of a GPU world of the host world's size,
    // rows of width x 16 bytes, holding its pixels (format: the run's) as
    // B G R A floats; throws AppError.
    void* upload(const PF_EffectWorld& world, PF_PixelFormat format);
    // A zeroed device buffer for a GPU world of width x height.
    void* create(int width, int height);
    // The device buffer of a GPU world read back into a host world of the
    // same size in the run's format; throws AppError.
    void download(void* buffer, PF_EffectWorld& world, PF_PixelFormat format);
    void release(void* buffer);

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
