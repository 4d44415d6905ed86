// The plain CPU kernels: the kernel body compiled with the CPU prelude and
// the handler table generated from the kernel list.
#include "backends/cpu/cpu_backend.h"
#include "kernels/vn_types.h"
#include "kernels/prelude_cpu.h"
#include "kernels/vn_body.h"

#include "vn_cpu_handlers.inc"

KernelHandler plain_handler(std::int32_t kernel_id)
{
    if (kernel_id < 0 || kernel_id >= VN_KERNEL_COUNT) return nullptr;
    return kPlainHandlers[kernel_id];
}
