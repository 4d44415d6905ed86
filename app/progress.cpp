/*
 * Keeps one line on stderr up to date by returning to its start and writing over it. The
 * constructor draws frame 0, update redraws under the mutex, and finish blanks the line if
 * anything was drawn.
 */
#include "app/progress.h"

#include <cstdio>
#include <string>

namespace velnor {

std::string fps_text(int frames, double seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", frames > 0 && seconds > 0.0 ? frames / seconds : 0.0);
    return buf;
}

// A run of one frame draws nothing, so drawn_ stays false and finish prints nothing either.
Progress::Progress(int total, bool show, std::chrono::steady_clock::time_point start)
    : total_(total), show_(show && total > 1), start_(start)
{
    draw(0);
}

Progress::~Progress() { finish(); }

void Progress::update(int done)
{
    std::lock_guard<std::mutex> lock(mutex_);
    draw(done);
}

void Progress::draw(int done)
{
    if (!show_) return;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = done > 0 && s > 0.0 ? done / s : 0.0;
    constexpr int kWidth = 30;
    // Integer division rounds down: frame 10 of 24 gives 300 / 24 = 12 marks. done must not exceed
    // total_, or the count of dashes turns negative.
    const int filled = total_ > 0 ? done * kWidth / total_ : 0;
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '-');
    char left[32] = "--:--";
    if (fps > 0.0) {
        // 150 frames left at 2 fps are 75 seconds, shown as 1:15.
        const long secs = (long)((total_ - done) / fps + 0.5);
        std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
    }
    std::fprintf(stderr, "\r[%s] frame %d/%d  %s fps  %s left  ", bar.c_str(), done, total_,
                 fps_text(done, s).c_str(), left);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drawn_) return;
    std::fprintf(stderr, "\r%*s\r", 80, "");
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace velnor
