// GPU rendering through the plug-in on PoCL: device setup and setdown, what
// pre-render offers, GPU renders against CPU renders byte for byte, the CPU
// fallback (forced, and with frames that cannot be downloaded), and several
// renders at once on one device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host.h"

using testhost::GpuHostDevice;
using testhost::Host;
using testhost::Plugin;
using testhost::RenderCall;
using testhost::TempLogDir;

namespace {

// The device of the shared plug-in, set up once per test process so that
// PoCL builds the program once; never set down.
const void* shared_device()
{
    static void* handle = [] {
        Host h;
        PF_OutData out = {};
        void* gpuData = nullptr;
        h.gpu_device_setup(PF_GPU_Framework_OPENCL, 0, out, &gpuData);
        return gpuData;
    }();
    return handle;
}

// A host with the parameters added, footage of its own and the shared
// device.
struct GpuFixture : ::testing::Test {
    TempLogDir logDir;
    Host host;
    void SetUp() override
    {
        ASSERT_TRUE(GpuHostDevice::get().ok()) << GpuHostDevice::get().message;
        ASSERT_EQ(host.setup(), PF_Err_NONE);
        host.input.seed = testhost::unique_seed();
        ASSERT_TRUE(shared_device()) << logDir.last_line();
        host.gpuData = shared_device();
    }
    // The frame rendered on the GPU path (B G R A device worlds) and on the
    // CPU path (A R G B float worlds), as A R G B float bytes.
    std::vector<std::uint8_t> render_on(bool gpu, int frame, PF_Err* err = nullptr)
    {
        host.pixelFormat = gpu ? PF_PixelFormat_GPU_BGRA128 : PF_PixelFormat_ARGB128;
        host.whatGpu = gpu ? PF_GPU_Framework_OPENCL : PF_GPU_Framework_NONE;
        auto call = host.render(frame, gpu);
        if (err) *err = call->renderErr;
        return call->output_pixels();
    }
};

} // namespace

// Setup on an OpenCL device gives the host a handle to the device and
// exactly the GPU render flag, and logs the device; setdown destroys it and
// disposes of the handle.
TEST(GpuDevice, SetupMakesADeviceAndSetdownDestroysIt)
{
    ASSERT_TRUE(GpuHostDevice::get().ok()) << GpuHostDevice::get().message;
    TempLogDir dir;
    Host host;
    PF_OutData out = {};
    out.out_flags2 = 0x0A021408;
    void* handle = nullptr;
    ASSERT_EQ(host.gpu_device_setup(PF_GPU_Framework_OPENCL, 0, out, &handle), PF_Err_NONE);
    ASSERT_NE(handle, nullptr) << dir.last_line();
    EXPECT_EQ(out.out_flags2, PF_OutFlag2_SUPPORTS_GPU_RENDER_F32);
    char name[256] = {};
    clGetDeviceInfo(GpuHostDevice::get().device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
    EXPECT_EQ(dir.last_line(), std::string("[Velnor 1.1.0] GPU ready: OpenCL device: ") + name);
    EXPECT_EQ(host.handlesMade.load(), 1);
    EXPECT_TRUE(host.suites_balanced());

    EXPECT_EQ(host.gpu_device_setdown(handle), PF_Err_NONE);
    EXPECT_EQ(host.handlesDisposed.load(), 1);
    EXPECT_TRUE(host.suites_balanced());
    const int acquiredBefore = host.acquired.load();
    EXPECT_EQ(host.gpu_device_setdown(nullptr), PF_Err_NONE);
    EXPECT_EQ(host.acquired.load(), acquiredBefore) << "setdown of no device acquires nothing";
}

// Without a device the GPU flag is cleared, whatever the host passed in,
// and the reason is logged where setup got as far as choosing a device.
TEST(GpuDevice, SetupWithoutADeviceClearsTheGpuFlag)
{
    ASSERT_TRUE(GpuHostDevice::get().ok()) << GpuHostDevice::get().message;
    struct Case {
        const char* what;
        PF_GPU_Framework framework;
        std::uint32_t index;
        std::function<void(Host&)> set;
        const char* line; // the log line, or "" for none
    };
    cl_int err = 0;
    cl_command_queue ooo = clCreateCommandQueue(GpuHostDevice::get().context, GpuHostDevice::get().device,
                                                CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const std::vector<Case> cases = {
        {"Metal", PF_GPU_Framework_METAL, 0, nullptr,
         "GPU setup failed (framework 2, device 0): Metal is only available on macOS"},
        {"another framework", 9, 4, nullptr, "GPU setup failed (framework 9, device 4): unsupported GPU framework"},
        {"an out-of-order queue", PF_GPU_Framework_OPENCL, 0,
         [ooo](Host& h) { h.adjustDeviceInfo = [ooo](PF_GPUDeviceInfo& i) { i.command_queuePV = ooo; }; },
         "GPU setup failed (framework 1, device 0): the host's OpenCL command queue runs commands out of order; "
         "the effect needs an in-order queue"},
        {"no device information", PF_GPU_Framework_OPENCL, 0,
         [](Host& h) { h.failDeviceInfo = PF_Err_BAD_CALLBACK_PARAM; }, ""},
        {"no GPU device suite", PF_GPU_Framework_OPENCL, 0, [](Host& h) { h.offerGpuSuite = false; }, ""},
        {"no handle suite", PF_GPU_Framework_OPENCL, 0, [](Host& h) { h.offerHandleSuite = false; }, ""},
    };
    for (const Case& c : cases) {
        TempLogDir dir;
        Host host;
        if (c.set) c.set(host);
        PF_OutData out = {};
        out.out_flags2 = 0x0A021408;
        void* handle = nullptr;
        EXPECT_EQ(host.gpu_device_setup(c.framework, c.index, out, &handle), PF_Err_NONE) << c.what;
        EXPECT_EQ(handle, nullptr) << c.what;
        EXPECT_EQ(out.out_flags2, 0x0A021408 & ~PF_OutFlag2_SUPPORTS_GPU_RENDER_F32) << c.what;
        if (*c.line)
            EXPECT_EQ(dir.last_line(), std::string("[Velnor 1.1.0] ") + c.line) << c.what;
        else
            EXPECT_TRUE(dir.log_lines().empty()) << c.what << ": " << dir.last_line();
        EXPECT_EQ(host.handlesMade.load(), host.handlesDisposed.load()) << c.what;
        EXPECT_TRUE(host.suites_balanced()) << c.what;
    }
    clReleaseCommandQueue(ooo);
}

// Pre-render offers a GPU render only on a framework this build makes
// devices for, for a frame whose device rows the kernels can index, and
// never when "Renderer" is "CPU only".
TEST(GpuRenderOffer, OnlyForFramesTheDeviceCanRender)
{
    TempLogDir dir;
    struct Case {
        PF_GPU_Framework framework;
        int width, height;
        bool cpuOnly;
        bool offered;
    } cases[] = {
        {PF_GPU_Framework_OPENCL, 64, 48, false, true},   {PF_GPU_Framework_OPENCL, 1, 1, false, true},
        {PF_GPU_Framework_OPENCL, 64, 48, true, false},   {PF_GPU_Framework_NONE, 64, 48, false, false},
        {PF_GPU_Framework_METAL, 64, 48, false, false},   {PF_GPU_Framework_CUDA, 64, 48, false, true},
        {PF_GPU_Framework_OPENCL, 23170, 23170, false, false}, // 4 x 23170^2 floats pass 2^31
        {PF_GPU_Framework_OPENCL, 16384, 8192, false, true},
    };
    for (const Case& c : cases) {
        Host host;
        ASSERT_EQ(host.setup(), PF_Err_NONE);
        host.whatGpu = c.framework;
        host.input.width = c.width;
        host.input.height = c.height;
        if (c.cpuOnly) host.set_popup(74, 2);
        auto call = host.pre_render(5);
        ASSERT_EQ(call->preErr, PF_Err_NONE);
        EXPECT_EQ((call->preOut.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE) != 0, c.offered)
            << c.framework << " " << c.width << "x" << c.height << (c.cpuOnly ? " CPU only" : "");
        Host::release(*call);
    }
}

// The GPU render of every view and Quality, with temporal filtering over two
// and four neighbours, the unsharp mask, a blend through the colour match
// and the mask, Single Channel and two passes, equals the CPU render of the
// same float frame byte for byte.
TEST_F(GpuFixture, GpuRendersEqualCpuRenders)
{
    using Shape = Host::WorldShape;
    struct Case {
        const char* what;
        std::function<void(Host&)> set;
    };
    const std::vector<Case> cases = {
        {"Final Output, Balanced", [](Host&) {}},
        {"Fast", [](Host& h) { h.set_popup(72, 1); }},
        {"Best, Single Channel", [](Host& h) {
             h.set_popup(72, 3);
             h.set_popup(12, 2);
         }},
        {"Preview of a moved input", [](Host& h) {
             h.set_popup(1, 1);
             h.set_point(3, 30, 20);
             h.set_float(4, 40);
             h.set_float(5, 30);
             h.shapeWorld = [](std::int32_t id, Shape& s) {
                 if (id == 0) s.originX = 5, s.originY = -3;
             };
         }},
        {"Noise Samples on the source frame", [](Host& h) {
             h.set_popup(1, 2);
             h.set_float(36, 2);
         }},
        {"Blending Matte of a mask of another size", [](Host& h) {
             h.set_popup(1, 3);
             h.mask.present = true;
             h.set_float(57, 3);
             h.shapeWorld = [](std::int32_t id, Shape& s) {
                 if (id == 6) s = Shape{40, 70, 3, -2, 32};
             };
         }},
        {"Removed Noise", [](Host& h) { h.set_popup(1, 5); }},
        {"temporal, 2 neighbours, unsharp mask", [](Host& h) {
             h.set_checkbox(26, 1);
             h.set_float(31, 80);
             h.set_float(32, 2);
         }},
        {"temporal, 4 neighbours, 200x150, two passes", [](Host& h) {
             h.input.width = 200;
             h.input.height = 150;
             h.set_checkbox(26, 1);
             h.set_popup(73, 2);
             h.set_float(11, 2);
         }},
        {"blend through colour match and mask", [](Host& h) {
             h.mask.present = true;
             h.set_float(55, 60);
             h.set_popup(56, 2);
             h.set_popup(59, 2);
             h.set_float(61, 30);
             h.set_popup(67, 2);
         }},
    };
    for (const Case& c : cases) {
        Host h;
        ASSERT_EQ(h.setup(), PF_Err_NONE);
        h.input.seed = testhost::unique_seed();
        h.gpuData = shared_device();
        c.set(h);
        h.pixelFormat = PF_PixelFormat_ARGB128;
        auto cpu = h.render(5);
        ASSERT_EQ(cpu->renderErr, PF_Err_NONE) << c.what;
        h.pixelFormat = PF_PixelFormat_GPU_BGRA128;
        h.whatGpu = PF_GPU_Framework_OPENCL;
        auto gpu = h.render(5, true);
        ASSERT_EQ(gpu->renderErr, PF_Err_NONE) << c.what << ": " << logDir.last_line();
        EXPECT_TRUE(gpu->output_pixels() == cpu->output_pixels()) << c.what;
        EXPECT_TRUE(h.suites_balanced()) << c.what;
    }
    EXPECT_TRUE(logDir.lines_with("GPU render failed").empty()) << logDir.last_line();
}

// The host may render on several threads at once on one device.
TEST_F(GpuFixture, FourRendersAtOnceEqualFourInSeries)
{
    host.set_checkbox(26, 1);
    host.set_float(36, -1);
    constexpr int kThreads = 4;
    std::vector<std::vector<std::uint8_t>> serial(kThreads);
    for (int f = 0; f < kThreads; ++f) serial[f] = render_on(true, f + 3);
    const testhost::RendersAtOnce concurrent = testhost::render_at_once(host, 3, kThreads);
    for (int f = 0; f < kThreads; ++f) {
        EXPECT_EQ(concurrent.errors[f], PF_Err_NONE) << f;
        EXPECT_TRUE(concurrent.outputs[f] == serial[f]) << "frame " << f + 3;
    }
    EXPECT_TRUE(logDir.lines_with("GPU render failed").empty()) << logDir.last_line();
}

// A GPU render needs GPU worlds, the device made at setup and the GPU device
// suite; a world whose device address the host does not give, or whose rows
// are shorter than its pixels, is absent.
TEST_F(GpuFixture, WhatAGpuRenderNeeds)
{
    PF_Err err = PF_Err_NONE;
    host.pixelFormat = PF_PixelFormat_ARGB32;
    EXPECT_EQ(host.render(5, true)->renderErr, PF_Err_UNRECOGNIZED_PARAM_TYPE);
    host.gpuData = nullptr;
    render_on(true, 5, &err);
    EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    host.gpuData = shared_device();
    host.offerGpuSuite = false;
    render_on(true, 5, &err);
    EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    host.offerGpuSuite = true;
    EXPECT_TRUE(host.suites_balanced());

    // Without the input's or the output's device address nothing renders.
    for (std::int32_t id : {0, (std::int32_t)Host::kOutputShapeId}) {
        host.failGpuWorldId = id;
        const std::vector<std::uint8_t> out = render_on(true, 5, &err);
        EXPECT_EQ(err, PF_Err_NONE);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xCD; })) << id;
    }
    // A neighbour without an address, or with short rows, renders like none.
    host.set_checkbox(26, 1);
    host.failGpuWorldId = -100;
    host.shapeWorld = [](std::int32_t id, Host::WorldShape& s) { s.none = id == 2; };
    const std::vector<std::uint8_t> without = render_on(true, 5);
    host.shapeWorld = nullptr;
    const std::vector<std::uint8_t> with = render_on(true, 5);
    EXPECT_FALSE(with == without);
    host.failGpuWorldId = 2;
    EXPECT_TRUE(render_on(true, 5) == without);
    host.failGpuWorldId = -100;
    host.shapeWorld = [](std::int32_t id, Host::WorldShape& s) { s.padding = id == 2 ? -16 : 16; };
    EXPECT_TRUE(render_on(true, 5) == without);
    EXPECT_TRUE(host.suites_balanced());
}

// With VN_FORCE_GPU_FAIL (read once per process, so on a newly loaded
// plug-in) every GPU render fails without running and is redone on the CPU
// from the downloaded frames: the same bytes, the "forced" line, the
// fallback's label, and no measurement kept from it. A frame that cannot be
// downloaded is absent from the fallback; without the input nothing renders.
TEST(GpuFallback, ForcedFailureRendersTheSameFrameOnTheCpu)
{
    ASSERT_TRUE(GpuHostDevice::get().ok()) << GpuHostDevice::get().message;
    TempLogDir dir;
    const std::uint64_t seed = testhost::unique_seed();
    auto prepare = [&](Host& h) {
        ASSERT_EQ(h.setup(), PF_Err_NONE);
        h.input.seed = seed;
        h.input.width = 160;
        h.input.height = 120;
        h.set_checkbox(26, 1);
        h.set_float(31, 60);
        h.pixelFormat = PF_PixelFormat_GPU_BGRA128;
        h.whatGpu = PF_GPU_Framework_OPENCL;
    };
    auto setUp = [](Host& h) {
        PF_OutData out = {};
        void* handle = nullptr;
        h.gpu_device_setup(PF_GPU_Framework_OPENCL, 0, out, &handle);
        h.gpuData = handle;
        return handle != nullptr;
    };
    // The reference: a newly loaded plug-in renders on the GPU, labels the
    // render OpenCL and keeps its measurement for the second render.
    std::vector<std::uint8_t> reference;
    {
        Host h(Plugin::fresh());
        prepare(h);
        ASSERT_TRUE(setUp(h)) << dir.last_line();
        auto call = h.render(5, true);
        ASSERT_EQ(call->renderErr, PF_Err_NONE);
        reference = call->output_pixels();
        ASSERT_EQ(h.render(5, true)->renderErr, PF_Err_NONE);
        h.gpu_device_setdown(const_cast<void*>(h.gpuData));
    }
    std::vector<std::string> renders = dir.lines_with("] render ");
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_NE(renders[0].find(" OpenCL "), std::string::npos) << renders[0];
    EXPECT_NE(renders[1].find("noise kept from an earlier frame"), std::string::npos) << renders[1];

    setenv("VN_FORCE_GPU_FAIL", "1", 1);
    Host h(Plugin::fresh());
    prepare(h);
    ASSERT_TRUE(setUp(h)) << dir.last_line();
    auto first = h.render(5, true);
    auto second = h.render(5, true);
    // A neighbour whose device buffer is too small to download is absent;
    // without the input the fallback renders nothing.
    h.shapeWorld = [](std::int32_t id, Host::WorldShape& s) { s.none = id == 2; };
    auto withoutNeighbour = h.render(5, true);
    h.shapeWorld = [](std::int32_t id, Host::WorldShape& s) { s.gpuBytes = id == 2 ? 16 : -1; };
    auto shortNeighbour = h.render(5, true);
    h.shapeWorld = [](std::int32_t id, Host::WorldShape& s) { s.gpuBytes = id == 0 ? 16 : -1; };
    auto shortInput = h.render(5, true);
    unsetenv("VN_FORCE_GPU_FAIL");
    h.gpu_device_setdown(const_cast<void*>(h.gpuData));

    ASSERT_EQ(first->renderErr, PF_Err_NONE) << dir.last_line();
    EXPECT_TRUE(first->output_pixels() == reference);
    EXPECT_TRUE(second->output_pixels() == reference);
    ASSERT_EQ(withoutNeighbour->renderErr, PF_Err_NONE);
    EXPECT_FALSE(withoutNeighbour->output_pixels() == reference);
    ASSERT_EQ(shortNeighbour->renderErr, PF_Err_NONE);
    EXPECT_TRUE(shortNeighbour->output_pixels() == withoutNeighbour->output_pixels());
    EXPECT_EQ(shortInput->renderErr, PF_Err_OUT_OF_MEMORY);
    const std::vector<std::uint8_t> untouched = shortInput->output_pixels();
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::uint8_t b) { return b == 0xCD; }));

    const std::vector<std::string> failed = dir.lines_with("GPU render failed");
    ASSERT_EQ(failed.size(), 5u);
    for (const std::string& l : failed) EXPECT_EQ(l, "[Velnor 1.1.0] GPU render failed (OpenCL): forced - using the CPU");
    EXPECT_TRUE(dir.lines_with("CPU fallback failed").empty()) << "a missing input fails without a message";
    renders = dir.lines_with("] render ");
    ASSERT_EQ(renders.size(), 6u); // two of the reference, four fallbacks
    const std::regex label(R"(.* OpenCL failed, CPU (AVX512|AVX2|SSE|scalar) \d+\.\d ms .*)");
    for (std::size_t i = 2; i < renders.size(); ++i) EXPECT_TRUE(std::regex_match(renders[i], label)) << renders[i];
    EXPECT_NE(renders[3].find("noise measured"), std::string::npos) << "no measurement kept from a fallback: "
                                                                   << renders[3];
    EXPECT_TRUE(h.suites_balanced());
}
