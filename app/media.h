// Media the program reads and writes: still images, numbered image sequences
// and movies, all seen as a clip of frames of one size. Pixels travel as
// interleaved RGBA in one of three sample types; the file's own channel
// count and depth are kept in the clip description so that an output can
// match its input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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

// Bytes that resize() leaves as they come from the allocator: a frame's
// buffer is written whole by whoever fills it, and clearing it first would
// cost a pass over the frame.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new ((void*)p) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new ((void*)p) U(std::forward<Args>(args)...);
    }
};
using FrameBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// One frame: width x height RGBA pixels of type U8, U16 or Float.
struct Image {
    int width = 0;
    int height = 0;
    SampleType type = SampleType::U8;
    FrameBytes pixels;

    std::size_t sample_size() const { return type == SampleType::U8 ? 1 : type == SampleType::U16 ? 2 : 4; }
    std::size_t row_bytes() const { return (std::size_t)width * 4 * sample_size(); }
    // Pixels left unset: the caller writes every one.
    void allocate(int w, int h, SampleType t)
    {
        width = w;
        height = h;
        type = t == SampleType::Half ? SampleType::Float : t;
        pixels.clear();
        pixels.resize(row_bytes() * (std::size_t)h);
    }
    // Every alpha sample at full opacity.
    void make_opaque();
};

struct Rate {
    int num = 24;
    int den = 1;
};

// A rectangle of pixels: a data or display window.
struct Window {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Window& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

// The header of an image file as read: its attributes, windows, tiling and
// compression, kept so that an output of the same format can carry it.
// Defined by the image reader and writer; opaque elsewhere.
struct ImageHeader;

// A movie's video stream as decoded. FFmpeg's enumerations are held as
// plain integers so that this header needs none of FFmpeg's.
struct MovieFormat {
    int codecId = 0;    // AVCodecID; 0: not a movie
    std::string codec;  // the decoder's name ("prores", "hevc", "h264", "ffv1", "rawvideo")
    int profile = -99;  // FF_PROFILE_UNKNOWN
    int pixFmt = -1;    // AVPixelFormat of the decoded frames
    int colorRange = 0; // AVColorRange
    int colorPrimaries = 2, colorTrc = 2, colorSpace = 2; // unspecified
    int chromaLocation = 0;
    int fieldOrder = 0;
    unsigned codecTag = 0;
    Rate sampleAspect{0, 1}; // 0/1: unknown
    std::string container;   // the demuxer's name ("mov,mp4,m4a,3gp,3g2,mj2", "nut", "yuv4mpegpipe")
    std::vector<std::pair<std::string, std::string>> formatTags, streamTags;
};

struct ClipInfo {
    int width = 0;
    int height = 0;
    int channels = 3;                     // of the file: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    SampleType fileType = SampleType::U8; // depth as the file stores it
    int bitsPerSample = 0;                // the file's bits when fewer than its type holds (10-bit DPX); 0: all
    bool still = false;                   // one image without time
    int firstNumber = 0;                  // frame number of frame 0 (sequences: in the file names)
    int frameCount = 1;
    Rate rate;        // frames per second
    std::string kind; // "image", "sequence", "movie", "stream"
    bool rateKnown = false; // the rate is the file's own, not a default
    std::string timecode;   // SMPTE timecode of frame 0 ("HH:MM:SS:FF", ';' before FF for drop frame); empty: none
    bool linear = false;    // float samples in linear light (OpenEXR and the like)
    // Images: the data window (the pixels read) within the display window;
    // the two are equal unless the file says otherwise.
    Window data, display;
    std::shared_ptr<const ImageHeader> header; // images and sequences: the first file's header
    MovieFormat movie;                         // movies and streams
    // Streams are read once, from the start: frameCount stays kUnknownCount
    // until the end of the stream is reached.
    bool streamed = false;
};

constexpr int kUnknownCount = 1 << 29;

// What an output keeps of one frame besides its pixels.
struct FrameMeta {
    std::shared_ptr<const ImageHeader> header; // images and sequences: that file's own header
    std::string timecode;                      // the frame's SMPTE timecode; empty: none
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
// Rows of a frame handed over a band at a time: `rows` rows from y, RGBA
// samples of `type` (U16 or Float), width x 4 each, valid for the call.
using FrameBand = std::function<void(int y, int rows, SampleType type, const void* rgba)>;

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const ClipInfo& info() const = 0;
    virtual Image read(int index) = 0;
    // read(), except that where the file allows it the pixels go to `band`
    // a band of rows at a time, without the whole image in between: then
    // `banded` is set and the image returned has its size but no pixels.
    // Bands handed over before a read that then goes the other way are
    // all written again by the image's pixels.
    virtual Image read_into(int index, const FrameBand&, bool& banded)
    {
        banded = false;
        return read(index);
    }
    // Whether the frame exists (a sequence may have gaps).
    virtual bool has_frame(int index) const { return index >= 0 && index < info().frameCount; }
    // The indices of the existing frames from first to last, in order,
    // found without walking the numbers in between.
    virtual std::vector<int> present(int first, int last) const
    {
        std::vector<int> indices;
        for (int i = std::max(first, 0); i <= std::min(last, info().frameCount - 1); ++i)
            if (has_frame(i)) indices.push_back(i);
        return indices;
    }
    // What an output keeps of the frame besides its pixels. Reads no pixels
    // and changes nothing, so a writer thread may call it while frames are
    // being read.
    virtual FrameMeta metadata(int) const
    {
        FrameMeta m;
        m.header = info().header;
        return m;
    }
    // Streams: frames before index are no longer needed, except the one
    // kept with keep(). Files ignore both.
    virtual void release_before(int) {}
    virtual void keep(int) {}
};

// How outputs are encoded, from the command line; empty or zero: keep what
// the input has, or the format's default.
struct EncodeOptions {
    std::string codec;        // --codec: FFmpeg encoder name
    std::string pixFmt;       // --pix-fmt: FFmpeg pixel format name
    std::string profile;      // --profile: the encoder's profile (ProRes: proxy, lt, standard, hq, 4444, 4444xq)
    double crf = -1.0;        // --crf; negative: none
    std::int64_t bitrate = 0; // --bitrate in bits per second
    std::string compression;  // --compression: image files ("zip", "piz", "dwaa:45", "lzw", ...)
    std::string format;       // --format: the container of a stream on standard output (nut, y4m)
    Rate fps{0, 0};           // --fps; 0/0: none
};

// What an output is asked to hold.
struct SinkSpec {
    int width = 0;
    int height = 0;
    int channels = 3;
    SampleType fileType = SampleType::U8;
    Rate rate;
    EncodeOptions encode;
    bool overwrite = false;
    bool quiet = false; // libraries that print on their own are silenced
    ClipInfo source;    // the input, whose format and metadata the output keeps
    // The metadata of the frame with a given number, and the number of the
    // first frame written (a movie's timecode starts there).
    std::function<FrameMeta(int number)> metadata;
    int firstNumber = 0;
};

// An output: write the frames in order, then finish. Until finish returns,
// nothing is visible under the output's final name (a sequence shows each
// file when it is complete); a sink destroyed without finish removes
// whatever it wrote under temporary names.
// A frame whose rows are converted as a writer asks for them: convert(y,
// rows, dst, rowBytes) writes rows from y, width x 4 samples of `type`
// each, rowBytes apart.
struct FrameRows {
    int width = 0;
    int height = 0;
    SampleType type = SampleType::U8;
    std::function<void(int y, int rows, std::uint8_t* dst, std::size_t rowBytes)> convert;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void write(int number, const Image& image) = 0;
    // Writes the frame from its rows where the output takes them a band at
    // a time, without the whole image in between; false, having written
    // nothing, where it does not (the caller then converts the image and
    // calls write()).
    virtual bool write_rows(int, const FrameRows&) { return false; }
    virtual void finish() = 0;
    // What the output became, for the closing message (e.g. the codec).
    virtual std::string describe() const = 0;
};

// Stream: "-", standard input or output, a NUT or y4m stream.
enum class PathKind { Image, Sequence, Movie, Stream };

// "-" is standard input. A name that exists as a file is that file (a movie
// by its extension, else an image), whatever '#' or '%' it holds; otherwise
// a name with a frame number field (shot.%04d.exr, shot.####.exr) is a
// sequence pattern.
PathKind input_kind(const std::string& path);
// "-" is standard output. A movie extension names a movie; a frame number
// field names a sequence unless the input is a still, whose one output file
// takes the name as it is.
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
// per number for a sequence, none for standard output).
std::vector<std::string> output_files(const std::string& path, PathKind kind, const std::vector<int>& numbers);

// Implementations.
std::unique_ptr<FrameSource> open_image_source(const std::string& path, const ReadOptions& options);
std::unique_ptr<FrameSource> open_sequence_source(const std::string& pattern, const ReadOptions& options);
std::unique_ptr<FrameSource> open_movie_source(const std::string& path, const ReadOptions& options);
std::unique_ptr<FrameSink> open_image_sink(const std::string& path, const SinkSpec& spec);
std::unique_ptr<FrameSink> open_sequence_sink(const std::string& pattern, const SinkSpec& spec);
std::unique_ptr<FrameSink> open_movie_sink(const std::string& path, const SinkSpec& spec);
std::unique_ptr<FrameSource> open_stream_source(const ReadOptions& options);
std::unique_ptr<FrameSink> open_stream_sink(const SinkSpec& spec);

// Throws a usage error for an option of spec.encode that an output of this
// kind does not take.
void check_encode_options(const EncodeOptions& e, PathKind kind, const ClipInfo& input);

// Checks that OpenImageIO can write the format a file name asks for; throws
// a usage error.
void check_image_format(const std::string& path);

// Whether a run's OpenEXR files are coded on OpenEXR's pool of threads:
// false when every OpenEXR file the run reads (the layers' first files) or
// writes (outputFile, which is empty or no image for a movie or stream) is
// stored without compression or with RLE, whose blocks of one scanline are
// a copy each, so that handing them to other threads costs more than it
// spreads; true otherwise, and when the run has no OpenEXR file.
bool exr_thread_pool_pays(const std::vector<const ClipInfo*>& layers, const std::string& outputFile,
                          const EncodeOptions& encode);
// Turns OpenEXR's pool on (its default size) or off, for the files opened
// from now on. Call it before the threads that read and write files start.
void use_exr_thread_pool(bool on);

// Writes one image file through the checked output path: channels of the
// file (1 to 4) and its sample type; OpenImageIO converts to the nearest
// depth the format can hold. Throws AppError; nothing is left under the
// final name on failure.
void write_image(const std::string& path, const Image& image, int channels, SampleType fileType, bool overwrite);

// Prints a warning on stderr: one line, whatever --quiet says.
void warn_line(const std::string& message);

} // namespace velnor
