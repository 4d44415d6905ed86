// velnor on CUDA, against the substitute driver that CTest puts first on
// the library search path: the devices it lists, the renderer auto picks,
// renders on the device that give the CPU's files byte for byte, and a run
// without a usable driver.
#include <cstdlib>

#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

const char* const kDevice = "CUDA device Velnor substitute CUDA device";

// The library search path without the substitute's folder: no driver.
RunOptions without_driver()
{
    const char* path = std::getenv("LD_LIBRARY_PATH");
    std::string kept;
    std::stringstream list(path ? path : "");
    for (std::string entry; std::getline(list, entry, ':');)
        if (!entry.empty() && fs::path(entry) != fs::path(VN_CUDA_SUBSTITUTE_DIR))
            kept += (kept.empty() ? "" : ":") + entry;
    RunOptions o;
    o.env = {{"LD_LIBRARY_PATH", kept}};
    return o;
}

RunOptions failing(const std::string& rules)
{
    RunOptions o;
    o.env = {{"VN_CUDA_SUBSTITUTE_FAIL", rules}};
    return o;
}

} // namespace

TEST_F(App, ListDevicesShowsTheCudaDevicesOrWhyThereAreNone)
{
    const Result r = velnor({"--list-devices"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("CUDA device 0: Velnor substitute CUDA device (4.0 GiB)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--renderer cuda:   CUDA device 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--renderer auto:   CUDA device 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--renderer opencl: "), std::string::npos) << r.out;

    const Result none = velnor({"--list-devices"}, without_driver());
    ASSERT_EQ(none.status, 0) << describe(none);
    EXPECT_NE(none.out.find("no CUDA driver found: libcuda.so.1 cannot be loaded\n"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("--renderer cuda:   none\n"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.find("--renderer auto:   CUDA"), std::string::npos) << none.out;

    const Result noInit = velnor({"--list-devices"}, failing("cuInit"));
    ASSERT_EQ(noInit.status, 0) << describe(noInit);
    EXPECT_NE(noInit.out.find("no CUDA driver found: cuInit failed (100, "), std::string::npos) << noInit.out;
}

// auto renders on the CUDA device when there is one and names it; cuda
// without a usable driver stops before writing anything, as opencl does
// without a runtime, while auto goes on elsewhere; a device the effect
// refuses stops cuda and turns auto away with a note.
TEST_F(App, TheCudaRendererIsChosenAndNamed)
{
    const std::string in = path("in.png");
    write_pixels(in, 48, 32, 3, OIIO::TypeDesc::UINT8, grainy(48, 32, 3, 7));
    Result r = velnor({"denoise", in, "-o", path("auto.png")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find(std::string(" at 8 bpc on ") + kDevice + " in "), std::string::npos) << r.err;
    EXPECT_NE(slurp(path("Velnor.log")).find("GPU ready: CUDA: "), std::string::npos);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find(" CUDA "), std::string::npos) << log_lines()[0];

    struct NoDriver {
        const char* name;
        RunOptions options;
        const char* message;
    };
    const std::vector<NoDriver> cases = {
        {"not on the path", without_driver(), "--renderer cuda: no CUDA driver found: libcuda.so.1 cannot be loaded"},
        {"cuInit fails", failing("cuInit"), "--renderer cuda: no CUDA driver found: cuInit failed (100, "},
        {"no context", failing("cuCtxCreate_v2"), "cuCtxCreate_v2 failed (1, "},
        {"the effect refuses", failing("cuModuleLoadDataEx"),
         "the effect cannot render on CUDA device Velnor substitute CUDA device: GPU setup failed"},
    };
    for (const NoDriver& c : cases) {
        r = velnor({"denoise", in, "-o", path("none.png"), "--renderer", "cuda"}, c.options);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(path("none.png"))) << c.name;
        r = velnor({"denoise", in, "-o", path("none.png")}, c.options);
        EXPECT_EQ(r.status, 0) << c.name << ": " << describe(r);
        EXPECT_EQ(r.err.find(std::string("bpc on ") + kDevice), std::string::npos) << c.name << ": " << r.err;
        fs::remove(path("none.png"));
    }
    r = velnor({"denoise", in, "-o", path("refused.png")}, failing("cuModuleLoadDataEx"));
    EXPECT_NE(r.err.find(std::string("note: rendering on the CPU: the effect cannot render on ") + kDevice),
              std::string::npos)
        << r.err;
}

// Sequences rendered on the CUDA device and on the CPU give the same files
// (temporal filtering and the unsharp mask at 8 bits; 16 bits with alpha;
// the Removed Noise view in float), and so does a render whose launch fails
// on the device, through the effect's fallback to the CPU.
TEST_F(App, CudaRendersTheSameFilesAsTheCpu)
{
    const int w = 40, h = 32;
    for (int i = 0; i < 3; ++i) {
        write_pixels(path("a." + std::to_string(i) + ".png"), w, h, 3, OIIO::TypeDesc::UINT8, grainy(w, h, 3, 30 + i));
        write_pixels(path("b." + std::to_string(i) + ".png"), w, h, 4, OIIO::TypeDesc::UINT16, grainy(w, h, 4, 40 + i));
    }
    struct Case {
        const char* name;
        const char* input;
        std::vector<std::string> extra;
        const char* fail; // substitute failures for the cuda run, or null
    };
    const std::vector<Case> cases = {
        {"8-bit, temporal, unsharp mask", "a.%d.png",
         {"--set", "Temporal Filtering/Enabled=on", "--set", "Unsharp Mask/Amount=70"}, nullptr},
        {"16-bit with alpha, temporal", "b.%d.png", {"--depth", "16", "--set", "Temporal Filtering/Enabled=on"},
         nullptr},
        {"float, Removed Noise", "a.%d.png", {"--depth", "32", "--set", "Viewing Mode=Removed Noise"}, nullptr},
        {"8-bit, temporal, a launch fails", "a.%d.png", {"--set", "Temporal Filtering/Enabled=on"},
         "cuLaunchKernel@5"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        std::vector<std::string> outs;
        for (const char* renderer : {"cuda", "cpu"}) {
            const std::string out = "o" + std::to_string(k) + renderer + ".%d.png";
            std::vector<std::string> args = {"denoise", path(c.input), "-o", path(out), "--renderer", renderer};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            RunOptions options;
            if (c.fail && std::string(renderer) == "cuda") options = failing(c.fail);
            const Result r = velnor(args, options);
            ASSERT_EQ(r.status, 0) << c.name << " " << renderer << ": " << describe(r);
            if (std::string(renderer) == "cuda") {
                EXPECT_NE(r.err.find(std::string(" on ") + kDevice), std::string::npos) << c.name << ": " << r.err;
            }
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
    std::size_t cudaRenders = 0, fellBack = 0;
    for (const std::string& l : log_lines()) {
        cudaRenders += l.find(" CUDA ") != std::string::npos;
        fellBack += l.find(" CUDA failed, CPU ") != std::string::npos;
    }
    EXPECT_EQ(cudaRenders, 3 * cases.size()) << "every cuda run rendered on the device";
    EXPECT_EQ(fellBack, 1u) << "the failed launch was redone on the CPU";
    EXPECT_NE(slurp(path("Velnor.log")).find("GPU render failed (CUDA): "), std::string::npos);
}
