// velnor over real shots: frame numbers as the files carry them, presets of
// what was changed, the run report, the warning for a measured frame of
// other brightness, and the checks that stop a run before it renders.
#include <nlohmann/json.hpp>

#include "tests/app_fixture.h"

using namespace vn_app_test;
using json = nlohmann::json;

namespace {

using Args = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

json read_json(const std::string& file) { return json::parse(slurp(file)); }

class AppRun : public App {
protected:
    // Shot 1001 to 1005 without 1003, from the bundled sample.
    void shot()
    {
        for (int n : {1001, 1002, 1004, 1005}) {
            const int k = n - 1001;
            fs::copy_file(sample("noisy.000" + std::to_string(k) + ".png"), path("s." + std::to_string(n) + ".png"));
        }
    }
    std::string pattern() const { return path("s.%d.png"); }
};

// --- Frame numbers ---------------------------------------------------------------------

// Every frame number a user types or reads is the file's: --frames, "Source
// Frame" (which the effect stores as the index from the first file), the
// report, the messages and the profile. 1003 is missing from the shot.
TEST_F(AppRun, FrameNumbersAreThoseOfTheFiles)
{
    shot();
    struct Case {
        const char* name;
        Args extra;
        int status;
        const char* message;               // on stderr
        std::vector<int> written;          // output numbers
        std::vector<int> measuredOn;       // per written frame, from the report
    };
    const std::vector<Case> cases = {
        {"range", {"--frames", "1002-1004"}, 0, "lacks 1 of the frames (1003)", {1002, 1004}, {1001, 1001}},
        {"source", {"--set", "Source Frame=1004"}, 0, "", {1001, 1002, 1004, 1005}, {1004, 1004, 1004, 1004}},
        {"every_frame", {"--set", "Source Frame=-1"}, 0, "", {1001, 1002, 1004, 1005}, {1001, 1002, 1004, 1005}},
        {"source_outside", {"--set", "Source Frame=12"}, 2, "the input has frames 1001 to 1005, not 12", {}, {}},
        {"source_missing", {"--set", "Source Frame=1003"}, 2, "the input has no frame 1003", {}, {}},
        {"source_not_whole", {"--set", "Source Frame=1001.5"}, 2, "is no frame number", {}, {}},
        {"frames_outside", {"--frames", "1-3"}, 2, "the input has frames 1001 to 1005, not 1", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path(std::string(c.name) + "/o.%d.png"), report = path(std::string(c.name) + ".json");
        Args args = {"denoise", pattern(), "-o", out, "--report", report};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = velnor(args);
        ASSERT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(path(c.name))) << "a refused run made its output directory";
            continue;
        }
        const json doc = read_json(report);
        ASSERT_EQ(doc["frames"].size(), c.written.size());
        for (std::size_t k = 0; k < c.written.size(); ++k) {
            EXPECT_TRUE(fs::exists(path(std::string(c.name) + "/o." + std::to_string(c.written[k]) + ".png")));
            EXPECT_EQ(doc["frames"][k]["frame"], c.written[k]);
            EXPECT_EQ(doc["frames"][k]["measuredOn"], c.measuredOn[k]);
        }
    }
    // Frame 1004 measured on itself through "Source Frame=1004" is the same
    // render as with every frame measuring itself; frame 1002 measured on
    // 1004 is not.
    EXPECT_EQ(read_pixels(path("source/o.1004.png")).raw, read_pixels(path("every_frame/o.1004.png")).raw);
    EXPECT_NE(read_pixels(path("source/o.1002.png")).raw, read_pixels(path("every_frame/o.1002.png")).raw);

    // profile --frame takes and shows the file number; the noise of frame
    // 1004 with the default "Source Frame" is measured on the first file.
    const Result profile = velnor({"profile", pattern(), "--frame", "1004"});
    ASSERT_EQ(profile.status, 0) << profile.err;
    EXPECT_TRUE(has(profile.out, "frame 1004:")) << profile.out;
    EXPECT_TRUE(has(profile.out, "the noise was measured on frame 1001")) << profile.out;
    const Result none = velnor({"profile", pattern(), "--frame", "1003"});
    EXPECT_NE(none.status, 0);
    EXPECT_TRUE(has(none.err, "1003")) << none.err;
}

// --- Presets -----------------------------------------------------------------------------

TEST_F(AppRun, PresetsKeepWhatDiffersByIdOrName)
{
    shot();
    const Args base = {"denoise", pattern(), "--frames", "1001-1002", "--quiet"};
    auto run = [&](const std::string& out, Args extra) {
        Args a = base;
        a.insert(a.end(), {"-o", path(out)});
        a.insert(a.end(), extra.begin(), extra.end());
        return velnor(a);
    };
    ASSERT_EQ(run("set.%d.png", {"--set", "Noise Reduction=1.5", "--set", "Quality=Best", "--set", "Source Frame=1002",
                                 "--save-preset", path("changed.json")})
                  .status,
              0);
    // Only the three values set, popups by their choice, the source frame
    // by its file number.
    const json changed = read_json(path("changed.json"));
    EXPECT_EQ(changed["parameters"].size(), 3u) << changed.dump(2);
    EXPECT_EQ(changed["parameters"]["21"]["value"], 1.5);
    EXPECT_EQ(changed["parameters"]["101"]["value"], "Best");
    EXPECT_EQ(changed["parameters"]["61"]["value"], 1002);

    // --all keeps every value; loading it changes nothing.
    ASSERT_EQ(run("all.%d.png", {"--preset", path("changed.json"), "--save-preset", path("all.json"), "--all"}).status,
              0);
    const json all = read_json(path("all.json"));
    EXPECT_GT(all["parameters"].size(), 40u);
    EXPECT_EQ(all["parameters"]["1"]["value"], "Final Output");
    EXPECT_EQ(read_pixels(path("set.1002.png")).raw, read_pixels(path("all.1002.png")).raw);

    struct Case {
        const char* name;
        std::string text;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"by_name", R"({"parameters": {"Noise Reduction": 1.5, "quality": "best", "Sampling/Source Frame": 1002}})", 0,
         ""},
        {"by_id_with_name", R"({"parameters": {"21": {"name": "Noise Reduction", "value": 1.5},
                                               "101": {"name": "Velnor/Quality", "value": 3},
                                               "61": 1002}})",
         0, ""},
        {"name_disagrees", R"({"parameters": {"21": {"name": "Passes", "value": 1.5}}})", 2,
         "\"21\" is \"Noise Reduction Settings/Noise Reduction\" (id 21), but its name says \"Passes\""},
        {"unknown_name", R"({"parameters": {"Loudness": 3}})", 2, "unknown parameter \"Loudness\""},
        {"ambiguous_name", R"({"parameters": {"Amount": 3}})", 2, "\"Amount\" is ambiguous"},
        {"twice", R"({"parameters": {"21": 1.5, "Noise Reduction": 1.2}})", 2, "(id 21) twice"},
        {"source_outside", R"({"parameters": {"61": 7}})", 2, "the input has frames 1001 to 1005, not 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path(std::string(c.name) + ".json")) << c.text;
        const Result r = run(std::string(c.name) + ".%d.png", {"--preset", path(std::string(c.name) + ".json")});
        ASSERT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(read_pixels(path("set.1002.png")).raw, read_pixels(path(std::string(c.name) + ".1002.png")).raw);
        }
    }
}

// --- The report and the closing line -------------------------------------------------

// A shot that opens on a nearly black frame: with the default "Source
// Frame" the noise is measured on it, and the run warns, in the closing
// line and the report, naming the frame and the remedy. Measuring every
// frame itself warns of nothing.
TEST_F(AppRun, ReportAndAWarningForADarkMeasuredFrame)
{
    const int w = 160, h = 96;
    std::vector<float> dark = grainy(w, h, 3, 1);
    for (float& v : dark) v = 0.02f + v * 0.08f;
    write_pixels(path("d.1001.png"), w, h, 3, OIIO::TypeDesc::UINT16, dark);
    for (int n = 1002; n <= 1004; ++n)
        write_pixels(path("d." + std::to_string(n) + ".png"), w, h, 3, OIIO::TypeDesc::UINT16, grainy(w, h, 3, n));

    const Result r = velnor({"denoise", path("d.%d.png"), "-o", path("out/o.%d.exr"), "--report", path("r.json"),
                             "--set", "Noise Reduction=1.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "velnor: wrote")) << r.err;
    EXPECT_TRUE(has(r.err, " fps; warning: the noise was measured on frame 1001, whose brightness covers little of 3 "
                           "of the 4 frames"))
        << r.err;
    EXPECT_TRUE(has(r.err, "--set \"Source Frame=-1\"")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    const json doc = read_json(path("r.json"));
    EXPECT_EQ(doc["velnor"], "1.1.0");
    EXPECT_EQ(doc["effect"]["matchName"], "MKVN Velnor");
    EXPECT_EQ(doc["settings"].size(), 1u) << doc["settings"].dump();
    EXPECT_EQ(doc["settings"]["21"]["value"], 1.25);
    EXPECT_EQ(doc["channels"], json::array({"Y", "C1", "C2"}));
    ASSERT_EQ(doc["warnings"].size(), 1u);
    ASSERT_EQ(doc["frames"].size(), 4u);
    for (int k = 0; k < 4; ++k) {
        const json& f = doc["frames"][k];
        SCOPED_TRACE(f.dump());
        EXPECT_EQ(f["frame"], 1001 + k);
        EXPECT_EQ(f["measuredOn"], 1001);
        EXPECT_GT(f["boxes"].get<int>(), 0);
        EXPECT_GT(f["renderSeconds"].get<double>(), 0.0);
        for (const char* c : {"Y", "C1", "C2"}) EXPECT_GT(f["sigma"][c].get<double>(), 0.0);
        // The measurement is kept: every frame reports the first frame's.
        EXPECT_EQ(f["sigma"], doc["frames"][0]["sigma"]);
        EXPECT_EQ(f["warnings"].size(), k == 0 ? 0u : 1u);
        if (k > 0) {
            EXPECT_LT(f["brightnessCoverage"].get<double>(), 0.5);
        }
    }

    const Result each = velnor({"denoise", path("d.%d.png"), "-o", path("each/o.%d.exr"), "--report",
                                path("each.json"), "--set", "Source Frame=-1"});
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_FALSE(has(each.err, "warning")) << each.err;
    const json eachDoc = read_json(path("each.json"));
    EXPECT_TRUE(eachDoc["warnings"].empty());
    // Each frame measured itself: the bright frames find more noise than
    // the dark one did.
    EXPECT_GT(eachDoc["frames"][2]["sigma"]["Y"].get<double>(), doc["frames"][2]["sigma"]["Y"].get<double>());

    // --quiet keeps the warning, alone on its line.
    const Result quiet = velnor({"denoise", path("d.%d.png"), "-o", path("q/o.%d.exr"), "--quiet"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.rfind("velnor: warning: the noise was measured on frame 1001,", 0), 0u) << quiet.err;
    EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
}

// The profile warns when most sample boxes hold texture rather than noise:
// the bundled sample's boxes lie on the dandelion's fluff; noise alone on a
// flat grey frame passes.
TEST_F(AppRun, ProfileWarnsOfTexturedSampleBoxes)
{
    std::vector<float> flat((std::size_t)160 * 96 * 3);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.5f, 0.03f);
    for (float& v : flat) v = noise(rng);
    write_pixels(path("flat.png"), 160, 96, 3, OIIO::TypeDesc::UINT16, flat);
    const Result plain = velnor({"profile", path("flat.png"), "-o", path("flat_report.png")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(has(plain.err, "textured")) << plain.err;
    const Result textured = velnor({"profile", sample("noisy.0000.png")});
    ASSERT_EQ(textured.status, 0) << textured.err;
    EXPECT_TRUE(has(textured.err, "sample boxes look textured")) << textured.err;
    // The report picture grows by the warning's lines and keeps its width.
    EXPECT_EQ(read_pixels(path("flat_report.png")).width, 960);
}

// --- Checks before the first render --------------------------------------------------

TEST_F(AppRun, OutputsAreCheckedAndTheirDirectoriesMadeBeforeRendering)
{
    shot();
    std::ofstream(path("afile")) << "x";
    std::ofstream(path("taken.json")) << "keep";
    struct Case {
        const char* name;
        Args args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"report_is_the_output", {"denoise", sample("noisy.0000.png"), "-o", path("a.png"), "--report", path("a.png")},
         2, "--report " + path("a.png") + " names an output of the run"},
        {"report_exists", {"denoise", sample("noisy.0000.png"), "-o", path("a.png"), "--report", path("taken.json")},
         2, "taken.json exists; use --overwrite"},
        {"report_under_a_file", {"denoise", sample("noisy.0000.png"), "-o", path("a.png"), "--report",
                                 path("afile/r.json")},
         2, "is not a directory"},
        {"report_belongs_to_denoise", {"profile", sample("noisy.0000.png"), "--report", path("r.json")}, 2,
         "belong to velnor denoise"},
        {"all_needs_save_preset", {"denoise", sample("noisy.0000.png"), "-o", path("a.png"), "--all"}, 2,
         "--all belongs to --save-preset"},
        {"frame_outside", {"profile", pattern(), "--frame", "7"}, 2, "the input has frames 1001 to 1005, not 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = velnor(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(log_lines().empty()) << "rendered before failing";
    }
    EXPECT_FALSE(fs::exists(path("a.png")));
    EXPECT_EQ(slurp(path("taken.json")), "keep");

    // Missing directories are made, for every output of the run.
    const Result made = velnor({"denoise", pattern(), "-o", path("new/deep/o.%d.png"), "--report",
                                path("reports/r.json"), "--save-preset", path("presets/p.json"), "--quiet"});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* f : {"new/deep/o.1001.png", "new/deep/o.1005.png", "reports/r.json", "presets/p.json"})
        EXPECT_TRUE(fs::exists(path(f))) << f;
}

} // namespace
