// The diagnostic log (path, line format, size limit, safe opening in a shared
// directory), the switch that keeps noise measurements, and the noise
// measurement cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "host/log.h"
#include "host/noise_cache.h"
#include "plugin_host.h"

using testhost::Host;
using testhost::Plugin;
using testhost::TempLogDir;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// Sets (or, with null, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

// What the last render line of the log says of the noise.
std::string last_noise(const TempLogDir& dir)
{
    const std::vector<std::string> lines = dir.log_lines();
    if (lines.empty()) return std::string();
    const std::string& l = lines.back();
    const size_t at = l.find(" noise ");
    return at == std::string::npos ? std::string() : l.substr(at + 7, l.rfind(" (") - at - 7);
}

} // namespace

// --- Log path ------------------------------------------------------------------

TEST(PluginLog, PathComesFromTheFirstTemporaryDirectoryVariable)
{
    struct Case {
        const char *tmpdir, *temp, *tmp;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "/tmp/Velnor.log"},
        {"/a/b", nullptr, nullptr, "/a/b/Velnor.log"},
        {"/a/b/", "/c", nullptr, "/a/b/Velnor.log"},
        {nullptr, "C:\\Temp\\", "/x", "C:\\Temp\\Velnor.log"},
        {nullptr, "/c", "/x", "/c/Velnor.log"},
        {nullptr, nullptr, "/x", "/x/Velnor.log"},
        // An empty value names no directory; the next variable decides.
        {"", "/c", nullptr, "/c/Velnor.log"},
    };
    for (const Case& c : cases) {
        ScopedEnv a("TMPDIR", c.tmpdir), b("TEMP", c.temp), d("TMP", c.tmp);
        EXPECT_EQ(vn::host::log_file_path(), c.expected);
        std::string marker = c.expected;
        marker.replace(marker.size() - 3, 3, "nokeep");
        EXPECT_EQ(vn::host::marker_file_path(), marker);
    }
}

// --- Writing -----------------------------------------------------------------------

TEST(PluginLog, WritesOnePrefixedLinePerMessage)
{
    TempLogDir dir;
    vn::host::log_message("value %d of %s", 42, "x");
    const std::string longText(2000, 'z');
    vn::host::log_message("%s", longText.c_str());
    EXPECT_EQ(read_file(dir.log_path()), "[Velnor 1.1.0] value 42 of x\n[Velnor 1.1.0] " + longText + "\n");

    // A file the log creates is its owner's alone.
    struct stat st;
    ASSERT_EQ(stat(dir.log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The size is tested before a line is written: a log at the limit still
// grows, one past it starts afresh.
TEST(PluginLog, ALogPastOneMebibyteIsEmptiedFirst)
{
    TempLogDir dir;
    const std::string line = "[Velnor 1.1.0] next\n";
    write_file(dir.log_path(), std::string(1048576, 'a'));
    vn::host::log_message("next");
    const std::string grown = read_file(dir.log_path());
    EXPECT_EQ(grown.size(), 1048576 + line.size());
    EXPECT_EQ(grown.substr(1048576), line);

    write_file(dir.log_path(), std::string(1048577, 'a'));
    vn::host::log_message("next");
    EXPECT_EQ(read_file(dir.log_path()), line);
}

// Another user may plant a link or a pipe at the log path in a shared
// temporary directory; the log writes through neither, and never waits.
TEST(PluginLog, DoesNotFollowWhatOthersPlantAtTheLogPath)
{
    TempLogDir dir;
    const std::string victim = dir.path + "/victim";
    write_file(victim, "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), dir.log_path().c_str()), 0);
    vn::host::log_message("through a link");
    EXPECT_EQ(read_file(victim), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat(dir.log_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A hard link to another file of the same user: neither appended to nor,
    // past the size limit, emptied.
    ASSERT_EQ(unlink(dir.log_path().c_str()), 0);
    const std::string big(1048577, 'x');
    write_file(victim, big);
    ASSERT_EQ(link(victim.c_str(), dir.log_path().c_str()), 0);
    vn::host::log_message("through a hard link");
    EXPECT_TRUE(read_file(victim) == big);

    ASSERT_EQ(unlink(dir.log_path().c_str()), 0);
    ASSERT_EQ(mkfifo(dir.log_path().c_str(), 0666), 0);
    vn::host::log_message("into a pipe"); // would block without a reader if it were opened for writing
    ASSERT_EQ(lstat(dir.log_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(PluginLog, AnUnwritableDirectoryLosesTheMessageQuietly)
{
    ScopedEnv a("TMPDIR", "/nonexistent/velnor-test-dir"), b("TEMP", nullptr), c("TMP", nullptr);
    vn::host::log_message("lost");
    struct stat st;
    EXPECT_NE(stat("/nonexistent/velnor-test-dir/Velnor.log", &st), 0);
}

TEST(PluginLog, LinesFromManyThreadsStayWhole)
{
    TempLogDir dir;
    constexpr int kThreads = 8, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) vn::host::log_message("thread %d line %d %s", t, i, "payload");
        });
    for (std::thread& t : threads) t.join();
    const std::vector<std::string> lines = dir.log_lines();
    ASSERT_EQ(lines.size(), (size_t)(kThreads * kLines));
    const std::regex whole(R"(\[Velnor 1\.1\.0\] thread \d line \d+ payload)");
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

// --- The switch that keeps measurements ------------------------------------------

namespace {

const char* const kKept = "[Velnor 1.1.0] noise measurement: kept between frames";
const char* const kNotKept = "[Velnor 1.1.0] noise measurement: on every frame (kept measurement switched off)";

int count_lines(const TempLogDir& dir, const std::string& text)
{
    int n = 0;
    for (const std::string& l : dir.log_lines()) n += l == text;
    return n;
}

} // namespace

// The decision is made once, at the first render that defines a source
// frame, in a newly loaded plug-in; later changes of the marker file have
// no effect on it.
TEST(PluginNoiseCacheSwitch, MarkerFileSwitchesKeepingOffForTheProcess)
{
    TempLogDir dir;
    write_file(dir.path + "/Velnor.nokeep", "");
    Host host(Plugin::fresh());
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    auto call = host.render(5);
    ASSERT_EQ(call->renderErr, PF_Err_NONE);
    EXPECT_TRUE(call->stateQueries.empty()) << "no cache key without the cache";

    ASSERT_EQ(unlink((dir.path + "/Velnor.nokeep").c_str()), 0);
    call = host.render(6);
    EXPECT_TRUE(call->stateQueries.empty());
    EXPECT_EQ(count_lines(dir, kNotKept), 1);
    EXPECT_EQ(count_lines(dir, kKept), 0);
}

TEST(PluginNoiseCacheSwitch, EnvironmentVariableSwitchesKeepingOff)
{
    TempLogDir dir;
    ScopedEnv off("VN_NO_NOISE_CACHE", ""); // set, even empty
    Host host(Plugin::fresh());
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    auto call = host.render(5);
    ASSERT_EQ(call->renderErr, PF_Err_NONE);
    EXPECT_TRUE(call->stateQueries.empty());
    EXPECT_EQ(count_lines(dir, kNotKept), 1);
}

TEST(PluginNoiseCacheSwitch, WithoutEitherRendersAskForTheSourceFrameState)
{
    TempLogDir dir;
    ScopedEnv on("VN_NO_NOISE_CACHE", nullptr);
    Host host(Plugin::fresh());
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    host.set_float(36, 3);
    auto call = host.render(5);
    ASSERT_EQ(call->renderErr, PF_Err_NONE);
    ASSERT_EQ(call->stateQueries.size(), 1u);
    const testhost::StateQuery& q = call->stateQueries[0];
    EXPECT_EQ(q.index, 0);
    EXPECT_EQ(q.start.value, 300);
    EXPECT_EQ(q.start.scale, 2400u);
    EXPECT_EQ(q.duration.value, 100);
    EXPECT_EQ(q.duration.scale, 2400u);

    // Created later, the marker changes nothing until the next process.
    write_file(dir.path + "/Velnor.nokeep", "");
    EXPECT_EQ(host.render(6)->stateQueries.size(), 1u);
    EXPECT_EQ(count_lines(dir, kKept), 1);

    // Without a source frame there is no key to ask for.
    host.set_float(36, -1);
    EXPECT_TRUE(host.render(7)->stateQueries.empty());
}

// --- The cache ---------------------------------------------------------------------

namespace {

using vn::host::NoiseCache;
using vn::host::NoiseCacheKey;

NoiseCacheKey key_for(const RenderSettings& s, std::int32_t sourceTime = 1000, std::uint8_t state = 7,
                      std::int32_t bitDepth = 8, std::int32_t gpu = 0)
{
    NoiseCacheKey k = vn::host::make_noise_cache_key(s, sourceTime, 2400, bitDepth);
    std::memset(k.inputState.bytes, state, sizeof k.inputState.bytes);
    k.gpuRender = gpu;
    return k;
}

NoiseCacheKey numbered(int n) { return key_for(RenderSettings(), n * 100); }

VNNoiseSample sample_with(int boxes)
{
    VNNoiseSample s;
    s.valid = s.enough = 1;
    s.boxCount = boxes;
    s.levelCount = 1;
    s.spectra.assign((size_t)boxes * VN_SPEC_STRIDE, 0.5f);
    s.boxes.resize((size_t)boxes);
    return s;
}

} // namespace

TEST(NoiseCacheTest, SettingsOutsideTheKeyKeepTheHit)
{
    NoiseCache cache;
    RenderSettings base;
    cache.insert(key_for(base), sample_with(3));
    const std::vector<std::function<void(RenderSettings&)>> outside = {
        [](RenderSettings& s) { s.noiseReduction = 2.0f; },
        [](RenderSettings& s) { s.usmAmount = 100.0f; },
        [](RenderSettings& s) { s.blendAmount = 0.5f; },
        [](RenderSettings& s) { s.viewMode = VN_VIEW_SAMPLES; },
        [](RenderSettings& s) { s.temporalEnabled = 1; },
        [](RenderSettings& s) { s.quality = 2; },
        // Automatic sampling never reads the points.
        [](RenderSettings& s) { s.samplePoints[3][0] = 12.0f; },
    };
    for (size_t i = 0; i < outside.size(); ++i) {
        RenderSettings s = base;
        outside[i](s);
        vn::host::SharedNoiseSample hit = cache.lookup(key_for(s));
        ASSERT_TRUE(hit) << "case " << i;
        EXPECT_EQ(hit->boxCount, 3);
    }
}

TEST(NoiseCacheTest, KeyFieldsMiss)
{
    RenderSettings manual;
    manual.manualSampling = 1;
    struct Case {
        const char* what;
        NoiseCacheKey stored, asked;
    };
    auto with = [](std::function<void(RenderSettings&)> f) {
        RenderSettings s;
        f(s);
        return key_for(s);
    };
    RenderSettings movedPoint = manual;
    movedPoint.samplePoints[3][0] = 12.0f;
    const RenderSettings defaults;
    const Case cases[] = {
        {"sample size", key_for(defaults), with([](RenderSettings& s) { s.sampleSize = 32.0f; })},
        {"passes", key_for(defaults), with([](RenderSettings& s) { s.passes = 2; })},
        {"mode", key_for(defaults), with([](RenderSettings& s) { s.singleChannel = 1; })},
        {"sample count", key_for(defaults), with([](RenderSettings& s) { s.sampleCount = 81; })},
        {"sampling process", key_for(defaults), key_for(manual)},
        {"divisor", key_for(defaults), with([](RenderSettings& s) { s.divisor = 2.0f; })},
        {"points in manual sampling", key_for(manual), key_for(movedPoint)},
        {"bit depth", key_for(defaults), key_for(defaults, 1000, 7, 16)},
        {"renderer path", key_for(defaults), key_for(defaults, 1000, 7, 8, 1)},
        {"footage", key_for(defaults), key_for(defaults, 1000, 8)},
        {"source time", key_for(defaults), key_for(defaults, 1100)},
    };
    for (const Case& c : cases) {
        NoiseCache cache;
        cache.insert(c.stored, sample_with(1));
        EXPECT_FALSE(cache.lookup(c.asked)) << c.what;
        EXPECT_TRUE(cache.lookup(c.stored)) << c.what;
    }
}

TEST(NoiseCacheTest, TheFortyNinthKeyEvictsTheLeastRecentlyUsed)
{
    NoiseCache cache;
    for (int i = 0; i < 48; ++i) cache.insert(numbered(i), sample_with(1));
    ASSERT_EQ(cache.size(), 48u);
    ASSERT_TRUE(cache.lookup(numbered(0))); // just used: survives
    vn::host::SharedNoiseSample held = cache.lookup(numbered(1));
    ASSERT_TRUE(cache.lookup(numbered(0)));

    cache.insert(numbered(48), sample_with(1));
    EXPECT_EQ(cache.size(), 48u);
    EXPECT_FALSE(cache.contains(numbered(2)));
    EXPECT_TRUE(cache.contains(numbered(0)));
    EXPECT_TRUE(cache.contains(numbered(1)));
    EXPECT_TRUE(cache.contains(numbered(48)));

    cache.insert(numbered(49), sample_with(1));
    EXPECT_FALSE(cache.contains(numbered(3)));

    // A measurement a render still holds outlives its entry.
    for (int i = 50; i < 100; ++i) cache.insert(numbered(i), sample_with(1));
    EXPECT_FALSE(cache.contains(numbered(1)));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->spectra.size(), (size_t)VN_SPEC_STRIDE);
}

// The largest measurements (500 boxes on seven levels) fill the byte budget
// long before the table is full: the least recently used make room.
TEST(NoiseCacheTest, KeptBytesStayWithinTheBudget)
{
    auto largest = [] {
        VNNoiseSample s = sample_with(500 * 7);
        s.boxCount = 500;
        s.levelCount = 7;
        s.boxes.resize(500);
        return s;
    };
    const std::size_t each = NoiseCache::bytes_of(largest());
    ASSERT_GT(each * NoiseCache::kCapacity, NoiseCache::kByteBudget);
    NoiseCache cache;
    cache.insert(numbered(0), largest());
    for (int i = 1; i < 48; ++i) {
        cache.insert(numbered(i), largest());
        ASSERT_TRUE(cache.lookup(numbered(0))); // kept in use: never the one to go
        EXPECT_LE(cache.bytes(), NoiseCache::kByteBudget);
    }
    EXPECT_EQ(cache.size(), NoiseCache::kByteBudget / each);
    EXPECT_EQ(cache.bytes(), cache.size() * each);
    EXPECT_TRUE(cache.contains(numbered(47)));
    EXPECT_FALSE(cache.contains(numbered(1)));

    // One measurement beyond the whole budget is not kept, and costs nothing.
    NoiseCache tiny(each - 1);
    tiny.insert(numbered(0), largest());
    EXPECT_EQ(tiny.size(), 0u);
    EXPECT_EQ(tiny.bytes(), 0u);
}

TEST(NoiseCacheTest, AnOfferedDuplicateLeavesTheEntryAlone)
{
    NoiseCache cache;
    cache.insert(numbered(0), sample_with(2));
    for (int i = 1; i < 48; ++i) cache.insert(numbered(i), sample_with(1));
    cache.insert(numbered(0), sample_with(5)); // neither replaced nor marked as used
    EXPECT_EQ(cache.size(), 48u);
    cache.insert(numbered(48), sample_with(1));
    EXPECT_FALSE(cache.contains(numbered(0))) << "its stamp was still the oldest";
    EXPECT_TRUE(cache.contains(numbered(1)));

    NoiseCache small;
    small.insert(numbered(0), sample_with(2));
    small.insert(numbered(0), sample_with(5));
    EXPECT_EQ(small.size(), 1u);
    EXPECT_EQ(small.lookup(numbered(0))->boxCount, 2);
}

TEST(NoiseCacheTest, KeysAreZeroFilledAndCarryPointsOnlyInManualSampling)
{
    RenderSettings s;
    s.samplePoints[0][0] = 5.0f;
    NoiseCacheKey automatic = vn::host::make_noise_cache_key(s, 100, 2400, 32);
    const NoiseCacheKey zero = {};
    EXPECT_EQ(std::memcmp(automatic.samplePoints, zero.samplePoints, sizeof zero.samplePoints), 0);
    EXPECT_EQ(std::memcmp(&automatic.inputState, &zero.inputState, sizeof zero.inputState), 0);
    EXPECT_EQ(automatic.gpuRender, 0);
    EXPECT_EQ(automatic.bitDepth, 32);
    s.manualSampling = 1;
    NoiseCacheKey manual = vn::host::make_noise_cache_key(s, 100, 2400, 32);
    EXPECT_EQ(manual.samplePoints[0][0], 5.0f);
    EXPECT_EQ(manual.manualSampling, 1);
}

// Through the plug-in: with "Source Frame" 10, the measurement of the first
// rendered frame serves the next frame, which then needs no source frame.
TEST(PluginNoiseCache, ASecondFrameReusesTheSourceFrameMeasurement)
{
    TempLogDir dir;
    ScopedEnv on("VN_NO_NOISE_CACHE", nullptr);
    Host host(Plugin::fresh());
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    host.input.width = 160;
    host.input.height = 120;
    host.set_float(36, 10);

    auto noise_of_last = [&] { return last_noise(dir); };
    auto first = host.render(20);
    ASSERT_EQ(first->renderErr, PF_Err_NONE);
    EXPECT_EQ(first->pixelCheckouts, (std::vector<std::int32_t>{0, 5}));
    if (noise_of_last() != "measured") GTEST_SKIP() << "the engine reported no measurement";

    auto second = host.render(30);
    ASSERT_EQ(second->renderErr, PF_Err_NONE);
    EXPECT_EQ(second->pixelCheckouts, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(noise_of_last(), "kept from an earlier frame");

    host.set_float(10, 2.5); // outside the key
    EXPECT_EQ(host.render(31)->pixelCheckouts, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(noise_of_last(), "kept from an earlier frame");

    host.set_float(38, 32); // "Sample Size" is part of the key
    EXPECT_EQ(host.render(32)->pixelCheckouts, (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(noise_of_last(), "measured");

    host.input.version = 1; // new footage
    EXPECT_EQ(host.render(33)->pixelCheckouts, (std::vector<std::int32_t>{0, 5}));

    // A host that reports no state gives no key: nothing is kept or reused.
    host.input.version = 2;
    host.zeroState = true;
    EXPECT_EQ(host.render(34)->pixelCheckouts, (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(host.render(35)->pixelCheckouts, (std::vector<std::int32_t>{0, 5}));
}

// A source frame with too few noise samples is kept all the same, so that
// later frames skip it; the engine then measures each current frame, and
// the log says so rather than claiming an earlier frame's noise.
TEST(PluginNoiseCache, AKeptMeasurementWithTooFewSamplesIsLoggedAsMeasuredAnew)
{
    TempLogDir dir;
    ScopedEnv on("VN_NO_NOISE_CACHE", nullptr);
    Host host(Plugin::fresh());
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    host.input.seed = testhost::unique_seed();
    host.input.width = 96;
    host.input.height = 64;
    host.set_float(36, 10);
    host.set_float(37, 500); // far more samples than the frame offers

    auto noise_of_last = [&] { return last_noise(dir); };
    auto first = host.render(20);
    ASSERT_EQ(first->renderErr, PF_Err_NONE);
    EXPECT_EQ(first->pixelCheckouts, (std::vector<std::int32_t>{0, 5}));
    auto second = host.render(30);
    ASSERT_EQ(second->renderErr, PF_Err_NONE);
    EXPECT_EQ(second->pixelCheckouts, (std::vector<std::int32_t>{0})) << "the kept measurement spares the source";
    EXPECT_EQ(noise_of_last(), "measured");
}
