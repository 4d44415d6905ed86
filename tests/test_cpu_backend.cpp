// The CPU backend (buffers, launch tiling, the choice of ParallelFor) and the
// process-wide worker pool.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "backends/cpu/cpu_backend.h"
#include "backends/cpu/host_cache.h"
#include "backends/cpu/worker_pool.h"
#include "kernel_runner.h"
#include "platform/platform.h"

namespace {

CpuBackend* as_cpu(VNBackend* b) { return static_cast<CpuBackend*>(b); }

VNBuffer wrap(void* p, std::uint64_t bytes) { return VNBuffer{(std::uint64_t)(std::uintptr_t)p, bytes, false}; }

// k_load_bgra over a gw x gh grid with VNF_RGB: plane 0 of the destination
// receives the red channel of the source pixel, which is unique per item.
// The images have spare columns and rows past the grid; with bodyGrid the
// parameter block admits them too, so that only the launch's own bounds keep
// items there from running.
struct LoadFixture {
    int gw, gh, W, H;
    std::vector<float> src, dst;
    VNKP kp;
    static constexpr float kUnwritten = -1.0f;

    LoadFixture(int w, int h, int spareW, int spareH, bool bodyGrid) : gw(w), gh(h), W(w + spareW), H(h + spareH)
    {
        src.assign((size_t)W * H * 4, 0.5f);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) src[((size_t)y * W + x) * 4 + 2] = expected(x, y, W);
        dst.assign((size_t)W * H * 4, kUnwritten);
        kp = zero_kp();
        kp.gw = bodyGrid ? W : w;
        kp.gh = bodyGrid ? H : h;
        kp.w = w;
        kp.h = h;
        kp.pitch = W;
        kp.ps = W * H;
        kp.i0 = W;
        kp.flags = VNF_RGB;
    }
    static float expected(int x, int y, int W) { return (float)(y * W + x + 1); }
    float want(size_t k) const { return (float)(k + 1); }
    bool inGrid(size_t k) const { return (int)(k % W) < gw && (int)(k / W) < gh; }
    std::vector<VNBuffer> bufs() { return {wrap(src.data(), src.size() * 4), wrap(dst.data(), dst.size() * 4)}; }
};

// A ParallelFor that runs the tasks one by one in a shuffled order and, by
// clearing plane 0 before each task, sees exactly which items each task wrote.
struct TaskRecorder {
    int calls = 0;
    int count = 0;
    void* ctxSeen = nullptr;
    LoadFixture* fx = nullptr;
    std::vector<int> hits;  // per item of plane 0
    int wrongValues = 0;
    std::uint64_t seed = 1;

    static void run(void* ctx, std::int32_t count, VNTask task, void* taskCtx)
    {
        auto* r = static_cast<TaskRecorder*>(ctx);
        r->calls += 1;
        r->count = count;
        r->ctxSeen = ctx;
        std::vector<int> order(count);
        for (int i = 0; i < count; ++i) order[i] = i;
        TestRng rng(r->seed);
        for (int i = count - 1; i > 0; --i) std::swap(order[i], order[rng.next() % (i + 1)]);
        const size_t items = (size_t)r->fx->W * r->fx->H;
        for (int i : order) {
            std::fill(r->fx->dst.begin(), r->fx->dst.begin() + items, LoadFixture::kUnwritten);
            task(taskCtx, i);
            for (size_t k = 0; k < items; ++k) {
                if (r->fx->dst[k] == LoadFixture::kUnwritten) continue;
                r->hits[k] += 1;
                if (r->fx->dst[k] != r->fx->want(k)) r->wrongValues += 1;
            }
        }
    }
};

// A ParallelFor that only records its arguments and runs the tasks in order.
struct CallRecorder {
    int calls = 0;
    int count = -1;
    void* ctxSeen = nullptr;
    static void run(void* ctx, std::int32_t count, VNTask task, void* taskCtx)
    {
        auto* r = static_cast<CallRecorder*>(ctx);
        r->calls += 1;
        r->count = count;
        r->ctxSeen = ctx;
        for (int i = 0; i < count; ++i) task(taskCtx, i);
    }
};

// Counts how often each index ran; the increment comes last, after a little
// work, so a job that returns before its tasks have finished shows.
struct IndexCounter {
    std::vector<std::atomic<int>> hits;
    explicit IndexCounter(int n) : hits(n) { reset(); }
    void reset()
    {
        for (auto& h : hits) h.store(0);
    }
    static void task(void* ctx, std::int32_t i)
    {
        auto* c = static_cast<IndexCounter*>(ctx);
        volatile int spin = 0;
        for (int k = 0; k < 200 * (i % 4); ++k) spin = spin + k;
        c->hits[i].fetch_add(1);
    }
    int wrong(int count) const
    {
        int bad = 0;
        for (int i = 0; i < (int)hits.size(); ++i) bad += hits[i].load() != (i < count ? 1 : 0);
        return bad;
    }
};

// Not a CPU backend, but its members after the base lie where CpuBackend
// keeps its own: treating it as a CPU backend would call the function below
// or change the flag.
class FakeGpuBackend : public VNBackend {
public:
    const char* name() override { return "fake"; }
    VNBuffer alloc(std::uint64_t) override { return VNBuffer{}; }
    void free(VNBuffer& b) override { b = VNBuffer{}; }
    bool upload(const VNBuffer&, const void*, std::uint64_t, std::uint64_t) override { return false; }
    bool download(const VNBuffer&, void*, std::uint64_t, std::uint64_t) override { return false; }
    bool copy(const VNBuffer&, std::uint64_t, const VNBuffer&, std::uint64_t, std::uint64_t) override { return false; }
    bool launch(std::int32_t, std::int32_t, std::int32_t, const VNBuffer*, std::int32_t, const VNKP*) override
    {
        return false;
    }
    bool finish() override { return true; }

    ParallelFor parallel_for = &CallRecorder::run;
    void* parallel_for_ctx = &recorder;
    std::int32_t worker_count = 1;
    bool vector_kernels = true;
    CallRecorder recorder;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction and the free operations
// ---------------------------------------------------------------------------

TEST(CpuBackend, ConstructionWithAndWithoutParallelFor)
{
    CallRecorder rec;
    struct Case {
        int n, want;
    } cases[] = {{8, 8}, {2, 2}, {1, 1}, {0, 1}, {-4, 1}};
    for (const Case& c : cases) {
        std::unique_ptr<VNBackend> b(make_cpu_backend(&CallRecorder::run, &rec, c.n));
        ASSERT_TRUE(b->is_cpu());
        EXPECT_STREQ(b->name(), "CPU");
        EXPECT_EQ(as_cpu(b.get())->parallel_for, &CallRecorder::run);
        EXPECT_EQ(as_cpu(b.get())->parallel_for_ctx, &rec);
        EXPECT_EQ(as_cpu(b.get())->worker_count, c.want) << c.n;
        EXPECT_TRUE(as_cpu(b.get())->vector_kernels);
    }
    std::unique_ptr<VNBackend> pool(make_cpu_backend(nullptr, &rec, 3));
    EXPECT_EQ(as_cpu(pool.get())->parallel_for, &pool_parallel_for);
    EXPECT_EQ(as_cpu(pool.get())->parallel_for_ctx, nullptr);
    EXPECT_EQ(as_cpu(pool.get())->worker_count, pool_size());
}

TEST(CpuBackend, RunParallelUsesTheBackendsParallelFor)
{
    CallRecorder rec;
    std::unique_ptr<VNBackend> b(make_cpu_backend(&CallRecorder::run, &rec, 4));
    IndexCounter counter(16);
    run_parallel(b.get(), 11, &IndexCounter::task, &counter);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.count, 11);
    EXPECT_EQ(rec.ctxSeen, &rec);
    EXPECT_EQ(counter.wrong(11), 0);
}

// A non-CPU backend (or none) runs host-side tasks on the worker pool: with
// more than one pool thread, a second thread joins in.
TEST(CpuBackend, RunParallelOnOtherBackendsUsesThePool)
{
    FakeGpuBackend fake;
    for (VNBackend* b : {(VNBackend*)&fake, (VNBackend*)nullptr}) {
        IndexCounter counter(40);
        run_parallel(b, 40, &IndexCounter::task, &counter);
        EXPECT_EQ(counter.wrong(40), 0);
        EXPECT_EQ(fake.recorder.calls, 0);

        if (pool_size() < 2) continue;
        struct Meet {
            std::mutex m;
            std::set<std::thread::id> threads;
        } meet;
        run_parallel(
            b, 4,
            [](void* ctx, std::int32_t) {
                auto* mt = static_cast<Meet*>(ctx);
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                {
                    std::lock_guard<std::mutex> lock(mt->m);
                    mt->threads.insert(std::this_thread::get_id());
                }
                for (;;) {
                    {
                        std::lock_guard<std::mutex> lock(mt->m);
                        if (mt->threads.size() >= 2) return;
                    }
                    if (std::chrono::steady_clock::now() > until) return;
                    std::this_thread::yield();
                }
            },
            &meet);
        EXPECT_GE(meet.threads.size(), 2u);
    }
}

TEST(CpuBackend, SetVectorKernelsChangesOnlyCpuBackends)
{
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    set_vector_kernels(b.get(), false);
    EXPECT_FALSE(as_cpu(b.get())->vector_kernels);
    set_vector_kernels(b.get(), true);
    EXPECT_TRUE(as_cpu(b.get())->vector_kernels);

    FakeGpuBackend fake;
    set_vector_kernels(&fake, false);
    EXPECT_TRUE(fake.vector_kernels);
    set_vector_kernels(nullptr, false);
}

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

TEST(CpuBackend, AllocZeroAndFree)
{
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    VNBuffer buf = b->alloc(0);
    EXPECT_EQ(buf.handle, 0u);
    EXPECT_EQ(buf.size, 0u);
    EXPECT_TRUE(buf.owned);
    b->free(buf);
    EXPECT_EQ(buf.handle, 0u);
    EXPECT_EQ(buf.size, 0u);
    EXPECT_FALSE(buf.owned);
}

TEST(CpuBackend, AllocReportsRequestedSizeAndIsAligned)
{
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    for (std::uint64_t n : {1u, 3u, 63u, 64u, 65u, 1000u, 4096u + 1u}) {
        VNBuffer buf = b->alloc(n);
        ASSERT_NE(buf.handle, 0u) << n;
        EXPECT_EQ(buf.size, n);
        EXPECT_TRUE(buf.owned);
        EXPECT_EQ(buf.handle % 64, 0u) << n;
        // The reservation is rounded up to whole 64-byte lines; a sanitiser
        // build sees a write past it.
        std::memset((void*)(std::uintptr_t)buf.handle, 0xAB, (size_t)((n + 63) / 64 * 64));
        b->free(buf);
        EXPECT_EQ(buf.handle, 0u);
        EXPECT_EQ(buf.size, 0u);
        EXPECT_FALSE(buf.owned);
    }
}

// Host memory of the platform layer: every block aligned and writable to
// its last byte; large blocks (from 256 KiB) go back to the system when
// freed, so their pages are no longer mapped afterwards. Blocks from 2 MiB
// are mapped for huge pages.
TEST(PlatformMemory, AlignedBlocksAndLargeOnesReturnedToTheSystem)
{
    const std::size_t page = (std::size_t)sysconf(_SC_PAGESIZE);
    for (std::size_t alignment : {16u, 64u, 4096u, 65536u}) {
        for (std::size_t bytes : {0u, 1u, 100u, (256u << 10) - 100u, 256u << 10, (2u << 20) - 100u, 2u << 20,
                                  (8u << 20) + 1u}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, alignment " + std::to_string(alignment));
            char* p = static_cast<char*>(vn::platform::aligned_alloc(bytes, alignment));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((std::uintptr_t)p % alignment, 0u);
            std::memset(p, 0x5A, bytes);
            vn::platform::aligned_free(p);
            if (bytes < (256u << 10)) continue;
            unsigned char resident[4];
            void* firstPage = (void*)((std::uintptr_t)p & ~(std::uintptr_t)(page - 1));
            errno = 0;
            EXPECT_EQ(mincore(firstPage, page, resident), -1);
            EXPECT_EQ(errno, ENOMEM) << "the block's first page is still mapped";
        }
    }
    vn::platform::aligned_free(nullptr);
    EXPECT_EQ(vn::platform::aligned_alloc(SIZE_MAX - 8, 64), nullptr);
}

// Sizes whose rounding to 64 bytes would wrap around must fail, not yield a
// tiny buffer.
TEST(CpuBackend, AllocOfAnImpossibleSizeFails)
{
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    for (std::uint64_t n : {UINT64_MAX, UINT64_MAX - 62}) {
        b->error.clear();
        VNBuffer buf = b->alloc(n);
        EXPECT_EQ(buf.handle, 0u);
        EXPECT_EQ(buf.size, 0u);
        EXPECT_FALSE(buf.owned);
        EXPECT_EQ(b->error, "out of memory");
    }
}

TEST(CpuBackend, FreeOfNotOwnedBufferLeavesMemoryAlone)
{
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    std::vector<std::uint8_t> mem(256, 0x5C);
    VNBuffer buf = wrap(mem.data(), mem.size());
    b->free(buf);
    EXPECT_EQ(buf.handle, 0u);
    EXPECT_EQ(buf.size, 0u);
    EXPECT_FALSE(buf.owned);
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](std::uint8_t v) { return v == 0x5C; }));
    VNBuffer empty;
    b->free(empty);
    EXPECT_EQ(empty.handle, 0u);
}

TEST(CpuBackend, CopyBetweenOverlappingRangesActsThroughATemporary)
{
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    struct Case {
        std::uint64_t dst, src, n;
    } cases[] = {{0, 10, 100}, {10, 0, 100}, {5, 5, 50}, {1, 0, 255}, {0, 1, 255}, {64, 0, 128}, {7, 3, 0}};
    VNBuffer buf = b->alloc(256);
    ASSERT_NE(buf.handle, 0u);
    auto* mem = (std::uint8_t*)(std::uintptr_t)buf.handle;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> want(256);
        for (int i = 0; i < 256; ++i) want[i] = mem[i] = (std::uint8_t)(i * 7 + 3);
        std::vector<std::uint8_t> tmp(want.begin() + c.src, want.begin() + c.src + c.n);
        std::copy(tmp.begin(), tmp.end(), want.begin() + c.dst);
        EXPECT_TRUE(b->copy(buf, c.dst, buf, c.src, c.n));
        EXPECT_EQ(std::memcmp(mem, want.data(), 256), 0) << c.dst << " <- " << c.src << " x " << c.n;
    }
    b->free(buf);
}

TEST(CpuBackend, UploadAndDownloadHonourOffsets)
{
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    VNBuffer buf = b->alloc(64);
    ASSERT_NE(buf.handle, 0u);
    std::vector<std::uint8_t> zeros(64, 0), in = {1, 2, 3, 4, 5}, out(5, 0);
    ASSERT_TRUE(b->upload(buf, zeros.data(), 64, 0));
    ASSERT_TRUE(b->upload(buf, in.data(), 5, 20));
    ASSERT_TRUE(b->download(buf, out.data(), 5, 20));
    EXPECT_EQ(out, in);
    std::vector<std::uint8_t> all(64);
    ASSERT_TRUE(b->download(buf, all.data(), 64, 0));
    EXPECT_EQ(all[19], 0);
    EXPECT_EQ(all[20], 1);
    EXPECT_EQ(all[25], 0);
    EXPECT_TRUE(b->finish());
    b->free(buf);
}

// ---------------------------------------------------------------------------
// The host cache behind the buffers
// ---------------------------------------------------------------------------

// Restores the cache's limits and empties it around a test: the cache is
// process-wide, and earlier tests leave their blocks in it.
struct CacheScope {
    HostCacheLimits saved = host_cache_limits();
    CacheScope() { host_cache_flush(); }
    ~CacheScope()
    {
        host_cache_set_limits(saved);
        host_cache_flush();
    }
};

TEST(HostCache, FreedBuffersServeTheNextRendersSizes)
{
    CacheScope scope;
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    const std::uint64_t n = 1 << 20;
    // A request at most a quarter plus 4 KiB smaller than a cached block
    // gets it; a smaller or a larger one gets a new block and leaves the
    // cached one where it is.
    struct Case {
        std::uint64_t bytes;
        bool reused;
    } cases[] = {{n, true}, {n - 1000, true}, {(n - 4096) * 4 / 5, true}, {n / 2, false}, {n + 64, false}};
    for (const Case& c : cases) {
        host_cache_flush();
        VNBuffer first = b->alloc(n);
        ASSERT_NE(first.handle, 0u);
        const std::uint64_t cached = first.handle;
        b->free(first);
        EXPECT_EQ(host_cache_bytes(), n);
        VNBuffer buf = b->alloc(c.bytes);
        ASSERT_NE(buf.handle, 0u);
        EXPECT_EQ(buf.size, c.bytes);
        EXPECT_EQ(buf.handle % 64, 0u);
        EXPECT_EQ(buf.handle == cached, c.reused) << c.bytes;
        EXPECT_EQ(host_cache_bytes(), c.reused ? 0u : n) << c.bytes;
        std::memset((void*)(std::uintptr_t)buf.handle, 0x3C, (size_t)c.bytes);
        b->free(buf);
    }
}

TEST(HostCache, CachedBytesStayWithinTheBound)
{
    CacheScope scope;
    const std::uint64_t block = 256 << 10;
    host_cache_set_limits({3 * block, 3.0});
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    std::vector<VNBuffer> bufs;
    for (int i = 0; i < 5; ++i) bufs.push_back(b->alloc(block));
    const std::set<std::uint64_t> newest = {bufs[2].handle, bufs[3].handle, bufs[4].handle};
    for (VNBuffer& buf : bufs) b->free(buf);
    EXPECT_EQ(host_cache_bytes(), 3 * block);
    // The oldest blocks made room: the three freed last are the ones kept.
    std::set<std::uint64_t> kept;
    for (int i = 0; i < 3; ++i) {
        bufs[i] = b->alloc(block);
        kept.insert(bufs[i].handle);
    }
    EXPECT_EQ(kept, newest);
    EXPECT_EQ(host_cache_bytes(), 0u);
    for (int i = 0; i < 3; ++i) b->free(bufs[i]);
    // A block larger than the whole bound is never kept.
    VNBuffer big = b->alloc(4 * block);
    ASSERT_NE(big.handle, 0u);
    b->free(big);
    EXPECT_EQ(host_cache_bytes(), 3 * block);
    // Lowering the bound frees at once.
    host_cache_set_limits({block, 3.0});
    EXPECT_EQ(host_cache_bytes(), block);
}

TEST(HostCache, AnIdleCacheIsEmptiedOnlyWhenNoBackendLives)
{
    CacheScope scope;
    host_cache_set_limits({(std::uint64_t)1 << 30, 0.2});
    auto emptied_within = [](double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (host_cache_bytes() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return host_cache_bytes() == 0;
    };
    std::unique_ptr<VNBackend> b(make_cpu_backend(nullptr, nullptr, 0));
    VNBuffer buf = b->alloc(1000);
    b->free(buf);
    ASSERT_GT(host_cache_bytes(), 0u);
    // A living backend may render again at any moment: its blocks stay.
    EXPECT_FALSE(emptied_within(1.2));
    b.reset();
    EXPECT_TRUE(emptied_within(5.0));
}

// ---------------------------------------------------------------------------
// Launch tiling
// ---------------------------------------------------------------------------

TEST(CpuLaunch, TilingWorkedExamples)
{
    struct Case {
        int gw, gh, workers;
        int tasks, rows, cols, colTasks; // tasks 1: one inline call
        int perTask = 256;
    } cases[] = {
        {1920, 1080, 8, 32, 34, 1920, 1},  // c = min(8100, 32)
        {300, 1, 8, 1, 0, 0, 1},           // fewer than 512 items
        {511, 1, 8, 1, 0, 0, 1},
        {100000, 1, 8, 32, 1, 3125, 32},   // split along x
        {512, 1, 8, 2, 1, 256, 2},         // c = 2
        {1000, 1000, 1, 4, 250, 1000, 1},  // at most four tasks per thread
        {64, 64, 8, 16, 4, 64, 1},         // 4096 items: c = 16
        {300, 33, 8, 17, 2, 300, 1},       // 33 rows in bands of 2
        // Heavy items, one per task up to the cap.
        {1, 1, 8, 1, 0, 0, 1, 1},
        {2, 1, 8, 2, 1, 1, 2, 1},
        {20, 1, 2, 7, 1, 3, 7, 1},         // c = 8: tiles of 3 boxes
        {3, 5, 1, 3, 2, 3, 1, 1},          // c = 4 <= 5 rows: bands of 2
        {600, 1, 8, 2, 1, 300, 2, 300},
    };
    for (const Case& c : cases) {
        CpuLaunchTiling t = cpu_launch_tiling(c.gw, c.gh, c.workers, c.perTask);
        EXPECT_EQ(t.task_count, c.tasks) << c.gw << "x" << c.gh;
        if (c.tasks <= 1) continue;
        EXPECT_EQ(t.rows_per_task, c.rows) << c.gw << "x" << c.gh;
        EXPECT_EQ(t.cols_per_task, c.cols) << c.gw << "x" << c.gh;
        EXPECT_EQ(t.col_tasks, c.colTasks) << c.gw << "x" << c.gh;
    }
    // The last band of 1080 rows in bands of 34 has 26 rows.
    CpuLaunchTiling hd = cpu_launch_tiling(1920, 1080, 8);
    EXPECT_EQ(1080 - (hd.task_count - 1) * hd.rows_per_task, 26);
}

// A ParallelFor that counts its calls and tasks and runs the tasks last
// first.
struct ReverseRunner {
    int calls = 0, tasks = 0;
    static void run(void* ctx, std::int32_t count, VNTask task, void* taskCtx)
    {
        auto* r = static_cast<ReverseRunner*>(ctx);
        r->calls += 1;
        r->tasks += count;
        for (int i = count - 1; i >= 0; --i) task(taskCtx, i);
    }
};

// k_spec's items are whole sample boxes: a launch of a dozen is split into
// tasks, and every box's record is the one a launch of that box alone
// (one inline call) writes.
TEST(CpuLaunch, SampleBoxSpectraSplitIntoTasks)
{
    const int w = 67, h = 45, boxes = 12, workers = 2;
    TestRng rng(17);
    std::vector<float> img((size_t)w * h * 4);
    for (float& f : img) f = rng.uniform(0.0f, 1.0f);
    std::vector<float> centres;
    for (int b = 0; b < boxes; ++b) {
        centres.push_back((float)(5 + (b * 13) % (w - 10)));
        centres.push_back((float)(5 + (b * 7) % (h - 10)));
    }
    VNKP kp = zero_kp();
    kp.w = w;
    kp.h = h;
    kp.pitch = w;
    kp.ps = w * h;
    kp.i0 = 20; // sample size
    kp.i1 = boxes;
    kp.i3 = 1; // levels
    kp.gw = boxes;
    kp.gh = 1;
    std::vector<float> all((size_t)boxes * VN_SPEC_STRIDE, -1.0f);
    ReverseRunner runner;
    std::unique_ptr<VNBackend> b(make_cpu_backend(&ReverseRunner::run, &runner, workers));
    VNBuffer bufs[3] = {wrap(img.data(), img.size() * 4), wrap(centres.data(), centres.size() * 4),
                        wrap(all.data(), all.size() * 4)};
    ASSERT_TRUE(b->launch(VN_K_SPEC, boxes, 1, bufs, 3, &kp));
    EXPECT_EQ(runner.calls, 1);
    EXPECT_EQ(runner.tasks, cpu_launch_tiling(boxes, 1, workers, 1).task_count);
    EXPECT_GT(runner.tasks, 1);
    for (int i = 0; i < boxes; ++i) {
        std::vector<float> one(VN_SPEC_STRIDE, -1.0f);
        VNBuffer single[3] = {bufs[0], wrap(&centres[2 * i], 8), wrap(one.data(), one.size() * 4)};
        VNKP k1 = kp;
        k1.i1 = 1;
        k1.gw = 1;
        ASSERT_TRUE(b->launch(VN_K_SPEC, 1, 1, single, 3, &k1));
        EXPECT_EQ(std::memcmp(one.data(), &all[(size_t)i * VN_SPEC_STRIDE], sizeof(float) * VN_SPEC_STRIDE), 0)
            << "box " << i;
    }
    EXPECT_EQ(runner.calls, 1) << "a launch of one box is one inline call";
}

// At most four tasks per thread for any grid, also when a few rows must be
// split along x; tiles are whole rows whenever the rows suffice.
TEST(CpuLaunch, TaskCountNeverExceedsFourPerThread)
{
    for (int workers : {1, 2, 3, 8}) {
        const int cap = 4 * workers;
        for (int gh : {1, 2, 3, 5, 7, 31, 33, 100})
            for (int gw : {1, 100, 255, 256, 511, 512, 513, 700, 1000, 1023, 4097, 100001}) {
                CpuLaunchTiling t = cpu_launch_tiling(gw, gh, workers);
                ASSERT_GE(t.task_count, 1);
                ASSERT_LE(t.task_count, cap) << gw << "x" << gh << " with " << workers << " workers";
                if (t.task_count > 1 && gh >= cap) {
                    EXPECT_EQ(t.col_tasks, 1) << gw << "x" << gh;
                }
            }
    }
}

// Every grid item is run by exactly one task, with its own coordinates, in
// whatever order the tasks run.
TEST(CpuLaunch, EveryItemRunsExactlyOnce)
{
    struct Grid {
        int gw, gh;
    } grids[] = {{1, 1},    {300, 1},   {511, 1},  {512, 1},   {513, 1},   {1000, 3},
                 {100000, 1}, {17, 4000}, {1921, 37}, {640, 480}, {257, 2},  {3, 700}};
    for (int workers : {1, 3, 8}) {
        for (const Grid& g : grids) {
            LoadFixture fx(g.gw, g.gh, 3, 2, true);
            TaskRecorder rec;
            rec.fx = &fx;
            rec.hits.assign((size_t)fx.W * fx.H, 0);
            rec.seed = (std::uint64_t)(g.gw * 131 + g.gh);
            std::unique_ptr<VNBackend> b(make_cpu_backend(&TaskRecorder::run, &rec, workers));
            std::vector<VNBuffer> bufs = fx.bufs();
            ASSERT_TRUE(b->launch(VN_K_LOAD_BGRA, g.gw, g.gh, bufs.data(), 2, &fx.kp));

            const std::string where = std::to_string(g.gw) + "x" + std::to_string(g.gh) + " with " +
                                      std::to_string(workers) + " workers";
            CpuLaunchTiling t = cpu_launch_tiling(g.gw, g.gh, workers);
            if (t.task_count <= 1) {
                // One inline call: the ParallelFor is not involved.
                EXPECT_EQ(rec.calls, 0) << where;
                for (size_t k = 0; k < rec.hits.size(); ++k)
                    ASSERT_EQ(fx.dst[k], fx.inGrid(k) ? fx.want(k) : LoadFixture::kUnwritten) << where << " item " << k;
                continue;
            }
            EXPECT_EQ(rec.calls, 1) << where;
            EXPECT_EQ(rec.ctxSeen, &rec) << where;
            EXPECT_EQ(rec.count, t.task_count) << where;
            EXPECT_LE(rec.count, 4 * workers) << where;
            EXPECT_EQ(rec.wrongValues, 0) << where;
            for (size_t k = 0; k < rec.hits.size(); ++k)
                ASSERT_EQ(rec.hits[k], fx.inGrid(k) ? 1 : 0) << where << " item " << k;
        }
    }
}

TEST(CpuLaunch, EmptyGridRunsNothing)
{
    struct Grid {
        int gw, gh;
    } grids[] = {{0, 4}, {4, 0}, {0, 0}, {-1, 600}, {600, -1}, {-7, -7}};
    for (const Grid& g : grids) {
        LoadFixture fx(24, 24, 0, 0, true);
        TaskRecorder rec;
        rec.fx = &fx;
        rec.hits.assign(24 * 24, 0);
        std::unique_ptr<VNBackend> b(make_cpu_backend(&TaskRecorder::run, &rec, 8));
        std::vector<VNBuffer> bufs = fx.bufs();
        EXPECT_TRUE(b->launch(VN_K_LOAD_BGRA, g.gw, g.gh, bufs.data(), 2, &fx.kp));
        EXPECT_EQ(rec.calls, 0);
        EXPECT_TRUE(std::all_of(fx.dst.begin(), fx.dst.end(), [](float v) { return v == LoadFixture::kUnwritten; }))
            << g.gw << "x" << g.gh;
    }
}

// A kernel reads its parameter block right after its buffers, so a launch
// with one buffer too many or too few, or of an id outside the list, is
// refused before anything runs.
TEST(CpuLaunch, WrongBufferCountsAndUnknownIdsAreRefused)
{
    struct Bad {
        int id, nbufs;
        const char* error;
    } cases[] = {{VN_K_LOAD_BGRA, 1, "vnk_k_load_bgra takes 2 buffers, not 1"},
                 {VN_K_LOAD_BGRA, 3, "vnk_k_load_bgra takes 2 buffers, not 3"},
                 {VN_K_LOAD_BGRA, 0, "vnk_k_load_bgra takes 2 buffers, not 0"},
                 {VN_K_LOAD_BGRA, -1, "vnk_k_load_bgra takes 2 buffers, not -1"},
                 {VN_KERNEL_COUNT, 2, "no kernel with id 23"},
                 {-1, 2, "no kernel with id -1"}};
    for (const Bad& c : cases) {
        LoadFixture fx(24, 24, 0, 0, true);
        TaskRecorder rec;
        rec.fx = &fx;
        rec.hits.assign(24 * 24, 0);
        std::unique_ptr<VNBackend> b(make_cpu_backend(&TaskRecorder::run, &rec, 8));
        std::vector<VNBuffer> bufs = fx.bufs();
        bufs.push_back(bufs[0]);
        EXPECT_FALSE(b->launch(c.id, 24, 24, bufs.data(), c.nbufs, &fx.kp));
        EXPECT_EQ(b->error, c.error);
        EXPECT_EQ(rec.calls, 0);
        EXPECT_TRUE(std::all_of(fx.dst.begin(), fx.dst.end(), [](float v) { return v == LoadFixture::kUnwritten; }));
    }
}

// A backend may round the grid up (to a work-group multiple on a GPU): the
// kernel bodies ignore items past kp.gw / kp.gh.
TEST(CpuLaunch, EnlargedGridGivesIdenticalOutput)
{
    {
        LoadFixture exact(13, 9, 5, 3, false), big(13, 9, 5, 3, false);
        std::vector<VNBuffer> be = exact.bufs(), bb = big.bufs();
        void* pe[8] = {(void*)(std::uintptr_t)be[0].handle, (void*)(std::uintptr_t)be[1].handle};
        void* pb[8] = {(void*)(std::uintptr_t)bb[0].handle, (void*)(std::uintptr_t)bb[1].handle};
        KernelHandler h = plain_handler(VN_K_LOAD_BGRA);
        ASSERT_NE(h, nullptr);
        h(0, 9, 0, 13, pe, &exact.kp);
        h(0, 9 + 3, 0, 13 + 5, pb, &big.kp);
        EXPECT_EQ(std::memcmp(exact.dst.data(), big.dst.data(), exact.dst.size() * 4), 0);
        EXPECT_EQ(exact.dst[0], 1.0f);
    }
    {
        // Two boxes in the grid, three more valid ones behind them in the
        // record array that an unguarded item would draw.
        std::vector<float> boxes = {2, 2, 8, 6, 10, 3, 15, 12, 1, 9, 6, 14, 12, 1, 19, 4, 0, 0, 20, 16};
        const int W = 20, H = 16;
        std::vector<float> e((size_t)W * H * 4, 0.0f), g = e;
        VNKP kp = zero_kp();
        kp.gw = 2 * 5 + 2 * 9;
        kp.gh = 2;
        kp.w = W;
        kp.h = H;
        kp.i0 = W;
        kp.i1 = 2;
        kp.f0 = 1.0f;
        kp.f1 = 0.5f;
        kp.f2 = 0.25f;
        void* pe[8] = {boxes.data(), e.data()};
        void* pg[8] = {boxes.data(), g.data()};
        KernelHandler h = plain_handler(VN_K_BOXES_BGRA);
        ASSERT_NE(h, nullptr);
        h(0, kp.gh, 0, kp.gw, pe, &kp);
        h(0, kp.gh + 3, 0, kp.gw + 20, pg, &kp);
        EXPECT_EQ(std::memcmp(e.data(), g.data(), e.size() * 4), 0);
        EXPECT_EQ(e[(2 * W + 2) * 4 + 3], 1.0f); // box 0 was drawn
    }
}

// ---------------------------------------------------------------------------
// Worker pool
// ---------------------------------------------------------------------------

TEST(WorkerPool, SizeCountsTheCaller)
{
    unsigned hw = std::thread::hardware_concurrency();
    EXPECT_GE(pool_size(), 1);
    EXPECT_EQ(pool_size(), (std::int32_t)(hw ? hw : 1));
    EXPECT_EQ(pool_worker_threads(), pool_size() - 1);
}

TEST(WorkerPool, EmptyJobsCallNothing)
{
    for (int count : {0, -1, -100}) {
        int calls = 0;
        pool_parallel_for(nullptr, count, [](void* ctx, std::int32_t) { ++*static_cast<int*>(ctx); }, &calls);
        EXPECT_EQ(calls, 0) << count;
    }
}

TEST(WorkerPool, SingleIndexRunsOnTheCaller)
{
    struct Seen {
        std::thread::id thread;
        int index = -1, calls = 0;
    } seen;
    pool_parallel_for(
        nullptr, 1,
        [](void* ctx, std::int32_t i) {
            auto* s = static_cast<Seen*>(ctx);
            s->thread = std::this_thread::get_id();
            s->index = i;
            s->calls += 1;
        },
        &seen);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.index, 0);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

// Jobs of every size from below the thread count upwards: each returns only
// when every index has run exactly once, and nothing of one job leaks into
// the next.
TEST(WorkerPool, EveryIndexExactlyOnceOverManyJobs)
{
    const int maxCount = 4 * pool_size() + 9;
    IndexCounter counter(maxCount);
    for (int job = 0; job < 4000; ++job) {
        const int count = job % (maxCount + 1);
        counter.reset();
        pool_parallel_for(nullptr, count, &IndexCounter::task, &counter);
        ASSERT_EQ(counter.wrong(count), 0) << "job " << job << " of " << count << " indices";
    }
}

// Two callers at once: each job gets all its indices, and tasks of the two
// callers' jobs never run at the same time (one job at a time).
TEST(WorkerPool, ConcurrentCallersAreSerialised)
{
    struct Side {
        IndexCounter counter{64};
        std::atomic<int>* inflight[2];
        int self = 0;
        std::atomic<int> overlaps{0};
        int failures = 0;
    };
    std::atomic<int> inflight[2];
    inflight[0] = 0;
    inflight[1] = 0;
    Side sides[2];
    for (int s = 0; s < 2; ++s) {
        sides[s].self = s;
        sides[s].inflight[0] = &inflight[0];
        sides[s].inflight[1] = &inflight[1];
    }
    auto task = [](void* ctx, std::int32_t i) {
        auto* sd = static_cast<Side*>(ctx);
        sd->inflight[sd->self]->fetch_add(1);
        if (sd->inflight[1 - sd->self]->load() != 0) sd->overlaps.fetch_add(1);
        IndexCounter::task(&sd->counter, i);
        sd->inflight[sd->self]->fetch_sub(1);
    };
    auto caller = [&](Side* sd) {
        for (int job = 0; job < 1500; ++job) {
            const int count = 2 + (job * 7 + sd->self * 3) % 60;
            sd->counter.reset();
            pool_parallel_for(nullptr, count, task, sd);
            if (sd->counter.wrong(count) != 0) sd->failures += 1;
        }
    };
    std::thread other(caller, &sides[1]);
    caller(&sides[0]);
    other.join();
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(sides[s].failures, 0) << "caller " << s;
        // Without worker threads every job runs inline, unserialised.
        if (pool_worker_threads() > 0) {
            EXPECT_EQ(sides[s].overlaps.load(), 0) << "caller " << s;
        }
    }
}
