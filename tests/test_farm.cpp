// A shot rendered in chunks, by separate runs of velnor denoise or by the
// tasks of a Slurm job array (velnor submit), comes out byte for byte as
// one run of the whole shot; a task killed midway leaves no file under a
// final name, and --skip-existing finishes what it left.
//
// The Slurm cases need the one-machine cluster that scripts/test starts
// (scripts/slurm_cluster): SLURM_CONF names its configuration. Without it
// they are skipped and say why.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app_fixture.h"

namespace vn_app_test {
namespace {

constexpr int kFirst = 1001, kFrames = 12;
constexpr int kWidth = 192, kHeight = 144;
// The frame the noise is measured on. Its noise is mostly clipped, so the
// effect measures it differently while rendering it and while rendering
// another frame: the case where the order of the renders could show.
constexpr int kSource = 1005;

const std::vector<std::string> kSettings = {"--set", "Temporal Filtering/Enabled=on", "--set",
                                            "Temporal Frames=2 Before and 2 After", "--set",
                                            "Source Frame=" + std::to_string(kSource)};

std::string numbered(const std::string& dir, const std::string& stem, int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s.%04d.png", stem.c_str(), n);
    return dir + "/" + name;
}

class Farm : public App {
protected:
    void SetUp() override
    {
        App::SetUp();
        // velnor submit writes its task logs in the current directory.
        previous_ = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override
    {
        fs::current_path(previous_);
        App::TearDown();
    }

    // The 12-frame shot, grain on a smooth picture, in directory sub.
    std::string make_shot(const std::string& sub = "plates")
    {
        fs::create_directories(path(sub));
        for (int n = kFirst; n < kFirst + kFrames; ++n) {
            std::vector<float> v = grainy(kWidth, kHeight, 3, (unsigned)n);
            if (n == kSource)
                for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::min(v[k] + 0.75f, 1.0f);
            write_pixels(numbered(path(sub), "plate", n), kWidth, kHeight, 3, OIIO::TypeDesc::UINT8, v);
        }
        return path(sub) + "/plate.%04d.png";
    }

    Result denoise(const std::string& input, const std::string& output, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"denoise", input, "-o", output};
        args.insert(args.end(), kSettings.begin(), kSettings.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return velnor(args);
    }

    // The frames of out (a directory of out.NNNN.png) that differ from
    // those of one run in reference, or are missing.
    std::vector<int> differing(const std::string& out, const std::string& reference = "one") const
    {
        std::vector<int> bad;
        for (int n = kFirst; n < kFirst + kFrames; ++n) {
            const std::string a = numbered(path(reference), "out", n), b = numbered(path(out), "out", n);
            if (!fs::exists(b) || slurp(a) != slurp(b)) bad.push_back(n);
        }
        return bad;
    }

    fs::path previous_;
};

// A PATH with the Slurm commands, or "" with the reason in why.
bool slurm_ready(std::string& why)
{
    const char* conf = std::getenv("SLURM_CONF");
    if (!conf || !*conf) {
        why = "no Slurm cluster: SLURM_CONF is not set (scripts/test starts one when run as root)";
        return false;
    }
    if (std::system("sinfo -h >/dev/null 2>&1") != 0) {
        why = std::string("the Slurm cluster of SLURM_CONF=") + conf + " does not answer";
        return false;
    }
    return true;
}

std::string run_text(const std::string& command)
{
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
        pclose(p);
    }
    return text;
}

// Waits (up to a minute) until Slurm has no job of the ids given left.
bool jobs_end(const std::string& ids)
{
    for (int k = 0; k < 600; ++k) {
        if (run_text("squeue -h -j " + ids + " 2>/dev/null").empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The id of the job that checks the frames, from what a submit says.
std::string check_job(const std::string& err)
{
    const std::string head = "velnor: job ";
    const std::size_t at = err.find(head);
    if (at == std::string::npos) return "";
    const std::size_t from = at + head.size();
    return err.substr(from, err.find(' ', from) - from);
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Chunks rendered by separate runs, as a shell loop over --frames would and
// in no particular order: chunks before the source frame, starting at it,
// after it, and of a single frame.
TEST_F(Farm, ChunksRenderedBySeparateRunsMatchOneRun)
{
    const std::string shot = make_shot();
    ASSERT_EQ(denoise(shot, path("one/out.%04d.png")).status, 0);
    for (const char* frames : {"1009-1012", "1007-1007", "1005-1006", "1008-1008", "1001-1004"}) {
        const Result r = denoise(shot, path("split/out.%04d.png"), {"--frames", frames});
        ASSERT_EQ(r.status, 0) << frames << ": " << describe(r);
    }
    EXPECT_TRUE(differing("split").empty());
}

// --skip-existing renders only the frames whose file is missing; a hidden
// temporary file that a killed run left does not count, and files it
// skips are not touched.
TEST_F(Farm, SkipExistingRendersOnlyMissingFrames)
{
    const std::string shot = make_shot();
    ASSERT_EQ(denoise(shot, path("one/out.%04d.png")).status, 0);
    fs::create_directories(path("part"));
    for (int n : {1001, 1002, 1003, 1008, 1012}) fs::copy_file(numbered(path("one"), "out", n), numbered(path("part"), "out", n));
    // What a task killed while writing frame 1004 leaves.
    { std::ofstream(path("part/.velnor-99999-0000abcd-out.1004.png")) << "\x89PNG half a frame"; }
    const auto kept = fs::last_write_time(numbered(path("part"), "out", 1002));
    struct stat before, after;
    ASSERT_EQ(stat(numbered(path("part"), "out", 1002).c_str(), &before), 0);

    const Result r = denoise(shot, path("part/out.%04d.png"), {"--skip-existing"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(differing("part").empty());
    EXPECT_EQ(fs::last_write_time(numbered(path("part"), "out", 1002)), kept);
    ASSERT_EQ(stat(numbered(path("part"), "out", 1002).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    const Result again = denoise(shot, path("part/out.%04d.png"), {"--skip-existing"});
    EXPECT_EQ(again.status, 0) << describe(again);
    EXPECT_NE(again.err.find("nothing to render"), std::string::npos) << again.err;

    // A movie is one file for all frames: nothing to skip by.
    const Result movie = denoise(shot, path("out.mp4"), {"--skip-existing"});
    EXPECT_EQ(movie.status, 2);
    EXPECT_NE(movie.err.find("only image outputs have a file per frame"), std::string::npos) << movie.err;
}

// The batch scripts of a submit, with names that a shell would take apart
// or run ($(...), quotes, spaces), are the reviewed ones in
// tests/data/farm_dry_run.txt: @BUILD@ stands for the directory of the
// program and plug-in, @DIR@ for the test's directory.
TEST_F(Farm, DryRunPrintsTheReviewedScripts)
{
    const std::string shot = make_shot("plate 'A' $(touch x)");
    std::vector<std::string> args = {"submit", shot, "-o", path("clean `x`/out.%04d.png"), "--chunk", "5",
                                     "--partition", "velnor", "--dry-run", "--set", "Noise Reduction=1.5"};
    args.insert(args.end(), kSettings.begin(), kSettings.end());
    const Result r = velnor(args, {{{"PATH", "/nonexistent"}}});
    ASSERT_EQ(r.status, 0) << describe(r);

    std::string script = r.out;
    const std::string build = fs::canonical(VELNOR_PATH).parent_path().string();
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{build, "@BUILD@"}, {dir, "@DIR@"}})
        for (std::size_t at; (at = script.find(from)) != std::string::npos;) script.replace(at, from.size(), to);
    EXPECT_EQ(script, slurp(std::string(VN_TEST_DATA_DIR) + "/farm_dry_run.txt"));
    EXPECT_FALSE(fs::exists(path("x")));

    // The scripts hold only what the shell reads back as given.
    const std::string check = "sh -n " + path("s.sh");
    { std::ofstream(path("s.sh")) << r.out; }
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(Farm, SubmitWithoutSlurmSaysSo)
{
    const std::string shot = make_shot();
    std::vector<std::string> args = {"submit", shot, "-o", path("out/out.%04d.png"), "--chunk", "4"};
    const Result r = velnor(args, {{{"PATH", "/nonexistent:relative/bin"}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Slurm's sbatch is not on the PATH"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out")) && !fs::is_empty(path("out")));

    // The checks of a denoise come first: a movie output is refused before
    // Slurm is looked for.
    const Result movie = velnor({"submit", shot, "-o", path("out.mp4"), "--chunk", "4"}, {{{"PATH", "/nonexistent"}}});
    EXPECT_EQ(movie.status, 2);
    EXPECT_NE(movie.err.find("not an image sequence"), std::string::npos) << movie.err;
}

// On the cluster: chunks of 4 (submit --wait) and of 5 (a submit whose
// dependent job checks the frames), each the bytes of one run.
TEST_F(Farm, SlurmChunksMatchOneRun)
{
    std::string why;
    if (!slurm_ready(why)) GTEST_SKIP() << why;
    const std::string shot = make_shot();
    ASSERT_EQ(denoise(shot, path("one/out.%04d.png")).status, 0);

    auto submit = [&](const std::string& out, const std::string& chunk, std::vector<std::string> extra) {
        std::vector<std::string> args = {"submit", shot, "-o", path(out + "/out.%04d.png"), "--chunk", chunk};
        args.insert(args.end(), kSettings.begin(), kSettings.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    RunOptions waiting;
    waiting.name = "wait";
    const pid_t four = start(submit("c4", "4", {"--wait"}), waiting);
    const Result five = velnor(submit("c5", "5", {}));
    ASSERT_EQ(five.status, 0) << describe(five);
    const std::string job = trimmed(five.out);
    ASSERT_FALSE(job.empty());
    ASSERT_EQ(job.find_first_not_of("0123456789"), std::string::npos) << five.out;
    ASSERT_NE(five.err.find("checks the frames once job " + job), std::string::npos) << five.err;
    const std::string check = check_job(five.err);

    const Result r4 = finish(four, waiting);
    ASSERT_EQ(r4.status, 0) << describe(r4);
    EXPECT_NE(r4.err.find("all 12 frames are there"), std::string::npos) << r4.err;
    EXPECT_TRUE(differing("c4").empty());

    ASSERT_TRUE(jobs_end(job + "," + check));
    EXPECT_TRUE(differing("c5").empty());
    const std::string log = slurp(path("velnor-" + check + "-check.log"));
    EXPECT_NE(log.find("all 12 frames are there"), std::string::npos) << log;
}

// A task killed while it renders leaves only complete files under final
// names; the job that checks the frames names the missing ones; a second
// submit with --skip-existing renders only those and completes the shot.
TEST_F(Farm, SlurmTaskKilledMidwayIsCompletedBySkipExisting)
{
    std::string why;
    if (!slurm_ready(why)) GTEST_SKIP() << why;
    const std::string shot = make_shot();
    ASSERT_EQ(denoise(shot, path("one/out.%04d.png")).status, 0);

    std::vector<std::string> args = {"submit", shot, "-o", path("farm/out.%04d.png"), "--chunk", "12"};
    args.insert(args.end(), kSettings.begin(), kSettings.end());
    const Result first = velnor(args);
    ASSERT_EQ(first.status, 0) << describe(first);
    const std::string job = trimmed(first.out);
    const std::string check = check_job(first.err);
    ASSERT_FALSE(check.empty()) << first.err;

    // Killed (SIGKILL, no chance to clean up) once its first frame is out.
    bool started = false;
    for (int k = 0; k < 30000 && !started; ++k) {
        started = fs::exists(numbered(path("farm"), "out", kFirst));
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(started) << "the task never wrote a frame";
    ASSERT_EQ(std::system(("scancel --signal=KILL --full " + job).c_str()), 0);
    ASSERT_TRUE(jobs_end(job + "," + check));

    int finals = 0;
    for (const auto& e : fs::directory_iterator(path("farm"))) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".velnor-", 0) == 0) continue; // the killed task's temporary file
        ASSERT_EQ(name.rfind("out.", 0), 0u) << name;
        ++finals;
    }
    ASSERT_LT(finals, kFrames) << "the task ended before it was killed";
    EXPECT_EQ(differing("farm").size(), (std::size_t)(kFrames - finals)) << "a file under a final name is not the frame";
    const std::string log = slurp(path("velnor-" + check + "-check.log"));
    EXPECT_NE(log.find("lacks " + std::to_string(kFrames - finals) + " of the 12 frames"), std::string::npos) << log;

    args.insert(args.end(), {"--skip-existing", "--chunk", "5", "--wait"});
    const Result again = velnor(args);
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_TRUE(differing("farm").empty());
}

} // namespace
} // namespace vn_app_test
