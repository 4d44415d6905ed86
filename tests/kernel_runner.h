// Runs one kernel on the CPU backend over host vectors (wrapped in place as
// not-owned buffers), the way the engine launches it.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "backends/backend.h"
#include "backends/cpu/cpu_backend.h"
#include "tools/test_rng.h"

inline bool cpu_run(int id, int gw, int gh, std::vector<std::vector<float>*> bufs, VNKP kp, bool vector = true)
{
    static std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    set_vector_kernels(backend.get(), vector);
    std::vector<VNBuffer> b(bufs.size());
    for (size_t i = 0; i < bufs.size(); ++i) {
        b[i].handle = (std::uint64_t)(std::uintptr_t)bufs[i]->data();
        b[i].size = bufs[i]->size() * 4;
        b[i].owned = false;
    }
    kp.gw = gw;
    kp.gh = gh;
    return backend->launch(id, gw, gh, b.data(), (int)b.size(), &kp);
}

inline VNKP zero_kp()
{
    VNKP kp;
    std::memset(&kp, 0, sizeof kp);
    return kp;
}

