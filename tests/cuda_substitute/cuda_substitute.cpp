// A substitute for the CUDA driver library, for machines without a GPU: the
// entry points the effect and its hosts use, over host memory. Device
// pointers are host addresses of blocks this library allocated; every copy
// and every kernel argument must lie inside one. Copies and launches are
// queued on their stream and run, in order, when the stream is
// synchronised, as a device would run them later; a launched entry runs by
// its name with the CPU kernels over the whole grid of blocks. Contexts are
// tracked per thread as the driver does, and calls that need one fail
// without it. Any call can be made to fail (see substitute.h).
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backends/cpu/cpu_backend.h"
#include "backends/cuda/cuda_api.h"
#include "kernels/kernel_names.h"
#include "tests/cuda_substitute/substitute.h"

#define VNSUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Context {
    int device = 0;
};

struct Stream {
    std::mutex mutex; // one synchronisation runs the queue at a time
    std::deque<std::function<CUresult()>> work;
};

struct Function {
    int id;
};

struct Module {
    std::string text;
    std::vector<Function*> functions;
};

struct State {
    std::mutex mutex;
    std::map<CUdeviceptr, std::size_t> blocks; // start -> size
    VnSubStats stats = {};
    // Failure injection.
    std::string failText;
    struct Rule {
        std::string name;
        long nth;     // 0: every call
        bool onwards; // and every call after the nth
        CUresult code;
    };
    std::vector<Rule> rules;
    std::map<std::string, long> calls;
};

State& state()
{
    static State* s = new State; // outlives every caller, also at exit
    return *s;
}

Stream& default_stream()
{
    static Stream* s = new Stream;
    return *s;
}

// Every stream, so that freeing memory can first finish the work queued on
// any of them (lock order: streams, then one stream, then the state).
struct Streams {
    std::mutex mutex;
    std::vector<Stream*> all{&default_stream()};
};
Streams& streams()
{
    static Streams* s = new Streams;
    return *s;
}

// Runs a stream's queue; the caller holds the stream's lock. The first
// failure ends the run (the rest is dropped, as after a device fault).
CUresult drain_locked(Stream& st)
{
    CUresult result = CUDA_SUCCESS;
    while (!st.work.empty()) {
        std::function<CUresult()> w = std::move(st.work.front());
        st.work.pop_front();
        if (result == CUDA_SUCCESS) result = w();
    }
    return result;
}

thread_local std::vector<Context*> tls_contexts;

CUresult usual_code(const std::string& name)
{
    if (name == "cuInit") return CUDA_ERROR_NO_DEVICE;
    if (name == "cuMemAlloc_v2") return CUDA_ERROR_OUT_OF_MEMORY;
    if (name == "cuModuleLoadDataEx") return CUDA_ERROR_INVALID_PTX;
    if (name == "cuModuleGetFunction") return CUDA_ERROR_NOT_FOUND;
    if (name == "cuLaunchKernel" || name == "cuStreamSynchronize") return CUDA_ERROR_LAUNCH_FAILED;
    if (name == "cuCtxPushCurrent_v2" || name == "cuCtxPopCurrent_v2") return CUDA_ERROR_INVALID_CONTEXT;
    return CUDA_ERROR_INVALID_VALUE;
}

void parse_rules(State& s, const std::string& text)
{
    s.rules.clear();
    s.calls.clear();
    s.failText = text;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        State::Rule r{item, 0, false, 0};
        const std::size_t eq = r.name.find('=');
        if (eq != std::string::npos) {
            r.code = (CUresult)std::atoi(r.name.c_str() + eq + 1);
            r.name.resize(eq);
        }
        const std::size_t nth = r.name.find('@');
        if (nth != std::string::npos) {
            r.nth = std::atol(r.name.c_str() + nth + 1);
            r.onwards = r.name.back() == '+';
            r.name.resize(nth);
        }
        if (eq == std::string::npos) r.code = usual_code(r.name);
        s.rules.push_back(r);
    }
}

// The code an injected failure gives this call, or CUDA_SUCCESS.
CUresult injected(const char* name)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const char* env = std::getenv("VN_CUDA_SUBSTITUTE_FAIL");
    const std::string text = env ? env : "";
    if (text != s.failText) parse_rules(s, text);
    const long n = ++s.calls[name];
    for (const State::Rule& r : s.rules)
        if (r.name == name && (r.nth == 0 || r.nth == n || (r.onwards && n >= r.nth))) return r.code;
    return CUDA_SUCCESS;
}

bool has_context()
{
    if (!tls_contexts.empty()) return true;
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().stats.withoutContext;
    return false;
}

// Whether [p, p + n) lies inside one allocated block; the caller holds the
// state's lock.
bool inside_locked(CUdeviceptr p, std::size_t n)
{
    const auto& blocks = state().blocks;
    auto it = blocks.upper_bound(p);
    if (it == blocks.begin()) return false;
    --it;
    return p >= it->first && n <= it->second && p - it->first <= it->second - n;
}

bool inside(CUdeviceptr p, std::size_t n)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return inside_locked(p, n);
}

Stream& stream_of(CUstream s) { return s ? *reinterpret_cast<Stream*>(s) : default_stream(); }

void enqueue(CUstream s, std::function<CUresult()> work)
{
    Stream& st = stream_of(s);
    std::lock_guard<std::mutex> lock(st.mutex);
    st.work.push_back(std::move(work));
}

const char* error_text(CUresult code)
{
    switch (code) {
    case CUDA_SUCCESS: return "no error";
    case CUDA_ERROR_INVALID_VALUE: return "invalid argument";
    case CUDA_ERROR_OUT_OF_MEMORY: return "out of memory";
    case CUDA_ERROR_NOT_INITIALIZED: return "initialization error";
    case CUDA_ERROR_NO_DEVICE: return "no CUDA-capable device is detected";
    case CUDA_ERROR_INVALID_DEVICE: return "invalid device ordinal";
    case CUDA_ERROR_INVALID_CONTEXT: return "invalid device context";
    case CUDA_ERROR_INVALID_PTX: return "a PTX JIT compilation failed";
    case CUDA_ERROR_INVALID_HANDLE: return "invalid resource handle";
    case CUDA_ERROR_NOT_FOUND: return "named symbol not found";
    case CUDA_ERROR_LAUNCH_FAILED: return "unspecified launch failure";
    default: return nullptr;
    }
}

} // namespace

// --- Initialisation, errors, devices -------------------------------------------

VNSUB_EXPORT CUresult cuInit(unsigned flags)
{
    if (CUresult e = injected("cuInit")) return e;
    return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

VNSUB_EXPORT CUresult cuGetErrorString(CUresult code, const char** text)
{
    if (!text) return CUDA_ERROR_INVALID_VALUE;
    *text = error_text(code);
    return *text ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

VNSUB_EXPORT CUresult cuDeviceGetCount(int* count)
{
    if (CUresult e = injected("cuDeviceGetCount")) return e;
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = 1;
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal)
{
    if (CUresult e = injected("cuDeviceGet")) return e;
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
    *device = 0;
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice device)
{
    if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    std::snprintf(name, (std::size_t)len, "%s", "Velnor substitute CUDA device");
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuDeviceTotalMem_v2(std::size_t* bytes, CUdevice device)
{
    if (!bytes) return CUDA_ERROR_INVALID_VALUE;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    *bytes = (std::size_t)4 << 30;
    return CUDA_SUCCESS;
}

// --- Contexts and streams ------------------------------------------------------

// Like the driver, a new context is made current on the creating thread.
VNSUB_EXPORT CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned, CUdevice device)
{
    if (CUresult e = injected("cuCtxCreate_v2")) return e;
    if (!ctx) return CUDA_ERROR_INVALID_VALUE;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    Context* c = new Context{device};
    tls_contexts.push_back(c);
    *ctx = reinterpret_cast<CUcontext>(c);
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx)
{
    if (!ctx) return CUDA_ERROR_INVALID_VALUE;
    Context* c = reinterpret_cast<Context*>(ctx);
    for (auto it = tls_contexts.begin(); it != tls_contexts.end();)
        it = *it == c ? tls_contexts.erase(it) : it + 1;
    delete c;
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx)
{
    if (CUresult e = injected("cuCtxPushCurrent_v2")) return e;
    if (!ctx) return CUDA_ERROR_INVALID_CONTEXT;
    tls_contexts.push_back(reinterpret_cast<Context*>(ctx));
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().stats.pushes;
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* ctx)
{
    if (CUresult e = injected("cuCtxPopCurrent_v2")) return e;
    if (tls_contexts.empty()) return CUDA_ERROR_INVALID_CONTEXT;
    if (ctx) *ctx = reinterpret_cast<CUcontext>(tls_contexts.back());
    tls_contexts.pop_back();
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().stats.pops;
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuStreamCreate(CUstream* stream, unsigned)
{
    if (CUresult e = injected("cuStreamCreate")) return e;
    if (!stream) return CUDA_ERROR_INVALID_VALUE;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    Stream* st = new Stream;
    std::lock_guard<std::mutex> lock(streams().mutex);
    streams().all.push_back(st);
    *stream = reinterpret_cast<CUstream>(st);
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuStreamDestroy_v2(CUstream stream)
{
    if (!stream) return CUDA_ERROR_INVALID_HANDLE;
    Stream* st = reinterpret_cast<Stream*>(stream);
    std::lock_guard<std::mutex> lock(streams().mutex);
    auto& all = streams().all;
    for (auto it = all.begin(); it != all.end();)
        it = *it == st ? all.erase(it) : it + 1;
    delete st;
    return CUDA_SUCCESS;
}

// Runs everything queued on the stream, in order, and reports the first
// failure. An injected failure stands for a device fault: the queued work
// is dropped, never run later.
VNSUB_EXPORT CUresult cuStreamSynchronize(CUstream stream)
{
    const CUresult fault = injected("cuStreamSynchronize");
    if (!fault && !has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    Stream& st = stream_of(stream);
    std::lock_guard<std::mutex> lock(st.mutex);
    if (fault) {
        st.work.clear();
        return fault;
    }
    const CUresult result = drain_locked(st);
    {
        std::lock_guard<std::mutex> s(state().mutex);
        ++state().stats.synchronisations;
    }
    return result;
}

// --- Memory --------------------------------------------------------------------

VNSUB_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* ptr, std::size_t bytes)
{
    if (CUresult e = injected("cuMemAlloc_v2")) return e;
    if (!ptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    void* p = std::aligned_alloc(256, (bytes + 255) / 256 * 256);
    if (!p) return CUDA_ERROR_OUT_OF_MEMORY;
    std::lock_guard<std::mutex> lock(state().mutex);
    *ptr = (CUdeviceptr)(std::uintptr_t)p;
    state().blocks[*ptr] = bytes;
    ++state().stats.liveAllocations;
    ++state().stats.allocations;
    return CUDA_SUCCESS;
}

// Like the driver, freeing waits for queued work; work still queued at that
// point is counted, since a caller that freed after synchronising its stream
// leaves none.
VNSUB_EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr)
{
    if (CUresult e = injected("cuMemFree_v2")) return e;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    {
        std::lock_guard<std::mutex> all(streams().mutex);
        for (Stream* st : streams().all) {
            std::lock_guard<std::mutex> lock(st->mutex);
            if (st->work.empty()) continue;
            {
                std::lock_guard<std::mutex> s(state().mutex);
                ++state().stats.freedWhileQueued;
            }
            drain_locked(*st);
        }
    }
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto it = state().blocks.find(ptr);
        if (it == state().blocks.end()) return CUDA_ERROR_INVALID_VALUE;
        state().blocks.erase(it);
        --state().stats.liveAllocations;
    }
    std::free(reinterpret_cast<void*>((std::uintptr_t)ptr));
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, std::size_t bytes, CUstream stream)
{
    if (CUresult e = injected("cuMemcpyHtoDAsync_v2")) return e;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!src || !inside(dst, bytes)) return CUDA_ERROR_INVALID_VALUE;
    enqueue(stream, [=] {
        std::memcpy(reinterpret_cast<void*>((std::uintptr_t)dst), src, bytes);
        return CUDA_SUCCESS;
    });
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, std::size_t bytes, CUstream stream)
{
    if (CUresult e = injected("cuMemcpyDtoHAsync_v2")) return e;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!dst || !inside(src, bytes)) return CUDA_ERROR_INVALID_VALUE;
    enqueue(stream, [=] {
        std::memcpy(dst, reinterpret_cast<const void*>((std::uintptr_t)src), bytes);
        return CUDA_SUCCESS;
    });
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, CUstream stream)
{
    if (CUresult e = injected("cuMemcpyDtoDAsync_v2")) return e;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    if (!inside(dst, bytes) || !inside(src, bytes)) return CUDA_ERROR_INVALID_VALUE;
    enqueue(stream, [=] {
        std::memmove(reinterpret_cast<void*>((std::uintptr_t)dst), reinterpret_cast<const void*>((std::uintptr_t)src),
                     bytes);
        return CUDA_SUCCESS;
    });
    return CUDA_SUCCESS;
}

// --- Modules and launches ------------------------------------------------------

VNSUB_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned n, CUjit_option* options,
                                         void** values)
{
    char* log = nullptr;
    std::size_t logSize = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (options[i] == CU_JIT_ERROR_LOG_BUFFER) log = static_cast<char*>(values[i]);
        if (options[i] == CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES) logSize = (std::size_t)(std::uintptr_t)values[i];
    }
    auto fail = [&](CUresult code, const char* text) {
        if (log && logSize) std::snprintf(log, logSize, "%s", text);
        return code;
    };
    if (CUresult e = injected("cuModuleLoadDataEx")) return fail(e, "substitute JIT: injected failure");
    if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    const char* text = static_cast<const char*>(image);
    if (!std::strstr(text, ".version") || !std::strstr(text, ".entry"))
        return fail(CUDA_ERROR_INVALID_PTX, "substitute JIT: the image is not PTX text");
    *module = reinterpret_cast<CUmodule>(new Module{text, {}});
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().stats.liveModules;
    return CUDA_SUCCESS;
}

VNSUB_EXPORT CUresult cuModuleUnload(CUmodule module)
{
    if (CUresult e = injected("cuModuleUnload")) return e;
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    Module* m = reinterpret_cast<Module*>(module);
    for (Function* f : m->functions) delete f;
    delete m;
    std::lock_guard<std::mutex> lock(state().mutex);
    --state().stats.liveModules;
    return CUDA_SUCCESS;
}

// An entry the module's text defines and the kernel list names.
VNSUB_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name)
{
    if (CUresult e = injected("cuModuleGetFunction")) return e;
    if (!function || !module || !name) return CUDA_ERROR_INVALID_VALUE;
    Module* m = reinterpret_cast<Module*>(module);
    if (m->text.find(std::string(".entry ") + name + "(") == std::string::npos) return CUDA_ERROR_NOT_FOUND;
    for (int id = 0; id < VN_KERNEL_COUNT; ++id)
        if (std::strcmp(vn_kernel_entry_name(id), name) == 0) {
            m->functions.push_back(new Function{id});
            *function = reinterpret_cast<CUfunction>(m->functions.back());
            return CUDA_SUCCESS;
        }
    return CUDA_ERROR_NOT_FOUND;
}

VNSUB_EXPORT CUresult cuFuncGetAttribute(int* value, CUfunction_attribute attribute, CUfunction function)
{
    if (CUresult e = injected("cuFuncGetAttribute")) return e;
    if (!value || !function) return CUDA_ERROR_INVALID_VALUE;
    if (attribute != CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK) return CUDA_ERROR_INVALID_VALUE;
    *value = 1024;
    return CUDA_SUCCESS;
}

// The arguments are read now, as the driver does: one device pointer per
// buffer of the kernel, then the parameter block. The kernel runs over every
// thread of the grid; the bodies return for items outside the frame.
VNSUB_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                     unsigned by, unsigned bz, unsigned shared, CUstream stream, void** params,
                                     void** extra)
{
    if (CUresult e = injected("cuLaunchKernel")) return e;
    if (!function || !params || extra || shared != 0) return CUDA_ERROR_INVALID_VALUE;
    if (!has_context()) return CUDA_ERROR_INVALID_CONTEXT;
    if (gx == 0 || gy == 0 || gz != 1 || bx == 0 || by == 0 || bz != 1 || (std::uint64_t)bx * by > 1024)
        return CUDA_ERROR_INVALID_VALUE;
    const std::uint64_t w = (std::uint64_t)gx * bx, h = (std::uint64_t)gy * by;
    if (w > 0x7fffffff || h > 0x7fffffff) return CUDA_ERROR_INVALID_VALUE;
    const int id = reinterpret_cast<Function*>(function)->id;
    const VNKernelInfo* info = vn_kernel_info(id);
    std::vector<void*> bufs(8, nullptr);
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        for (int i = 0; i < info->buffers; ++i) {
            const CUdeviceptr p = *static_cast<const CUdeviceptr*>(params[i]);
            if (!inside_locked(p, 4)) return CUDA_ERROR_INVALID_VALUE;
            bufs[i] = reinterpret_cast<void*>((std::uintptr_t)p);
        }
    }
    VNKP kp;
    std::memcpy(&kp, params[info->buffers], sizeof kp);
    const KernelHandler handler = plain_handler(id);
    enqueue(stream, [=] {
        handler(0, (int)h, 0, (int)w, bufs.data(), &kp);
        std::lock_guard<std::mutex> lock(state().mutex);
        ++state().stats.launches;
        return CUDA_SUCCESS;
    });
    return CUDA_SUCCESS;
}

// --- For the tests -------------------------------------------------------------

VNSUB_EXPORT void vnsub_stats(VnSubStats* out)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    *out = state().stats;
    out->threadDepth = (std::int32_t)tls_contexts.size();
}
