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
#include <set>
#include <thread>

#include "app/app_error.h"
#include "app/media.h"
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

std::set<std::string> existing_canonical(const std::string& path, const ClipInfo& info)
{
    std::set<std::string> files;
    std::error_code ec;
    auto add = [&](const std::string& f) {
        const fs::path c = fs::canonical(f, ec);
        if (!ec) files.insert(c.string());
    };
    if (path_kind(path) == PathKind::Sequence) {
        for (int i = 0; i < info.frameCount; ++i) add(sequence_file(path, info.firstNumber + i));
    } else {
        add(path);
    }
    return files;
}

} // namespace

int run_denoise(const Options& o)
{
    Session session(o);
    session.apply_parameters();
    session.open_layers();
    const ClipInfo& info = session.info;

    // The frames to render.
    std::vector<int> indices;
    if (o.haveFrames) {
        if (info.still) throw usage_error("--frames: the input is a still image");
        const int a = session.index_of_number(o.firstFrame, "--frames");
        const int b = session.index_of_number(o.lastFrame, "--frames");
        for (int i = a; i <= b; ++i) indices.push_back(i);
    } else {
        for (int i = 0; i < info.frameCount; ++i) indices.push_back(i);
    }
    std::vector<int> numbers;
    std::vector<int> present;
    int missing = 0;
    for (int i : indices) {
        if (!session.input->has(i)) {
            ++missing;
            continue;
        }
        present.push_back(i);
        numbers.push_back(info.firstNumber + i);
    }
    if (present.empty()) throw AppError("the input has none of the frames asked for");
    if (missing)
        session.note("note: the sequence lacks " + std::to_string(missing) + " of the frames; they are skipped");

    // An output may not replace a file that the run still reads.
    std::set<std::string> inputs = existing_canonical(o.input, info);
    if (!o.mask.empty()) {
        const std::set<std::string> m = existing_canonical(o.mask, session.mask->info());
        inputs.insert(m.begin(), m.end());
    }
    for (const std::string& f : output_files(o.output, numbers)) {
        std::error_code ec;
        const fs::path c = fs::canonical(f, ec);
        if (!ec && inputs.count(c.string())) throw usage_error("the output " + f + " is one of the inputs");
    }

    const PathKind outKind = path_kind(o.output);
    SinkSpec spec;
    spec.width = info.width;
    spec.height = info.height;
    spec.channels = info.channels;
    spec.fileType = output_type(info, outKind);
    spec.rate = info.rate;
    spec.codec = o.codec;
    if (!o.codec.empty() && outKind != PathKind::Movie) throw usage_error("--codec applies to movie outputs");
    std::unique_ptr<FrameSink> sink = open_sink(o.output, spec, numbers, o.overwrite);
    if (!o.savePreset.empty())
        save_preset(session.host, o.savePreset, session.plugin.pipl().matchName,
                    version_text(session.plugin.pipl().effectVersion));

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
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!o.quiet)
        std::fprintf(stderr, "velnor: wrote %s: %zu frame%s at %d bpc in %.1f s\n", sink->describe().c_str(),
                     present.size(), present.size() == 1 ? "" : "s", session.depth, secs);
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
