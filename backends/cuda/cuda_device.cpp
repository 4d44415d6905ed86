// The CUDA device (module, functions, buffer pool on the host's context and
// stream) and the backend each GPU render borrows from it.
#include "backends/cuda/cuda_device.h"

#include <cstring>

#include "backends/gpu_launch.h"
#include "kernels/kernel_names.h"
#include "platform/platform.h"

namespace {

// The host's context made current on the calling thread for as long as the
// object lives (nothing when the device has no context of its own).
class ContextScope {
public:
    explicit ContextScope(const CudaDevice& d) : api_(d.api)
    {
        // A failed push leaves pushed_ false, so the destructor does not pop a context that this
        // object never pushed.
        pushed_ = d.context && api_.cuCtxPushCurrent_v2(d.context) == CUDA_SUCCESS;
    }
    ~ContextScope()
    {
        if (pushed_) {
            CUcontext popped = nullptr;
            api_.cuCtxPopCurrent_v2(&popped);
        }
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    const CudaApi& api_;
    bool pushed_;
};

// The pool's release function; the trim thread calls it too, so it makes
// the context current itself.
void release_memory(void* context, std::uint64_t handle)
{
    // The context argument is the CudaDevice that make_cuda_device registered with the pool, so
    // the device has to outlive its pool's last release.
    const CudaDevice& d = *static_cast<CudaDevice*>(context);
    ContextScope scope(d);
    d.api.cuMemFree_v2((CUdeviceptr)handle);
}

// Loads the module from the PTX text and looks up every kernel; the
// caller has made the context current.
bool load_kernels(CudaDevice& d, const char* ptx, double& ms, std::string& message)
{
    const CudaApi& api = d.api;
    char log[8192] = {};
    CUjit_option options[2] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
    // The driver takes each option value in a pointer-sized slot: the log buffer as its address,
    // the size as the number itself cast to a pointer.
    void* values[2] = {log, reinterpret_cast<void*>((std::uintptr_t)sizeof log)};
    const std::uint64_t t0 = vn::platform::steady_ns();
    CUresult err = api.cuModuleLoadDataEx(&d.module, ptx, 2, options, values);
    if (err != CUDA_SUCCESS) {
        // The destructor unloads any non-null module, so a failed load must not leave a handle
        // behind.
        d.module = nullptr;
        log[sizeof log - 1] = 0; // a driver that filled the whole buffer
        message = cuda_failure(api, "cuModuleLoadDataEx", err) + ": " + log;
        return false;
    }
    ms = (double)(vn::platform::steady_ns() - t0) / 1000000.0;
    // A failure in this loop leaves d.module set; the caller then drops the device, whose
    // destructor unloads it.
    for (int id = 0; id < VN_KERNEL_COUNT; ++id) {
        const char* entry = vn_kernel_entry_name(id);
        err = api.cuModuleGetFunction(&d.functions[id], d.module, entry);
        if (err != CUDA_SUCCESS) {
            message = cuda_failure(api, "cuModuleGetFunction", err) + " " + entry;
            return false;
        }
        int threads = 0;
        if (api.cuFuncGetAttribute(&threads, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, d.functions[id]) !=
            CUDA_SUCCESS)
            threads = 0;
        // The fallback still yields a usable block: with 128, gpu_block_size reduces 16 x 16 (256
        // threads) to 16 x 8.
        d.max_threads[id] = threads > 0 ? threads : 128;
    }
    return true;
}

} // namespace

// --- Device --------------------------------------------------------------------

CudaDevice::CudaDevice(const CudaApi& api, CUcontext context, CUstream stream)
    : api(api), context(context), stream(stream)
{
}

CudaDevice::~CudaDevice()
{
    // Goes first, while the rest of the device is intact: it joins the trim thread, and
    // release_memory reads the device's api and context for each buffer it frees.
    pool.reset();
    if (module && api.loaded) {
        ContextScope scope(*this);
        api.cuModuleUnload(module);
    }
}

VNBackend* CudaDevice::create_backend()
{
    // Counted as a user before any allocation, so the trim thread leaves the pool alone while this
    // backend lives.
    pool->add_user();
    const bool pushed = context && api.cuCtxPushCurrent_v2(context) == CUDA_SUCCESS;
    return new CudaBackend(this, pushed);
}

void CudaDevice::release_backend(VNBackend* backend)
{
    // Deleting pops the context if it was pushed; dropping the user afterwards restarts the pool's
    // idle time, so buffers stay available for a render that follows soon.
    delete backend;
    pool->drop_user();
}

std::uint64_t CudaDevice::pooled_bytes() { return pool->pooled_bytes(); }

void CudaDevice::trim() { pool->pool_flush(); }

CudaDevice* make_cuda_device(const CudaApi& api, CUcontext context, CUstream stream, const char* ptx,
                             std::size_t ptx_size, std::size_t kp_size, std::string* message)
{
    // Owned here until the final release(), so each early return destroys the half-built device,
    // including a module that was already loaded.
    std::unique_ptr<CudaDevice> d(new CudaDevice(api, context, stream));
    std::string why;
    auto fail = [&]() -> CudaDevice* {
        if (message) *message = why;
        return nullptr;
    };
    if (!api.loaded) {
        why = "CUDA driver not found";
        return fail();
    }
    // The build's own consistency comes first: nothing is asked of the
    // driver for kernels that are absent or disagree with this code's
    // parameter block.
    if (!ptx || ptx_size == 0 || !*ptx) {
        why = "this build has no CUDA kernels";
        return fail();
    }
    // launch hands the kernel a VNKP as raw bytes, so a different size on the kernel side would
    // make it read the wrong fields.
    if (kp_size != sizeof(VNKP)) {
        why = "CUDA kernels and host code disagree on the parameter block";
        return fail();
    }
    // The pool keeps this raw pointer for its release calls; the device stays at the same heap
    // address when ownership passes to the caller.
    d->pool.reset(new GpuBufferPool(release_memory, d.get()));
    double ms = 0.0;
    bool loaded;
    {
        ContextScope scope(*d);
        loaded = load_kernels(*d, ptx, ms, why);
    }
    if (!loaded) return fail();
    d->description = "CUDA: " + std::to_string(VN_KERNEL_COUNT) + " kernels loaded in " + std::to_string(ms) + " ms";
    return d.release();
}

VNGpuDevice* make_cuda_device(void* context, void* stream, std::string* message)
{
    return make_cuda_device(cuda_api(), static_cast<CUcontext>(context), static_cast<CUstream>(stream),
                            vn_ptx_program, vn_ptx_program_size, vn_ptx_kp_size, message);
}

// --- Backend -------------------------------------------------------------------

CudaBackend::~CudaBackend()
{
    if (pushed) {
        CUcontext popped = nullptr;
        device->api.cuCtxPopCurrent_v2(&popped);
    }
}

VNBuffer CudaBackend::alloc(std::uint64_t bytes)
{
    // cuMemAlloc rejects a size of zero, so an empty request still gets a small real buffer with a
    // non-zero handle.
    const std::uint64_t size = bytes ? bytes : 4;
    std::uint64_t pooled = 0;
    // The buffer carries its pooled size, not the requested one, so that free hands the pool the
    // true size. A request for 1000000 bytes may get a buffer of up to 1254096.
    if (const std::uint64_t handle = device->pool->pool_take(size, &pooled)) return VNBuffer{handle, pooled, true};
    const CudaApi& api = device->api;
    CUdeviceptr ptr = 0;
    CUresult err = api.cuMemAlloc_v2(&ptr, (std::size_t)size);
    if (err != CUDA_SUCCESS) {
        // Memory may be held by the pool or by buffers that queued work
        // still uses: let the queue drain, give the pool back, try once more.
        api.cuStreamSynchronize(device->stream);
        device->pool->pool_flush();
        ptr = 0;
        err = api.cuMemAlloc_v2(&ptr, (std::size_t)size);
        if (err != CUDA_SUCCESS) {
            error = cuda_failure(api, "cuMemAlloc", err);
            return VNBuffer{};
        }
    }
    return VNBuffer{(std::uint64_t)ptr, size, true};
}

void CudaBackend::free(VNBuffer& buf)
{
    // A buffer the pool keeps needs no wait here, because later commands on it are queued on the
    // same stream behind the earlier ones. Only a buffer the pool refuses is freed directly, and
    // buffers not owned are merely forgotten.
    if (buf.handle && buf.owned && !device->pool->pool_give(buf.handle, buf.size)) {
        // Queued work may still use the buffer.
        device->api.cuStreamSynchronize(device->stream);
        device->api.cuMemFree_v2((CUdeviceptr)buf.handle);
    }
    // Clearing the handle makes a second free of the same VNBuffer do nothing.
    buf = VNBuffer{};
}

bool CudaBackend::upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t dst_offset)
{
    if (bytes == 0) return true;
    const CudaApi& api = device->api;
    CUresult err = api.cuMemcpyHtoDAsync_v2((CUdeviceptr)(dst.handle + dst_offset), src, (std::size_t)bytes,
                                            device->stream);
    // Waiting here lets the caller reuse or release src as soon as upload returns. It also waits
    // for everything queued earlier on the stream, so an error reported here may stem from that
    // work.
    if (err == CUDA_SUCCESS) err = api.cuStreamSynchronize(device->stream);
    if (err == CUDA_SUCCESS) return true;
    error = cuda_failure(api, "cuMemcpyHtoD", err);
    return false;
}

bool CudaBackend::download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t src_offset)
{
    if (bytes == 0) return true;
    const CudaApi& api = device->api;
    // Queued behind earlier launches and copies, so it reads their results; the wait that follows
    // makes dst complete before returning.
    CUresult err = api.cuMemcpyDtoHAsync_v2(dst, (CUdeviceptr)(src.handle + src_offset), (std::size_t)bytes,
                                            device->stream);
    if (err == CUDA_SUCCESS) err = api.cuStreamSynchronize(device->stream);
    if (err == CUDA_SUCCESS) return true;
    error = cuda_failure(api, "cuMemcpyDtoH", err);
    return false;
}

bool CudaBackend::copy(const VNBuffer& dst, std::uint64_t dst_offset, const VNBuffer& src, std::uint64_t src_offset,
                       std::uint64_t bytes)
{
    if (bytes == 0) return true;
    // Only queued, with no wait: stream order places it after the work that fills src and before
    // later readers of dst. Success means the driver accepted the copy, not that it has finished.
    const CUresult err = device->api.cuMemcpyDtoDAsync_v2((CUdeviceptr)(dst.handle + dst_offset),
                                                          (CUdeviceptr)(src.handle + src_offset), (std::size_t)bytes,
                                                          device->stream);
    if (err == CUDA_SUCCESS) return true;
    error = cuda_failure(device->api, "cuMemcpyDtoD", err);
    return false;
}

// The grid counts blocks, not items, and is rounded up. For 1920 x 1080 items and a limit of 1024
// the block is 16 x 16 and the grid 120 x 68, which spans 1088 rows, so the last blocks can reach
// past the requested items.
CudaLaunchGeometry cuda_launch_geometry(std::int32_t max_threads, std::int32_t gw, std::int32_t gh)
{
    const GpuBlockSize b = gpu_block_size(max_threads > 0 ? (std::uint64_t)max_threads : 0, gh);
    CudaLaunchGeometry g;
    g.block[0] = (unsigned)b.x;
    g.block[1] = (unsigned)b.y;
    g.grid[0] = (unsigned)(((std::uint64_t)(std::uint32_t)gw + b.x - 1) / b.x);
    g.grid[1] = (unsigned)(((std::uint64_t)(std::uint32_t)gh + b.y - 1) / b.y);
    return g;
}

bool CudaBackend::launch(std::int32_t kernel_id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs,
                         std::int32_t nbufs, const VNKP* kp)
{
    // Must come before kernel_id is used as an index into the device's tables.
    if (!launch_kernel_info(kernel_id, nbufs, error)) return false;
    // An empty grid is a success with nothing queued; cuda_launch_geometry needs both sizes
    // positive.
    if (gw <= 0 || gh <= 0) return true;
    const CudaLaunchGeometry g = cuda_launch_geometry(device->max_threads[kernel_id], gw, gh);
    // The driver copies the arguments when the launch is queued, so they
    // may live on this stack; each launch carries its own and needs no lock.
    CUdeviceptr handles[VN_MAX_BUFFERS];
    VNKP block;
    std::memcpy(&block, kp, sizeof block);
    void* params[VN_MAX_BUFFERS + 1];
    for (std::int32_t i = 0; i < nbufs; ++i) {
        handles[i] = (CUdeviceptr)bufs[i].handle;
        // The driver expects the address of each argument's value, hence a pointer to the handle
        // rather than the handle itself.
        params[i] = &handles[i];
    }
    // The parameter block is the last argument, directly after the nbufs buffers; the kernels'
    // parameter lists must keep this order.
    params[nbufs] = &block;
    const CUresult err = device->api.cuLaunchKernel(device->functions[kernel_id], g.grid[0], g.grid[1], 1,
                                                    g.block[0], g.block[1], 1, 0, device->stream, params, nullptr);
    if (err == CUDA_SUCCESS) return true;
    error = cuda_failure(device->api, "cuLaunchKernel", err) + " " + vn_kernel_entry_name(kernel_id);
    return false;
}

bool CudaBackend::finish()
{
    // Blocks until the stream is empty. Failures of copies and launches that were queued
    // successfully can surface here.
    const CUresult err = device->api.cuStreamSynchronize(device->stream);
    if (err == CUDA_SUCCESS) return true;
    error = cuda_failure(device->api, "cuStreamSynchronize", err);
    return false;
}
