// What velnor needs of a GPU it offers the effect, whatever its framework:
// the device as the GPU device suite reports it, and the frames of a GPU
// render as device memory of B G R A floats converted from and to the run's
// worlds.
#pragma once

#include <string>
#include <vector>

#include "host/host_sdk.h"

namespace velnor {

class GpuHost {
public:
    virtual ~GpuHost() = default;

    // "OpenCL device NAME", "CUDA device NAME": what the closing line says.
    virtual std::string name() const = 0;
    virtual PF_GPU_Framework framework() const = 0;
    // What the GPU device suite reports for the device.
    virtual PF_GPUDeviceInfo device_info() const = 0;

    // The device memory of a GPU world of the host world's size, rows of
    // width x 16 bytes, holding its pixels (format: the run's) as B G R A
    // floats; throws AppError.
    virtual void* upload(const PF_EffectWorld& world, PF_PixelFormat format) = 0;
    // Zeroed device memory for a GPU world of width x height; throws AppError.
    virtual void* create(int width, int height) = 0;
    // The device memory of a GPU world read back into a host world of the
    // same size in the run's format; throws AppError.
    virtual void download(void* buffer, PF_EffectWorld& world, PF_PixelFormat format) = 0;
    virtual void release(void* buffer) = 0;
};

// A host world's pixels as the B G R A floats of a GPU world, converted with
// the scales the effect uses for host frames.
std::vector<float> world_to_bgra(const PF_EffectWorld& world, PF_PixelFormat format);
// B G R A floats of a GPU world of the world's size written into the host
// world, rounded as the effect rounds its host output.
void bgra_to_world(const float* bgra, PF_EffectWorld& world, PF_PixelFormat format);

} // namespace velnor
