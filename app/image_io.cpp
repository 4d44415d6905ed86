// Still images and numbered sequences through OpenImageIO.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <mutex>

#include "app/app_error.h"
#include "app/dpx.h"
#include "app/files.h"
#include "app/halves.h"
#include "app/media.h"
#include "app/metadata.h"
#include "app/png.h"
#include "app/tiff_layout.h"
#include "app/tiff_lzw.h"

namespace velnor {

// The header of an image file as OpenImageIO read it (its ImageSpec), and
// the reader's format name ("openexr", "dpx", "tiff", "png").
struct ImageHeader {
    OIIO::ImageSpec spec;
    std::string format;
};

namespace {

OIIO::TypeDesc oiio_type(SampleType t)
{
    switch (t) {
    case SampleType::U8: return OIIO::TypeDesc::UINT8;
    case SampleType::U16: return OIIO::TypeDesc::UINT16;
    case SampleType::Half: return OIIO::TypeDesc::HALF;
    case SampleType::Float: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

SampleType file_type_of(const OIIO::TypeDesc& t)
{
    if (t == OIIO::TypeDesc::UINT8) return SampleType::U8;
    if (t == OIIO::TypeDesc::UINT16) return SampleType::U16;
    if (t == OIIO::TypeDesc::HALF) return SampleType::Half;
    return SampleType::Float; // float, and integer types normalised to 0..1
}

// Alpha stays as the file stores it: unassociated files are not multiplied
// on reading nor divided on writing, so that values pass through exactly.
OIIO::ImageSpec unassociated_config()
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    return config;
}

std::string first_line(std::string e)
{
    const std::size_t nl = e.find('\n');
    if (nl != std::string::npos) e = e.substr(0, nl);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\r')) e.pop_back();
    return e;
}

std::string oiio_error(const std::string& fallback)
{
    const std::string e = first_line(OIIO::geterror());
    return e.empty() ? fallback : e;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

// The shape of a file and which of its channels become red, green, blue
// and alpha (grey files give the same channel three times; -1: opaque).
struct Header {
    int width = 0, height = 0;
    int fileChannels = 0;
    int channels = 0; // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int source[4] = {-1, -1, -1, -1};
    SampleType type = SampleType::U8;
    bool allHalf = false; // every channel stored as half
    std::shared_ptr<const ImageHeader> file;
};

// Channels are taken by name: R, G, B (or red, green, blue) in any order
// and an alpha channel (the one the file marks, or one named A); a single
// channel is grey, and two are grey and alpha. Anything else is refused,
// never relabelled: an extra channel would otherwise become alpha.
bool channel_layout(const OIIO::ImageSpec& spec, Header& h)
{
    const int n = spec.nchannels;
    auto name = [&](int c) { return c < (int)spec.channelnames.size() ? lower(spec.channelnames[c]) : std::string(); };
    auto find = [&](const char* a, const char* b) {
        for (int c = 0; c < n; ++c)
            if (name(c) == a || name(c) == b) return c;
        return -1;
    };
    int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < n ? spec.alpha_channel : find("a", "alpha");
    if (n == 1) {
        if (alpha == 0) return false;
        h.channels = 1;
        h.source[0] = h.source[1] = h.source[2] = 0;
        return true;
    }
    if (n == 2) {
        if (alpha < 0) return false;
        const int grey = 1 - alpha;
        if (name(grey) == "r" || name(grey) == "g" || name(grey) == "b") return false;
        h.channels = 2;
        h.source[0] = h.source[1] = h.source[2] = grey;
        h.source[3] = alpha;
        return true;
    }
    if (n > 4) return false;
    const int r = find("r", "red"), g = find("g", "green"), b = find("b", "blue");
    if (r < 0 || g < 0 || b < 0 || alpha == r || alpha == g || alpha == b) return false;
    if (n == 4 && alpha < 0) return false;
    h.channels = n;
    h.source[0] = r;
    h.source[1] = g;
    h.source[2] = b;
    h.source[3] = n == 4 ? alpha : -1;
    return true;
}

std::string channel_names(const OIIO::ImageSpec& spec)
{
    std::string s;
    for (int c = 0; c < spec.nchannels && c < 16; ++c)
        s += (c ? ", " : "") + (c < (int)spec.channelnames.size() ? spec.channelnames[c] : std::string("?"));
    if (spec.nchannels > 16) s += ", ...";
    return s;
}

std::string megapixels(std::uint64_t pixels)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", (double)pixels / 1e6);
    return buf;
}

std::unique_ptr<OIIO::ImageInput> open_input(const std::string& path, const ReadOptions& options, Header& h)
{
    require_regular_file(path);
    const OIIO::ImageSpec config = unassociated_config();
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) throw AppError("cannot read " + path + ": " + oiio_error("not an image OpenImageIO can read"));
    in->geterror(); // what opening reported is not about the pixels
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.width < 1 || spec.height < 1 || spec.nchannels < 1)
        throw AppError("cannot read " + path + ": empty image");
    // The declared size is checked before anything is allocated for it: a
    // header can claim any size in a few bytes.
    const std::uint64_t pixels = (std::uint64_t)spec.width * (std::uint64_t)spec.height;
    if (pixels > options.maxPixels)
        throw AppError("cannot read " + path + ": it declares " + std::to_string(spec.width) + "x" +
                       std::to_string(spec.height) + " pixels (" + megapixels(pixels) +
                       " megapixels), more than the limit of " + megapixels(options.maxPixels) +
                       " (--max-megapixels raises it)");
    if (!channel_layout(spec, h))
        throw AppError("cannot read " + path + ": its channels are " + channel_names(spec) +
                       "; velnor reads grey, grey and alpha, RGB and RGBA images");
    h.width = spec.width;
    h.height = spec.height;
    h.fileChannels = spec.nchannels;
    h.type = file_type_of(spec.format);
    h.allHalf = h.type == SampleType::Half &&
                std::all_of(spec.channelformats.begin(), spec.channelformats.end(),
                            [](const OIIO::TypeDesc& t) { return t == OIIO::TypeDesc::HALF; });
    auto file = std::make_shared<ImageHeader>();
    file->spec = spec;
    file->spec.channelformats.clear();
    file->format = in->format_name();
    h.file = std::move(file);
    return in;
}

std::string timecode_of(const OIIO::ImageSpec& spec)
{
    const OIIO::ParamValue* p = spec.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
    return p ? timecode_from_bcd(static_cast<const std::uint32_t*>(p->data())[0]) : std::string();
}

// The rate a header names: OpenEXR's FramesPerSecond, DPX's frame rate.
bool rate_of(const OIIO::ImageSpec& spec, Rate& rate)
{
    if (const OIIO::ParamValue* p = spec.find_attribute("FramesPerSecond", OIIO::TypeRational)) {
        const int* r = static_cast<const int*>(p->data());
        if (r[0] > 0 && r[1] > 0 && r[0] <= 1000 * r[1]) {
            rate = {r[0], r[1]};
            return true;
        }
    }
    const float fps = spec.get_float_attribute("dpx:FrameRate", 0.0f);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", (double)fps);
    return fps > 0.0f && fps < 1000.0f && parse_rate(text, rate);
}

// The clip as the first file's header describes it.
void describe(const Header& h, ClipInfo& info)
{
    const OIIO::ImageSpec& spec = h.file->spec;
    info.width = h.width;
    info.height = h.height;
    info.channels = h.channels;
    info.fileType = h.type;
    const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
    info.bitsPerSample = bits > 0 && bits < sample_bits(h.type) ? bits : 0;
    info.header = h.file;
    info.data = {spec.x, spec.y, spec.width, spec.height};
    info.display = {spec.full_x, spec.full_y, spec.full_width, spec.full_height};
    if (info.display.width < 1 || info.display.height < 1) info.display = info.data;
    info.rateKnown = rate_of(spec, info.rate);
    info.timecode = timecode_of(spec);
    const std::string cs = lower(spec.get_string_attribute("oiio:ColorSpace"));
    info.linear = (h.type == SampleType::Float || h.type == SampleType::Half) &&
                  (cs == "linear" || cs == "scene_linear" || (cs.empty() && h.file->format == "openexr"));
}

FrameMeta meta_of(const std::shared_ptr<const ImageHeader>& file)
{
    FrameMeta m;
    m.header = file;
    if (file) m.timecode = timecode_of(file->spec);
    return m;
}

template <class T>
void spread(const T* src, const Header& h, std::size_t count, T opaque, T* dst)
{
    const int n = h.fileChannels;
    for (std::size_t i = 0; i < count; ++i, src += n, dst += 4) {
        for (int c = 0; c < 3; ++c) dst[c] = src[h.source[c]];
        dst[3] = h.source[3] >= 0 ? src[h.source[3]] : opaque;
    }
}

bool same_layout(const Header& a, const Header& b)
{
    return a.fileChannels == b.fileChannels && a.channels == b.channels && std::equal(a.source, a.source + 4, b.source);
}

// With `band`, the pixels of a 10-bit RGB DPX file and of a file of halves
// go to it a band of rows at a time instead, `banded` is set, and the image
// returned has its size but no pixels.
Image read_file(const std::string& path, const Header* expect, const ReadOptions& options,
                const FrameBand* band = nullptr, bool* banded = nullptr)
{
    if (banded) *banded = false;
    Header h;
    auto in = open_input(path, options, h);
    if (expect && (h.width != expect->width || h.height != expect->height))
        throw AppError("cannot use " + path + ": it is " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                       ", the first frame " + std::to_string(expect->width) + "x" + std::to_string(expect->height));
    if (expect && !same_layout(h, *expect))
        throw AppError("cannot use " + path + ": its channels differ from those of the first frame");
    if (h.file && h.file->format == "dpx") {
        const std::string cut = dpx_cut_short(path);
        if (!cut.empty()) {
            if (!options.acceptCorrupt)
                throw AppError("cannot read " + path + ": " + cut + " (--accept-corrupt renders it as read)");
            std::fprintf(stderr, "velnor: warning: %s: %s (rendered as read)\n", path.c_str(), cut.c_str());
        }
    }
    const int nch = h.fileChannels;
    const bool ordered = h.source[0] == 0 && h.source[1] == 1 && h.source[2] == 2;
    const bool rgb = ordered && nch == 3 && h.source[3] < 0, rgba = ordered && nch == 4 && h.source[3] == 3;
    Image img;
    // The size alone, for a frame whose pixels went to the band.
    auto handed_over = [&]() {
        Image size;
        size.width = h.width;
        size.height = h.height;
        size.type = h.type;
        *banded = true;
        return size;
    };
    if (h.file && h.file->format == "dpx" && rgb && h.type == SampleType::U16 &&
        h.file->spec.get_int_attribute("oiio:BitsPerSample") == 10) {
        if (band && read_dpx_rgb10(path, h.width, h.height, *band)) return handed_over();
        if (!band && read_dpx_rgb10(path, h.width, h.height, img)) return img;
    }
    if (h.file && h.file->format == "png" && (rgb || rgba) && read_png(path, h.width, h.height, h.type, img))
        return img;
    const bool halves = h.allHalf;
    const bool bandHalves = halves && band;
    if (!bandHalves) img.allocate(h.width, h.height, h.type);
    const std::size_t count = (std::size_t)h.width * h.height;
    // RGB or RGBA in that order are read straight into the frame's pixels;
    // other layouts, and halves (converted here), through a buffer of the
    // file's channels.
    const bool inPlace = !halves && (rgb || rgba);
    FrameBytes raw;
    if (!inPlace) raw.resize(count * nch * (halves ? 2 : img.sample_size()));
    // img's type where it has no pixels.
    img.type = h.type;
    const bool read = inPlace  ? in->read_image(0, 0, 0, nch, oiio_type(img.type), img.pixels.data(),
                                                (OIIO::stride_t)(4 * img.sample_size()))
                      : halves ? in->read_image(0, 0, 0, nch, OIIO::TypeDesc::HALF, raw.data())
                               : in->read_image(0, 0, 0, nch, oiio_type(img.type), raw.data());
    if (!read) {
        const std::string why = first_line(in->geterror());
        throw AppError("cannot read " + path + ": " + (why.empty() ? "its pixels cannot be read" : why));
    }
    // Readers report truncated or corrupt data as an error message beside a
    // successful read (the missing part comes back grey).
    const std::string warning = first_line(in->geterror());
    if (!warning.empty()) {
        if (!options.acceptCorrupt)
            throw AppError("cannot read " + path + ": " + warning + " (--accept-corrupt renders it as read)");
        std::fprintf(stderr, "velnor: warning: %s: %s (rendered as read)\n", path.c_str(), warning.c_str());
    }
    if (inPlace) {
        if (rgb) img.make_opaque();
        return img;
    }
    if (bandHalves) {
        // Rows of about 64 KiB of floats at a time, converted and spread.
        const std::size_t width = (std::size_t)h.width;
        const int rowsPerBand = std::max(1, (int)((64u << 10) / (width * 16)));
        std::vector<float> floats(rgb || rgba ? 0 : width * nch * rowsPerBand), rgbaRows(width * 4 * rowsPerBand);
        const auto* src = reinterpret_cast<const std::uint16_t*>(raw.data());
        for (int y = 0; y < h.height; y += rowsPerBand) {
            const int rows = std::min(rowsPerBand, h.height - y);
            const std::size_t n = width * rows;
            const std::uint16_t* from = src + width * y * nch;
            if (rgb) {
                halves_rgb_to_floats_rgba(from, rgbaRows.data(), n);
            } else if (rgba) {
                halves_to_floats(from, rgbaRows.data(), n * 4);
            } else {
                halves_to_floats(from, floats.data(), n * nch);
                spread<float>(floats.data(), h, n, 1.0f, rgbaRows.data());
            }
            (*band)(y, rows, SampleType::Float, rgbaRows.data());
        }
        return handed_over();
    }
    if (halves) {
        // A few thousand samples at a time, converted and spread.
        constexpr std::size_t kChunk = 1024;
        float floats[kChunk * 4];
        const auto* src = reinterpret_cast<const std::uint16_t*>(raw.data());
        auto* dst = reinterpret_cast<float*>(img.pixels.data());
        if (rgba) {
            halves_to_floats(src, dst, count * 4);
            return img;
        }
        if (rgb) {
            halves_rgb_to_floats_rgba(src, dst, count);
            return img;
        }
        for (std::size_t i = 0; i < count; i += kChunk) {
            const std::size_t n = std::min(kChunk, count - i);
            halves_to_floats(src + i * nch, floats, n * nch);
            spread<float>(floats, h, n, 1.0f, dst + 4 * i);
        }
        return img;
    }
    if (img.type == SampleType::U8)
        spread<std::uint8_t>(raw.data(), h, count, 255, img.pixels.data());
    else if (img.type == SampleType::U16)
        spread<std::uint16_t>(reinterpret_cast<const std::uint16_t*>(raw.data()), h, count, 65535,
                              reinterpret_cast<std::uint16_t*>(img.pixels.data()));
    else
        spread<float>(reinterpret_cast<const float*>(raw.data()), h, count, 1.0f,
                      reinterpret_cast<float*>(img.pixels.data()));
    return img;
}

class ImageSource : public FrameSource {
public:
    ImageSource(const std::string& path, const ReadOptions& options) : path_(path), options_(options)
    {
        open_input(path, options, header_);
        describe(header_, info_);
        info_.still = true;
        info_.frameCount = 1;
        info_.kind = "image";
    }
    const ClipInfo& info() const override { return info_; }
    Image read(int) override { return read_file(path_, &header_, options_); }
    Image read_into(int, const FrameBand& band, bool& banded) override
    {
        return read_file(path_, &header_, options_, &band, &banded);
    }
    FrameMeta metadata(int) const override { return meta_of(header_.file); }

private:
    std::string path_;
    ReadOptions options_;
    Header header_;
    ClipInfo info_;
};

// The directory is listed once; the numbers found are the frames.
class SequenceSource : public FrameSource {
public:
    SequenceSource(const std::string& pattern, const ReadOptions& options)
        : pattern_(pattern), options_(options), numbers_(sequence_numbers(pattern))
    {
        if (numbers_.empty()) throw AppError("cannot read " + pattern + ": no files match the pattern");
        open_input(sequence_file(pattern, numbers_.front()), options, header_);
        describe(header_, info_);
        info_.firstNumber = numbers_.front();
        info_.frameCount = numbers_.back() - numbers_.front() + 1;
        info_.kind = "sequence";
    }
    const ClipInfo& info() const override { return info_; }
    bool has_frame(int index) const override
    {
        return std::binary_search(numbers_.begin(), numbers_.end(), info_.firstNumber + index);
    }
    std::vector<int> present(int first, int last) const override
    {
        std::vector<int> indices;
        auto a = std::lower_bound(numbers_.begin(), numbers_.end(), info_.firstNumber + std::max(first, 0));
        for (; a != numbers_.end() && *a - info_.firstNumber <= last; ++a) indices.push_back(*a - info_.firstNumber);
        return indices;
    }
    Image read(int index) override
    {
        const std::string file = sequence_file(pattern_, info_.firstNumber + index);
        if (!has_frame(index)) throw AppError("cannot read " + file + ": the sequence has no such frame");
        return read_file(file, &header_, options_);
    }
    Image read_into(int index, const FrameBand& band, bool& banded) override
    {
        banded = false;
        const std::string file = sequence_file(pattern_, info_.firstNumber + index);
        if (!has_frame(index)) throw AppError("cannot read " + file + ": the sequence has no such frame");
        return read_file(file, &header_, options_, &band, &banded);
    }
    // Each file's own header: its timecode and attributes go to the file
    // written for it. A header that cannot be read again gives the first
    // file's.
    FrameMeta metadata(int index) const override
    {
        try {
            Header h;
            ReadOptions relaxed = options_;
            relaxed.acceptCorrupt = true;
            open_input(sequence_file(pattern_, info_.firstNumber + index), relaxed, h);
            return meta_of(h.file);
        } catch (const AppError&) {
            return meta_of(header_.file);
        }
    }

private:
    std::string pattern_;
    ReadOptions options_;
    std::vector<int> numbers_;
    Header header_;
    ClipInfo info_;
};

template <class T>
void gather(const T* src, int channels, std::size_t count, T* dst)
{
    for (std::size_t i = 0; i < count; ++i, src += 4, dst += channels) {
        if (channels <= 2) {
            // Grey from RGB: the mean, which leaves equal channels unchanged.
            if (src[0] == src[1] && src[1] == src[2])
                dst[0] = src[0];
            else if constexpr (std::is_floating_point<T>::value)
                dst[0] = (src[0] + src[1] + src[2]) / 3.0f;
            else
                dst[0] = (T)(((unsigned)src[0] + src[1] + src[2] + 1) / 3);
            if (channels == 2) dst[1] = src[3];
        } else {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            if (channels == 4) dst[3] = src[3];
        }
    }
}

// How the files of an output are written besides their pixels.
struct FileSettings {
    int channels = 3;
    SampleType fileType = SampleType::U8;
    bool overwrite = false;
    std::string compression; // empty: the input file's, else the format's default
    Rate rate{0, 0};         // written into the header where the format has a place; 0/0: none
    int bits = 0;            // 10 or 12: the depth of a 16-bit input without a header (a movie)
    std::string format;      // the writer's format name, where known beforehand
};

// The depth a format holds at most: floats are kept by the formats not
// listed.
int format_bits(const std::string& format)
{
    if (format == "png" || format == "pnm" || format == "sgi" || format == "jpeg2000") return 16;
    if (format == "jpeg" || format == "bmp" || format == "targa" || format == "gif" || format == "webp" ||
        format == "ico" || format == "psd")
        return 8;
    return 32;
}

// The input's attributes that a file of this format takes: all of them in
// the same format, except what describes the reading itself; in another
// format only those that do not belong to the input's format (OpenImageIO
// leaves out names prefixed by another format).
bool carried(const std::string& name, bool sameFormat)
{
    if (name == "oiio:subimages" || name == "oiio:UnassociatedAlpha" || name == "oiio:ioproxy") return false;
    if (sameFormat) return true;
    return name != "compression" && name != "CompressionQuality" && name != "oiio:BitsPerSample" &&
           name != "planarconfig";
}

// Whether a format can place the data window of a header in its display
// window.
bool holds_windows(const OIIO::ImageOutput& out, const Window& data, const Window& display)
{
    if (data == display) return true;
    if (!out.supports("displaywindow")) return false;
    const bool negative = data.x < 0 || data.y < 0 || display.x < 0 || display.y < 0;
    return !negative || out.supports("negativeorigin");
}

// What files are written with unless --compression says otherwise. An
// input file's own method stays in an output of its format (a ZIP or DWAA
// plate gives ZIP or DWAA files), at the fastest level where the method
// has levels; otherwise a lossless compression that costs little time next
// to a render, or none where every lossless one costs much and saves
// little. Measured on 1080p photographs: OpenEXR half PIZ is both faster
// and smaller than ZIP; PNG at level 1 with the "up" row filter takes a
// fifth of the time of the default level 6 for about 15 % more bytes;
// 16-bit TIFF ZIP, even at level 1, takes five times as long as no
// compression to save a fifth of the bytes, and LZW saves nothing.
void fast_compression(const std::string& format, OIIO::ImageSpec& spec)
{
    const std::string kept = lower(spec.get_string_attribute("compression"));
    if (format == "openexr") {
        if (kept == "zip" || kept == "zips")
            spec.attribute("compression", kept + ":1");
        else if (kept.empty())
            spec.attribute("compression", "piz");
    } else if (format == "tiff") {
        if (kept == "zip")
            spec.attribute("compression", "zip:1");
        else if (kept.empty())
            spec.attribute("compression", "none");
    } else if (format == "png") {
        spec.attribute("png:compressionLevel", 1);
        spec.attribute("png:filter", 32); // PNG_FILTER_UP
    }
}

// The ImageSpec to write a frame with: the input file's header where there is
// one, the output's own channels, type and windows, the frame's timecode
// and the clip's rate.
OIIO::ImageSpec output_spec(const Image& image, const FileSettings& s, const FrameMeta& meta,
                            const OIIO::ImageOutput& out)
{
    const std::string format = out.format_name();
    const int channels = s.channels;
    OIIO::ImageSpec spec(image.width, image.height, channels, oiio_type(s.fileType));
    if (channels == 2) spec.channelnames = {"Y", "A"};
    if (channels == 1) spec.channelnames = {"Y"};
    spec.alpha_channel = channels == 2 ? 1 : channels == 4 ? 3 : -1;
    // Formats that hold 16-bit integers but no floats would fall back to
    // 8 bits for a float frame; 16 bits keep more of it.
    if ((s.fileType == SampleType::Float || s.fileType == SampleType::Half) && format_bits(format) == 16)
        spec.set_format(OIIO::TypeDesc::UINT16);
    if (meta.header) {
        const OIIO::ImageSpec& in = meta.header->spec;
        const bool same = meta.header->format == format && in.format == spec.format;
        for (const OIIO::ParamValue& p : in.extra_attribs)
            if (carried(p.name().string(), same)) spec.extra_attribs.add_or_replace(p);
        const Window data{in.x, in.y, in.width, in.height},
            display{in.full_x, in.full_y, in.full_width, in.full_height};
        if (data.width == image.width && data.height == image.height && holds_windows(out, data, display)) {
            spec.x = in.x;
            spec.y = in.y;
            spec.full_x = in.full_x;
            spec.full_y = in.full_y;
            spec.full_width = in.full_width;
            spec.full_height = in.full_height;
        }
        if (same && in.tile_width > 0 && out.supports("tiles")) {
            spec.tile_width = in.tile_width;
            spec.tile_height = in.tile_height;
            spec.tile_depth = in.tile_depth;
        }
    }
    if (!meta.header && s.bits > 0 && spec.format == OIIO::TypeDesc::UINT16 && format == "dpx")
        spec.attribute("oiio:BitsPerSample", s.bits);
    std::uint32_t bcd = 0;
    if (!meta.timecode.empty() && timecode_to_bcd(meta.timecode, bcd)) {
        const std::uint32_t tc[2] = {bcd, 0};
        if (!spec.find_attribute("smpte:TimeCode")) spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, tc);
    }
    if (s.rate.num > 0 && s.rate.den > 0) {
        const int r[2] = {s.rate.num, s.rate.den};
        spec.attribute("FramesPerSecond", OIIO::TypeRational, r);
        if (format == "dpx") spec.attribute("dpx:FrameRate", (float)((double)s.rate.num / s.rate.den));
    }
    if (!s.compression.empty()) {
        // The level asked for, not the input's.
        spec.erase_attribute("openexr:dwaCompressionLevel");
        spec.erase_attribute("CompressionQuality");
        spec.attribute("compression", s.compression);
        // The PNG writer takes its level from an attribute of its own.
        const std::size_t colon = s.compression.find(':');
        if (format == "png" && colon != std::string::npos)
            spec.attribute("png:compressionLevel", std::stoi(s.compression.substr(colon + 1)));
    } else {
        fast_compression(format, spec);
    }
    spec.attribute("oiio:UnassociatedAlpha", 1);
    return spec;
}

// The pixels in the file's channel count.
void pack(const Image& image, int channels, std::vector<std::uint8_t>& packed)
{
    const std::size_t count = (std::size_t)image.width * image.height;
    packed.resize(count * channels * image.sample_size());
    if (image.type == SampleType::U8)
        gather<std::uint8_t>(image.pixels.data(), channels, count, packed.data());
    else if (image.type == SampleType::U16)
        gather<std::uint16_t>(reinterpret_cast<const std::uint16_t*>(image.pixels.data()), channels, count,
                              reinterpret_cast<std::uint16_t*>(packed.data()));
    else
        gather<float>(reinterpret_cast<const float*>(image.pixels.data()), channels, count,
                      reinterpret_cast<float*>(packed.data()));
}

// A writer's message about the temporary file, told about the final one.
std::string about_final(std::string message, const OutputFile& file)
{
    message = first_line(message);
    for (std::size_t at; (at = message.find(file.temp_path())) != std::string::npos;)
        message.replace(at, file.temp_path().size(), file.final_path());
    return message.empty() ? "write failed" : message;
}

// Why a writer that writes the temporary file itself failed. Its own words
// ("Could not open", "TIFFWriteScanline failed") hide a full disk, so the
// system's reason comes first: the error its last write left, or a file
// system with no room left.
std::string write_failure(const std::string& message, const OutputFile& file, int err)
{
    if (err == ENOSPC || err == EDQUOT || err == EFBIG || err == EIO) return std::strerror(err);
    const std::string& temp = file.temp_path();
    const std::size_t slash = temp.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : temp.substr(0, slash);
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) return std::strerror(ENOSPC);
    return about_final(message, file);
}

// An encoded file in memory, like the library's vector output except that
// its buffer grows without first clearing the bytes about to be written
// (a gap a writer seeks over is cleared).
class MemoryOutput final : public OIIO::Filesystem::IOProxy {
public:
    explicit MemoryOutput(std::size_t expected) : IOProxy("", Write) { bytes_.reserve(expected); }
    const char* proxytype() const override { return "memoryoutput"; }
    std::size_t write(const void* buf, std::size_t size) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t n = put(buf, size, m_pos);
        m_pos += (std::int64_t)n;
        return n;
    }
    std::size_t pwrite(const void* buf, std::size_t size, std::int64_t offset) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return put(buf, size, offset);
    }
    std::size_t size() const override { return bytes_.size(); }
    const FrameBytes& bytes() const { return bytes_; }

private:
    std::size_t put(const void* buf, std::size_t size, std::int64_t offset)
    {
        if (offset < 0) return 0;
        const std::size_t at = (std::size_t)offset, old = bytes_.size();
        if (at + size > old) {
            bytes_.resize(at + size);
            if (at > old) std::memset(bytes_.data() + old, 0, at - old);
        }
        if (size) std::memcpy(bytes_.data() + at, buf, size);
        return size;
    }

    FrameBytes bytes_;
    std::mutex mutex_;
};

// A file velnor encoded itself, through the checked output file.
void write_encoded_bytes(const std::string& path, const FrameBytes& bytes, bool overwrite)
{
    OutputFile file(path, overwrite);
    file.write(bytes.data(), bytes.size());
    file.commit();
}

// Formats that can encode into memory do, and their bytes go through the
// checked output file; the rest write the temporary file themselves, which
// is then read back, since their own write errors may go unreported. TIFF
// is among the rest: its writer claims to encode into memory, but a file
// with an Exif block (which an sRGB colour space brings) comes out there
// without the image's size and cannot be read.
void write_encoded(const std::string& path, std::unique_ptr<OIIO::ImageOutput> out, const OIIO::ImageSpec& spec,
                   const void* data, OIIO::TypeDesc type, OIIO::stride_t xstride, bool overwrite)
{
    OutputFile file(path, overwrite);
    const std::size_t bytes = (std::size_t)spec.width * spec.height * spec.nchannels * type.size();
    const std::string out_format = out->format_name();
    if (out->supports("ioproxy") && out_format != "tiff") {
        // Room for the uncompressed pixels and a header, so that the
        // encoded file seldom moves while it grows.
        MemoryOutput proxy((std::size_t)spec.width * spec.height * spec.nchannels * spec.format.size() + 65536);
        out->set_ioproxy(&proxy);
        if (!(out->open(path, spec) && out->write_image(type, data, xstride) && out->close()))
            throw AppError("cannot write " + path + ": " + about_final(out->geterror(), file));
        out.reset();
        file.write(proxy.bytes().data(), proxy.bytes().size());
    } else {
        errno = 0;
        if (!(out->open(file.temp_path(), spec) && out->write_image(type, data, xstride) && out->close())) {
            const int err = errno;
            throw AppError("cannot write " + path + ": " + write_failure(out->geterror(), file, err));
        }
        out.reset();
        // A TIFF file whose directory lists all of its data within the file
        // is complete (a write that failed unreported leaves it shorter);
        // other files are decoded again.
        const int within = out_format == "tiff" ? tiff_data_within(file.temp_path()) : -1;
        if (within == 0) throw AppError("cannot write " + path + ": the written file does not read back complete");
        if (within < 0) {
            const OIIO::ImageSpec config = unassociated_config();
            auto back = OIIO::ImageInput::open(file.temp_path(), &config);
            std::vector<std::uint8_t> check(bytes);
            if (!back || !back->read_image(0, 0, 0, spec.nchannels, type, check.data()) || !back->geterror().empty())
                throw AppError("cannot write " + path + ": the written file does not read back complete");
        }
    }
    file.commit();
}

void write_file(const std::string& path, const Image& image, const FileSettings& s, const FrameMeta& meta)
{
    auto out = OIIO::ImageOutput::create(path);
    if (!out) throw AppError("cannot write " + path + ": " + oiio_error("no image format for this file name"));
    const int channels = std::max(1, std::min(s.channels, 4));
    FileSettings settings = s;
    settings.channels = channels;
    // RGB and RGBA are written from the frame's pixels (RGB skipping each
    // alpha sample); grey is computed into a buffer first. Floats for a
    // file of halves are converted here.
    const OIIO::ImageSpec spec = output_spec(image, settings, meta, *out);
    std::vector<std::uint8_t> packed;
    FrameBytes halves;
    const void* data = image.pixels.data();
    OIIO::TypeDesc type = oiio_type(image.type);
    OIIO::stride_t xstride = (OIIO::stride_t)(4 * image.sample_size());
    if (channels <= 2) {
        pack(image, channels, packed);
        data = packed.data();
        xstride = OIIO::AutoStride;
    }
    if (image.type == SampleType::Float && spec.format == OIIO::TypeDesc::HALF) {
        const std::size_t samples = (std::size_t)image.width * image.height * (channels <= 2 ? channels : 4);
        halves.resize(samples * 2);
        floats_to_halves(static_cast<const float*>(data), reinterpret_cast<std::uint16_t*>(halves.data()), samples);
        data = halves.data();
        type = OIIO::TypeDesc::HALF;
        if (channels > 2) xstride = 4 * 2;
    }
    if (std::string(out->format_name()) == "dpx" && channels == 3 && type == OIIO::TypeDesc::UINT16) {
        FrameBytes dpx;
        if (encode_dpx_rgb10(path, spec, image, dpx)) {
            write_encoded_bytes(path, dpx, s.overwrite);
            return;
        }
    }
    // PNG at velnor's fast default, "up" filter and level 1, with its zlib
    // stream coded by velnor's run coder.
    if (std::string(out->format_name()) == "png" && s.compression.empty() && (channels == 3 || channels == 4) &&
        type == spec.format) {
        FrameBytes png;
        if (encode_png(path, spec, image, 1, png)) {
            write_encoded_bytes(path, png, s.overwrite);
            return;
        }
    }
    write_encoded(path, std::move(out), spec, data, type, xstride, s.overwrite);
}

// The writer and the description of a file of `channels` for a frame
// written from its rows (`type`: the sample type the description starts
// from); null where no writer of `format` (of any format if empty) takes
// the path.
std::unique_ptr<OIIO::ImageOutput> rows_output(const std::string& path, const FrameRows& rows, SampleType type,
                                               int channels, const char* format, const FileSettings& s,
                                               const FrameMeta& meta, OIIO::ImageSpec& spec)
{
    auto out = OIIO::ImageOutput::create(path);
    if (!out || (*format && std::string(out->format_name()) != format)) return nullptr;
    FileSettings settings = s;
    settings.channels = channels;
    Image size; // no pixels: the description needs the size and type only
    size.width = rows.width;
    size.height = rows.height;
    size.type = type;
    spec = output_spec(size, settings, meta, *out);
    return out;
}

// A 10-bit RGB DPX file packed from the frame's rows a band at a time;
// false, having written nothing, for any other file.
bool write_dpx_rows(const std::string& path, const FrameRows& rows, const FileSettings& s, const FrameMeta& meta)
{
    if (s.format != "dpx" || rows.type != SampleType::U16 || std::max(1, std::min(s.channels, 4)) != 3)
        return false;
    OIIO::ImageSpec spec;
    if (!rows_output(path, rows, rows.type, 3, "dpx", s, meta, spec)) return false;
    FrameBytes dpx;
    const std::size_t rowBytes = (std::size_t)rows.width * 4 * sizeof(std::uint16_t);
    auto band = [&](int y, int n, std::uint16_t* scratch) {
        rows.convert(y, n, reinterpret_cast<std::uint8_t*>(scratch), rowBytes);
        return scratch;
    };
    if (!encode_dpx_rgb10(path, spec, rows.width, rows.height, band, dpx)) return false;
    write_encoded_bytes(path, dpx, s.overwrite);
    return true;
}

// A file of halves in RGB or RGBA from the frame's rows, converted a band
// at a time into the file's channels, so that neither a whole frame of
// floats nor the image library's own copy of the channels comes between;
// false, having written nothing, for any other file.
bool write_half_rows(const std::string& path, const FrameRows& rows, const FileSettings& s, const FrameMeta& meta)
{
    const int channels = std::max(1, std::min(s.channels, 4));
    if (rows.type != SampleType::Half || channels < 3 || s.format.empty() || s.format == "dpx") return false;
    OIIO::ImageSpec spec;
    auto out = rows_output(path, rows, SampleType::Float, channels, "", s, meta, spec);
    if (!out || spec.format != OIIO::TypeDesc::HALF) return false;
    const std::size_t width = (std::size_t)rows.width;
    FrameBytes halves(width * rows.height * channels * 2);
    const int band = std::max(1, (int)((64u << 10) / (width * 16)));
    std::vector<float> floats(width * 4 * (std::size_t)std::min(band, rows.height));
    for (int y = 0; y < rows.height; y += band) {
        const int n = std::min(band, rows.height - y);
        rows.convert(y, n, reinterpret_cast<std::uint8_t*>(floats.data()), width * 4 * sizeof(float));
        const std::size_t pixels = width * n;
        std::uint16_t* to = reinterpret_cast<std::uint16_t*>(halves.data()) + width * y * channels;
        if (channels == 3)
            floats_rgba_to_halves_rgb(floats.data(), to, pixels);
        else
            floats_to_halves(floats.data(), to, pixels * 4);
    }
    write_encoded(path, std::move(out), spec, halves.data(), OIIO::TypeDesc::HALF, OIIO::AutoStride, s.overwrite);
    return true;
}

// An LZW TIFF file of 8- or 16-bit RGB or RGBA coded by velnor from the
// frame's rows a strip at a time; false, having written nothing, for any
// other file.
bool write_tiff_rows(const std::string& path, const FrameRows& rows, const FileSettings& s, const FrameMeta& meta)
{
    const int channels = std::max(1, std::min(s.channels, 4));
    if (s.format != "tiff" || (rows.type != SampleType::U8 && rows.type != SampleType::U16) || channels < 3)
        return false;
    // LZW as --compression asks, or kept from a TIFF input (the description
    // below says for certain).
    const bool kept = meta.header && meta.header->format == "tiff" &&
                      lower(meta.header->spec.get_string_attribute("compression")) == "lzw";
    if (s.compression.empty() ? !kept : lower(s.compression) != "lzw") return false;
    OIIO::ImageSpec spec;
    if (!rows_output(path, rows, rows.type, channels, "tiff", s, meta, spec) ||
        lower(spec.get_string_attribute("compression")) != "lzw" || spec.format != oiio_type(rows.type))
        return false;
    FrameBytes tiff;
    if (!encode_tiff_lzw(path, spec, rows.width, rows.height, rows.convert, tiff)) return false;
    write_encoded_bytes(path, tiff, s.overwrite);
    return true;
}

// The file of a frame written from its rows where its format takes them so.
bool write_rows_file(const std::string& path, const FrameRows& rows, const FileSettings& s, const FrameMeta& meta)
{
    return write_dpx_rows(path, rows, s, meta) || write_half_rows(path, rows, s, meta) ||
           write_tiff_rows(path, rows, s, meta);
}

// The compressions a format's writer knows, with the level or quality some
// of them take after a colon ("zip:9", "dwaa:45", "jpeg:90").
void check_compression(const std::string& format, const std::string& c)
{
    if (c.empty()) return;
    const std::size_t colon = c.find(':');
    const std::string method = lower(c.substr(0, colon));
    const std::string level = colon == std::string::npos ? std::string() : c.substr(colon + 1);
    const bool number = !level.empty() && level.size() <= 3 &&
                        std::all_of(level.begin(), level.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    struct Known {
        const char* format;
        const char* methods; // with a '+' after those that take a level
    };
    static const Known kKnown[] = {
        {"openexr", "none rle zips zip+ piz pxr24 b44 b44a dwaa+ dwab+"},
        {"tiff", "none lzw zip+ packbits jpeg+"},
        {"png", "zip+"},
        {"jpeg", "jpeg+"},
    };
    for (const Known& k : kKnown) {
        if (format != k.format) continue;
        const std::string list = std::string(" ") + k.methods + " ";
        const bool plain = list.find(" " + method + " ") != std::string::npos;
        const bool leveled = list.find(" " + method + "+ ") != std::string::npos;
        if ((plain || leveled) && (level.empty() || (leveled && number))) return;
        std::string shown = k.methods;
        for (std::size_t at; (at = shown.find('+')) != std::string::npos;) shown.replace(at, 1, "[:N]");
        throw usage_error("--compression " + c + ": " + format + " files take " + shown);
    }
    throw usage_error("--compression " + c + ": velnor sets no compression for " + format + " files");
}

// An output of image files, set up once: what each file is written with,
// and what the format cannot carry, said before anything renders.
FileSettings file_settings(const std::string& path, const SinkSpec& spec)
{
    auto out = OIIO::ImageOutput::create(path);
    if (!out) throw usage_error("cannot write " + path + ": " + oiio_error("no image format for this file name"));
    const std::string format = out->format_name();
    FileSettings s;
    s.format = format;
    s.channels = spec.channels;
    s.fileType = spec.fileType;
    s.overwrite = spec.overwrite;
    s.compression = spec.encode.compression;
    check_compression(format, s.compression);
    const ClipInfo& in = spec.source;
    if (spec.encode.fps.num > 0)
        s.rate = spec.encode.fps;
    else if (in.rateKnown && !in.still)
        s.rate = spec.rate;
    if (!in.header && (in.bitsPerSample == 10 || in.bitsPerSample == 12)) s.bits = in.bitsPerSample;
    std::vector<std::string> losses;
    if ((s.channels == 2 || s.channels == 4) && !out->supports("alpha")) {
        --s.channels;
        losses.push_back("alpha is dropped");
    }
    const int bits = format_bits(format);
    const bool isFloat = s.fileType == SampleType::Float || s.fileType == SampleType::Half;
    if (isFloat && bits < 32)
        losses.push_back(std::string(in.linear ? "linear " : "") + "float values are clipped to 0..1 and kept to " +
                         std::to_string(bits) + " bits");
    else if (!isFloat && sample_bits(s.fileType) > bits)
        losses.push_back(std::to_string(sample_bits(s.fileType)) + "-bit samples are kept to " + std::to_string(bits) +
                         " bits");
    if (!holds_windows(*out, in.data, in.display) && in.display.width > 0)
        losses.push_back("the data window is written as the whole image, without its place in the " +
                         std::to_string(in.display.width) + "x" + std::to_string(in.display.height) +
                         " display window");
    if (!losses.empty()) {
        std::string line = path + " (" + format + ") cannot carry all of the input: ";
        for (std::size_t i = 0; i < losses.size(); ++i) line += (i ? "; " : "") + losses[i];
        warn_line(line);
    }
    return s;
}

FrameMeta meta_for(const SinkSpec& spec, int number) { return spec.metadata ? spec.metadata(number) : FrameMeta(); }

class ImageSink : public FrameSink {
public:
    ImageSink(const std::string& path, const SinkSpec& spec)
        : path_(path), spec_(spec), settings_(file_settings(path, spec))
    {
    }
    void write(int number, const Image& image) override
    {
        write_file(path_, image, settings_, meta_for(spec_, number));
    }
    bool write_rows(int number, const FrameRows& rows) override
    {
        return write_rows_file(path_, rows, settings_, meta_for(spec_, number));
    }
    void finish() override {}
    std::string describe() const override { return path_; }

private:
    std::string path_;
    SinkSpec spec_;
    FileSettings settings_;
};

// Every frame of a sequence is a file of its own: it appears under its
// final name as soon as it is complete.
class SequenceSink : public FrameSink {
public:
    SequenceSink(const std::string& pattern, const SinkSpec& spec)
        : pattern_(pattern), spec_(spec), settings_(file_settings(sequence_file(pattern, spec.firstNumber), spec))
    {
    }
    void write(int number, const Image& image) override
    {
        write_file(sequence_file(pattern_, number), image, settings_, meta_for(spec_, number));
        ++count_;
    }
    bool write_rows(int number, const FrameRows& rows) override
    {
        if (!write_rows_file(sequence_file(pattern_, number), rows, settings_, meta_for(spec_, number))) return false;
        ++count_;
        return true;
    }
    void finish() override {}
    std::string describe() const override { return pattern_ + " (" + std::to_string(count_) + " files)"; }

private:
    std::string pattern_;
    SinkSpec spec_;
    FileSettings settings_;
    int count_ = 0;
};

} // namespace

void check_image_format(const std::string& path)
{
    if (!OIIO::ImageOutput::create(path))
        throw usage_error("cannot write " + path + ": " + oiio_error("no image format for this file name"));
}

void write_image(const std::string& path, const Image& image, int channels, SampleType fileType, bool overwrite)
{
    FileSettings s;
    s.channels = channels;
    s.fileType = fileType;
    s.overwrite = overwrite;
    write_file(path, image, s, FrameMeta());
}

namespace {

// An OpenEXR method without its level ("zip:1" -> "zip").
std::string exr_method(const OIIO::ImageSpec& spec)
{
    const std::string c = lower(spec.get_string_attribute("compression"));
    return c.substr(0, c.find(':'));
}

bool copies_scanlines(const std::string& method) { return method == "none" || method == "rle"; }

} // namespace

bool exr_thread_pool_pays(const std::vector<const ClipInfo*>& layers, const std::string& outputFile,
                          const EncodeOptions& encode)
{
    bool any = false;
    for (const ClipInfo* layer : layers) {
        if (!layer || !layer->header || layer->header->format != "openexr") continue;
        if (!copies_scanlines(exr_method(layer->header->spec))) return true;
        any = true;
    }
    auto out = outputFile.empty() ? nullptr : OIIO::ImageOutput::create(outputFile);
    if (out && std::string(out->format_name()) == "openexr") {
        // The compression the files get, as output_spec chooses it.
        OIIO::ImageSpec spec;
        const ClipInfo* source = layers.empty() ? nullptr : layers.front();
        if (source && source->header && source->header->format == "openexr") spec = source->header->spec;
        if (!encode.compression.empty())
            spec.attribute("compression", encode.compression);
        else
            fast_compression("openexr", spec);
        if (!copies_scanlines(exr_method(spec))) return true;
        any = true;
    }
    return !any;
}

void use_exr_thread_pool(bool on) { OIIO::attribute("exr_threads", on ? 0 : -1); }

std::unique_ptr<FrameSource> open_image_source(const std::string& path, const ReadOptions& options)
{
    return std::make_unique<ImageSource>(path, options);
}
std::unique_ptr<FrameSource> open_sequence_source(const std::string& pattern, const ReadOptions& options)
{
    return std::make_unique<SequenceSource>(pattern, options);
}
std::unique_ptr<FrameSink> open_image_sink(const std::string& path, const SinkSpec& spec)
{
    return std::make_unique<ImageSink>(path, spec);
}
std::unique_ptr<FrameSink> open_sequence_sink(const std::string& pattern, const SinkSpec& spec)
{
    return std::make_unique<SequenceSink>(pattern, spec);
}

} // namespace velnor
