#include "app/opencl_host.h"

#include <cstring>

#include "app/app_error.h"
#include "backends/opencl/opencl_api.h"
#include "engine/host_kernels.h"
#include "platform/platform.h"

namespace velnor {

namespace {

const OpenCLApi& cl() { return opencl_api(); }

std::string info_text(cl_platform_id p, cl_platform_info what)
{
    char text[512] = {};
    if (cl().clGetPlatformInfo(p, what, sizeof text - 1, text, nullptr) != CL_SUCCESS) return "?";
    return text;
}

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
    e.type = (type & CL_DEVICE_TYPE_GPU)           ? "GPU"
             : (type & CL_DEVICE_TYPE_ACCELERATOR) ? "accelerator"
             : (type & CL_DEVICE_TYPE_CPU)         ? "CPU"
                                                   : "other";
    cl_ulong memory = 0;
    cl().clGetDeviceInfo(d, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr);
    e.memory = memory;
    return e;
}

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

// The worlds of a GPU render at 8 or 16 bits are converted to and from
// floats exactly as the effect converts host frames on its CPU path (the
// kernels' scales, single-precision rounding, NaN to 0), so that a frame
// rendered on a device and written at that depth matches the CPU render
// wherever the view shows the filtered result.
float unit(float v) { return v == v ? vn_clampf(v, 0.0f, 1.0f) : 0.0f; }
std::uint8_t to8(float v) { return (std::uint8_t)(unit(v) * VN_FULL8 + 0.5f); }
std::uint16_t to16(float v) { return (std::uint16_t)(unit(v) * VN_FULL16 + 0.5f); }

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
    if (out.empty() && !list.empty() && why) *why = "no OpenCL device found";
    return out;
}

const OpenCLDeviceEntry* pick_opencl_device(const std::vector<OpenCLDeviceEntry>& devices, bool gpuOnly)
{
    for (const OpenCLDeviceEntry& e : devices)
        if (e.gpu) return &e;
    return gpuOnly || devices.empty() ? nullptr : &devices.front();
}

std::unique_ptr<OpenCLHost> OpenCLHost::open(const OpenCLDeviceEntry& entry, std::string* why)
{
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

void* OpenCLHost::create(int width, int height)
{
    std::vector<float> zero((std::size_t)width * (std::size_t)height * 4, 0.0f);
    return device_buffer(zero);
}

void* OpenCLHost::device_buffer(std::vector<float>& pixels)
{
    if (pixels.empty()) pixels.assign(4, 0.0f);
    cl_int err = CL_SUCCESS;
    cl_mem m = cl().clCreateBuffer(static_cast<cl_context>(context_), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                   pixels.size() * 4, pixels.data(), &err);
    if (!m || err != CL_SUCCESS)
        throw AppError("no device memory for a frame: " + opencl_failure("clCreateBuffer", err));
    return m;
}

void* OpenCLHost::upload(const PF_EffectWorld& world, PF_PixelFormat format)
{
    const int w = world.width, h = world.height;
    std::vector<float> bgra((std::size_t)w * h * 4);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = static_cast<const std::uint8_t*>(world.data) + (std::size_t)world.rowbytes * y;
        float* dst = bgra.data() + (std::size_t)y * w * 4;
        for (int x = 0; x < w; ++x, dst += 4) {
            float argb[4];
            if (format == PF_PixelFormat_ARGB32) {
                for (int c = 0; c < 4; ++c) argb[c] = (float)row[x * 4 + c] * VN_INV255;
            } else if (format == PF_PixelFormat_ARGB64) {
                std::uint16_t v[4];
                std::memcpy(v, row + x * 8, sizeof v);
                for (int c = 0; c < 4; ++c) argb[c] = (float)v[c] * VN_INV32768;
            } else {
                std::memcpy(argb, row + x * 16, sizeof argb);
            }
            for (int c = 0; c < 4; ++c) dst[c] = argb[3 - c];
        }
    }
    return device_buffer(bgra);
}

void OpenCLHost::download(void* buffer, PF_EffectWorld& world, PF_PixelFormat format)
{
    const int w = world.width, h = world.height;
    std::vector<float> bgra((std::size_t)w * h * 4);
    const cl_int err = cl().clEnqueueReadBuffer(static_cast<cl_command_queue>(queue_), static_cast<cl_mem>(buffer),
                                                CL_TRUE, 0, bgra.size() * 4, bgra.data(), 0, nullptr, nullptr);
    if (err != CL_SUCCESS) throw AppError("cannot read a rendered frame: " + opencl_failure("clEnqueueReadBuffer", err));
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = static_cast<std::uint8_t*>(world.data) + (std::size_t)world.rowbytes * y;
        const float* src = bgra.data() + (std::size_t)y * w * 4;
        for (int x = 0; x < w; ++x, src += 4) {
            float argb[4];
            for (int c = 0; c < 4; ++c) argb[c] = src[3 - c];
            if (format == PF_PixelFormat_ARGB32) {
                for (int c = 0; c < 4; ++c) row[x * 4 + c] = to8(argb[c]);
            } else if (format == PF_PixelFormat_ARGB64) {
                std::uint16_t v[4];
                for (int c = 0; c < 4; ++c) v[c] = to16(argb[c]);
                std::memcpy(row + x * 8, v, sizeof v);
            } else {
                std::memcpy(row + x * 16, argb, sizeof argb);
            }
        }
    }
}

void OpenCLHost::release(void* buffer)
{
    if (buffer) cl().clReleaseMemObject(static_cast<cl_mem>(buffer));
}

} // namespace velnor
