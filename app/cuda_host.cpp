/*
 * Lists the machine's CUDA devices and moves frames between host worlds and device memory for one
 * of them. Opening a host creates a context and a stream, which it keeps until its destructor.
 * Transfers in both directions are queued on that stream and waited for before the method returns,
 * so host buffers need to live only as long as the call. Frames travel as four floats per pixel,
 * and a buffer from upload or create goes back through release while the host still exists.
 */
#include "app/cuda_host.h"

#include "app/app_error.h"
#include "backends/cuda/cuda_api.h"

namespace velnor {

namespace {

const CudaApi& cu() { return cuda_api(); }

std::string failure(const char* call, CUresult err) { return cuda_failure(cu(), call, err); }

// The context current on the calling thread for the life of the object:
// velnor keeps its context off every thread's stack between calls, as the
// effect does, so any thread may render.
struct Current {
    bool pushed = false;
    Current(void* context, const char* what)
    {
        const CUresult err = cu().cuCtxPushCurrent_v2(static_cast<CUcontext>(context));
        if (err != CUDA_SUCCESS) throw AppError(std::string(what) + ": " + failure("cuCtxPushCurrent_v2", err));
        pushed = true;
    }
    ~Current()
    {
        CUcontext popped = nullptr;
        if (pushed) cu().cuCtxPopCurrent_v2(&popped);
    }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;
};

// The driver's host entry points, or why velnor cannot use it.
bool usable(std::string* why)
{
    const CudaApi& api = cu();
    std::string reason;
    // The load result is tested first, so a driver that did not load reports its own reason rather
    // than missing entry points.
    if (!api.loaded)
        reason = api.failure;
    else if (!api.cuDeviceGetCount || !api.cuDeviceGet || !api.cuDeviceGetName || !api.cuDeviceTotalMem_v2 ||
             !api.cuCtxCreate_v2 || !api.cuCtxDestroy_v2 || !api.cuStreamCreate || !api.cuStreamDestroy_v2)
        reason = "the driver lacks the entry points a host needs";
    if (reason.empty()) return true;
    // Written only on failure; a usable driver leaves the caller's text as it was.
    if (why) *why = "no CUDA driver found: " + reason;
    return false;
}

} // namespace

std::vector<CudaDeviceEntry> cuda_devices(std::string* why)
{
    std::vector<CudaDeviceEntry> out;
    if (!usable(why)) return out;
    int count = 0;
    const CUresult err = cu().cuDeviceGetCount(&count);
    if (err != CUDA_SUCCESS) {
        if (why) *why = "no CUDA device found: " + failure("cuDeviceGetCount", err);
        return out;
    }
    for (int i = 0; i < count; ++i) {
        CUdevice device = 0;
        // A device that cannot be opened is skipped but keeps its number: with three devices and
        // the second failing, the list holds ordinals 0 and 2. Use the ordinal, not the position
        // in the list, to address a device.
        if (cu().cuDeviceGet(&device, i) != CUDA_SUCCESS) continue;
        CudaDeviceEntry e;
        e.ordinal = i;
        // Zero-filled and passed as 255 bytes, so the last byte stays a terminator.
        char name[256] = {};
        e.name = cu().cuDeviceGetName(name, (int)sizeof name - 1, device) == CUDA_SUCCESS ? name : "?";
        std::size_t bytes = 0;
        if (cu().cuDeviceTotalMem_v2(&bytes, device) == CUDA_SUCCESS) e.memory = bytes;
        out.push_back(e);
    }
    if (out.empty() && why) *why = "no CUDA device found";
    return out;
}

std::unique_ptr<CudaHost> CudaHost::open(const CudaDeviceEntry& entry, std::string* why)
{
    if (!usable(why)) return nullptr;
    CUdevice device = 0;
    CUresult err = cu().cuDeviceGet(&device, entry.ordinal);
    if (err != CUDA_SUCCESS) {
        if (why) *why = "the CUDA device is gone: " + failure("cuDeviceGet", err);
        return nullptr;
    }
    std::unique_ptr<CudaHost> h(new CudaHost);
    h->entry_ = entry;
    CUcontext context = nullptr;
    err = cu().cuCtxCreate_v2(&context, 0, device);
    if (err != CUDA_SUCCESS || !context) {
        if (why) *why = failure("cuCtxCreate_v2", err);
        return nullptr;
    }
    // A new context is current on this thread: take it off again, so that
    // every use below pushes and pops it.
    CUcontext popped = nullptr;
    cu().cuCtxPopCurrent_v2(&popped);
    // From here the destructor of h frees the context on every failing return; before this line
    // context_ is null and the destructor does nothing.
    h->context_ = context;
    try {
        // Declared inside the try block so that it pops the context before a failing return
        // destroys h and, with it, the context.
        Current current(context, "cannot use the CUDA context");
        CUstream stream = nullptr;
        err = cu().cuStreamCreate(&stream, 0);
        if (err != CUDA_SUCCESS || !stream) {
            if (why) *why = failure("cuStreamCreate", err);
            return nullptr;
        }
        h->stream_ = stream;
    } catch (const AppError& e) {
        if (why) *why = e.what();
        return nullptr;
    }
    return h;
}

CudaHost::~CudaHost()
{
    if (!context_) return;
    // Pushed by hand because Current throws on failure, which a destructor must not do. If the
    // push fails, the stream is not destroyed separately and only the context is.
    if (stream_ && cu().cuCtxPushCurrent_v2(static_cast<CUcontext>(context_)) == CUDA_SUCCESS) {
        cu().cuStreamSynchronize(static_cast<CUstream>(stream_));
        cu().cuStreamDestroy_v2(static_cast<CUstream>(stream_));
        CUcontext popped = nullptr;
        cu().cuCtxPopCurrent_v2(&popped);
    }
    cu().cuCtxDestroy_v2(static_cast<CUcontext>(context_));
}

PF_GPUDeviceInfo CudaHost::device_info() const
{
    // The handles are lent: they stay owned by this object and are valid only during its life.
    return PF_GPUDeviceInfo{PF_GPU_Framework_CUDA, nullptr, nullptr, context_, stream_};
}

void* CudaHost::device_memory(std::vector<float>& pixels)
{
    // CUDA refuses an allocation of zero bytes, so an empty frame gets one pixel of 16 bytes.
    if (pixels.empty()) pixels.assign(4, 0.0f);
    const std::size_t bytes = pixels.size() * sizeof(float);
    Current current(context_, "no device memory for a frame");
    CUdeviceptr ptr = 0;
    CUresult err = cu().cuMemAlloc_v2(&ptr, bytes);
    if (err != CUDA_SUCCESS || !ptr) throw AppError("no device memory for a frame: " + failure("cuMemAlloc_v2", err));
    const CUstream stream = static_cast<CUstream>(stream_);
    const char* call = "cuMemcpyHtoDAsync_v2";
    err = cu().cuMemcpyHtoDAsync_v2(ptr, pixels.data(), bytes, stream);
    if (err == CUDA_SUCCESS) {
        // Tracks which call err belongs to, so the message names the one that failed.
        call = "cuStreamSynchronize";
        err = cu().cuStreamSynchronize(stream);
    }
    if (err != CUDA_SUCCESS) {
        // Waits again before freeing, in case the copy is still using the memory; err keeps the
        // first failure.
        cu().cuStreamSynchronize(stream);
        cu().cuMemFree_v2(ptr);
        throw AppError("cannot copy a frame to the device: " + failure(call, err));
    }
    // A device address in pointer form: host code must not dereference it.
    return reinterpret_cast<void*>((std::uintptr_t)ptr);
}

void* CudaHost::create(int width, int height)
{
    // Widened before multiplying, so that large sizes do not overflow int.
    std::vector<float> zero((std::size_t)width * (std::size_t)height * 4, 0.0f);
    return device_memory(zero);
}

void* CudaHost::upload(const PF_EffectWorld& world, PF_PixelFormat format)
{
    std::vector<float> bgra = world_to_bgra(world, format);
    return device_memory(bgra);
}

void CudaHost::download(void* buffer, PF_EffectWorld& world, PF_PixelFormat format)
{
    std::vector<float> bgra((std::size_t)world.width * world.height * 4);
    // An empty world has nothing to read, although its buffer holds one pixel.
    if (bgra.empty()) return;
    Current current(context_, "cannot read a rendered frame");
    const CUstream stream = static_cast<CUstream>(stream_);
    const char* call = "cuMemcpyDtoHAsync_v2";
    CUresult err = cu().cuMemcpyDtoHAsync_v2(bgra.data(), (CUdeviceptr)(std::uintptr_t)buffer,
                                             bgra.size() * sizeof(float), stream);
    if (err == CUDA_SUCCESS) {
        call = "cuStreamSynchronize";
        err = cu().cuStreamSynchronize(stream);
    } else {
        // The local vector is freed when the throw below unwinds, so nothing queued may still
        // write to it.
        cu().cuStreamSynchronize(stream);
    }
    if (err != CUDA_SUCCESS) throw AppError("cannot read a rendered frame: " + failure(call, err));
    // Reached only after a completed copy; on failure the world is left unchanged.
    bgra_to_world(bgra.data(), world, format);
}

void CudaHost::release(void* buffer)
{
    if (!buffer) return;
    try {
        Current current(context_, "cannot free a frame");
        // Nothing queued may still use the memory.
        cu().cuStreamSynchronize(static_cast<CUstream>(stream_));
        cu().cuMemFree_v2((CUdeviceptr)(std::uintptr_t)buffer);
    } catch (const AppError&) {
        // The context cannot be made current: the memory goes with it.
    }
}

} // namespace velnor
