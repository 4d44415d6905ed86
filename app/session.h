// What every command starts with: the plug-in loaded and registered, the
// host set up with the effect's parameters, and the parameter values of the
// command line applied; then the input opened as a layer in the run's
// depth.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/effect_host.h"
#include "app/layer.h"
#include "app/plugin_library.h"

namespace velnor {

class Session {
public:
    explicit Session(const Options& o);

    // Applies --preset, then every --set; notes settings that the effect
    // shows greyed out. A frame number ("Source Frame") is kept until the
    // input is open.
    void apply_parameters();

    // Sets "Viewing Mode" to the named view.
    void set_view(const std::string& view);

    // Opens the input (and the mask), binds them in the run's depth and
    // maps a frame number given for "Source Frame" to the frame index the
    // effect stores; throws a usage error for a number outside the input.
    void open_layers();

    const Options& options;
    PluginLibrary plugin;
    EffectHost host;
    std::unique_ptr<Layer> input;
    std::unique_ptr<Layer> mask;
    ClipInfo info;
    int depth = 8;

    // The frame number a user gives (sequences: the file number) as a frame
    // index; throws a usage error when the input has no such frame.
    int index_of_number(int number, const char* option) const;

    void note(const std::string& message) const;
    void warn(const std::string& message) const;

private:
    // Sets a parameter from text, or keeps a frame number for later.
    void assign(int index, const std::string& text, const std::string& origin);
    void apply_frame_numbers();

    struct PendingFrame {
        int index = 0;
        long number = 0;
        std::string origin;
    };
    std::vector<int> setIndices_;
    std::vector<PendingFrame> pendingFrames_;
};

} // namespace velnor
