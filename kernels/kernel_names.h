// Kernel-id tables generated from the kernel list.
#pragma once

#include <cstdint>

// What a backend needs to find and call the entry point of a kernel id.
struct VNKernelInfo {
    const char* entry;      // "vnk_" + body name: the OpenCL kernel, the CUDA function
    std::int32_t buffers;   // buffer arguments before the parameter block
    std::uint32_t written;  // bit i set: buffer i is written (W or RW in the list)
};

// The kernel of id; null outside the list.
const VNKernelInfo* vn_kernel_info(int id);
// "vnk_" + body name of kernel id; "vnk_unknown" outside the list.
const char* vn_kernel_entry_name(int id);
// Whether the kernel list has a body for this id.
bool vn_kernel_available(int id);

// The embedded program texts (prelude + header + body + entry points).
#include <cstddef>
extern const char vn_opencl_program[];
extern const std::size_t vn_opencl_program_size;
extern const char vn_metal_program[];
extern const std::size_t vn_metal_program_size;
// PTX of the CUDA build (empty when the build had no CUDA compiler) and the
// size of the parameter block its entries were compiled with (0 then).
extern const char vn_ptx_program[];
extern const std::size_t vn_ptx_program_size;
extern const std::size_t vn_ptx_kp_size;
