/*
 * Times each render through the host, reads back the noise measurement and works out which frame
 * it was taken on. When that is another frame, the share of the rendered frame's brightness within
 * the measured frame's main range becomes its coverage, and a share below kLowCoverage leads to a
 * warning. Each finished render adds one record to frames_, from which warning and write draw
 * their text, so both belong after the renders. render changes dump_, last_ and frames_ without a
 * lock, so calls to it must not overlap.
 */
#include "app/report.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/cli.h"
#include "app/param_edit.h"
#include "app/presets.h"
#include "app/session.h"

namespace velnor {

using json = nlohmann::ordered_json;

namespace {

double rounded(double v, double unit) { return std::round(v / unit) * unit; }

// The median brightness of the boxes measured on level 0.
double median_brightness(const Measurement& m)
{
    // A box counts only when its value 198 is above zero. With none left the result is the middle,
    // 0.5; an even count takes the mean of the two middle ones, so 0.2, 0.3, 0.5, 0.9 give 0.4.
    std::vector<double> v;
    for (int b = 0; b < m.boxCount; ++b)
        if (m.record(b, 0)[198] > 0.0f) v.push_back(m.record(b, 0)[199]);
    if (v.empty()) return 0.5;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

// The share is held to 0..1 before rounding, so 0.347 gives "35" and 1.2 gives "100".
std::string percent(double share) { return std::to_string((int)std::lround(std::min(std::max(share, 0.0), 1.0) * 100.0)); }

} // namespace

RunReport::RunReport(Session& session, bool model)
    : session_(session), modelled_(model), rgb_(rgb_channels(session.host))
{
}

RunReport::~RunReport() = default;

// As the effect decides: a clip measures on "Source Frame" when it is 0 or
// more and names a frame that exists, except in the Blending Matte view,
// which measures nothing.
int RunReport::measured_index(int index) const
{
    const EffectHost& host = session_.host;
    if (session_.info.still) return index;
    if (value_text(host.params()[resolve_key(host, "Viewing Mode")]) == "Blending Matte") return index;
    for (const HostParam& p : host.params()) {
        // The first frame number parameter decides, as each path below returns.
        if (!is_frame_number(p)) continue;
        const double v = p.def.u.fs.value;
        // Written as a negation so that NaN also falls back to the frame itself, as -1 does. With
        // 24 frames, 23 is the last whole value accepted.
        if (!(v >= 0.0) || v >= (double)session_.info.frameCount) return index;
        const int source = (int)std::lround(v);
        // A sequence can have gaps; an index without a frame falls back as well.
        return session_.input->has(source) ? source : index;
    }
    return index;
}

// Frames are read and counted on the first request only. The reference stays valid when later
// frames are added, as a std::map does not move its elements.
const BrightnessHistogram& RunReport::histogram_of(int index)
{
    auto it = measuredHistograms_.find(index);
    if (it == measuredHistograms_.end()) {
        const std::shared_ptr<const HostWorld> frame = session_.input->frame(index);
        it = measuredHistograms_.emplace(index, brightness_histogram(frame->world, session_.host.format())).first;
    }
    return it->second;
}

std::shared_ptr<HostWorld> RunReport::render(int index)
{
    EffectHost& host = session_.host;
    // Clearing comes before the render, so that what is read from the dump afterwards belongs to
    // this frame.
    dump_.clear();
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<HostWorld> out = host.render(index);
    Frame f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.number = host.frame_number(index);
    // last_ is filled anew by each render, and measurement() hands out a pointer to it, so a
    // caller has to use the values before the next render.
    Measurement& m = last_;
    f.measured = dump_.read(m);
    if (f.measured) {
        f.boxes = m.boxCount;
        if (modelled_) {
            const NoiseModel model = noise_model(m, session_.host);
            for (int c = 0; c < 3; ++c) f.sigma[c] = model.sigma[c] * 255.0f;
        }
    }
    const int measured = measured_index(index);
    // Until shown otherwise the frame counts as measured on itself, and its coverage keeps the
    // default 1.0, which raises no warning.
    f.measuredOn = f.number;
    if (measured != index) {
        // A source frame with too few flat areas makes the effect measure
        // the current frame instead: boxes whose brightness the source
        // frame hardly has cannot be its own.
        const BrightnessRange source = main_range(histogram_of(measured));
        // With no measurement there is no median to test, and the chosen source frame is assumed.
        // Otherwise, a source range of 0.1 to 0.4 and a median of 0.7 leave the record on the
        // current frame.
        if (!f.measured || source.contains(median_brightness(m))) {
            f.measuredOn = host.frame_number(measured);
            const std::shared_ptr<const HostWorld> frame = session_.input->frame(index);
            f.coverage = share_within(brightness_histogram(frame->world, host.format()), source);
        }
    }
    // The record is added last: if anything above throws, frames_ has no entry for this frame.
    frames_.push_back(f);
    return out;
}

std::string RunReport::warning() const
{
    int low = 0;
    const Frame* worst = nullptr;
    for (const Frame& f : frames_) {
        // A coverage of exactly 0.5 does not count as low. Among equally low frames the first is
        // kept as the worst.
        if (!(f.coverage < kLowCoverage)) continue;
        ++low;
        if (!worst || f.coverage < worst->coverage) worst = &f;
    }
    if (!worst) return std::string();
    const std::size_t n = frames_.size();
    // Three low frames out of 24 read "3 of the 24 frames".
    const std::string which = n == 1                ? "the frame"
                              : low == (int)n       ? "all " + std::to_string(n) + " frames"
                                                    : std::to_string(low) + " of the " + std::to_string(n) + " frames";
    // The advice names the worst covered frame by the number the user reads, which Session turns
    // back into an index when it is given to --set.
    const std::string number = std::to_string(worst->number);
    return "the noise was measured on frame " + std::to_string(worst->measuredOn) +
           ", whose brightness covers little of " + which + " (" + percent(worst->coverage) + "% of frame " + number +
           "); --set \"Source Frame=" + number + "\" measures on a frame like " + (n == 1 ? "it" : "them") +
           ", --set \"Source Frame=-1\" on every frame itself";
}

void RunReport::write(const std::string& path, bool overwrite, double seconds) const
{
    const char* const* names = channel_names(rgb_);
    const Pipl& pipl = session_.plugin.pipl();
    // The ordered JSON type keeps the order of insertion, so the order of these assignments is the
    // order in the file.
    json doc = json::object();
    doc["velnor"] = kVelnorVersion;
    doc["effect"] = json{{"matchName", pipl.matchName}, {"version", version_text(pipl.effectVersion)}};
    doc["input"] = session_.options.input;
    doc["output"] = session_.options.output;
    doc["depth"] = session_.depth;
    doc["settings"] = preset_parameters(session_.host, false);
    doc["frameCount"] = frames_.size();
    doc["seconds"] = rounded(seconds, 0.001);
    // This divides by the seconds passed in, not by the sum of the render times: 24 frames in
    // 12.31 seconds give 1.95.
    doc["fps"] = seconds > 0.0 ? rounded((double)frames_.size() / seconds, 0.01) : 0.0;
    doc["channels"] = json::array({names[0], names[1], names[2]});
    const std::string closing = warning();
    doc["warnings"] = closing.empty() ? json::array() : json::array({closing});
    json frames = json::array();
    for (const Frame& f : frames_) {
        json e = json::object();
        e["frame"] = f.number;
        e["renderSeconds"] = rounded(f.seconds, 0.001);
        e["measuredOn"] = f.measuredOn;
        e["boxes"] = f.boxes;
        // null marks a frame without a measurement. The numbers are filled in only when the report
        // was made with model; without it they stay 0.
        if (f.measured)
            e["sigma"] = json{{names[0], rounded(f.sigma[0], 0.001)},
                              {names[1], rounded(f.sigma[1], 0.001)},
                              {names[2], rounded(f.sigma[2], 0.001)}};
        else
            e["sigma"] = nullptr;
        e["brightnessCoverage"] = rounded(f.coverage, 0.001);
        json warnings = json::array();
        if (f.coverage < kLowCoverage)
            warnings.push_back("the noise was measured on frame " + std::to_string(f.measuredOn) +
                               ", whose brightness covers " + percent(f.coverage) + "% of this frame");
        e["warnings"] = warnings;
        frames.push_back(e);
    }
    doc["frames"] = frames;
    // The whole text is built before the output is opened, so an error while building it leaves
    // the path untouched.
    const std::string text = doc.dump(2) + "\n";
    OutputFile file(path, overwrite);
    file.write(text.data(), text.size());
    // commit is reached only when the write did not throw.
    file.commit();
}

} // namespace velnor
