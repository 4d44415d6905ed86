// The GPU buffer pool (which pooled buffer an allocation takes, the cap,
// the trim thread, release on destruction, concurrent use) and the OpenCL
// launch geometry, with a release function that only records what it is
// given, so no device is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/gpu_pool.h"
#include "backends/opencl/opencl_device.h"

namespace {

// Counts every release per handle.
struct Releases {
    std::mutex mutex;
    std::map<std::uint64_t, int> count;
    GpuBufferPool* giveBackTo = nullptr; // a release that tries to pool the buffer again
    std::atomic<int> refusedGiveBacks{0};

    static void release(void* ctx, std::uint64_t handle)
    {
        auto* r = static_cast<Releases*>(ctx);
        if (r->giveBackTo && !r->giveBackTo->pool_give(handle + 1000000, 64)) ++r->refusedGiveBacks;
        std::lock_guard<std::mutex> lock(r->mutex);
        ++r->count[handle];
    }
    int total()
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& e : count) n += e.second;
        return n;
    }
    bool each_once(std::uint64_t first, std::uint64_t last)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::uint64_t h = first; h <= last; ++h)
            if (count[h] != 1) return false;
        return true;
    }
};

} // namespace

// The smallest pooled buffer of n to n + n/4 + 4096 bytes, the oldest among
// equal sizes; a miss leaves the pool as it was.
TEST(GpuBufferPool, TakeRule)
{
    struct Case {
        const char* what;
        std::vector<std::uint64_t> pooled; // sizes, oldest first; handle = index + 1
        std::uint64_t ask;
        std::uint64_t handle; // 0: none fits
    } cases[] = {
        {"exact size", {1000, 1300}, 1000, 1},
        {"within a quarter plus 4 KiB", {1000, 1300}, 1100, 2},
        {"the smallest that fits", {20000, 12000, 15000}, 11000, 2},
        {"the oldest of equal sizes", {5000, 5000, 5000}, 5000, 1},
        {"limit 12000 + 3000 + 4096 = 19096", {10000, 20000}, 12000, 0},
        {"exactly at the limit", {19096}, 12000, 1},
        {"one byte over the limit", {19097}, 12000, 0},
        {"never smaller", {999}, 1000, 0},
        {"4 bytes for an empty request", {4, 4100, 4101}, 4, 1},
        {"limit 4 + 1 + 4096 = 4101", {4101}, 4, 1},
        {"4102 is past it", {4102}, 4, 0},
        {"empty pool", {}, 64, 0},
    };
    for (const Case& c : cases) {
        Releases rel;
        GpuBufferPool pool(&Releases::release, &rel);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < c.pooled.size(); ++i) {
            ASSERT_TRUE(pool.pool_give(i + 1, c.pooled[i])) << c.what;
            total += c.pooled[i];
        }
        std::uint64_t size = 0;
        const std::uint64_t got = pool.pool_take(c.ask, &size);
        EXPECT_EQ(got, c.handle) << c.what;
        if (got) {
            EXPECT_EQ(size, c.pooled[got - 1]) << c.what;
            EXPECT_EQ(pool.pooled_bytes(), total - size) << c.what;
        } else {
            EXPECT_EQ(pool.pooled_bytes(), total) << c.what;
        }
    }
}

// The limit of a request near the top of the 64-bit range does not wrap
// around to a small number (which would refuse every buffer).
TEST(GpuBufferPool, TheLimitOfAHugeRequestDoesNotOverflow)
{
    Releases rel;
    GpuBufferPool pool(&Releases::release, &rel, 3.0, ~0ull);
    ASSERT_TRUE(pool.pool_give(7, ~0ull - 1));
    std::uint64_t size = 0;
    EXPECT_EQ(pool.pool_take(~0ull - 100, &size), 7u);
    EXPECT_EQ(size, ~0ull - 1);
}

// The remaining entries keep their order: after the oldest of three equal
// buffers is taken, the next take gets the second.
TEST(GpuBufferPool, TakingKeepsTheOrderOfTheRest)
{
    Releases rel;
    GpuBufferPool pool(&Releases::release, &rel);
    for (std::uint64_t h = 1; h <= 3; ++h) ASSERT_TRUE(pool.pool_give(h, 512));
    std::uint64_t size = 0;
    EXPECT_EQ(pool.pool_take(512, &size), 1u);
    EXPECT_EQ(pool.pool_take(512, &size), 2u);
    EXPECT_EQ(pool.pool_take(512, &size), 3u);
    EXPECT_EQ(pool.pool_take(512, &size), 0u);
}

// At most 3 GiB stay pooled; a buffer that would pass the cap is refused
// (its owner frees it), and a flush releases each pooled buffer once.
TEST(GpuBufferPool, CapAndFlush)
{
    Releases rel;
    GpuBufferPool pool(&Releases::release, &rel);
    const std::uint64_t GiB = 1ull << 30;
    EXPECT_TRUE(pool.pool_give(1, GiB));
    EXPECT_TRUE(pool.pool_give(2, 2 * GiB));
    EXPECT_EQ(pool.pooled_bytes(), GpuBufferPool::kCapacity);
    EXPECT_FALSE(pool.pool_give(3, 1));
    EXPECT_FALSE(pool.pool_give(4, ~0ull));
    EXPECT_EQ(pool.pooled_count(), 2u);
    pool.pool_flush();
    EXPECT_EQ(pool.pooled_bytes(), 0u);
    EXPECT_TRUE(rel.each_once(1, 2));
    EXPECT_EQ(rel.total(), 2);
    EXPECT_TRUE(pool.pool_give(3, 3 * GiB));
}

// With no backend alive the trim thread gives everything back once the pool
// has been idle for its idle time (tested every half second); while a
// backend is alive, nothing goes.
TEST(GpuBufferPool, TrimsWhenIdleAndUnused)
{
    Releases rel;
    GpuBufferPool pool(&Releases::release, &rel, 0.2);
    pool.add_user();
    for (std::uint64_t h = 1; h <= 3; ++h) ASSERT_TRUE(pool.pool_give(h, 4096));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(pool.pooled_count(), 3u) << "a backend is alive";
    pool.drop_user();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool.pooled_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.pooled_count(), 0u);
    EXPECT_EQ(pool.pooled_bytes(), 0u);
    EXPECT_TRUE(rel.each_once(1, 3));
}

// Dropping a user below zero is not possible; the count stays at 0.
TEST(GpuBufferPool, UsersNeverGoBelowZero)
{
    Releases rel;
    GpuBufferPool pool(&Releases::release, &rel);
    pool.drop_user();
    EXPECT_EQ(pool.users(), 0);
    pool.add_user();
    pool.add_user();
    pool.drop_user();
    EXPECT_EQ(pool.users(), 1);
}

// Destruction stops the trim thread and releases every pooled buffer exactly
// once; a buffer given while the pool stops is refused.
TEST(GpuBufferPool, DestructionReleasesEachBufferOnce)
{
    Releases rel;
    {
        GpuBufferPool pool(&Releases::release, &rel);
        rel.giveBackTo = &pool;
        for (std::uint64_t h = 1; h <= 5; ++h) ASSERT_TRUE(pool.pool_give(h, 100 * h));
    }
    EXPECT_TRUE(rel.each_once(1, 5));
    EXPECT_EQ(rel.total(), 5);
    EXPECT_EQ(rel.refusedGiveBacks.load(), 5);
}

// Backends on several threads give and take at once while the trim thread
// runs: no buffer is handed out twice, none is lost.
TEST(GpuBufferPool, ConcurrentGiveAndTake)
{
    Releases rel;
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::vector<std::uint64_t>> held(kThreads);
    {
        GpuBufferPool pool(&Releases::release, &rel, 0.0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::vector<std::uint64_t> mine;
                for (int i = 0; i < kRounds; ++i) {
                    const std::uint64_t size = 1024u << (i % 3);
                    std::uint64_t got = 0;
                    const std::uint64_t h = pool.pool_take(size, &got);
                    if (h) mine.push_back(h);
                    const std::uint64_t fresh = (std::uint64_t)(t + 1) << 32 | (std::uint64_t)(i + 1);
                    pool.pool_give(fresh, size);
                    if (i % 5 == 0 && !mine.empty()) {
                        pool.pool_give(mine.back(), size);
                        mine.pop_back();
                    }
                }
                held[t] = mine;
            });
        for (std::thread& th : threads) th.join();
        // Whatever a thread still holds was taken from the pool: never
        // handed out twice.
        std::vector<std::uint64_t> all;
        for (auto& v : held) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
        // The rest is pooled or released by the trim thread.
        std::lock_guard<std::mutex> lock(rel.mutex);
        for (std::uint64_t h : all) EXPECT_EQ(rel.count.count(h), 0u) << "released while held";
    }
    // After destruction every buffer ever given is released exactly once,
    // except those the threads still hold.
    std::size_t given = (std::size_t)kThreads * kRounds;
    std::size_t stillHeld = 0;
    for (auto& v : held) stillHeld += v.size();
    std::lock_guard<std::mutex> lock(rel.mutex);
    for (auto& e : rel.count) EXPECT_EQ(e.second, 1) << e.first;
    EXPECT_EQ(rel.count.size(), given - stillHeld);
}

// The work-group size starts at 64 x 1 for one row, else 16 x 16, and
// halves the rows, then the columns, until the kernel's limit allows it;
// the global size rounds each side up to a whole group.
TEST(OpenCLLaunch, GeometryHalvingRule)
{
    struct Case {
        std::uint64_t limit;
        int gw, gh;
        std::size_t lx, ly, globalX, globalY;
    } cases[] = {
        {256, 100, 50, 16, 16, 112, 64},
        {1024, 1920, 1080, 16, 16, 1920, 1088},
        {128, 100, 50, 16, 8, 112, 56},
        {64, 100, 50, 16, 4, 112, 52},
        {16, 7, 7, 16, 1, 16, 7},
        {8, 7, 7, 8, 1, 8, 7},
        {1, 5, 3, 1, 1, 5, 3},
        {200, 100, 50, 16, 8, 112, 56}, // not a power of two
        {1024, 300, 1, 64, 1, 320, 1},
        {64, 64, 1, 64, 1, 64, 1},
        {32, 65, 1, 32, 1, 96, 1},
        {1, 3, 1, 1, 1, 3, 1},
        {256, 2147483647, 2, 16, 16, 2147483648u, 16},
    };
    for (const Case& c : cases) {
        const OpenCLLaunchGeometry g = opencl_launch_geometry(c.limit, c.gw, c.gh);
        EXPECT_EQ(g.local[0], c.lx) << c.limit << " " << c.gw << "x" << c.gh;
        EXPECT_EQ(g.local[1], c.ly) << c.limit << " " << c.gw << "x" << c.gh;
        EXPECT_EQ(g.global[0], c.globalX) << c.limit << " " << c.gw << "x" << c.gh;
        EXPECT_EQ(g.global[1], c.globalY) << c.limit << " " << c.gw << "x" << c.gh;
    }
}

// Setup refuses a device whose single precision cannot give the CPU's bits
// and a queue that does not keep submission order.
TEST(OpenCLLaunch, DeviceJudgement)
{
    const cl_device_fp_config good = CL_FP_DENORM | CL_FP_INF_NAN | CL_FP_ROUND_TO_NEAREST |
                                     CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT;
    struct Case {
        cl_device_fp_config fp;
        cl_command_queue_properties queue;
        const char* refusal; // a fragment of the message, or "" for a usable device
    } cases[] = {
        {good, 0, ""},
        {good, CL_QUEUE_PROFILING_ENABLE, ""},
        {good & ~(cl_device_fp_config)CL_FP_DENORM, 0, "denormals"},
        {good & ~(cl_device_fp_config)CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT, 0, "correctly rounded"},
        {good, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, "out of order"},
        {CL_FP_INF_NAN | CL_FP_ROUND_TO_NEAREST, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, "denormals"},
    };
    for (const Case& c : cases) {
        OpenCLDeviceTraits t;
        t.singleFp = c.fp;
        t.queueProps = c.queue;
        const std::string why = opencl_device_refusal(t);
        if (!*c.refusal)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
}
