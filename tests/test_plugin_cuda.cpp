// GPU rendering through the plug-in on CUDA, against the substitute driver
// (first on the library search path for this executable): device setup and
// setdown, the setup failures as the log reports them, GPU renders equal to
// CPU renders byte for byte, several renders at once, and a failure in the
// middle of a render redone on the CPU with the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host.h"
#include "tests/cuda_substitute/substitute.h"

using testhost::CudaHostDevice;
using testhost::Host;
using testhost::Plugin;
using testhost::TempLogDir;

namespace {

void* set_up_cuda(Host& h)
{
    PF_OutData out = {};
    void* handle = nullptr;
    h.gpu_device_setup(PF_GPU_Framework_CUDA, 0, out, &handle);
    return handle;
}

// The CUDA device of the shared plug-in, set up once per test process and
// never set down.
const void* shared_cuda_device()
{
    static void* handle = [] {
        Host h;
        return set_up_cuda(h);
    }();
    return handle;
}

// A host with the parameters added, footage of its own and the shared CUDA
// device.
struct CudaRender : ::testing::Test {
    TempLogDir logDir;
    Host host;
    void SetUp() override
    {
        ASSERT_TRUE(CudaHostDevice::get().ok()) << CudaHostDevice::get().message;
        ASSERT_EQ(host.setup(), PF_Err_NONE);
        host.input.seed = testhost::unique_seed();
        ASSERT_TRUE(shared_cuda_device()) << logDir.last_line();
        host.gpuData = shared_cuda_device();
    }
    std::vector<std::uint8_t> render_on(Host& h, bool gpu, int frame, PF_Err* err = nullptr)
    {
        h.pixelFormat = gpu ? PF_PixelFormat_GPU_BGRA128 : PF_PixelFormat_ARGB128;
        h.whatGpu = gpu ? PF_GPU_Framework_CUDA : PF_GPU_Framework_NONE;
        auto call = h.render(frame, gpu);
        if (err) *err = call->renderErr;
        return call->output_pixels();
    }
};

// What the effect left with the driver: no context current on this
// thread, nothing freed under queued work, no call without a context.
void expect_clean_driver(const VnSubStats& before, const char* what)
{
    VnSubStats after;
    ASSERT_TRUE(substitute_stats(after)) << what;
    EXPECT_EQ(after.threadDepth, 0) << what;
    EXPECT_EQ(after.pushes - before.pushes, after.pops - before.pops) << what;
    EXPECT_EQ(after.freedWhileQueued, before.freedWhileQueued) << what;
    EXPECT_EQ(after.withoutContext, before.withoutContext) << what;
}

} // namespace

// Setup on a CUDA device gives the host a handle and exactly the GPU render
// flag and logs the module's load time; setdown unloads the module and
// gives every device buffer back.
TEST(CudaDeviceSetup, SetupMakesADeviceAndSetdownDestroysIt)
{
    ASSERT_TRUE(CudaHostDevice::get().ok()) << CudaHostDevice::get().message;
    TempLogDir dir;
    VnSubStats before;
    ASSERT_TRUE(substitute_stats(before));
    Host host;
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    PF_OutData out = {};
    out.out_flags2 = 0x0A021408;
    void* handle = nullptr;
    ASSERT_EQ(host.gpu_device_setup(PF_GPU_Framework_CUDA, 0, out, &handle), PF_Err_NONE);
    ASSERT_NE(handle, nullptr) << dir.last_line();
    EXPECT_EQ(out.out_flags2, PF_OutFlag2_SUPPORTS_GPU_RENDER_F32);
    EXPECT_TRUE(std::regex_match(dir.last_line(),
                                 std::regex(R"(\[Velnor 1\.1\.0\] GPU ready: CUDA: 23 kernels loaded in \d+\.\d{6} ms)")))
        << dir.last_line();
    VnSubStats loaded;
    ASSERT_TRUE(substitute_stats(loaded));
    EXPECT_EQ(loaded.liveModules, before.liveModules + 1);

    // One render, so that the pool holds buffers at setdown.
    host.gpuData = handle;
    host.pixelFormat = PF_PixelFormat_GPU_BGRA128;
    host.whatGpu = PF_GPU_Framework_CUDA;
    EXPECT_EQ(host.render(5, true)->renderErr, PF_Err_NONE) << dir.last_line();
    EXPECT_EQ(host.gpu_device_setdown(handle, PF_GPU_Framework_CUDA), PF_Err_NONE);
    EXPECT_EQ(host.handlesDisposed.load(), 1);
    EXPECT_TRUE(host.suites_balanced());
    VnSubStats after;
    ASSERT_TRUE(substitute_stats(after));
    EXPECT_EQ(after.liveModules, before.liveModules);
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
    expect_clean_driver(before, "setup, render, setdown");
}

// A device that cannot be set up leaves the GPU flag clear and logs why.
TEST(CudaDeviceSetup, FailuresAreLogged)
{
    ASSERT_TRUE(CudaHostDevice::get().ok()) << CudaHostDevice::get().message;
    struct Case {
        const char* failures;
        bool freshPlugin; // the driver is loaded once per plug-in instance
        const char* message;
    } cases[] = {
        {"cuInit", true, "CUDA driver not found"},
        {"cuModuleLoadDataEx", false,
         "cuModuleLoadDataEx failed (218, a PTX JIT compilation failed): substitute JIT: injected failure"},
        {"cuModuleGetFunction@23", false, "cuModuleGetFunction failed (500, named symbol not found) vnk_k_tfin"},
    };
    for (const Case& c : cases) {
        TempLogDir dir;
        VnSubStats before;
        ASSERT_TRUE(substitute_stats(before));
        SubstituteFailures f(c.failures);
        Host host(c.freshPlugin ? Plugin::fresh() : Plugin::get());
        PF_OutData out = {};
        out.out_flags2 = 0x0A021408;
        void* handle = nullptr;
        EXPECT_EQ(host.gpu_device_setup(PF_GPU_Framework_CUDA, 0, out, &handle), PF_Err_NONE) << c.failures;
        EXPECT_EQ(handle, nullptr) << c.failures;
        EXPECT_EQ(out.out_flags2, 0x0A021408 & ~PF_OutFlag2_SUPPORTS_GPU_RENDER_F32) << c.failures;
        EXPECT_EQ(dir.last_line(), std::string("[Velnor 1.1.0] GPU setup failed (framework 3, device 0): ") + c.message);
        VnSubStats after;
        ASSERT_TRUE(substitute_stats(after));
        EXPECT_EQ(after.liveModules, before.liveModules) << c.failures;
        expect_clean_driver(before, c.failures);
    }
}

// The CUDA render of every view and Quality, with temporal filtering and
// the unsharp mask, equals the CPU render of the same float frame byte for
// byte.
TEST_F(CudaRender, GpuRendersEqualCpuRenders)
{
    struct Case {
        const char* what;
        std::function<void(Host&)> set;
    };
    const std::vector<Case> cases = {
        {"Final Output, Balanced", [](Host&) {}},
        {"Fast", [](Host& h) { h.set_popup(72, 1); }},
        {"Best", [](Host& h) { h.set_popup(72, 3); }},
        {"Preview", [](Host& h) {
             h.set_popup(1, 1);
             h.set_float(4, 40);
             h.set_float(5, 30);
         }},
        {"Noise Samples", [](Host& h) { h.set_popup(1, 2); }},
        {"Blending Matte", [](Host& h) {
             h.set_popup(1, 3);
             h.mask.present = true;
         }},
        {"Removed Noise", [](Host& h) { h.set_popup(1, 5); }},
        {"temporal, 4 neighbours, unsharp mask, 150x100", [](Host& h) {
             h.input.width = 150;
             h.input.height = 100;
             h.set_checkbox(26, 1);
             h.set_popup(73, 2);
             h.set_float(31, 80);
         }},
    };
    VnSubStats before;
    ASSERT_TRUE(substitute_stats(before));
    for (const Case& c : cases) {
        Host h;
        ASSERT_EQ(h.setup(), PF_Err_NONE);
        h.input.seed = testhost::unique_seed();
        h.gpuData = shared_cuda_device();
        c.set(h);
        const std::vector<std::uint8_t> cpu = render_on(h, false, 5);
        PF_Err err = PF_Err_NONE;
        const std::vector<std::uint8_t> gpu = render_on(h, true, 5, &err);
        ASSERT_EQ(err, PF_Err_NONE) << c.what << ": " << logDir.last_line();
        EXPECT_TRUE(gpu == cpu) << c.what;
    }
    EXPECT_TRUE(logDir.lines_with("GPU render failed").empty()) << logDir.last_line();
    expect_clean_driver(before, "renders");
}

// The host may render on several threads at once on one device; each
// render makes the context current on its own thread.
TEST_F(CudaRender, FourRendersAtOnceEqualFourInSeries)
{
    host.set_checkbox(26, 1);
    constexpr int kThreads = 4;
    std::vector<std::vector<std::uint8_t>> serial(kThreads);
    for (int f = 0; f < kThreads; ++f) serial[f] = render_on(host, true, f + 3);
    const testhost::RendersAtOnce concurrent = testhost::render_at_once(host, 3, kThreads);
    for (int f = 0; f < kThreads; ++f) {
        EXPECT_EQ(concurrent.errors[f], PF_Err_NONE) << f;
        EXPECT_TRUE(concurrent.outputs[f] == serial[f]) << "frame " << f + 3;
    }
    EXPECT_TRUE(logDir.lines_with("GPU render failed").empty()) << logDir.last_line();
}

// A driver failure in the middle of a render (a launch, an upload, a
// synchronisation, device memory running out) is redone on the CPU:
// the same bytes, the failure in the log with the driver's message, and the
// fallback's label. A newly loaded plug-in, so that every render is logged.
TEST_F(CudaRender, AFailureMidRenderFallsBackToTheCpu)
{
    Host h(Plugin::fresh());
    ASSERT_EQ(h.setup(), PF_Err_NONE);
    h.input.seed = testhost::unique_seed();
    h.gpuData = set_up_cuda(h);
    ASSERT_TRUE(h.gpuData) << logDir.last_line();
    h.set_checkbox(26, 1);
    h.set_float(31, 60);
    h.set_float(36, -1); // measured on the current frame
    // The host's own calls come first (four worlds: the input, the output,
    // two neighbours); the counts start with them. Memory runs out for the
    // first render, while the device's pool is empty: the engine's smaller
    // bands cannot help when no allocation succeeds.
    struct Case {
        const char* failures;
        const char* message; // a pattern
    } cases[] = {
        {"cuMemAlloc_v2@5+", R"(out of memory \(cuMemAlloc failed \(2, out of memory\)\))"},
        {"cuLaunchKernel@40", R"(cuLaunchKernel failed \(719, unspecified launch failure\) vnk_k_\w+)"},
        {"cuMemcpyHtoDAsync_v2@6", R"(cuMemcpyHtoD failed \(1, invalid argument\))"},
        {"cuStreamSynchronize@7",
         R"((cuMemcpyHtoD|cuMemcpyDtoH|cuStreamSynchronize) failed \(719, unspecified launch failure\))"},
    };
    std::vector<std::vector<std::uint8_t>> outputs;
    for (const Case& c : cases) {
        TempLogDir dir;
        VnSubStats before;
        ASSERT_TRUE(substitute_stats(before));
        PF_Err err = -1;
        std::vector<std::uint8_t> out;
        {
            SubstituteFailures f(c.failures);
            out = render_on(h, true, 5, &err);
        }
        EXPECT_EQ(err, PF_Err_NONE) << c.failures;
        outputs.push_back(out);
        const std::vector<std::string> failed = dir.lines_with("GPU render failed");
        ASSERT_EQ(failed.size(), 1u) << c.failures << ": " << dir.last_line();
        EXPECT_TRUE(std::regex_match(failed[0], std::regex(std::string(R"(\[Velnor 1\.1\.0\] GPU render failed \(CUDA\): .*)") +
                                                           c.message + " - using the CPU")))
            << failed[0];
        const std::vector<std::string> renders = dir.lines_with("] render ");
        ASSERT_EQ(renders.size(), 1u) << c.failures;
        EXPECT_TRUE(std::regex_match(renders[0], std::regex(R"(.* CUDA failed, CPU (AVX512|AVX2|SSE|scalar) .*)")))
            << renders[0];
        expect_clean_driver(before, c.failures);
    }
    const std::vector<std::uint8_t> reference = render_on(h, true, 5);
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_TRUE(outputs[i] == reference) << cases[i].failures;
    EXPECT_TRUE(std::regex_match(logDir.last_line(), std::regex(R"(.*\] render \d+: 64x48 CUDA \d+\.\d ms .*)")))
        << "the render without a failure ran on CUDA: " << logDir.last_line();
    h.gpu_device_setdown(const_cast<void*>(h.gpuData), PF_GPU_Framework_CUDA);
    EXPECT_TRUE(h.suites_balanced());
}
