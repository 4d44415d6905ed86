// "-": a NUT or y4m stream on standard input or output, so that velnor sits
// in a pipe between two other programs at the stream's full depth.
//
// Standard input is read once, in order. The effect asks for a frame, its
// neighbours and perhaps a measured source frame, so the frames decoded
// are held in a window from the oldest one still needed up to the newest
// one asked for; the caller releases frames as rendering moves on, and one
// frame may be kept for good (the "Source Frame").
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "app/app_error.h"
#include "app/av_io.h"
#include "app/media.h"
#include "app/metadata.h"

namespace velnor {

namespace {

const char* const kStdin = "standard input";
const char* const kStdout = "standard output";

// How far ahead of the oldest frame still held a stream may be read.
constexpr int kMaxHeld = 64;

class StreamSource : public FrameSource {
public:
    explicit StreamSource(const ReadOptions& options) : options_(options)
    {
        if (isatty(STDIN_FILENO))
            throw usage_error("standard input is a terminal: pipe a NUT or y4m stream into velnor "
                              "(ffmpeg -i IN -c:v rawvideo -f nut - | velnor denoise - -o OUT)");
        dec_ = std::make_unique<VideoDecoder>("pipe:0", kStdin, "pipe");
        dec_->describe(info_, options);
        info_.kind = "stream";
        info_.streamed = true;
        info_.frameCount = kUnknownCount;
        std::lock_guard<std::mutex> lock(mutex_);
        fill_to(0);
        if (decoded() == 0) throw AppError("cannot read standard input: the stream has no video frames");
    }

    const ClipInfo& info() const override { return info_; }

    // The effect asks this inside its callbacks, where nothing may be
    // thrown: a stream that fails while reading ahead says it has the
    // frame, and reading it gives the failure.
    bool has_frame(int index) const override
    {
        if (index < 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            fill_to(index);
        } catch (const AppError& e) {
            if (!failure_) failure_ = std::make_unique<AppError>(e);
            return true;
        }
        return index < decoded();
    }

    std::vector<int> present(int first, int last) const override
    {
        std::vector<int> indices;
        for (int i = std::max(first, 0); i <= last && has_frame(i); ++i) indices.push_back(i);
        return indices;
    }

    Image read(int index) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) throw *failure_;
        fill_to(index);
        if (index == keptIndex_ && kept_) return *kept_;
        if (index < 0 || index >= decoded())
            throw AppError("cannot read standard input: the stream has no frame " + std::to_string(index));
        if (index < start_)
            throw AppError("cannot read standard input: frame " + std::to_string(index) +
                           " has passed (a stream is read once, in order)");
        return window_[(std::size_t)(index - start_)];
    }

    FrameMeta metadata(int index) const override
    {
        FrameMeta m;
        if (!info_.timecode.empty()) m.timecode = timecode_plus(info_.timecode, index, info_.rate);
        return m;
    }

    void release_before(int index) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        floor_ = std::max(floor_, index);
        drop_released();
    }

    void keep(int index) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keptIndex_ = index;
    }

private:
    int decoded() const { return decodedCount_; }

    // Frames below the floor go as soon as they are decoded; the kept one
    // moves aside.
    void drop_released() const
    {
        while (start_ < floor_ && !window_.empty()) {
            if (start_ == keptIndex_) kept_ = std::make_unique<Image>(std::move(window_.front()));
            window_.pop_front();
            ++start_;
        }
    }

    // Decodes on until frame index is held or the stream ends (the frame
    // count is then known).
    void fill_to(int index) const
    {
        if (index < decoded() || ended_) return;
        const int oldest = std::max(start_, floor_);
        if (index - oldest >= kMaxHeld)
            throw AppError("cannot read standard input: frame " + std::to_string(index) + " is more than " +
                           std::to_string(kMaxHeld) + " frames ahead of frame " + std::to_string(oldest) +
                           ", and a stream is read once, in order");
        auto damaged = [this](const std::string& what) { corrupt(what); };
        while (index >= decoded()) {
            if (!dec_->next(damaged)) {
                ended_ = true;
                info_.frameCount = decoded();
                return;
            }
            const AVFrame* f = dec_->frame();
            if ((f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags)
                corrupt("frame " + std::to_string(decoded()) + " decodes with errors");
            window_.push_back(dec_->convert(f));
            ++decodedCount_;
            drop_released();
        }
    }

    void corrupt(const std::string& what) const
    {
        const std::string detail = what + take_av_messages();
        if (!options_.acceptCorrupt)
            throw AppError("cannot read standard input: " + detail + " (--accept-corrupt renders it as read)");
        if (!warned_) warn_line(std::string(kStdin) + ": " + detail + " (rendered as read)");
        warned_ = true;
    }

    ReadOptions options_;
    // Reading ahead changes what is held, not what the source is: the
    // members below change under const calls, guarded by the mutex.
    mutable ClipInfo info_;
    mutable std::unique_ptr<VideoDecoder> dec_;
    mutable std::deque<Image> window_; // frames start_ onwards
    mutable int start_ = 0;            // the index of window_.front()
    mutable int decodedCount_ = 0;     // frames decoded so far
    int floor_ = 0;                    // frames before it are released
    mutable bool ended_ = false;
    mutable bool warned_ = false;
    mutable std::unique_ptr<AppError> failure_;
    mutable std::mutex mutex_;
    int keptIndex_ = -1;
    mutable std::unique_ptr<Image> kept_;
};

// Standard output: written as a stream, every write checked. A reader that
// goes away is a write error (EPIPE), not a signal that ends velnor
// silently.
class StdoutTarget : public ByteTarget {
public:
    StdoutTarget() { signal(SIGPIPE, SIG_IGN); }
    void write(const void* data, std::size_t size) override
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw AppError(std::string("cannot write to standard output: ") + std::strerror(errno));
            p += n;
            size -= (std::size_t)n;
        }
    }
    std::int64_t seek(std::int64_t, int) override
    {
        errno = ESPIPE;
        return -1;
    }
    std::int64_t size() const override { return -1; }
    bool seekable() const override { return false; }
    void commit() override {}
};

} // namespace

std::unique_ptr<FrameSource> open_stream_source(const ReadOptions& options)
{
    return std::make_unique<StreamSource>(options);
}

std::unique_ptr<FrameSink> open_stream_sink(const SinkSpec& spec)
{
    if (isatty(STDOUT_FILENO))
        throw usage_error("standard output is a terminal: pipe velnor's stream into a program "
                          "(velnor denoise IN -o - | ffmpeg -f nut -i - OUT) or give an output name");
    // The container asked for; else a y4m input's; else NUT, which holds
    // any pixel format.
    std::string container = spec.encode.format == "y4m" ? "yuv4mpegpipe" : spec.encode.format;
    if (container.empty())
        container =
            spec.source.kind == "stream" && spec.source.movie.container == "yuv4mpegpipe" ? "yuv4mpegpipe" : "nut";
    return open_video_sink(kStdout, container, spec, [] { return std::make_unique<StdoutTarget>(); });
}

} // namespace velnor
