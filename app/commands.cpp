#include "app/commands.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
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
#include "app/report.h"
#include "app/session.h"
#include "host/host_sdk.h"

namespace velnor {

namespace fs = std::filesystem;

namespace {

// Converts and writes rendered frames on a thread of its own, so that
// encoding overlaps the next render. At most two frames wait. written is
// called on that thread with the number of frames written so far.
class AsyncWriter {
public:
    AsyncWriter(FrameSink& sink, PF_PixelFormat format, SampleType type, std::function<void(int)> written)
        : sink_(sink), format_(format), type_(type), written_(std::move(written)), thread_([this] { loop(); })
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
            if (!err && written_) written_(++count_);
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
    std::function<void(int)> written_;
    int count_ = 0;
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
    if (kind == PathKind::Movie || kind == PathKind::Stream)
        return t == SampleType::U8 ? SampleType::U8 : SampleType::U16;
    return t;
}

// The index of the k-th frame to render, or -1 after the last: one of the
// frames present, or for a stream read once, the next one from the first
// asked for until the stream or the range ends.
int frame_to_render(Layer& input, const std::vector<int>& present, bool streamed, int last, std::size_t k)
{
    if (!streamed) return k < present.size() ? present[k] : -1;
    const std::int64_t index = (std::int64_t)present.front() + (std::int64_t)k;
    return index <= last && input.has((int)index) ? (int)index : -1;
}

// A stream keeps the frame the noise is measured on once it has passed.
void keep_source_frame(const Session& session)
{
    const HostParam& p = session.host.params()[resolve_key(session.host, "Source Frame")];
    const long index = std::lround(p.def.u.fs.value);
    if (index >= 0) session.input->keep((int)index);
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

// The numbers from first to last that numbers (sorted) lacks, as ranges:
// "1003, 1005 to 1010"; after a few ranges only how many more there are.
std::string missing_numbers(int first, int last, const std::vector<int>& numbers)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    std::int64_t next = first;
    for (int n : numbers) {
        if (n > next) gaps.emplace_back(next, n - 1);
        next = (std::int64_t)n + 1;
    }
    if (next <= last) gaps.emplace_back(next, last);
    constexpr std::size_t kShown = 4;
    std::string text;
    for (std::size_t i = 0; i < gaps.size() && i < kShown; ++i) {
        text += i ? ", " : "";
        text += std::to_string(gaps[i].first);
        if (gaps[i].second > gaps[i].first)
            text += (gaps[i].second == gaps[i].first + 1 ? ", " : " to ") + std::to_string(gaps[i].second);
    }
    if (gaps.size() > kShown) text += " and " + std::to_string(gaps.size() - kShown) + " more gaps";
    return text;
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
    for (const auto& extra : {std::make_pair("--save-preset", &o.savePreset), std::make_pair("--report", &o.report)}) {
        const std::string& name = *extra.second;
        if (name.empty()) continue;
        for (const std::string& f : files)
            if (same_name(f, name)) throw usage_error(std::string(extra.first) + " " + name + " names an output of the run");
        files.push_back(name);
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
    // without walking the numbers between them. A stream's frames are known
    // only as it is read: it renders from the first frame asked for on.
    int first = 0, last = info.frameCount - 1;
    if (o.haveFrames) {
        if (info.still) throw usage_error("--frames: the input is a still image");
        first = session.index_of_number(o.firstFrame, "--frames");
        last = session.index_of_number(o.lastFrame, "--frames");
    }
    const std::vector<int> present = info.streamed ? std::vector<int>{first} : session.input->present(first, last);
    std::vector<int> numbers;
    for (int i : present) numbers.push_back(info.firstNumber + i);
    if (present.empty())
        throw AppError("the input has none of the frames asked for (" +
                       missing_numbers(info.firstNumber + first, info.firstNumber + last, numbers) + ")");
    const std::int64_t missing = (std::int64_t)last - first + 1 - (std::int64_t)present.size();
    if (missing > 0 && !info.streamed)
        session.note("note: the sequence lacks " + std::to_string(missing) + " of the frames (" +
                     missing_numbers(info.firstNumber + first, info.firstNumber + last, numbers) +
                     "); they are skipped");

    std::string note;
    session.host.use_renderer(o.renderer, &note);
    if (!note.empty()) session.note(note);

    // Every output name, format and directory is checked before the first
    // render.
    const PathKind outKind = output_kind(o.output, info.still);
    if (outKind == PathKind::Image && (numbers.size() > 1 || info.streamed))
        throw usage_error("the output " + o.output + " is one image but " +
                          (info.streamed ? std::string("a stream has") : std::to_string(numbers.size())) +
                          " frames are rendered: give a sequence pattern (out.%04d.png) or a movie");
    check_encode_options(o.encode, outKind, info);
    const std::vector<std::string> files = output_files(o.output, outKind, numbers);
    check_output_names(o, files, session);
    if (info.streamed && outKind == PathKind::Sequence && !o.overwrite && !sequence_numbers(o.output).empty())
        throw usage_error(sequence_file(o.output, sequence_numbers(o.output).front()) +
                          " exists, and a stream may write any number of the sequence; use --overwrite to replace "
                          "its files");
    if (outKind == PathKind::Image || outKind == PathKind::Sequence) check_image_format(files.front());

    // Made before any thread of the run starts: it may point the effect's
    // spectrum dump at a file through the environment.
    RunReport report(session, !o.report.empty());

    SinkSpec spec;
    spec.width = info.width;
    spec.height = info.height;
    spec.channels = info.channels;
    spec.fileType = output_type(info, outKind);
    spec.rate = info.rate;
    spec.encode = o.encode;
    spec.overwrite = o.overwrite;
    spec.quiet = o.quiet;
    spec.source = info;
    spec.firstNumber = numbers.front();
    Layer* input = session.input.get();
    const int firstNumber = info.firstNumber;
    spec.metadata = [input, firstNumber](int number) { return input->metadata(number - firstNumber); };
    std::unique_ptr<FrameSink> sink = open_sink(o.output, outKind, spec);
    if (info.streamed) {
        keep_source_frame(session);
        // Frames before the range go as they are read; the neighbours of its
        // first frame stay.
        session.input->release_before(first - 2);
    }

    // The bar and the closing line count the frames written per second
    // from one start.
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t rendered = 0;
    {
        Progress progress((int)present.size(), !o.quiet && isatty(2), t0);
        AsyncWriter writer(*sink, session.host.format(), spec.fileType, [&](int n) { progress.update(n); });
        for (std::size_t k = 0;; ++k) {
            const int index = frame_to_render(*session.input, present, info.streamed, last, k);
            if (index < 0) break;
            writer.push(info.firstNumber + index, report.render(index));
            // The next frame's neighbours start one before this one.
            session.input->release_before(index - 1);
            ++rendered;
        }
        writer.drain();
        progress.finish();
    }
    sink->finish();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!o.savePreset.empty())
        save_preset(session.host, o.savePreset, o.overwrite, session.plugin.pipl().matchName,
                    version_text(session.plugin.pipl().effectVersion), o.allParams);
    if (!o.report.empty()) report.write(o.report, o.overwrite, secs);
    const std::string warning = report.warning();
    if (!o.quiet)
        std::fprintf(stderr, "velnor: wrote %s: %zu frame%s at %d bpc on %s in %.1f s, %s fps%s\n",
                     sink->describe().c_str(), rendered, rendered == 1 ? "" : "s", session.depth,
                     session.host.renderer_summary().c_str(), secs, fps_text((int)rendered, secs).c_str(),
                     warning.empty() ? "" : ("; warning: " + warning).c_str());
    else if (!warning.empty())
        session.warn(warning);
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
