// Movies through FFmpeg's libraries: decoding at the source's full bit depth
// (frames deeper than 8 bits arrive as 16-bit RGBA) and encoding with a
// default codec per container. Every FFmpeg object is owned by a smart
// pointer, so a reader or writer that fails to start frees what it made.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "app/app_error.h"
#include "app/media.h"
#include "app/files.h"

namespace velnor {

namespace {

struct FormatInputFree {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FormatOutputFree {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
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
struct IoFree {
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using InputPtr = std::unique_ptr<AVFormatContext, FormatInputFree>;
using OutputPtr = std::unique_ptr<AVFormatContext, FormatOutputFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using ScalePtr = std::unique_ptr<SwsContext, ScaleFree>;
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;

template <class T>
T* checked_alloc(T* p)
{
    if (!p) throw std::bad_alloc();
    return p;
}

// A cached scaler: sws_getCachedContext frees the old one when it makes a
// new one.
SwsContext* cached_scaler(ScalePtr& s, int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int flags)
{
    SwsContext* c = sws_getCachedContext(s.release(), sw, sh, sf, dw, dh, df, flags, nullptr, nullptr, nullptr);
    s.reset(c);
    return c;
}

std::string av_error_text(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// The swscale matrix of a colour space; unspecified content follows the
// usual convention of BT.709 from 720 lines up and BT.601 below.
int sws_matrix(AVColorSpace cs, int height)
{
    switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    default: return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

bool is_rgb(AVPixelFormat f)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

bool has_alpha(AVPixelFormat f)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

int component_depth(AVPixelFormat f)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d ? d->comp[0].depth : 8;
}

constexpr int kScaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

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
        const AVStream* st = fmt_->streams[stream_];
        AVRational fps = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (fps.num <= 0 || fps.den <= 0) fps = {25, 1};
        info_.rate = {fps.num, fps.den};
        info_.width = dec_->width;
        info_.height = dec_->height;
        if (info_.width < 1 || info_.height < 1) throw AppError("cannot read " + path + ": no picture size");
        const std::uint64_t pixels = (std::uint64_t)info_.width * (std::uint64_t)info_.height;
        if (pixels > options.maxPixels)
            throw AppError("cannot read " + path + ": its frames are " + std::to_string(info_.width) + "x" +
                           std::to_string(info_.height) + " pixels, more than the limit of " +
                           std::to_string(options.maxPixels / 1000000) + " megapixels (--max-megapixels raises it)");
        const AVPixelFormat pf = dec_->pix_fmt;
        deep_ = component_depth(pf) > 8;
        alpha_ = has_alpha(pf);
        info_.channels = alpha_ ? 4 : 3;
        info_.fileType = deep_ ? SampleType::U16 : SampleType::U8;
        info_.kind = "movie";
        index_frames();
        if (info_.frameCount <= 0) throw AppError("cannot read " + path + ": the movie has no video frames");
    }

    const ClipInfo& info() const override { return info_; }

    Image read(int index) override
    {
        if (index < 0 || index >= info_.frameCount) throw AppError(path_ + " has no frame " + std::to_string(index));
        // Reading on from where decoding stands is cheapest; anything behind
        // it or far ahead seeks to the key frame before it.
        if (index < next_ || index > next_ + 48) seek(index);
        while (decode_next()) {
            const std::int64_t idx = index_of(frame_.get());
            if (idx < 0) continue;
            next_ = (int)idx + 1;
            if (idx < index) continue;
            if (idx > index) corrupt("frame " + std::to_string(index) + " is missing from the stream");
            if ((frame_->flags & AV_FRAME_FLAG_CORRUPT) || frame_->decode_error_flags)
                corrupt("frame " + std::to_string(index) + " decodes with errors");
            return convert(frame_.get());
        }
        throw AppError("cannot read " + path_ + ": frame " + std::to_string(index) + " could not be decoded");
    }

private:
    void open()
    {
        AVFormatContext* raw = nullptr;
        int err = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr);
        if (err < 0) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
        fmt_.reset(raw);
        err = avformat_find_stream_info(fmt_.get(), nullptr);
        if (err < 0) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec) throw AppError("cannot read " + path_ + ": no video stream FFmpeg can decode");
        dec_.reset(checked_alloc(avcodec_alloc_context3(codec)));
        err = avcodec_parameters_to_context(dec_.get(), fmt_->streams[stream_]->codecpar);
        if (err < 0) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
        dec_->thread_count = 0;
        err = avcodec_open2(dec_.get(), codec, nullptr);
        if (err < 0) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
        if (!frame_) frame_.reset(checked_alloc(av_frame_alloc()));
        if (!pkt_) pkt_.reset(checked_alloc(av_packet_alloc()));
        next_ = 0;
        counter_ = 0;
        drained_ = false;
    }

    void reopen()
    {
        dec_.reset();
        fmt_.reset();
        open();
    }

    void index_frames()
    {
        bool stamped = true;
        int count = 0;
        times_.clear();
        for (;;) {
            const int err = av_read_frame(fmt_.get(), pkt_.get());
            if (err == AVERROR_EOF) break;
            if (err < 0) {
                corrupt(av_error_text(err));
                break;
            }
            if (pkt_->stream_index == stream_ && !(pkt_->flags & AV_PKT_FLAG_DISCARD)) {
                ++count;
                const std::int64_t t = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
                if (t == AV_NOPTS_VALUE) stamped = false;
                times_.push_back(t);
            }
            av_packet_unref(pkt_.get());
        }
        std::sort(times_.begin(), times_.end());
        const bool distinct = std::adjacent_find(times_.begin(), times_.end()) == times_.end();
        if (!stamped || !distinct) times_.clear();
        info_.frameCount = count;
        reopen();
    }

    // A reader's report of damaged data is an error unless the user accepts
    // it; then the frame is used as decoded.
    void corrupt(const std::string& what)
    {
        if (!options_.acceptCorrupt)
            throw AppError("cannot read " + path_ + ": " + what + " (--accept-corrupt renders it as read)");
        if (!warned_) std::fprintf(stderr, "velnor: warning: %s: %s (rendered as read)\n", path_.c_str(), what.c_str());
        warned_ = true;
    }

    void seek(int index)
    {
        if (times_.empty() ||
            av_seek_frame(fmt_.get(), stream_, times_[(std::size_t)index], AVSEEK_FLAG_BACKWARD) < 0) {
            // Streams that cannot seek are read again from the start.
            reopen();
            return;
        }
        avcodec_flush_buffers(dec_.get());
        drained_ = false;
        next_ = -1;
    }

    bool decode_next()
    {
        for (;;) {
            int err = avcodec_receive_frame(dec_.get(), frame_.get());
            if (err == 0) return true;
            if (err == AVERROR_EOF) return false;
            if (err != AVERROR(EAGAIN)) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
            if (drained_) return false;
            err = av_read_frame(fmt_.get(), pkt_.get());
            if (err < 0) {
                if (err != AVERROR_EOF) corrupt(av_error_text(err));
                avcodec_send_packet(dec_.get(), nullptr);
                drained_ = true;
                continue;
            }
            if (pkt_->stream_index == stream_) {
                if (pkt_->flags & AV_PKT_FLAG_CORRUPT) corrupt("a packet of the stream is marked corrupt");
                err = avcodec_send_packet(dec_.get(), pkt_.get());
                if (err == AVERROR_INVALIDDATA) {
                    corrupt("the decoder found invalid data");
                } else if (err < 0 && err != AVERROR(EAGAIN)) {
                    av_packet_unref(pkt_.get());
                    throw AppError("cannot read " + path_ + ": " + av_error_text(err));
                }
            }
            av_packet_unref(pkt_.get());
        }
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

    Image convert(const AVFrame* f)
    {
        const AVPixelFormat src = (AVPixelFormat)f->format;
        const AVPixelFormat dst = deep_ ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
        SwsContext* sws =
            cached_scaler(sws_, f->width, f->height, src, info_.width, info_.height, dst, kScaleFlags);
        if (!sws) throw AppError("cannot read " + path_ + ": no conversion from its pixel format");
        if (!is_rgb(src)) {
            const int m = sws_matrix(f->colorspace, f->height);
            const bool full = f->color_range == AVCOL_RANGE_JPEG || src == AV_PIX_FMT_YUVJ420P ||
                              src == AV_PIX_FMT_YUVJ422P || src == AV_PIX_FMT_YUVJ444P;
            sws_setColorspaceDetails(sws, sws_getCoefficients(m), full ? 1 : 0, sws_getCoefficients(m), 1, 0, 1 << 16,
                                     1 << 16);
        }
        Image img;
        img.allocate(info_.width, info_.height, deep_ ? SampleType::U16 : SampleType::U8);
        std::uint8_t* planes[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
        int strides[4] = {(int)img.row_bytes(), 0, 0, 0};
        sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
        if (!alpha_) {
            // Opaque, whatever the conversion left in the alpha samples.
            const std::size_t n = (std::size_t)img.width * img.height;
            if (deep_) {
                auto* p = reinterpret_cast<std::uint16_t*>(img.pixels.data());
                for (std::size_t i = 0; i < n; ++i) p[4 * i + 3] = 65535;
            } else {
                for (std::size_t i = 0; i < n; ++i) img.pixels[4 * i + 3] = 255;
            }
        }
        return img;
    }

    std::string path_;
    ReadOptions options_;
    ClipInfo info_;
    InputPtr fmt_;
    CodecPtr dec_;
    FramePtr frame_;
    PacketPtr pkt_;
    ScalePtr sws_;
    int stream_ = -1;
    std::vector<std::int64_t> times_; // sorted presentation times, one per frame
    int next_ = 0;             // index of the frame decoding yields next; -1 after a seek
    std::int64_t counter_ = 0; // frames decoded since the start, for streams without time stamps
    bool drained_ = false;
    bool deep_ = false;
    bool alpha_ = false;
    bool warned_ = false;
};

std::string lower_ext(const std::string& path)
{
    std::string e = std::filesystem::path(path).extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return e;
}

// The default encoder of a container: ProRes 4444 in QuickTime, lossless
// FFV1 in Matroska, NUT and AVI, H.264 in MP4, VP9 in WebM, MPEG-2 in MPEG
// program and transport streams.
std::string default_codec(const std::string& path)
{
    const std::string e = lower_ext(path);
    auto available = [](const char* name) { return avcodec_find_encoder_by_name(name) != nullptr; };
    if (e == ".mov") return "prores_ks";
    if (e == ".mkv" || e == ".nut" || e == ".avi") return "ffv1";
    if (e == ".mp4" || e == ".m4v") return available("libx264") ? "libx264" : "mpeg4";
    if (e == ".webm") return "libvpx-vp9";
    if (e == ".mpg" || e == ".mpeg" || e == ".ts") return "mpeg2video";
    return std::string();
}

bool supports(const AVCodec* codec, AVPixelFormat f)
{
    if (!codec->pix_fmts) return false;
    for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == f) return true;
    return false;
}

// The encoder's pixel format: the first of a preference list it supports,
// else the one FFmpeg finds closest to the frames.
AVPixelFormat choose_format(const AVCodec* codec, bool deep, bool alpha, int width, int height)
{
    std::vector<AVPixelFormat> prefs;
    const std::string name = codec->name;
    if (name == "prores_ks") {
        prefs = {alpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE};
    } else if (name == "ffv1") {
        if (deep)
            prefs = {alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE};
        else
            prefs = {alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0};
    } else if (name == "libx264" || name == "mpeg4" || name == "mpeg2video" || name == "libvpx-vp9") {
        if (width % 2 == 0 && height % 2 == 0) prefs = {AV_PIX_FMT_YUV420P};
        prefs.push_back(AV_PIX_FMT_YUV444P);
    }
    for (AVPixelFormat f : prefs)
        if (supports(codec, f)) return f;
    const AVPixelFormat source = deep ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
    if (!codec->pix_fmts) return source;
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, source, alpha ? 1 : 0, nullptr);
}

// Encodes into the checked output file through FFmpeg's custom I/O: every
// write and seek goes to the temporary file, and the first failure is kept
// to be reported with the final name.
class MovieSink : public FrameSink {
public:
    MovieSink(const std::string& path, const SinkSpec& spec) : spec_(spec), path_(path)
    {
        const std::string codecName = spec.codec.empty() ? default_codec(path) : spec.codec;
        if (codecName.empty())
            throw usage_error("no default codec for " + lower_ext(path) + " files; choose one with --codec");
        const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
        if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
            throw usage_error("--codec " + codecName + ": FFmpeg has no video encoder of that name");
        AVFormatContext* raw = nullptr;
        int err = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
        if (err < 0 || !raw) throw usage_error("cannot write " + path + ": no container for this file name");
        oc_.reset(raw);
        const std::string container = oc_->oformat->name;
        if (avformat_query_codec(oc_->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0)
            throw usage_error("cannot write " + path + ": the " + container + " container cannot hold " +
                              codec->name + " video; choose another --codec or container");
        AVStream* st = avformat_new_stream(oc_.get(), nullptr);
        if (!st) throw std::bad_alloc();
        enc_.reset(checked_alloc(avcodec_alloc_context3(codec)));

        const bool deep = spec.fileType != SampleType::U8;
        const bool alpha = spec.channels == 2 || spec.channels == 4;
        encFormat_ = choose_format(codec, deep, alpha, spec.width, spec.height);
        enc_->width = spec.width;
        enc_->height = spec.height;
        enc_->pix_fmt = encFormat_;
        enc_->time_base = AVRational{spec.rate.den, spec.rate.num};
        enc_->framerate = AVRational{spec.rate.num, spec.rate.den};
        enc_->thread_count = 0;
        enc_->sample_aspect_ratio = AVRational{1, 1};
        if (!is_rgb(encFormat_)) {
            matrix_ = spec.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
            enc_->colorspace = matrix_ == SWS_CS_ITU709 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
            enc_->color_range = AVCOL_RANGE_MPEG;
        }
        const std::string name = codec->name;
        if (name == "prores_ks") {
            av_opt_set(enc_->priv_data, "profile", "4444", 0);
            av_opt_set(enc_->priv_data, "vendor", "apl0", 0);
        } else if (name == "ffv1") {
            enc_->level = 3;
            av_opt_set(enc_->priv_data, "slicecrc", "1", 0);
        } else if (name == "libx264") {
            av_opt_set(enc_->priv_data, "crf", "16", 0);
            av_opt_set(enc_->priv_data, "preset", "medium", 0);
        } else if (name == "mpeg4" || name == "mpeg2video") {
            enc_->flags |= AV_CODEC_FLAG_QSCALE;
            enc_->global_quality = FF_QP2LAMBDA * 2;
        } else if (name == "libvpx-vp9") {
            av_opt_set(enc_->priv_data, "crf", "20", 0);
            enc_->bit_rate = 0;
        }
        if (oc_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        err = avcodec_open2(enc_.get(), codec, nullptr);
        if (err < 0)
            throw usage_error("cannot write " + path + ": the " + name + " encoder refused " +
                              std::to_string(spec.width) + "x" + std::to_string(spec.height) + " " +
                              av_get_pix_fmt_name(encFormat_) + " (" + av_error_text(err) + ")");
        err = avcodec_parameters_from_context(st->codecpar, enc_.get());
        if (err < 0) throw AppError("cannot write " + path + ": " + av_error_text(err));
        st->time_base = enc_->time_base;
        st->avg_frame_rate = enc_->framerate;
        stream_ = st->index;

        file_ = std::make_unique<OutputFile>(path, spec.overwrite);
        constexpr int kBuffer = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
        if (!buffer) throw std::bad_alloc();
        io_.reset(avio_alloc_context(buffer, kBuffer, 1, this, nullptr, &MovieSink::write_packet, &MovieSink::seek_to));
        if (!io_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        oc_->pb = io_.get();
        err = avformat_write_header(oc_.get(), nullptr);
        if (err < 0) {
            if (!ioError_.empty()) throw AppError(ioError_);
            throw usage_error("cannot write " + path + ": the " + container + " container refused the " + name +
                              " stream (" + av_error_text(err) + ")");
        }
        frame_.reset(checked_alloc(av_frame_alloc()));
        pkt_.reset(checked_alloc(av_packet_alloc()));
        frame_->format = encFormat_;
        frame_->width = spec.width;
        frame_->height = spec.height;
        if (av_frame_get_buffer(frame_.get(), 0) < 0) throw std::bad_alloc();
        describe_ = path + " (" + name + ", " + av_get_pix_fmt_name(encFormat_) + ")";
    }

    void write(int, const Image& image) override
    {
        const AVPixelFormat src = image.type == SampleType::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
        SwsContext* sws = cached_scaler(sws_, image.width, image.height, src, spec_.width, spec_.height, encFormat_,
                                        kScaleFlags);
        if (!sws) throw AppError("cannot write " + path_ + ": no conversion to the encoder's format");
        if (matrix_ >= 0)
            sws_setColorspaceDetails(sws, sws_getCoefficients(matrix_), 1, sws_getCoefficients(matrix_), 0, 0, 1 << 16,
                                     1 << 16);
        if (av_frame_make_writable(frame_.get()) < 0) throw std::bad_alloc();
        const std::uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {(int)image.row_bytes(), 0, 0, 0};
        sws_scale(sws, planes, strides, 0, image.height, frame_->data, frame_->linesize);
        frame_->pts = pts_++;
        send(frame_.get());
    }

    void finish() override
    {
        send(nullptr);
        const int err = av_write_trailer(oc_.get());
        if (err < 0) fail(err);
        avio_flush(io_.get());
        if (io_->error < 0) fail(io_->error);
        file_->commit();
    }

    std::string describe() const override { return describe_; }

private:
    static int write_packet(void* opaque, std::uint8_t* data, int size)
    {
        auto* self = static_cast<MovieSink*>(opaque);
        try {
            self->file_->write(data, (std::size_t)size);
            return size;
        } catch (const AppError& e) {
            if (self->ioError_.empty()) self->ioError_ = e.what();
            return AVERROR(EIO);
        }
    }

    static std::int64_t seek_to(void* opaque, std::int64_t offset, int whence)
    {
        auto* self = static_cast<MovieSink*>(opaque);
        if (whence & AVSEEK_SIZE) return self->file_->size();
        const std::int64_t at = self->file_->seek(offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }

    [[noreturn]] void fail(int err)
    {
        if (!ioError_.empty()) throw AppError(ioError_);
        throw AppError("cannot write " + path_ + ": " + av_error_text(err));
    }

    void send(AVFrame* f)
    {
        int err = avcodec_send_frame(enc_.get(), f);
        if (err < 0) fail(err);
        for (;;) {
            err = avcodec_receive_packet(enc_.get(), pkt_.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
            if (err < 0) fail(err);
            av_packet_rescale_ts(pkt_.get(), enc_->time_base, oc_->streams[stream_]->time_base);
            pkt_->stream_index = stream_;
            err = av_interleaved_write_frame(oc_.get(), pkt_.get());
            if (err < 0 && ioError_.empty())
                throw AppError("cannot write " + path_ + ": the " + oc_->oformat->name + " container refused the " +
                               enc_->codec->name + " stream (" + av_error_text(err) + ")");
            if (err < 0) fail(err);
        }
    }

    SinkSpec spec_;
    std::string path_;
    // Destroyed in reverse order: the container before the I/O context it
    // writes through, the output file (and its temporary name) last.
    std::unique_ptr<OutputFile> file_;
    IoPtr io_;
    OutputPtr oc_;
    CodecPtr enc_;
    FramePtr frame_;
    PacketPtr pkt_;
    ScalePtr sws_;
    std::string ioError_;
    AVPixelFormat encFormat_ = AV_PIX_FMT_NONE;
    int stream_ = 0;
    int matrix_ = -1;
    std::int64_t pts_ = 0;
    std::string describe_;
};

} // namespace

std::unique_ptr<FrameSource> open_movie_source(const std::string& path, const ReadOptions& options)
{
    av_log_set_level(AV_LOG_QUIET);
    return std::make_unique<MovieSource>(path, options);
}

std::unique_ptr<FrameSink> open_movie_sink(const std::string& path, const SinkSpec& spec)
{
    av_log_set_level(AV_LOG_QUIET);
    return std::make_unique<MovieSink>(path, spec);
}

} // namespace velnor
