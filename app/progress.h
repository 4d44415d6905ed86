// A progress bar on stderr for runs of several frames: frame, frames per
// second and time left. Shown only on a terminal and without --quiet.
#pragma once

#include <chrono>

namespace velnor {

class Progress {
public:
    Progress(int total, bool show);
    ~Progress();
    void update(int done);
    // Clears the bar's line.
    void finish();

private:
    int total_;
    bool show_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

} // namespace velnor
