// The embedded OpenCL program builds with a real OpenCL compiler (PoCL), has
// an entry point for every kernel of the list, and computes the same bits as
// the CPU kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "kernel_runner.h"
#include "ocl_harness.h"

namespace {

OclHarness& ocl()
{
    static OclHarness h;
    return h;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// A BGRA world with awkward values: NaN, infinities, alpha outside 0..1.
std::vector<float> make_world(int w, int h, int pitch, std::uint64_t seed)
{
    TestRng rng(seed);
    std::vector<float> v((size_t)pitch * h * 4);
    for (auto& x : v) x = rng.uniform(-0.2f, 1.3f);
    const float inf = std::numeric_limits<float>::infinity();
    if (v.size() > 40) {
        v[0] = std::nanf("");
        v[5] = inf;
        v[10] = -inf;
        v[15] = 7.0f; // alpha above 1
        v[19] = -3.0f;
    }
    return v;
}

} // namespace

TEST(OpenCLProgram, BuildsWithPocl)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
}

TEST(OpenCLProgram, HasAnEntryPointForEveryKernel)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    int listed = 0;
    for (int id = 0; id < VN_KERNEL_COUNT; ++id) {
        if (!vn_kernel_available(id)) continue;
        ++listed;
        cl_int err = 0;
        cl_kernel k = clCreateKernel(ocl().program(), vn_kernel_entry_name(id), &err);
        EXPECT_EQ(err, CL_SUCCESS) << vn_kernel_entry_name(id);
        if (k) clReleaseKernel(k);
    }
    EXPECT_GE(listed, 3);
}

TEST(OpenCLProgram, LoadBgraMatchesCpu)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    const int W = 37, H = 11, pitch = 41;
    for (int flags : {0, VNF_RGB}) {
        std::vector<float> world = make_world(W + 3, H + 2, pitch, 7 + flags);
        VNKP kp = zero_kp();
        kp.w = W;
        kp.h = H;
        kp.pitch = W;
        kp.ps = W * H;
        kp.flags = flags;
        kp.i0 = pitch;
        kp.i1 = 3;
        kp.i2 = 2;
        std::vector<float> cpu(4 * W * H, -1.0f), gpu(4 * W * H, -1.0f);
        std::vector<float> w1 = world, w2 = world;
        ASSERT_TRUE(cpu_run(VN_K_LOAD_BGRA, W, H, {&w1, &cpu}, kp));
        ASSERT_EQ(ocl().run(VN_K_LOAD_BGRA, W, H, {&w2, &gpu}, kp), "");
        EXPECT_TRUE(same_bits(cpu, gpu)) << "flags " << flags;
    }
}

TEST(OpenCLProgram, StoreBgraMatchesCpuInEveryView)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    const int W = 29, H = 13; // output and source world
    const int RW = 17, RH = 9; // processed region
    TestRng rng(3);
    std::vector<float> src = make_world(W, H, W, 11);
    std::vector<float> res(3 * RW * RH), matte(RW * RH);
    for (auto& x : res) x = rng.uniform(-0.5f, 1.5f);
    for (auto& x : matte) x = rng.uniform(0.0f, 1.0f);
    for (int mode = 0; mode < 5; ++mode) {
        for (int clampOut : {0, 1}) {
            VNKP kp = zero_kp();
            kp.w = RW;
            kp.h = RH;
            kp.pitch = RW;
            kp.ps = RW * RH;
            kp.w2 = W;
            kp.h2 = H;
            kp.mode = mode;
            kp.flags = mode == 3 ? VNF_RGB : 0;
            kp.i0 = W;
            kp.i1 = W;
            kp.i2 = -2; // output pixels left of and above the source read zeros
            kp.i3 = 1;
            kp.i4 = 4;
            kp.i5 = 2;
            kp.i6 = clampOut;
            kp.f0 = 5.5f;
            kp.f1 = 3.0f;
            kp.f2 = 15.0f;
            kp.f3 = 9.5f;
            kp.f4 = mode == 2 ? 0.0f : 0.4f;
            kp.f5 = 4.0f;
            std::vector<float> s1 = src, s2 = src, r1 = res, r2 = res, m1 = matte, m2 = matte;
            std::vector<float> cpu(4 * W * H, -9.0f), gpu(4 * W * H, -9.0f);
            ASSERT_TRUE(cpu_run(VN_K_STORE_BGRA, W, H, {&s1, &cpu, &r1, &m1}, kp));
            ASSERT_EQ(ocl().run(VN_K_STORE_BGRA, W, H, {&s2, &gpu, &r2, &m2}, kp), "");
            EXPECT_TRUE(same_bits(cpu, gpu)) << "mode " << mode << " clamp " << clampOut;
        }
    }
}

TEST(OpenCLProgram, BoxesBgraMatchesCpu)
{
    ASSERT_TRUE(ocl().ok()) << ocl().message();
    const int W = 40, H = 30;
    std::vector<float> boxes = {2, 3, 12, 9, -4, 20, 6, 40, 30, -2, 45, 8, 10, 10, 10, 20, 5, 5, 9, 9};
    VNKP kp = zero_kp();
    kp.w = W;
    kp.h = H;
    kp.i0 = W;
    kp.i1 = 3;
    kp.f0 = 0.25f;
    kp.f1 = 0.5f;
    kp.f2 = 0.75f;
    std::vector<float> b1 = boxes, b2 = boxes, cpu(4 * W * H, 0.0f), gpu(4 * W * H, 0.0f);
    ASSERT_TRUE(cpu_run(VN_K_BOXES_BGRA, 120, 5, {&b1, &cpu}, kp));
    ASSERT_EQ(ocl().run(VN_K_BOXES_BGRA, 120, 5, {&b2, &gpu}, kp), "");
    EXPECT_TRUE(same_bits(cpu, gpu));
}
