// velnor keeps what it is given: every case writes a file in a format a
// pipeline uses (with FFmpeg's own programs for movies, OpenImageIO for
// images), runs velnor on it with "Noise Reduction" at 0, and checks the
// output with ffprobe or OpenImageIO for the fields that must be kept and
// by PSNR (or byte for byte) for the pixels. Then the options that change
// what is kept, what a format cannot carry, the libraries' messages, and
// velnor between two programs in a pipe.
extern "C" {
#include <libavutil/pixdesc.h>
}

#include <functional>
#include <map>

#include "app/metadata.h"
#include "tests/app_fixture.h"

using namespace vn_app_test;
// The program's own rate and timecode helpers (the fixture has a method
// named velnor).
namespace vm = velnor;

namespace {

using Args = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
int lines(const std::string& text) { return (int)std::count(text.begin(), text.end(), '\n'); }

std::string frame_name(const std::string& pattern, int n)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, pattern.c_str(), n);
    return buf;
}

const std::vector<std::string> kNoDenoise = {"--set", "Noise Reduction=0"};

Args with(Args a, const Args& more)
{
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

class Formats : public App {
protected:
    // Runs a bash script in the test's directory (also its TMPDIR); a pipe
    // fails with the first of its programs that fails.
    Result shell(const std::string& script) const
    {
        std::ofstream(path(".script.sh"))
            << "set -o pipefail\ncd '" << dir << "'\nexport TMPDIR='" << dir << "'\nV='" << VELNOR_PATH << "'\n"
            << script << "\n";
        const int st = std::system(("bash '" + path(".script.sh") + "' </dev/null >'" + path(".sh.stdout") + "' 2>'" +
                                    path(".sh.stderr") + "'")
                                       .c_str());
        Result r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(path(".sh.stdout"));
        r.err = slurp(path(".sh.stderr"));
        for (const char* f : {".script.sh", ".sh.stdout", ".sh.stderr"}) fs::remove(path(f));
        return r;
    }

    // A 64x48 movie of the bundled noisy sample (five frames, looped for
    // more), made in RGB and filtered as given, then encoded.
    void make_movie(const std::string& name, const std::string& rate, const std::string& filter,
                    const std::string& encode, int frames = 4) const
    {
        const Result r =
            shell("ffmpeg -v error -nostdin -y -loop 1 -framerate " + rate + " -i '" + sample("noisy.%04d.png") +
                  "' -vf 'scale=64:48,format=rgb24" + (filter.empty() ? "" : "," + filter) + "' -frames:v " +
                  std::to_string(frames) + " " + encode + " " + name);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The first video stream as ffprobe sees it; the timecode is the
    // stream's or the file's.
    Fields probe(const std::string& name) const
    {
        const Result r = shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=codec_name,codec_tag_string,profile,pix_fmt,color_range,color_space,"
                               "color_primaries,color_transfer,r_frame_rate,nb_read_frames:stream_tags=timecode:"
                               "format_tags=timecode -of default=nw=1 '" +
                               name + "'");
        Fields f;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return (char)std::tolower(c); });
            if (key.compare(0, 4, "tag:") == 0) key = key.substr(4);
            f[key] = line.substr(eq + 1);
        }
        return f;
    }

    // PSNR over every sample of two movies decoded to one pixel format (the
    // first's), frame by frame in decoding order.
    double movie_psnr(const std::string& a, const std::string& b) const
    {
        const std::string pix = probe(a)["pix_fmt"];
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(av_get_pix_fmt(pix.c_str()));
        if (!d) return -1.0;
        const int depth = d->comp[0].depth;
        for (const std::string& n : {a, b})
            if (shell("ffmpeg -v error -nostdin -y -i '" + n + "' -f rawvideo -pix_fmt " + pix + " '" + n + ".raw'")
                    .status != 0)
                return -1.0;
        const std::string ra = slurp(path(a + ".raw")), rb = slurp(path(b + ".raw"));
        fs::remove(path(a + ".raw"));
        fs::remove(path(b + ".raw"));
        if (ra.size() != rb.size() || ra.empty()) return -1.0;
        const bool wide = depth > 8;
        const std::size_t n = ra.size() / (wide ? 2 : 1);
        double se = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto at = [&](const std::string& s) {
                const auto* u = reinterpret_cast<const unsigned char*>(s.data());
                return wide ? (double)(u[2 * i] | u[2 * i + 1] << 8) : (double)u[i];
            };
            const double diff = at(ra) - at(rb);
            se += diff * diff;
        }
        const double peak = (double)((1 << depth) - 1);
        return se == 0.0 ? INFINITY : 10.0 * std::log10(peak * peak / (se / (double)n));
    }
};

// --- Movies: codec, profile, pixel format, colour, timecode, rate -------------

struct MovieCase {
    const char* name;
    const char* file;
    const char* rate;
    const char* filter; // ffmpeg's filters and output options for the fixture
    const char* encode;
    double minPsnr; // of the output against the input
};

void PrintTo(const MovieCase& c, std::ostream* os) { *os << c.name; }

class MovieRoundTrip : public Formats, public ::testing::WithParamInterface<MovieCase> {};

TEST_P(MovieRoundTrip, KeepsCodecFormatColourTimecodeAndRate)
{
    const MovieCase& c = GetParam();
    const std::string in = std::string("in_") + c.file, out = std::string("out_") + c.file;
    make_movie(in, c.rate, c.filter, c.encode);
    const Result r = velnor(with({"denoise", path(in), "-o", path(out), "--quiet"}, kNoDenoise));
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.err.empty()) << r.err;
    Fields a = probe(in), b = probe(out);
    ASSERT_FALSE(a["timecode"].empty()) << "the fixture has no timecode";
    ASSERT_NE(a["color_transfer"], "unknown") << "the fixture has no colour tags";
    for (const char* field : {"codec_name", "codec_tag_string", "profile", "pix_fmt", "color_range", "color_space",
                              "color_primaries", "color_transfer", "r_frame_rate", "nb_read_frames", "timecode"})
        EXPECT_EQ(b[field], a[field]) << field;
    const double p = movie_psnr(in, out);
    EXPECT_GE(p, c.minPsnr);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, MovieRoundTrip,
    ::testing::Values(
        MovieCase{"ProRes422HQ", "hq.mov", "24000/1001",
                  "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709",
                  "-c:v prores_ks -profile:v hq -pix_fmt yuv422p10le -timecode 01:00:10:05", 46.0},
        MovieCase{"ProRes4444Alpha", "alpha.mov", "25",
                  "format=yuva444p10le,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709",
                  "-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le -timecode 10:00:00:00", 62.0},
        MovieCase{"H264FullRangeBT601", "full.mp4", "30",
                  "setparams=range=pc:color_primaries=smpte170m:color_trc=smpte170m:colorspace=smpte170m",
                  "-c:v libx264 -pix_fmt yuv420p -timecode 00:59:59:29", 42.0},
        MovieCase{"HEVC10", "hdr.mp4", "25", "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc",
                  "-c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 -x265-params log-level=none -timecode 01:00:00:00",
                  45.0},
        MovieCase{"FFV1Yuv444p10", "lossless.mkv", "24",
                  "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709",
                  "-c:v ffv1 -pix_fmt yuv444p10le -timecode 02:00:00:00", 80.0}),
    [](const ::testing::TestParamInfo<MovieCase>& i) { return std::string(i.param.name); });

// --- Images: depth, channels, windows, compression, attributes ------------------

struct ImageCase {
    const char* name;
    const char* ext;
    OIIO::TypeDesc type;
    int channels;
    // The header of fixture frame k (of three): windows and attributes.
    std::function<void(OIIO::ImageSpec&, int k)> header;
    std::vector<const char*> kept; // attributes each output file keeps from its input file
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

void timecode(OIIO::ImageSpec& s, const std::string& tc)
{
    std::uint32_t v[2] = {0, 0};
    ASSERT_TRUE(vm::timecode_to_bcd(tc, v[0]));
    s.attribute("smpte:TimeCode", OIIO::TypeTimeCode, v);
}

// Frame k of a three-frame fixture at the data window its header gives.
void write_frame(const std::string& file, const ImageCase& c, int k)
{
    OIIO::ImageSpec spec(64, 48, c.channels, c.type);
    if (c.channels == 4) spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    c.header(spec, k);
    const std::vector<float> v = grainy(spec.width, spec.height, c.channels, 40 + k);
    auto out = OIIO::ImageOutput::create(file);
    ASSERT_TRUE(out && out->open(file, spec) && out->write_image(OIIO::TypeDesc::FLOAT, v.data()) && out->close())
        << file;
}

std::string attribute_text(const OIIO::ImageSpec& s, const char* name)
{
    const OIIO::ParamValue* p = s.find_attribute(name);
    return p ? p->type().c_str() + std::string(" ") + p->get_string() : std::string();
}

class ImageRoundTrip : public Formats, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageRoundTrip, KeepsDepthWindowsCompressionAndAttributes)
{
    const ImageCase& c = GetParam();
    const std::string pattern = std::string("in.%04d") + c.ext, outPattern = std::string("out.%04d") + c.ext;
    for (int k = 0; k < 3; ++k) write_frame(path(frame_name(pattern, 1001 + k)), c, k);
    const Result r = velnor(with({"denoise", path(pattern), "-o", path(outPattern), "--quiet"}, kNoDenoise));
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.err.empty()) << r.err;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::string in = path(frame_name(pattern, 1001 + k));
        const std::string out = path(frame_name(outPattern, 1001 + k));
        auto a = OIIO::ImageInput::open(in), b = OIIO::ImageInput::open(out);
        ASSERT_TRUE(a && b) << out;
        const OIIO::ImageSpec &sa = a->spec(), &sb = b->spec();
        EXPECT_EQ(sb.format, sa.format);
        EXPECT_EQ(sb.nchannels, sa.nchannels);
        EXPECT_EQ(std::vector<int>({sb.x, sb.y, sb.width, sb.height, sb.full_x, sb.full_y, sb.full_width,
                                    sb.full_height, sb.tile_width}),
                  std::vector<int>({sa.x, sa.y, sa.width, sa.height, sa.full_x, sa.full_y, sa.full_width,
                                    sa.full_height, sa.tile_width}));
        for (const char* name : c.kept) {
            ASSERT_FALSE(attribute_text(sa, name).empty()) << "the fixture has no " << name;
            EXPECT_EQ(attribute_text(sb, name), attribute_text(sa, name)) << name;
        }
        a.reset();
        b.reset();
        EXPECT_EQ(read_pixels(out).raw, read_pixels(in).raw);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageRoundTrip,
    ::testing::Values(ImageCase{"PNG8", ".png", OIIO::TypeDesc::UINT8, 3, [](OIIO::ImageSpec&, int) {}, {}},
                      ImageCase{"PNG16Alpha", ".png", OIIO::TypeDesc::UINT16, 4, [](OIIO::ImageSpec&, int) {}, {}},
                      ImageCase{"TIFF16",
                                ".tif",
                                OIIO::TypeDesc::UINT16,
                                3,
                                [](OIIO::ImageSpec& s, int) {
                                    s.attribute("compression", "lzw");
                                    s.attribute("Artist", "Camera B");
                                },
                                {"compression", "Artist"}},
                      ImageCase{"DPX10",
                                ".dpx",
                                OIIO::TypeDesc::UINT16,
                                3,
                                [](OIIO::ImageSpec& s, int k) {
                                    s.attribute("oiio:BitsPerSample", 10);
                                    s.attribute("dpx:Transfer", "Printing density");
                                    s.attribute("dpx:Colorimetric", "Printing density");
                                    s.attribute("dpx:FrameRate", 24.0f);
                                    timecode(s, vm::timecode_plus("01:02:03:20", k, {24, 1}));
                                },
                                {"oiio:BitsPerSample", "dpx:Transfer", "dpx:Colorimetric", "dpx:FrameRate",
                                 "smpte:TimeCode"}},
                      ImageCase{"EXRHalfDataWindowAlpha",
                                ".exr",
                                OIIO::TypeDesc::HALF,
                                4,
                                [](OIIO::ImageSpec& s, int k) {
                                    s.x = 10 + k;
                                    s.y = 5;
                                    s.width = 40;
                                    s.height = 30;
                                    s.full_width = 64;
                                    s.full_height = 48;
                                    s.attribute("compression", "piz");
                                    s.attribute("studio:shot", "sq010_sh0040");
                                    const int fps[2] = {24000, 1001};
                                    s.attribute("FramesPerSecond", OIIO::TypeRational, fps);
                                    timecode(s, vm::timecode_plus("01:00:00:00", k, {24000, 1001}));
                                },
                                {"compression", "studio:shot", "FramesPerSecond", "smpte:TimeCode"}},
                      ImageCase{"EXRFloatOverscanTiled",
                                ".exr",
                                OIIO::TypeDesc::FLOAT,
                                3,
                                [](OIIO::ImageSpec& s, int) {
                                    s.x = -4;
                                    s.y = -2;
                                    s.width = 72;
                                    s.height = 52;
                                    s.full_width = 64;
                                    s.full_height = 48;
                                    s.tile_width = s.tile_height = 16;
                                    s.attribute("compression", "zip");
                                },
                                {"compression"}}),
    [](const ::testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

// --- Across kinds: what goes from sequences to movies and back ----------------

TEST_F(Formats, SequencesAndMoviesHandTheirTimecodeAndRateOn)
{
    // An EXR sequence at 25 frames per second with a timecode per file and
    // a data window: a movie of frames 1002 to 1003 starts at the timecode
    // of file 1002, runs at 25, and says in one line what it cannot hold.
    for (int k = 0; k < 3; ++k) {
        OIIO::ImageSpec s(40, 30, 4, OIIO::TypeDesc::HALF);
        s.alpha_channel = 3;
        s.x = 12;
        s.full_width = 64;
        s.full_height = 48;
        const int fps[2] = {25, 1};
        s.attribute("FramesPerSecond", OIIO::TypeRational, fps);
        timecode(s, vm::timecode_plus("07:00:00:00", k, {25, 1}));
        const std::vector<float> v = grainy(40, 30, 4, 70 + k);
        const std::string f = path(frame_name("plate.%04d.exr", 1001 + k));
        auto out = OIIO::ImageOutput::create(f);
        ASSERT_TRUE(out->open(f, s) && out->write_image(OIIO::TypeDesc::FLOAT, v.data()) && out->close());
    }
    Result r = velnor(with(
        {"denoise", path("plate.%04d.exr"), "-o", path("plate.mov"), "--frames", "1002-1003", "--quiet"}, kNoDenoise));
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(has(r.err, "cannot carry all of the input") && has(r.err, "float values are clipped") &&
                has(r.err, "data window"))
        << r.err;
    Fields m = probe("plate.mov");
    EXPECT_EQ(m["timecode"], "07:00:00:01");
    EXPECT_EQ(m["r_frame_rate"], "25/1");
    EXPECT_EQ(m["pix_fmt"], "yuva444p12le"); // ProRes 4444 as the decoder gives it
    EXPECT_EQ(m["color_transfer"], "linear");

    // A 10-bit movie at 24000/1001 with a timecode becomes a DPX sequence:
    // 10 bits, the rate, and each file's own timecode.
    make_movie("clip.mov", "24000/1001", "", "-c:v prores_ks -profile:v hq -pix_fmt yuv422p10le -timecode 01:00:10:05");
    r = velnor(with({"denoise", path("clip.mov"), "-o", path("clip.%04d.dpx"), "--quiet"}, kNoDenoise));
    ASSERT_EQ(r.status, 0) << describe(r);
    for (int k = 0; k < 4; ++k) {
        auto in = OIIO::ImageInput::open(path(frame_name("clip.%04d.dpx", k)));
        ASSERT_TRUE(in) << k;
        EXPECT_EQ(in->spec().get_int_attribute("oiio:BitsPerSample"), 10);
        EXPECT_NEAR(in->spec().get_float_attribute("dpx:FrameRate"), 23.976f, 0.001f);
        EXPECT_EQ(attribute_text(in->spec(), "smpte:TimeCode"),
                  "timecode " + vm::timecode_plus("01:00:10:05", k, {24000, 1001}));
    }

    // A sequence without a rate is a movie at --fps; NTSC decimals are
    // their exact fractions.
    r = velnor(
        with({"denoise", path("clip.%04d.dpx"), "-o", path("clip.mp4"), "--fps", "23.976", "--quiet"}, kNoDenoise));
    ASSERT_EQ(r.status, 0) << describe(r);
    m = probe("clip.mp4");
    EXPECT_EQ(m["r_frame_rate"], "24000/1001");
    EXPECT_EQ(m["timecode"], "01:00:10:05");
}

// --- Options that change what is kept -------------------------------------------

TEST_F(Formats, EncodingOptionsOverrideWhatIsKept)
{
    make_movie("hq.mov", "24", "", "-c:v prores_ks -profile:v hq -pix_fmt yuv422p10le");
    struct Case {
        Args options;
        const char* out;
        Fields expect;
    };
    const std::vector<Case> cases = {
        {{"--profile", "4444"},
         "p4444.mov",
         {{"codec_name", "prores"}, {"profile", "4444"}, {"pix_fmt", "yuv444p12le"}}},
        {{"--profile", "proxy"}, "proxy.mov", {{"profile", "Proxy"}, {"pix_fmt", "yuv422p10le"}}},
        {{"--codec", "libx264", "--pix-fmt", "yuv422p10le"},
         "x.mp4",
         {{"codec_name", "h264"}, {"profile", "High 4:2:2"}, {"pix_fmt", "yuv422p10le"}}},
        {{"--codec", "ffv1"}, "f.mkv", {{"codec_name", "ffv1"}, {"pix_fmt", "yuv422p10le"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const Result r =
            velnor(with(with({"denoise", path("hq.mov"), "-o", path(c.out), "--quiet"}, c.options), kNoDenoise));
        ASSERT_EQ(r.status, 0) << describe(r);
        Fields f = probe(c.out);
        for (const auto& e : c.expect) EXPECT_EQ(f[e.first], e.second) << e.first;
    }

    // Rate control: a higher CRF or a lower bit rate gives a smaller file.
    auto size_with = [&](const Args& options, const std::string& out) {
        const Result r =
            velnor(with({"denoise", path("hq.mov"), "-o", path(out), "--codec", "libx264", "--quiet"}, options));
        EXPECT_EQ(r.status, 0) << describe(r);
        return fs::exists(path(out)) ? fs::file_size(path(out)) : 0;
    };
    EXPECT_LT(size_with({"--crf", "45"}, "crf45.mp4"), size_with({"--crf", "5"}, "crf5.mp4"));
    EXPECT_LT(size_with({"--bitrate", "20k"}, "b20k.mp4"), size_with({"--bitrate", "4M"}, "b4m.mp4"));
}

TEST_F(Formats, OptionsAnOutputCannotTakeStopTheRunBeforeItRenders)
{
    make_movie("hq.mov", "24", "", "-c:v prores_ks -profile:v hq -pix_fmt yuv422p10le");
    const std::string png = sample("noisy.0000.png");
    struct Case {
        Args args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{path("hq.mov"), "-o", path("o.mov"), "--crf", "20"}, "the prores_ks encoder has no rate control"},
        {{path("hq.mov"), "-o", path("o.mov"), "--pix-fmt", "nosuch"},
         "--pix-fmt nosuch: FFmpeg has no such pixel format"},
        {{path("hq.mov"), "-o", path("o.mov"), "--pix-fmt", "yuv420p"}, "the prores_ks encoder in mov takes"},
        {{path("hq.mov"), "-o", path("o.mov"), "--profile", "ultra"},
         "--profile ultra: the prores_ks encoder has no such profile"},
        {{path("hq.mov"), "-o", path("o.mp4"), "--crf", "20", "--bitrate", "1M"}, "exclude each other"},
        {{path("hq.mov"), "-o", path("o.mov"), "--fps", "25"}, "a movie keeps its own frame rate"},
        {{path("hq.mov"), "-o", path("o.mov"), "--compression", "zip"}, "--compression applies to image outputs"},
        {{path("hq.mov"), "-o", path("o.mov"), "--format", "y4m"}, "--format applies to a stream"},
        {{png, "-o", path("o.png"), "--compression", "piz"}, "--compression piz: png files take zip[:N]"},
        {{png, "-o", path("o.dpx"), "--compression", "rle"}, "velnor sets no compression for dpx files"},
        {{png, "-o", path("o.png"), "--codec", "ffv1"}, "--codec applies to movie and stream outputs"},
        {{png, "-o", path("o.mov"), "--fps", "fast"}, "--fps fast: expected a rate"},
        {{png, "-o", path("o.mp4"), "--bitrate", "lots"}, "--bitrate lots: expected bits per second"},
        {{png, "-o", "-", "--format", "avi"}, "--format avi: expected nut or y4m"},
    };
    for (const Case& c : cases) {
        const Result r = velnor(with({"denoise"}, c.args));
        EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
    }
    EXPECT_EQ(files(), std::vector<std::string>{"hq.mov"});
    EXPECT_TRUE(log_lines().empty());
}

// --- What a format cannot carry; the libraries' own messages -----------------------

TEST_F(Formats, LossesAreSaidInOneLineAndLibrariesNeverPrint)
{
    // Alpha into H.264, 16 bits into 8-bit H.264: one warning line, also
    // under --quiet, before anything renders.
    write_pixels(path("a.png"), 64, 48, 4, OIIO::TypeDesc::UINT16, grainy(64, 48, 4, 3));
    Result r = velnor({"denoise", path("a.png"), "-o", path("a.mp4"), "--pix-fmt", "yuv420p", "--quiet"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(has(r.err, "a.mp4 (libx264, yuv420p) cannot carry all of the input: alpha is dropped; 16-bit "
                           "samples are kept to 8 bits"))
        << r.err;

    // x265 prints its own log unless told not to: nothing under --quiet,
    // and only velnor's lines without it.
    make_movie("h.mp4", "25", "", "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=none");
    r = velnor({"denoise", path("h.mp4"), "-o", path("quiet.mp4"), "--quiet"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.err.empty()) << r.err;
    r = velnor({"denoise", path("h.mp4"), "-o", path("loud.mp4")});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) EXPECT_EQ(line.compare(0, 7, "velnor:"), 0) << line;

    // A damaged H.264 stream: the decoder's own words close velnor's one
    // error line.
    make_movie("long.mp4", "25", "", "-c:v libx264 -g 100 -pix_fmt yuv420p", 10);
    std::string bytes = slurp(path("long.mp4"));
    const std::size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    for (std::size_t k = mdat + 600; k < mdat + 1400 && k < bytes.size(); k += 7) bytes[k] ^= 0x5a;
    std::ofstream(path("bad.mp4"), std::ios::binary) << bytes;
    r = velnor({"denoise", path("bad.mp4"), "-o", path("bad.%04d.png"), "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(has(r.err, "cannot read " + path("bad.mp4")) && has(r.err, "(h264: ")) << r.err;
}

// --- Pipes ------------------------------------------------------------------------------

// ffmpeg | velnor | ffmpeg at full depth: 10-bit 4:2:2 raw video in NUT goes
// through velnor and comes back in the same format, frame for frame.
TEST_F(Formats, PipesCarryNutAtFullDepth)
{
    make_movie("src.nut", "25", "", "-c:v rawvideo -pix_fmt yuv422p10le", 6);
    const Result r = shell("ffmpeg -v error -nostdin -i src.nut -c copy -f nut - | \"$V\" denoise - -o - --quiet "
                           "--set 'Noise Reduction=0' | ffmpeg -v error -y -f nut -i - -c copy back.nut");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    Fields a = probe("src.nut"), b = probe("back.nut");
    for (const char* field : {"codec_name", "pix_fmt", "r_frame_rate", "nb_read_frames"})
        EXPECT_EQ(b[field], a[field]) << field;
    // Chroma goes to full resolution for the effect and back to 4:2:2.
    EXPECT_GE(movie_psnr("src.nut", "back.nut"), 50.0);
}

// y4m in and out, with temporal filtering: the neighbours of every frame
// come from the stream as it is read, and a stream longer than velnor holds
// at once keeps the frame the noise is measured on.
TEST_F(Formats, PipesCarryY4mWithNeighboursAndAKeptSourceFrame)
{
    make_movie("src.y4m", "25", "", "-pix_fmt yuv420p", 5);
    make_movie("long.y4m", "25", "", "-pix_fmt yuv420p", 80);
    Result r = shell("ffmpeg -v error -nostdin -i src.y4m -f yuv4mpegpipe - | \"$V\" denoise - -o - --quiet --set "
                     "'Temporal Filtering/Enabled=on' --set 'Temporal Frames=2 Before and 2 After' > out.y4m");
    ASSERT_EQ(r.status, 0) << r.err;
    Fields f = probe("out.y4m");
    EXPECT_EQ(f["pix_fmt"], "yuv420p");
    EXPECT_EQ(f["nb_read_frames"], "5");
    std::vector<std::string> temporal;
    for (const std::string& l : log_lines()) temporal.push_back(l.substr(l.find("temporal "), 10));
    EXPECT_EQ(temporal,
              (std::vector<std::string>{"temporal 2", "temporal 3", "temporal 4", "temporal 3", "temporal 2"}));

    // Eighty frames, the noise measured anew on frame 0 for each (no
    // measurement is kept between frames): frame 0 stays available.
    r = shell("ffmpeg -v error -nostdin -i long.y4m -f yuv4mpegpipe - | VN_NO_NOISE_CACHE=1 \"$V\" denoise - -o "
              "long.%04d.png --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("long.0079.png")));
    EXPECT_FALSE(fs::exists(path("long.0080.png")));

    // Part of a stream: the frames before it pass by unheld.
    r = shell("ffmpeg -v error -nostdin -i long.y4m -f yuv4mpegpipe - | \"$V\" denoise - -o part.%04d.png --quiet "
              "--frames 70-72");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> part;
    for (const std::string& f : files())
        if (f.compare(0, 5, "part.") == 0) part.push_back(f);
    EXPECT_EQ(part, (std::vector<std::string>{"part.0070.png", "part.0071.png", "part.0072.png"}));

    // A stream is read once: a source frame far ahead is refused, and so is
    // one output image for a stream.
    r = shell("ffmpeg -v error -nostdin -i long.y4m -f yuv4mpegpipe - | \"$V\" denoise - -o far.%04d.png --quiet --set "
              "'Source Frame=79'");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "a stream is read once")) << r.err;
    r = shell("\"$V\" denoise - -o one.png < long.0000.png");
    EXPECT_EQ(r.status, 2) << r.err;
}

// --- Rates and timecodes as velnor reads and writes them -----------------------------------

TEST(Metadata, RatesAndTimecodes)
{
    struct RateCase {
        const char* text;
        bool ok;
        int num, den;
    };
    for (const RateCase& c :
         {RateCase{"24", true, 24, 1}, RateCase{"25.00", true, 25, 1}, RateCase{"23.976", true, 24000, 1001},
          RateCase{"29.97", true, 30000, 1001}, RateCase{"59.94", true, 60000, 1001}, RateCase{"12.5", true, 25, 2},
          RateCase{"30000/1001", true, 30000, 1001}, RateCase{"0", false, 0, 0}, RateCase{"24/0", false, 0, 0},
          RateCase{"1001", false, 0, 0}, RateCase{"-24", false, 0, 0}, RateCase{"24fps", false, 0, 0},
          RateCase{"23.9760", false, 0, 0}}) {
        vm::Rate r{0, 0};
        EXPECT_EQ(vm::parse_rate(c.text, r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::make_pair(r.num, r.den), std::make_pair(c.num, c.den)) << c.text;
        }
    }
    EXPECT_EQ(vm::timecode_plus("01:00:00:00", 26, {25, 1}), "01:00:01:01");
    EXPECT_EQ(vm::timecode_plus("23:59:59:23", 1, {24, 1}), "00:00:00:00");
    // Drop frame skips frame numbers 0 and 1 at each minute but every tenth.
    EXPECT_EQ(vm::timecode_plus("00:00:59;29", 1, {30000, 1001}), "00:01:00;02");
    EXPECT_EQ(vm::timecode_plus("25:00:00:00", 0, {25, 1}), "");
    EXPECT_EQ(vm::timecode_plus("01:00:00:00", 0, {0, 1}), "");
    std::uint32_t bcd = 0;
    ASSERT_TRUE(vm::timecode_to_bcd("12:34:56;07", bcd));
    EXPECT_EQ(bcd, 0x12345647u);
    EXPECT_EQ(vm::timecode_from_bcd(bcd), "12:34:56;07");
    EXPECT_EQ(vm::timecode_from_bcd(0x0A000000u), "");
    EXPECT_FALSE(vm::timecode_to_bcd("1:2:3:4", bcd));
}

} // namespace
