// The OpenCL device (program, kernels, buffer pool on the host's context
// and queue) and the backend each GPU render borrows from it.
#include "backends/opencl/opencl_device.h"

#include <cstring>
#include <vector>

#include "backends/gpu_launch.h"
#include "kernels/kernel_names.h"

namespace {

// VNBuffer and the pool carry a buffer as a 64-bit integer. Going through uintptr_t first brings
// it to pointer width, the reverse of the cast alloc uses to fill the handle.
cl_mem as_mem(std::uint64_t handle) { return reinterpret_cast<cl_mem>((std::uintptr_t)handle); }

// The pool's release callback. Its context is the OpenCLDevice that owns the pool, so that device
// must still exist whenever the pool lets a buffer go.
void release_mem(void* context, std::uint64_t handle)
{
    static_cast<OpenCLDevice*>(context)->api.clReleaseMemObject(as_mem(handle));
}

// The build log of the program on the device, empty when there is none.
std::string build_log(const OpenCLApi& api, cl_program program, cl_device_id device)
{
    std::size_t size = 0;
    if (api.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS ||
        size == 0)
        return std::string();
    // One zero byte more than the reported size, so the string built from data() ends even if the
    // driver leaves the log unterminated.
    std::vector<char> log(size + 1, 0);
    if (api.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS)
        return std::string();
    return std::string(log.data());
}

// Reads the traits setup judges; false with the failing call's message.
bool read_traits(const OpenCLApi& api, cl_device_id device, cl_command_queue queue, OpenCLDeviceTraits& traits,
                 std::string& message)
{
    cl_int err = api.clGetDeviceInfo(device, CL_DEVICE_SINGLE_FP_CONFIG, sizeof traits.singleFp,
                                     &traits.singleFp, nullptr);
    if (err != CL_SUCCESS) {
        message = opencl_failure("clGetDeviceInfo", err);
        return false;
    }
    err = api.clGetCommandQueueInfo(queue, CL_QUEUE_PROPERTIES, sizeof traits.queueProps, &traits.queueProps,
                                    nullptr);
    if (err != CL_SUCCESS) {
        message = opencl_failure("clGetCommandQueueInfo", err);
        return false;
    }
    return true;
}

// Fills program, kernels and max_group in d. A failure returns at once and leaves what was already
// created in d, whose destructor releases it; nothing is undone here.
bool build_kernels(OpenCLDevice& d, const char* program, std::size_t program_size, std::string& message)
{
    const OpenCLApi& api = d.api;
    cl_int err = CL_SUCCESS;
    d.program = api.clCreateProgramWithSource(d.context, 1, &program, &program_size, &err);
    if (!d.program || err != CL_SUCCESS) {
        message = opencl_failure("clCreateProgramWithSource", err);
        return false;
    }
    // The rounding option is valid only on devices that report correctly rounded divide and square
    // root, so the traits must be judged before this build. Without it OpenCL allows a few units
    // of error in both operations.
    err = api.clBuildProgram(d.program, 1, &d.device, "-cl-std=CL1.2 -cl-fp32-correctly-rounded-divide-sqrt",
                             nullptr, nullptr);
    if (err != CL_SUCCESS) {
        message = opencl_failure("clBuildProgram", err) + ": " + build_log(api, d.program, d.device);
        return false;
    }
    for (int id = 0; id < VN_KERNEL_COUNT; ++id) {
        const char* entry = vn_kernel_entry_name(id);
        d.kernels[id] = api.clCreateKernel(d.program, entry, &err);
        if (!d.kernels[id] || err != CL_SUCCESS) {
            message = opencl_failure("clCreateKernel", err) + " " + entry;
            return false;
        }
        // A failed or zero answer does not fail setup: the limit becomes 64, which still admits
        // the 64 x 1 group of a single-row launch.
        std::size_t group = 0;
        if (api.clGetKernelWorkGroupInfo(d.kernels[id], d.device, CL_KERNEL_WORK_GROUP_SIZE, sizeof group, &group,
                                         nullptr) != CL_SUCCESS)
            group = 0;
        d.max_group[id] = group ? group : 64;
    }
    return true;
}

} // namespace

// --- Device --------------------------------------------------------------------

OpenCLDevice::OpenCLDevice(const OpenCLApi& api, cl_context context, cl_device_id device, cl_command_queue queue)
    : api(api), context(context), device(device), queue(queue)
{
}

OpenCLDevice::~OpenCLDevice()
{
    // Pooled buffers go first, while the device that release_mem calls through is intact. The pool
    // is still null when setup failed early, and reset then does nothing.
    pool.reset();
    if (!api.loaded) return;
    // Entries stay null from the kernel where build_kernels stopped, hence the test on each one.
    for (cl_kernel& k : kernels)
        if (k) api.clReleaseKernel(k);
    if (program) api.clReleaseProgram(program);
}

// Needs the pool, so it works only on a device that make_opencl_device completed. Each call must
// be paired with release_backend, which takes the user off the pool's count again.
VNBackend* OpenCLDevice::create_backend()
{
    pool->add_user();
    return new OpenCLBackend(this);
}

// The backend is deleted before its user is dropped, so the pool never counts fewer users than
// there are live backends.
void OpenCLDevice::release_backend(VNBackend* backend)
{
    delete backend;
    pool->drop_user();
}

std::uint64_t OpenCLDevice::pooled_bytes() { return pool->pooled_bytes(); }

void OpenCLDevice::trim() { pool->pool_flush(); }

// The first failing test supplies the reason. Both floating-point bits must be set and the
// out-of-order bit clear; default traits, all zero, are therefore refused with the denormal
// message.
std::string opencl_device_refusal(const OpenCLDeviceTraits& traits)
{
    // The kernels give the CPU's bits only where every single-precision
    // operation is rounded as on the CPU: subnormal values kept, division
    // and square root correctly rounded.
    if (!(traits.singleFp & CL_FP_DENORM))
        return "the OpenCL device flushes single-precision denormals to zero, so its results would differ from "
               "the CPU's";
    if (!(traits.singleFp & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT))
        return "the OpenCL device has no correctly rounded single-precision divide and square root, so its results "
               "would differ from the CPU's";
    // The engine relies on submission order: a kernel reads what the launch
    // before it wrote, and a buffer freed into the pool is reused by the
    // next allocation while earlier work may still use it.
    if (traits.queueProps & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE)
        return "the host's OpenCL command queue runs commands out of order; the effect needs an in-order queue";
    return std::string();
}

// The steps run from cheap to costly, and no entry point is called before the table is known to be
// loaded. The unique_ptr owns the half-built device, so each failure return also cleans up. On
// success the caller owns the result and message is left untouched; message may be null.
OpenCLDevice* make_opencl_device(const OpenCLApi& api, cl_context context, cl_device_id device,
                                 cl_command_queue queue, const char* program, std::size_t program_size,
                                 std::string* message)
{
    std::unique_ptr<OpenCLDevice> d(new OpenCLDevice(api, context, device, queue));
    std::string why;
    auto fail = [&]() -> OpenCLDevice* {
        if (message) *message = why;
        return nullptr;
    };
    if (!api.loaded) {
        why = "OpenCL runtime not found";
        return fail();
    }
    OpenCLDeviceTraits traits;
    if (!read_traits(api, device, queue, traits, why)) return fail();
    why = opencl_device_refusal(traits);
    if (!why.empty()) return fail();
    if (!build_kernels(*d, program, program_size, why)) return fail();

    // The name is optional: the result is not checked, and the zeroed buffer with one byte held
    // back leaves a terminated, possibly empty, string.
    char name[256] = {};
    api.clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
    d->description = std::string("OpenCL device: ") + name;
    // The pool keeps a raw pointer to the device. It stays valid after release(), which gives up
    // ownership without moving the object.
    d->pool.reset(new GpuBufferPool(release_mem, d.get()));
    return d.release();
}

// No reference is taken on the host's handles, so the host must keep the context and queue alive
// for as long as this device.
VNGpuDevice* make_opencl_device(void* context, void* device, void* queue, std::string* message)
{
    return make_opencl_device(opencl_api(), static_cast<cl_context>(context), static_cast<cl_device_id>(device),
                              static_cast<cl_command_queue>(queue), vn_opencl_program, vn_opencl_program_size,
                              message);
}

// --- Backend -------------------------------------------------------------------

VNBuffer OpenCLBackend::alloc(std::uint64_t bytes)
{
    // OpenCL rejects buffers of size zero, so an empty request gets 4 bytes and still yields a
    // handle that can be bound as a kernel argument.
    const std::uint64_t size = bytes ? bytes : 4;
    std::uint64_t pooled = 0;
    // The size recorded is the one the pool reports, not the one requested, because free passes it
    // back to pool_give.
    if (const std::uint64_t handle = device->pool->pool_take(size, &pooled)) return VNBuffer{handle, pooled, true};
    // Matters where size_t has 32 bits: a request of 2^32 + 16 bytes would otherwise be cut to 16
    // by the cast below.
    if (size > SIZE_MAX) {
        error = opencl_failure("clCreateBuffer", CL_INVALID_BUFFER_SIZE);
        return VNBuffer{};
    }
    const OpenCLApi& api = device->api;
    cl_int err = CL_SUCCESS;
    cl_mem m = api.clCreateBuffer(device->context, CL_MEM_READ_WRITE, (std::size_t)size, nullptr, &err);
    if (!m || err != CL_SUCCESS) {
        // Device memory may be held by the pool: give it back and try once
        // more.
        if (m) api.clReleaseMemObject(m);
        device->pool->pool_flush();
        m = api.clCreateBuffer(device->context, CL_MEM_READ_WRITE, (std::size_t)size, nullptr, &err);
        if (!m || err != CL_SUCCESS) {
            if (m) api.clReleaseMemObject(m);
            error = opencl_failure("clCreateBuffer", err);
            return VNBuffer{};
        }
    }
    return VNBuffer{(std::uint64_t)(std::uintptr_t)m, size, true};
}

void OpenCLBackend::free(VNBuffer& buf)
{
    // Buffers not owned are only forgotten. When the pool declines one it is released at once,
    // without a finish: OpenCL defers the deletion until queued commands that use it are done.
    if (buf.handle && buf.owned && !device->pool->pool_give(buf.handle, buf.size))
        device->api.clReleaseMemObject(as_mem(buf.handle));
    // Clears the caller's copy, since the pool may hand the same handle to the next alloc.
    buf = VNBuffer{};
}

// The write is blocking, so src may be reused or freed on return.
bool OpenCLBackend::upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t dst_offset)
{
    if (bytes == 0) return true;
    const cl_int err = device->api.clEnqueueWriteBuffer(device->queue, as_mem(dst.handle), CL_TRUE,
                                                        (std::size_t)dst_offset, (std::size_t)bytes, src, 0,
                                                        nullptr, nullptr);
    if (err == CL_SUCCESS) return true;
    error = opencl_failure("clEnqueueWriteBuffer", err);
    return false;
}

// The blocking read on an in-order queue also waits for all launches and copies queued before it,
// so no finish is needed first.
bool OpenCLBackend::download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t src_offset)
{
    if (bytes == 0) return true;
    const cl_int err = device->api.clEnqueueReadBuffer(device->queue, as_mem(src.handle), CL_TRUE,
                                                       (std::size_t)src_offset, (std::size_t)bytes, dst, 0,
                                                       nullptr, nullptr);
    if (err == CL_SUCCESS) return true;
    error = opencl_failure("clEnqueueReadBuffer", err);
    return false;
}

// Only queues the copy and returns. OpenCL takes the source before the destination, the reverse of
// this signature, and rejects overlapping ranges within one buffer.
bool OpenCLBackend::copy(const VNBuffer& dst, std::uint64_t dst_offset, const VNBuffer& src,
                         std::uint64_t src_offset, std::uint64_t bytes)
{
    if (bytes == 0) return true;
    const cl_int err = device->api.clEnqueueCopyBuffer(device->queue, as_mem(src.handle), as_mem(dst.handle),
                                                       (std::size_t)src_offset, (std::size_t)dst_offset,
                                                       (std::size_t)bytes, 0, nullptr, nullptr);
    if (err == CL_SUCCESS) return true;
    error = opencl_failure("clEnqueueCopyBuffer", err);
    return false;
}

OpenCLLaunchGeometry opencl_launch_geometry(std::uint64_t max_group, std::int32_t gw, std::int32_t gh)
{
    const GpuBlockSize b = gpu_block_size(max_group, gh);
    OpenCLLaunchGeometry g;
    g.local[0] = (std::size_t)b.x;
    g.local[1] = (std::size_t)b.y;
    // OpenCL 1.2 needs global sizes that are multiples of the group. With gw = 100 and b.x = 16,
    // 115 / 16 * 16 gives 112, so 12 columns beyond the request also run. The 64-bit sum keeps a
    // large gw from overflowing.
    g.global[0] = (std::size_t)(((std::uint64_t)gw + b.x - 1) / b.x * b.x);
    g.global[1] = (std::size_t)(((std::uint64_t)gh + b.y - 1) / b.y * b.y);
    return g;
}

bool OpenCLBackend::launch(std::int32_t kernel_id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs,
                           std::int32_t nbufs, const VNKP* kp)
{
    // Comes before the empty-size test, so a bad kernel id or buffer count is reported even for an
    // empty launch, and before kernel_id indexes the device's arrays.
    if (!launch_kernel_info(kernel_id, nbufs, error)) return false;
    if (gw <= 0 || gh <= 0) return true;
    const OpenCLApi& api = device->api;
    const OpenCLLaunchGeometry g = opencl_launch_geometry(device->max_group[kernel_id], gw, gh);
    cl_kernel k = device->kernels[kernel_id];
    // Enqueueing captures the argument values, so the next launch may overwrite them once the lock
    // is gone. An error return can leave some arguments set, but each launch sets all of its own
    // again.
    std::lock_guard<std::mutex> lock(device->launch_mutex);
    for (std::int32_t i = 0; i < nbufs; ++i) {
        const cl_mem m = as_mem(bufs[i].handle);
        const cl_int err = api.clSetKernelArg(k, (cl_uint)i, sizeof m, &m);
        if (err != CL_SUCCESS) {
            error = opencl_failure("clSetKernelArg", err);
            return false;
        }
    }
    // The parameter block follows the buffers: with nbufs = 3 they take arguments 0 to 2 and kp
    // takes 3. It is copied here, so the caller need not keep it.
    cl_int err = api.clSetKernelArg(k, (cl_uint)nbufs, sizeof(VNKP), kp);
    if (err != CL_SUCCESS) {
        error = opencl_failure("clSetKernelArg(kp)", err);
        return false;
    }
    // Success means the launch was queued, not that it has run.
    err = api.clEnqueueNDRangeKernel(device->queue, k, 2, nullptr, g.global, g.local, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        error = opencl_failure("clEnqueueNDRangeKernel", err);
        return false;
    }
    return true;
}

// Waits for everything on the host's queue, including work from other backends of this device.
bool OpenCLBackend::finish()
{
    const cl_int err = device->api.clFinish(device->queue);
    if (err == CL_SUCCESS) return true;
    error = opencl_failure("clFinish", err);
    return false;
}
