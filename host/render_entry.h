// The render entry: the host's smart-render protocol turned into engine calls.
// Pre-render reads the parameters and checks out the frames a render needs;
// smart render checks out their pixels, runs the engine, keeps the noise
// measurement and logs the render.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "host/host_sdk.h"
#include "host/noise_cache.h"

namespace vn::host {

// Checkout ids of one render.
enum : std::int32_t {
    kCheckoutInput = 0,       // the input layer at the current time
    kCheckoutNeighbour = 1,   // 1 to 4: the input at -1, +1, -2, +2 frames
    kCheckoutSourceFrame = 5, // the input at the "Source Frame"
    kCheckoutMask = 6,        // the "Mask Layer" at the current time
};

// What a pre-render hands the host and the render gets back.
struct PreRenderData {
    RenderSettings settings;
    std::int32_t neighbourIdCount = 0;
    std::int32_t neighbourIds[4] = {};
    bool sourceCheckedOut = false;
    bool useSourceFrame = false;
    bool sourceIsCurrent = false;
    bool maskPresent = false;
    bool cpuOnly = false;
    bool cacheEnabled = false;
    std::int32_t frameDuration = 0;
    bool keyValid = false;
    NoiseCacheKey key = {};
    SharedNoiseSample sample;
};

PF_Err pre_render(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra);

// gpu: the command was PF_Cmd_SMART_RENDER_GPU.
PF_Err smart_render(PF_InData* in_data, PF_SmartRenderExtra* extra, bool gpu);

// The host error for a failed engine render, from the engine's message
// (which goes to the log): PF_Err_OUT_OF_MEMORY when memory ran out,
// PF_Err_BAD_CALLBACK_PARAM for a frame too large for the kernels (a frame
// the plug-in cannot take, like an unknown pixel format), and
// PF_Err_INTERNAL_STRUCT_DAMAGED for the rest (band planning, a launch, a
// transfer, a frame the engine cannot use).
PF_Err engine_error_code(const std::string& message);

// Whether a world of positive size has rows of at least its width in pixels
// of the frame format (4 bytes a pixel for format 1, 8 for 2, 16 for 3 and
// 4). A world with shorter rows would have the engine read or write past
// each row into the next and past the last: it counts as absent.
bool world_rows_hold_pixels(const PF_EffectWorld& world, std::int32_t format);
// A world as a frame of the format: its row bytes, size and origin, without
// its pixels, which the caller points at; absent (VN_FRAME_NONE) when there
// is no world or its rows do not hold its pixels.
HostFrame world_frame(const PF_EffectWorld* world, std::int32_t format);

// A ParallelFor over the host's iteration suite (context: the
// PF_Iterate8Suite1, or null). Without the suite or for fewer than two tasks
// the tasks run in order on this thread; when the host fails the call, or
// leaves indices out, those that never ran follow in order on this thread.
// No task runs twice.
void host_parallel_for(void* context, std::int32_t count, VNTask task, void* task_ctx);

} // namespace vn::host
