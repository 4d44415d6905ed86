// The OpenCL device and backend on PoCL: loading the runtime, the setup
// failures and their messages, the device judgement through setup, and the
// backend's buffers, transfers and launches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ocl_harness.h"

namespace {

OclHarness& ocl() { return shared_ocl(); }

using BackendPtr = std::unique_ptr<VNBackend, std::function<void(VNBackend*)>>;

BackendPtr borrow(VNGpuDevice* d)
{
    return BackendPtr(d->create_backend(), [d](VNBackend* b) { d->release_backend(b); });
}

// make_opencl_device on the harness's context and queue with a table and a
// program of the test's choosing.
std::unique_ptr<OpenCLDevice> make_device(const OpenCLApi& api, const std::string& program, std::string* why,
                                          cl_command_queue queue = nullptr)
{
    return std::unique_ptr<OpenCLDevice>(make_opencl_device(api, ocl().context(), ocl().device(),
                                                            queue ? queue : ocl().queue(), program.data(),
                                                            program.size(), why));
}

std::string real_program() { return std::string(vn_opencl_program, vn_opencl_program_size); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

} // namespace

// The table is loaded only when the library and every entry point exist;
// a missing runtime is "OpenCL runtime not found" at setup.
TEST(OpenCLRuntime, LoadedOnlyWithEveryEntryPoint)
{
    EXPECT_TRUE(opencl_api().loaded);
    EXPECT_NE(opencl_api().clGetCommandQueueInfo, nullptr);
    for (const char* library : {"libvelnor-no-such-opencl.so.1", "libm.so.6"}) {
        const OpenCLApi api = load_opencl_api(library);
        EXPECT_FALSE(api.loaded) << library;
        EXPECT_EQ(api.clGetPlatformIDs, nullptr) << library;
        EXPECT_EQ(api.clCreateProgramWithSource, nullptr) << library;
        EXPECT_EQ(api.clReleaseContext, nullptr) << library;
    }
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    static const OpenCLApi missing = load_opencl_api("libvelnor-no-such-opencl.so.1");
    std::string why;
    EXPECT_FALSE(make_device(missing, real_program(), &why));
    EXPECT_EQ(why, "OpenCL runtime not found");
}

// A program that does not build: the clBuildProgram message followed by
// ": " and the compiler's log; a program without one of the kernels: the
// clCreateKernel message naming the entry.
TEST(OpenCLDevice, SetupFailuresCarryTheirReason)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    std::string why;
    EXPECT_FALSE(make_device(opencl_api(), real_program() + "\nthis_is_not_opencl_c velnor_marker;\n", &why));
    EXPECT_TRUE(starts_with(why, "clBuildProgram failed (-11): ")) << why;
    EXPECT_NE(why.find("this_is_not_opencl_c"), std::string::npos) << "the build log names the fault: " << why;

    why.clear();
    EXPECT_FALSE(make_device(opencl_api(), "__kernel void vnk_k_load_bgra(__global float* a) {}\n", &why));
    EXPECT_EQ(why, "clCreateKernel failed (-46) vnk_k_down2");
}

namespace {

// A device that reports another single-precision configuration, through the
// table's clGetDeviceInfo.
cl_device_fp_config g_reportedFp = 0;
cl_int CL_API_CALL fake_device_info(cl_device_id d, cl_device_info what, size_t size, void* value, size_t* ret)
{
    if (what == CL_DEVICE_SINGLE_FP_CONFIG && value && size >= sizeof g_reportedFp) {
        std::memcpy(value, &g_reportedFp, sizeof g_reportedFp);
        if (ret) *ret = sizeof g_reportedFp;
        return CL_SUCCESS;
    }
    return opencl_api().clGetDeviceInfo(d, what, size, value, ret);
}

} // namespace

// Setup refuses, before building anything, a device whose single precision
// flushes denormals or lacks correctly rounded divide and square root, and
// an out-of-order queue (PoCL makes real ones).
TEST(OpenCLDevice, SetupRefusesDevicesThatCannotGiveTheCpuBits)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    cl_device_fp_config real = 0;
    ASSERT_EQ(clGetDeviceInfo(ocl().device(), CL_DEVICE_SINGLE_FP_CONFIG, sizeof real, &real, nullptr), CL_SUCCESS);
    static OpenCLApi api;
    api = opencl_api();
    api.clGetDeviceInfo = fake_device_info;
    struct Case {
        cl_device_fp_config fp;
        const char* fragment;
    } cases[] = {{real & ~(cl_device_fp_config)CL_FP_DENORM, "denormals"},
                 {real & ~(cl_device_fp_config)CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT, "correctly rounded"}};
    for (const Case& c : cases) {
        g_reportedFp = c.fp;
        std::string why;
        EXPECT_FALSE(make_device(api, real_program(), &why));
        EXPECT_NE(why.find(c.fragment), std::string::npos) << why;
    }

    cl_int err = 0;
    cl_command_queue ooo =
        clCreateCommandQueue(ocl().context(), ocl().device(), CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    std::string why;
    EXPECT_FALSE(make_device(opencl_api(), real_program(), &why, ooo));
    EXPECT_EQ(why, "the host's OpenCL command queue runs commands out of order; the effect needs an in-order queue");
    clReleaseCommandQueue(ooo);
}

TEST(OpenCLDevice, DescribesItselfByName)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    OpenCLDevice* d = ocl().opencl_device();
    char name[256] = {};
    clGetDeviceInfo(ocl().device(), CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
    EXPECT_EQ(d->description, std::string("OpenCL device: ") + name);
    EXPECT_EQ(d->framework(), VN_GPU_OPENCL);
    for (int id = 0; id < VN_KERNEL_COUNT; ++id) {
        EXPECT_NE(d->kernels[id], nullptr) << id;
        EXPECT_GE(d->max_group[id], 1u) << id;
    }
}

// Buffers: an empty request gets 4 bytes; a freed buffer goes to the pool
// and serves the next request of about its size; each backend counts as a
// user of the pool while it lives.
TEST(OpenCLBackend, BuffersComeFromThePool)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    std::string why;
    std::unique_ptr<OpenCLDevice> d = make_device(opencl_api(), real_program(), &why);
    ASSERT_TRUE(d) << why;
    BackendPtr b = borrow(d.get());
    EXPECT_EQ(d->pool->users(), 1);
    EXPECT_STREQ(b->name(), "OpenCL");
    EXPECT_EQ(b->label(), "OpenCL");
    EXPECT_FALSE(b->is_cpu());

    VNBuffer empty = b->alloc(0);
    EXPECT_NE(empty.handle, 0u);
    EXPECT_EQ(empty.size, 4u);
    EXPECT_TRUE(empty.owned);

    VNBuffer big = b->alloc(1300);
    const std::uint64_t bigHandle = big.handle;
    b->free(big);
    EXPECT_EQ(big.handle, 0u);
    EXPECT_EQ(big.size, 0u);
    EXPECT_FALSE(big.owned);
    EXPECT_EQ(d->pooled_bytes(), 1300u);
    VNBuffer again = b->alloc(1100);
    EXPECT_EQ(again.handle, bigHandle);
    EXPECT_EQ(again.size, 1300u) << "the pooled buffer's real size";
    EXPECT_EQ(d->pooled_bytes(), 0u);

    // A buffer the backend did not allocate is never pooled or released.
    VNBuffer wrapped{again.handle, again.size, false};
    b->free(wrapped);
    EXPECT_EQ(d->pooled_bytes(), 0u);
    b->free(again);
    b->free(empty);
    EXPECT_EQ(d->pooled_bytes(), 1304u);
    d->trim();
    EXPECT_EQ(d->pooled_bytes(), 0u);
    b.reset();
    EXPECT_EQ(d->pool->users(), 0);
}

// Transfers honour their offsets; a copy is queued in order with launches;
// failures carry the call and its code.
TEST(OpenCLBackend, TransfersAndTheirFailures)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    OpenCLDevice* d = ocl().opencl_device();
    BackendPtr b = borrow(d);
    std::vector<float> src(64), back(64, -1.0f);
    for (int i = 0; i < 64; ++i) src[i] = (float)i;
    VNBuffer a = b->alloc(256), c = b->alloc(256);
    ASSERT_TRUE(b->upload(a, src.data(), 256, 0));
    ASSERT_TRUE(b->upload(a, src.data(), 16, 64)); // elements 16..19 become 0..3
    ASSERT_TRUE(b->copy(c, 0, a, 0, 256));
    ASSERT_TRUE(b->download(c, back.data(), 256, 0));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(back[i], i >= 16 && i < 20 ? (float)(i - 16) : (float)i) << i;
    std::vector<float> tail(4);
    ASSERT_TRUE(b->download(c, tail.data(), 16, 240));
    EXPECT_EQ(tail[3], 63.0f);
    EXPECT_TRUE(b->upload(a, src.data(), 0, 0)) << "an empty transfer does nothing";

    EXPECT_FALSE(b->download(a, back.data(), 512, 0));
    EXPECT_EQ(b->error, "clEnqueueReadBuffer failed (-30)");
    EXPECT_FALSE(b->upload(a, src.data(), 256, 128));
    EXPECT_EQ(b->error, "clEnqueueWriteBuffer failed (-30)");
    EXPECT_FALSE(b->copy(c, 200, a, 0, 256));
    EXPECT_EQ(b->error, "clEnqueueCopyBuffer failed (-30)");
    EXPECT_TRUE(b->finish());
    b->free(a);
    b->free(c);
}

// Launches check the kernel and its buffer count before they set anything;
// an empty grid runs nothing.
TEST(OpenCLBackend, LaunchesCheckTheirArguments)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    BackendPtr b = borrow(ocl().opencl_device());
    VNBuffer bufs[3] = {b->alloc(64), b->alloc(64), b->alloc(64)};
    VNKP kp;
    std::memset(&kp, 0, sizeof kp);
    EXPECT_FALSE(b->launch(VN_K_DOWN2, 4, 4, bufs, 3, &kp));
    EXPECT_EQ(b->error, "vnk_k_down2 takes 2 buffers, not 3");
    EXPECT_FALSE(b->launch(VN_KERNEL_COUNT, 4, 4, bufs, 2, &kp));
    EXPECT_EQ(b->error, "no kernel with id 23");
    EXPECT_TRUE(b->launch(VN_K_DOWN2, 0, 4, bufs, 2, &kp));
    EXPECT_TRUE(b->finish());
    for (VNBuffer& x : bufs) b->free(x);
}
