/*
 * Finds the machine's OpenCL devices and runs one of them for GPU renders. Listing yields plain
 * entries with platform and device indices; a caller picks one, and open() looks the indices up
 * again to build a context and a queue. Frames then go up as float buffers, are rendered on that
 * queue and are read back through it. Runtime calls go through the loaded function table, so
 * platforms() checks that the library is there before anything else is asked of it. Listing and
 * opening report failure through *why, buffer work by throwing AppError.
 */
#include "app/opencl_host.h"

#include "app/app_error.h"
#include "backends/opencl/opencl_api.h"
#include "platform/platform.h"

namespace velnor {

namespace {

const OpenCLApi& cl() { return opencl_api(); }

// The buffer starts zeroed and the call is offered one byte less than its size, so the text stays
// terminated. A failed query shows as "?".
std::string info_text(cl_platform_id p, cl_platform_info what)
{
    char text[512] = {};
    if (cl().clGetPlatformInfo(p, what, sizeof text - 1, text, nullptr) != CL_SUCCESS) return "?";
    return text;
}

// Query results are not checked: each variable starts empty or zero, so a query that fails and
// writes nothing leaves an empty name, the type "other" or a memory of 0.
OpenCLDeviceEntry describe(cl_device_id d, int platform, int index, const std::string& platformName)
{
    OpenCLDeviceEntry e;
    e.platform = platform;
    e.device = index;
    e.platformName = platformName;
    char name[512] = {};
    cl().clGetDeviceInfo(d, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
    e.deviceName = name;
    cl_device_type type = 0;
    cl().clGetDeviceInfo(d, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
    e.gpu = (type & (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR)) != 0;
    // The type is a bit mask and may carry several bits, so the order of the tests decides: GPU
    // before accelerator before CPU.
    e.type = (type & CL_DEVICE_TYPE_GPU)           ? "GPU"
             : (type & CL_DEVICE_TYPE_ACCELERATOR) ? "accelerator"
             : (type & CL_DEVICE_TYPE_CPU)         ? "CPU"
                                                   : "other";
    cl_ulong memory = 0;
    cl().clGetDeviceInfo(d, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr);
    e.memory = memory;
    return e;
}

// Asks twice, as the OpenCL interface expects: first for the count, then for that many handles.
// The result is empty on failure, and why may be null.
std::vector<cl_platform_id> platforms(std::string* why)
{
    if (!cl().loaded) {
        if (why) *why = std::string("no OpenCL runtime found: ") + vn::platform::opencl_library_name() +
                        " cannot be loaded";
        return {};
    }
    cl_uint n = 0;
    const cl_int err = cl().clGetPlatformIDs(0, nullptr, &n);
    if (err != CL_SUCCESS || n == 0) {
        if (why) *why = "no OpenCL runtime found: " + (err != CL_SUCCESS ? opencl_failure("clGetPlatformIDs", err)
                                                                         : std::string("no OpenCL platform"));
        return {};
    }
    std::vector<cl_platform_id> list(n);
    if (cl().clGetPlatformIDs(n, list.data(), nullptr) != CL_SUCCESS) list.clear();
    return list;
}

std::vector<cl_device_id> devices_of(cl_platform_id p)
{
    cl_uint n = 0;
    if (cl().clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 0, nullptr, &n) != CL_SUCCESS || n == 0) return {};
    std::vector<cl_device_id> list(n);
    if (cl().clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, n, list.data(), nullptr) != CL_SUCCESS) list.clear();
    return list;
}

} // namespace

std::vector<OpenCLDeviceEntry> opencl_devices(std::string* why)
{
    std::vector<OpenCLDeviceEntry> out;
    const std::vector<cl_platform_id> list = platforms(why);
    for (std::size_t p = 0; p < list.size(); ++p) {
        const std::string name = info_text(list[p], CL_PLATFORM_NAME);
        const std::vector<cl_device_id> devs = devices_of(list[p]);
        for (std::size_t d = 0; d < devs.size(); ++d) out.push_back(describe(devs[d], (int)p, (int)d, name));
    }
    // Written only when platforms were found but none gave a device; otherwise the reason
    // platforms() gave would be overwritten.
    if (out.empty() && !list.empty() && why) *why = "no OpenCL device found";
    return out;
}

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
const OpenCLDeviceEntry* pick_opencl_device(const std::vector<OpenCLDeviceEntry>& devices, bool gpuOnly)
{
    for (const OpenCLDeviceEntry& e : devices)
        if (e.gpu) return &e;
    return gpuOnly || devices.empty() ? nullptr : &devices.front();
}

std::unique_ptr<OpenCLHost> OpenCLHost::open(const OpenCLDeviceEntry& entry, std::string* why)
{
    // An entry carries indices, not handles, so the lists are fetched afresh and may have become
    // shorter since the entry was made. Hence both range checks.
    const std::vector<cl_platform_id> list = platforms(why);
    if ((std::size_t)entry.platform >= list.size()) return nullptr;
    const std::vector<cl_device_id> devs = devices_of(list[entry.platform]);
    if ((std::size_t)entry.device >= devs.size()) {
        if (why) *why = "the OpenCL device is gone";
        return nullptr;
    }
    std::unique_ptr<OpenCLHost> h(new OpenCLHost);
    h->entry_ = entry;
    cl_platform_id platform = list[entry.platform];
    cl_device_id device = devs[entry.device];
    cl_int err = CL_SUCCESS;
    const cl_context_properties props[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0};
    cl_context context = cl().clCreateContext(props, 1, &device, nullptr, nullptr, &err);
    if (!context || err != CL_SUCCESS) {
        if (why) *why = opencl_failure("clCreateContext", err);
        return nullptr;
    }
    // Stored at once so that the host owns it: if the queue cannot be made, the early return
    // destroys h, and its destructor releases the context.
    h->context_ = context;
    // In order: the effect relies on its commands running as submitted.
    cl_command_queue queue = cl().clCreateCommandQueue(context, device, 0, &err);
    if (!queue || err != CL_SUCCESS) {
        if (why) *why = opencl_failure("clCreateCommandQueue", err);
        return nullptr;
    }
    h->platform_ = platform;
    h->device_ = device;
    h->queue_ = queue;
    return h;
}

// Waits for submitted commands to end, then releases the queue before the context it was made in.
// Either may be null when open() gave up halfway.
OpenCLHost::~OpenCLHost()
{
    if (queue_) {
        cl().clFinish(static_cast<cl_command_queue>(queue_));
        cl().clReleaseCommandQueue(static_cast<cl_command_queue>(queue_));
    }
    if (context_) cl().clReleaseContext(static_cast<cl_context>(context_));
}

PF_GPUDeviceInfo OpenCLHost::device_info() const
{
    return PF_GPUDeviceInfo{PF_GPU_Framework_OPENCL, platform_, device_, context_, queue_};
}

// A new frame starts as zeros, four floats a pixel: 1920 x 1080 takes 8294400 floats, or 33177600
// bytes.
void* OpenCLHost::create(int width, int height)
{
    std::vector<float> zero((std::size_t)width * (std::size_t)height * 4, 0.0f);
    return device_buffer(zero);
}

void* OpenCLHost::device_buffer(std::vector<float>& pixels)
{
    // OpenCL refuses a buffer of size zero, so an empty frame gets one pixel.
    if (pixels.empty()) pixels.assign(4, 0.0f);
    cl_int err = CL_SUCCESS;
    // CL_MEM_COPY_HOST_PTR copies the pixels during the call, so the callers' local vectors may go
    // away afterwards.
    cl_mem m = cl().clCreateBuffer(static_cast<cl_context>(context_), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                   pixels.size() * 4, pixels.data(), &err);
    if (!m || err != CL_SUCCESS)
        throw AppError("no device memory for a frame: " + opencl_failure("clCreateBuffer", err));
    return m;
}

void* OpenCLHost::upload(const PF_EffectWorld& world, PF_PixelFormat format)
{
    std::vector<float> bgra = world_to_bgra(world, format);
    return device_buffer(bgra);
}

void OpenCLHost::download(void* buffer, PF_EffectWorld& world, PF_PixelFormat format)
{
    std::vector<float> bgra((std::size_t)world.width * world.height * 4);
    // CL_TRUE makes the read block until bgra is filled. As the queue runs in order, the render
    // commands submitted to it earlier have finished by then.
    const cl_int err = cl().clEnqueueReadBuffer(static_cast<cl_command_queue>(queue_), static_cast<cl_mem>(buffer),
                                                CL_TRUE, 0, bgra.size() * 4, bgra.data(), 0, nullptr, nullptr);
    if (err != CL_SUCCESS) throw AppError("cannot read a rendered frame: " + opencl_failure("clEnqueueReadBuffer", err));
    bgra_to_world(bgra.data(), world, format);
}

void OpenCLHost::release(void* buffer)
{
    if (buffer) cl().clReleaseMemObject(static_cast<cl_mem>(buffer));
}

} // namespace velnor
