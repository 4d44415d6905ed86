// Media the program reads and writes: still images, numbered image sequences
// and movies, all seen as a clip of frames of one size. Pixels travel as
// interleaved RGBA in one of three sample types; the file's own channel
// count and depth are kept in the clip description so that an output can
// match its input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velnor {

enum class SampleType : std::uint8_t {
    U8,    // 0..255
    U16,   // 0..65535
    Half,  // a file type only: half frames are held as Float
    Float, // as stored, not clamped
};

const char* sample_type_name(SampleType t);
int sample_bits(SampleType t); // 8, 16, 16 (half), 32

// One frame: width x height RGBA pixels of type U8, U16 or Float.
struct Image {
    int width = 0;
    int height = 0;
    SampleType type = SampleType::U8;
    std::vector<std::uint8_t> pixels;

    std::size_t sample_size() const { return type == SampleType::U8 ? 1 : type == SampleType::U16 ? 2 : 4; }
    std::size_t row_bytes() const { return (std::size_t)width * 4 * sample_size(); }
    void allocate(int w, int h, SampleType t);
};

struct Rate {
    int num = 24;
    int den = 1;
};

struct ClipInfo {
    int width = 0;
    int height = 0;
    int channels = 3;                     // of the file: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    SampleType fileType = SampleType::U8; // depth as the file stores it
    bool still = false;                   // one image without time
    int firstNumber = 0;                  // frame number of frame 0 (sequences: in the file names)
    int frameCount = 1;
    Rate rate;        // frames per second
    std::string kind; // "image", "sequence", "movie"
};

// How inputs are read. A file whose header declares more pixels than
// maxPixels is refused before anything is allocated for it; a reader's
// report of truncated or corrupt data is an error unless acceptCorrupt.
struct ReadOptions {
    std::uint64_t maxPixels = 256ull * 1000 * 1000;
    bool acceptCorrupt = false;
};

// Frames are addressed by index, 0 to frameCount - 1. read throws AppError
// when a frame cannot be read.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const ClipInfo& info() const = 0;
    virtual Image read(int index) = 0;
    // Whether the frame exists (a sequence may have gaps).
    virtual bool has_frame(int index) const { return index >= 0 && index < info().frameCount; }
    // The indices of the existing frames from first to last, in order,
    // found without walking the numbers in between.
    virtual std::vector<int> present(int first, int last) const;
};

// What an output is asked to hold.
struct SinkSpec {
    int width = 0;
    int height = 0;
    int channels = 3;
    SampleType fileType = SampleType::U8;
    Rate rate;
    std::string codec; // movies: encoder name; empty for the container's default
    bool overwrite = false;
};

// An output: write the frames in order, then finish. Until finish returns,
// nothing is visible under the output's final name (a sequence shows each
// file when it is complete); a sink destroyed without finish removes
// whatever it wrote under temporary names.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void write(int number, const Image& image) = 0;
    virtual void finish() = 0;
    // What the output became, for the closing message (e.g. the codec).
    virtual std::string describe() const = 0;
};

enum class PathKind { Image, Sequence, Movie };

// A name that exists as a file is that file (a movie by its extension, else
// an image), whatever '#' or '%' it holds; otherwise a name with a frame
// number field (shot.%04d.exr, shot.####.exr) is a sequence pattern.
PathKind input_kind(const std::string& path);
// A movie extension names a movie; a frame number field names a sequence
// unless the input is a still, whose one output file takes the name as it
// is.
PathKind output_kind(const std::string& path, bool stillInput);
bool is_movie_extension(const std::string& path);

// The file name of frame number n of a sequence pattern; throws a usage
// error for a field wider than 64 digits.
std::string sequence_file(const std::string& pattern, int n);

// The numbers of the existing files that match a sequence pattern, sorted,
// from one listing of its directory.
std::vector<int> sequence_numbers(const std::string& pattern);

std::unique_ptr<FrameSource> open_source(const std::string& path, const ReadOptions& options);

// Opens an output of the kind given; the caller has checked its names with
// check_outputs.
std::unique_ptr<FrameSink> open_sink(const std::string& path, PathKind kind, const SinkSpec& spec);

// The files an output of that kind creates (one for an image or movie, one
// per number for a sequence).
std::vector<std::string> output_files(const std::string& path, PathKind kind, const std::vector<int>& numbers);

// Implementations.
std::unique_ptr<FrameSource> open_image_source(const std::string& path, const ReadOptions& options);
std::unique_ptr<FrameSource> open_sequence_source(const std::string& pattern, const ReadOptions& options);
std::unique_ptr<FrameSource> open_movie_source(const std::string& path, const ReadOptions& options);
std::unique_ptr<FrameSink> open_image_sink(const std::string& path, const SinkSpec& spec);
std::unique_ptr<FrameSink> open_sequence_sink(const std::string& pattern, const SinkSpec& spec);
std::unique_ptr<FrameSink> open_movie_sink(const std::string& path, const SinkSpec& spec);

// Checks that OpenImageIO can write the format a file name asks for; throws
// a usage error.
void check_image_format(const std::string& path);

// Writes one image file through the checked output path: channels of the
// file (1 to 4) and its sample type; OpenImageIO converts to the nearest
// depth the format can hold. Throws AppError; nothing is left under the
// final name on failure.
void write_image(const std::string& path, const Image& image, int channels, SampleType fileType, bool overwrite);

} // namespace velnor
