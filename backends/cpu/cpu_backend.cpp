#include "backends/cpu/cpu_backend.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "backends/cpu/host_cache.h"
#include "backends/cpu/isa.h"
#include "backends/cpu/worker_pool.h"
#include "kernels/kernel_names.h"
#include "platform/platform.h"

namespace {

// Shared read-only by all tiles of one launch. It lives on the stack of launch, which relies on
// parallel_for returning only after the last tile has finished.
struct LaunchTask {
    std::int32_t kernel_id;
    std::int32_t gw, gh;
    std::int32_t task_count;
    std::int32_t rows_per_task;
    std::int32_t cols_per_task;
    std::int32_t col_tasks;
    KernelHandler handler;
    void* bufs[VN_MAX_BUFFERS];
    VNKP kp;
};

// Tiles are numbered row by row: with col_tasks 3, index 7 is tile row 2, tile column 1. The last
// row and column of tiles are cut at the grid's edge.
void run_launch_task(void* ctx, std::int32_t i)
{
    const LaunchTask& t = *static_cast<const LaunchTask*>(ctx);
    std::int32_t y0 = (i / t.col_tasks) * t.rows_per_task;
    std::int32_t y1 = y0 + t.rows_per_task < t.gh ? y0 + t.rows_per_task : t.gh;
    std::int32_t x0 = (i % t.col_tasks) * t.cols_per_task;
    std::int32_t x1 = x0 + t.cols_per_task < t.gw ? x0 + t.cols_per_task : t.gw;
    if (y0 < y1 && x0 < x1) t.handler(y0, y1, x0, x1, t.bufs, &t.kp);
}

// Takes 64-bit operands so that a + b - 1 cannot overflow for 32-bit grid sizes; b must be
// positive.
std::int32_t ceil_div(std::int64_t a, std::int64_t b) { return (std::int32_t)((a + b - 1) / b); }

// Per-kernel wall time of CPU launches, kept only when VN_PROFILE exists.
struct KernelTimes {
    bool enabled = vn::platform::env_exists("VN_PROFILE");
    std::mutex mutex;
    double ms[VN_KERNEL_COUNT] = {};
};

KernelTimes& kernel_times()
{
    static KernelTimes t;
    return t;
}

// How many items a task of a launch takes. An item of k_spec is a whole
// sample box (hundreds of block transforms per level), and a launch has a
// few dozen: one task each. An item of k_me is a block's search (14 block
// costs, 81 at the coarsest level), so the small grids of the coarse
// levels are shared among the workers too (their four launches per 1080p
// neighbour on two workers: 0.61 ms in one task each but the 60 x 34 one,
// 0.47 ms split). An item of k_boxblur's column pass walks its column down
// every row, so a task reads each row only across its own columns: one
// strip per worker reads them in the longest pieces (a 1080p pass on two
// workers took 1.4 ms in seven strips, 1.0 in two).
std::int32_t launch_items_per_task(std::int32_t kernel_id, std::int32_t gw, const VNKP* kp, std::int32_t workers)
{
    if (kernel_id == VN_K_SPEC) return 1;
    if (kernel_id == VN_K_ME) return 16;
    if (kernel_id == VN_K_BOXBLUR && kp->i1 == 1) // VN_BOXBLUR_COLUMNS
        return std::max<std::int32_t>(256, ceil_div(gw, std::max<std::int32_t>(workers, 1)));
    return 256;
}

} // namespace

// The caller owns the result. With a caller's parallel_for, n below 2 counts as one thread; for
// the pool, n is ignored.
VNBackend* make_cpu_backend(ParallelFor parallel_for, void* ctx, std::int32_t n)
{
    auto* b = new CpuBackend;
    if (parallel_for) {
        b->parallel_for = parallel_for;
        b->parallel_for_ctx = ctx;
        b->worker_count = n >= 2 ? n : 1;
    } else {
        b->parallel_for = pool_parallel_for;
        b->parallel_for_ctx = nullptr;
        try {
            b->worker_count = pool_size();
        } catch (...) {
            // Deleting also runs the destructor, which takes back the cache user counted by the
            // constructor.
            delete b;
            throw;
        }
    }
    return b;
}

// The cast relies on is_cpu being true for CpuBackend objects only.
void set_vector_kernels(VNBackend* backend, bool on)
{
    if (backend && backend->is_cpu()) static_cast<CpuBackend*>(backend)->vector_kernels = on;
}

void run_parallel(VNBackend* backend, std::int32_t count, VNTask task, void* task_ctx)
{
    if (backend && backend->is_cpu()) {
        auto* cpu = static_cast<CpuBackend*>(backend);
        cpu->parallel_for(cpu->parallel_for_ctx, count, task, task_ctx);
    } else {
        pool_parallel_for(nullptr, count, task, task_ctx);
    }
}

// While the user count is above zero, the cache's trim thread leaves idle blocks alone.
CpuBackend::CpuBackend() { host_cache_enter(); }
CpuBackend::~CpuBackend() { host_cache_leave(); }

// A zero-byte request succeeds with a null handle, so owned, not handle, tells it from a failure.
// Contents are not cleared: a reused block still holds old data.
VNBuffer CpuBackend::alloc(std::uint64_t bytes)
{
    VNBuffer b;
    if (bytes == 0) {
        b.owned = true;
        return b;
    }
    // Larger values would wrap around when rounded up to whole 64-byte lines.
    if (bytes > UINT64_MAX - 63) {
        error = "out of memory";
        return VNBuffer{};
    }
    void* p = host_block_take(bytes);
    if (!p) {
        error = "out of memory";
        return VNBuffer{};
    }
    b.handle = (std::uint64_t)(std::uintptr_t)p;
    b.size = bytes;
    b.owned = true;
    return b;
}

void CpuBackend::free(VNBuffer& buf)
{
    if (buf.handle && buf.owned) host_block_give((void*)(std::uintptr_t)buf.handle);
    buf = VNBuffer{};
}

bool CpuBackend::upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t dst_offset)
{
    if (bytes) std::memcpy((char*)(std::uintptr_t)dst.handle + dst_offset, src, (std::size_t)bytes);
    return true;
}

bool CpuBackend::download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t src_offset)
{
    if (bytes) std::memcpy(dst, (const char*)(std::uintptr_t)src.handle + src_offset, (std::size_t)bytes);
    return true;
}

bool CpuBackend::copy(const VNBuffer& dst, std::uint64_t dst_offset, const VNBuffer& src, std::uint64_t src_offset,
                      std::uint64_t bytes)
{
    // memmove, because both ranges may overlap within one buffer.
    if (bytes)
        std::memmove((char*)(std::uintptr_t)dst.handle + dst_offset,
                     (const char*)(std::uintptr_t)src.handle + src_offset, (std::size_t)bytes);
    return true;
}

std::string CpuBackend::label() { return std::string("CPU ") + isa_name(); }

// The :: selects the free function; the bare name would find this member.
bool CpuBackend::block_fast_path(const BlockFastRequest& request) { return ::block_fast_path(this, request); }

std::int32_t CpuBackend::host_input_row(std::int32_t format, const void* row, std::int32_t x0, float* planes,
                                        std::int32_t ps, std::int32_t count, bool rgb)
{
    return simd_input_row(format, row, x0, planes, ps, count, rgb);
}

std::int32_t CpuBackend::host_output_row(std::int32_t in_format, const void* in_row, std::int32_t out_format,
                                         void* out_row, const float* res, std::int32_t ps, std::int32_t count,
                                         bool rgb, bool clamp)
{
    return simd_output_row(in_format, in_row, out_format, out_row, res, ps, count, rgb, clamp);
}

// Example: 1920 x 1080 on 8 threads at 256 items gives 8100 tasks, capped at 32; 34 rows each
// makes 32 tasks.
CpuLaunchTiling cpu_launch_tiling(std::int32_t gw, std::int32_t gh, std::int32_t worker_count,
                                  std::int32_t items_per_task)
{
    CpuLaunchTiling t;
    if (gw <= 0 || gh <= 0) return t;
    std::uint64_t n = (std::uint64_t)gw * (std::uint64_t)gh;
    const std::uint64_t per = items_per_task > 1 ? (std::uint64_t)items_per_task : 1;
    // At 256 items per task, 511 items stay one task and 512 become two.
    std::uint64_t c = n >= 2 * per ? n / per : 1;
    std::uint64_t cap = 4 * (std::uint64_t)(worker_count > 0 ? worker_count : 1);
    if (c > cap) c = cap;
    if (c <= 1) return t;
    // Too few rows for c tasks, so rows are split too. 1000 x 3 on 4 threads: c = 11, k = 3, tiles
    // 334 wide, 9 tasks.
    if (c > (std::uint64_t)gh) {
        // k column tiles per row give at most k x gh <= c tasks. Rounding k
        // up instead would exceed c (and four tasks per thread) whenever gh
        // does not divide c: 1000 x 3 on one thread would make 6 tasks.
        t.rows_per_task = 1;
        std::int32_t k = (std::int32_t)(c / (std::uint64_t)gh);
        if (k < 1) k = 1;
        t.cols_per_task = ceil_div(gw, k);
        // Counted again from the rounded width, which may need fewer tiles than k: 5 items with k
        // = 4 give width 2 and 3 tiles, not an empty fourth.
        t.col_tasks = ceil_div(gw, t.cols_per_task);
        t.task_count = t.col_tasks * gh;
    } else {
        t.col_tasks = 1;
        t.cols_per_task = gw;
        t.rows_per_task = ceil_div(gh, (std::int64_t)c);
        t.task_count = ceil_div(gh, t.rows_per_task);
    }
    return t;
}

bool CpuBackend::launch(std::int32_t kernel_id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs,
                        std::int32_t nbufs, const VNKP* kp)
{
    if (!launch_kernel_info(kernel_id, nbufs, error)) return false;
    if (gw <= 0 || gh <= 0) return true;
    KernelHandler handler = vector_kernels ? vector_handler(kernel_id) : nullptr;
    if (!handler) handler = plain_handler(kernel_id);
    if (!handler) {
        error = std::string("no CPU kernel for ") + vn_kernel_entry_name(kernel_id);
        return false;
    }
    void* ptrs[VN_MAX_BUFFERS];
    for (std::int32_t i = 0; i < VN_MAX_BUFFERS; ++i)
        ptrs[i] = i < nbufs ? (void*)(std::uintptr_t)bufs[i].handle : nullptr;
    run_grid(kernel_id, handler, gw, gh, ptrs, kp);
    return true;
}

void CpuBackend::run_grid(std::int32_t kernel_id, KernelHandler handler, std::int32_t gw, std::int32_t gh,
                          void* const* bufs, const VNKP* kp)
{
    LaunchTask task;
    task.kernel_id = kernel_id;
    task.gw = gw;
    task.gh = gh;
    task.handler = handler;
    std::memcpy(&task.kp, kp, sizeof(VNKP));
    for (std::int32_t i = 0; i < VN_MAX_BUFFERS; ++i) task.bufs[i] = bufs[i];

    KernelTimes& times = kernel_times();
    const std::uint64_t t0 = times.enabled ? vn::platform::steady_ns() : 0;
    CpuLaunchTiling tiling =
        cpu_launch_tiling(gw, gh, worker_count, launch_items_per_task(kernel_id, gw, kp, worker_count));
    if (tiling.task_count <= 1) {
        handler(0, gh, 0, gw, task.bufs, &task.kp);
    } else {
        task.task_count = tiling.task_count;
        task.rows_per_task = tiling.rows_per_task;
        task.cols_per_task = tiling.cols_per_task;
        task.col_tasks = tiling.col_tasks;
        parallel_for(parallel_for_ctx, task.task_count, run_launch_task, &task);
    }
    if (times.enabled) cpu_profile_add(kernel_id, (double)(vn::platform::steady_ns() - t0) / 1e6);
}

// The vectorised merged step; the plain kernels (vector code switched off,
// or level 0) take the launches. Its time counts as k_tacc's.
bool CpuBackend::accumulate_fast(const AccumulateRequest& r)
{
    const bool two = r.neighbours == 2;
    if (!vector_kernels || (r.neighbours != 1 && !two)) return false;
    const KernelHandler handler = accumulate_handler_at(isa_level(), r.init, r.finish, two);
    if (!handler || !r.cur.handle || !r.wp.handle || !r.dbar.handle || (!(r.init && r.finish) && !r.acc.handle) ||
        (r.finish && !r.out.handle) || (two && (!r.wp2.handle || !r.dbar2.handle)))
        return false;
    if (r.kp.gw <= 0 || r.kp.gh <= 0) return true;
    void* ptrs[VN_MAX_BUFFERS] = {};
    const VNBuffer* b[7] = {&r.cur, &r.wp, &r.dbar, &r.acc, &r.out, &r.wp2, &r.dbar2};
    for (int i = 0; i < 7; ++i) ptrs[i] = (void*)(std::uintptr_t)b[i]->handle;
    run_grid(VN_K_TACC, handler, r.kp.gw, r.kp.gh, ptrs, &r.kp);
    return true;
}

bool CpuBackend::accumulates_two()
{
    return vector_kernels && accumulate_handler_at(isa_level(), true, true, true) != nullptr;
}

void cpu_profile_add(std::int32_t kernel_id, double ms)
{
    KernelTimes& times = kernel_times();
    // enabled is set once at construction, so it can be read without the lock.
    if (!times.enabled || kernel_id < 0 || kernel_id >= VN_KERNEL_COUNT) return;
    std::lock_guard<std::mutex> lock(times.mutex);
    times.ms[kernel_id] += ms;
}

// Copies running totals without resetting them; with timing off they are all zero.
bool cpu_profile_read(double ms[VN_KERNEL_COUNT])
{
    KernelTimes& times = kernel_times();
    std::lock_guard<std::mutex> lock(times.mutex);
    for (int i = 0; i < VN_KERNEL_COUNT; ++i) ms[i] = times.ms[i];
    return times.enabled;
}
