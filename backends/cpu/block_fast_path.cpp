// The block fast path: one block-denoising stage of a whole pyramid level,
// one task per superband that aggregates its blocks into an eight-row ring
// right after computing them, then one task per seam that adds the two
// superbands' partial sums of the shared rows. The sums have the shape of
// k_gather's, so the result is the kernel path's to the bit.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "backends/cpu/host_cache.h"
#include "backends/cpu/isa.h"
#include "backends/cpu/simd_entry.h"
#include "platform/platform.h"

namespace {

std::atomic<bool> g_fast_path_enabled{true};

// The rings of one call, taken from the host cache like the seam buffer. A
// superband task takes a zero-filled ring and hands it back all zero, so a
// finished task's ring serves the next task: the call takes as many rings
// as tasks run at once, not one per superband. Each ring block also holds
// the task's column passes, which every block row writes before it reads.
struct RingPool {
    std::mutex mutex;
    std::vector<float*> free;
    std::vector<float*> all;
    std::size_t floats = 0;

    float* take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!free.empty()) {
                float* r = free.back();
                free.pop_back();
                return r;
            }
        }
        float* r = static_cast<float*>(host_block_take((std::uint64_t)floats * sizeof(float)));
        if (!r) return nullptr;
        std::memset(r, 0, floats * sizeof(float));
        std::lock_guard<std::mutex> lock(mutex);
        try {
            all.push_back(r);
        } catch (...) {
            host_block_give(r);
            return nullptr;
        }
        return r;
    }
    void give(float* r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        free.push_back(r); // cannot throw: all has room for every ring
    }
    ~RingPool()
    {
        for (float* r : all) host_block_give(r);
    }
};

struct FastCall {
    const IsaEntry* isa;
    FastPlan plan;
    RingPool rings;
    std::atomic<bool> ok{true};
};

void superband_task(void* ctx, std::int32_t a)
{
    FastCall& call = *static_cast<FastCall*>(ctx);
    if (!call.ok.load(std::memory_order_relaxed)) return;
    float* ring = call.rings.take();
    if (!ring) {
        call.ok.store(false);
        return;
    }
    call.isa->superband(call.plan, a, ring);
    call.rings.give(ring);
}

void seam_task(void* ctx, std::int32_t s)
{
    FastCall& call = *static_cast<FastCall*>(ctx);
    call.isa->seam(call.plan, s);
}

bool supported(const BlockFastRequest& r)
{
    return r.stride >= 1 && r.stride <= 7 && r.sb >= 8 && r.nbx > 0 && r.nby > 0 && r.w > 0 && r.h > 0 &&
           (r.stage == 1 || (r.stage == 2 && r.pilot)) && r.img && r.dst && r.prof && r.level >= 0 &&
           r.level < VN_MAX_LEVELS;
}

} // namespace

void set_block_fast_path_enabled(bool on) { g_fast_path_enabled.store(on); }

bool block_fast_path_at(std::int32_t level, VNBackend* backend, const BlockFastRequest& r)
{
    const IsaEntry* isa = nullptr;
    if (level == VN_ISA_SSE && isa_supported_level() >= VN_ISA_SSE) isa = &isa_entry_sse();
    if (level == VN_ISA_AVX2 && isa_supported_level() >= VN_ISA_AVX2) isa = &isa_entry_avx2();
    if (level == VN_ISA_AVX512 && isa_supported_level() >= VN_ISA_AVX512) isa = &isa_entry_avx512();
    if (!isa || !supported(r)) return false;

    FastCall call;
    call.isa = isa;
    FastPlan& p = call.plan;
    p.request = &r;
    p.nch = 0;
    for (int c = 0; c < 3; ++c)
        if (r.chmask & (1 << c)) p.ch[p.nch++] = c;
    if (p.nch == 0) return true;
    const std::uint64_t t0 = vn::platform::steady_ns();
    p.nsb = (r.nby + r.sb - 1) / r.sb;

    // The level's noise variances with each coefficient column's eight rows
    // together (one vector per column), and the aggregation window.
    alignas(32) float noise[3 * 64];
    alignas(32) float window[8];
    for (int c = 0; c < 3; ++c) {
        const float* A = r.prof + VN_PROF_A + (c * VN_MAX_LEVELS + r.level) * 64;
        for (int j = 0; j < 8; ++j)
            for (int row = 0; row < 8; ++row) noise[c * 64 + 8 * j + row] = A[8 * row + j];
    }
    for (int i = 0; i < 8; ++i) window[i] = r.prof[VN_PROF_K + i];
    p.noise = noise;
    p.window = window;

    p.seams = nullptr;
    if (p.nsb > 1) {
        const std::uint64_t bytes = (std::uint64_t)(p.nsb - 1) * (std::uint64_t)(8 - r.stride) *
                                    (std::uint64_t)p.nch * (std::uint64_t)r.w * 16u;
        p.seams = static_cast<float*>(host_block_take(bytes));
        if (!p.seams) return false;
    }

    call.rings.floats = (std::size_t)task_floats(p);
    try {
        call.rings.all.reserve((std::size_t)p.nsb);
        call.rings.free.reserve((std::size_t)p.nsb);
    } catch (...) {
        host_block_give(p.seams);
        return false;
    }
    run_parallel(backend, p.nsb, superband_task, &call);
    if (call.ok.load() && p.nsb > 1) run_parallel(backend, p.nsb - 1, seam_task, &call);
    host_block_give(p.seams);
    cpu_profile_add(r.stage == 1 ? VN_K_BLK1 : VN_K_BLK2, (double)(vn::platform::steady_ns() - t0) / 1e6);
    return call.ok.load();
}

bool block_fast_path(VNBackend* backend, const BlockFastRequest& request)
{
    if (!g_fast_path_enabled.load(std::memory_order_relaxed)) return false;
    return block_fast_path_at(isa_level(), backend, request);
}
