#include "app/progress.h"

#include <cstdio>
#include <string>

namespace velnor {

Progress::Progress(int total, bool show)
    : total_(total), show_(show && total > 1), start_(std::chrono::steady_clock::now())
{
    update(0);
}

Progress::~Progress() { finish(); }

void Progress::update(int done)
{
    if (!show_) return;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = done > 0 && s > 0.0 ? done / s : 0.0;
    constexpr int kWidth = 30;
    const int filled = total_ > 0 ? done * kWidth / total_ : 0;
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '-');
    char left[32] = "--:--";
    if (fps > 0.0) {
        const long secs = (long)((total_ - done) / fps + 0.5);
        std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
    }
    std::fprintf(stderr, "\r[%s] frame %d/%d  %.2f fps  %s left  ", bar.c_str(), done, total_, fps, left);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish()
{
    if (!drawn_) return;
    std::fprintf(stderr, "\r%*s\r", 80, "");
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace velnor
