// Checks every backend shares.
#include "backends/backend.h"

#include "kernels/kernel_names.h"

const VNKernelInfo* launch_kernel_info(std::int32_t kernel_id, std::int32_t nbufs, std::string& error)
{
    const VNKernelInfo* info = vn_kernel_info(kernel_id);
    if (!info) {
        error = "no kernel with id " + std::to_string(kernel_id);
        return nullptr;
    }
    // A kernel reads its parameter block right after its buffers: one buffer
    // more or less would shift every argument after it.
    if (nbufs != info->buffers) {
        error = std::string(info->entry) + " takes " + std::to_string(info->buffers) + " buffers, not " +
                std::to_string(nbufs);
        return nullptr;
    }
    return info;
}
