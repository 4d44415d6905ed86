// A progress bar on stderr for runs of several frames: frame, frames per
// second and time left. Shown only on a terminal and without --quiet.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace velnor {

// Frames per second as the bar and the closing line show it ("2.41").
std::string fps_text(int frames, double seconds);

class Progress {
public:
    // start: when the run began, the start of its frame rate.
    Progress(int total, bool show, std::chrono::steady_clock::time_point start);
    ~Progress();
    // Any thread may report.
    void update(int done);
    // Clears the bar's line.
    void finish();

private:
    void draw(int done);

    std::mutex mutex_;
    int total_;
    bool show_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

} // namespace velnor
