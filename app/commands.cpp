#include "app/commands.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <iostream>

#include "app/app_error.h"
#include "app/farm.h"
#include "app/files.h"
#include "app/media.h"
#include "app/cuda_host.h"
#include "app/opencl_host.h"
#include "app/param_edit.h"
#include "app/pipeline.h"
#include "app/presets.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/session.h"
#include "app/submit.h"
#include "host/host_sdk.h"

namespace velnor {

namespace fs = std::filesystem;

namespace {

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
    return ranges_text(gaps, "gaps");
}

bool same_name(const std::string& a, const std::string& b)
{
    return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
}

} // namespace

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
    std::vector<int> present = info.streamed ? std::vector<int>{first} : session.input->present(first, last);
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
    std::vector<std::string> files = output_files(o.output, outKind, numbers);
    if (o.skipExisting) {
        skip_complete_outputs(session, outKind, present, numbers, files);
        if (present.empty()) return 0;
    }
    check_output_names(o, files, session);
    if (info.streamed && outKind == PathKind::Sequence && !o.overwrite && !sequence_numbers(o.output).empty())
        throw usage_error(sequence_file(o.output, sequence_numbers(o.output).front()) +
                          " exists, and a stream may write any number of the sequence; use --overwrite to replace "
                          "its files");
    if (outKind == PathKind::Image || outKind == PathKind::Sequence) check_image_format(files.front());
    // velnor submit makes every check of a run, then hands the frames to the
    // scheduler's tasks instead of rendering them.
    if (o.command == "submit") return submit_frames(session, outKind, present);

    // Made before any thread of the run starts: it may point the effect's
    // spectrum dump at a file through the environment.
    RunReport report(session, !o.report.empty());
    measure_source_frame_first(session, present, info.streamed);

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
    // Set for the run before any of its threads opens a file.
    const bool images = outKind == PathKind::Image || outKind == PathKind::Sequence;
    if (!exr_thread_pool_pays({&info, session.mask ? &session.mask->info() : nullptr},
                              images ? files.front() : std::string(), o.encode))
        use_exr_thread_pool(false);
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
        // Files are read ahead of the renders; a stream, which may wait for
        // its producer at any time, is read only as the renders ask.
        std::vector<Layer*> ahead;
        for (Layer* layer : {session.input.get(), session.mask.get()})
            if (layer && !layer->info().streamed) ahead.push_back(layer);
        FramePrefetcher prefetcher(ahead);
        AsyncWriter writer(*sink, session.host.format(), spec.fileType, [&](int n) { progress.update(n); });
        int index = frame_to_render(*session.input, present, info.streamed, last, 0);
        for (std::size_t k = 1; index >= 0; ++k) {
            const int next = info.streamed ? -1 : frame_to_render(*session.input, present, false, last, k);
            prefetcher.rendering(index, next);
            writer.check();
            writer.push(info.firstNumber + index, report.render(index));
            // The next frame's neighbours start one before this one.
            session.input->release_before(index - 1);
            ++rendered;
            index = info.streamed ? frame_to_render(*session.input, present, true, last, k) : next;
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

namespace {

std::string gib(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", (double)bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

} // namespace

// The CUDA and OpenCL devices velnor can offer the effect, and what each
// --renderer choice would render on (auto: before the effect is asked). No
// driver or runtime is no failure: the message says so.
int run_list_devices(const Options&)
{
    std::string cudaWhy;
    const std::vector<CudaDeviceEntry> cuda = cuda_devices(&cudaWhy);
    if (cuda.empty()) std::cout << cudaWhy << "\n";
    for (const CudaDeviceEntry& d : cuda)
        std::cout << "CUDA device " << d.ordinal << ": " << d.name << " (" << gib(d.memory) << ")\n";

    std::string why;
    const std::vector<OpenCLDeviceEntry> devices = opencl_devices(&why);
    if (devices.empty()) std::cout << why << "\n";
    int platform = -1;
    for (const OpenCLDeviceEntry& d : devices) {
        if (d.platform != platform) {
            platform = d.platform;
            std::cout << "OpenCL platform " << d.platform << ": " << d.platformName << "\n";
        }
        std::cout << "  device " << d.device << ": " << d.deviceName << " (" << d.type << ", " << gib(d.memory)
                  << ")\n";
    }
    auto choice = [](const OpenCLDeviceEntry* d) {
        return d ? "platform " + std::to_string(d->platform) + ", device " + std::to_string(d->device)
                 : std::string("none");
    };
    const std::string cudaChoice = cuda.empty() ? std::string() : "CUDA device " + std::to_string(cuda.front().ordinal);
    const OpenCLDeviceEntry* any = pick_opencl_device(devices, false);
    const OpenCLDeviceEntry* gpu = pick_opencl_device(devices, true);
    std::cout << "--renderer cuda:   " << (cuda.empty() ? std::string("none") : cudaChoice) << "\n";
    std::cout << "--renderer opencl: " << choice(any) << "\n";
    std::cout << "--renderer auto:   "
              << (!cuda.empty() ? cudaChoice
                  : gpu         ? choice(gpu)
                                : std::string("the CPU (no CUDA device, no OpenCL GPU or accelerator)"))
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
