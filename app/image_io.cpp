// Still images and numbered sequences through OpenImageIO.
#include <OpenImageIO/imageio.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "app/app_error.h"
#include "app/media.h"
#include "app/temp_files.h"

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

std::string oiio_error(const std::string& fallback)
{
    std::string e = OIIO::geterror();
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    const std::size_t nl = e.find('\n');
    if (nl != std::string::npos) e = e.substr(0, nl);
    return e.empty() ? fallback : e;
}

struct Header {
    int width, height, channels, alpha;
    SampleType type;
};

std::unique_ptr<OIIO::ImageInput> open_input(const std::string& path, Header& h)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw AppError("cannot read " + path + ": no such file");
    const OIIO::ImageSpec config = unassociated_config();
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) throw AppError("cannot read " + path + ": " + oiio_error("not an image OpenImageIO can read"));
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.width < 1 || spec.height < 1 || spec.nchannels < 1)
        throw AppError("cannot read " + path + ": empty image");
    h.width = spec.width;
    h.height = spec.height;
    h.channels = std::min(spec.nchannels, 4);
    h.alpha = spec.alpha_channel;
    if (spec.nchannels == 2) h.alpha = 1;
    if (spec.nchannels >= 4 && (h.alpha < 3)) h.alpha = 3;
    h.type = file_type_of(spec.format);
    return in;
}

template <class T>
void spread(const T* src, int nch, int alpha, std::size_t count, T opaque, T* dst)
{
    for (std::size_t i = 0; i < count; ++i, src += nch, dst += 4) {
        if (nch <= 2) {
            dst[0] = dst[1] = dst[2] = src[0];
        } else {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
        dst[3] = alpha >= 0 ? src[alpha] : opaque;
    }
}

Image read_file(const std::string& path, const Header* expect)
{
    Header h;
    auto in = open_input(path, h);
    if (expect && (h.width != expect->width || h.height != expect->height))
        throw AppError("cannot use " + path + ": it is " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                       ", the first frame " + std::to_string(expect->width) + "x" + std::to_string(expect->height));
    const int nch = in->spec().nchannels;
    Image img;
    img.allocate(h.width, h.height, h.type);
    const std::size_t count = (std::size_t)h.width * h.height;
    const std::size_t ss = img.sample_size();
    std::vector<std::uint8_t> raw(count * nch * ss);
    const OIIO::TypeDesc t = oiio_type(img.type);
    if (!in->read_image(0, 0, 0, nch, t, raw.data()))
        throw AppError("cannot read " + path + ": " + oiio_error(in->geterror()));
    const int alpha = h.alpha >= 0 && h.alpha < nch ? h.alpha : -1;
    if (img.type == SampleType::U8)
        spread<std::uint8_t>(raw.data(), nch, alpha, count, 255, img.pixels.data());
    else if (img.type == SampleType::U16)
        spread<std::uint16_t>(reinterpret_cast<const std::uint16_t*>(raw.data()), nch, alpha, count, 65535,
                              reinterpret_cast<std::uint16_t*>(img.pixels.data()));
    else
        spread<float>(reinterpret_cast<const float*>(raw.data()), nch, alpha, count, 1.0f,
                      reinterpret_cast<float*>(img.pixels.data()));
    return img;
}

int channels_of(const Header& h) { return h.channels == 2 ? 2 : h.channels == 1 ? 1 : h.alpha >= 0 ? 4 : 3; }

class ImageSource : public FrameSource {
public:
    explicit ImageSource(const std::string& path) : path_(path)
    {
        auto in = open_input(path, header_);
        info_.width = header_.width;
        info_.height = header_.height;
        info_.channels = channels_of(header_);
        info_.fileType = header_.type;
        info_.still = true;
        info_.frameCount = 1;
        info_.kind = "image";
    }
    const ClipInfo& info() const override { return info_; }
    Image read(int) override { return read_file(path_, &header_); }

private:
    std::string path_;
    Header header_;
    ClipInfo info_;
};

class SequenceSource : public FrameSource {
public:
    explicit SequenceSource(const std::string& pattern) : pattern_(pattern)
    {
        const std::vector<int> numbers = sequence_numbers(pattern);
        if (numbers.empty()) throw AppError("cannot read " + pattern + ": no files match the pattern");
        present_.insert(numbers.begin(), numbers.end());
        auto in = open_input(sequence_file(pattern, numbers.front()), header_);
        info_.width = header_.width;
        info_.height = header_.height;
        info_.channels = channels_of(header_);
        info_.fileType = header_.type;
        info_.firstNumber = numbers.front();
        info_.frameCount = numbers.back() - numbers.front() + 1;
        info_.kind = "sequence";
    }
    const ClipInfo& info() const override { return info_; }
    bool has_frame(int index) const override { return present_.count(info_.firstNumber + index) != 0; }
    Image read(int index) override
    {
        const std::string file = sequence_file(pattern_, info_.firstNumber + index);
        if (!has_frame(index)) throw AppError("cannot read " + file + ": the sequence has no such frame");
        return read_file(file, &header_);
    }

private:
    std::string pattern_;
    Header header_;
    ClipInfo info_;
    std::set<int> present_;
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

class ImageSink : public FrameSink {
public:
    ImageSink(const std::string& path, const SinkSpec& spec) : spec_(spec), temp_(path) {}
    void write(int, const Image& image) override
    {
        write_image_file(temp_.path(), image, spec_.channels, spec_.fileType, temp_.final_path());
        written_ = true;
    }
    void finish() override
    {
        if (written_) temp_.commit();
    }
    std::string describe() const override { return temp_.final_path(); }

private:
    SinkSpec spec_;
    TempFile temp_;
    bool written_ = false;
};

// Every frame of a sequence is a file of its own: it appears under its
// final name as soon as it is complete.
class SequenceSink : public FrameSink {
public:
    SequenceSink(const std::string& pattern, const SinkSpec& spec) : pattern_(pattern), spec_(spec) {}
    void write(int number, const Image& image) override
    {
        TempFile temp(sequence_file(pattern_, number));
        write_image_file(temp.path(), image, spec_.channels, spec_.fileType, temp.final_path());
        temp.commit();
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

void write_image_file(const std::string& path, const Image& image, int channels, SampleType fileType,
                      const std::string& shownAs)
{
    const std::string& name = shownAs.empty() ? path : shownAs;
    channels = std::max(1, std::min(channels, 4));
    auto out = OIIO::ImageOutput::create(path);
    if (!out) throw AppError("cannot write " + name + ": " + oiio_error("no image format for this file name"));
    OIIO::ImageSpec spec(image.width, image.height, channels, oiio_type(fileType));
    if (channels == 2) spec.channelnames = {"Y", "A"};
    if (channels == 1) spec.channelnames = {"Y"};
    spec.alpha_channel = channels == 2 ? 1 : channels == 4 ? 3 : -1;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    const std::size_t count = (std::size_t)image.width * image.height;
    std::vector<std::uint8_t> packed(count * channels * image.sample_size());
    if (image.type == SampleType::U8)
        gather<std::uint8_t>(image.pixels.data(), channels, count, packed.data());
    else if (image.type == SampleType::U16)
        gather<std::uint16_t>(reinterpret_cast<const std::uint16_t*>(image.pixels.data()), channels, count,
                              reinterpret_cast<std::uint16_t*>(packed.data()));
    else
        gather<float>(reinterpret_cast<const float*>(image.pixels.data()), channels, count,
                      reinterpret_cast<float*>(packed.data()));
    // Formats that hold 16-bit integers but no floats would fall back to
    // 8 bits for a float frame; 16 bits keep more of it.
    const std::string format = out->format_name();
    if ((fileType == SampleType::Float || fileType == SampleType::Half) &&
        (format == "png" || format == "pnm" || format == "sgi" || format == "jpeg2000"))
        spec.set_format(OIIO::TypeDesc::UINT16);
    bool ok = out->open(path, spec);
    ok = ok && out->write_image(oiio_type(image.type), packed.data()) && out->close();
    if (!ok) {
        std::string e = out ? out->geterror() : std::string();
        const std::size_t nl = e.find('\n');
        if (nl != std::string::npos) e = e.substr(0, nl);
        out.reset();
        std::remove(path.c_str());
        throw AppError("cannot write " + name + ": " + (e.empty() ? "write failed" : e));
    }
}

std::unique_ptr<FrameSource> open_image_source(const std::string& path) { return std::make_unique<ImageSource>(path); }
std::unique_ptr<FrameSource> open_sequence_source(const std::string& pattern)
{
    return std::make_unique<SequenceSource>(pattern);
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
