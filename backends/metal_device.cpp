// The Metal device factory of a platform without Metal.
#include "backends/gpu_device.h"

VNGpuDevice* make_metal_device(void*, void*, std::string* message)
{
    if (message) *message = "Metal is only available on macOS";
    return nullptr;
}
