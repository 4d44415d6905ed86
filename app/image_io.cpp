// Still images and numbered sequences through OpenImageIO.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/app_error.h"
#include "app/files.h"
#include "app/media.h"

namespace velnor {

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
    return in;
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

Image read_file(const std::string& path, const Header* expect, const ReadOptions& options)
{
    Header h;
    auto in = open_input(path, options, h);
    if (expect && (h.width != expect->width || h.height != expect->height))
        throw AppError("cannot use " + path + ": it is " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                       ", the first frame " + std::to_string(expect->width) + "x" + std::to_string(expect->height));
    if (expect && !same_layout(h, *expect))
        throw AppError("cannot use " + path + ": its channels differ from those of the first frame");
    const int nch = h.fileChannels;
    Image img;
    img.allocate(h.width, h.height, h.type);
    const std::size_t count = (std::size_t)h.width * h.height;
    std::vector<std::uint8_t> raw(count * nch * img.sample_size());
    if (!in->read_image(0, 0, 0, nch, oiio_type(img.type), raw.data()))
        throw AppError("cannot read " + path + ": " + first_line(in->geterror()));
    // Readers report truncated or corrupt data as an error message beside a
    // successful read (the missing part comes back grey).
    const std::string warning = first_line(in->geterror());
    if (!warning.empty()) {
        if (!options.acceptCorrupt)
            throw AppError("cannot read " + path + ": " + warning + " (--accept-corrupt renders it as read)");
        std::fprintf(stderr, "velnor: warning: %s: %s (rendered as read)\n", path.c_str(), warning.c_str());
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
        info_.width = header_.width;
        info_.height = header_.height;
        info_.channels = header_.channels;
        info_.fileType = header_.type;
        info_.still = true;
        info_.frameCount = 1;
        info_.kind = "image";
    }
    const ClipInfo& info() const override { return info_; }
    Image read(int) override { return read_file(path_, &header_, options_); }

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
        info_.width = header_.width;
        info_.height = header_.height;
        info_.channels = header_.channels;
        info_.fileType = header_.type;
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

// The file's pixels in its channel count, and the spec to write them with.
OIIO::ImageSpec pack(const Image& image, int channels, SampleType fileType, const std::string& format,
                     std::vector<std::uint8_t>& packed)
{
    OIIO::ImageSpec spec(image.width, image.height, channels, oiio_type(fileType));
    if (channels == 2) spec.channelnames = {"Y", "A"};
    if (channels == 1) spec.channelnames = {"Y"};
    spec.alpha_channel = channels == 2 ? 1 : channels == 4 ? 3 : -1;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    // Formats that hold 16-bit integers but no floats would fall back to
    // 8 bits for a float frame; 16 bits keep more of it.
    if ((fileType == SampleType::Float || fileType == SampleType::Half) &&
        (format == "png" || format == "pnm" || format == "sgi" || format == "jpeg2000"))
        spec.set_format(OIIO::TypeDesc::UINT16);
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
    return spec;
}

// A writer's message about the temporary file, told about the final one.
std::string about_final(std::string message, const OutputFile& file)
{
    message = first_line(message);
    for (std::size_t at; (at = message.find(file.temp_path())) != std::string::npos;)
        message.replace(at, file.temp_path().size(), file.final_path());
    return message.empty() ? "write failed" : message;
}

class ImageSink : public FrameSink {
public:
    ImageSink(const std::string& path, const SinkSpec& spec) : path_(path), spec_(spec) {}
    void write(int, const Image& image) override
    {
        write_image(path_, image, spec_.channels, spec_.fileType, spec_.overwrite);
    }
    void finish() override {}
    std::string describe() const override { return path_; }

private:
    std::string path_;
    SinkSpec spec_;
};

// Every frame of a sequence is a file of its own: it appears under its
// final name as soon as it is complete.
class SequenceSink : public FrameSink {
public:
    SequenceSink(const std::string& pattern, const SinkSpec& spec) : pattern_(pattern), spec_(spec) {}
    void write(int number, const Image& image) override
    {
        write_image(sequence_file(pattern_, number), image, spec_.channels, spec_.fileType, spec_.overwrite);
        ++count_;
    }
    void finish() override {}
    std::string describe() const override { return pattern_ + " (" + std::to_string(count_) + " files)"; }

private:
    std::string pattern_;
    SinkSpec spec_;
    int count_ = 0;
};

} // namespace

void check_image_format(const std::string& path)
{
    if (!OIIO::ImageOutput::create(path))
        throw usage_error("cannot write " + path + ": " + oiio_error("no image format for this file name"));
}

// Formats that can encode into memory do, and their bytes go through the
// checked output file; the rest write the temporary file themselves, which
// is then read back, since their own write errors may go unreported.
void write_image(const std::string& path, const Image& image, int channels, SampleType fileType, bool overwrite)
{
    channels = std::max(1, std::min(channels, 4));
    auto out = OIIO::ImageOutput::create(path);
    if (!out) throw AppError("cannot write " + path + ": " + oiio_error("no image format for this file name"));
    std::vector<std::uint8_t> packed;
    const OIIO::ImageSpec spec = pack(image, channels, fileType, out->format_name(), packed);
    OutputFile file(path, overwrite);
    const OIIO::TypeDesc type = oiio_type(image.type);
    if (out->supports("ioproxy")) {
        std::vector<unsigned char> bytes;
        OIIO::Filesystem::IOVecOutput proxy(bytes);
        out->set_ioproxy(&proxy);
        if (!(out->open(path, spec) && out->write_image(type, packed.data()) && out->close()))
            throw AppError("cannot write " + path + ": " + about_final(out->geterror(), file));
        out.reset();
        file.write(bytes.data(), bytes.size());
    } else {
        if (!(out->open(file.temp_path(), spec) && out->write_image(type, packed.data()) && out->close()))
            throw AppError("cannot write " + path + ": " + about_final(out->geterror(), file));
        out.reset();
        const OIIO::ImageSpec config = unassociated_config();
        auto back = OIIO::ImageInput::open(file.temp_path(), &config);
        std::vector<std::uint8_t> check(packed.size());
        if (!back || !back->read_image(0, 0, 0, channels, type, check.data()) || !back->geterror().empty())
            throw AppError("cannot write " + path + ": the written file does not read back complete");
    }
    file.commit();
}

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
