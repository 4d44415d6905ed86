// The kernel helpers for the engine's host-side loops (row conversion,
// composition of host-memory output), compiled with the CPU prelude so that
// the host side computes exactly what the kernels compute.
#pragma once

#include "kernels/vn_types.h"
#include "kernels/prelude_cpu.h"
#include "kernels/vn_body.h"
