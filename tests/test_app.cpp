// End-to-end tests of the velnor program: every case runs the built program
// as a user would, on files it writes itself or on the bundled sample, and
// checks the files and messages that come out. The effect's log goes to the
// test's own directory (TMPDIR).
#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

// --- Pass-through --------------------------------------------------------------

struct PassCase {
    // Ends up as the suffix of the test's name, so it has to be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    const char* ext;
    OIIO::TypeDesc type;
    int channels;
    const char* depth; // "" for the default
    float outOfRange;  // float files: a value outside 0..1 that must survive
    // The defaults stand last so that a case can leave them out; only the band cases give a frame
    // size of their own.
    int width = 70, height = 45;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages.
// Without it a failing case would be shown as a raw dump of the struct's bytes.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

// App is already a test fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would add a second ::testing::Test base.
class PassThrough : public App, public ::testing::WithParamInterface<PassCase> {};

// With "Noise Reduction" at 0 nothing is denoised: every file value comes
// back exactly, at the file's own depth and channel count.
TEST_P(PassThrough, NoiseReductionZeroKeepsEveryValue)
{
    const PassCase& c = GetParam();
    const std::string in = path(std::string("in") + c.ext), out = path(std::string("out") + c.ext);
    write_pixels(in, c.width, c.height, c.channels, c.type, grainy(c.width, c.height, c.channels, 7, c.outOfRange));
    std::vector<std::string> args = {"denoise", in, "-o", out, "--set", "Noise Reduction=0", "--quiet"};
    // An empty depth leaves the option out altogether, so the run exercises the program's own
    // default instead of an explicit value.
    if (*c.depth) args.insert(args.end(), {"--depth", c.depth});
    const Result r = velnor(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    // With --quiet a successful run must write nothing at all to stderr, not even a warning.
    EXPECT_TRUE(r.err.empty()) << r.err;
    const Pixels a = read_pixels(in), b = read_pixels(out);
    // The size checks are fatal because the memcmp below reads a.raw.size() bytes from both
    // buffers; with a shorter output it would run past the end.
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    ASSERT_EQ(b.channels, a.channels);
    // This also holds for the cases with a --depth: an 8-bit PNG processed at 16 or 32 bits must
    // still come out as an 8-bit file.
    EXPECT_EQ(b.type, a.type);
    ASSERT_EQ(b.raw.size(), a.raw.size());
    // Raw file bytes are compared, not values with a tolerance, so a rounding error of a single
    // step in one channel fails the test.
    EXPECT_EQ(std::memcmp(a.raw.data(), b.raw.data(), a.raw.size()), 0);
}

// The default 70x45 frame needs at most 70 * 4 * 4 * 45 = 50400 bytes as floats and fits in one 64
// KiB band. A 1500-pixel row of three channels takes 18000 bytes, so three whole rows fit in a
// band and 37 rows need 13 bands, the last with a single row. At 1100 pixels and four channels a
// row takes 17600 bytes, and 23 rows end in a band of two. Both sizes thus cover a short last band
// too.
INSTANTIATE_TEST_SUITE_P(Depths, PassThrough,
                         ::testing::Values(PassCase{"png8", ".png", OIIO::TypeDesc::UINT8, 3, "", 0.0f},
                                           PassCase{"png8_at_16bpc", ".png", OIIO::TypeDesc::UINT8, 4, "16", 0.0f},
                                           PassCase{"png8_at_32bpc", ".png", OIIO::TypeDesc::UINT8, 3, "32", 0.0f},
                                           PassCase{"png16_alpha", ".png", OIIO::TypeDesc::UINT16, 4, "", 0.0f},
                                           PassCase{"tif16", ".tif", OIIO::TypeDesc::UINT16, 3, "", 0.0f},
                                           PassCase{"exr_float", ".exr", OIIO::TypeDesc::FLOAT, 4, "", 1.75f},
                                           PassCase{"exr_half", ".exr", OIIO::TypeDesc::HALF, 3, "", 2.5f},
                                           PassCase{"exr_half_alpha", ".exr", OIIO::TypeDesc::HALF, 4, "", 2.5f},
                                           // Rows of halves are written a band of about 64 KiB of
                                           // floats at a time: frames of many bands.
                                           PassCase{"exr_half_bands", ".exr", OIIO::TypeDesc::HALF, 3, "", 2.5f, 1500, 37},
                                           PassCase{"exr_half_alpha_bands", ".exr", OIIO::TypeDesc::HALF, 4, "", 2.5f, 1100, 23},
                                           PassCase{"exr_half_grey", ".exr", OIIO::TypeDesc::HALF, 1, "", 2.5f}),
                         [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

// --- Denoising ---------------------------------------------------------------------

TEST_F(App, DenoisingBringsTheSampleCloserToItsCleanReference)
{
    // No --set is given, so this judges the default settings.
    const std::string out = path("out.png");
    const Result r = velnor({"denoise", sample("noisy.0000.png"), "-o", out, "--quiet"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const Pixels clean = read_pixels(sample("clean.0000.png"));
    const Pixels noisy = read_pixels(sample("noisy.0000.png"));
    const Pixels result = read_pixels(out);
    ASSERT_EQ(result.width, clean.width);
    const double before = psnr(noisy, clean), after = psnr(result, clean);
    // PSNR is logarithmic: a gain of 3 dB means the mean squared error against the clean picture
    // has about halved. The margin keeps a barely noticeable improvement from passing.
    EXPECT_GT(after, before + 3.0) << "PSNR " << before << " dB before, " << after << " dB after";
}

// Frames 1 and 2 of the five-frame sample with "2 Before and 2 After": the
// neighbours come from the whole sequence, not only from the frames that
// are rendered; frame 1 has no frame -1, so three neighbours, frame 2 four.
// The run starts after "Source Frame" (the first frame), so a render of
// frame 0 in the Noise Samples view, without neighbours, measures it first.
TEST_F(App, TemporalFilteringReadsNeighboursFromTheSequence)
{
    const Result r =
        velnor({"denoise", sample("noisy.%04d.png"), "-o", path("t.%04d.png"), "--frames", "1-2", "--set",
                "Temporal Filtering/Enabled=on", "--set", "Temporal Frames=2 Before and 2 After", "--quiet"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // The extra render of frame 0 must leave no picture behind; only the frames asked for are
    // written.
    EXPECT_EQ(files(), (std::vector<std::string>{"t.0001.png", "t.0002.png"}));
    const std::vector<std::string> lines = log_lines();
    // One line for the measuring render and one for each of the two frames. The check is fatal
    // because the lines are indexed next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("temporal 0,"), std::string::npos) << lines[0];
    // Two before and two after frame 1 are -1, 0, 2 and 3, of which 0, 2 and 3 exist. For frame 2
    // they are 0, 1, 3 and 4, all present. The comma in the searched text ends the number, so a
    // count such as 30 could not match.
    EXPECT_NE(lines[1].find("temporal 3,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("temporal 4,"), std::string::npos) << lines[2];

    // The averaged neighbours make frame 2 closer to its reference than the
    // spatial stage alone.
    ASSERT_EQ(velnor({"denoise", sample("noisy.0002.png"), "-o", path("s.png"), "--quiet"}).status, 0);
    // Both pictures are measured against the same reference. The spatial one was rendered from a
    // single file name, not a pattern, and with default settings.
    const Pixels clean = read_pixels(sample("clean.0002.png"));
    EXPECT_GT(psnr(read_pixels(path("t.0002.png")), clean), psnr(read_pixels(path("s.png")), clean));
}

// "Source Frame" 2: a first render of frame 2 (in the Noise Samples view)
// measures it, the five frames reuse that measurement, and their output
// equals a run of each frame alone, which measures frame 2 anew.
TEST_F(App, SourceFrameIsMeasuredOnceAndKept)
{
    // Without --frames the whole five-frame sequence is rendered.
    const Result r =
        velnor({"denoise", sample("noisy.%04d.png"), "-o", path("o.%04d.png"), "--set", "Source Frame=2", "--quiet"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("noise measured"), std::string::npos) << lines[0];
    for (int i = 1; i < 6; ++i) EXPECT_NE(lines[i].find("kept from an earlier frame"), std::string::npos) << lines[i];

    // A run of frame 4 alone measures on frame 2 itself, then renders 4.
    ASSERT_EQ(velnor({"denoise", sample("noisy.%04d.png"), "-o", path("alone.%04d.png"), "--frames", "4", "--set",
                      "Source Frame=2", "--quiet"})
                  .status,
              0);
    const std::vector<std::string> alone = log_lines();
    // The log grows over all runs of one test: the six lines of the first run are still there, so
    // the second run's two lines are at index 6 and 7.
    ASSERT_EQ(alone.size(), 8u);
    EXPECT_NE(alone[6].find("noise measured"), std::string::npos) << alone[6];
    EXPECT_NE(alone[7].find("kept from an earlier frame"), std::string::npos) << alone[7];
    // Equal bytes show that reusing a measurement gives the same picture as taking it again, so
    // the output of a frame does not depend on which other frames are rendered with it.
    EXPECT_EQ(read_pixels(path("alone.0004.png")).raw, read_pixels(path("o.0004.png")).raw);
}

// A mask white on the left half and black on the right, blended fully:
// the original comes back where the mask is white, the denoised picture
// where it is black.
TEST_F(App, MaskFileDrivesTheBlend)
{
    const Pixels noisy = read_pixels(sample("noisy.0000.png"));
    const int w = noisy.width, h = noisy.height;
    // The cast comes before the multiplication so that the product is computed as std::size_t and
    // not as int. The index in the loop below does the same.
    std::vector<float> mask((std::size_t)w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) mask[((std::size_t)y * w + x) * 3 + c] = x < w / 2 ? 1.0f : 0.0f;
    // The mask has the frame's own size, so the edge between white and black falls exactly on
    // column w / 2 and needs no scaling.
    write_pixels(path("mask.png"), w, h, 3, OIIO::TypeDesc::UINT8, mask);

    // The same frame without mask or blend gives the denoised values that the black half is
    // compared with.
    ASSERT_EQ(velnor({"denoise", sample("noisy.0000.png"), "-o", path("plain.png"), "--quiet"}).status, 0);
    const Result r = velnor({"denoise", sample("noisy.0000.png"), "-o", path("blend.png"), "--mask", path("mask.png"),
                             "--set", "Blend with Original/Amount=100", "--quiet"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const Pixels plain = read_pixels(path("plain.png")), blend = read_pixels(path("blend.png"));
    // half counts the pixels of one half, so half * 3 is the number of channel values each of the
    // three tallies can reach at most.
    std::size_t leftSame = 0, rightSame = 0, rightPlain = 0, half = 0;
    // x runs over the left half only; each step also looks at the pixel w / 2 columns further
    // right, so one pass covers both halves.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x, ++half)
            for (int c = 0; c < 3; ++c) {
                // The index takes one element of raw per channel and three channels per pixel, so
                // it holds for 8-bit RGB pictures only. With w = 480, the value at x = 5, y = 0, c
                // = 1 has l = 16 and rr = 16 + 720 = 736, which is channel 1 of pixel 245.
                const std::size_t l = ((std::size_t)y * w + x) * 3 + c, rr = l + (std::size_t)(w / 2) * 3;
                leftSame += blend.raw[l] == noisy.raw[l];
                rightSame += blend.raw[rr] == noisy.raw[rr];
                rightPlain += blend.raw[rr] == plain.raw[rr];
            }
    EXPECT_EQ(leftSame, half * 3);
    // Denoising may leave some values as they were, so a few matches with the noisy picture are
    // allowed, but fewer than half. This shows that the right side really was changed, which the
    // comparison with the plain run alone would not.
    EXPECT_LT(rightSame, half * 3 / 2);
    EXPECT_EQ(rightPlain, half * 3);
}

// --- Parameters ----------------------------------------------------------------------

struct BadSet {
    const char* name;
    // Passed on unchanged as the argument of --set.
    const char* set;
    const char* message; // what stderr must name
};

void PrintTo(const BadSet& b, std::ostream* os) { *os << b.name; }

class BadSetValue : public App, public ::testing::WithParamInterface<BadSet> {};

// Every case must fail while the settings are being read: exit status 2, a message that names the
// problem, and no trace of a render.
TEST_P(BadSetValue, FailsWithTheParameterAndNothingIsRendered)
{
    const Result r = velnor({"denoise", sample("noisy.0000.png"), "-o", path("out.png"), "--set", GetParam().set});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // Exactly one newline means the error is a single line, with no usage text or follow-up errors
    // after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The input is a bundled sample outside the test's own files, so even one entry here would be
    // something the run has written.
    EXPECT_TRUE(files().empty());
    // An empty log shows that the effect rendered nothing, not merely that its output was thrown
    // away.
    EXPECT_TRUE(log_lines().empty());
}

// The values sit just outside what is accepted where that matters: Quality has three choices, so 4
// is the first bad number; #12345G is wrong only in its last digit; 300 is above the 255 of a
// colour component; and a point takes two coordinates, not three. "Amount" is ambiguous because
// several groups have a parameter of that name, such as Unsharp Mask and Temporal Filtering.
INSTANTIATE_TEST_SUITE_P(
    Values, BadSetValue,
    ::testing::Values(BadSet{"SliderAboveRange", "Noise Reduction=7",
                             "\"Noise Reduction Settings/Noise Reduction\" (id 21): 7 is out of range; valid: 0 to 5"},
                      BadSet{"SliderBelowRangeById", "21=-0.5", "(id 21): -0.5 is out of range; valid: 0 to 5"},
                      BadSet{"AmbiguousName", "Amount=5", "\"Amount\" is ambiguous"},
                      BadSet{"UnknownChoice", "Mode=Triple", "valid: 1 \"Multichannel\", 2 \"Single Channel\""},
                      BadSet{"ChoiceNumberTooHigh", "Quality=4", "there is no choice 4"},
                      BadSet{"CheckboxWord", "Temporal Filtering/Enabled=maybe",
                             "(id 41): \"maybe\" is neither on nor off"},
                      BadSet{"ColourHex", "Box Color=#12345G", "(id 15): \"#12345G\" is not a colour"},
                      BadSet{"ColourComponent", "Matching Color=1,2,300", "(id 86)"},
                      BadSet{"PointShape", "Center=10,20,30", "(id 11): \"10,20,30\" is not a point"},
                      BadSet{"SliderMinimum", "Unsharp Mask/Radius=0",
                             "\"Unsharp Mask/Radius\" (id 52): 0 is out of range; valid: 0.1 to 100"},
                      BadSet{"LayerParameter", "Mask Layer=x.png", "--mask"},
                      BadSet{"GroupHasNoValue", "Noise Sample Points=1", "has no value"},
                      BadSet{"UnknownId", "999=1", "unknown parameter id 999"},
                      BadSet{"UnknownName", "Loudness=3", "unknown parameter \"Loudness\""},
                      BadSet{"NoEquals", "Noise Reduction", "expected KEY=VALUE"}),
    [](const ::testing::TestParamInfo<BadSet>& i) { return std::string(i.param.name); });

// The spellings are mixed on purpose: "quality" and "single channel" differ in case from the names
// that the preset records, so matching must ignore case.
TEST_F(App, KeysByIdNameAndPathAndValuesInEveryForm)
{
    // Ids, names and group paths name the same parameters; popups take text
    // or a number, points pixels or percentages; a preset written after all
    // of them records what each became.
    const Result r = velnor({"denoise",
                             sample("noisy.0000.png"),
                             "-o",
                             path("a.png"),
                             "--quiet",
                             "--set",
                             "21=0.75",
                             "--set",
                             "Unsharp Mask/Amount=20",
                             "--set",
                             "quality=3",
                             "--set",
                             "Mode=single channel",
                             "--set",
                             "Sampling Process=2",
                             "--set",
                             "Noise Sample Points/3=10%,20%",
                             "--set",
                             "74=100,200",
                             "--set",
                             "Box Color=#102030",
                             "--set",
                             "Temporal Filtering/Amount=50%",
                             "--save-preset",
                             path("p.json")});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string preset = slurp(path("p.json"));
    // Each text spans the id, the name and the value with the exact line breaks and indentation,
    // so the preset's layout is checked as well. Values are recorded in one normal form: choice 3
    // becomes "Best" and 50% of a slider becomes 50.0, while a point keeps its percentages as text
    // and its pixels as numbers.
    for (const char* expect :
         {"\"21\": {\n      \"name\": \"Noise Reduction Settings/Noise Reduction\",\n      \"value\": 0.75",
          "\"51\": {\n      \"name\": \"Unsharp Mask/Amount\",\n      \"value\": 20.0",
          "\"101\": {\n      \"name\": \"Velnor/Quality\",\n      \"value\": \"Best\"",
          "\"23\": {\n      \"name\": \"Noise Reduction Settings/Mode\",\n      \"value\": \"Single Channel\"",
          "\"69\": {\n      \"name\": \"Sampling/Noise Sample Points/3\",\n      \"value\": [\n        \"10%\",\n      "
          "  \"20%\"",
          "\"74\": {\n      \"name\": \"Sampling/Noise Sample Points/8\",\n      \"value\": [\n        100.0,\n        "
          "200.0",
          "\"15\": {\n      \"name\": \"Preview Region/Box Color\",\n      \"value\": \"#102030\"",
          "\"42\": {\n      \"name\": \"Temporal Filtering/Amount\",\n      \"value\": 50.0"})
        EXPECT_NE(preset.find(expect), std::string::npos) << expect << "\nin\n" << preset;
    // A point left at its default is not recorded.
    EXPECT_EQ(preset.find("\"68\""), std::string::npos) << preset;
}

TEST_F(App, PresetsRoundTrip)
{
    const std::vector<std::string> sets = {"--set", "Noise Reduction=1.5",
                                           "--set", "Passes=2",
                                           "--set", "Chroma Suppression=0.5",
                                           "--set", "Sampling Process=Manual",
                                           "--set", "Noise Sample Points/1=25%,75%",
                                           "--set", "Sample Box Color=9,8,7",
                                           "--set", "Invert Match=on",
                                           "--set", "Noise Estimate=Robust"};
    std::vector<std::string> first = {"denoise", sample("noisy.0000.png"), "-o",           path("a.png"),
                                      "--quiet", "--save-preset",          path("p1.json")};
    first.insert(first.end(), sets.begin(), sets.end());
    ASSERT_EQ(velnor(first).status, 0);
    const Result second = velnor({"denoise", sample("noisy.0000.png"), "-o", path("b.png"), "--quiet", "--preset",
                                  path("p1.json"), "--save-preset", path("p2.json")});
    ASSERT_EQ(second.status, 0) << describe(second);
    // The second run gets its settings from the preset alone, so identical files mean that nothing
    // was lost or changed in writing and reading them back.
    EXPECT_EQ(slurp(path("p1.json")), slurp(path("p2.json")));
    EXPECT_NE(slurp(path("p1.json")).find("\"105\": {\n      \"name\": \"Noise Estimate\",\n      \"value\": \"Robust\""),
              std::string::npos)
        << slurp(path("p1.json"));
    EXPECT_EQ(read_pixels(path("a.png")).raw, read_pixels(path("b.png")).raw);
    // A run with default settings is the control: if the settings had no effect at all, a.png and
    // b.png would be equal as well and the check above would prove nothing.
    const Result defaults = velnor({"denoise", sample("noisy.0000.png"), "-o", path("c.png"), "--quiet"});
    ASSERT_EQ(defaults.status, 0);
    EXPECT_NE(read_pixels(path("a.png")).raw, read_pixels(path("c.png")).raw);

    // --set after --preset wins; a preset value out of range names its file
    // and parameter.
    std::ofstream(path("bad.json")) << R"({"effect": "MKVN Velnor", "parameters": {"22": {"value": 9}}})";
    const Result bad = velnor({"denoise", sample("noisy.0000.png"), "-o", path("d.png"), "--preset", path("bad.json")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad.json: \"Noise Reduction Settings/Passes\" (id 22): 9 is out of range"),
              std::string::npos)
        << bad.err;
    // A preset that names another effect is refused even though its parameter list is empty and no
    // value could be wrong.
    std::ofstream(path("other.json")) << R"({"effect": "Someone Else", "parameters": {}})";
    EXPECT_EQ(velnor({"denoise", sample("noisy.0000.png"), "-o", path("d.png"), "--preset", path("other.json")}).status,
              2);
    EXPECT_FALSE(fs::exists(path("d.png")));
}

// --- Movies ---------------------------------------------------------------------------

// A sequence goes into a movie and comes back as a sequence through the
// decoder: the size and the frame count hold for every default codec, and
// lossless FFV1 gives back every pixel.
TEST_F(App, MoviesRoundTripThroughEncodeAndDecode)
{
    const int w = 96, h = 64, frames = 6;
    for (int f = 0; f < frames; ++f) {
        char name[32];
        // The input starts at number 10 while the frames decoded from a movie are numbered from 0,
        // so in.0010.png comes back as frame 0000.
        std::snprintf(name, sizeof name, "in.%04d.png", f + 10);
        // Each frame gets a number of its own, 100 to 105, so that the frames can be told apart
        // and a swapped or repeated one is noticed.
        write_pixels(path(name), w, h, 3, OIIO::TypeDesc::UINT8, grainy(w, h, 3, 100 + f));
    }
    struct Case {
        const char* file;
        double minPsnr; // infinity: lossless
    };
    // On an 8-bit scale with a peak of 255, 35 dB allows a root mean square error of about 4.5
    // steps and 25 dB one of about 14.
    for (const Case& c : {Case{"m.mkv", INFINITY}, Case{"m.mov", 35.0}, Case{"m.mp4", 25.0}}) {
        SCOPED_TRACE(c.file);
        const Result enc =
            velnor({"denoise", path("in.%04d.png"), "-o", path(c.file), "--set", "Noise Reduction=0", "--quiet"});
        ASSERT_EQ(enc.status, 0) << describe(enc);
        // The name is joined as a string so that %04d stays in it for the program to fill in:
        // back_m.mkv.%04d.png becomes back_m.mkv.0000.png and so on.
        const std::string back = std::string("back_") + c.file + ".%04d.png";
        const Result dec = velnor({"denoise", path(c.file), "-o", path(back), "--set", "Noise Reduction=0", "--quiet"});
        ASSERT_EQ(dec.status, 0) << describe(dec);
        for (int f = 0; f < frames; ++f) {
            char in[32], out[64];
            std::snprintf(in, sizeof in, "in.%04d.png", f + 10);
            std::snprintf(out, sizeof out, "back_%s.%04d.png", c.file, f);
            const Pixels a = read_pixels(path(in)), b = read_pixels(path(out));
            ASSERT_EQ(b.width, w) << out;
            ASSERT_EQ(b.height, h) << out;
            // Lossless files need a branch of their own, because no PSNR can be greater than
            // infinity and EXPECT_GT would fail even for identical pictures.
            if (std::isinf(c.minPsnr))
                EXPECT_EQ(a.raw, b.raw) << out;
            else
                EXPECT_GT(psnr(a, b), c.minPsnr) << out;
        }
        char past[64];
        // The loop has found frames 0 to 5; a frame 6 must not exist, so the movie decodes to
        // exactly as many frames as went in.
        std::snprintf(past, sizeof past, "back_%s.%04d.png", c.file, frames);
        EXPECT_FALSE(fs::exists(path(past)));
    }
}

// Decoding keeps the full depth: 16-bit frames with alpha go through
// lossless FFV1 and come back as the same 16-bit values, alpha included.
TEST_F(App, DeepMoviesKeepSixteenBitsAndAlpha)
{
    const int w = 40, h = 30;
    for (int f = 0; f < 3; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "d.%04d.png", f);
        write_pixels(path(name), w, h, 4, OIIO::TypeDesc::UINT16, grainy(w, h, 4, 300 + f));
    }
    const Result enc =
        velnor({"denoise", path("d.%04d.png"), "-o", path("d.mkv"), "--set", "Noise Reduction=0", "--quiet"});
    ASSERT_EQ(enc.status, 0) << describe(enc);
    const Result dec =
        velnor({"denoise", path("d.mkv"), "-o", path("e.%04d.png"), "--set", "Noise Reduction=0", "--quiet"});
    ASSERT_EQ(dec.status, 0) << describe(dec);
    for (int f = 0; f < 3; ++f) {
        char in[32], out[32];
        std::snprintf(in, sizeof in, "d.%04d.png", f);
        std::snprintf(out, sizeof out, "e.%04d.png", f);
        const Pixels a = read_pixels(path(in)), b = read_pixels(path(out));
        // Channel count and type are checked apart from the bytes, since equal bytes alone do not
        // tell how the file declares them.
        EXPECT_EQ(b.channels, 4);
        EXPECT_EQ(b.type, OIIO::TypeDesc::UINT16);
        EXPECT_EQ(a.raw, b.raw) << out;
    }
}

// --- Failures -----------------------------------------------------------------------------

TEST_F(App, FailuresLeaveNoOutputBehind)
{
    std::ofstream(path("broken.png")) << "not a picture";
    // Nearly every case writes into this directory, which must stay empty, so any leftover can be
    // spotted without knowing its name.
    fs::create_directory(path("out"));
    fs::create_directory(path("blocked"));
    // A plain file that stands where a directory is needed, and also serves as a plugin that is
    // not one.
    std::ofstream(path("afile")) << "x";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 is for a command line that cannot be carried out as given, such as a bad option, an
    // unusable output or a sequence sent to a single still. Status 1 is for files that are named
    // correctly but are missing or turn out to be unreadable. An output that is also an input is
    // refused even with --overwrite.
    const std::vector<Case> cases = {
        {{"denoise", path("broken.png"), "-o", path("out/a.png")}, 1, "cannot read"},
        {{"denoise", path("missing.png"), "-o", path("out/a.png")}, 1, "no such file"},
        {{"denoise", path("missing.%04d.png"), "-o", path("out/a.%04d.png")}, 1, "no files match"},
        {{"denoise", sample("noisy.0000.png"), "-o", path("afile/a.png")}, 2, "is not a directory"},
        {{"denoise", sample("noisy.0000.png"), "-o", path("afile/sub/a.png")}, 2, "is not a directory"},
        {{"denoise", sample("noisy.0000.png"), "-o", path("out/a.unknownformat")}, 2, "cannot write"},
        {{"denoise", sample("noisy.0000.png"), "-o", path("out/a.mxf")}, 2, "--codec"},
        {{"denoise", sample("noisy.0000.png"), "-o", path("out/a.mkv"), "--codec", "nonesuch"}, 2, "nonesuch"},
        {{"denoise", sample("noisy.%04d.png"), "-o", path("out/a.png")}, 2, "frames"},
        {{"denoise", sample("noisy.0000.png"), "-o", path("out/a.png"), "--plugin", path("afile")},
         1,
         "registration data"},
        {{"denoise", sample("noisy.0000.png"), "-o", sample("noisy.0000.png"), "--overwrite"}, 2, "one of the inputs"},
        {{"denoise", sample("noisy.0000.png")}, 2, "-o OUTPUT"},
        {{"denoise", sample("noisy.0000.png"), "-o", path("out/a.png"), "--depth", "12"}, 2, "8, 16 or 32"},
        {{"frobnicate"}, 2, "unknown command"},
    };
    for (const Case& c : cases) {
        // These runs do not pass --quiet, and still the error must be the only line on stderr.
        const Result r = velnor(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The directory is shared by all cases, so a file left by one would fail the later ones
        // too; the first failure reported is the one to look at.
        EXPECT_TRUE(fs::is_empty(path("out"))) << c.args[1];
    }

    // A sequence whose third file is broken stops there: the frames before
    // it are complete files, the rest never appear, and no temporary file
    // is left.
    for (int f = 0; f < 4; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "seq.%04d.png", f);
        if (f == 2)
            std::ofstream(path(name)) << "broken";
        else
            fs::copy_file(sample("noisy.0000.png"), path(name));
    }
    // Here the failure comes in the middle of the work, so unlike in the cases above there are
    // finished frames to keep.
    const Result r = velnor({"denoise", path("seq.%04d.png"), "-o", path("out/s.%04d.png"), "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("seq.0002.png"), std::string::npos) << r.err;
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(path("out"))) written.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no particular order.
    std::sort(written.begin(), written.end());
    // The whole listing is compared, so a partial s.0002.png, a later s.0003.png or a temporary
    // file under any name fails the test.
    EXPECT_EQ(written, (std::vector<std::string>{"s.0000.png", "s.0001.png"}));
}

TEST_F(App, ExistingOutputsNeedOverwrite)
{
    std::ofstream(path("out.png")) << "keep me";
    const Result refused = velnor({"denoise", sample("noisy.0000.png"), "-o", path("out.png")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--overwrite"), std::string::npos) << refused.err;
    // The refusal must come before the output is opened for writing, or the old content would
    // already be cut off.
    EXPECT_EQ(slurp(path("out.png")), "keep me");
    const Result replaced =
        velnor({"denoise", sample("noisy.0000.png"), "-o", path("out.png"), "--overwrite", "--quiet"});
    EXPECT_EQ(replaced.status, 0) << describe(replaced);
    // 480 is the width of the sample frame, so the text file has been replaced by a real picture.
    EXPECT_EQ(read_pixels(path("out.png")).width, 480);
    // The listing holds the output alone, so replacing it leaves neither a temporary file nor a
    // backup.
    EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
}

// --- Listing, About, profile ---------------------------------------------------------------

TEST_F(App, ParamsAboutAndProfile)
{
    const Result params = velnor({"params"});
    ASSERT_EQ(params.status, 0) << describe(params);
    // Ids only: the first column is what --set takes.
    EXPECT_EQ(params.out.compare(0, 5, "id   "), 0) << params.out;
    // The leading newline ties the id to the start of a line, so a 42 elsewhere in the listing
    // does not count.
    EXPECT_NE(params.out.find("\n42   Temporal Filtering"), std::string::npos) << params.out;
    EXPECT_NE(params.out.find("Amount"), std::string::npos);
    EXPECT_NE(params.out.find("1 \"Fast\", 2 \"Balanced\", 3 \"Best\""), std::string::npos);
    EXPECT_NE(params.out.find("1 \"Standard\", 2 \"Robust\""), std::string::npos) << params.out;
    // There are 76 entries; without the 12 group ends 64 remain, and the header makes 65 lines.
    // Adding or removing a parameter changes this number.
    EXPECT_EQ(std::count(params.out.begin(), params.out.end(), '\n'),
              1 + 76 - 12); // a header, and no line for the 12 group ends

    const Result about = velnor({"about"});
    ASSERT_EQ(about.status, 0) << describe(about);
    for (const char* s : {"Velnor 1.1.0", "match name:       MKVN Velnor", "entry point:      EffectMain",
                          "0x06000002, 0x0A021408", "version:          1.1.0 release build 1"})
        EXPECT_NE(about.out.find(s), std::string::npos) << s << "\n" << about.out;

    // The measured values are the result of this command, so they go to stdout even with --quiet,
    // while the picture goes to the file after -o.
    const Result profile = velnor({"profile", sample("noisy.0000.png"), "-o", path("report.png"), "--quiet"});
    ASSERT_EQ(profile.status, 0) << describe(profile);
    EXPECT_NE(profile.out.find("noise sigma at mid brightness"), std::string::npos) << profile.out;
    EXPECT_GT(read_pixels(path("report.png")).width, 0);
}

} // namespace
