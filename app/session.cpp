/*
 * Prepares a run: it loads the plugin into the host, turns preset and --set texts into parameter
 * values, opens the input and the optional mask, and binds both to the host. A frame number can
 * become an index only once the input is known, so assign holds it in pendingFrames_ and
 * open_layers writes it to the host as its last step. apply_parameters therefore has to come
 * before open_layers; a frame number assigned later would stay pending.
 */
#include "app/session.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "app/app_error.h"
#include "app/param_edit.h"
#include "app/presets.h"

namespace velnor {

namespace {

int thread_count(const Options& o)
{
    if (o.threads > 0) return o.threads;
    // hardware_concurrency may return 0 when the count is unknown; one thread is used then.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

} // namespace

// host is built from plugin, so plugin has to be declared before it in the class: members are
// initialised in the order of declaration.
Session::Session(const Options& o)
    : options(o), plugin(o.plugin.empty() ? default_plugin_path() : o.plugin), host(plugin, thread_count(o))
{
    for (const std::string& w : host.setup()) warn(w);
}

void Session::note(const std::string& message) const
{
    if (!options.quiet) std::fprintf(stderr, "velnor: %s\n", message.c_str());
}

// Unlike note, this prints under --quiet too.
void Session::warn(const std::string& message) const { std::fprintf(stderr, "velnor: warning: %s\n", message.c_str()); }

void Session::assign(int index, const std::string& text, const std::string& origin)
{
    const HostParam& p = host.params().at(index);
    if (!is_frame_number(p)) {
        set_param_text(host, index, text, origin);
        return;
    }
    char* end = nullptr;
    // Text of blanks only becomes empty here and is refused below.
    const std::string t = text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
    const long long n = std::strtoll(t.c_str(), &end, 10);
    // Blanks may follow the number, so " 1001 " is taken and "1001x" is not. strtoll returns its
    // limit on overflow, which the range check then refuses; the upper bound also lets the number
    // fit an int later.
    if (t.empty() || !end || (*end && std::string(end).find_first_not_of(" \t") != std::string::npos) || n < -1 ||
        n > 999999999)
        throw usage_error(origin + ": " + param_label(p) + ": \"" + text.substr(0, 60) +
                          "\" is no frame number; valid: " + valid_values(p));
    // The last value for a parameter wins: a preset's 1001 followed by --set with 1005 leaves one
    // entry, 1005.
    for (auto it = pendingFrames_.begin(); it != pendingFrames_.end(); ++it)
        if (it->index == index) {
            pendingFrames_.erase(it);
            break;
        }
    pendingFrames_.push_back({index, (long)n, origin});
}

void Session::apply_parameters()
{
    // The preset goes first so that --set can override it.
    if (!options.preset.empty())
        for (const PresetValue& v : read_preset(host, options.preset, plugin.pipl().matchName))
            assign(v.index, v.text, "preset " + options.preset);
    for (const std::string& s : options.sets) {
        // The text is split at the first "=", so the value itself may contain more of them.
        const std::size_t eq = s.find('=');
        if (eq == std::string::npos) throw usage_error("--set " + s + ": expected KEY=VALUE");
        const int index = resolve_key(host, s.substr(0, eq));
        assign(index, s.substr(eq + 1), "--set");
        setIndices_.push_back(index);
    }
    // This waits until all the values are assigned, since one setting can change whether another
    // is greyed out.
    for (int i : setIndices_) {
        const HostParam& p = host.params()[i];
        if (p.disabled())
            note("note: " + param_label(p) + " is greyed out by the effect: it has no effect with these settings");
    }
}

void Session::set_view(const std::string& view)
{
    set_param_text(host, resolve_key(host, "Viewing Mode"), view, "velnor " + options.command);
}

void Session::open_layers()
{
    ReadOptions read;
    // The cast comes before the multiplication: 5000 megapixels are 5000000000 pixels, too many
    // for 32 bits.
    read.maxPixels = (std::uint64_t)options.maxMegapixels * 1000000u;
    read.acceptCorrupt = options.acceptCorrupt;
    std::unique_ptr<FrameSource> source = open_source(options.input, read);
    info = source->info();
    const std::int32_t flags = host.global().out_flags, flags2 = host.global().out_flags2;
    const bool deepOk = (flags & PF_OutFlag_DEEP_COLOR_AWARE) != 0;
    const bool floatOk = (flags2 & PF_OutFlag2_FLOAT_COLOR_AWARE) != 0;
    // A depth given by the user is refused when the effect lacks the flag for it, while the
    // automatic choice steps down: a deep file gets 32, else 16, else 8.
    if (options.depth) {
        depth = options.depth;
        if ((depth == 16 && !deepOk) || (depth == 32 && !floatOk))
            throw usage_error("--depth " + std::to_string(depth) + ": the effect does not render at that depth");
    } else {
        // 8-bit files render at 8 bits; deeper ones in float, where 16-bit
        // values survive exactly.
        depth = info.fileType == SampleType::U8 ? 8 : floatOk ? 32 : deepOk ? 16 : 8;
    }
    const PF_PixelFormat format = pixel_format_for_depth(depth);
    // The current frame, up to four neighbours and a source frame are in use
    // at once, and one more spares the decoder when renders move on by a
    // frame; very large frames keep fewer, within about 2 GiB.
    const double frameBytes = (double)info.width * info.height * world_pixel_bytes(format);
    // At 16 bytes a pixel, a 3840 x 2160 frame would fit 16 times and is capped at 8, 8192 x 4320
    // gives 3, and anything larger keeps at least 2. The inner maximum prevents a division by
    // zero.
    const int fit = (int)std::min(8.0, std::max(2.0, 2147483648.0 / std::max(frameBytes, 1.0)));
    // The layer takes over the source, which is empty from here on; info was copied from it above.
    input = std::make_unique<Layer>(std::move(source), format, &host, fit);
    if (!options.mask.empty()) {
        if (host.mask_param() < 0) throw usage_error("--mask: the effect has no layer parameter");
        mask = std::make_unique<Layer>(open_source(options.mask, read), format, &host, 3);
    }
    // The host gets plain pointers, the mask's being null without --mask. The session keeps
    // ownership, so both layers must live as long as the host uses them.
    host.bind(input.get(), mask.get(), format);
    apply_frame_numbers();
}

// The effect measures on the frame at "Source Frame" x the frame duration,
// so its value is the frame's 0-based index in the layer. A user gives the
// frame's number (a sequence: the number in the file name); -1 stays -1,
// and a still image, which has no time, takes the value as it is.
void Session::apply_frame_numbers()
{
    for (const PendingFrame& f : pendingFrames_) {
        const HostParam& p = host.params()[f.index];
        const std::string where = f.origin + ": " + param_label(p);
        long value = f.number;
        if (!info.still && f.number >= 0) {
            // In a sequence that starts at 1001, frame 1005 becomes 4. The range check in
            // index_of_number does not notice a gap in the sequence, so has is asked as well.
            value = index_of_number((int)f.number, where.c_str());
            if (!input->has((int)value))
                throw usage_error(where + ": the input has no frame " + std::to_string(f.number) +
                                  " (its file is missing)");
            // The limit applies to the index, not to the number the user gave.
            if ((double)value > p.def.u.fs.valid_max) {
                char limit[32];
                std::snprintf(limit, sizeof limit, "%.0f", p.def.u.fs.valid_max);
                throw usage_error(where + ": frame " + std::to_string(f.number) + " is " + std::to_string(value) +
                                  " frames after the first; the effect measures on frames up to " + limit +
                                  " after it");
            }
        }
        // The value goes straight to the host, as assign would only queue it again.
        set_param_text(host, f.index, std::to_string(value), f.origin);
    }
    // Clearing keeps a later call from converting the same numbers twice.
    pendingFrames_.clear();
}

int Session::index_of_number(int number, const char* option) const
{
    if (info.still) {
        if (number != 0)
            throw usage_error(std::string(option) + " " + std::to_string(number) + ": a still image has only frame 0");
        return 0;
    }
    // With 24 frames from 1001, number 1024 gives 23, the last index, and 1025 gives 24 and is
    // refused.
    const int index = number - info.firstNumber;
    if (index < 0 || index >= info.frameCount)
        throw usage_error(std::string(option) + ": the input has frames " + std::to_string(info.firstNumber) + " to " +
                          std::to_string(info.firstNumber + info.frameCount - 1) + ", not " + std::to_string(number));
    return index;
}

} // namespace velnor
