// Smart render on the GPU path, and its CPU fallback.
#include "host/gpu_render.h"

#include <cstring>
#include <memory>
#include <vector>

#include "backends/gpu_device.h"
#include "host/log.h"
#include "host/render_steps.h"
#include "host/suites.h"
#include "platform/platform.h"

namespace vn::host {

namespace {

// Every GPU render counts as failed, without running the engine, when
// VN_FORCE_GPU_FAIL exists: the fallback can be tried on any machine.
bool force_gpu_fail()
{
    static const bool forced = platform::env_exists("VN_FORCE_GPU_FAIL");
    return forced;
}

// The device that setup stored in the handle it gave the host, or null.
VNGpuDevice* device_of(const void* gpuData)
{
    if (!gpuData) return nullptr;
    const PF_Handle handle = static_cast<PF_Handle>(const_cast<void*>(gpuData));
    if (!*handle) return nullptr;
    return *static_cast<VNGpuDevice**>(*handle);
}

// A GPU world as a device frame; absent when it has no pixels, rows
// shorter than its pixels, or no device address.
HostFrame gpu_frame(PF_InData* in, const PF_GPUDeviceSuite1& suite, PF_EffectWorld* w)
{
    HostFrame f = world_frame(w, VN_FRAME_BGRA_GPU);
    if (!frameGiven(f)) return f;
    void* address = nullptr;
    if (!suite.GetGPUWorldData || suite.GetGPUWorldData(in->effect_ref, w, &address) != PF_Err_NONE || !address)
        return HostFrame();
    f.device = VNBuffer{(std::uint64_t)(std::uintptr_t)address, (std::uint64_t)w->rowbytes * (std::uint64_t)w->height,
                        false};
    return f;
}

// Gives the borrowed backend back to its device on every way out.
struct BorrowedBackend {
    VNGpuDevice* device;
    VNBackend* backend;
    ~BorrowedBackend() { device->release_backend(backend); }
};

// A device frame in host memory: the device rows as they are, each pixel's
// four floats in A R G B order.
struct HostCopy {
    std::vector<float> pixels;
    HostFrame frame;
};

// Swaps the order of the four floats of every pixel (B G R A and A R G B
// are each other's reverse), row by row at the kernels' row pitch.
void reverse_pixels(HostCopy& c)
{
    const HostFrame& f = c.frame;
    const std::size_t pitch = (std::size_t)f.rowBytes / 4;
    for (std::int32_t y = 0; y < f.height; ++y) {
        float* p = c.pixels.data() + (std::size_t)y * pitch;
        for (std::int32_t x = 0; x < f.width; ++x, p += 4) {
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        }
    }
}

// A zeroed host copy of a device frame's shape; with download, its pixels.
// The rows keep the device pitch as the kernels see it (rowBytes rounded
// down to whole pixels), so host and device rows line up. False when the
// download fails.
bool host_copy(VNBackend* gpu, const HostFrame& g, bool download, HostCopy& c)
{
    c.pixels.assign((std::size_t)((g.device.size + 3) / 4), 0.0f);
    c.frame = g;
    c.frame.format = VN_FRAME_ARGB32F;
    c.frame.device = VNBuffer{};
    c.frame.rowBytes = g.rowBytes & ~15;
    c.frame.data = c.pixels.data();
    if (download && !gpu->download(g.device, c.pixels.data(), g.device.size, 0)) return false;
    reverse_pixels(c);
    return true;
}

} // namespace

bool gpu_render_possible(PF_GPU_Framework framework, const PF_LRect& frame)
{
    if (framework != PF_GPU_Framework_OPENCL && framework != PF_GPU_Framework_CUDA) return false;
    const std::int64_t w = (std::int64_t)frame.right - frame.left, h = (std::int64_t)frame.bottom - frame.top;
    if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide) return false;
    // The narrowest device rows the host can give: four floats a pixel.
    HostFrame f;
    f.format = VN_FRAME_BGRA_GPU;
    f.width = (std::int32_t)w;
    f.height = (std::int32_t)h;
    f.rowBytes = (std::int32_t)(w * 16);
    return frameFitsKernels(f);
}

bool cpu_fallback(VNBackend* gpu, const RenderSettings& settings, const HostFrames& gpuFrames,
                  RenderResult* result, std::string* cpuLabel)
{
    HostCopy input, output, source, mask, neighbours[4];
    HostFrames frames;
    if (frameGiven(gpuFrames.input) && host_copy(gpu, gpuFrames.input, true, input)) frames.input = input.frame;
    for (std::int32_t k = 0; k < gpuFrames.neighbourCount && k < 4; ++k)
        if (frameGiven(gpuFrames.neighbours[k]) && host_copy(gpu, gpuFrames.neighbours[k], true, neighbours[k]))
            frames.neighbours[frames.neighbourCount++] = neighbours[k].frame;
    if (frameGiven(gpuFrames.sourceFrame) && host_copy(gpu, gpuFrames.sourceFrame, true, source))
        frames.sourceFrame = source.frame;
    if (frameGiven(gpuFrames.mask) && host_copy(gpu, gpuFrames.mask, true, mask)) frames.mask = mask.frame;
    if (frameGiven(gpuFrames.output)) {
        host_copy(gpu, gpuFrames.output, false, output);
        frames.output = output.frame;
        frames.output.outData = output.pixels.data();
    }
    frames.keptSample = gpuFrames.keptSample;
    frames.layerWidth = gpuFrames.layerWidth;
    frames.layerHeight = gpuFrames.layerHeight;
    if (!frameGiven(frames.input) || !frameGiven(frames.output)) return false;

    std::unique_ptr<VNBackend> cpu(make_cpu_backend(nullptr, nullptr, 0));
    if (cpuLabel) *cpuLabel = cpu->label();
    RenderSettings s = settings;
    s.clampOutput = 0;
    if (!renderFrame(cpu.get(), s, frames, result)) {
        log_message("CPU fallback failed: %s", cpu->error.c_str());
        return false;
    }
    cpu.reset();
    reverse_pixels(output);
    return gpu->upload(gpuFrames.output.device, output.pixels.data(), gpuFrames.output.device.size, 0);
}

PF_Err render_gpu(PF_InData* in, PF_SmartRenderExtra* extra, PreRenderData& pd, const Checkouts& co,
                  PF_PixelFormat pixelFormat)
{
    if (pixelFormat != PF_PixelFormat_GPU_BGRA128) return PF_Err_UNRECOGNIZED_PARAM_TYPE;
    VNGpuDevice* device = device_of(extra->input->gpu_data);
    if (!device) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    SuiteRef<PF_GPUDeviceSuite1> suite(in->pica_basicP, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    if (!suite) return PF_Err_INTERNAL_STRUCT_DAMAGED;

    HostFrames frames;
    frames.input = gpu_frame(in, *suite.get(), co.input());
    frames.output = gpu_frame(in, *suite.get(), co.output);
    for (int k = 0; k < pd.neighbourIdCount; ++k) {
        const HostFrame f = gpu_frame(in, *suite.get(), co.neighbour(k));
        if (frameGiven(f)) frames.neighbours[frames.neighbourCount++] = f;
    }
    frames.sourceFrame = gpu_frame(in, *suite.get(), co.sourceFrame());
    frames.keptSample = pd.sample.get();
    frames.mask = gpu_frame(in, *suite.get(), co.mask());
    frames.layerWidth = frames.input.width;
    frames.layerHeight = frames.input.height;
    if (!frameGiven(frames.input) || !frameGiven(frames.output)) return PF_Err_NONE;

    BorrowedBackend borrowed{device, device->create_backend()};
    VNBackend* backend = borrowed.backend;
    RenderSettings settings = pd.settings;
    settings.clampOutput = 0;
    RenderResult result;
    const bool forced = force_gpu_fail();
    const std::uint64_t t0 = platform::steady_ns();
    const bool gpuOk = !forced && renderFrame(backend, settings, frames, &result);
    std::string label = backend->label();
    bool ok = gpuOk;
    if (!gpuOk) {
        if (forced) backend->error = "forced";
        log_message("GPU render failed (%s): %s - using the CPU", backend->name(), backend->error.c_str());
        backend->error.clear();
        result = RenderResult();
        std::string cpuLabel;
        ok = cpu_fallback(backend, settings, frames, &result, &cpuLabel);
        label = std::string(backend->name()) + " failed, " + cpuLabel;
    }
    const double ms = ms_since(t0);
    if (!ok) return PF_Err_OUT_OF_MEMORY;
    // Only a measurement of the GPU render itself is kept, never the
    // fallback's.
    if (gpuOk) offer_measurement(pd, frames, result);
    log_render(frames, settings, label, ms, result);
    return PF_Err_NONE;
}

} // namespace vn::host
