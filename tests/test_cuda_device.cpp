// The CUDA device and backend against the substitute driver (first on the
// library search path for this executable): loading the driver, every
// setup message, the description, the launch geometry, buffers and
// transfers, the allocation retry, the messages of failing operations, and
// the host's context made current exactly while it is needed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backends/cuda/cuda_device.h"
#include "kernel_runner.h"
#include "kernels/kernel_names.h"
#include "tests/cuda_substitute/substitute.h"

namespace {

// A context and stream made as a host makes them; no context is left
// current on the test's thread.
struct HostContext {
    const CudaApi& api = cuda_api();
    CUcontext context = nullptr;
    CUstream stream = nullptr;
    HostContext()
    {
        if (!api.loaded || api.cuCtxCreate_v2(&context, 0, 0) != CUDA_SUCCESS) return;
        api.cuStreamCreate(&stream, 0);
        CUcontext c = nullptr;
        api.cuCtxPopCurrent_v2(&c);
    }
    ~HostContext()
    {
        if (stream) api.cuStreamDestroy_v2(stream);
        if (context) api.cuCtxDestroy_v2(context);
    }
};

std::string real_ptx() { return std::string(vn_ptx_program, vn_ptx_program_size); }

std::unique_ptr<CudaDevice> make_device(const HostContext& h, const std::string& ptx, std::size_t kp,
                                        std::string& message)
{
    return std::unique_ptr<CudaDevice>(
        make_cuda_device(h.api, h.context, h.stream, ptx.c_str(), ptx.size(), kp, &message));
}

struct CudaFixture : ::testing::Test {
    HostContext host;
    std::unique_ptr<CudaDevice> device;
    VnSubStats before{};
    void SetUp() override
    {
        ASSERT_TRUE(host.api.loaded) << "the substitute driver is not on the library search path";
        ASSERT_TRUE(host.stream);
        if (real_ptx().empty()) GTEST_SKIP() << "this build has no PTX (built without a CUDA compiler)";
        ASSERT_TRUE(substitute_stats(before));
        std::string message;
        device = make_device(host, real_ptx(), sizeof(VNKP), message);
        ASSERT_TRUE(device) << message;
    }
};

VnSubStats stats()
{
    VnSubStats s;
    substitute_stats(s);
    return s;
}

} // namespace

// The driver is used only when the library has every entry point and
// cuInit(0) succeeds.
TEST(CudaDriver, LoadedOnlyWhenCompleteAndInitialised)
{
    const CudaApi& process = cuda_api();
    ASSERT_TRUE(process.loaded) << "the substitute driver is not on the library search path";
    EXPECT_NE(process.cuLaunchKernel, nullptr);
    EXPECT_NE(process.cuCtxCreate_v2, nullptr);

    const CudaApi missing = load_cuda_api("libvelnor-no-such-driver.so.1");
    EXPECT_FALSE(missing.loaded);
    EXPECT_EQ(missing.cuInit, nullptr);
    EXPECT_EQ(missing.cuMemAlloc_v2, nullptr);
    EXPECT_EQ(missing.failure, "libvelnor-no-such-driver.so.1 cannot be loaded");
    EXPECT_TRUE(process.failure.empty()) << process.failure;
    {
        SubstituteFailures f("cuInit");
        const CudaApi failing = load_cuda_api("libcuda.so.1");
        EXPECT_FALSE(failing.loaded);
        EXPECT_EQ(failing.cuLaunchKernel, nullptr);
        EXPECT_EQ(failing.failure.rfind("cuInit failed (", 0), 0u) << failing.failure;
    }
    EXPECT_TRUE(load_cuda_api("libcuda.so.1").loaded);
}

// The plug-in's factory loads the carried PTX, or says that the build has
// none.
TEST(CudaSetup, TheCarriedKernels)
{
    HostContext host;
    ASSERT_TRUE(host.stream) << "the substitute driver is not on the library search path";
    std::string message;
    std::unique_ptr<VNGpuDevice> d(make_cuda_device(host.context, host.stream, &message));
    if (vn_ptx_program_size == 0) {
        EXPECT_FALSE(d);
        EXPECT_EQ(message, "this build has no CUDA kernels");
        EXPECT_EQ(vn_ptx_kp_size, 0u);
    } else {
        ASSERT_TRUE(d) << message;
        EXPECT_EQ(vn_ptx_kp_size, sizeof(VNKP));
        EXPECT_EQ(d->framework(), VN_GPU_CUDA);
    }
}

// Every way setup can fail gives its message and leaves nothing behind: no
// module, no device memory, no context left current.
TEST(CudaSetup, EveryFailureSaysWhy)
{
    HostContext host;
    ASSERT_TRUE(host.stream) << "the substitute driver is not on the library search path";
    if (real_ptx().empty()) GTEST_SKIP() << "this build has no PTX (built without a CUDA compiler)";
    const CudaApi noDriver{};
    const std::string ptx = real_ptx();
    std::string withoutEntry = ptx;
    const std::size_t at = withoutEntry.find(".entry vnk_k_tfin(");
    ASSERT_NE(at, std::string::npos);
    withoutEntry.replace(at, 18, ".entry vnk_k_tfix(");
    struct Case {
        const char* what;
        const CudaApi* api;
        std::string ptx;
        std::size_t kp;
        const char* failures;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no driver", &noDriver, ptx, sizeof(VNKP), "", "CUDA driver not found"},
        {"no PTX in the build", &host.api, "", sizeof(VNKP), "", "this build has no CUDA kernels"},
        {"another parameter block", &host.api, ptx, 160, "",
         "CUDA kernels and host code disagree on the parameter block"},
        {"JIT failure", &host.api, ptx, sizeof(VNKP), "cuModuleLoadDataEx",
         "cuModuleLoadDataEx failed (218, a PTX JIT compilation failed): substitute JIT: injected failure"},
        {"not PTX", &host.api, "hello", sizeof(VNKP), "",
         "cuModuleLoadDataEx failed (218, a PTX JIT compilation failed): substitute JIT: the image is not PTX text"},
        {"context not made current", &host.api, ptx, sizeof(VNKP), "cuCtxPushCurrent_v2",
         "cuModuleLoadDataEx failed (201, invalid device context): "},
        {"fifth function missing", &host.api, ptx, sizeof(VNKP), "cuModuleGetFunction@5",
         "cuModuleGetFunction failed (500, named symbol not found) vnk_k_blk1"},
        {"entry missing from the PTX", &host.api, withoutEntry, sizeof(VNKP), "",
         "cuModuleGetFunction failed (500, named symbol not found) vnk_k_tfin"},
        {"a code without a text", &host.api, ptx, sizeof(VNKP), "cuModuleGetFunction@1=4242",
         "cuModuleGetFunction failed (4242) vnk_k_load_bgra"},
    };
    for (const Case& c : cases) {
        VnSubStats before, after;
        ASSERT_TRUE(substitute_stats(before));
        std::string message;
        {
            SubstituteFailures f(c.failures);
            auto d = std::unique_ptr<CudaDevice>(make_cuda_device(*c.api, host.context, host.stream, c.ptx.c_str(),
                                                                  c.ptx.size(), c.kp, &message));
            EXPECT_FALSE(d) << c.what;
        }
        EXPECT_EQ(message, c.message) << c.what;
        ASSERT_TRUE(substitute_stats(after));
        EXPECT_EQ(after.liveModules, before.liveModules) << c.what;
        EXPECT_EQ(after.liveAllocations, before.liveAllocations) << c.what;
        EXPECT_EQ(after.pushes - before.pushes, after.pops - before.pops) << c.what;
        EXPECT_EQ(after.threadDepth, 0) << c.what;
    }
}

// A device says how long its module took to load; every function's thread
// limit is the driver's; destruction unloads the module with the context
// current and releases the pooled memory.
TEST_F(CudaFixture, DescriptionAndLifetime)
{
    EXPECT_TRUE(std::regex_match(device->description, std::regex(R"(CUDA: 23 kernels loaded in \d+\.\d{6} ms)")))
        << device->description;
    EXPECT_EQ(device->framework(), VN_GPU_CUDA);
    for (int id = 0; id < VN_KERNEL_COUNT; ++id) EXPECT_EQ(device->max_threads[id], 1024) << id;
    EXPECT_EQ(stats().liveModules, before.liveModules + 1);
    EXPECT_EQ(stats().threadDepth, 0) << "setup pops the context it pushed";

    VNBackend* b = device->create_backend();
    VNBuffer buf = b->alloc(1000);
    b->free(buf);
    device->release_backend(b);
    EXPECT_EQ(device->pooled_bytes(), 1000u);
    device.reset();
    const VnSubStats after = stats();
    EXPECT_EQ(after.liveModules, before.liveModules);
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
    EXPECT_EQ(after.withoutContext, before.withoutContext);
    EXPECT_EQ(after.pushes - before.pushes, after.pops - before.pops);
}

// Blocks of 64 x 1 for one row, 16 x 16 otherwise, halved to the kernel's
// limit; the grid covers the items.
TEST(CudaLaunch, Geometry)
{
    struct Case {
        std::int32_t limit, gw, gh;
        unsigned bx, by, gx, gy;
    } cases[] = {
        {1024, 1920, 1, 64, 1, 30, 1}, {128, 100, 50, 16, 8, 7, 7},    {1024, 1920, 1080, 16, 16, 120, 68},
        {256, 17, 17, 16, 16, 2, 2},   {32, 65, 1, 32, 1, 3, 1},       {16, 7, 7, 16, 1, 1, 7},
        {0, 3, 2, 1, 1, 3, 2},         {1024, 2147483647, 1, 64, 1, 33554432, 1},
    };
    for (const Case& c : cases) {
        const CudaLaunchGeometry g = cuda_launch_geometry(c.limit, c.gw, c.gh);
        EXPECT_EQ(g.block[0], c.bx) << c.limit << " " << c.gw << "x" << c.gh;
        EXPECT_EQ(g.block[1], c.by) << c.limit << " " << c.gw << "x" << c.gh;
        EXPECT_EQ(g.grid[0], c.gx) << c.limit << " " << c.gw << "x" << c.gh;
        EXPECT_EQ(g.grid[1], c.gy) << c.limit << " " << c.gw << "x" << c.gh;
    }
}

// Buffers come from the pool or the driver, hold what is uploaded at any
// offset, copy between each other, and a launch runs the kernel with the
// buffers and parameter block it was given: the device's result equals the
// CPU backend's. The context is current on the render thread exactly while
// the backend lives.
TEST_F(CudaFixture, BuffersTransfersAndLaunches)
{
    VNBackend* b = device->create_backend();
    EXPECT_EQ(stats().threadDepth, 1);
    EXPECT_STREQ(b->name(), "CUDA");
    EXPECT_FALSE(b->is_cpu());

    VNBuffer empty = b->alloc(0);
    EXPECT_NE(empty.handle, 0u);
    EXPECT_EQ(empty.size, 4u);
    EXPECT_TRUE(empty.owned);

    std::vector<std::uint8_t> data(300), back(300, 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = (std::uint8_t)(i * 7 + 1);
    VNBuffer a = b->alloc(300), c = b->alloc(300);
    ASSERT_TRUE(a.handle && c.handle) << b->error;
    ASSERT_TRUE(b->upload(a, data.data(), 200, 100)) << b->error;
    ASSERT_TRUE(b->upload(a, data.data() + 200, 100, 0)) << b->error;
    ASSERT_TRUE(b->copy(c, 50, a, 0, 250)) << b->error;
    ASSERT_TRUE(b->download(c, back.data(), 250, 50)) << b->error;
    std::vector<std::uint8_t> want(data.begin() + 200, data.end());
    want.insert(want.end(), data.begin(), data.begin() + 150);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), back.begin()));

    // The pool hands a freed buffer back without asking the driver.
    const std::int64_t allocations = stats().allocations;
    const std::uint64_t handle = a.handle;
    b->free(a);
    EXPECT_EQ(a.handle, 0u);
    VNBuffer again = b->alloc(280);
    EXPECT_EQ(again.handle, handle);
    EXPECT_EQ(again.size, 300u);
    EXPECT_EQ(stats().allocations, allocations);

    // A 2x reduction of a 9x7 plane, on the device and on the CPU.
    std::vector<float> src(9 * 7), dstCpu(5 * 4, -1.0f), dstDev(5 * 4, -1.0f);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = (float)((i * 37) % 11) * 0.25f;
    VNKP kp = zero_kp();
    kp.w = 9, kp.h = 7, kp.pitch = 9, kp.ps = 63, kp.w2 = 5, kp.h2 = 4, kp.pitch2 = 5, kp.ps2 = 20;
    kp.i0 = 1; // one plane
    std::vector<float> srcCopy = src;
    ASSERT_TRUE(cpu_run(VN_K_DOWN2, 5, 4, {&srcCopy, &dstCpu}, kp, false));
    ASSERT_EQ(backend_run(b, VN_K_DOWN2, 5, 4, {&src, &dstDev}, kp), "");
    EXPECT_EQ(std::memcmp(dstCpu.data(), dstDev.data(), dstCpu.size() * 4), 0);

    b->free(empty);
    b->free(c);
    b->free(again);
    device->release_backend(b);
    EXPECT_EQ(stats().threadDepth, 0);
    EXPECT_EQ(stats().freedWhileQueued, before.freedWhileQueued);
}

// A failed allocation lets the stream drain and gives the pool's memory
// back before it tries once more; a second failure is reported.
TEST_F(CudaFixture, AllocationRetriesAfterFlushingThePool)
{
    VNBackend* b = device->create_backend();
    VNBuffer big = b->alloc(1 << 20);
    ASSERT_TRUE(big.handle);
    b->free(big);
    ASSERT_EQ(device->pooled_bytes(), 1u << 20);
    const VnSubStats s0 = stats();
    {
        SubstituteFailures f("cuMemAlloc_v2@1");
        VNBuffer small = b->alloc(4096);
        EXPECT_NE(small.handle, 0u) << b->error;
        EXPECT_EQ(device->pooled_bytes(), 0u) << "the pool was flushed";
        const VnSubStats s1 = stats();
        EXPECT_EQ(s1.synchronisations, s0.synchronisations + 1);
        EXPECT_EQ(s1.liveAllocations, s0.liveAllocations) << "one freed by the flush, one made";
        b->free(small);
    }
    {
        SubstituteFailures f("cuMemAlloc_v2@1,cuMemAlloc_v2@2");
        VNBuffer none = b->alloc(8192);
        EXPECT_EQ(none.handle, 0u);
        EXPECT_EQ(none.size, 0u);
        EXPECT_EQ(b->error, "cuMemAlloc failed (2, out of memory)");
    }
    device->release_backend(b);
}

// Each operation names its call in its message, with the driver's text for
// the code when it has one; an error of queued work surfaces at the next
// synchronisation.
TEST_F(CudaFixture, FailingOperationsSayWhich)
{
    VNBackend* b = device->create_backend();
    std::vector<float> host(64, 1.0f);
    VNBuffer x = b->alloc(256), y = b->alloc(256);
    ASSERT_TRUE(x.handle && y.handle);
    VNKP kp = zero_kp();
    kp.gw = kp.gh = 4;
    const VNBuffer bufs[2] = {x, y};
    struct Case {
        const char* failures;
        std::function<bool()> op;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"cuMemcpyHtoDAsync_v2", [&] { return b->upload(x, host.data(), 256, 0); },
         "cuMemcpyHtoD failed (1, invalid argument)"},
        {"cuStreamSynchronize", [&] { return b->upload(x, host.data(), 256, 0); },
         "cuMemcpyHtoD failed (719, unspecified launch failure)"},
        {"cuMemcpyDtoHAsync_v2=12345", [&] { return b->download(x, host.data(), 256, 0); },
         "cuMemcpyDtoH failed (12345)"},
        {"cuStreamSynchronize", [&] { return b->download(x, host.data(), 256, 0); },
         "cuMemcpyDtoH failed (719, unspecified launch failure)"},
        {"cuMemcpyDtoDAsync_v2", [&] { return b->copy(y, 0, x, 0, 256); },
         "cuMemcpyDtoD failed (1, invalid argument)"},
        {"cuLaunchKernel", [&] { return b->launch(VN_K_DOWN2, 4, 4, bufs, 2, &kp); },
         "cuLaunchKernel failed (719, unspecified launch failure) vnk_k_down2"},
        {"cuStreamSynchronize", [&] { return b->finish(); },
         "cuStreamSynchronize failed (719, unspecified launch failure)"},
    };
    for (const Case& c : cases) {
        b->error.clear();
        SubstituteFailures f(c.failures);
        EXPECT_FALSE(c.op()) << c.failures;
        EXPECT_EQ(b->error, c.message) << c.failures;
    }
    // Copies past the end of a buffer are the driver's to refuse; the
    // backend reports them like any failure.
    EXPECT_FALSE(b->upload(x, host.data(), 256, 4));
    EXPECT_EQ(b->error, "cuMemcpyHtoD failed (1, invalid argument)");
    EXPECT_TRUE(b->launch(VN_K_DOWN2, 0, 4, bufs, 2, &kp)) << "an empty grid launches nothing";
    EXPECT_FALSE(b->launch(VN_KERNEL_COUNT, 4, 4, bufs, 2, &kp));
    b->free(x);
    b->free(y);
    device->release_backend(b);
}

// The pool releases buffers from any thread, also from one where no
// context is current (the trim thread's): its release makes the host's
// context current for the call.
TEST_F(CudaFixture, PooledBuffersAreReleasedWithTheContextCurrent)
{
    VNBackend* b = device->create_backend();
    for (int i = 0; i < 3; ++i) {
        VNBuffer buf = b->alloc(1000 + 100000 * i);
        b->free(buf);
    }
    device->release_backend(b);
    const VnSubStats s0 = stats();
    std::thread([&] { device->trim(); }).join();
    const VnSubStats s1 = stats();
    EXPECT_EQ(device->pooled_bytes(), 0u);
    EXPECT_EQ(s1.liveAllocations, s0.liveAllocations - 3);
    EXPECT_EQ(s1.withoutContext, s0.withoutContext);
}
