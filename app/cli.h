// The command line: velnor COMMAND [arguments] [options].
#pragma once

#include <string>
#include <vector>

#include "app/media.h"

namespace velnor {

constexpr const char* kVelnorVersion = "1.1.0";

struct Options {
    std::string command; // denoise, submit, verify, params, about, profile, help, version, list-devices
    std::string input;
    std::string output;
    std::vector<std::string> sets; // KEY=VALUE, in the order given
    std::string preset;
    std::string savePreset;
    bool allParams = false; // --all: the preset keeps every value, not only those off their defaults
    std::string report;     // --report FILE.json
    bool haveFrames = false;
    int firstFrame = 0, lastFrame = 0;
    int frame = -1; // profile: the frame to render and measure (its number as the user reads it)
    std::string mask;
    int depth = 0; // 0: from the input
    std::string renderer = "auto"; // auto, cpu, cuda or opencl
    int threads = 0; // 0: one per processor
    bool overwrite = false;
    bool quiet = false;
    bool acceptCorrupt = false;
    int maxMegapixels = 256;
    EncodeOptions encode; // --codec, --pix-fmt, --crf, --bitrate, --profile, --compression, --fps, --format
    std::string plugin;
    bool skipExisting = false; // --skip-existing: frames whose output file exists are not rendered again

    // velnor submit: frames per task, the scheduler and its partition;
    // --dry-run prints the batch scripts instead of submitting them, --wait
    // waits for the tasks and then checks the frames.
    int chunk = 0;
    std::string scheduler = "slurm";
    std::string partition;
    bool dryRun = false;
    bool wait = false;
    // The options of the command line that velnor submit hands on to each
    // task's velnor denoise, as given and in order: all but the input, the
    // output, --frames and submit's own.
    struct Given {
        std::string option;
        bool hasValue = false;
        std::string value;
    };
    std::vector<Given> denoiseOptions;
};

// Throws a usage error (exit status 2) for anything it cannot use.
Options parse_command_line(int argc, char** argv);

std::string help_text();

} // namespace velnor
