/*
 * The kernel body: helpers and kernels, written once in a small common subset
 * of C and compiled for the CPU, OpenCL, CUDA and Metal. A backend prelude
 * (qualifiers, storage class, the five math functions) and vn_types.h come
 * first.
 *
 * Every formula is evaluated exactly as written, left to right with the
 * grouping shown, each operation rounded on its own: the backends and the
 * vectorised CPU code must agree to the bit. No doubles, no transcendental
 * functions, every literal float-suffixed.
 *
 * The body is one part per kernel family, in the order below: a part may use
 * what the parts above it define. The C++ compiler follows the includes;
 * gen_kernels replaces each include line by the part it names, so that every
 * GPU program text is one piece with the parts in this order.
 */

#include "kernels/body_helpers.h"
#include "kernels/body_frame_io.h"
#include "kernels/body_pyramid.h"
#include "kernels/body_blocks.h"
#include "kernels/body_sampling.h"
#include "kernels/body_temporal.h"
#include "kernels/body_finishing.h"
