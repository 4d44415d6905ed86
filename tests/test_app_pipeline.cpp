// velnor's pipeline around the renders: frames read ahead reach the render
// that needs them and are written in order under their own numbers; the
// first failure, read or write, stops the run with complete files only;
// image files are written with a fast lossless compression unless told
// otherwise.
#include <chrono>
#include <thread>

#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

using Args = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const Args kTemporal = {"--set", "Temporal Filtering/Enabled=on", "--set", "Temporal Frames=Previous and Next"};

Args with(Args a, const Args& more)
{
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string frame_name(const std::string& pattern, int f)
{
    char name[64];
    std::snprintf(name, sizeof name, pattern.c_str(), f);
    return name;
}

std::string compression_of(const std::string& file)
{
    auto in = OIIO::ImageInput::open(file);
    return in ? in->spec().get_string_attribute("compression") : "(unreadable)";
}

class Pipeline : public App {
protected:
    // The five sample frames as seq.0000.png to seq.0004.png, the one at
    // broken replaced by a file that is no picture.
    void sequence(int broken = -1)
    {
        for (int f = 0; f < 5; ++f) {
            if (f == broken)
                std::ofstream(path(frame_name("seq.%04d.png", f))) << "broken";
            else
                fs::copy_file(sample(frame_name("noisy.%04d.png", f)), path(frame_name("seq.%04d.png", f)));
        }
    }
    std::vector<std::string> listing(const std::string& sub) const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path(sub))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

// A temporal run reads every frame ahead of the render that first needs it:
// each output is the render of its own frame with its own neighbours, the
// same as a run of that frame alone.
TEST_F(Pipeline, FramesReadAheadReachTheRenderThatNeedsThem)
{
    sequence();
    const Result r = velnor(with({"denoise", path("seq.%04d.png"), "-o", path("all.%04d.png"), "--quiet"}, kTemporal));
    ASSERT_EQ(r.status, 0) << describe(r);
    for (int f : {0, 2, 4}) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const Result alone = velnor(with({"denoise", path("seq.%04d.png"), "-o", path("one.%04d.png"), "--frames",
                                          std::to_string(f), "--quiet"},
                                         kTemporal));
        ASSERT_EQ(alone.status, 0) << describe(alone);
        EXPECT_EQ(read_pixels(path(frame_name("all.%04d.png", f))).raw,
                  read_pixels(path(frame_name("one.%04d.png", f))).raw);
    }
    // The neighbours differ from frame to frame, so a frame handed to the
    // wrong render or written under another number shows.
    EXPECT_NE(read_pixels(path("all.0001.png")).raw, read_pixels(path("all.0002.png")).raw);
}

// A frame that cannot be read is reported by the render that needs it,
// even when it was read ahead; a write that fails stops the writing at that
// frame. Either way the frames before it are complete files and nothing
// after it is written.
TEST_F(Pipeline, TheFirstFailureStopsTheRunWithCompleteFilesOnly)
{
    sequence(3);
    fs::create_directory(path("read"));
    // Frame 2 needs its neighbour 3.
    const Result r = velnor(with({"denoise", path("seq.%04d.png"), "-o", path("read/s.%04d.png"), "--quiet"}, kTemporal));
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "seq.0003.png")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(listing("read"), (std::vector<std::string>{"s.0000.png", "s.0001.png"}));

    // A file planted under the name of frame 2 once frame 0 is written.
    fs::remove(path("seq.0003.png"));
    fs::copy_file(sample("noisy.0003.png"), path("seq.0003.png"));
    fs::create_directory(path("write"));
    const pid_t pid = start({"denoise", path("seq.%04d.png"), "-o", path("write/s.%04d.png"), "--quiet"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(path("write/s.0000.png")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::ofstream(path("write/s.0002.png")) << "theirs";
    const Result w = finish(pid);
    EXPECT_EQ(w.status, 1) << describe(w);
    EXPECT_TRUE(has(w.err, "cannot write " + path("write/s.0002.png") + ": a file of that name appeared")) << w.err;
    EXPECT_EQ(listing("write"), (std::vector<std::string>{"s.0000.png", "s.0001.png", "s.0002.png"}));
    EXPECT_EQ(slurp(path("write/s.0002.png")), "theirs");
    EXPECT_EQ(read_pixels(path("write/s.0001.png")).width, read_pixels(sample("noisy.0001.png")).width);
}

// Without --compression, an output of the input's format keeps its
// compression (ZIP at its fastest level, DWAA as it was); one of another
// format gets a fast lossless one: OpenEXR PIZ, TIFF none. --compression
// decides over both. The TIFF files come from a PNG, whose sRGB colour
// space gives them an Exif block: they must read back.
TEST_F(Pipeline, ImageFilesGetAFastLosslessCompressionUnlessTold)
{
    const int w = 64, h = 48;
    const std::vector<float> v = grainy(w, h, 3, 7);
    for (const char* c : {"zip", "dwaa"}) {
        auto out = OIIO::ImageOutput::create("x.exr");
        OIIO::ImageSpec spec(w, h, 3, OIIO::TypeDesc::HALF);
        spec.attribute("compression", c);
        const std::string name = path(std::string("in_") + c + ".exr");
        ASSERT_TRUE(out->open(name, spec) && out->write_image(OIIO::TypeDesc::FLOAT, v.data()) && out->close());
    }
    write_pixels(path("in.png"), w, h, 3, OIIO::TypeDesc::UINT8, v);
    struct Case {
        const char* in;
        const char* out;
        Args options;
        const char* expect;
    };
    const std::vector<Case> cases = {
        {"in_zip.exr", "a.exr", {}, "zip"},
        {"in_dwaa.exr", "b.exr", {}, "dwaa"},
        {"in_zip.exr", "c.exr", {"--compression", "zip"}, "zip"},
        {"in_dwaa.exr", "d.exr", {"--compression", "rle"}, "rle"},
        {"in.png", "e.exr", {}, "piz"},
        {"in.png", "f.tif", {}, "none"},
        {"in.png", "g.tif", {"--compression", "lzw"}, "lzw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const Result r = velnor(with({"denoise", path(c.in), "-o", path(c.out), "--quiet"}, c.options));
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(compression_of(path(c.out)), c.expect);
    }

    // PNG: the level of --compression zip:N is the one written, and every
    // level keeps the same pixels as the fast default.
    std::vector<std::uintmax_t> sizes;
    for (const Args& options : {Args{}, Args{"--compression", "zip:1"}, Args{"--compression", "zip:9"}}) {
        const std::string out = path("p" + std::to_string(sizes.size()) + ".png");
        const Result r = velnor(with({"denoise", path("in.png"), "-o", out, "--quiet"}, options));
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(read_pixels(out).raw, read_pixels(path("p0.png")).raw);
        sizes.push_back(fs::file_size(out));
    }
    EXPECT_LT(sizes[2], sizes[1]);
}
