// What the substitute CUDA driver (libcuda.so.1 of the tests) counts, for
// tests that check how the effect used it. Reached with
// dlsym(dlopen("libcuda.so.1", RTLD_NOLOAD), "vnsub_stats").
//
// The substitute is told to fail calls through the environment variable
// VN_CUDA_SUBSTITUTE_FAIL, a comma-separated list of name[@n[+]][=code]:
// the n-th call (counted from 1) of the named entry point fails (with +,
// also every later one), or every call when @n is left out, with code (or
// the usual code of that call). The
// variable is read at every call; the counts start again whenever its value
// changes. A failed cuModuleLoadDataEx writes "substitute JIT: injected
// failure" into the error log buffer.
#pragma once

#include <cstdint>

struct VnSubStats {
    std::int64_t liveAllocations; // cuMemAlloc_v2 minus cuMemFree_v2
    std::int64_t allocations;     // successful cuMemAlloc_v2 calls
    std::int64_t launches;        // kernels run
    std::int64_t synchronisations;
    std::int64_t pushes, pops;    // successful cuCtxPushCurrent_v2 / cuCtxPopCurrent_v2
    std::int64_t withoutContext;  // calls refused because no context was current
    std::int64_t liveModules;
    std::int64_t freedWhileQueued; // cuMemFree_v2 calls that found work still queued
    std::int32_t threadDepth;     // contexts current on the calling thread's stack
};

typedef void (*VnSubStatsFn)(VnSubStats*);

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

// The substitute's counts now; false when the driver in this process is not
// the substitute.
inline bool substitute_stats(VnSubStats& out)
{
    out = VnSubStats{};
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return false;
    auto fn = reinterpret_cast<VnSubStatsFn>(dlsym(lib, "vnsub_stats"));
    if (fn) fn(&out);
    dlclose(lib);
    return fn != nullptr;
}

// Sets VN_CUDA_SUBSTITUTE_FAIL for the life of the object. Each object's
// value is new (a name no call has ends it), so the substitute counts calls
// from its start even when the same rules come twice.
struct SubstituteFailures {
    explicit SubstituteFailures(const std::string& rules)
    {
        static int generation = 0;
        const std::string text = rules + ",generation" + std::to_string(++generation);
        setenv("VN_CUDA_SUBSTITUTE_FAIL", text.c_str(), 1);
    }
    ~SubstituteFailures() { unsetenv("VN_CUDA_SUBSTITUTE_FAIL"); }
    SubstituteFailures(const SubstituteFailures&) = delete;
    SubstituteFailures& operator=(const SubstituteFailures&) = delete;
};
