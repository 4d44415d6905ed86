// Instruction-set dispatch of the CPU kernels. Vectorised handlers are
// looked up here; until a kernel has one, launches use the plain table.
#include "backends/cpu/cpu_backend.h"

KernelHandler vector_handler(std::int32_t /*kernel_id*/) { return nullptr; }
