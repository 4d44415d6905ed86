// The fixture of the velnor end-to-end tests: runs the built program in a
// directory of the test's own (also its TMPDIR, where the effect's log
// goes) and reads and writes the image files of the cases.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vn_app_test {

namespace fs = std::filesystem;


// status: the exit status, or -1 when the program ended by a signal
// (signal: which).
struct Result {
    int status = -1;
    int signal = 0;
    std::string out, err;
};

// How a run is started beyond its arguments.
struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env; // set in the child (an empty value unsets)
    bool ignoreHangup = false;                            // start with SIGHUP ignored, as nohup does
    std::string name = "run";                             // names the files that take stdout and stderr
};

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Pixels of a file as floats (integers normalised), with the file's shape.
struct Pixels {
    int width = 0, height = 0, channels = 0;
    OIIO::TypeDesc type;
    std::vector<float> v;
    std::vector<unsigned char> raw; // in the file's own type
};

inline Pixels read_pixels(const std::string& path)
{
    Pixels p;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) return p;
    const OIIO::ImageSpec s = in->spec();
    p.width = s.width;
    p.height = s.height;
    p.channels = s.nchannels;
    p.type = s.format;
    p.v.resize((std::size_t)s.width * s.height * s.nchannels);
    p.raw.resize(p.v.size() * s.format.size());
    in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, p.v.data());
    in.reset();
    in = OIIO::ImageInput::open(path, &config);
    in->read_image(0, 0, 0, s.nchannels, s.format, p.raw.data());
    return p;
}

inline void write_pixels(const std::string& path, int w, int h, int channels, OIIO::TypeDesc type, const std::vector<float>& v)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(w, h, channels, type);
    if (channels == 4) spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, v.data()) && out->close()) << path;
}

// A smooth picture with seeded grain, values in 0..1 (alpha too when there
// is one), quantised to what the type holds so that the file keeps them.
inline std::vector<float> grainy(int w, int h, int channels, unsigned seed, float outOfRange = 0.0f)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 0.04f);
    std::vector<float> v((std::size_t)w * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                float base = c == 3 ? 0.3f + 0.6f * (float)x / w : 0.2f + 0.6f * (float)(x + y * (c + 1)) / (w + 3 * h);
                float val = std::min(std::max(base + n(rng), 0.0f), 1.0f);
                v[((std::size_t)y * w + x) * channels + c] = val;
            }
    if (outOfRange != 0.0f) {
        v[0] = outOfRange;
        v[channels + 1] = -0.25f;
    }
    return v;
}

inline double psnr(const Pixels& a, const Pixels& b)
{
    double se = 0.0;
    std::size_t n = 0;
    for (int i = 0; i < a.width * a.height; ++i)
        for (int c = 0; c < 3; ++c, ++n) {
            const double d = a.v[(std::size_t)i * a.channels + c] - b.v[(std::size_t)i * b.channels + c];
            se += d * d;
        }
    return 10.0 * std::log10(1.0 / (se / (double)n));
}

class App : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velnor_app_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Starts velnor with the effect's log in this test's directory; a run
    // that hangs is ended by SIGALRM after two minutes.
    pid_t start(const std::vector<std::string>& args, const RunOptions& o = RunOptions()) const
    {
        const std::string outFile = path("." + o.name + ".stdout"), errFile = path("." + o.name + ".stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TMPDIR", dir.c_str(), 1);
            unsetenv("TEMP");
            unsetenv("TMP");
            unsetenv("VN_NO_NOISE_CACHE");
            for (const auto& e : o.env) {
                if (e.second.empty())
                    unsetenv(e.first.c_str());
                else
                    setenv(e.first.c_str(), e.second.c_str(), 1);
            }
            // scripts/test runs the failure-path cases with LeakSanitizer
            // preloaded into the program (not into this test).
            const char* preload = std::getenv("VN_TEST_VELNOR_PRELOAD");
            if (preload && *preload) setenv("LD_PRELOAD", preload, 1);
            signal(SIGHUP, o.ignoreHangup ? SIG_IGN : SIG_DFL);
            if (!freopen(outFile.c_str(), "w", stdout) || !freopen(errFile.c_str(), "w", stderr)) _exit(127);
            alarm(120);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(VELNOR_PATH));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VELNOR_PATH, argv.data());
            _exit(127);
        }
        return pid;
    }

    Result finish(pid_t pid, const RunOptions& o = RunOptions()) const
    {
        Result r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        const std::string outFile = path("." + o.name + ".stdout"), errFile = path("." + o.name + ".stderr");
        r.out = slurp(outFile);
        r.err = slurp(errFile);
        fs::remove(outFile);
        fs::remove(errFile);
        return r;
    }

    Result velnor(const std::vector<std::string>& args, const RunOptions& o = RunOptions()) const
    {
        return finish(start(args, o), o);
    }

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::ifstream f(path("Velnor.log"));
        for (std::string l; std::getline(f, l);)
            if (l.find("render ") != std::string::npos) lines.push_back(l);
        return lines;
    }

    // Files in the test directory other than the log.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            const bool captured = n.size() > 7 && (n.compare(n.size() - 7, 7, ".stdout") == 0 ||
                                                   n.compare(n.size() - 7, 7, ".stderr") == 0);
            if (n != "Velnor.log" && n != "Velnor.nokeep" && !captured) names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string sample(const std::string& name) { return std::string(VN_SAMPLES_DIR) + "/" + name; }

    std::string dir;
};

inline std::string describe(const Result& r) { return "status " + std::to_string(r.status) + ", stderr: " + r.err; }

} // namespace vn_app_test
