/*
 * Reads movie files into RGBA pictures and writes pictures back out as movies through the FFmpeg
 * libraries. On the way in, a decoder opens the input, describes it, hands out one frame at a time
 * and converts that frame to interleaved RGBA. On the way out, a sink settles codec, pixel format,
 * colour and quality, opens the encoder, and then sends each converted picture through encoder and
 * container to a byte target; it must be finished to complete the output. Warnings the libraries
 * log are collected in a small shared list under a mutex and appended to the next error text.
 */
#include "app/av_io.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "app/app_error.h"
#include "app/metadata.h"

namespace velnor {

std::string av_error_text(int err)
{
    // av_strerror fills in a generic text for a code it does not know, so its result needs no
    // check.
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// --- The libraries' log ---------------------------------------------------------

namespace {

// Guards gMessages, which the libraries' threads fill while the thread that reports an error
// empties it.
std::mutex gMessagesMutex;
std::deque<std::string> gMessages;
// When a fourth distinct message arrives the oldest goes, so an error shows the latest ones,
// closest to its cause.
constexpr std::size_t kKeptMessages = 3;

// Called on any of the libraries' threads (frame-threaded decoders log from
// their workers). A message that repeats the last one is not kept again.
void keep_message(void* avcl, int level, const char* fmt, va_list args)
{
    // Lower levels are more severe. A callback of one's own receives messages of every level, so
    // the filter has to be here as well as in av_log_set_level.
    if (level > AV_LOG_WARNING) return;
    char line[512];
    // Starts at 1 on every call, so each message gets its "[name @ address]" prefix, which is
    // rewritten below.
    int prefix = 1;
    // Text beyond 511 characters is cut off; the line is terminated in either case.
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    // "[h264 @ 0x5581...] message" becomes "h264: message".
    if (text.size() > 1 && text[0] == '[') {
        // For "[h264 @ 0x55] bad data", at is 5 and close is 12: substr(1, 4) gives "h264" and
        // substr(14) gives "bad data". Dropping the address also lets the same message from two
        // decoder contexts compare equal.
        const std::size_t at = text.find(" @ "), close = text.find("] ");
        if (at != std::string::npos && close != std::string::npos && at < close)
            text = text.substr(1, at - 1) + ": " + text.substr(close + 2);
    }
    // A line break inside a message would split the single line an error is printed on. The cast
    // keeps UTF-8 bytes, negative in a signed char, from being taken for control characters.
    for (char& c : text)
        if ((unsigned char)c < 0x20) c = ' ';
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    // The search covers all kept messages, not just the last. A text that has since been pushed
    // out can be kept again.
    if (std::find(gMessages.begin(), gMessages.end(), text) != gMessages.end()) return;
    gMessages.push_back(text);
    if (gMessages.size() > kKeptMessages) gMessages.pop_front();
}

} // namespace

// Both the decoder and the sink call this before they use the libraries, so the callback is in
// place whichever comes first. The log settings belong to the whole process, and call_once makes
// repeated calls from several threads harmless.
void gather_av_messages()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(keep_message);
    });
}

// Returns the kept messages as a suffix for an error text, such as " (h264: a; h264: b)", or an
// empty string when there are none. Taking them empties the list, so a later error does not repeat
// them. As the list is shared, messages of another open movie can appear in it too.
std::string take_av_messages()
{
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    if (gMessages.empty()) return std::string();
    std::string s = " (";
    for (std::size_t i = 0; i < gMessages.size(); ++i) s += (i ? "; " : "") + gMessages[i];
    gMessages.clear();
    return s + ")";
}

// --- Pixel formats and colour ------------------------------------------------------

namespace {

// Turns the null that FFmpeg's allocators return into bad_alloc, so that a smart pointer can take
// the result directly.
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
    // The holder lets go first, since the call may free the old context; still owning it would
    // free it twice. With the same sizes and formats as last time the same context comes back. On
    // failure the result is null and the holder stays empty.
    SwsContext* c = sws_getCachedContext(s.release(), sw, sh, sf, dw, dh, df, flags, nullptr, nullptr, nullptr);
    s.reset(c);
    return c;
}

// The swscale matrix of a colour space; unspecified content follows the
// usual convention of BT.709 from 720 lines up and BT.601 below.
int sws_matrix(int cs, int height)
{
    // The default branch takes spaces without a case of their own as well as unspecified ones: a
    // height of 1080 gives BT.709, 576 gives BT.601.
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

// The tag that goes with a matrix chosen by sws_matrix. Several tags share one matrix, so this is
// no exact inverse: BT470BG goes to BT.601 and comes back as SMPTE170M. set_colour therefore keeps
// a tag the input has and asks here just when there is none.
AVColorSpace matrix_tag(int swsMatrix)
{
    switch (swsMatrix) {
    case SWS_CS_ITU709: return AVCOL_SPC_BT709;
    case SWS_CS_BT2020: return AVCOL_SPC_BT2020_NCL;
    case SWS_CS_FCC: return AVCOL_SPC_FCC;
    case SWS_CS_SMPTE240M: return AVCOL_SPC_SMPTE240M;
    default: return AVCOL_SPC_SMPTE170M;
    }
}

// Null for a format FFmpeg does not know, such as AV_PIX_FMT_NONE. The three helpers below then
// answer not RGB, no alpha and 8 bits.
const AVPixFmtDescriptor* desc(AVPixelFormat f) { return av_pix_fmt_desc_get(f); }

bool is_rgb(AVPixelFormat f) { return desc(f) && (desc(f)->flags & AV_PIX_FMT_FLAG_RGB); }
bool has_alpha(AVPixelFormat f) { return desc(f) && (desc(f)->flags & AV_PIX_FMT_FLAG_ALPHA); }
// The first component stands for the whole format: 10 for yuv420p10le, 8 for rgba.
int component_depth(AVPixelFormat f) { return desc(f) ? desc(f)->comp[0].depth : 8; }

// The full-range JPEG formats are their plain counterparts with a range tag.
AVPixelFormat unjpeg(AVPixelFormat f, bool& full)
{
    // full is set to true but never cleared, so a caller must initialise it and may pass in what
    // it already knows of the range. Some callers want just the flag and ignore the returned
    // format.
    switch (f) {
    case AV_PIX_FMT_YUVJ420P: full = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: full = true; return AV_PIX_FMT_YUV440P;
    default: return f;
    }
}

// Used for both directions. Besides bicubic scaling these ask for accurate rounding and full
// horizontal chroma resolution, trading speed for precision.
constexpr int kScaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

} // namespace

// --- Decoding ------------------------------------------------------------------------

VideoDecoder::VideoDecoder(const std::string& url, const std::string& name, const char* protocols) : name_(name)
{
    gather_av_messages();
    // Only the protocol of the input itself: a playlist or a reference
    // movie inside a file reaches no network and no other protocol.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", protocols, 0);
    AVFormatContext* raw = nullptr;
    // On failure this frees the context and leaves raw null, so fmt_ takes it over after the
    // check. opts comes back holding the entries that were not used, which is why it is freed on
    // both paths.
    int err = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (err < 0) throw AppError("cannot read " + name_ + ": " + av_error_text(err) + take_av_messages());
    fmt_.reset(raw);
    // Reads ahead into the file to fill in what the header leaves out, such as frame rate and
    // pixel format in some containers. The stream choice and describe depend on it.
    err = avformat_find_stream_info(fmt_.get(), nullptr);
    if (err < 0) throw AppError("cannot read " + name_ + ": " + av_error_text(err) + take_av_messages());
    const AVCodec* codec = nullptr;
    // The two -1 mean no wanted stream number and no related stream. codec receives the decoder
    // for the chosen stream, ready for the context below.
    stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || !codec) throw AppError("cannot read " + name_ + ": no video stream FFmpeg can decode");
    dec_.reset(checked_alloc(avcodec_alloc_context3(codec)));
    err = avcodec_parameters_to_context(dec_.get(), fmt_->streams[stream_]->codecpar);
    if (err < 0) throw AppError("cannot read " + name_ + ": " + av_error_text(err));
    // 0 lets FFmpeg choose the number of threads. It must be set before avcodec_open2, which
    // starts them.
    dec_->thread_count = 0;
    err = avcodec_open2(dec_.get(), codec, nullptr);
    if (err < 0) throw AppError("cannot read " + name_ + ": " + av_error_text(err) + take_av_messages());
    frame_.reset(checked_alloc(av_frame_alloc()));
    pkt_.reset(checked_alloc(av_packet_alloc()));
    // Fixed at opening for the whole clip: describe announces the sample type and channels from
    // these two, and convert makes its pictures by them, so the two agree. A 10-bit movie is deep
    // and is delivered in 16-bit samples.
    deep_ = component_depth(dec_->pix_fmt) > 8;
    alpha_ = has_alpha(dec_->pix_fmt);
}

namespace {

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last entry back
// continues after it. Keys and values are copied, so the list outlives the dictionary. No tags
// give an empty list.
std::vector<std::pair<std::string, std::string>> tags_of(const AVDictionary* d)
{
    std::vector<std::pair<std::string, std::string>> tags;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) tags.emplace_back(e->key, e->value);
    return tags;
}

// The stream's rate: the exact base rate where it agrees with the average
// (a constant rate), else the average (a variable one).
Rate stream_rate(const AVStream* st)
{
    // Both rates can be missing, with a zero numerator or denominator, hence the tests before
    // dividing. A base of 30000/1001 against an average of 30/1 differs by 0.001 and the exact
    // base is used; a base of 60 against an average of 24 gives a ratio of 2.5, so the average is
    // used. With neither known the rate is taken as 25.
    const AVRational r = st->r_frame_rate, a = st->avg_frame_rate;
    const bool rOk = r.num > 0 && r.den > 0, aOk = a.num > 0 && a.den > 0;
    if (rOk && aOk && std::fabs(av_q2d(r) / av_q2d(a) - 1.0) < 0.01) return {r.num, r.den};
    if (aOk) return {a.num, a.den};
    if (rOk) return {r.num, r.den};
    return {25, 1};
}

} // namespace

// Fills info from the opened stream without decoding a frame, and throws when there is no picture
// size or the size exceeds the limit. The movie part keeps FFmpeg's own numbers, which VideoSink
// casts back to the enum types when it writes.
void VideoDecoder::describe(ClipInfo& info, const ReadOptions& options) const
{
    const AVStream* st = fmt_->streams[stream_];
    info.rate = stream_rate(st);
    info.rateKnown = true;
    info.width = dec_->width;
    info.height = dec_->height;
    if (info.width < 1 || info.height < 1) throw AppError("cannot read " + name_ + ": no picture size");
    // Multiplied in 64 bits: 50000x50000 is 2,500,000,000 pixels, more than a 32-bit int holds.
    const std::uint64_t pixels = (std::uint64_t)info.width * (std::uint64_t)info.height;
    if (pixels > options.maxPixels)
        throw AppError("cannot read " + name_ + ": its frames are " + std::to_string(info.width) + "x" +
                       std::to_string(info.height) + " pixels, more than the limit of " +
                       std::to_string(options.maxPixels / 1000000) + " megapixels (--max-megapixels raises it)");
    info.channels = alpha_ ? 4 : 3;
    info.fileType = deep_ ? SampleType::U16 : SampleType::U8;
    // The depth of the source itself, for example 10 where fileType says U16. The sink compares
    // this figure with its output format when it lists what is lost.
    info.bitsPerSample = component_depth(dec_->pix_fmt);
    info.data = info.display = Window{0, 0, info.width, info.height};
    MovieFormat& m = info.movie;
    const AVCodecParameters* par = st->codecpar;
    m.codecId = par->codec_id;
    m.codec = dec_->codec ? dec_->codec->name : "";
    m.profile = par->profile;
    m.pixFmt = dec_->pix_fmt;
    m.colorRange = dec_->color_range;
    m.colorPrimaries = dec_->color_primaries;
    m.colorTrc = dec_->color_trc;
    m.colorSpace = dec_->colorspace;
    m.chromaLocation = dec_->chroma_sample_location;
    m.fieldOrder = par->field_order;
    m.codecTag = par->codec_tag;
    // The container's pixel shape comes before the one in the codec parameters. If neither is
    // positive, sampleAspect keeps its initial value.
    const AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : par->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) m.sampleAspect = {sar.num, sar.den};
    m.container = fmt_->iformat ? fmt_->iformat->name : "";
    m.formatTags = tags_of(fmt_->metadata);
    m.streamTags = tags_of(st->metadata);
    // A QuickTime timecode track lends its start to the video stream; other
    // containers keep it as a tag of the file.
    const AVDictionaryEntry* tc = av_dict_get(st->metadata, "timecode", nullptr, 0);
    // Searched in order: the video stream, the file, then the other streams, stopping at the first
    // hit.
    if (!tc) tc = av_dict_get(fmt_->metadata, "timecode", nullptr, 0);
    if (!tc)
        for (unsigned i = 0; i < fmt_->nb_streams && !tc; ++i)
            tc = av_dict_get(fmt_->streams[i]->metadata, "timecode", nullptr, 0);
    // Adding 0 frames serves as a test: a tag that timecode_plus answers with an empty string at
    // this rate is left out of info.
    if (tc && !timecode_plus(tc->value, 0, info.rate).empty()) info.timecode = tc->value;
}

// Drops the frames and state held in the decoder and makes it usable again after draining; without
// it a drained decoder keeps answering end of stream. The read position in the file is not changed
// here.
void VideoDecoder::flush()
{
    avcodec_flush_buffers(dec_.get());
    drained_ = false;
}

// Brings the next picture into frame_ and returns true, or returns false at the end. Damage is
// reported through corrupt: if that returns, decoding goes on with the next packet, and if it
// throws, the exception leaves from here. Other decoder failures throw AppError.
bool VideoDecoder::next(const std::function<void(const std::string&)>& corrupt)
{
    for (;;) {
        // Asked before anything is read, since one packet can yield several frames and frames may
        // still wait inside. The call first releases what frame_ held, so the previous picture
        // must have been converted by now.
        int err = avcodec_receive_frame(dec_.get(), frame_.get());
        if (err == 0) return true;
        if (err == AVERROR_EOF) return false;
        // EAGAIN is the normal answer of a decoder that needs another packet; the rest of the loop
        // supplies one.
        if (err != AVERROR(EAGAIN))
            throw AppError("cannot read " + name_ + ": " + av_error_text(err) + take_av_messages());
        // After the null packet nothing more can be fed, so this ends the loop instead of reading
        // past the end again.
        if (drained_) return false;
        // A packet left by a failure that was thrown is let go here: reading
        // into it would lose its buffer.
        av_packet_unref(pkt_.get());
        err = av_read_frame(fmt_.get(), pkt_.get());
        if (err < 0) {
            // A read error is reported and then treated like the end of the file, so the frames
            // decoded up to there are still delivered.
            if (err != AVERROR_EOF) corrupt(av_error_text(err));
            // A null packet starts draining. Decoders hold frames back for reordering and
            // threading, and without this the last pictures of the clip would be lost. The loop
            // then goes on receiving until end of stream.
            avcodec_send_packet(dec_.get(), nullptr);
            drained_ = true;
            continue;
        }
        // Packets of sound and other streams are read and dropped, as the container hands them out
        // interleaved.
        if (pkt_->stream_index == stream_) {
            if (pkt_->flags & AV_PKT_FLAG_CORRUPT) corrupt("a packet of the stream is marked corrupt");
            err = avcodec_send_packet(dec_.get(), pkt_.get());
            // Invalid data costs this packet, not the clip; the decoder can go on with the next
            // one.
            if (err == AVERROR_INVALIDDATA) {
                corrupt("the decoder found invalid data");
            } else if (err < 0 && err != AVERROR(EAGAIN)) {
                av_packet_unref(pkt_.get());
                throw AppError("cannot read " + name_ + ": " + av_error_text(err) + take_av_messages());
            }
        }
        av_packet_unref(pkt_.get());
    }
}

// Makes an RGBA picture of the clip's sample type from a decoded frame, which is only read. The
// result is full range whatever the range of the source.
Image VideoDecoder::convert(const AVFrame* f)
{
    const AVPixelFormat src = (AVPixelFormat)f->format;
    const AVPixelFormat dst = deep_ ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
    // A stream may change size midway, but describe has given the clip one size, so a differing
    // frame is an error rather than being scaled.
    if (f->width != dec_->width || f->height != dec_->height)
        throw AppError("cannot read " + name_ + ": a frame of " + std::to_string(f->width) + "x" +
                       std::to_string(f->height) + " in a stream of " + std::to_string(dec_->width) + "x" +
                       std::to_string(dec_->height));
    SwsContext* sws = cached_scaler(sws_, f->width, f->height, src, f->width, f->height, dst, kScaleFlags);
    if (!sws) throw AppError("cannot read " + name_ + ": no conversion from its pixel format");
    // RGB sources have no YUV matrix to undo, so the scaler's defaults stay.
    if (!is_rgb(src)) {
        const int m = sws_matrix(f->colorspace, f->height);
        // Either sign of full range counts: the frame's tag or one of the yuvj formats. Limited
        // 8-bit luma of 16..235 is stretched to 0..255; treating full-range content that way would
        // clip its ends.
        bool full = f->color_range == AVCOL_RANGE_JPEG;
        unjpeg(src, full);
        // The two flags are the source and destination range, 1 being full. Brightness 0 and
        // contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leave the picture
        // unadjusted.
        sws_setColorspaceDetails(sws, sws_getCoefficients(m), full ? 1 : 0, sws_getCoefficients(m), 1, 0, 1 << 16,
                                 1 << 16);
    }
    Image img;
    img.allocate(f->width, f->height, deep_ ? SampleType::U16 : SampleType::U8);
    // RGBA is interleaved, so the first plane pointer and stride carry the picture and the rest
    // stay null. The scaler writes straight into the image's own storage.
    std::uint8_t* planes[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {(int)img.row_bytes(), 0, 0, 0};
    sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
    // Opaque, whatever the conversion left in the alpha samples.
    if (!alpha_) img.make_opaque();
    return img;
}

// --- Encoding ------------------------------------------------------------------------

namespace {

// An output context is freed, not closed as an input is. This does not touch its pb, which IoFree
// releases separately.
struct FormatOutputFree {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
struct IoFree {
    void operator()(AVIOContext* io) const
    {
        // Freed through the context rather than the pointer first allocated, since FFmpeg may have
        // replaced the buffer meanwhile. avio_context_free releases the context but not the
        // buffer.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, FormatOutputFree>;
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;

// The extension in lower case with its dot: "out/Clip.MOV" gives ".mov". A dot before the last
// slash belongs to a directory, so "v1.2/clip" gives an empty string.
std::string lower_ext(const std::string& path)
{
    const std::size_t dot = path.rfind('.'), slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    std::string e = path.substr(dot);
    // Taken as unsigned char because tolower is undefined for negative values, which bytes above
    // 127 are in a signed char.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return e;
}

// Encoders from outside libraries such as libx264 depend on how FFmpeg was built, so their
// presence is asked for at run time.
bool encoder_exists(const char* name) { return avcodec_find_encoder_by_name(name) != nullptr; }

// The default encoder of a container for frames from images: ProRes 4444 in
// QuickTime, lossless FFV1 in Matroska, NUT files and AVI, H.264 in MP4, VP9
// in WebM, MPEG-2 in MPEG program and transport streams; raw video in a
// stream on standard output.
std::string default_codec(const std::string& container, const std::string& ext)
{
    // The container is tested before the extension, which is empty when the caller named the
    // container. An empty result makes the sink ask for --codec.
    if (container == "nut") return "rawvideo";
    if (container == "yuv4mpegpipe") return "wrapped_avframe";
    if (ext == ".mov") return "prores_ks";
    if (ext == ".mkv" || ext == ".nut" || ext == ".avi") return "ffv1";
    if (ext == ".mp4" || ext == ".m4v") return encoder_exists("libx264") ? "libx264" : "mpeg4";
    if (ext == ".webm") return "libvpx-vp9";
    if (ext == ".mpg" || ext == ".mpeg" || ext == ".ts") return "mpeg2video";
    return std::string();
}

// The encoder that writes what a decoder of this codec reads.
std::string encoder_for(int codecId)
{
    // These codecs are given an encoder by name because set_quality and choose_format have
    // settings for exactly these names, while a search by id returns whichever encoder FFmpeg
    // lists first. The named one may be absent from the build, so the caller looks it up again.
    switch (codecId) {
    case AV_CODEC_ID_PRORES: return "prores_ks";
    case AV_CODEC_ID_H264: return "libx264";
    case AV_CODEC_ID_HEVC: return "libx265";
    case AV_CODEC_ID_VP9: return "libvpx-vp9";
    default: break;
    }
    const AVCodec* c = avcodec_find_encoder((AVCodecID)codecId);
    return c ? c->name : std::string();
}

// The index is FFmpeg's ProRes profile number, 0 for proxy up to 5 for 4444xq, so the order must
// stay as it is.
const char* const kProresProfiles[] = {"proxy", "lt", "standard", "hq", "4444", "4444xq"};

// The y4m muxer's formats; the deeper ones and alpha only with unofficial
// compliance, which FFmpeg's own reader follows.
const AVPixelFormat kY4mFormats[] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,     AV_PIX_FMT_YUV411P,
    AV_PIX_FMT_GRAY8,       AV_PIX_FMT_YUV420P9LE,  AV_PIX_FMT_YUV422P9LE,  AV_PIX_FMT_YUV444P9LE,
    AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV420P12LE,
    AV_PIX_FMT_YUV422P12LE, AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV420P14LE, AV_PIX_FMT_YUV422P14LE,
    AV_PIX_FMT_YUV444P14LE, AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_YUV422P16LE, AV_PIX_FMT_YUV444P16LE,
    AV_PIX_FMT_YUVA444P,    AV_PIX_FMT_GRAY9LE,     AV_PIX_FMT_GRAY10LE,    AV_PIX_FMT_GRAY12LE,
    AV_PIX_FMT_GRAY16LE,    AV_PIX_FMT_NONE};

// The pixel formats an encoder takes in a container; null: any.
const AVPixelFormat* formats_of(const AVCodec* codec, const std::string& container)
{
    // The encoder used for y4m passes frames through, so the limit on formats comes from the
    // muxer, not from the codec.
    if (container == "yuv4mpegpipe") return kY4mFormats;
    return codec->pix_fmts;
}

bool listed(const AVPixelFormat* list, AVPixelFormat f)
{
    // No list means no restriction, so every format passes. A list ends with AV_PIX_FMT_NONE.
    if (!list) return true;
    for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == f) return true;
    return false;
}

std::string format_list(const AVPixelFormat* list)
{
    std::string s;
    int n = 0;
    for (const AVPixelFormat* p = list; p && *p != AV_PIX_FMT_NONE; ++p, ++n) {
        // Keeps the error text short: of the 25 entries in kY4mFormats the first 24 are named, and
        // the last becomes ", ...".
        if (n == 24) return s + ", ...";
        s += (n ? ", " : "") + std::string(av_get_pix_fmt_name(*p));
    }
    return s;
}

const char* format_name(AVPixelFormat f)
{
    // The name is null for an unknown format, and joining a null pointer to a std::string is
    // undefined.
    const char* n = av_get_pix_fmt_name(f);
    return n ? n : "?";
}

// Encoders whose rate follows from their format or profile alone.
bool fixed_rate(const std::string& name)
{
    return name == "prores_ks" || name == "prores" || name == "prores_aw" || name == "ffv1" || name == "rawvideo" ||
           name == "wrapped_avframe" || name == "huffyuv" || name == "ffvhuff" || name == "utvideo" || name == "png" ||
           name == "qtrle";
}

// Encodes into a byte target through FFmpeg's custom I/O: every write and
// seek goes to the target, and the first failure is kept to be reported.
class VideoSink : public FrameSink {
public:
    // Does all the checking before the first frame. Codec, format, colour, quality and tags are
    // settled and the encoder opened before target is called, so a request refused up to there has
    // opened no output. An exception at any point leaves the members set so far to release what
    // they hold.
    VideoSink(const std::string& name, const std::string& container, const SinkSpec& spec,
              const std::function<std::unique_ptr<ByteTarget>()>& target)
        : spec_(spec), name_(name)
    {
        gather_av_messages();
        const EncodeOptions& e = spec.encode;
        const ClipInfo& in = spec.source;
        const bool fromMovie = in.movie.codecId != 0;

        AVFormatContext* raw = nullptr;
        // A container given by name wins; otherwise FFmpeg picks one from the extension of the
        // file name.
        int err = avformat_alloc_output_context2(&raw, nullptr, container.empty() ? nullptr : container.c_str(),
                                                 container.empty() ? name.c_str() : nullptr);
        if (err < 0 || !raw) throw usage_error("cannot write " + name + ": no container for this file name");
        oc_.reset(raw);
        // The muxer's own name, which later tests compare with. It is known even when the
        // container was guessed from the file name.
        container_ = oc_->oformat->name;
        const std::string ext = container.empty() ? lower_ext(name) : std::string();

        // The codec: the one asked for, else the input's where the
        // container holds it, else the container's default.
        std::vector<std::string> losses;
        std::string codecName = e.codec;
        // Raw video is how pipes carry frames, not a codec to keep in a
        // file: outside NUT it gives way to the container's default.
        const bool rawInput =
            in.movie.codecId == AV_CODEC_ID_RAWVIDEO || in.movie.codecId == AV_CODEC_ID_WRAPPED_AVFRAME;
        // An explicit --codec skips this, as does y4m, which has one fixed encoder. If the input's
        // codec cannot be kept, the reason goes to losses and the default below takes over, so the
        // user gets a warning and not an error.
        if (codecName.empty() && fromMovie && container_ != "yuv4mpegpipe" && (!rawInput || container_ == "nut")) {
            const std::string keep = encoder_for(in.movie.codecId);
            const AVCodec* kc = keep.empty() ? nullptr : avcodec_find_encoder_by_name(keep.c_str());
            if (kc && avformat_query_codec(oc_->oformat, kc->id, FF_COMPLIANCE_NORMAL) != 0)
                codecName = keep;
            else
                losses.push_back(keep.empty()
                                     ? "FFmpeg has no encoder for its " + in.movie.codec + " video"
                                     : "the " + container_ + " container cannot hold its " + in.movie.codec + " video");
        }
        if (codecName.empty()) codecName = default_codec(container_, ext);
        if (codecName.empty())
            throw usage_error("no default codec for " + (ext.empty() ? container_ : ext) +
                              " files; choose one with --codec");
        const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
        if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
            throw usage_error("--codec " + codecName + ": FFmpeg has no video encoder of that name");
        // The query answers 1 for yes, 0 for no and a negative value when the muxer cannot tell.
        // Just a definite no is refused here; an uncertain case is left to avformat_write_header.
        // For y4m the wrapped frame encoder is the one accepted.
        if (avformat_query_codec(oc_->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0 ||
            (container_ == "yuv4mpegpipe" && codec->id != AV_CODEC_ID_WRAPPED_AVFRAME))
            throw usage_error("cannot write " + name + ": the " + container_ + " container cannot hold " + codec->name +
                              " video; choose another --codec or container");
        if (container_ == "yuv4mpegpipe") oc_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        const std::string encName = codec->name;
        AVStream* st = avformat_new_stream(oc_.get(), nullptr);
        if (!st) throw std::bad_alloc();
        enc_.reset(checked_alloc(avcodec_alloc_context3(codec)));

        // Chosen before set_colour and set_quality, since both look at encFormat_: the first to
        // tell RGB from YUV, the second to pick a ProRes profile.
        encFormat_ = choose_format(codec, e, in);
        const bool alphaIn = spec.channels == 2 || spec.channels == 4;
        enc_->width = spec.width;
        enc_->height = spec.height;
        enc_->pix_fmt = encFormat_;
        const Rate rate = e.fps.num > 0 ? e.fps : spec.rate;
        // One tick per frame: at 24000/1001 frames a second the time base is 1001/24000, and the
        // frame with pts 48 starts at 2.002 seconds.
        enc_->time_base = AVRational{rate.den, rate.num};
        enc_->framerate = AVRational{rate.num, rate.den};
        enc_->thread_count = 0;
        enc_->sample_aspect_ratio = in.movie.sampleAspect.num > 0
                                        ? AVRational{in.movie.sampleAspect.num, in.movie.sampleAspect.den}
                                        : AVRational{1, 1};
        enc_->field_order = (AVFieldOrder)in.movie.fieldOrder;
        set_colour(in);
        set_quality(codec, e, in);
        // Such containers, MP4 and Matroska among them, store the codec's headers once for the
        // file. The flag has to be set before the encoder opens, as that is when the headers are
        // made.
        if (oc_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        err = avcodec_open2(enc_.get(), codec, nullptr);
        if (err < 0)
            throw usage_error("cannot write " + name + ": the " + encName + " encoder refused " +
                              std::to_string(spec.width) + "x" + std::to_string(spec.height) + " " +
                              format_name(encFormat_) + " (" + av_error_text(err) + ")" + take_av_messages());
        // Done after opening, so that the headers the encoder has just made are copied along to
        // the stream.
        err = avcodec_parameters_from_context(st->codecpar, enc_.get());
        if (err < 0) throw AppError("cannot write " + name + ": " + av_error_text(err));
        // The input's tag where the codec is the same and the container
        // knows it (hvc1 rather than hev1 for HEVC in QuickTime).
        if (fromMovie && codec->id == in.movie.codecId && st->codecpar->codec_tag == 0 && in.movie.codecTag &&
            oc_->oformat->codec_tag && av_codec_get_id(oc_->oformat->codec_tag, in.movie.codecTag) == codec->id)
            st->codecpar->codec_tag = in.movie.codecTag;
        // A wish rather than a setting: the muxer may choose another time base while writing the
        // header, and send converts to whatever it chose.
        st->time_base = enc_->time_base;
        st->avg_frame_rate = enc_->framerate;
        st->sample_aspect_ratio = enc_->sample_aspect_ratio;
        stream_ = st->index;
        // Tags must be in place before avformat_write_header. The call comes ahead of the warning
        // below because it can add the timecode to losses.
        carry_tags(in, rate, losses, st);

        // What the output cannot carry, said once before anything renders.
        if (alphaIn && !has_alpha(encFormat_)) losses.push_back("alpha is dropped");
        // A codec that is kept holds what it held (ProRes 4444 decodes to 12
        // bits but is written from 10).
        const int inBits = in.bitsPerSample > 0 ? in.bitsPerSample : sample_bits(in.fileType);
        if (in.fileType == SampleType::Float || in.fileType == SampleType::Half)
            losses.push_back(std::string(in.linear ? "linear " : "") + "float values are clipped to 0..1 and kept to " +
                             std::to_string(component_depth(encFormat_)) + " bits");
        else if (inBits > component_depth(encFormat_) && !(fromMovie && codec->id == in.movie.codecId))
            losses.push_back(std::to_string(inBits) + "-bit samples are kept to " +
                             std::to_string(component_depth(encFormat_)) + " bits");
        if (!(in.data == in.display) && in.display.width > 0)
            losses.push_back("the data window is written as the whole frame, without its place in the " +
                             std::to_string(in.display.width) + "x" + std::to_string(in.display.height) +
                             " display window");
        if (!losses.empty()) {
            std::string line =
                name + " (" + encName + ", " + format_name(encFormat_) + ") cannot carry all of the input: ";
            for (std::size_t i = 0; i < losses.size(); ++i) line += (i ? "; " : "") + losses[i];
            warn_line(line);
        }

        // From here on an output exists. It is taken just before the header because the muxer
        // writes through it.
        target_ = target();
        constexpr int kBuffer = 1 << 16;
        // Must come from av_malloc, since FFmpeg may reallocate it. Once the I/O context exists it
        // holds the buffer and IoFree releases it; if the context cannot be made, the buffer is
        // freed by hand.
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
        if (!buffer) throw std::bad_alloc();
        // this is handed to the two callbacks as opaque, so the sink must not move in memory while
        // io_ lives. A pipe gets no seek callback.
        io_.reset(avio_alloc_context(buffer, kBuffer, 1, this, nullptr, &VideoSink::write_packet,
                                     target_->seekable() ? &VideoSink::seek_to : nullptr));
        if (!io_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        // With 0 the muxer knows it cannot go back to patch its header and either uses a streaming
        // form or refuses.
        io_->seekable = target_->seekable() ? AVIO_SEEKABLE_NORMAL : 0;
        oc_->pb = io_.get();
        err = avformat_write_header(oc_.get(), nullptr);
        if (err < 0) {
            // A failed write to the target comes back as a header failure too. Its own text goes
            // first and exits with status 1, whereas a stream the container refuses counts as a
            // usage error with status 2.
            if (!ioError_.empty()) throw AppError(ioError_);
            throw usage_error("cannot write " + name + ": the " + container_ + " container refused the " + encName +
                              " stream (" + av_error_text(err) + ")" + take_av_messages());
        }
        frame_.reset(checked_alloc(av_frame_alloc()));
        pkt_.reset(checked_alloc(av_packet_alloc()));
        frame_->format = encFormat_;
        frame_->width = spec.width;
        frame_->height = spec.height;
        // Some encoders (ProRes) write the colour tags of each frame into
        // the frame's own header.
        frame_->color_range = enc_->color_range;
        frame_->color_primaries = enc_->color_primaries;
        frame_->color_trc = enc_->color_trc;
        frame_->colorspace = enc_->colorspace;
        frame_->chroma_location = enc_->chroma_sample_location;
        frame_->sample_aspect_ratio = enc_->sample_aspect_ratio;
        // Allocates by the format, width and height set above, so those come first. One frame is
        // reused for all pictures.
        if (av_frame_get_buffer(frame_.get(), 0) < 0) throw std::bad_alloc();
        describe_ = name + " (" + encName + ", " + format_name(encFormat_) + ")";
    }

    // The frame number is ignored: times come from counting calls, so pictures must arrive in
    // output order, and gaps in the numbering leave no gaps in the movie. A picture of another
    // size is scaled to the output size. Any type but U8 is read as 16-bit RGBA.
    void write(int, const Image& image) override
    {
        const AVPixelFormat src = image.type == SampleType::U8 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64LE;
        SwsContext* sws =
            cached_scaler(sws_, image.width, image.height, src, spec_.width, spec_.height, encFormat_, kScaleFlags);
        if (!sws) throw AppError("cannot write " + name_ + ": no conversion to the encoder's format");
        // matrix_ stays -1 for an RGB output, which needs no matrix. Otherwise the source is
        // full-range RGB, and the destination range follows the tag given to the encoder.
        if (matrix_ >= 0)
            sws_setColorspaceDetails(sws, sws_getCoefficients(matrix_), 1, sws_getCoefficients(matrix_),
                                     enc_->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);
        // The encoder may still hold a reference to the last picture, for lookahead or B-frames.
        // This gives the frame a fresh buffer in that case; writing into the shared one would
        // change a picture not yet encoded.
        if (av_frame_make_writable(frame_.get()) < 0) throw std::bad_alloc();
        const std::uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {(int)image.row_bytes(), 0, 0, 0};
        sws_scale(sws, planes, strides, 0, image.height, frame_->data, frame_->linesize);
        frame_->pts = pts_++;
        send(frame_.get());
    }

    // To be called once after the last write. The order matters: drain the encoder, let the muxer
    // write its trailer, flush the I/O buffer, and commit the target at the end, so a failure on
    // the way throws before the commit.
    void finish() override
    {
        send(nullptr);
        const int err = av_write_trailer(oc_.get());
        if (err < 0) fail(err);
        avio_flush(io_.get());
        // Catches a write error that the trailer's result did not show, including one from the
        // flush just above.
        if (io_->error < 0) fail(io_->error);
        target_->commit();
    }

    std::string describe() const override { return describe_; }

private:
    // The pixel format: the one asked for; else the input movie's where the
    // encoder takes it; else, for ProRes, that of its profile; else the one
    // nearest to the frames among those the encoder takes.
    AVPixelFormat choose_format(const AVCodec* codec, const EncodeOptions& e, const ClipInfo& in)
    {
        const AVPixelFormat* list = formats_of(codec, container_);
        const std::string name = codec->name;
        const bool alpha = spec_.channels == 2 || spec_.channels == 4;
        // Half and float frames count as deep, like 16-bit ones.
        const bool deep = spec_.fileType != SampleType::U8;
        if (!e.pixFmt.empty()) {
            const AVPixelFormat f = av_get_pix_fmt(e.pixFmt.c_str());
            if (f == AV_PIX_FMT_NONE) throw usage_error("--pix-fmt " + e.pixFmt + ": FFmpeg has no such pixel format");
            if (!listed(list, f))
                throw usage_error("--pix-fmt " + e.pixFmt + ": the " + name + " encoder in " + container_ + " takes " +
                                  format_list(list));
            return f;
        }
        // Tested ahead of the input's format, so --profile hq on a 4444 movie gives yuv422p10le
        // and alpha is lost. Just the 4444 profiles carry full chroma and alpha.
        if (name == "prores_ks" && !e.profile.empty()) {
            const bool p4444 = e.profile == "4444" || e.profile == "4444xq";
            return p4444 ? (alpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE) : AV_PIX_FMT_YUV422P10LE;
        }
        // A pixFmt of -1 is AV_PIX_FMT_NONE, an unknown format. A yuvj420p source is looked up as
        // yuv420p; set_colour carries its full range over as a tag.
        if (in.movie.codecId != 0 && in.movie.pixFmt >= 0) {
            bool full = false;
            const AVPixelFormat f = unjpeg((AVPixelFormat)in.movie.pixFmt, full);
            if (listed(list, f)) return f;
            if (list) return avcodec_find_best_pix_fmt_of_list(list, f, alpha ? 1 : 0, nullptr);
        }
        std::vector<AVPixelFormat> prefs;
        // 4:2:0 halves the chroma both ways, so it is offered just for even sizes. An 8-bit
        // 1921x1080 picture for libx264 skips yuv420p and gets yuv444p.
        const bool even = spec_.width % 2 == 0 && spec_.height % 2 == 0;
        if (name == "prores_ks") {
            prefs = {alpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE};
        } else if (name == "ffv1") {
            if (deep)
                prefs = {alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE};
            else
                prefs = {alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0};
        } else if (container_ == "yuv4mpegpipe") {
            // The y4m table has alpha in 8 bits alone, so deep frames with alpha keep their depth
            // and lose the alpha.
            prefs = {alpha && !deep ? AV_PIX_FMT_YUVA444P : deep ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV444P};
        } else if (name == "rawvideo") {
            prefs = {deep ? (alpha ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGB48LE)
                          : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24)};
        } else if (name == "libx264" || name == "libx265" || name == "libvpx-vp9") {
            // Deeper frames keep 10 bits where the encoder has them.
            if (deep && even) prefs.push_back(AV_PIX_FMT_YUV420P10LE);
            if (deep) prefs.push_back(AV_PIX_FMT_YUV444P10LE);
            if (even) prefs.push_back(AV_PIX_FMT_YUV420P);
            prefs.push_back(AV_PIX_FMT_YUV444P);
        } else if (name == "mpeg4" || name == "mpeg2video") {
            if (even) prefs.push_back(AV_PIX_FMT_YUV420P);
            prefs.push_back(AV_PIX_FMT_YUV444P);
        }
        for (AVPixelFormat f : prefs)
            if (listed(list, f)) return f;
        // Reached when no preference exists or none is listed. FFmpeg then picks the entry that
        // loses least from the RGBA the pictures arrive in, weighing alpha just when there is
        // some.
        const AVPixelFormat source = deep ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
        if (!list) return source;
        return avcodec_find_best_pix_fmt_of_list(list, source, alpha ? 1 : 0, nullptr);
    }

    // Range, matrix, primaries, transfer and chroma siting: the input
    // movie's, where it has them. The matrix that converts is always the
    // one tagged: an input without one is read with the usual guess by
    // height, and written with and tagged by that same matrix.
    void set_colour(const ClipInfo& in)
    {
        const MovieFormat& m = in.movie;
        const bool fromMovie = m.codecId != 0;
        if (fromMovie) {
            enc_->color_primaries = (AVColorPrimaries)m.colorPrimaries;
            enc_->color_trc = (AVColorTransferCharacteristic)m.colorTrc;
        } else {
            // Images: BT.709 primaries; sRGB integer files, linear float ones.
            enc_->color_primaries = AVCOL_PRI_BT709;
            enc_->color_trc = in.linear ? AVCOL_TRC_LINEAR : AVCOL_TRC_IEC61966_2_1;
        }
        // Returning here leaves matrix_ at -1, which tells write to set no matrix.
        if (is_rgb(encFormat_)) {
            if (fromMovie && m.colorSpace == AVCOL_SPC_RGB) enc_->colorspace = AVCOL_SPC_RGB;
            return;
        }
        // An RGB movie written as YUV has no matrix or range to keep and is treated like images:
        // matrix by height, limited range.
        const bool inputYuv = fromMovie && m.pixFmt >= 0 && !is_rgb((AVPixelFormat)m.pixFmt);
        bool full = false;
        if (inputYuv) unjpeg((AVPixelFormat)m.pixFmt, full);
        full = full || (inputYuv && m.colorRange == AVCOL_RANGE_JPEG);
        // Images 1080 lines high are converted with and tagged as BT.709; at 480 lines it is
        // BT.601, tagged SMPTE170M.
        const int guess = sws_matrix(inputYuv ? m.colorSpace : AVCOL_SPC_UNSPECIFIED, spec_.height);
        matrix_ = guess;
        enc_->colorspace =
            inputYuv && m.colorSpace != AVCOL_SPC_UNSPECIFIED ? (AVColorSpace)m.colorSpace : matrix_tag(guess);
        enc_->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (inputYuv) enc_->chroma_sample_location = (AVChromaLocation)m.chromaLocation;
    }

    // Runs before the encoder is opened, when its options can still be set. A negative crf means
    // not given, so 0 is a real value; for bitrate, 0 means not given.
    void set_quality(const AVCodec* codec, const EncodeOptions& e, const ClipInfo& in)
    {
        const std::string name = codec->name;
        void* priv = enc_->priv_data;
        if ((e.crf >= 0.0 || e.bitrate > 0) && fixed_rate(name))
            throw usage_error(std::string(e.crf >= 0.0 ? "--crf" : "--bitrate") + ": the " + name +
                              " encoder has no rate control" +
                              (name.compare(0, 6, "prores") == 0 ? "; its --profile sets the rate" : ""));
        // Encoders keep such settings as private options, so looking for the option tells whether
        // the encoder has one.
        if (e.crf >= 0.0 && (!priv || !av_opt_find(priv, "crf", nullptr, 0, 0)))
            throw usage_error("--crf: the " + name + " encoder has no CRF; --bitrate sets its rate");
        if (!e.profile.empty()) {
            if (!priv || !av_opt_find(priv, "profile", nullptr, 0, 0))
                throw usage_error("--profile: the " + name + " encoder has no profiles");
            if (av_opt_set(priv, "profile", e.profile.c_str(), 0) < 0)
                throw usage_error("--profile " + e.profile + ": the " + name + " encoder has no such profile" +
                                  (name == "prores_ks" ? " (proxy, lt, standard, hq, 4444, 4444xq)" : ""));
        }
        if (name == "prores_ks") {
            // Just when no --profile was given; otherwise the value set above would be
            // overwritten.
            if (e.profile.empty()) av_opt_set(priv, "profile", prores_profile(in), 0);
            av_opt_set(priv, "vendor", "apl0", 0);
        } else if (name == "ffv1") {
            // For FFV1 the level field selects the version of the bitstream, and the per-slice
            // checksums asked for next need version 3.
            enc_->level = 3;
            av_opt_set(priv, "slicecrc", "1", 0);
        } else if (name == "libx264" || name == "libx265") {
            av_opt_set(priv, "preset", "medium", 0);
            // A bitrate leaves crf unset, so when both are given the bitrate governs. With
            // neither, quality is held at 16.
            if (e.bitrate <= 0) av_opt_set_double(priv, "crf", e.crf >= 0.0 ? e.crf : 16.0, 0);
            // x265 prints its own log on stderr: errors only, none under
            // --quiet.
            if (name == "libx265")
                av_opt_set(priv, "x265-params", spec_.quiet ? "log-level=none" : "log-level=error", 0);
        } else if (name == "libvpx-vp9") {
            if (e.bitrate <= 0) {
                av_opt_set_double(priv, "crf", e.crf >= 0.0 ? e.crf : 20.0, 0);
                // For VP9 a crf with a bit rate of 0 means constant quality; a positive rate would
                // act as a cap on it.
                enc_->bit_rate = 0;
            }
        } else if ((name == "mpeg4" || name == "mpeg2video") && e.bitrate <= 0) {
            // The flag makes these encoders hold a constant quantizer. global_quality is in lambda
            // units, so FF_QP2LAMBDA * 2 asks for quantizer 2.
            enc_->flags |= AV_CODEC_FLAG_QSCALE;
            enc_->global_quality = FF_QP2LAMBDA * 2;
        } else if (e.crf >= 0.0) {
            av_opt_set_double(priv, "crf", e.crf, 0);
        }
        // Placed after the branches so that it replaces the bit rate whichever encoder was set up.
        if (e.bitrate > 0) enc_->bit_rate = e.bitrate;
    }

    // ProRes keeps the input's profile where the format allows it, and
    // takes 4444 for formats with full chroma or alpha.
    const char* prores_profile(const ClipInfo& in) const
    {
        // log2_chroma_w is 0 when chroma is as wide as luma. A 4444xq source kept in 4:4:4 stays
        // 4444xq, an lt source in 4:2:2 stays lt, and a 4444 source forced to 4:2:2 becomes hq, as
        // does anything that was not ProRes.
        const bool full = desc(encFormat_) && desc(encFormat_)->log2_chroma_w == 0;
        const int p = in.movie.codecId == AV_CODEC_ID_PRORES ? in.movie.profile : -1;
        if (full) return p == 5 ? "4444xq" : "4444";
        return p >= 0 && p <= 3 ? kProresProfiles[p] : "hq";
    }

    // The input's tags and timecode. A timecode starts at the first frame
    // written, so a part of a clip keeps its place in the source's time.
    void carry_tags(const ClipInfo& in, const Rate& rate, std::vector<std::string>& losses, AVStream* st)
    {
        // Tags that describe the input file rather than its content; copied over, they would be
        // wrong for the output. The timecode is listed because it is set separately below, for the
        // first frame written.
        static const char* kMuxerMade[] = {
            "encoder",  "major_brand", "minor_version",    "compatible_brands", "handler_name", "vendor_id",
            "timecode", "duration",    "number_of_frames", "number_of_bytes",   "bps"};
        auto made = [&](const std::string& key) {
            // Compared in lower case, since containers differ in how they spell keys: "DURATION"
            // matches "duration". The 12 characters tested next cover every tag that starts with
            // "_statistics_".
            std::string k = key;
            std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return (char)std::tolower(c); });
            if (k.compare(0, 12, "_statistics_") == 0) return true;
            for (const char* m : kMuxerMade)
                if (k == m) return true;
            return false;
        };
        for (const auto& t : in.movie.formatTags)
            if (!made(t.first)) av_dict_set(&oc_->metadata, t.first.c_str(), t.second.c_str(), 0);
        for (const auto& t : in.movie.streamTags)
            if (!made(t.first)) av_dict_set(&st->metadata, t.first.c_str(), t.second.c_str(), 0);
        std::string tc = spec_.metadata ? spec_.metadata(spec_.firstNumber).timecode : std::string();
        // The test uses the output rate, which --fps may have changed, so a timecode that does not
        // fit it is left out.
        if (tc.empty() || timecode_plus(tc, 0, rate).empty()) return;
        if (container_ == "yuv4mpegpipe" || container_ == "avi" || container_ == "mpeg" || container_ == "mpegts") {
            losses.push_back("its timecode " + tc + " is not kept");
            return;
        }
        av_dict_set(&oc_->metadata, "timecode", tc.c_str(), 0);
    }

    // FFmpeg calls this from C code, which an exception must not cross. The text of an AppError is
    // stored and EIO returned; fail throws it again once the library has come back.
    static int write_packet(void* opaque, std::uint8_t* data, int size)
    {
        auto* self = static_cast<VideoSink*>(opaque);
        try {
            self->target_->write(data, (std::size_t)size);
            return size;
        } catch (const AppError& e) {
            // The first failure is the cause, and later writes often fail as a result of it, so it
            // is not overwritten.
            if (self->ioError_.empty()) self->ioError_ = e.what();
            return AVERROR(EIO);
        }
    }

    static std::int64_t seek_to(void* opaque, std::int64_t offset, int whence)
    {
        auto* self = static_cast<VideoSink*>(opaque);
        // AVSEEK_SIZE is a question about the size and must not move the position.
        if (whence & AVSEEK_SIZE) return self->target_->size();
        // AVSEEK_FORCE is an extra bit on top of the origin, removed so that the target sees a
        // plain SEEK_SET, SEEK_CUR or SEEK_END. On failure errno is read straight after, so the
        // target's seek has to leave it set.
        const std::int64_t at = self->target_->seek(offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }

    // Prefers the target's own message over the general I/O error that FFmpeg passed on for it.
    [[noreturn]] void fail(int err)
    {
        if (!ioError_.empty()) throw AppError(ioError_);
        throw AppError("cannot write " + name_ + ": " + av_error_text(err) + take_av_messages());
    }

    // Sends one picture, or null to drain, then writes out all the packets that are ready. One
    // picture may give none at first and several later. Emptying the encoder each time keeps it
    // able to accept the next picture.
    void send(AVFrame* f)
    {
        int err = avcodec_send_frame(enc_.get(), f);
        if (err < 0) fail(err);
        for (;;) {
            err = avcodec_receive_packet(enc_.get(), pkt_.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
            if (err < 0) fail(err);
            // Converts from one tick per frame to the muxer's unit: at 25 frames a second with a
            // stream time base of 1/1000, pts 3 becomes 120.
            av_packet_rescale_ts(pkt_.get(), enc_->time_base, oc_->streams[stream_]->time_base);
            pkt_->stream_index = stream_;
            // Takes over the packet's data and leaves pkt_ blank, failing or not, so it needs no
            // unref before the next round.
            err = av_interleaved_write_frame(oc_.get(), pkt_.get());
            if (err < 0 && ioError_.empty())
                throw AppError("cannot write " + name_ + ": the " + container_ + " container refused the " +
                               enc_->codec->name + " stream (" + av_error_text(err) + ")" + take_av_messages());
            if (err < 0) fail(err);
        }
    }

    SinkSpec spec_;
    std::string name_;
    std::string container_;
    // Destroyed in reverse order: the container before the I/O context it
    // writes through, the target (and a file's temporary name) last.
    std::unique_ptr<ByteTarget> target_;
    IoPtr io_;
    OutputPtr oc_;
    CodecPtr enc_;
    FramePtr frame_;
    PacketPtr pkt_;
    ScalePtr sws_;
    // Empty as long as no write to the target has failed.
    std::string ioError_;
    AVPixelFormat encFormat_ = AV_PIX_FMT_NONE;
    int stream_ = 0;
    // The swscale matrix used for conversion to YUV, or -1 when the output is RGB.
    int matrix_ = -1;
    std::int64_t pts_ = 0;
    std::string describe_;
};

} // namespace

std::unique_ptr<FrameSink> open_video_sink(const std::string& name, const std::string& container, const SinkSpec& spec,
                                           const std::function<std::unique_ptr<ByteTarget>()>& target)
{
    // The sink is built in place on the heap and keeps its address, which the I/O callbacks rely
    // on.
    return std::make_unique<VideoSink>(name, container, spec, target);
}

} // namespace velnor
