/*
 * Decides which frames of a shot still need rendering and which outputs are lacking, both by
 * asking complete_output about the expected files. skip_complete_outputs trims the frame lists
 * before a render, measure_source_frame_first may render one extra frame so that the effect
 * already holds its measurement, and verify_frames throws when a frame of the range has no
 * finished output. Lists named present hold 0-based indices into the input; the numbers in
 * messages and file names are firstNumber plus the index. run_verify makes the same check without
 * rendering.
 */
#include "app/farm.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "app/app_error.h"
#include "app/commands.h"
#include "app/files.h"
#include "app/param_edit.h"
#include "app/session.h"

namespace velnor {

// lstat looks at the name itself, so a symbolic link does not count as finished even when it leads
// to a full file. An empty file or a path that cannot be examined counts as not finished too.
bool complete_output(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void skip_complete_outputs(const Session& session, PathKind outKind, std::vector<int>& present,
                           std::vector<int>& numbers, std::vector<std::string>& files)
{
    if (session.info.streamed)
        throw usage_error("--skip-existing: a stream is read once, from its start; name the input files instead");
    if (outKind != PathKind::Sequence && outKind != PathKind::Image)
        throw usage_error("--skip-existing: " + session.options.output +
                          " is one file for every frame; only image outputs have a file per frame");
    std::vector<FileId> inputs;
    add_input_ids(session.options.input, *session.input, inputs);
    if (session.mask) add_input_ids(session.options.mask, *session.mask, inputs);

    // An image output is one file for the one frame, so the three lists
    // keep step in both cases.
    std::size_t kept = 0, skipped = 0;
    // Compacts the three lists in place: kept is the write position and cannot pass k, so no entry
    // is overwritten before it is read. With three files of which the second is complete, entry 2
    // moves to slot 1 and the lists are cut to two.
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (complete_output(files[k])) {
            FileId id;
            // Compared by device and inode, so an input reached through another path or a hard
            // link is still recognised. It has to happen here, because the name is dropped from
            // files and a later check of that list would not see it.
            if (file_id(files[k], id))
                for (const FileId& in : inputs)
                    if (in == id) throw usage_error("the output " + files[k] + " is one of the inputs");
            ++skipped;
            continue;
        }
        present[kept] = present[k];
        numbers[kept] = numbers[k];
        files[kept] = files[k];
        ++kept;
    }
    present.resize(kept);
    numbers.resize(kept);
    files.resize(kept);
    if (skipped == 0) return;
    if (kept == 0)
        session.note("all " + std::to_string(skipped) + " frames of " + session.options.output +
                     " exist; nothing to render");
    else
        session.note(std::to_string(skipped) + " of the frames exist and are skipped; " + std::to_string(kept) +
                     " to render");
}

void measure_source_frame_first(Session& session, const std::vector<int>& present, bool streamed)
{
    EffectHost& host = session.host;
    if (session.info.still || streamed || present.empty()) return;
    const double value = host.params()[resolve_key(host, "Source Frame")].def.u.fs.value;
    // Written as !(value >= 0.0) so that NaN is turned away too, and bounded above before the
    // conversion to int. lround takes 12.5 to 13; has() then decides whether the input holds that
    // frame.
    if (!(value >= 0.0) || value > (double)session.info.frameCount) return;
    const int source = (int)std::lround(value);
    if (source == present.front() || !session.input->has(source)) return;
    const int viewIndex = resolve_key(host, "Viewing Mode");
    const std::string view = value_text(host.params()[viewIndex]);
    if (view == "Blending Matte") return; // measures nothing

    // The Noise Samples view reads no neighbours and does only what the
    // measurement needs beyond the frame itself.
    session.set_view("Noise Samples");
    // The picture is discarded; the render is wanted for what the effect keeps from it. The user's
    // view is put back on failure as well as success, since later renders use the same host
    // parameters.
    try {
        host.render(source);
    } catch (...) {
        set_param_text(host, viewIndex, view, "velnor");
        throw;
    }
    set_param_text(host, viewIndex, view, "velnor");
}

std::string ranges_text(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, const std::string& noun)
{
    constexpr std::size_t kShown = 4;
    std::string text;
    for (std::size_t i = 0; i < ranges.size() && i < kShown; ++i) {
        text += i ? ", " : "";
        text += std::to_string(ranges[i].first);
        // A range of two is written as a pair and a longer one with "to": (7, 8) gives "7, 8" and
        // (7, 9) gives "7 to 9".
        if (ranges[i].second > ranges[i].first)
            text += (ranges[i].second == ranges[i].first + 1 ? ", " : " to ") + std::to_string(ranges[i].second);
    }
    if (ranges.size() > kShown) text += " and " + std::to_string(ranges.size() - kShown) + " more " + noun;
    return text;
}

namespace {

// Sorted frame numbers as ranges of consecutive numbers.
std::vector<std::pair<std::int64_t, std::int64_t>> number_ranges(const std::vector<int>& numbers)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (int n : numbers) {
        // Relies on ascending input: 3, 4, 5, 9 becomes (3, 5) and (9, 9). The ends are 64-bit, so
        // adding 1 cannot overflow for any int.
        if (!ranges.empty() && ranges.back().second + 1 == n)
            ranges.back().second = n;
        else
            ranges.emplace_back(n, n);
    }
    return ranges;
}

// The numbers of the frames of the input (present: their indices) whose
// output file is not complete. A movie or image output is one file for all.
std::vector<int> frames_without_output(const Session& session, const std::string& output,
                                       const std::vector<int>& present)
{
    const int firstNumber = session.info.firstNumber;
    std::vector<int> missing;
    if (output_kind(output, session.info.still) != PathKind::Sequence) {
        if (!complete_output(output))
            for (int i : present) missing.push_back(firstNumber + i);
        return missing;
    }
    // The file is looked up by frame number, not index: with firstNumber 1001, index 5 is sought
    // as frame 1006.
    for (int i : present)
        if (!complete_output(sequence_file(output, firstNumber + i))) missing.push_back(firstNumber + i);
    return missing;
}

} // namespace

void verify_frames(const Session& session, const std::string& failure)
{
    const Options& o = session.options;
    const ClipInfo& info = session.info;
    int first = 0, last = info.frameCount - 1;
    if (o.haveFrames) {
        first = session.index_of_number(o.firstFrame, "--frames");
        last = session.index_of_number(o.lastFrame, "--frames");
    }
    // Only the indices returned here are expected to have an output, and the count in the messages
    // is theirs, not the length of the range.
    const std::vector<int> present = session.input->present(first, last);
    const std::vector<int> missing = frames_without_output(session, o.output, present);
    const std::string count = std::to_string(present.size()) + " frame" + (present.size() == 1 ? "" : "s");
    if (!missing.empty())
        throw AppError(o.output + " lacks " + std::to_string(missing.size()) + " of the " + count + ": " +
                       ranges_text(number_ranges(missing), "ranges") + (failure.empty() ? "" : "; " + failure));
    if (!failure.empty()) throw AppError(failure);
    session.note(o.output + ": all " + count + " are there");
}

int run_verify(const Options& o)
{
    if (o.input == "-" || o.output == "-")
        throw usage_error("velnor verify: a stream has no files to look for; name the input and output files");
    Session session(o);
    // Has to come before verify_frames, which dereferences session.input. A lacking frame leaves
    // by exception, so 0 is returned only when the check passed.
    session.open_layers();
    verify_frames(session);
    return 0;
}

} // namespace velnor
