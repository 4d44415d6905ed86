// Path kinds, sequence patterns and the choice of reader and writer.
#include "app/media.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "app/app_error.h"

namespace velnor {

namespace fs = std::filesystem;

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

void Image::allocate(int w, int h, SampleType t)
{
    width = w;
    height = h;
    type = t == SampleType::Half ? SampleType::Float : t;
    pixels.assign(row_bytes() * (std::size_t)h, 0);
}

namespace {

std::string lower_extension(const std::string& path)
{
    std::string e = fs::path(path).extension().string();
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

NumberField find_field(const std::string& name)
{
    NumberField f;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            std::size_t j = i + 1;
            int width = 0;
            while (j < name.size() && std::isdigit((unsigned char)name[j])) width = width * 10 + (name[j++] - '0');
            if (j < name.size() && name[j] == 'd') {
                f.pos = i;
                f.len = j + 1 - i;
                f.width = width;
                return f;
            }
        } else if (name[i] == '#') {
            std::size_t j = i;
            while (j < name.size() && name[j] == '#') ++j;
            f.pos = i;
            f.len = j - i;
            f.width = (int)(j - i);
            return f;
        }
    }
    return f;
}

} // namespace

bool is_movie_extension(const std::string& path)
{
    static const char* kMovies[] = {".mov", ".mp4", ".m4v",  ".mkv", ".avi", ".webm",
                                    ".mxf", ".mpg", ".mpeg", ".ts",  ".nut"};
    const std::string e = lower_extension(path);
    for (const char* m : kMovies)
        if (e == m) return true;
    return false;
}

PathKind path_kind(const std::string& path)
{
    if (find_field(fs::path(path).filename().string()).pos != std::string::npos) return PathKind::Sequence;
    if (is_movie_extension(path)) return PathKind::Movie;
    return PathKind::Image;
}

std::string sequence_file(const std::string& pattern, int n)
{
    const fs::path p(pattern);
    const std::string name = p.filename().string();
    const NumberField f = find_field(name);
    if (f.pos == std::string::npos) return pattern;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*d", f.width, n);
    const std::string file = name.substr(0, f.pos) + digits + name.substr(f.pos + f.len);
    return (p.parent_path() / file).string();
}

// The numbers of the files in the pattern's directory that match it, sorted.
std::vector<int> sequence_numbers(const std::string& pattern)
{
    const fs::path p(pattern);
    const std::string name = p.filename().string();
    const NumberField f = find_field(name);
    const std::string prefix = name.substr(0, f.pos), suffix = name.substr(f.pos + f.len);
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::vector<int> numbers;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
        if (digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Padded fields hold exactly their width, or more digits without a
        // leading zero once the numbers outgrow it.
        if (f.width > 0 &&
            (digits.size() < (std::size_t)f.width || (digits.size() > (std::size_t)f.width && digits[0] == '0')))
            continue;
        if (f.width == 0 && digits.size() > 1 && digits[0] == '0') continue;
        numbers.push_back(std::stoi(digits));
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::unique_ptr<FrameSource> open_source(const std::string& path)
{
    switch (path_kind(path)) {
    case PathKind::Sequence: return open_sequence_source(path);
    case PathKind::Movie: return open_movie_source(path);
    case PathKind::Image: break;
    }
    return open_image_source(path);
}

std::vector<std::string> output_files(const std::string& path, const std::vector<int>& numbers)
{
    std::vector<std::string> files;
    if (path_kind(path) == PathKind::Sequence)
        for (int n : numbers) files.push_back(sequence_file(path, n));
    else
        files.push_back(path);
    return files;
}

std::unique_ptr<FrameSink> open_sink(const std::string& path, const SinkSpec& spec, const std::vector<int>& numbers,
                                     bool overwrite)
{
    const PathKind kind = path_kind(path);
    if (kind == PathKind::Image && numbers.size() > 1)
        throw usage_error("the output " + path + " is one image but " + std::to_string(numbers.size()) +
                          " frames are rendered: give a sequence pattern (out.%04d.png) or a movie");
    for (const std::string& f : output_files(path, numbers)) {
        const fs::path dir = fs::path(f).parent_path();
        std::error_code ec;
        if (!dir.empty() && !fs::is_directory(dir, ec))
            throw AppError("cannot write " + f + ": the directory " + dir.string() + " does not exist");
        if (!overwrite && fs::exists(fs::symlink_status(f, ec)))
            throw AppError(f + " exists; use --overwrite to replace it");
    }
    switch (kind) {
    case PathKind::Sequence: return open_sequence_sink(path, spec);
    case PathKind::Movie: return open_movie_sink(path, spec);
    case PathKind::Image: break;
    }
    return open_image_sink(path, spec);
}

} // namespace velnor
