#include "app/commands.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/app_error.h"
#include "app/files.h"
#include "app/media.h"
#include "app/opencl_host.h"
#include "app/param_edit.h"
#include "app/presets.h"
#include "app/progress.h"
#include "app/session.h"
#include "host/host_sdk.h"

namespace velnor {

namespace fs = std::filesystem;

namespace {

// Converts and writes rendered frames on a thread of its own, so that
// encoding overlaps the next render. At most two frames wait.
class AsyncWriter {
public:
    AsyncWriter(FrameSink& sink, PF_PixelFormat format, SampleType type)
        : sink_(sink), format_(format), type_(type), thread_([this] { loop(); })
    {
    }
    ~AsyncWriter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void push(int number, std::shared_ptr<HostWorld> world)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return queue_.size() < 2 || error_; });
        rethrow();
        queue_.emplace_back(number, std::move(world));
        cv_.notify_all();
    }

    // Waits until everything is written; rethrows a write failure.
    void drain()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || error_; });
        rethrow();
    }

private:
    void rethrow()
    {
        if (error_) std::rethrow_exception(error_);
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            auto item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            std::exception_ptr err;
            try {
                sink_.write(item.first, world_to_image(item.second->world, format_, type_));
            } catch (...) {
                err = std::current_exception();
            }
            item.second.reset();
            lock.lock();
            busy_ = false;
            if (err && !error_) error_ = err;
            if (error_) queue_.clear();
            cv_.notify_all();
        }
    }

    FrameSink& sink_;
    PF_PixelFormat format_;
    SampleType type_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<int, std::shared_ptr<HostWorld>>> queue_;
    std::exception_ptr error_;
    bool closing_ = false;
    bool busy_ = false;
    std::thread thread_;
};

// The sample type of the output frames: that of the input file, as far as
// the output kind can take it (movies are encoded from 8 or 16 bits).
SampleType output_type(const ClipInfo& info, PathKind kind)
{
    SampleType t = info.fileType;
    if (kind == PathKind::Movie) return t == SampleType::U8 ? SampleType::U8 : SampleType::U16;
    return t;
}

// The files a run reads, by identity: every existing frame of the input
// and of the mask.
void add_input_ids(const std::string& path, const Layer& layer, std::vector<FileId>& ids)
{
    std::vector<std::string> names;
    if (input_kind(path) == PathKind::Sequence) {
        for (int i : layer.present(0, layer.info().frameCount - 1))
            names.push_back(sequence_file(path, layer.info().firstNumber + i));
    } else {
        names.push_back(path);
    }
    for (const std::string& n : names) {
        FileId id;
        if (file_id(n, id)) ids.push_back(id);
    }
}

bool same_name(const std::string& a, const std::string& b)
{
    return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
}

} // namespace

void check_output_names(const Options& o, std::vector<std::string> files, const Session& session)
{
    std::vector<FileId> inputs;
    add_input_ids(o.input, *session.input, inputs);
    if (session.mask) add_input_ids(o.mask, *session.mask, inputs);
    if (!o.savePreset.empty()) {
        for (const std::string& f : files)
            if (same_name(f, o.savePreset))
                throw usage_error("--save-preset " + o.savePreset + " names an output of the run");
        files.push_back(o.savePreset);
    }
    check_outputs(files, o.overwrite, inputs);
}

int run_denoise(const Options& o)
{
    Session session(o);
    session.apply_parameters();
    session.open_layers();
    const ClipInfo& info = session.info;

    // The frames to render: those that exist in the range asked for, found
    // without walking the numbers between them.
    int first = 0, last = info.frameCount - 1;
    if (o.haveFrames) {
        if (info.still) throw usage_error("--frames: the input is a still image");
        first = session.index_of_number(o.firstFrame, "--frames");
        last = session.index_of_number(o.lastFrame, "--frames");
    }
    const std::vector<int> present = session.input->present(first, last);
    std::vector<int> numbers;
    for (int i : present) numbers.push_back(info.firstNumber + i);
    if (present.empty()) throw AppError("the input has none of the frames asked for");
    const std::int64_t missing = (std::int64_t)last - first + 1 - (std::int64_t)present.size();
    if (missing > 0)
        session.note("note: the sequence lacks " + std::to_string(missing) + " of the frames; they are skipped");

    // Every output name, format and directory is checked before the first
    // render.
    std::string note;
    session.host.use_renderer(o.renderer, &note);
    if (!note.empty()) session.note(note);

    const PathKind outKind = output_kind(o.output, info.still);
    if (outKind == PathKind::Image && numbers.size() > 1)
        throw usage_error("the output " + o.output + " is one image but " + std::to_string(numbers.size()) +
                          " frames are rendered: give a sequence pattern (out.%04d.png) or a movie");
    if (!o.codec.empty() && outKind != PathKind::Movie) throw usage_error("--codec applies to movie outputs");
    const std::vector<std::string> files = output_files(o.output, outKind, numbers);
    check_output_names(o, files, session);
    if (outKind != PathKind::Movie) check_image_format(files.front());

    SinkSpec spec;
    spec.width = info.width;
    spec.height = info.height;
    spec.channels = info.channels;
    spec.fileType = output_type(info, outKind);
    spec.rate = info.rate;
    spec.codec = o.codec;
    spec.overwrite = o.overwrite;
    std::unique_ptr<FrameSink> sink = open_sink(o.output, outKind, spec);

    const auto t0 = std::chrono::steady_clock::now();
    {
        Progress progress((int)present.size(), !o.quiet && isatty(2));
        AsyncWriter writer(*sink, session.host.format(), spec.fileType);
        for (std::size_t k = 0; k < present.size(); ++k) {
            writer.push(numbers[k], session.host.render(present[k]));
            progress.update((int)k + 1);
        }
        writer.drain();
        progress.finish();
    }
    sink->finish();
    if (!o.savePreset.empty())
        save_preset(session.host, o.savePreset, o.overwrite, session.plugin.pipl().matchName,
                    version_text(session.plugin.pipl().effectVersion));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!o.quiet)
        std::fprintf(stderr, "velnor: wrote %s: %zu frame%s at %d bpc on %s in %.1f s\n", sink->describe().c_str(),
                     present.size(), present.size() == 1 ? "" : "s", session.depth,
                     session.host.renderer_summary().c_str(), secs);
    return 0;
}

// The OpenCL devices velnor can offer the effect, and what each --renderer
// choice would render on. No runtime is no failure: the message says so.
int run_list_devices(const Options&)
{
    std::string why;
    const std::vector<OpenCLDeviceEntry> devices = opencl_devices(&why);
    if (devices.empty()) std::cout << why << "\n";
    int platform = -1;
    for (const OpenCLDeviceEntry& d : devices) {
        if (d.platform != platform) {
            platform = d.platform;
            std::cout << "OpenCL platform " << d.platform << ": " << d.platformName << "\n";
        }
        char memory[32];
        std::snprintf(memory, sizeof memory, "%.1f GiB", (double)d.memory / (1024.0 * 1024.0 * 1024.0));
        std::cout << "  device " << d.device << ": " << d.deviceName << " (" << d.type << ", " << memory << ")\n";
    }
    auto choice = [](const OpenCLDeviceEntry* d) {
        return d ? "platform " + std::to_string(d->platform) + ", device " + std::to_string(d->device)
                 : std::string("none");
    };
    const OpenCLDeviceEntry* any = pick_opencl_device(devices, false);
    const OpenCLDeviceEntry* gpu = pick_opencl_device(devices, true);
    std::cout << "--renderer opencl: " << choice(any) << "\n";
    std::cout << "--renderer auto:   " << (gpu ? choice(gpu) : std::string("the CPU (no OpenCL GPU or accelerator)"))
              << "\n";
    return 0;
}

int run_params(const Options& o)
{
    Session session(o);
    list_params(session.host, std::cout);
    return 0;
}

int run_about(const Options& o)
{
    Session session(o);
    const Pipl& p = session.plugin.pipl();
    const Registration& r = session.plugin.registration();
    const PF_OutData& g = session.host.global();
    char flags[128];
    std::cout << session.host.about_text() << "\n\n";
    std::cout << "plug-in:          " << session.plugin.path() << "\n";
    std::cout << "name:             " << p.name << "\n";
    std::cout << "match name:       " << p.matchName << "\n";
    std::cout << "category:         " << p.category << "\n";
    std::cout << "entry point:      " << p.entryPoint << "\n";
    std::cout << "version:          " << version_text(p.effectVersion) << "\n";
    std::cout << "effect spec:      " << (p.specVersion >> 16) << "." << (p.specVersion & 0xFFFF) << "\n";
    std::cout << "PiPL version:     " << (p.piplVersion >> 16) << "." << (p.piplVersion & 0xFFFF) << " ("
              << p.properties << " properties)\n";
    std::snprintf(flags, sizeof flags, "0x%08X, 0x%08X", p.outFlags, p.outFlags2);
    std::cout << "out flags:        " << flags << "\n";
    std::snprintf(flags, sizeof flags, "0x%08X", p.infoFlags);
    std::cout << "info flags:       " << flags << "\n";
    std::cout << "support:          " << p.supportUrl << "\n";
    std::cout << "registered:       " << r.name << " / " << r.matchName << " / " << r.category << ", spec "
              << r.specMajor << "." << r.specMinor << ", reserved info " << r.reservedInfo << "\n";
    std::snprintf(flags, sizeof flags, "version 0x%08X, out flags 0x%08X, 0x%08X", g.my_version, g.out_flags,
                  g.out_flags2);
    std::cout << "global setup:     " << flags << "\n";
    std::cout << "parameters:       " << session.host.params().size() - 1 << "\n";
    return 0;
}

} // namespace velnor
