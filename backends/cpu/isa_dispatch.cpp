// Instruction-set dispatch of the CPU kernels. Vectorised handlers are
// looked up here; until a kernel has one, launches use the plain table.
#include "backends/cpu/cpu_backend.h"

KernelHandler vector_handler(std::int32_t /*kernel_id*/) { return nullptr; }

#include "backends/cpu/block_fast_path.h"

// No vectorised block stage yet: the engine's kernel path does the work.
bool block_fast_path(VNBackend* /*backend*/, const BlockFastRequest& /*request*/) { return false; }
