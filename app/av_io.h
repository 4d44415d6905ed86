// What movie files and streams on standard input and output share: FFmpeg
// objects owned by smart pointers, the log of FFmpeg's libraries, a video
// decoder that yields RGBA frames at the stream's full depth, and a video
// encoder that writes a container through a byte target of the caller's.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/media.h"

namespace velnor {

struct FormatInputFree {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using InputPtr = std::unique_ptr<AVFormatContext, FormatInputFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using ScalePtr = std::unique_ptr<SwsContext, ScaleFree>;

std::string av_error_text(int err);

// FFmpeg's libraries never print: from the first call on, their messages
// (warnings and errors) are gathered, and the last few are handed to the
// next error or warning line that velnor prints about a movie.
void gather_av_messages();
// The gathered messages as " (codec: message; ...)", or empty; taking them
// empties the store.
std::string take_av_messages();

// A video stream being decoded, frame by frame, into RGBA of 8 bits (8-bit
// streams) or 16 bits (deeper ones) in the stream's own colour matrix and
// range.
class VideoDecoder {
public:
    // url: a "file:" or "pipe:" URL; name: how messages call it. Opening
    // reads the stream's header only.
    VideoDecoder(const std::string& url, const std::string& name, const char* protocols);

    // The clip as the stream describes it (frameCount is left alone).
    void describe(ClipInfo& info, const ReadOptions& options) const;

    // The next decoded frame, or false at the end of the stream. A damaged
    // packet or frame is passed to corrupt(what), which throws or warns.
    bool next(const std::function<void(const std::string&)>& corrupt);
    const AVFrame* frame() const { return frame_.get(); }

    Image convert(const AVFrame* f);

    AVFormatContext* format() const { return fmt_.get(); }
    AVCodecContext* codec() const { return dec_.get(); }
    int stream() const { return stream_; }
    AVPacket* packet() const { return pkt_.get(); }
    // Decoding starts again after a seek.
    void flush();

private:
    std::string name_;
    InputPtr fmt_;
    CodecPtr dec_;
    FramePtr frame_;
    PacketPtr pkt_;
    ScalePtr sws_;
    int stream_ = -1;
    bool drained_ = false;
    bool deep_ = false;
    bool alpha_ = false;
};

// Where an encoded container goes.
class ByteTarget {
public:
    virtual ~ByteTarget() = default;
    // Throws AppError.
    virtual void write(const void* data, std::size_t size) = 0;
    // Like lseek; -1 with errno set when it fails or cannot seek.
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
    virtual std::int64_t size() const = 0;
    virtual bool seekable() const = 0;
    // Makes the output complete (a file appears under its final name).
    virtual void commit() = 0;
};

// A movie or stream written by FFmpeg: container (an FFmpeg muxer name, or
// empty to choose by the name's extension) and codec follow the input and
// the options of spec. name is how messages call the output; the target is
// made once the encoder has accepted its settings.
std::unique_ptr<FrameSink> open_video_sink(const std::string& name, const std::string& container, const SinkSpec& spec,
                                           const std::function<std::unique_ptr<ByteTarget>()>& target);

} // namespace velnor
