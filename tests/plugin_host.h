// A small compositing host for tests: loads the built plug-in with dlopen,
// registers it, adds its parameters and sends it commands, with its own
// implementations of the callbacks and suites. It keeps a record of every
// call the plug-in makes, so that tests can check what was asked for.
//
// One Host is active at a time (the suite functions carry no context, so
// they reach the host through a process-wide pointer). Several renders may
// run on different threads at once: each render has its own RenderCall, which
// the plug-in sees as its effect_ref.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "backends/cuda/cuda_api.h"
#include "host/host_sdk.h"
#include "host/param_table.h"

namespace testhost {

// The loaded plug-in. The shared instance is loaded once per test process;
// fresh() loads a private copy of the file, which gets its own instance of
// every process-wide object of the plug-in (render counter, noise cache and
// its switch), as a newly started host process would.
struct Plugin {
    void* library = nullptr;
    PF_EffectMainPtr effectMain = nullptr;
    PF_PluginDataEntryFunction2Ptr dataEntry = nullptr;
    std::string path;

    explicit Plugin(const std::string& file) : path(file)
    {
        library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        effectMain = reinterpret_cast<PF_EffectMainPtr>(dlsym(library, "EffectMain"));
        dataEntry = reinterpret_cast<PF_PluginDataEntryFunction2Ptr>(dlsym(library, "PluginDataEntryFunction2"));
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    static Plugin& get()
    {
        static Plugin plugin(VN_PLUGIN_PATH);
        return plugin;
    }

    // Never unloaded: a test may still hold records that point into it.
    static Plugin& fresh()
    {
        static std::atomic<int> n{0};
        char dir[] = "/tmp/vn_plugin_copy_XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        const std::string copy = std::string(dir) + "/libvelnor_" + std::to_string(n++) + ".so";
        std::ifstream src(VN_PLUGIN_PATH, std::ios::binary);
        std::ofstream dst(copy, std::ios::binary);
        dst << src.rdbuf();
        dst.close();
        static std::vector<std::unique_ptr<Plugin>> loaded;
        static std::mutex loadedMutex;
        std::lock_guard<std::mutex> lock(loadedMutex);
        loaded.push_back(std::make_unique<Plugin>(copy));
        // The mapping outlives the file.
        std::remove(copy.c_str());
        rmdir(dir);
        return *loaded.back();
    }
};

// Deterministic pixel content of a layer frame.
inline std::uint32_t mix32(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return (std::uint32_t)x;
}

inline int pixel_bytes(PF_PixelFormat f)
{
    return f == PF_PixelFormat_ARGB32 ? 4 : f == PF_PixelFormat_ARGB64 ? 8 : 16;
}

// A smooth picture with grain, so that the engine finds flat areas to
// measure; values stay inside the format's range.
inline void fill_frame(PF_PixelFormat f, int w, int h, int rowBytes, std::uint64_t seed, std::uint8_t* data)
{
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = data + (std::size_t)y * rowBytes;
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                const double base = c == 0 ? 1.0 : 0.2 + 0.5 * (double)(x + y * (c + 1)) / (double)(w + 3 * h);
                const std::uint32_t r = mix32(seed * 1000003u + (std::uint64_t)(y * w + x) * 4 + c);
                const double grain = c == 0 ? 0.0 : ((double)(r & 1023) / 1023.0 - 0.5) * 0.08;
                const double v = base + grain;
                const std::size_t i = (std::size_t)x * 4 + c;
                // Rows of an odd number of bytes (worlds shaped by a test)
                // leave the wider channels unaligned: copied, not stored.
                if (f == PF_PixelFormat_ARGB32) {
                    row[i] = (std::uint8_t)(v * 255.0 + 0.5);
                } else if (f == PF_PixelFormat_ARGB64) {
                    const std::uint16_t u = (std::uint16_t)(v * 32768.0 + 0.5);
                    std::memcpy(row + i * 2, &u, sizeof u);
                } else {
                    const float u = (float)v;
                    std::memcpy(row + i * 4, &u, sizeof u);
                }
            }
        }
    }
}

// The footage of a layer: frames firstFrame..lastFrame, all of one size.
struct Layer {
    int width = 64, height = 48;
    int firstFrame = 0, lastFrame = 1000;
    std::uint64_t seed = 1;
    int version = 0; // a new version is new footage: new pixels, new state
    bool present = true;
};

struct LayerCheckout {
    std::int32_t index, id, time, step;
    std::uint32_t scale;
    PF_RenderRequest request;
    bool nonEmpty;
};

struct StateQuery {
    std::int32_t index;
    PF_Time start, duration;
};

class Host;

// Sets the thread's MXCSR for its lifetime (nothing when mxcsr is 0) and
// puts the previous value back.
struct ThreadMxcsr {
    unsigned saved = 0;
    bool set = false;
    explicit ThreadMxcsr(unsigned mxcsr)
    {
        if (!mxcsr) return;
        saved = _mm_getcsr();
        _mm_setcsr(mxcsr);
        set = true;
    }
    ~ThreadMxcsr()
    {
        if (set) _mm_setcsr(saved);
    }
    ThreadMxcsr(const ThreadMxcsr&) = delete;
    ThreadMxcsr& operator=(const ThreadMxcsr&) = delete;
};

// The OpenCL device this host offers its effect: a context and an in-order
// queue on the first OpenCL device (PoCL here), made once per test process.
struct GpuHostDevice {
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    std::string message;

    bool ok() const { return queue != nullptr; }
    static GpuHostDevice& get()
    {
        static GpuHostDevice d = make();
        return d;
    }

private:
    static GpuHostDevice make()
    {
        GpuHostDevice d;
        cl_uint n = 0;
        if (clGetPlatformIDs(1, &d.platform, &n) != CL_SUCCESS || n == 0) {
            d.message = "no OpenCL platform";
            return d;
        }
        if (clGetDeviceIDs(d.platform, CL_DEVICE_TYPE_ALL, 1, &d.device, nullptr) != CL_SUCCESS) {
            d.message = "no OpenCL device";
            return d;
        }
        cl_int err = 0;
        d.context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &err);
        if (err == CL_SUCCESS) d.queue = clCreateCommandQueue(d.context, d.device, 0, &err);
        if (err != CL_SUCCESS) d.message = "no OpenCL context or queue (" + std::to_string(err) + ")";
        return d;
    }
};

// The CUDA device this host offers its effect: a context and a stream of
// the CUDA driver (the tests' substitute driver, found first on the library
// search path), made once per test process. The context is current on no
// thread of the host; the host makes it current around its own calls.
struct CudaHostDevice {
    const CudaApi* api = nullptr;
    CUcontext context = nullptr;
    CUstream stream = nullptr;
    std::string message;

    bool ok() const { return stream != nullptr; }
    static CudaHostDevice& get()
    {
        static CudaHostDevice d = make();
        return d;
    }

    // The context current on the calling thread while the object lives.
    struct Current {
        explicit Current(const CudaHostDevice& d) : d(d) { d.api->cuCtxPushCurrent_v2(d.context); }
        ~Current()
        {
            CUcontext c = nullptr;
            d.api->cuCtxPopCurrent_v2(&c);
        }
        const CudaHostDevice& d;
    };
    // Device memory holding bytes (0 on failure).
    CUdeviceptr upload(const std::vector<std::uint8_t>& bytes) const
    {
        Current cur(*this);
        CUdeviceptr p = 0;
        if (api->cuMemAlloc_v2(&p, bytes.size()) != CUDA_SUCCESS) return 0;
        if (api->cuMemcpyHtoDAsync_v2(p, bytes.data(), bytes.size(), stream) != CUDA_SUCCESS ||
            api->cuStreamSynchronize(stream) != CUDA_SUCCESS) {
            api->cuMemFree_v2(p);
            return 0;
        }
        return p;
    }
    bool download(CUdeviceptr p, std::vector<std::uint8_t>& bytes) const
    {
        Current cur(*this);
        return api->cuMemcpyDtoHAsync_v2(bytes.data(), p, bytes.size(), stream) == CUDA_SUCCESS &&
               api->cuStreamSynchronize(stream) == CUDA_SUCCESS;
    }
    void free(CUdeviceptr p) const
    {
        Current cur(*this);
        api->cuStreamSynchronize(stream);
        api->cuMemFree_v2(p);
    }

private:
    static CudaHostDevice make()
    {
        CudaHostDevice d;
        d.api = &cuda_api();
        if (!d.api->loaded || !d.api->cuCtxCreate_v2 || !d.api->cuStreamCreate) {
            d.message = "no CUDA driver (is the substitute first on LD_LIBRARY_PATH?)";
            return d;
        }
        CUcontext c = nullptr;
        if (d.api->cuCtxCreate_v2(&c, 0, 0) != CUDA_SUCCESS) {
            d.message = "cuCtxCreate failed";
            return d;
        }
        d.context = c;
        if (d.api->cuStreamCreate(&d.stream, 0) != CUDA_SUCCESS) d.message = "cuStreamCreate failed";
        d.api->cuCtxPopCurrent_v2(&c); // a new context is current on its creator
        return d;
    }
};

// One world handed to the plug-in, with its pixels. A GPU world's pixels
// live in gpu (OpenCL) or cuda (CUDA), a device buffer of its rows in
// B G R A order; pixels holds them in A R G B order, as a float world of the
// CPU path would.
struct World {
    PF_EffectWorld world = {};
    std::vector<std::uint8_t> pixels;
    int pixelBytes = 4;
    cl_mem gpu = nullptr;
    CUdeviceptr cuda = 0;

    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World()
    {
        if (gpu) clReleaseMemObject(gpu);
        if (cuda) CudaHostDevice::get().free(cuda);
    }
    bool on_device() const { return gpu || cuda; }
    // The address GetGPUWorldData gives for this world.
    void* device_address() const { return cuda ? reinterpret_cast<void*>((std::uintptr_t)cuda) : (void*)gpu; }

    // pixels with the four floats of every pixel reversed (A R G B and
    // B G R A are each other's reverse); padding as it is.
    std::vector<std::uint8_t> reversed() const
    {
        std::vector<std::uint8_t> r = pixels;
        const int perRow = std::min(world.width, std::max(world.rowbytes, 0) / 16); // short rows: what fits
        for (int y = 0; y < world.height; ++y) {
            std::uint8_t* p = r.data() + (std::size_t)y * world.rowbytes;
            for (int x = 0; x < perRow; ++x, p += 16) {
                float v[4]; // copied: odd row bytes leave the floats unaligned
                std::memcpy(v, p, sizeof v);
                std::reverse(v, v + 4);
                std::memcpy(p, v, sizeof v);
            }
        }
        return r;
    }
    // Puts the pixels on the device of the framework; bytes: the device
    // buffer's size (negative: the rows' size).
    bool to_device(long long bytes, PF_GPU_Framework framework = PF_GPU_Framework_OPENCL)
    {
        const std::size_t size = bytes < 0 ? pixels.size() : (std::size_t)bytes;
        std::vector<std::uint8_t> bgra = reversed();
        bgra.resize(std::max<std::size_t>(size, 1), 0);
        if (framework == PF_GPU_Framework_CUDA) {
            cuda = CudaHostDevice::get().upload(bgra);
            return cuda != 0;
        }
        cl_int err = 0;
        gpu = clCreateBuffer(GpuHostDevice::get().context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bgra.size(),
                             bgra.data(), &err);
        return err == CL_SUCCESS;
    }
    // Reads the device rows back into pixels.
    bool from_device()
    {
        std::vector<std::uint8_t> bgra(pixels.size());
        if (cuda) {
            if (!CudaHostDevice::get().download(cuda, bgra)) return false;
        } else if (!gpu || clEnqueueReadBuffer(GpuHostDevice::get().queue, gpu, CL_TRUE, 0, bgra.size(), bgra.data(),
                                               0, nullptr, nullptr) != CL_SUCCESS) {
            return false;
        }
        pixels = bgra;
        pixels = reversed();
        return true;
    }
};

// One render: the pre-render and smart-render commands share it as their
// effect_ref.
struct RenderCall {
    Host* host = nullptr;
    PF_Err preErr = PF_Err_NONE, renderErr = PF_Err_NONE;
    PF_PreRenderOutput preOut = {};
    std::vector<LayerCheckout> layerCheckouts;
    std::vector<std::int32_t> paramCheckouts;
    int paramCheckins = 0;
    std::vector<std::int32_t> pixelCheckouts; // ids, in order
    std::vector<std::int32_t> checkins;
    bool outputCheckedOut = false;
    std::vector<StateQuery> stateQueries;
    std::map<std::int32_t, std::unique_ptr<World>> worlds;
    PF_RenderRequest request = {};
    std::unique_ptr<World> output;
    std::int32_t time = 0;

    // The output pixels (without row padding) and those of the input.
    std::vector<std::uint8_t> output_pixels() const { return packed(output.get()); }
    std::vector<std::uint8_t> input_pixels() const
    {
        auto it = worlds.find(0);
        return it == worlds.end() ? std::vector<std::uint8_t>() : packed(it->second.get());
    }
private:
    static std::vector<std::uint8_t> packed(const World* w)
    {
        std::vector<std::uint8_t> out;
        if (!w) return out;
        const std::size_t len = (std::size_t)w->world.width * (std::size_t)w->pixelBytes; // rows without padding
        for (int y = 0; y < w->world.height; ++y) {
            const std::uint8_t* row = w->pixels.data() + (std::size_t)y * w->world.rowbytes;
            out.insert(out.end(), row, row + len);
        }
        return out;
    }
};

struct UiUpdate {
    std::int32_t index;
    PF_ParamDef def;
};

class Host {
public:
    // What the host offers.
    Layer input;
    Layer mask{64, 48, 0, 1000, 99, 0, false};
    PF_PixelFormat pixelFormat = PF_PixelFormat_ARGB32;
    std::int32_t timeStep = 100;
    std::uint32_t timeScale = 2400;
    PF_RationalScale downsampleX = {1, 1}, downsampleY = {1, 1};
    PF_GPU_Framework whatGpu = PF_GPU_Framework_NONE;
    std::int16_t bitdepth = 8;
    bool offerParamUtils = true, offerWorld = true, offerIterate = true;
    bool iterateRefuses = false;
    // A host that fails the iteration call after running some of it: the
    // even indices, or every index, then PF_Err_OUT_OF_MEMORY.
    enum class IterateFailsAfter { Nothing, EvenIndices, EveryIndex };
    IterateFailsAfter iterateFailsAfter = IterateFailsAfter::Nothing;
    bool zeroState = false;
    int iterateThreads = 3;
    // MXCSR that the host's threads run with while they render (0: as
    // they are): the render thread for each command, the iteration threads
    // for their tasks.
    unsigned threadMxcsr = 0;
    // Called on every layer world after its pixels are filled.
    std::function<void(World&, PF_PixelFormat)> adjustPixels;
    // Shapes the world of a pixel checkout (by id) before it is made: its
    // size, origin and row padding, or no pixels at all.
    struct WorldShape {
        int width, height;
        int originX = 0, originY = 0;
        int padding = 16; // bytes after each row
        bool none = false;
        long long gpuBytes = -1; // a GPU world's device buffer size (negative: its rows)
    };
    // The output's world is shaped under kOutputShapeId.
    std::function<void(std::int32_t id, WorldShape&)> shapeWorld;
    static constexpr std::int32_t kOutputShapeId = -1;
    // Host callbacks that fail or throw on demand.
    std::int32_t failAddParamAt = -1;       // the n-th add_param call (0-based) returns an error
    std::int32_t failPixelCheckoutId = -1;  // checkout_layer_pixels of this id returns an error
    std::int32_t throwPixelCheckoutId = -1; // ... throws std::bad_alloc
    bool throwInAddParam = false;           // add_param throws std::runtime_error
    std::int32_t failParamCheckoutIndex = -1; // checkout_param of this index returns an error
    std::int32_t failLayerCheckoutId = -1;    // checkout_layer of this id returns an error

    // GPU rendering: the GPU device and handle suites, the device it
    // describes (GpuHostDevice, as adjusted), and the handle the effect gave
    // at device setup, which GPU renders pass on.
    bool offerGpuSuite = true, offerHandleSuite = true;
    PF_Err failDeviceInfo = PF_Err_NONE;
    // The framework of the device being set up: GetDeviceInfo describes the
    // CUDA device (CudaHostDevice) for CUDA, else the OpenCL one.
    PF_GPU_Framework deviceFramework = PF_GPU_Framework_OPENCL;
    std::function<void(PF_GPUDeviceInfo&)> adjustDeviceInfo;
    const void* gpuData = nullptr;
    std::int32_t failGpuWorldId = -100; // GetGPUWorldData of this checkout id (or kOutputShapeId) fails
    std::atomic<int> handlesMade{0}, handlesDisposed{0};

    // The parameters: index 0 the input layer, then what the plug-in added.
    std::vector<PF_ParamDef> params;
    std::vector<PF_ParamDef> added; // as the plug-in handed them over
    std::vector<std::int32_t> addIndices;
    std::vector<UiUpdate> uiUpdates;

    // Balance of suites and counts of host services.
    std::atomic<int> acquired{0}, released{0};
    std::atomic<int> iterateCalls{0}, iterateItems{0};

    explicit Host(Plugin& plugin = Plugin::get()) : entry(plugin.effectMain), plugin_(plugin)
    {
        previous_ = current();
        current() = this;
        PF_ParamDef layer = {};
        layer.param_type = PF_Param_LAYER;
        params.push_back(layer);
    }
    ~Host() { current() = previous_; }

    static Host*& current()
    {
        static Host* h = nullptr;
        return h;
    }

    const Plugin& plugin() const { return plugin_; }
    // Where commands go: the plug-in's EffectMain unless a test routes them
    // elsewhere.
    PF_EffectMainPtr entry;

    // Sends a command with the host's records; extra as given.
    PF_Err command(PF_Cmd cmd, void* effectRef, PF_OutData* out, void* extra, std::int32_t time = 0,
                   PF_ParamDef** paramArray = nullptr)
    {
        PF_InData in = in_data(effectRef, time);
        PF_OutData local = {};
        ThreadMxcsr mode(threadMxcsr);
        return entry(cmd, &in, out ? out : &local, paramArray, nullptr, extra);
    }

    // GLOBAL_SETUP and PARAMS_SETUP; point values become layer pixels.
    PF_Err setup()
    {
        PF_OutData out = {};
        PF_Err err = command(PF_Cmd_GLOBAL_SETUP, this, &out, nullptr);
        if (err) return err;
        err = command(PF_Cmd_PARAMS_SETUP, this, &out, nullptr);
        numParams = out.num_params;
        return err;
    }
    std::int32_t numParams = 0;

    // UPDATE_PARAMS_UI over the host's parameter array.
    PF_Err update_ui()
    {
        std::vector<PF_ParamDef*> ptrs;
        for (PF_ParamDef& p : params) ptrs.push_back(&p);
        PF_OutData out = {};
        return command(PF_Cmd_UPDATE_PARAMS_UI, this, &out, nullptr, 0, ptrs.data());
    }

    void set_popup(int index, int v) { params.at(index).u.popup.value = v; }
    void set_checkbox(int index, int v) { params.at(index).u.checkbox.value = v; }
    void set_float(int index, double v) { params.at(index).u.fs.value = v; }
    void set_color(int index, PF_Pixel c) { params.at(index).u.color.value = c; }
    void set_point(int index, double x, double y)
    {
        params.at(index).u.point.x_value = (PF_Fixed)(x * 65536.0);
        params.at(index).u.point.y_value = (PF_Fixed)(y * 65536.0);
    }

    // The pre-render of the frame at time frame x timeStep; the call keeps
    // its output, pre_render_data included, until release().
    std::unique_ptr<RenderCall> pre_render(int frame)
    {
        auto call = std::make_unique<RenderCall>();
        call->host = this;
        call->time = frame * timeStep;
        PF_PreRenderInput preIn = {};
        preIn.output_request.rect = {0, 0, input.width, input.height};
        preIn.output_request.field = 2;
        preIn.output_request.channel_mask = 0xF;
        preIn.output_request.preserve_rgb_of_zero_alpha = 1;
        preIn.bitdepth = bitdepth;
        preIn.what_gpu = whatGpu;
        static const PF_PreRenderCallbacks preCb = {checkout_layer};
        PF_PreRenderExtra preExtra = {&preIn, &call->preOut, &preCb};
        call->request = preIn.output_request;
        call->preErr = command(PF_Cmd_SMART_PRE_RENDER, call.get(), nullptr, &preExtra, call->time);
        return call;
    }

    // The smart render that follows a successful pre-render.
    void smart_render(RenderCall& call, bool gpu = false, void* preRenderData = nullptr)
    {
        PF_SmartRenderInput rIn = {};
        rIn.output_request = call.request;
        rIn.bitdepth = bitdepth;
        rIn.pre_render_data = preRenderData ? preRenderData : call.preOut.pre_render_data;
        rIn.what_gpu = whatGpu;
        rIn.gpu_data = gpuData;
        static const PF_SmartRenderCallbacks rCb = {checkout_layer_pixels, checkout_output, checkin_layer_pixels};
        PF_SmartRenderExtra rExtra = {&rIn, &rCb};
        call.renderErr =
            command(gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, &call, nullptr, &rExtra, call.time);
        if (call.output && call.output->on_device()) call.output->from_device();
    }

    // PF_Cmd_GPU_DEVICE_SETUP for a framework and device index; out carries
    // the flags in and out, and *handle receives the effect's gpu_data.
    PF_Err gpu_device_setup(PF_GPU_Framework framework, std::uint32_t index, PF_OutData& out, void** handle)
    {
        deviceFramework = framework;
        PF_GPUDeviceSetupInput in = {framework, index};
        PF_GPUDeviceSetupOutput devOut = {nullptr};
        PF_GPUDeviceSetupExtra extra = {&in, &devOut};
        const PF_Err err = command(PF_Cmd_GPU_DEVICE_SETUP, this, &out, &extra);
        *handle = devOut.gpu_data;
        return err;
    }
    PF_Err gpu_device_setdown(void* handle, PF_GPU_Framework framework = PF_GPU_Framework_OPENCL)
    {
        PF_GPUDeviceSetdownInput in = {handle, framework, 0};
        PF_GPUDeviceSetdownExtra extra = {&in};
        PF_OutData out = {};
        return command(PF_Cmd_GPU_DEVICE_SETDOWN, this, &out, &extra);
    }

    // The host's delete call for the pre-render data.
    static void release(RenderCall& call)
    {
        if (call.preOut.delete_pre_render_data_func) call.preOut.delete_pre_render_data_func(call.preOut.pre_render_data);
        call.preOut.delete_pre_render_data_func = nullptr;
        call.preOut.pre_render_data = nullptr;
    }

    // Pre-render, smart render and delete, as a host renders one frame.
    std::unique_ptr<RenderCall> render(int frame, bool gpu = false)
    {
        auto call = pre_render(frame);
        if (call->preErr == PF_Err_NONE) smart_render(*call, gpu);
        release(*call);
        return call;
    }

    bool suites_balanced() const { return acquired.load() == released.load(); }

    // Worlds in device memory: GPU worlds while the effect has a device.
    bool device_worlds() const { return pixelFormat == PF_PixelFormat_GPU_BGRA128 && gpuData != nullptr; }

    // Whether the input layer has a frame at the time of frame (an empty
    // checkout otherwise, and nothing to render).
    bool input_has_frame(int frame) const { return has_frame(&input, frame * timeStep); }

    PF_InData in_data(void* effectRef, std::int32_t time)
    {
        static const PF_UtilCallbacks utils = {{host_sprintf}};
        static const SPBasicSuite basic = {acquire_suite, release_suite};
        PF_InData in = {};
        in.add_param = add_param;
        in.checkout_param = checkout_param;
        in.checkin_param = checkin_param;
        in.utils = &utils;
        in.effect_ref = effectRef;
        in.current_time = time;
        in.time_step = timeStep;
        in.time_scale = timeScale;
        in.downsample_x = downsampleX;
        in.downsample_y = downsampleY;
        in.pica_basicP = &basic;
        return in;
    }

private:
    static Host& host() { return *current(); }
    static RenderCall& call_of(PF_ProgPtr ref) { return *static_cast<RenderCall*>(ref); }

    static int host_sprintf(char* buffer, const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer, 256, format, args);
        va_end(args);
        return n;
    }

    // --- Parameters ---
    static PF_Err add_param(PF_ProgPtr, std::int32_t index, PF_ParamDef* def)
    {
        Host& h = host();
        if (h.throwInAddParam) throw std::runtime_error("host trouble");
        if ((std::int32_t)h.added.size() == h.failAddParamAt) return PF_Err_OUT_OF_MEMORY;
        h.addIndices.push_back(index);
        h.added.push_back(*def);
        PF_ParamDef held = *def;
        if (held.param_type == PF_Param_POINT) {
            held.u.point.x_value = (PF_Fixed)((std::int64_t)held.u.point.x_default * h.input.width / 100);
            held.u.point.y_value = (PF_Fixed)((std::int64_t)held.u.point.y_default * h.input.height / 100);
        }
        h.params.push_back(held);
        return PF_Err_NONE;
    }
    static PF_Err checkout_param(PF_ProgPtr ref, std::int32_t index, std::int32_t, std::int32_t, std::uint32_t,
                                 PF_ParamDef* param)
    {
        Host& h = host();
        if (index < 0 || index >= (std::int32_t)h.params.size()) return PF_Err_BAD_CALLBACK_PARAM;
        if (index == h.failParamCheckoutIndex) return PF_Err_OUT_OF_MEMORY;
        *param = h.params[index];
        if (ref != &h) call_of(ref).paramCheckouts.push_back(index);
        return PF_Err_NONE;
    }
    static PF_Err checkin_param(PF_ProgPtr ref, PF_ParamDef*)
    {
        if (ref != &host()) ++call_of(ref).paramCheckins;
        return PF_Err_NONE;
    }

    // --- Layers ---
    const Layer* layer_at(std::int32_t index) const
    {
        return index == 0 ? &input : index == vn::params::kMaskLayer && mask.present ? &mask : nullptr;
    }
    bool has_frame(const Layer* l, std::int32_t time) const
    {
        if (!l || timeStep == 0) return l != nullptr;
        const std::int64_t step = timeStep < 0 ? -(std::int64_t)timeStep : timeStep;
        const std::int64_t q = time >= 0 ? time / step : -((-(std::int64_t)time + step - 1) / step);
        return q >= l->firstFrame && q <= l->lastFrame;
    }
    static PF_Err checkout_layer(PF_ProgPtr ref, std::int32_t index, std::int32_t id, const PF_RenderRequest* req,
                                 std::int32_t time, std::int32_t step, std::uint32_t scale, PF_CheckoutResult* result)
    {
        Host& h = host();
        RenderCall& c = call_of(ref);
        const Layer* l = h.layer_at(index);
        const bool nonEmpty = h.has_frame(l, time);
        std::memset(result, 0, sizeof *result);
        if (nonEmpty) result->result_rect = result->max_result_rect = {0, 0, l->width, l->height};
        c.layerCheckouts.push_back({index, id, time, step, scale, *req, nonEmpty});
        return id == h.failLayerCheckoutId ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
    }
    static PF_Err checkout_layer_pixels(PF_ProgPtr ref, std::int32_t id, PF_EffectWorld** pixels)
    {
        Host& h = host();
        RenderCall& c = call_of(ref);
        *pixels = nullptr;
        c.pixelCheckouts.push_back(id);
        if (id == h.throwPixelCheckoutId) throw std::bad_alloc();
        if (id == h.failPixelCheckoutId) return PF_Err_OUT_OF_MEMORY;
        const LayerCheckout* co = nullptr;
        for (const LayerCheckout& lc : c.layerCheckouts)
            if (lc.id == id) co = &lc;
        if (!co) return PF_Err_BAD_CALLBACK_PARAM; // never checked out in the pre-render
        if (!co->nonEmpty) return PF_Err_NONE;
        const Layer& l = *h.layer_at(co->index);
        const std::int64_t frame = h.timeStep ? co->time / h.timeStep : 0;
        WorldShape shape{l.width, l.height};
        if (h.shapeWorld) h.shapeWorld(id, shape);
        if (shape.none) return PF_Err_NONE;
        auto w = h.make_world(shape.width, shape.height, shape.padding);
        w->world.origin_x = shape.originX;
        w->world.origin_y = shape.originY;
        fill_frame(h.pixelFormat, shape.width, shape.height, w->world.rowbytes,
                   l.seed * 7919u + (std::uint64_t)frame * 31u + (std::uint64_t)l.version * 1000003u, w->pixels.data());
        if (h.adjustPixels) h.adjustPixels(*w, h.pixelFormat);
        if (h.device_worlds() && !w->to_device(shape.gpuBytes, h.whatGpu)) return PF_Err_OUT_OF_MEMORY;
        *pixels = &w->world;
        c.worlds[id] = std::move(w);
        return PF_Err_NONE;
    }
    static PF_Err checkout_output(PF_ProgPtr ref, PF_EffectWorld** output)
    {
        Host& h = host();
        RenderCall& c = call_of(ref);
        c.outputCheckedOut = true;
        if (h.throwPixelCheckoutId == 100) throw std::bad_alloc();
        WorldShape shape{h.input.width, h.input.height};
        if (h.shapeWorld) h.shapeWorld(kOutputShapeId, shape);
        c.output = h.make_world(shape.width, shape.height, shape.padding);
        c.output->world.origin_x = shape.originX;
        c.output->world.origin_y = shape.originY;
        if (h.device_worlds() && !c.output->to_device(shape.gpuBytes, h.whatGpu)) return PF_Err_OUT_OF_MEMORY;
        *output = &c.output->world;
        return PF_Err_NONE;
    }
    static PF_Err checkin_layer_pixels(PF_ProgPtr ref, std::int32_t id)
    {
        call_of(ref).checkins.push_back(id);
        return PF_Err_NONE;
    }

public:
    // A world of the host's pixel format, rows padded by 16 bytes (or
    // padding), filled with outputFill (0xCD) so that unwritten pixels show.
    std::uint8_t outputFill = 0xCD;
    std::unique_ptr<World> make_world(int w, int h, int padding = 16)
    {
        auto world = std::make_unique<World>();
        const int rowBytes = w * pixel_bytes(pixelFormat) + padding;
        // Rows shorter than their pixels (a negative padding) still get room
        // for a whole last row, so that filling and reading them stays inside
        // the buffer.
        const std::size_t rowRoom = (std::size_t)std::max(rowBytes, w * pixel_bytes(pixelFormat));
        world->pixels.assign(rowRoom * (std::size_t)h, outputFill);
        world->pixelBytes = pixel_bytes(pixelFormat);
        world->world.width = w;
        world->world.height = h;
        world->world.rowbytes = rowBytes;
        // A GPU world's pixels are reached through the GPU device suite only.
        world->world.data = pixelFormat == PF_PixelFormat_GPU_BGRA128 ? nullptr : world->pixels.data();
        world->world.host_ref = this;
        return world;
    }

private:
    // --- Suites ---
    static PF_Err update_param_ui(PF_ProgPtr, std::int32_t index, const PF_ParamDef* def)
    {
        Host& h = host();
        h.uiUpdates.push_back({index, *def});
        h.params.at(index).ui_flags = def->ui_flags;
        return PF_Err_NONE;
    }
    static PF_Err get_current_state(PF_ProgPtr ref, std::int32_t index, const PF_Time* start,
                                    const PF_Time* duration, PF_State* state)
    {
        Host& h = host();
        call_of(ref).stateQueries.push_back({index, *start, *duration});
        std::memset(state, 0, sizeof *state);
        if (h.zeroState) return PF_Err_NONE;
        const std::uint64_t seed = h.input.seed * 131u + (std::uint64_t)h.input.version * 7u;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t v = mix32(seed + (std::uint64_t)(std::uint32_t)start->value * 1000u +
                                          (std::uint64_t)(std::uint32_t)duration->value * 17u + (std::uint64_t)i);
            std::memcpy(state->bytes + 4 * i, &v, 4);
        }
        return PF_Err_NONE;
    }
    static PF_Err get_pixel_format(const PF_EffectWorld* world, PF_PixelFormat* format)
    {
        *format = static_cast<Host*>(world->host_ref)->pixelFormat;
        return PF_Err_NONE;
    }
    static PF_Err iterate_generic(std::int32_t iterations, void* refcon, PF_IterateGenericFunc fn)
    {
        Host& h = host();
        ++h.iterateCalls;
        if (h.iterateRefuses) return PF_Err_OUT_OF_MEMORY;
        const IterateFailsAfter fails = h.iterateFailsAfter;
        std::atomic<std::int32_t> next{0};
        auto work = [&](int thread) {
            ThreadMxcsr mode(h.threadMxcsr);
            for (std::int32_t i; (i = next.fetch_add(1)) < iterations;) {
                if (fails == IterateFailsAfter::EvenIndices && i % 2 != 0) continue;
                fn(refcon, thread, i, iterations);
                ++h.iterateItems;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 1; t < h.iterateThreads; ++t) threads.emplace_back(work, t);
        work(0);
        for (std::thread& t : threads) t.join();
        return fails == IterateFailsAfter::Nothing ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
    }

    // --- GPU device and handle suites ---
    static PF_Err get_device_info(PF_ProgPtr, std::uint32_t, PF_GPUDeviceInfo* info)
    {
        Host& h = host();
        if (h.failDeviceInfo != PF_Err_NONE) return h.failDeviceInfo;
        if (h.deviceFramework == PF_GPU_Framework_CUDA) {
            const CudaHostDevice& d = CudaHostDevice::get();
            *info = PF_GPUDeviceInfo{PF_GPU_Framework_CUDA, nullptr, nullptr, d.context, d.stream};
        } else {
            const GpuHostDevice& d = GpuHostDevice::get();
            *info = PF_GPUDeviceInfo{PF_GPU_Framework_OPENCL, d.platform, d.device, d.context, d.queue};
        }
        if (h.adjustDeviceInfo) h.adjustDeviceInfo(*info);
        return PF_Err_NONE;
    }
    static PF_Err get_gpu_world_data(PF_ProgPtr ref, PF_EffectWorld* world, void** address)
    {
        Host& h = host();
        RenderCall& c = call_of(ref);
        *address = nullptr;
        if (c.output && &c.output->world == world) {
            if (h.failGpuWorldId == kOutputShapeId) return PF_Err_BAD_CALLBACK_PARAM;
            *address = c.output->device_address();
            return PF_Err_NONE;
        }
        for (auto& entry : c.worlds)
            if (&entry.second->world == world) {
                if (h.failGpuWorldId == entry.first) return PF_Err_BAD_CALLBACK_PARAM;
                *address = entry.second->device_address();
                return PF_Err_NONE;
            }
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    static PF_Handle new_handle(std::uint64_t size)
    {
        void** handle = static_cast<void**>(std::malloc(sizeof(void*)));
        if (!handle) return nullptr;
        *handle = std::calloc(1, size ? (std::size_t)size : 1);
        ++host().handlesMade;
        return handle;
    }
    static void dispose_handle(PF_Handle handle)
    {
        if (!handle) return;
        std::free(*handle);
        std::free(handle);
        ++host().handlesDisposed;
    }

    static SPErr acquire_suite(const char* name, std::int32_t version, const void** suite)
    {
        static const PF_ParamUtilsSuite3 paramUtils = {update_param_ui, get_current_state};
        static const PF_WorldSuite2 worldSuite = {get_pixel_format};
        static const PF_Iterate8Suite1 iterate = {iterate_generic};
        static const PF_GPUDeviceSuite1 gpuSuite = {get_device_info, get_gpu_world_data};
        static const PF_HandleSuite2 handleSuite = {new_handle, dispose_handle};
        Host& h = host();
        *suite = nullptr;
        const std::string n = name;
        if (n == kPFParamUtilsSuite && version == 3 && h.offerParamUtils)
            *suite = &paramUtils;
        else if (n == kPFWorldSuite && version == 2 && h.offerWorld)
            *suite = &worldSuite;
        else if (n == kPFIterate8Suite && version == 1 && h.offerIterate)
            *suite = &iterate;
        else if (n == kPFGPUDeviceSuite && version == 1 && h.offerGpuSuite)
            *suite = &gpuSuite;
        else if (n == kPFHandleSuite && version == 2 && h.offerHandleSuite)
            *suite = &handleSuite;
        if (!*suite) return 1;
        ++h.acquired;
        return 0;
    }
    static SPErr release_suite(const char*, std::int32_t)
    {
        ++host().released;
        return 0;
    }

    Plugin& plugin_;
    Host* previous_ = nullptr; // hosts nest: the innermost one is current
};

// A private temporary directory that holds the plug-in's log for the length
// of a test: TMPDIR points to it, TEMP and TMP are unset.
class TempLogDir {
public:
    TempLogDir()
    {
        char dir[] = "/tmp/vn_log_test_XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        path = dir;
        for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string()));
            unsetenv(name);
        }
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~TempLogDir()
    {
        const char* names[3] = {"TMPDIR", "TEMP", "TMP"};
        for (int i = 0; i < 3; ++i) {
            if (saved_[i].first)
                setenv(names[i], saved_[i].second.c_str(), 1);
            else
                unsetenv(names[i]);
        }
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempLogDir(const TempLogDir&) = delete;
    TempLogDir& operator=(const TempLogDir&) = delete;

    std::string log_path() const { return path + "/Velnor.log"; }
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::ifstream f(log_path(), std::ios::binary);
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        return lines;
    }

    // The lines that contain text.
    std::vector<std::string> lines_with(const std::string& text) const
    {
        std::vector<std::string> out;
        for (const std::string& l : log_lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    // The last line, which names the failure of a failed render.
    std::string last_line() const
    {
        const std::vector<std::string> lines = log_lines();
        return lines.empty() ? std::string() : lines.back();
    }

    std::string path;

private:
    std::vector<std::pair<bool, std::string>> saved_;
};

// Footage that no other test renders, so that kept noise measurements of
// other tests never match it.
inline std::uint64_t unique_seed()
{
    static std::atomic<std::uint64_t> n{1000};
    return n++;
}

// Frames first to first + count - 1 rendered at once on the GPU path, one
// host thread each: their errors and output pixels, by frame.
struct RendersAtOnce {
    std::vector<PF_Err> errors;
    std::vector<std::vector<std::uint8_t>> outputs;
};
inline RendersAtOnce render_at_once(Host& host, int first, int count)
{
    RendersAtOnce r{std::vector<PF_Err>(count, -1), std::vector<std::vector<std::uint8_t>>(count)};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            auto call = host.render(first + t, true);
            r.errors[t] = call->renderErr;
            r.outputs[t] = call->output_pixels();
        });
    for (std::thread& t : threads) t.join();
    return r;
}

} // namespace testhost
