// The GPU render path: the frames as device buffers on the device that
// PF_Cmd_GPU_DEVICE_SETUP made, a render on a backend borrowed from it,
// and, when that fails, the same render on the CPU from downloaded frames.
#pragma once

#include <cstdint>
#include <string>

#include "backends/backend.h"
#include "engine/engine.h"
#include "host/host_sdk.h"
#include "host/render_entry.h"

namespace vn::host {

class Checkouts;

// Whether pre-render may offer the host a GPU render of a frame of this
// size on a device of this framework: a framework this build makes devices
// for, and a frame whose device rows the kernels can index.
bool gpu_render_possible(PF_GPU_Framework framework, const PF_LRect& frame);

// Smart render, GPU path, after the common steps (the worlds are checked
// out; pixelFormat is the input world's).
PF_Err render_gpu(PF_InData* in, PF_SmartRenderExtra* extra, PreRenderData& pd, const Checkouts& co,
                  PF_PixelFormat pixelFormat);

// Renders gpuFrames (format 4, on gpu's device) again on the CPU: every
// frame is downloaded into host memory (a frame whose download fails is
// absent), rendered on a CPU backend of the worker pool with clampOutput
// off, and the output uploaded back. True when the output world was
// written; cpuLabel receives the CPU backend's label.
bool cpu_fallback(VNBackend* gpu, const RenderSettings& settings, const HostFrames& gpuFrames,
                  RenderResult* result, std::string* cpuLabel);

} // namespace vn::host
