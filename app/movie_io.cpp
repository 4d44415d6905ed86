// Movies through FFmpeg's libraries: decoding at the source's full bit depth
// (frames deeper than 8 bits arrive as 16-bit RGBA) and encoding with a
// default codec per container.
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
#include <filesystem>

#include "app/app_error.h"
#include "app/media.h"
#include "app/temp_files.h"

namespace velnor {

namespace {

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

class MovieSource : public FrameSource {
public:
    explicit MovieSource(const std::string& path) : path_(path)
    {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) throw AppError("cannot read " + path + ": no such file");
        open();
        AVStream* st = fmt_->streams[stream_];
        AVRational fps = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (fps.num <= 0 || fps.den <= 0) fps = {25, 1};
        rate_ = fps;
        info_.rate = {fps.num, fps.den};
        info_.width = dec_->width;
        info_.height = dec_->height;
        const AVPixelFormat pf = dec_->pix_fmt;
        deep_ = component_depth(pf) > 8;
        alpha_ = has_alpha(pf);
        info_.channels = alpha_ ? 4 : 3;
        info_.fileType = deep_ ? SampleType::U16 : SampleType::U8;
        info_.kind = "movie";
        info_.frameCount = (int)st->nb_frames;
        if (info_.frameCount <= 0) {
            // Containers without a frame count (Matroska among them): count
            // the stream's packets, then start again from the top.
            info_.frameCount = count_packets();
            close();
            open();
        }
        if (info_.frameCount <= 0) throw AppError("cannot read " + path + ": the movie has no video frames");
        if (info_.width < 1 || info_.height < 1) throw AppError("cannot read " + path + ": no picture size");
    }
    ~MovieSource() override { close(); }

    const ClipInfo& info() const override { return info_; }

    Image read(int index) override
    {
        if (index < 0 || index >= info_.frameCount) throw AppError(path_ + " has no frame " + std::to_string(index));
        // Reading on from where decoding stands is cheapest; anything behind
        // it or far ahead seeks to the key frame before it.
        if (index < next_ || index > next_ + 48) seek(index);
        while (decode_next()) {
            const std::int64_t idx = index_of(frame_);
            next_ = (int)idx + 1;
            if (idx < index) continue;
            return convert(frame_);
        }
        throw AppError("cannot read " + path_ + ": frame " + std::to_string(index) + " could not be decoded");
    }

private:
    void open()
    {
        int err = avformat_open_input(&fmt_, path_.c_str(), nullptr, nullptr);
        if (err < 0) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
        err = avformat_find_stream_info(fmt_, nullptr);
        if (err < 0) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec) throw AppError("cannot read " + path_ + ": no video stream FFmpeg can decode");
        dec_ = avcodec_alloc_context3(codec);
        if (!dec_) throw std::bad_alloc();
        avcodec_parameters_to_context(dec_, fmt_->streams[stream_]->codecpar);
        dec_->thread_count = 0;
        err = avcodec_open2(dec_, codec, nullptr);
        if (err < 0) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!frame_ || !pkt_) throw std::bad_alloc();
        const AVStream* st = fmt_->streams[stream_];
        start_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        next_ = 0;
        counter_ = 0;
        drained_ = false;
    }

    void close()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&dec_);
        avformat_close_input(&fmt_);
        sws_freeContext(sws_);
        sws_ = nullptr;
    }

    int count_packets()
    {
        int n = 0;
        while (av_read_frame(fmt_, pkt_) >= 0) {
            if (pkt_->stream_index == stream_) ++n;
            av_packet_unref(pkt_);
        }
        return n;
    }

    void seek(int index)
    {
        const AVStream* st = fmt_->streams[stream_];
        const std::int64_t target = start_ + av_rescale_q(index, AVRational{rate_.den, rate_.num}, st->time_base);
        if (av_seek_frame(fmt_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0) {
            // Streams that cannot seek are read again from the start.
            close();
            open();
            return;
        }
        avcodec_flush_buffers(dec_);
        drained_ = false;
        next_ = -1;
        counter_ = -1;
    }

    bool decode_next()
    {
        for (;;) {
            int err = avcodec_receive_frame(dec_, frame_);
            if (err == 0) return true;
            if (err == AVERROR_EOF) return false;
            if (err != AVERROR(EAGAIN)) throw AppError("cannot read " + path_ + ": " + av_error_text(err));
            if (drained_) return false;
            err = av_read_frame(fmt_, pkt_);
            if (err < 0) {
                avcodec_send_packet(dec_, nullptr);
                drained_ = true;
                continue;
            }
            if (pkt_->stream_index == stream_) {
                err = avcodec_send_packet(dec_, pkt_);
                if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_INVALIDDATA) {
                    av_packet_unref(pkt_);
                    throw AppError("cannot read " + path_ + ": " + av_error_text(err));
                }
            }
            av_packet_unref(pkt_);
        }
    }

    // The frame's index from its time stamp; streams without time stamps
    // count frames.
    std::int64_t index_of(const AVFrame* f)
    {
        const std::int64_t ts = f->best_effort_timestamp;
        std::int64_t idx;
        if (ts != AV_NOPTS_VALUE) {
            idx = av_rescale_q_rnd(ts - start_, fmt_->streams[stream_]->time_base, AVRational{rate_.den, rate_.num},
                                   AV_ROUND_NEAR_INF);
        } else {
            idx = counter_ < 0 ? next_ : counter_;
        }
        counter_ = idx + 1;
        return idx;
    }

    Image convert(const AVFrame* f)
    {
        const AVPixelFormat src = (AVPixelFormat)f->format;
        const AVPixelFormat dst = deep_ ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
        sws_ = sws_getCachedContext(sws_, f->width, f->height, src, info_.width, info_.height, dst, kScaleFlags,
                                    nullptr, nullptr, nullptr);
        if (!sws_) throw AppError("cannot read " + path_ + ": no conversion from its pixel format");
        if (!is_rgb(src)) {
            const int m = sws_matrix(f->colorspace, f->height);
            const bool full = f->color_range == AVCOL_RANGE_JPEG || src == AV_PIX_FMT_YUVJ420P ||
                              src == AV_PIX_FMT_YUVJ422P || src == AV_PIX_FMT_YUVJ444P;
            sws_setColorspaceDetails(sws_, sws_getCoefficients(m), full ? 1 : 0, sws_getCoefficients(m), 1, 0, 1 << 16,
                                     1 << 16);
        }
        Image img;
        img.allocate(info_.width, info_.height, deep_ ? SampleType::U16 : SampleType::U8);
        std::uint8_t* planes[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
        int strides[4] = {(int)img.row_bytes(), 0, 0, 0};
        sws_scale(sws_, f->data, f->linesize, 0, f->height, planes, strides);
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
    ClipInfo info_;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    SwsContext* sws_ = nullptr;
    int stream_ = -1;
    AVRational rate_ = {25, 1};
    std::int64_t start_ = 0;
    int next_ = 0;             // index of the frame decoding yields next; -1 after a seek
    std::int64_t counter_ = 0; // frame count for streams without time stamps
    bool drained_ = false;
    bool deep_ = false;
    bool alpha_ = false;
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

class MovieSink : public FrameSink {
public:
    MovieSink(const std::string& path, const SinkSpec& spec) : spec_(spec), temp_(path)
    {
        const std::string codecName = spec.codec.empty() ? default_codec(path) : spec.codec;
        if (codecName.empty())
            throw usage_error("no default codec for " + lower_ext(path) + " files; choose one with --codec");
        const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
        if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
            throw usage_error("--codec " + codecName + ": FFmpeg has no video encoder of that name");
        const std::string& tmp = temp_.path();
        int err = avformat_alloc_output_context2(&oc_, nullptr, nullptr, tmp.c_str());
        if (err < 0 || !oc_) throw AppError("cannot write " + path + ": no container for this file name");
        st_ = avformat_new_stream(oc_, nullptr);
        enc_ = avcodec_alloc_context3(codec);
        if (!st_ || !enc_) throw std::bad_alloc();

        deep_ = spec.fileType != SampleType::U8;
        alpha_ = spec.channels == 2 || spec.channels == 4;
        encFormat_ = choose_format(codec, deep_, alpha_, spec.width, spec.height);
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
        err = avcodec_open2(enc_, codec, nullptr);
        if (err < 0)
            throw AppError("cannot write " + path + ": the " + name + " encoder refused " + std::to_string(spec.width) +
                           "x" + std::to_string(spec.height) + " " + av_get_pix_fmt_name(encFormat_) + " (" +
                           av_error_text(err) + ")");
        avcodec_parameters_from_context(st_->codecpar, enc_);
        st_->time_base = enc_->time_base;
        st_->avg_frame_rate = enc_->framerate;
        err = avio_open(&oc_->pb, tmp.c_str(), AVIO_FLAG_WRITE);
        if (err < 0) throw AppError("cannot write " + path + ": " + av_error_text(err));
        err = avformat_write_header(oc_, nullptr);
        if (err < 0) throw AppError("cannot write " + path + ": " + av_error_text(err));
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!frame_ || !pkt_) throw std::bad_alloc();
        frame_->format = encFormat_;
        frame_->width = spec.width;
        frame_->height = spec.height;
        if (av_frame_get_buffer(frame_, 0) < 0) throw std::bad_alloc();
        describe_ = path + " (" + name + ", " + av_get_pix_fmt_name(encFormat_) + ")";
    }

    ~MovieSink() override
    {
        sws_freeContext(sws_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&enc_);
        if (oc_) {
            if (oc_->pb) avio_closep(&oc_->pb);
            avformat_free_context(oc_);
        }
    }

    void write(int, const Image& image) override
    {
        const AVPixelFormat src = image.type == SampleType::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
        sws_ = sws_getCachedContext(sws_, image.width, image.height, src, spec_.width, spec_.height, encFormat_,
                                    kScaleFlags, nullptr, nullptr, nullptr);
        if (!sws_) throw AppError("cannot write " + temp_.final_path() + ": no conversion to the encoder's format");
        if (matrix_ >= 0)
            sws_setColorspaceDetails(sws_, sws_getCoefficients(matrix_), 1, sws_getCoefficients(matrix_), 0, 0, 1 << 16,
                                     1 << 16);
        if (av_frame_make_writable(frame_) < 0) throw std::bad_alloc();
        const std::uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {(int)image.row_bytes(), 0, 0, 0};
        sws_scale(sws_, planes, strides, 0, image.height, frame_->data, frame_->linesize);
        frame_->pts = pts_++;
        send(frame_);
    }

    void finish() override
    {
        send(nullptr);
        int err = av_write_trailer(oc_);
        if (err < 0) fail(err);
        avio_closep(&oc_->pb);
        temp_.commit();
    }

    std::string describe() const override { return describe_; }

private:
    void fail(int err) { throw AppError("cannot write " + temp_.final_path() + ": " + av_error_text(err)); }

    void send(AVFrame* f)
    {
        int err = avcodec_send_frame(enc_, f);
        if (err < 0) fail(err);
        for (;;) {
            err = avcodec_receive_packet(enc_, pkt_);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
            if (err < 0) fail(err);
            av_packet_rescale_ts(pkt_, enc_->time_base, st_->time_base);
            pkt_->stream_index = st_->index;
            err = av_interleaved_write_frame(oc_, pkt_);
            if (err < 0) fail(err);
        }
    }

    SinkSpec spec_;
    TempFile temp_;
    AVFormatContext* oc_ = nullptr;
    AVStream* st_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVPixelFormat encFormat_ = AV_PIX_FMT_NONE;
    int matrix_ = -1;
    std::int64_t pts_ = 0;
    bool deep_ = false;
    bool alpha_ = false;
    std::string describe_;
};

} // namespace

std::unique_ptr<FrameSource> open_movie_source(const std::string& path)
{
    av_log_set_level(AV_LOG_QUIET);
    return std::make_unique<MovieSource>(path);
}

std::unique_ptr<FrameSink> open_movie_sink(const std::string& path, const SinkSpec& spec)
{
    av_log_set_level(AV_LOG_QUIET);
    return std::make_unique<MovieSink>(path, spec);
}

} // namespace velnor
