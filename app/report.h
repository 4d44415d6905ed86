// What a run of velnor denoise learns about the frames it renders: the time
// of each render and the noise the effect measured for it (the number of
// sample boxes and, with --report, its noise sigma per channel). Every run
// also compares the brightness of the frame the noise was measured on
// ("Source Frame") with that of each frame it denoises, and warns when the
// measured frame covers little of it: the effect knows the noise only at
// the brightnesses it measured.
//
// The report is a JSON file:
//
//   {
//     "velnor": "1.1.0",
//     "effect": {"matchName": "MKVN Velnor", "version": "1.1.0"},
//     "input": "shot.%04d.exr", "output": "clean/shot.%04d.exr", "depth": 32,
//     "settings": {"21": {"name": "Noise Reduction Settings/Noise Reduction", "value": 1.5}},
//     "frameCount": 24, "seconds": 12.31, "fps": 1.95,
//     "channels": ["Y", "C1", "C2"],
//     "warnings": ["the noise was measured on frame 1001, ..."],
//     "frames": [
//       {"frame": 1001, "renderSeconds": 0.412, "measuredOn": 1001, "boxes": 80,
//        "sigma": {"Y": 2.31, "C1": 1.02, "C2": 0.97}, "brightnessCoverage": 1.0,
//        "warnings": []}, ...
//     ]
//   }
//
// "settings" holds the parameters that differ from the effect's defaults,
// as a preset does; sigma is the noise standard deviation at mid brightness
// on the 0..255 scale (null when the effect built no noise model for the
// frame); frame numbers are those the user reads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/brightness.h"
#include "app/noise_measure.h"
#include "app/pixels.h"

namespace velnor {

class Session;

class RunReport {
public:
    // The effect's noise measurement of each render comes through its
    // spectrum dump; model: also build its noise model (the sigma of the
    // report). Made before the run's threads start, as the dump is set up
    // through the environment.
    RunReport(Session& session, bool model);
    ~RunReport();

    // Renders frame index of the input through the host and records it;
    // throws AppError.
    std::shared_ptr<HostWorld> render(int index);

    // The warning for the end of the run, empty when there is none.
    std::string warning() const;

    // Writes the report through the checked output path; throws AppError.
    void write(const std::string& path, bool overwrite, double seconds) const;

    struct Frame {
        int number = 0;
        double seconds = 0.0;
        int measuredOn = 0;
        double coverage = 1.0;
        bool measured = false; // a noise model was built, from boxes boxes
        int boxes = 0;
        float sigma[3] = {0, 0, 0}; // with model, of 255
    };

    const std::vector<Frame>& frames() const { return frames_; }
    // The noise measurement of the last render, or null when the effect
    // built no noise model for it.
    const Measurement* measurement() const { return frames_.empty() || !frames_.back().measured ? nullptr : &last_; }

private:
    // The index of the frame the effect measures the noise on when it
    // renders frame index.
    int measured_index(int index) const;
    const BrightnessHistogram& histogram_of(int index);

    Session& session_;
    SpectrumDump dump_;
    bool modelled_ = false;
    bool rgb_ = false;
    std::map<int, BrightnessHistogram> measuredHistograms_;
    std::vector<Frame> frames_;
    Measurement last_;
};

// Below this share of a frame's pixels in the measured frame's brightness
// range, the run warns.
constexpr double kLowCoverage = 0.5;

} // namespace velnor
