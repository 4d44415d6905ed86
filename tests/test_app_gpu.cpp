// velnor on OpenCL (PoCL here): the devices it lists, the renderer it
// chooses and names, and renders on the device that give the CPU's files
// byte for byte.
#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

// An empty directory of OpenCL drivers: the runtime finds no platform.
struct NoOpenCL {
    std::string dir;
    RunOptions options;
    explicit NoOpenCL(const std::string& base) : dir(base + "/no-icd")
    {
        fs::create_directories(dir);
        options.env = {{"OCL_ICD_VENDORS", dir}};
    }
};

} // namespace

TEST_F(App, ListDevicesShowsTheOpenCLDevicesOrWhyThereAreNone)
{
    const Result r = velnor({"--list-devices"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("OpenCL platform 0: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  device 0: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" GiB)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--renderer opencl: platform 0, device 0"), std::string::npos) << r.out;

    NoOpenCL none(dir);
    const Result n = velnor({"--list-devices"}, none.options);
    ASSERT_EQ(n.status, 0) << describe(n);
    EXPECT_NE(n.out.find("no OpenCL runtime found: clGetPlatformIDs failed (-1001)"), std::string::npos) << n.out;
    EXPECT_NE(n.out.find("--renderer opencl: none"), std::string::npos) << n.out;
    EXPECT_NE(n.out.find("--renderer auto:   the CPU"), std::string::npos) << n.out;

    EXPECT_EQ(velnor({"--list-devices", "extra"}).status, 2);
    EXPECT_EQ(velnor({"denoise", "a.png", "-o", "b.png", "--renderer", "vulkan"}).status, 2);
}

// The closing line and the effect's log name the renderer: opencl renders
// on the OpenCL device, auto on the CPU when the machine has no OpenCL GPU
// (PoCL is a CPU device), and opencl without a runtime stops with the reason.
TEST_F(App, TheRendererIsChosenAndNamed)
{
    const std::string in = path("in.png");
    write_pixels(in, 64, 48, 3, OIIO::TypeDesc::UINT8, grainy(64, 48, 3, 5));
    Result r = velnor({"denoise", in, "-o", path("gpu.png"), "--renderer", "opencl"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find(" at 8 bpc on OpenCL device "), std::string::npos) << r.err;
    const std::string log = slurp(path("Velnor.log"));
    EXPECT_NE(log.find("GPU ready: OpenCL device: "), std::string::npos) << log;
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find(" OpenCL "), std::string::npos) << log_lines()[0];

    r = velnor({"denoise", in, "-o", path("auto.png")});
    ASSERT_EQ(r.status, 0) << describe(r);
    const bool gpuHere = velnor({"--list-devices"}).out.find("--renderer auto:   platform") != std::string::npos;
    EXPECT_NE(r.err.find(gpuHere ? " on OpenCL device " : " on the CPU in "), std::string::npos) << r.err;

    // A GPU render that fails is redone on the CPU: the same file, and the
    // log says why.
    RunOptions forced;
    forced.env = {{"VN_FORCE_GPU_FAIL", "1"}};
    r = velnor({"denoise", in, "-o", path("forced.png"), "--renderer", "opencl"}, forced);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_pixels(path("forced.png")).raw == read_pixels(path("gpu.png")).raw);
    EXPECT_NE(slurp(path("Velnor.log")).find("GPU render failed (OpenCL): forced - using the CPU"), std::string::npos);
    EXPECT_NE(log_lines().back().find(" OpenCL failed, CPU "), std::string::npos) << log_lines().back();

    // "Renderer" set to "CPU only": the effect declines the device for every
    // frame, so the frames render on the CPU path.
    r = velnor({"denoise", in, "-o", path("cpuonly.png"), "--renderer", "opencl", "--set", "Renderer=CPU only"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find(" on the CPU in "), std::string::npos) << r.err;

    NoOpenCL none(dir);
    r = velnor({"denoise", in, "-o", path("none.png"), "--renderer", "opencl"}, none.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--renderer opencl: no OpenCL runtime found"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("none.png")));
    r = velnor({"denoise", in, "-o", path("none.png"), "--quiet"}, none.options);
    EXPECT_EQ(r.status, 0) << describe(r);
}

// Sequences rendered on the OpenCL device and on the CPU give the same
// files: temporal filtering and the unsharp mask at 8 bits, a mask blend at
// 16 bits, the Removed Noise and Preview views in float.
TEST_F(App, OpenCLRendersTheSameFilesAsTheCpu)
{
    const int w = 96, h = 64;
    for (int i = 0; i < 3; ++i) {
        write_pixels(path("a." + std::to_string(i) + ".png"), w, h, 3, OIIO::TypeDesc::UINT8, grainy(w, h, 3, 10 + i));
        write_pixels(path("b." + std::to_string(i) + ".png"), w, h, 4, OIIO::TypeDesc::UINT16, grainy(w, h, 4, 20 + i));
    }
    std::vector<float> mask((std::size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mask[(std::size_t)y * w + x] = (float)((x / 8 + y / 8) % 3) / 2.0f;
    write_pixels(path("mask.png"), w, h, 1, OIIO::TypeDesc::UINT8, mask);

    struct Case {
        const char* name;
        const char* input;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"8-bit, temporal, unsharp mask", "a.%d.png",
         {"--set", "Temporal Filtering/Enabled=on", "--set", "Unsharp Mask/Amount=70"}},
        {"16-bit with alpha, mask blend", "b.%d.png",
         {"--depth", "16", "--mask", path("mask.png"), "--set", "Blend with Original/Amount=60", "--set",
          "Temporal Filtering/Enabled=on"}},
        {"float, Removed Noise, Best", "a.%d.png",
         {"--depth", "32", "--set", "Viewing Mode=Removed Noise", "--set", "Quality=Best"}},
        {"float, Preview", "b.%d.png",
         {"--set", "Viewing Mode=Preview", "--set", "Preview Region/Center=40%,50%", "--set", "Width=40"}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        std::vector<std::string> outs;
        for (const char* renderer : {"opencl", "cpu"}) {
            const std::string out = "o" + std::to_string(k) + renderer + ".%d.png";
            std::vector<std::string> args = {"denoise", path(c.input), "-o", path(out), "--renderer", renderer,
                                             "--quiet"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            const Result r = velnor(args);
            ASSERT_EQ(r.status, 0) << c.name << " " << renderer << ": " << describe(r);
            outs.push_back(out);
        }
        for (int i = 0; i < 3; ++i) {
            const std::string n = std::to_string(i);
            auto name = [&](const std::string& o) { return path(o.substr(0, o.size() - 6) + n + ".png"); };
            const Pixels g = read_pixels(name(outs[0])), cpu = read_pixels(name(outs[1]));
            ASSERT_FALSE(cpu.raw.empty()) << c.name;
            EXPECT_TRUE(g.raw == cpu.raw) << c.name << ", frame " << i;
        }
    }
    std::size_t gpuRenders = 0;
    for (const std::string& l : log_lines()) gpuRenders += l.find(" OpenCL ") != std::string::npos;
    EXPECT_EQ(gpuRenders, 3 * cases.size()) << "every opencl run rendered on the device";
}
