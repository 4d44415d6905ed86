// Frame-time benchmark of the renderer: renders a 1920 x 1080 frame of
// noisy content through renderFrame and reports milliseconds per frame and
// peak memory for each Quality, Multichannel and Single Channel, temporal
// filtering over 2 and 4 neighbours, and the measurement alone, at every
// CPU instruction-set level with and without the block fast path, and on
// the first OpenCL device (level "OpenCL": the kernel path on device
// buffers of B G R A floats, as a GPU render gets them from its host).
//
// The instruction-set level is decided once per process, so the benchmark
// runs one child process per level (the same program with VN_CPU_ISA set,
// or with --backend opencl) and gathers their results into one table and
// one JSON document. A level whose device is missing is skipped with a note.
//
//   vn_bench [--input clean.png] [--depth 8|16|32] [--iterations N]
//            [--levels scalar,SSE,AVX2,AVX512,OpenCL] [--cases all|main|NAME,...]
//            [--fast both|yes|no] [--rounds R] [--json out.json] [--profile]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backends/cpu/cpu_backend.h"
#include "backends/cpu/host_cache.h"
#include "backends/cpu/isa.h"
#include "backends/opencl/opencl_device.h"
#include "engine/engine.h"
#include "kernels/kernel_names.h"
#include "platform/platform.h"
#if VN_BENCH_PNG
#include "tools/png_io.h"
#endif

namespace {

// ---------------------------------------------------------------------------
// Content
// ---------------------------------------------------------------------------

struct Clean {
    int width = 0, height = 0;
    std::vector<float> rgb; // 0..1, width x height x 3
    std::string source;
};

// Smooth shading, hard edges, fine texture and flat patches at several
// brightness levels, so that the measurement finds boxes and the denoiser
// sees both detail and flat areas.
Clean synthetic_content(int w, int h)
{
    Clean c;
    c.width = w;
    c.height = h;
    c.source = "synthetic";
    c.rgb.resize((size_t)w * h * 3);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    struct Disc {
        float x, y, r, col[3];
    };
    std::vector<Disc> discs(40);
    for (Disc& d : discs) {
        d.x = u(rng) * w;
        d.y = u(rng) * h;
        d.r = 20.0f + u(rng) * 140.0f;
        for (float& v : d.col) v = 0.1f + 0.8f * u(rng);
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float fx = (float)x / w, fy = (float)y / h;
            float px[3] = {0.15f + 0.7f * fx, 0.2f + 0.6f * fy, 0.5f + 0.3f * std::sin(6.0f * fx + 3.0f * fy)};
            if (y > h / 2 && x > w / 2) { // a textured quadrant
                const float t = 0.08f * std::sin(0.9f * x) * std::sin(0.7f * y);
                for (float& v : px) v += t;
            }
            for (const Disc& d : discs) {
                const float dx = x - d.x, dy = y - d.y;
                if (dx * dx + dy * dy < d.r * d.r) std::copy(d.col, d.col + 3, px);
            }
            for (int k = 0; k < 3; ++k) c.rgb[((size_t)y * w + x) * 3 + k] = std::min(std::max(px[k], 0.0f), 1.0f);
        }
    }
    return c;
}

// A copy of the clean content moved by (dx, dy) pixels, edges clamped: the
// neighbour frames of temporal filtering see the scene move.
std::vector<float> shifted(const Clean& c, int dx, int dy)
{
    std::vector<float> out(c.rgb.size());
    for (int y = 0; y < c.height; ++y) {
        const int sy = std::min(std::max(y + dy, 0), c.height - 1);
        for (int x = 0; x < c.width; ++x) {
            const int sx = std::min(std::max(x + dx, 0), c.width - 1);
            std::memcpy(&out[((size_t)y * c.width + x) * 3], &c.rgb[((size_t)sy * c.width + sx) * 3],
                        3 * sizeof(float));
        }
    }
    return out;
}

// Camera-like noise, variance 0.006 x I + 0.0004, clipped to 0..1, stored
// as an A R G B host frame of the given depth.
struct Frame {
    std::vector<unsigned char> bytes;
    HostFrame frame;
};

Frame noisy_frame(const std::vector<float>& rgb, int w, int h, int depth, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const int bpc = depth == 8 ? 1 : depth == 16 ? 2 : 4;
    Frame f;
    f.bytes.resize((size_t)w * h * 4 * bpc);
    for (size_t p = 0; p < (size_t)w * h; ++p) {
        float v[4] = {1.0f, 0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const float i = rgb[p * 3 + k];
            v[1 + k] = std::min(std::max(i + std::sqrt(0.006f * i + 0.0004f) * n(rng), 0.0f), 1.0f);
        }
        for (int k = 0; k < 4; ++k) {
            if (bpc == 1) f.bytes[p * 4 + k] = (unsigned char)(v[k] * 255.0f + 0.5f);
            else if (bpc == 2)
                reinterpret_cast<std::uint16_t*>(f.bytes.data())[p * 4 + k] = (std::uint16_t)(v[k] * 32768.0f + 0.5f);
            else reinterpret_cast<float*>(f.bytes.data())[p * 4 + k] = v[k];
        }
    }
    f.frame.format = bpc == 1 ? VN_FRAME_ARGB8 : bpc == 2 ? VN_FRAME_ARGB16 : VN_FRAME_ARGB32F;
    f.frame.data = f.bytes.data();
    f.frame.rowBytes = w * 4 * bpc;
    f.frame.width = w;
    f.frame.height = h;
    return f;
}

// ---------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------

struct Case {
    const char* name;
    int quality;
    bool single;
    int neighbours;
    bool measurementOnly;
    bool robust; // "Noise Estimate" is "Robust"
};

const Case kCases[] = {
    {"fast-multi", 0, false, 0, false, false},        {"balanced-multi", 1, false, 0, false, false},
    {"best-multi", 2, false, 0, false, false},        {"fast-single", 0, true, 0, false, false},
    {"balanced-single", 1, true, 0, false, false},    {"best-single", 2, true, 0, false, false},
    {"balanced-multi-t2", 1, false, 2, false, false}, {"balanced-multi-t4", 1, false, 4, false, false},
    {"measurement", 1, false, 0, true, false},        {"balanced-multi-robust", 1, false, 0, false, true},
    {"measurement-robust", 1, false, 0, true, true},
};

std::string describe(const Case& c)
{
    const std::string robust = c.robust ? ", robust estimate" : "";
    if (c.measurementOnly) return "measurement alone (Noise Samples view)" + robust;
    static const char* q[] = {"Fast", "Balanced", "Best"};
    std::string s = std::string(q[c.quality]) + (c.single ? ", Single Channel" : ", Multichannel");
    if (c.neighbours) s += ", temporal " + std::to_string(c.neighbours);
    return s + robust;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Resident set high-water mark, reset per case where the kernel allows it.
void reset_peak()
{
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double status_mb(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0.0;
    char line[256];
    double kb = 0.0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, key, n)) kb = std::atof(line + n + 1);
    std::fclose(f);
    return kb / 1024.0;
}

// ---------------------------------------------------------------------------
// Child: one instruction-set level, every requested case
// ---------------------------------------------------------------------------

struct Options {
    std::string input;
    int depth = 8;
    int iterations = 5;
    std::vector<std::string> levels = {"scalar", "SSE", "AVX2", "AVX512", "OpenCL"};
    bool opencl = false; // child: render on the first OpenCL device
    std::vector<std::string> cases;
    std::string json;
    bool profile = false;
    std::string fast = "both"; // both, yes or no
    int rounds = 1;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The clean content: the PNG named by --input, else the synthetic frame.
bool load_clean(const Options& o, Clean& clean)
{
    if (o.input.empty()) {
        clean = synthetic_content(1920, 1080);
        return true;
    }
#if VN_BENCH_PNG
    PngImage png;
    std::string err;
    if (!read_png(o.input, png, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    clean.width = png.width;
    clean.height = png.height;
    clean.rgb = std::move(png.rgb);
    clean.source = o.input;
    return true;
#else
    std::fprintf(stderr, "built without libpng: no --input\n");
    return false;
#endif
}

// The noisy input frame and its four neighbours, moving with the scene.
struct Frames {
    Frame input;
    std::vector<Frame> neighbours;
    std::vector<unsigned char> outBytes;
};

// ---------------------------------------------------------------------------
// OpenCL: the host's side (context, in-order queue, device frames) and the
// per-kernel split
// ---------------------------------------------------------------------------

// What a host does before a GPU render: a context and an in-order queue on
// the first GPU or accelerator (else the first device), and the effect's
// device made on them (kernels built from the embedded program).
struct OpenCLRun {
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    std::unique_ptr<VNGpuDevice> device;
    std::string name;
    ~OpenCLRun()
    {
        device.reset();
        const OpenCLApi& cl = opencl_api();
        if (queue) cl.clReleaseCommandQueue(queue);
        if (context) cl.clReleaseContext(context);
    }
};

bool open_opencl(OpenCLRun& run, std::string& why)
{
    const OpenCLApi& cl = opencl_api();
    cl_uint np = 0;
    if (!cl.loaded || cl.clGetPlatformIDs(0, nullptr, &np) != CL_SUCCESS || np == 0) {
        why = "no OpenCL runtime";
        return false;
    }
    std::vector<cl_platform_id> plats(np);
    cl.clGetPlatformIDs(np, plats.data(), nullptr);
    cl_device_id chosen = nullptr;
    for (int gpuOnly = 1; gpuOnly >= 0 && !chosen; --gpuOnly)
        for (cl_platform_id p : plats) {
            const cl_device_type t = gpuOnly ? CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR : CL_DEVICE_TYPE_ALL;
            if (cl.clGetDeviceIDs(p, t, 1, &chosen, nullptr) == CL_SUCCESS && chosen) break;
            chosen = nullptr;
        }
    if (!chosen) {
        why = "no OpenCL device";
        return false;
    }
    char name[256] = {};
    cl.clGetDeviceInfo(chosen, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
    run.name = name;
    cl_int err = CL_SUCCESS;
    run.context = cl.clCreateContext(nullptr, 1, &chosen, nullptr, nullptr, &err);
    if (!run.context) {
        why = opencl_failure("clCreateContext", err);
        return false;
    }
    run.queue = cl.clCreateCommandQueue(run.context, chosen, 0, &err);
    if (!run.queue) {
        why = opencl_failure("clCreateCommandQueue", err);
        return false;
    }
    run.device.reset(make_opencl_device(run.context, chosen, run.queue, &why));
    return run.device != nullptr;
}

// A host frame as the device frame a GPU host hands over: B G R A floats,
// rows of width x 16 bytes, in a buffer of the backend.
struct DeviceFrame {
    VNBackend* backend = nullptr;
    VNBuffer buffer;
    HostFrame frame;
    ~DeviceFrame()
    {
        if (buffer.handle) backend->free(buffer);
    }
};

bool device_frame(VNBackend* backend, const HostFrame& host, DeviceFrame& d)
{
    const std::size_t n = (std::size_t)host.width * host.height;
    std::vector<float> bgra(n * 4, 0.0f);
    for (std::size_t p = 0; p < n && host.data; ++p)
        for (int c = 0; c < 4; ++c) {
            float v;
            if (host.format == VN_FRAME_ARGB8) v = (float)static_cast<const unsigned char*>(host.data)[p * 4 + c] / 255.0f;
            else if (host.format == VN_FRAME_ARGB16)
                v = (float)static_cast<const std::uint16_t*>(host.data)[p * 4 + c] / 32768.0f;
            else v = static_cast<const float*>(host.data)[p * 4 + c];
            bgra[p * 4 + 3 - c] = v;
        }
    d.backend = backend;
    d.buffer = backend->alloc(bgra.size() * 4);
    if (!d.buffer.handle || !backend->upload(d.buffer, bgra.data(), bgra.size() * 4, 0)) return false;
    d.frame = host;
    d.frame.format = VN_FRAME_BGRA_GPU;
    d.frame.data = nullptr;
    d.frame.outData = nullptr;
    d.frame.device = VNBuffer{d.buffer.handle, d.buffer.size, false};
    d.frame.rowBytes = host.width * 16;
    return true;
}

// A backend that runs another and waits for each launch to complete, adding
// its wall time to its kernel's total: the per-kernel split of a device that
// offers no counters of its own. The waits serialise the queue, so the split
// comes from a render of its own, never from the timed ones.
class TimedLaunches : public VNBackend {
public:
    explicit TimedLaunches(VNBackend* inner) : inner_(inner) {}
    const char* name() override { return inner_->name(); }
    VNBuffer alloc(std::uint64_t bytes) override { return relay(inner_->alloc(bytes)); }
    void free(VNBuffer& buf) override { inner_->free(buf); }
    bool upload(const VNBuffer& dst, const void* src, std::uint64_t bytes, std::uint64_t off) override
    {
        return relay(inner_->upload(dst, src, bytes, off));
    }
    bool download(const VNBuffer& src, void* dst, std::uint64_t bytes, std::uint64_t off) override
    {
        return relay(inner_->download(src, dst, bytes, off));
    }
    bool copy(const VNBuffer& dst, std::uint64_t doff, const VNBuffer& src, std::uint64_t soff,
              std::uint64_t bytes) override
    {
        return relay(inner_->copy(dst, doff, src, soff, bytes));
    }
    bool launch(std::int32_t id, std::int32_t gw, std::int32_t gh, const VNBuffer* bufs, std::int32_t nbufs,
                const VNKP* kp) override
    {
        const std::uint64_t t0 = vn::platform::steady_ns();
        const bool ok = inner_->launch(id, gw, gh, bufs, nbufs, kp) && inner_->finish();
        if (id >= 0 && id < VN_KERNEL_COUNT) ms[id] += (double)(vn::platform::steady_ns() - t0) / 1e6;
        return relay(ok);
    }
    bool finish() override { return relay(inner_->finish()); }

    double ms[VN_KERNEL_COUNT] = {};

private:
    template <typename T> T relay(T result)
    {
        error = inner_->error;
        return result;
    }
    VNBackend* inner_;
};

Frames make_frames(const Clean& clean, int depth)
{
    Frames f;
    f.input = noisy_frame(clean.rgb, clean.width, clean.height, depth, 1);
    for (int k = 0; k < 4; ++k) {
        const int d = k < 2 ? -(k + 1) : k - 1; // -1, -2, +1, +2 frames away
        f.neighbours.push_back(noisy_frame(shifted(clean, 2 * d, d), clean.width, clean.height, depth, 10 + k));
    }
    f.outBytes.resize(f.input.bytes.size());
    return f;
}

// One measured configuration: a case with or without the fast path.
struct Config {
    const Case* c;
    bool fast;
    RenderSettings s;
    HostFrames fr;
    std::vector<double> wall, engine, cpu; // cpu: processor time of all threads
    double kernelMs[VN_KERNEL_COUNT] = {};
    bool profiled = false;
    int levels = 0;
    double peakMb = 0.0;
    double faults = 0.0; // minor page faults per timed render
};

// On a device the engine reads and writes device frames: the input, its
// neighbours and the output are uploaded once and shared by every case.
struct DeviceFrames {
    DeviceFrame input, output, neighbours[4];
};

bool make_device_frames(VNBackend* backend, Frames& frames, DeviceFrames& d)
{
    if (!device_frame(backend, frames.input.frame, d.input)) return false;
    HostFrame blank = frames.input.frame;
    blank.data = nullptr;
    if (!device_frame(backend, blank, d.output)) return false;
    for (int k = 0; k < 4; ++k)
        if (!device_frame(backend, frames.neighbours[k].frame, d.neighbours[k])) return false;
    return true;
}

// The cases' frames moved onto the device.
void use_device_frames(std::vector<Config>& configs, const DeviceFrames& d)
{
    for (Config& k : configs) {
        k.fr.input = d.input.frame;
        k.fr.output = d.output.frame;
        for (int n = 0; n < k.fr.neighbourCount; ++n) k.fr.neighbours[n] = d.neighbours[n].frame;
        // A GPU host takes float results unclamped, as they are.
        k.s.clampOutput = 0;
    }
}

// Every requested case with the fast path and, at a vector level, without
// it, as --fast allows.
std::vector<Config> make_configs(const Options& o, Frames& frames, bool hasFast)
{
    const int w = frames.input.frame.width, h = frames.input.frame.height;
    std::vector<Config> configs;
    for (const Case& c : kCases) {
        if (std::find(o.cases.begin(), o.cases.end(), c.name) == o.cases.end()) continue;
        for (int fast = hasFast ? 1 : 0; fast >= 0; --fast) {
            if ((o.fast == "yes" && !fast && hasFast) || (o.fast == "no" && fast)) continue;
            // Without block stages the fast path changes nothing.
            if (c.measurementOnly && !fast && hasFast && o.fast == "both") continue;
            Config k;
            k.c = &c;
            k.fast = fast != 0;
            k.s.quality = c.quality;
            k.s.singleChannel = c.single;
            k.s.viewMode = c.measurementOnly ? VN_VIEW_SAMPLES : VN_VIEW_FINAL;
            k.s.noiseEstimate = c.robust ? VN_ESTIMATE_ROBUST : VN_ESTIMATE_STANDARD;
            k.s.temporalEnabled = c.neighbours > 0;
            k.s.clampOutput = o.depth != 32;
            k.fr.input = frames.input.frame;
            k.fr.output = frames.input.frame;
            k.fr.output.data = nullptr;
            k.fr.output.outData = frames.outBytes.data();
            k.fr.layerWidth = w;
            k.fr.layerHeight = h;
            k.fr.neighbourCount = c.neighbours;
            for (int n = 0; n < c.neighbours; ++n) k.fr.neighbours[n] = frames.neighbours[n].frame;
            configs.push_back(k);
        }
    }
    return configs;
}

// Processor time of the whole process (every thread, user and system) in
// milliseconds. On a machine shared with other work it varies far less than
// the wall time, so it shows what a change saved when the wall time cannot.
double cpu_ms()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Time: one warm-up render, then the timed ones; the allocator keeps its
// default behaviour, as in a host.
bool time_config(VNBackend* backend, const Options& o, Config& k)
{
    set_block_fast_path_enabled(k.fast);
    RenderResult warm;
    if (!renderFrame(backend, k.s, k.fr, &warm)) {
        std::fprintf(stderr, "%s: %s\n", k.c->name, backend->error.c_str());
        return false;
    }
    k.levels = warm.pyramidLevels;
    double ms0[VN_KERNEL_COUNT], ms1[VN_KERNEL_COUNT];
    k.profiled = cpu_profile_read(ms0);
    struct rusage ru0, ru1;
    getrusage(RUSAGE_SELF, &ru0);
    for (int i = 0; i < o.iterations; ++i) {
        RenderResult r;
        const double c0 = cpu_ms();
        const std::uint64_t t0 = vn::platform::steady_ns();
        renderFrame(backend, k.s, k.fr, &r);
        k.wall.push_back((double)(vn::platform::steady_ns() - t0) / 1e6);
        k.cpu.push_back(cpu_ms() - c0);
        k.engine.push_back(r.engineMs);
    }
    getrusage(RUSAGE_SELF, &ru1);
    k.faults = (double)(ru1.ru_minflt - ru0.ru_minflt) / o.iterations;
    if (!backend->is_cpu()) {
        if (o.profile) {
            TimedLaunches timed(backend);
            RenderResult r;
            k.profiled = renderFrame(&timed, k.s, k.fr, &r);
            std::copy(timed.ms, timed.ms + VN_KERNEL_COUNT, k.kernelMs);
        }
        return true;
    }
    cpu_profile_read(ms1);
    for (int n = 0; n < VN_KERNEL_COUNT; ++n) k.kernelMs[n] = (ms1[n] - ms0[n]) / o.iterations;
    return true;
}

// Memory: with every large block mapped on allocation and returned on free,
// and the host cache emptied before each render, the resident set falls
// back to the frames between renders, so the high-water mark of one render
// minus the resident set before it is what that render needed. Run after
// every timing: it changes the allocator.
void measure_peaks(VNBackend* backend, std::vector<Config>& configs)
{
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    for (Config& k : configs) {
        set_block_fast_path_enabled(k.fast);
        host_cache_flush();
        malloc_trim(0);
        const double before = status_mb("VmRSS:");
        reset_peak();
        RenderResult r;
        renderFrame(backend, k.s, k.fr, &r);
        k.peakMb = std::max(0.0, status_mb("VmHWM:") - before);
    }
}

// One JSON line per configuration, which the parent gathers.
void print_config(const Config& k, const Options& o, int workers, const char* level)
{
    std::printf("{\"case\": \"%s\", \"description\": \"%s\", \"isa\": \"%s\", \"fast_path\": %s, "
                "\"ms_median\": %.2f, \"ms_min\": %.2f, \"engine_ms_median\": %.2f, \"cpu_ms_median\": %.2f, "
                "\"render_peak_mb\": %.1f, "
                "\"page_faults\": %.0f, \"levels\": %d, \"iterations\": %d, \"workers\": %d",
                k.c->name, describe(*k.c).c_str(), level, k.fast ? "true" : "false", median(k.wall),
                *std::min_element(k.wall.begin(), k.wall.end()), median(k.engine), median(k.cpu),
                k.peakMb, k.faults, k.levels,
                o.iterations, workers);
    if (k.profiled) {
        std::printf(", \"kernel_ms\": {");
        bool first = true;
        for (int n = 0; n < VN_KERNEL_COUNT; ++n) {
            if (k.kernelMs[n] <= 0.0) continue;
            std::printf("%s\"%s\": %.2f", first ? "" : ", ", vn_kernel_entry_name(n), k.kernelMs[n]);
            first = false;
        }
        std::printf("}");
    }
    std::printf("}\n");
}

// The exit status of a child whose level has no device here.
constexpr int kNoDevice = 3;

int run_opencl_child(const Options& o, Frames& frames)
{
    OpenCLRun run;
    std::string why;
    if (!open_opencl(run, why)) {
        std::fprintf(stderr, "OpenCL: %s\n", why.c_str());
        return kNoDevice;
    }
    std::fprintf(stderr, "OpenCL device: %s\n", run.name.c_str());
    VNBackend* backend = run.device->create_backend();
    struct Release {
        VNGpuDevice* device;
        VNBackend* backend;
        ~Release() { device->release_backend(backend); }
    } release{run.device.get(), backend};
    std::vector<Config> configs = make_configs(o, frames, false);
    {
        DeviceFrames d;
        if (!make_device_frames(backend, frames, d)) {
            std::fprintf(stderr, "OpenCL: %s\n", backend->error.c_str());
            return 1;
        }
        use_device_frames(configs, d);
        for (Config& k : configs)
            if (!time_config(backend, o, k)) return 1;
        // Device memory: what the device's buffer pool holds after one
        // render from an empty pool, every buffer of the render given back
        // to it (the frames excepted).
        for (Config& k : configs) {
            run.device->trim();
            RenderResult r;
            renderFrame(backend, k.s, k.fr, &r);
            k.peakMb = (double)run.device->pooled_bytes() / (1024.0 * 1024.0);
        }
    }
    for (const Config& k : configs) print_config(k, o, 0, "OpenCL");
    std::fflush(stdout);
    return 0;
}

int run_child(const Options& o)
{
    Clean clean;
    if (!load_clean(o, clean)) return 1;
    Frames frames = make_frames(clean, o.depth);
    if (o.opencl) return run_opencl_child(o, frames);

    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    const int workers = static_cast<CpuBackend*>(backend.get())->worker_count;
    std::vector<Config> configs = make_configs(o, frames, isa_level() > 0);
    for (Config& k : configs)
        if (!time_config(backend.get(), o, k)) return 1;
    measure_peaks(backend.get(), configs);
    for (const Config& k : configs) print_config(k, o, workers, isa_name());
    std::fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------------------
// Parent: one child per level, then the table and the JSON document
// ---------------------------------------------------------------------------

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    size_t a = 0;
    while (a <= s.size()) {
        size_t b = s.find(',', a);
        if (b == std::string::npos) b = s.size();
        if (b > a) out.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    return out;
}

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

std::string field(const std::string& line, const char* key)
{
    const std::string k = std::string("\"") + key + "\": ";
    size_t p = line.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    if (line[p] == '"') {
        const size_t e = line.find('"', p + 1);
        return line.substr(p + 1, e - p - 1);
    }
    size_t e = p;
    while (e < line.size() && line[e] != ',' && line[e] != '}') ++e;
    return line.substr(p, e - p);
}

int run_parent(const Options& o, const char* self)
{
    // Per configuration the line of the round with the lowest median: on a
    // machine shared with other work, a round that ran undisturbed.
    std::vector<std::string> lines;
    auto key = [](const std::string& l) {
        return field(l, "case") + "|" + field(l, "isa") + "|" + field(l, "fast_path");
    };
    for (int round = 0; round < o.rounds; ++round) {
        std::vector<std::string> seen;
        for (const std::string& level : o.levels) {
            const char* env = level == "scalar" ? "VN_CPU_ISA=kernels"
                               : level == "SSE"  ? "VN_CPU_ISA=vec128"
                               : level == "AVX2" ? "VN_CPU_ISA=vec256"
                                                 : "";
            std::string cmd = std::string(env) + (o.profile ? " VN_PROFILE=1" : "") + " " + quoted(self) +
                              " --child --depth " + std::to_string(o.depth) + " --iterations " +
                              std::to_string(o.iterations) + (o.profile ? " --profile" : "") +
                              (level == "OpenCL" ? " --backend opencl" : "");
            if (!o.input.empty()) cmd += " --input " + quoted(o.input);
            std::string cs;
            for (const std::string& c : o.cases) cs += (cs.empty() ? "" : ",") + c;
            cmd += " --cases " + cs + " --fast " + o.fast;
            std::fprintf(stderr, "round %d of %d, level %s ...\n", round + 1, o.rounds, level.c_str());
            FILE* p = popen(cmd.c_str(), "r");
            if (!p) return 1;
            char buf[4096];
            std::vector<std::string> mine;
            while (std::fgets(buf, sizeof buf, p)) {
                std::string l(buf);
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
                if (!l.empty() && l[0] == '{') mine.push_back(l);
            }
            const int status = pclose(p);
            if (WIFEXITED(status) && WEXITSTATUS(status) == kNoDevice) {
                std::fprintf(stderr, "level %s skipped: no device\n", level.c_str());
                continue;
            }
            if (status != 0) {
                std::fprintf(stderr, "level %s failed\n", level.c_str());
                return 1;
            }
            // A processor without a level runs its child at the highest level
            // it has, which another child has already measured.
            const std::string got = mine.empty() ? level : field(mine[0], "isa");
            if (std::find(seen.begin(), seen.end(), got) != seen.end()) continue;
            seen.push_back(got);
            for (const std::string& l : mine) {
                auto it = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& x) { return key(x) == key(l); });
                if (it == lines.end()) lines.push_back(l);
                else if (std::atof(field(l, "ms_median").c_str()) < std::atof(field(*it, "ms_median").c_str()))
                    *it = l;
            }
        }
    }

    std::printf("Velnor benchmark: %s, %d bpc, %d renders per row (best of %d rounds), %u hardware threads\n",
                o.input.empty() ? "synthetic 1920x1080" : o.input.c_str(), o.depth, o.iterations, o.rounds,
                vn::platform::processor_count());
    std::printf("%-44s %-7s %-5s %10s %10s %10s %12s\n", "case", "ISA", "fast", "ms/frame", "min ms", "CPU ms",
                "peak MB");
    for (const std::string& l : lines) {
        std::printf("%-44s %-7s %-5s %10s %10s %10s %12s\n", field(l, "description").c_str(),
                    field(l, "isa").c_str(), field(l, "fast_path") == "true" ? "yes" : "no",
                    field(l, "ms_median").c_str(), field(l, "ms_min").c_str(), field(l, "cpu_ms_median").c_str(),
                    field(l, "render_peak_mb").c_str());
        if (o.profile) {
            const size_t k = l.find("\"kernel_ms\": {");
            if (k != std::string::npos) std::printf("    %s\n", l.substr(k + 13).c_str());
        }
    }
    std::string doc = "{\n  \"frame\": {\"source\": \"" + (o.input.empty() ? std::string("synthetic") : o.input) +
                      "\", \"depth\": " + std::to_string(o.depth) + "},\n  \"results\": [\n";
    for (size_t i = 0; i < lines.size(); ++i) doc += "    " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    doc += "  ]\n}\n";
    if (!o.json.empty()) {
        FILE* f = std::fopen(o.json.c_str(), "w");
        if (!f) return 1;
        std::fputs(doc.c_str(), f);
        std::fclose(f);
        std::printf("JSON written to %s\n", o.json.c_str());
    } else {
        std::printf("\n%s", doc.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    bool child = false;
    std::string cases = "all";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--child") child = true;
        else if (a == "--input") o.input = next();
        else if (a == "--depth") o.depth = std::atoi(next().c_str());
        else if (a == "--iterations") o.iterations = std::max(1, std::atoi(next().c_str()));
        else if (a == "--levels") o.levels = split(next());
        else if (a == "--cases") cases = next();
        else if (a == "--json") o.json = next();
        else if (a == "--profile") o.profile = true;
        else if (a == "--backend") o.opencl = next() == "opencl";
        else if (a == "--fast") o.fast = next();
        else if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
        else if (a[0] != '-' && o.input.empty()) o.input = a;
        else {
            std::fprintf(stderr,
                         "usage: vn_bench [clean.png] [--depth 8|16|32] [--iterations N] "
                         "[--levels scalar,SSE,AVX2,AVX512,OpenCL] [--cases all|main|NAME,...] [--fast both|yes|no] "
                         "[--rounds R] [--json FILE] [--profile]\n");
            return 2;
        }
    }
    if (o.depth != 8 && o.depth != 16 && o.depth != 32) o.depth = 8;
    if (cases == "all") {
        for (const Case& c : kCases) o.cases.push_back(c.name);
    } else if (cases == "main") {
        o.cases = {"balanced-multi"};
    } else {
        o.cases = split(cases);
    }
    if (child) return run_child(o);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return run_parent(o, self);
}
