// Runs one kernel on the CPU backend over host vectors (wrapped in place as
// not-owned buffers), the way the engine launches it.
#pragma once

#include <cstring>
#include <memory>
#include <string>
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

// Runs kernel id over gw x gh on a backend the way the engine does: the
// host vectors are uploaded into buffers of the backend, launched, and read
// back into the same vectors. Returns an empty string or the backend's error.
inline std::string backend_run(VNBackend* b, int id, int gw, int gh, std::vector<std::vector<float>*> bufs, VNKP kp)
{
    kp.gw = gw;
    kp.gh = gh;
    std::vector<VNBuffer> dev(bufs.size());
    std::string fail;
    for (size_t i = 0; i < bufs.size() && fail.empty(); ++i) {
        dev[i] = b->alloc(bufs[i]->size() * 4);
        if (!dev[i].handle || !b->upload(dev[i], bufs[i]->data(), bufs[i]->size() * 4, 0)) fail = b->error;
    }
    if (fail.empty() && !b->launch(id, gw, gh, dev.data(), (int)dev.size(), &kp)) fail = b->error;
    if (fail.empty() && !b->finish()) fail = b->error;
    for (size_t i = 0; i < bufs.size() && fail.empty(); ++i)
        if (!b->download(dev[i], bufs[i]->data(), bufs[i]->size() * 4, 0)) fail = b->error;
    for (VNBuffer& d : dev) b->free(d);
    return fail;
}
