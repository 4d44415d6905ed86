// Movie files through FFmpeg's libraries: frames decoded at the source's
// full bit depth and found by their time stamps; outputs written through
// the checked output file, keeping the input's codec, format and tags where
// the container allows (app/av_io.cpp).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "app/app_error.h"
#include "app/av_io.h"
#include "app/files.h"
#include "app/media.h"
#include "app/metadata.h"

namespace velnor {

namespace {

// Frames are indexed by their presentation time stamps: one pass over the
// stream's packets at opening lists them, so a movie of variable frame rate
// gives every frame once, in order, and the frame count is exact. A stream
// without time stamps counts its frames from the start instead.
class MovieSource : public FrameSource {
public:
    MovieSource(const std::string& path, const ReadOptions& options) : path_(path), options_(options)
    {
        require_regular_file(path);
        open();
        dec_->describe(info_, options);
        info_.kind = "movie";
        index_frames();
        if (info_.frameCount <= 0) throw AppError("cannot read " + path + ": the movie has no video frames");
    }

    const ClipInfo& info() const override { return info_; }

    FrameMeta metadata(int index) const override
    {
        FrameMeta m;
        if (!info_.timecode.empty()) m.timecode = timecode_plus(info_.timecode, index, info_.rate);
        return m;
    }

    Image read(int index) override
    {
        if (index < 0 || index >= info_.frameCount) throw AppError(path_ + " has no frame " + std::to_string(index));
        take_av_messages(); // what the libraries said before is not about this frame
        // Reading on from where decoding stands is cheapest; anything behind
        // it or far ahead seeks to the key frame before it.
        if (index < next_ || index > next_ + 48) seek(index);
        auto damaged = [this](const std::string& what) { corrupt(what); };
        while (dec_->next(damaged)) {
            const AVFrame* f = dec_->frame();
            const std::int64_t idx = index_of(f);
            if (idx < 0) continue;
            next_ = (int)idx + 1;
            if (idx < index) continue;
            if (idx > index) corrupt("frame " + std::to_string(index) + " is missing from the stream");
            if ((f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags)
                corrupt("frame " + std::to_string(index) + " decodes with errors");
            return dec_->convert(f);
        }
        throw AppError("cannot read " + path_ + ": frame " + std::to_string(index) + " could not be decoded" +
                       take_av_messages());
    }

private:
    void open()
    {
        dec_.reset();
        dec_ = std::make_unique<VideoDecoder>("file:" + path_, path_, "file");
        next_ = 0;
        counter_ = 0;
    }

    void index_frames()
    {
        bool stamped = true;
        int count = 0;
        times_.clear();
        AVPacket* pkt = dec_->packet();
        for (;;) {
            const int err = av_read_frame(dec_->format(), pkt);
            if (err == AVERROR_EOF) break;
            if (err < 0) {
                corrupt(av_error_text(err));
                break;
            }
            if (pkt->stream_index == dec_->stream() && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
                ++count;
                const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                if (t == AV_NOPTS_VALUE) stamped = false;
                times_.push_back(t);
            }
            av_packet_unref(pkt);
        }
        std::sort(times_.begin(), times_.end());
        const bool distinct = std::adjacent_find(times_.begin(), times_.end()) == times_.end();
        if (!stamped || !distinct) times_.clear();
        info_.frameCount = count;
        open();
    }

    // A reader's report of damaged data is an error unless the user accepts
    // it; then the frame is used as decoded. The libraries' own messages
    // about it close the line.
    void corrupt(const std::string& what)
    {
        const std::string detail = what + take_av_messages();
        if (!options_.acceptCorrupt)
            throw AppError("cannot read " + path_ + ": " + detail + " (--accept-corrupt renders it as read)");
        if (!warned_) warn_line(path_ + ": " + detail + " (rendered as read)");
        warned_ = true;
    }

    void seek(int index)
    {
        if (times_.empty() ||
            av_seek_frame(dec_->format(), dec_->stream(), times_[(std::size_t)index], AVSEEK_FLAG_BACKWARD) < 0) {
            // Streams that cannot seek are read again from the start.
            open();
            return;
        }
        dec_->flush();
        next_ = -1;
    }

    // The frame's index: its place among the time stamps, or its count from
    // the start; -1 for a frame before the first.
    std::int64_t index_of(const AVFrame* f)
    {
        const std::int64_t ts = f->best_effort_timestamp;
        std::int64_t idx;
        if (!times_.empty() && ts != AV_NOPTS_VALUE) {
            idx = (std::int64_t)(std::upper_bound(times_.begin(), times_.end(), ts) - times_.begin()) - 1;
        } else {
            idx = next_ < 0 ? -1 : counter_;
            ++counter_;
        }
        return idx;
    }

    std::string path_;
    ReadOptions options_;
    ClipInfo info_;
    std::unique_ptr<VideoDecoder> dec_;
    std::vector<std::int64_t> times_; // sorted presentation times, one per frame
    int next_ = 0;             // index of the frame decoding yields next; -1 after a seek
    std::int64_t counter_ = 0; // frames decoded since the start, for streams without time stamps
    bool warned_ = false;
};

// The checked output file as the encoder's byte target.
class FileTarget : public ByteTarget {
public:
    FileTarget(const std::string& path, bool overwrite) : file_(path, overwrite) {}
    void write(const void* data, std::size_t size) override { file_.write(data, size); }
    std::int64_t seek(std::int64_t offset, int whence) override { return file_.seek(offset, whence); }
    std::int64_t size() const override { return file_.size(); }
    bool seekable() const override { return true; }
    void commit() override { file_.commit(); }

private:
    OutputFile file_;
};

} // namespace

std::unique_ptr<FrameSource> open_movie_source(const std::string& path, const ReadOptions& options)
{
    return std::make_unique<MovieSource>(path, options);
}

std::unique_ptr<FrameSink> open_movie_sink(const std::string& path, const SinkSpec& spec)
{
    const bool overwrite = spec.overwrite;
    return open_video_sink(path, std::string(), spec,
                           [path, overwrite] { return std::make_unique<FileTarget>(path, overwrite); });
}

} // namespace velnor
