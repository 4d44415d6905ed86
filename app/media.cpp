// Path kinds, sequence patterns and the choice of reader and writer.
#include "app/media.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "app/app_error.h"

namespace velnor {

namespace fs = std::filesystem;

// Decides from a path how media is read or written, and translates between a sequence pattern and
// the numbered files it stands for. One parser, find_field, locates the number field for
// classifying a path, building a file name and listing a directory, so the three agree on what a
// pattern is. Reading classifies the path inside open_source, while open_sink and output_files
// take a kind the caller already has, because an output's kind also depends on whether the input
// is a still. The rest is small helpers for sample types, opaque alpha, warnings and option
// checks, and no state is kept between calls.
const char* sample_type_name(SampleType t)
{
    switch (t) {
    case SampleType::U8: return "8-bit";
    case SampleType::U16: return "16-bit";
    case SampleType::Half: return "half float";
    case SampleType::Float: return "float";
    }
    return "?";
}

int sample_bits(SampleType t) { return t == SampleType::U8 ? 8 : t == SampleType::Float ? 32 : 16; }

// allocate() stores Half as Float, so for images it sized the last branch sees 32-bit samples
// only. The colour samples stay as they are.
void Image::make_opaque()
{
    // Widened before the multiplication, so that a large frame's pixel count does not overflow
    // int.
    const std::size_t count = (std::size_t)width * height;
    if (type == SampleType::U8) {
        for (std::size_t i = 0; i < count; ++i) pixels[4 * i + 3] = 255;
    } else if (type == SampleType::U16) {
        auto* p = reinterpret_cast<std::uint16_t*>(pixels.data());
        for (std::size_t i = 0; i < count; ++i) p[4 * i + 3] = 65535;
    } else {
        auto* p = reinterpret_cast<float*>(pixels.data());
        for (std::size_t i = 0; i < count; ++i) p[4 * i + 3] = 1.0f;
    }
}

namespace {

std::string lower_extension(const std::string& path)
{
    std::string e = fs::path(path).extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return e;
}

// The frame-number field of a pattern's file name: its position and length
// in the name and the zero-padded width (0: no padding).
struct NumberField {
    std::size_t pos = std::string::npos;
    std::size_t len = 0;
    int width = 0;
};

constexpr int kMaxFieldWidth = 64;

// The first valid field wins and pos stays npos when there is none. A '%' not followed by optional
// digits and 'd' is skipped, so "50%_####.exr" yields the "####" field with width 4.
NumberField find_field(const std::string& name)
{
    NumberField f;
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::size_t j = i + 1;
        if (name[i] == '%') {
            while (j < name.size() && std::isdigit((unsigned char)name[j])) ++j;
            if (j >= name.size() || name[j] != 'd') continue;
            ++j;
        } else if (name[i] == '#') {
            while (j < name.size() && name[j] == '#') ++j;
        } else {
            continue;
        }
        f.pos = i;
        f.len = j - i;
        // Drops the '%' and the 'd': "%04d" has len 4 and leaves "04", hence width 4, while "%d"
        // leaves nothing, hence width 0.
        const std::string digits = name[i] == '%' ? name.substr(i + 1, f.len - 2) : std::string();
        // Counted in a wide type: a field of many digits only fails the
        // check below.
        const std::size_t width = name[i] == '#'       ? f.len
                                  : digits.size() > 3 ? 1000
                                  : digits.empty()    ? 0
                                                      : std::stoul(digits);
        // Thrown from here, the error also reaches callers that only classify a path through
        // has_field.
        if (width > (std::size_t)kMaxFieldWidth)
            throw usage_error("the frame-number field of " + name + " is " +
                              (width >= 1000 ? "over 999" : std::to_string(width)) + " digits wide; at most " +
                              std::to_string(kMaxFieldWidth) + " are possible");
        f.width = (int)width;
        return f;
    }
    return f;
}

bool has_field(const std::string& path)
{
    return find_field(fs::path(path).filename().string()).pos != std::string::npos;
}

} // namespace

bool is_movie_extension(const std::string& path)
{
    static const char* kMovies[] = {".mov", ".mp4", ".m4v",  ".mkv", ".avi", ".webm",
                                    ".mxf", ".mpg", ".mpeg", ".ts",  ".nut", ".y4m"};
    const std::string e = lower_extension(path);
    for (const char* m : kMovies)
        if (e == m) return true;
    return false;
}

PathKind input_kind(const std::string& path)
{
    if (path == "-") return PathKind::Stream;
    if (is_movie_extension(path)) return PathKind::Movie;
    std::error_code ec;
    // Tested before has_field, so an existing file with an overwide field in its name is not
    // refused. symlink_status does not follow links, so a dangling link counts as existing too.
    if (fs::exists(fs::symlink_status(path, ec))) return PathKind::Image;
    return has_field(path) ? PathKind::Sequence : PathKind::Image;
}

PathKind output_kind(const std::string& path, bool stillInput)
{
    if (path == "-") return PathKind::Stream;
    if (is_movie_extension(path)) return PathKind::Movie;
    // For a still, has_field is not even called, so no field in the name can raise the width
    // error.
    return !stillInput && has_field(path) ? PathKind::Sequence : PathKind::Image;
}

// Only the file name is searched, so a field in a directory name stays as written. With
// "shot.%04d.exr", 7 gives "shot.0007.exr" and 12345 gives "shot.12345.exr".
std::string sequence_file(const std::string& pattern, int n)
{
    const fs::path p(pattern);
    const std::string name = p.filename().string();
    const NumberField f = find_field(name);
    if (f.pos == std::string::npos) return pattern;
    std::string digits = std::to_string(n);
    if ((int)digits.size() < f.width) digits.insert(0, (std::size_t)f.width - digits.size(), '0');
    const std::string file = name.substr(0, f.pos) + digits + name.substr(f.pos + f.len);
    return (p.parent_path() / file).string();
}

// The pattern must hold a field: without one, taking the suffix from npos throws
// std::out_of_range.
std::vector<int> sequence_numbers(const std::string& pattern)
{
    const fs::path p(pattern);
    const std::string name = p.filename().string();
    const NumberField f = find_field(name);
    const std::string prefix = name.substr(0, f.pos), suffix = name.substr(f.pos + f.len);
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::vector<int> numbers;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty list instead of an exception.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // The <= demands at least one character between prefix and suffix, and keeps the two from
        // overlapping in a short name.
        if (n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // Padded fields hold exactly their width, or more digits without a
        // leading zero once the numbers outgrow it; unpadded ones have no
        // leading zero.
        const std::size_t width = (std::size_t)std::max(f.width, 1);
        // With width 4, "0007" and "12345" pass while "007" and "01234" are skipped, as
        // sequence_file would not produce them.
        if (digits.size() < width || (digits.size() > width && digits[0] == '0')) continue;
        // For all zeros the search returns npos, and min falls back to the last digit, so "0000"
        // reads as 0.
        const std::size_t nonzero = std::min(digits.find_first_not_of('0'), digits.size() - 1);
        // Nine significant digits reach at most 999999999, which fits an int, so stoi below cannot
        // overflow.
        if (digits.size() - nonzero > 9) continue;
        numbers.push_back(std::stoi(digits.substr(nonzero)));
    }
    // Directory iteration has no specified order.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::unique_ptr<FrameSource> open_source(const std::string& path, const ReadOptions& options)
{
    switch (input_kind(path)) {
    case PathKind::Sequence: return open_sequence_source(path, options);
    case PathKind::Movie: return open_movie_source(path, options);
    case PathKind::Stream: return open_stream_source(options);
    case PathKind::Image: break;
    }
    return open_image_source(path, options);
}

// Image and movie paths are listed unexpanded, even if they contain a field.
std::vector<std::string> output_files(const std::string& path, PathKind kind, const std::vector<int>& numbers)
{
    std::vector<std::string> files;
    if (kind == PathKind::Stream) return files;
    if (kind == PathKind::Sequence)
        for (int n : numbers) files.push_back(sequence_file(path, n));
    else
        files.push_back(path);
    return files;
}

std::unique_ptr<FrameSink> open_sink(const std::string& path, PathKind kind, const SinkSpec& spec)
{
    switch (kind) {
    case PathKind::Sequence: return open_sequence_sink(path, spec);
    case PathKind::Movie: return open_movie_sink(path, spec);
    case PathKind::Stream: return open_stream_sink(spec);
    case PathKind::Image: break;
    }
    return open_image_sink(path, spec);
}

void warn_line(const std::string& message) { std::fprintf(stderr, "velnor: warning: %s\n", message.c_str()); }

void check_encode_options(const EncodeOptions& e, PathKind kind, const ClipInfo& input)
{
    const bool movie = kind == PathKind::Movie || kind == PathKind::Stream;
    // Each test mirrors the option's unset value in EncodeOptions: crf is unset when negative, so
    // an explicit 0 counts as given.
    const struct {
        bool given;
        const char* name;
    } movieOnly[] = {{!e.codec.empty(), "--codec"},
                     {!e.pixFmt.empty(), "--pix-fmt"},
                     {!e.profile.empty(), "--profile"},
                     {e.crf >= 0.0, "--crf"},
                     {e.bitrate > 0, "--bitrate"}};
    for (const auto& m : movieOnly)
        if (m.given && !movie) throw usage_error(std::string(m.name) + " applies to movie and stream outputs");
    if (e.crf >= 0.0 && e.bitrate > 0) throw usage_error("--crf and --bitrate exclude each other: give one");
    if (!e.compression.empty() && movie) throw usage_error("--compression applies to image outputs");
    if (!e.format.empty() && kind != PathKind::Stream)
        throw usage_error("--format applies to a stream on standard output (-o -)");
    if (e.fps.num > 0 && (input.kind == "movie" || input.kind == "stream"))
        throw usage_error("--fps applies to images and sequences; a movie keeps its own frame rate");
}

} // namespace velnor
