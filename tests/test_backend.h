// A CPU backend for engine tests: it fails allocations, transfers, launches
// or finish on demand, can pretend to be a GPU backend, and counts what it
// hands out so that tests can check every buffer came back.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/cpu/cpu_backend.h"
#include "backends/cpu/worker_pool.h"

class TestBackend : public CpuBackend {
public:
    TestBackend()
    {
        parallel_for = pool_parallel_for;
        worker_count = pool_size();
    }
    VNBuffer alloc(std::uint64_t bytes) override
    {
        ++allocCalls;
        if ((failAllocFrom >= 0 && allocCalls > failAllocFrom) || allocCalls == failAllocAt) {
            error = "test alloc failure";
            return VNBuffer{};
        }
        VNBuffer b = CpuBackend::alloc(bytes);
        if (b.handle) {
            ++liveBuffers;
            allocSizes.push_back(bytes);
        }
        return b;
    }
    void free(VNBuffer& b) override
    {
        if (b.handle && b.owned) --liveBuffers;
        CpuBackend::free(b);
    }
    bool upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t off) override
    {
        if (++uploadCalls == failUploadAt) {
            error = "test upload failure";
            return false;
        }
        return CpuBackend::upload(dst, src, bytes, off);
    }
    bool download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t off) override
    {
        if (++downloadCalls == failDownloadAt) {
            error = "test download failure";
            return false;
        }
        return CpuBackend::download(src, dst, bytes, off);
    }
    bool launch(std::int32_t id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs, std::int32_t n,
                const VNKP* kp) override
    {
        if (id == failLaunchId) {
            error = "test launch failure";
            return false;
        }
        return CpuBackend::launch(id, gw, gh, bufs, n, kp);
    }
    bool finish() override
    {
        if (failFinish) {
            error = "test finish failure";
            return false;
        }
        return true;
    }
    bool is_cpu() override { return !pretendGpu; }

    int allocCalls = 0;
    int failAllocFrom = -1; // allocations after this many calls fail
    int failAllocAt = -1;   // only this call (counted from 1) fails
    int liveBuffers = 0;
    int uploadCalls = 0, failUploadAt = -1;
    int downloadCalls = 0, failDownloadAt = -1;
    int failLaunchId = -1;
    bool failFinish = false;
    bool pretendGpu = false;
    std::vector<std::uint64_t> allocSizes;
};
