// The host side of the effect interface: the records, callbacks and suites
// that the plug-in uses, the parameter store it fills at setup, and the
// smart-render sequence (pre-render, render, delete) for one frame.
//
// Times: a clip at num/den frames per second runs on a time scale of num
// with a step of den per frame, so frame i is at time i x den; a still has
// a step of 0. Layer 0 is the input; the effect's first layer parameter is
// given the mask clip, if any.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/layer.h"
#include "app/cuda_host.h"
#include "app/opencl_host.h"
#include "app/plugin_library.h"
#include "app/thread_pool.h"
#include "host/host_sdk.h"

namespace velnor {

// A parameter as the host holds it.
struct HostParam {
    int index = 0;
    PF_ParamDef def = {};
    std::string group; // the enclosing groups, "Blend with Original/Color Matching"
    std::string choices;
    // Points are kept as percentages of the layer size until a layer is
    // bound (their defaults always are); a point given in pixels is not.
    bool pointPercent = false;
    double pointX = 0.0, pointY = 0.0;
    bool edited = false;

    std::string name() const { return def.name; }
    std::string path() const { return group.empty() ? name() : group + "/" + name(); }
    bool has_value() const;
    bool disabled() const { return (def.ui_flags & PF_PUI_DISABLED) != 0; }
    std::vector<std::string> choice_list() const;
};

class EffectHost {
public:
    EffectHost(PluginLibrary& plugin, int threads);
    ~EffectHost();
    EffectHost(const EffectHost&) = delete;
    EffectHost& operator=(const EffectHost&) = delete;

    // PF_Cmd_GLOBAL_SETUP, PF_Cmd_PARAMS_SETUP and PF_Cmd_UPDATE_PARAMS_UI.
    // Warnings (flags that differ from the registration data) are returned.
    std::vector<std::string> setup();
    const PF_OutData& global() const { return global_; }
    std::string about_text();

    std::vector<HostParam>& params() { return params_; }
    const std::vector<HostParam>& params() const { return params_; }
    // A parameter's value changed: PF_Cmd_USER_CHANGED_PARAM when it is
    // supervised, then PF_Cmd_UPDATE_PARAMS_UI if the effect asks for it.
    void param_changed(int index);
    // The index of the effect's layer parameter that takes the mask, or -1.
    int mask_param() const;

    // The layers and depth of the renders that follow; point percentages
    // become layer pixels.
    void bind(Layer* input, Layer* mask, PF_PixelFormat format);
    // The number a user reads for frame index of the bound input: the
    // file's number in a sequence, the 0-based position in a movie; a
    // still (or no input yet) keeps the index.
    int frame_number(int index) const;
    std::int32_t time_step() const { return timeStep_; }
    std::uint32_t time_scale() const { return timeScale_; }

    // Where the renders that follow run: "cpu", "cuda" (the first CUDA
    // device), "opencl" (the first OpenCL GPU or accelerator, else the first
    // OpenCL device) or "auto" (the first CUDA device, else the first OpenCL
    // GPU or accelerator, that the effect can set up; else the CPU). A device
    // is offered to the effect through PF_Cmd_GPU_DEVICE_SETUP. Returns what
    // was chosen ("CUDA device NAME", "OpenCL device NAME" or "the CPU");
    // *note receives the devices auto passed over because the effect (or
    // velnor) could not set them up. Throws AppError when "cuda" or "opencl" cannot be had.
    std::string use_renderer(const std::string& renderer, std::string* note);
    // What the renders ran on so far, for the closing line.
    std::string renderer_summary() const;

    // Renders frame index of the input; throws AppError. With a device set
    // up, a frame the effect offers to render on it is rendered on the GPU
    // path with device worlds; any other on the CPU path.
    std::shared_ptr<HostWorld> render(int index);

    PF_PixelFormat format() const { return format_; }
    ThreadPool& pool() { return pool_; }

    // Implementation of the callbacks (public for the C-style trampolines).
    struct Checkout {
        Layer* layer = nullptr;
        int frame = 0;
        bool nonEmpty = false;
    };
    // A world of a GPU render: device memory of B G R A floats.
    struct GpuWorld {
        PF_EffectWorld world = {};
        void* buffer = nullptr; // the cl_mem
    };
    struct RenderCall {
        int index = 0;
        std::vector<std::pair<std::int32_t, Checkout>> layers;
        std::vector<std::pair<std::int32_t, std::shared_ptr<const HostWorld>>> held;
        std::deque<PF_EffectWorld> worlds; // what the effect was handed, one per checkout
        std::shared_ptr<HostWorld> output;
        bool inputGiven = false;          // the effect was handed the input's pixels
        bool gpu = false;                 // the GPU path: the effect gets gpuWorlds
        std::deque<GpuWorld> gpuWorlds;   // the output's is gpuOutput
        GpuWorld* gpuOutput = nullptr;
    };
    struct Context {
        EffectHost* host;
        RenderCall* call;
    };

    PF_Err add_param(std::int32_t index, const PF_ParamDef* def);
    PF_Err checkout_param(std::int32_t index, PF_ParamDef* def) const;
    PF_Err update_param_ui(std::int32_t index, const PF_ParamDef* def);
    PF_Err current_state(std::int32_t index, const PF_Time* start, const PF_Time* duration, PF_State* state);
    PF_Err checkout_layer(RenderCall& call, std::int32_t index, std::int32_t id, std::int32_t time,
                          std::int32_t timeStep, std::uint32_t timeScale, PF_CheckoutResult* result);
    PF_Err checkout_pixels(RenderCall& call, std::int32_t id, PF_EffectWorld** world);
    PF_Err checkout_output(RenderCall& call, PF_EffectWorld** world);
    PF_Err checkin_pixels(RenderCall& call, std::int32_t id);
    PF_Err gpu_device_info(std::uint32_t index, PF_GPUDeviceInfo* info) const;
    PF_Err gpu_world_data(RenderCall& call, const PF_EffectWorld* world, void** address) const;
    // A host failure inside a callback, reported after the command returns.
    void note_failure(const std::string& message);

private:
    PF_Err command(PF_Cmd cmd, Context* ctx, std::int32_t time, PF_OutData* out, void* extra);
    PF_InData in_data(Context* ctx, std::int32_t time);
    Layer* layer_of(std::int32_t index) const;
    int frame_at(const Layer& layer, std::int64_t time) const;
    [[noreturn]] void fail(const char* stage, int index, PF_Err err);
    GpuWorld& gpu_world(RenderCall& call, int width, int height, void* buffer);
    void release_gpu_worlds(RenderCall& call);
    // Offers the device to the effect (PF_Cmd_GPU_DEVICE_SETUP) and keeps it
    // when the effect set it up; else drops it and says why in *why.
    bool offer_device(std::unique_ptr<GpuHost> device, std::string* why);

    PluginLibrary& plugin_;
    ThreadPool pool_;
    PF_OutData global_ = {};
    std::vector<HostParam> params_;
    std::vector<std::string> groupStack_;
    bool inSetup_ = false;
    Layer* input_ = nullptr;
    Layer* mask_ = nullptr;
    PF_PixelFormat format_ = PF_PixelFormat_ARGB32;
    std::int32_t timeStep_ = 0;
    std::uint32_t timeScale_ = 24;
    std::string failure_;
    std::unique_ptr<GpuHost> gpu_; // the device offered to the effect
    void* gpuData_ = nullptr; // the effect's handle of the device it set up
    int gpuFrames_ = 0, cpuFrames_ = 0;
};

// The name of a host error code.
std::string error_name(PF_Err err);

// Where the effect writes its log (the first of TMPDIR, TEMP, TMP, else /tmp).
std::string effect_log_path();

} // namespace velnor
