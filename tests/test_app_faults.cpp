// velnor in a hostile environment and in careless hands: full and read-only
// file systems, planted links and pipes, interrupts at random moments, two
// runs racing for one output, broken presets, odd sequence patterns, files
// whose headers lie, and movies that fail to open. Every case checks that
// no file is lost, truncated or misreported: the exit status says what
// happened, no temporary file is left, and a file under a final name is
// complete.
//
// The full-disk and read-only cases need file systems that scripts/test
// mounts when it runs as root (VN_TEST_SMALL_FS, VN_TEST_READONLY_DIR); they
// are skipped, with a message, without them.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/app_fixture.h"

using namespace vn_app_test;

namespace {

using Args = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string repeated(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

int lines(const std::string& text) { return (int)std::count(text.begin(), text.end(), '\n'); }

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporaries(const std::string& dir)
{
    std::vector<std::string> t;
    for (const std::string& n : listing(dir))
        if (n.compare(0, 8, ".velnor-") == 0) t.push_back(n);
    return t;
}

std::string frame_name(const char* pattern, int n)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

// --- Movie fixtures, written with FFmpeg's libraries -------------------------

// Frame k of a movie fixture: a gradient whose offset and colour depend on
// k, so that every frame differs from every other.
std::vector<std::uint8_t> movie_frame(int w, int h, int k)
{
    std::vector<std::uint8_t> rgb((std::size_t)w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[((std::size_t)y * w + x) * 3 + c] = (std::uint8_t)(x * 3 + y * (c + 1) + k * 37 + c * 50);
    return rgb;
}

// A Matroska file with lossless FFV1 frames at the given times in
// milliseconds; with no times, a file with one stream of silent audio and
// no video at all.
bool write_movie(const std::string& path, int w, int h, const std::vector<int>& timesMs)
{
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) < 0) return false;
    const bool audio = timesMs.empty();
    const AVCodec* codec = avcodec_find_encoder(audio ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_FFV1);
    AVStream* st = avformat_new_stream(oc, nullptr);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    bool ok = codec && st && enc;
    if (ok && audio) {
        enc->sample_fmt = AV_SAMPLE_FMT_S16;
        enc->sample_rate = 8000;
        av_channel_layout_default(&enc->ch_layout, 1);
        enc->time_base = AVRational{1, 8000};
    } else if (ok) {
        enc->width = w;
        enc->height = h;
        enc->pix_fmt = AV_PIX_FMT_BGR0;
        enc->time_base = AVRational{1, 1000};
    }
    if (ok && (oc->oformat->flags & AVFMT_GLOBALHEADER)) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ok = ok && avcodec_open2(enc, codec, nullptr) >= 0 && avcodec_parameters_from_context(st->codecpar, enc) >= 0;
    if (ok) st->time_base = enc->time_base;
    ok = ok && avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&](AVFrame* f) {
        if (avcodec_send_frame(enc, f) < 0) return false;
        while (avcodec_receive_packet(enc, pkt) == 0) {
            av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            if (av_interleaved_write_frame(oc, pkt) < 0) return false;
        }
        return true;
    };
    const int count = audio ? 4 : (int)timesMs.size();
    for (int k = 0; ok && k < count; ++k) {
        if (audio) {
            frame->format = AV_SAMPLE_FMT_S16;
            frame->nb_samples = enc->frame_size > 0 ? enc->frame_size : 1024;
            frame->sample_rate = 8000;
            av_channel_layout_default(&frame->ch_layout, 1);
            frame->pts = (std::int64_t)k * frame->nb_samples;
        } else {
            frame->format = AV_PIX_FMT_BGR0;
            frame->width = w;
            frame->height = h;
            frame->pts = timesMs[k];
        }
        ok = av_frame_get_buffer(frame, 0) >= 0;
        if (ok && audio) std::memset(frame->data[0], 0, (std::size_t)frame->nb_samples * 2);
        if (ok && !audio) {
            const std::vector<std::uint8_t> rgb = movie_frame(w, h, k);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    std::uint8_t* p = frame->data[0] + (std::size_t)y * frame->linesize[0] + x * 4;
                    const std::uint8_t* s = &rgb[((std::size_t)y * w + x) * 3];
                    p[0] = s[2], p[1] = s[1], p[2] = s[0], p[3] = 255;
                }
        }
        ok = ok && drain(frame);
        av_frame_unref(frame);
    }
    ok = ok && drain(nullptr) && av_write_trailer(oc) >= 0;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

// The number of video packets in a movie, or -1 when it does not open.
int video_packets(const std::string& path)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return -1;
    int n = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        n = 0;
        while (video >= 0 && av_read_frame(fmt, pkt) >= 0) {
            n += pkt->stream_index == video;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return n;
}

// --- Other fixtures ------------------------------------------------------------

std::uint32_t crc32(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG of a signature, a valid header chunk that declares w x h, a scrap
// of image data and an end chunk: 74 bytes that claim any size.
void write_png_header_only(const std::string& path, std::uint32_t w, std::uint32_t h)
{
    std::vector<std::uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        auto be32 = [&](std::uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) f.push_back((std::uint8_t)(v >> s));
        };
        be32((std::uint32_t)data.size());
        const std::size_t start = f.size();
        f.insert(f.end(), type, type + 4);
        f.insert(f.end(), data.begin(), data.end());
        be32(crc32(&f[start], f.size() - start));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back((std::uint8_t)(v >> s));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0});
    chunk("IEND", {});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), (std::streamsize)f.size());
}

// Fills a file system with one file until it is full, then gives back
// about `spare` bytes; removed again when it goes.
class Filler {
public:
    Filler(const std::string& dir, std::size_t spare) : path_(dir + "/filler")
    {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(1 << 16, 'x');
        off_t size = 0;
        for (std::size_t piece : {block.size(), (std::size_t)4096, (std::size_t)1})
            for (ssize_t n; (n = ::write(fd, block.data(), piece)) > 0;) size += n;
        if (spare && ftruncate(fd, size > (off_t)spare ? size - (off_t)spare : 0) != 0) ADD_FAILURE() << "ftruncate";
        ::close(fd);
    }
    ~Filler() { fs::remove(path_); }

private:
    std::string path_;
};

std::string env_dir(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && fs::is_directory(v) ? std::string(v) : std::string();
}

// --- Full and read-only file systems ----------------------------------------------

// Every writer on a full disk and on one with a little room left: exit
// status 1, the final name in one line with the system's reason, and
// nothing left behind, neither under the final name nor a temporary one.
TEST_F(App, FullDiskFailsEveryWriterAndLeavesNothing)
{
    const std::string small = env_dir("VN_TEST_SMALL_FS");
    if (small.empty()) GTEST_SKIP() << "VN_TEST_SMALL_FS names no small file system: scripts/test mounts one as root";
    for (const auto& e : fs::directory_iterator(small)) fs::remove_all(e.path());
    for (const char* ext : {"png", "bmp", "tga", "jpg", "exr", "tif", "dpx", "mkv", "mov", "mp4"})
        for (std::size_t spare : {(std::size_t)0, (std::size_t)16384}) {
            SCOPED_TRACE(std::string(ext) + ", spare " + std::to_string(spare));
            Filler filler(small, spare);
            const std::string out = small + "/a." + ext;
            const Result r = velnor({"denoise", sample("noisy.0000.png"), "-o", out, "--quiet"});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(has(r.err, "cannot write " + out + ": No space left on device")) << r.err;
            EXPECT_EQ(lines(r.err), 1) << r.err;
            EXPECT_EQ(listing(small), std::vector<std::string>{"filler"});
        }

    // A preset, then a profile report, that do not fit.
    {
        Filler filler(small, 0);
        const Result preset = velnor(
            {"denoise", sample("noisy.0000.png"), "-o", path("a.png"), "--save-preset", small + "/p.json", "--quiet"});
        EXPECT_EQ(preset.status, 1);
        EXPECT_TRUE(has(preset.err, "cannot write " + small + "/p.json: No space left")) << preset.err;
        const Result report = velnor({"profile", sample("noisy.0000.png"), "-o", small + "/r.png", "--quiet"});
        EXPECT_EQ(report.status, 1);
        EXPECT_TRUE(has(report.err, "cannot write " + small + "/r.png: No space left")) << report.err;
        EXPECT_EQ(listing(small), std::vector<std::string>{"filler"});
    }

    // A sequence that runs out of room after two frames: those two are
    // complete, nothing else is there.
    ASSERT_EQ(velnor({"denoise", sample("noisy.%04d.png"), "-o", path("ref.%04d.png"), "--frames", "0-2", "--quiet"})
                  .status,
              0);
    const std::uintmax_t frameBytes = fs::file_size(path("ref.0000.png"));
    Filler filler(small, (std::size_t)(frameBytes * 5 / 2));
    const Result seq =
        velnor({"denoise", sample("noisy.%04d.png"), "-o", small + "/s.%04d.png", "--frames", "0-2", "--quiet"});
    EXPECT_EQ(seq.status, 1);
    EXPECT_TRUE(has(seq.err, "No space left on device")) << seq.err;
    EXPECT_EQ(listing(small), (std::vector<std::string>{"filler", "s.0000.png", "s.0001.png"}));
    for (int f = 0; f < 2; ++f)
        EXPECT_EQ(read_pixels(small + frame_name("/s.%04d.png", f)).raw,
                  read_pixels(path(frame_name("ref.%04d.png", f))).raw);
}

// A directory that takes no new files stops the run before it renders
// (exit status 2), for outputs, presets and reports alike.
TEST_F(App, ReadOnlyDirectoriesStopTheRunBeforeItRenders)
{
    std::string ro = env_dir("VN_TEST_READONLY_DIR");
    const bool own = ro.empty() && geteuid() != 0;
    if (own) {
        ro = path("ro");
        fs::create_directory(ro);
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    }
    if (ro.empty())
        GTEST_SKIP() << "VN_TEST_READONLY_DIR names no read-only directory: scripts/test mounts one as root";
    const std::vector<Args> cases = {
        {"denoise", sample("noisy.0000.png"), "-o", ro + "/a.png"},
        {"denoise", sample("noisy.%04d.png"), "-o", ro + "/a.%04d.png"},
        {"denoise", sample("noisy.%04d.png"), "-o", ro + "/a.mkv"},
        {"denoise", sample("noisy.0000.png"), "-o", path("a.png"), "--save-preset", ro + "/p.json"},
        {"profile", sample("noisy.0000.png"), "-o", ro + "/r.png"},
        {"denoise", sample("noisy.0000.png"), "-o", ro + "/new/a.png"},
    };
    for (const Args& c : cases) {
        const Result r = velnor(c);
        EXPECT_EQ(r.status, 2) << c[3] << ": " << r.err;
        EXPECT_TRUE(has(r.err, "cannot write " + ro + "/")) << r.err;
        EXPECT_TRUE(has(r.err, "Read-only file system") || has(r.err, "Permission denied")) << r.err;
        EXPECT_FALSE(has(r.err, ".velnor-")) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(log_lines().empty()) << "rendered before failing: " << c[3];
    }
    EXPECT_FALSE(fs::exists(path("a.png")));
    if (own) fs::permissions(ro, fs::perms::owner_all);
}

// --- Planted links, pipes and devices ---------------------------------------------

TEST_F(App, PlantedLinksPipesAndDevicesAreNeverFollowedOrReplaced)
{
    std::ofstream(path("target.png")) << "precious";
    fs::create_symlink(path("target.png"), path("link.png"));
    ASSERT_EQ(mkfifo(path("pipe.png").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("pipe.json").c_str(), 0644), 0);
    fs::create_directory(path("adir.png"));
    fs::copy_file(sample("noisy.0000.png"), path("in.png"));
    const bool device = mknod(path("dev.json").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct Case {
        Args args;
        int status;
        const char* message;
    };
    std::vector<Case> cases = {
        {{"denoise", path("in.png"), "-o", path("link.png")}, 2, "exists; use --overwrite"},
        {{"denoise", path("in.png"), "-o", path("link.png"), "--overwrite"}, 2, "is a symbolic link"},
        {{"denoise", path("in.png"), "-o", path("pipe.png"), "--overwrite"}, 2, "is not a regular file"},
        {{"denoise", path("in.png"), "-o", path("adir.png"), "--overwrite"}, 2, "is not a regular file"},
        {{"denoise", path("in.png"), "-o", path("o.png"), "--save-preset", path("pipe.json"), "--overwrite"},
         2,
         "is not a regular file"},
        {{"denoise", path("pipe.png"), "-o", path("o.png")}, 1, "not a regular file"},
        {{"denoise", path("in.png"), "-o", path("o.png"), "--preset", path("pipe.json")}, 2, "not a regular file"},
        {{"denoise", path("in.png"), "-o", path("o.png"), "--preset", path("adir.png")}, 2, "is a directory"},
        {{"denoise", path("in.png"), "-o", path("o.png"), "--mask", path("adir.png")}, 1, "is a directory"},
        {{"profile", path("in.png"), "-o", path("link.png"), "--overwrite"}, 2, "is a symbolic link"},
        {{"profile", path("in.png"), "-o", path("in.png"), "--overwrite"}, 2, "is one of the inputs"},
    };
    if (device)
        cases.push_back({{"denoise", path("in.png"), "-o", path("o.png"), "--save-preset", path("dev.json"),
                          "--overwrite"},
                         2,
                         "is not a regular file"});
    for (const Case& c : cases) {
        const Result r = velnor(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[3] << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
    }
    EXPECT_EQ(slurp(path("target.png")), "precious");
    EXPECT_TRUE(fs::is_symlink(path("link.png")));
    EXPECT_TRUE(fs::is_fifo(path("pipe.png")));
    EXPECT_TRUE(fs::is_fifo(path("pipe.json")));
    EXPECT_TRUE(fs::is_directory(path("adir.png")));
    if (device) {
        EXPECT_TRUE(fs::is_character_file(path("dev.json")));
    }
    EXPECT_EQ(slurp(path("in.png")), slurp(sample("noisy.0000.png")));
    EXPECT_FALSE(fs::exists(path("o.png")));
    EXPECT_TRUE(temporaries(dir).empty());
}

// The profile passes the spectra in memory: an unusable temporary directory
// changes nothing.
TEST_F(App, ProfileNeedsNoTemporaryDirectory)
{
    RunOptions o;
    o.env = {{"TMPDIR", "/nonexistent/velnor"}};
    const Result r = velnor({"profile", sample("noisy.0000.png"), "--quiet"}, o);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(has(r.out, "noise sigma at mid brightness")) << r.out;
}

// --- Interrupts ----------------------------------------------------------------------

// SIGTERM and SIGINT at random moments of a sequence and of a movie: the
// run ends by the signal, every file under a final name is complete (a
// sequence frame equals that of an uninterrupted run, a movie has all its
// frames), and no temporary file is left.
TEST_F(App, InterruptsLeaveOnlyCompleteFiles)
{
    // The moments are drawn from the part of an uninterrupted run that
    // writes files, as long as it takes on this machine: from the first file
    // in the directory to the end.
    const std::string ref = path("r");
    fs::create_directory(ref);
    auto wait_for_first_file = [](const std::string& dir) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fs::is_empty(dir) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    const pid_t refPid = start({"denoise", sample("noisy.%04d.png"), "-o", ref + "/s.%04d.png", "--quiet"});
    wait_for_first_file(ref);
    const auto writing = std::chrono::steady_clock::now();
    ASSERT_EQ(finish(refPid).status, 0);
    const int writingMs =
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - writing).count();
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> delayMs(0, std::max(1, writingMs * 3 / 4));
    int interrupted = 0;
    for (int trial = 0; trial < 7; ++trial) {
        const bool movie = trial >= 4;
        const int sig = trial % 2 ? SIGINT : SIGTERM;
        const std::string sub = path("t" + std::to_string(trial));
        fs::create_directory(sub);
        const std::string out = movie ? sub + "/m.mkv" : sub + "/s.%04d.png";
        const pid_t pid = start({"denoise", sample("noisy.%04d.png"), "-o", out, "--quiet"});
        // The moment counts from the first file the run makes in the
        // directory, so that it falls inside the writing.
        wait_for_first_file(sub);
        const int delay = delayMs(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        kill(pid, sig);
        const Result r = finish(pid);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(delay) + " ms");
        EXPECT_TRUE(r.status == 0 || (r.signal == sig && has(r.err, "interrupted"))) << describe(r);
        interrupted += r.signal == sig;
        EXPECT_TRUE(temporaries(sub).empty());
        for (const std::string& n : listing(sub)) {
            if (movie) {
                EXPECT_EQ(n, "m.mkv");
                EXPECT_EQ(video_packets(sub + "/" + n), 5);
            } else {
                EXPECT_EQ(read_pixels(sub + "/" + n).raw, read_pixels(ref + "/" + n).raw) << n;
            }
        }
    }

    EXPECT_GE(interrupted, 3) << "most runs should end inside the writing";

    // A hangup that the caller ignores (nohup) stays ignored.
    RunOptions o;
    o.ignoreHangup = true;
    const pid_t pid = start({"denoise", sample("noisy.%04d.png"), "-o", path("h.%04d.png"), "--quiet"}, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGHUP);
    const Result r = finish(pid, o);
    EXPECT_EQ(r.status, 0) << describe(r);
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(fs::exists(path(frame_name("h.%04d.png", f))));
}

// --- Races ---------------------------------------------------------------------------

TEST_F(App, AFileThatAppearsDuringTheRunIsNeverReplaced)
{
    // Planted while the movie renders: the run fails and the file stays.
    RunOptions o;
    o.name = "movie";
    const pid_t pid = start({"denoise", sample("noisy.%04d.png"), "-o", path("m.mkv"), "--quiet"}, o);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (temporaries(dir).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ofstream(path("m.mkv")) << "theirs";
    const Result r = finish(pid, o);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "cannot write " + path("m.mkv") + ": a file of that name appeared")) << r.err;
    EXPECT_EQ(slurp(path("m.mkv")), "theirs");
    EXPECT_TRUE(temporaries(dir).empty());

    // Two runs for one output: one writes it, the other fails.
    RunOptions a, b;
    a.name = "a";
    b.name = "b";
    const pid_t pa = start({"denoise", sample("noisy.0000.png"), "-o", path("r.png"), "--quiet"}, a);
    const pid_t pb = start({"denoise", sample("noisy.0001.png"), "-o", path("r.png"), "--quiet"}, b);
    const Result ra = finish(pa, a), rb = finish(pb, b);
    EXPECT_EQ((ra.status == 0) + (rb.status == 0), 1) << describe(ra) << "\n" << describe(rb);
    const Result& loser = ra.status == 0 ? rb : ra;
    EXPECT_TRUE(has(loser.err, "appeared") || has(loser.err, "exists")) << loser.err;
    EXPECT_EQ(read_pixels(path("r.png")).width, 480);
    EXPECT_TRUE(temporaries(dir).empty());
}

// --- Presets -------------------------------------------------------------------------

TEST_F(App, SavedPresetsFollowTheRulesOfOutputs)
{
    std::ofstream(path("p.json")) << "keep";
    fs::copy_file(sample("noisy.0000.png"), path("in.png"));
    struct Case {
        Args extra;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--save-preset", path("p.json")}, "p.json exists; use --overwrite"},
        {{"--save-preset", path("in.png"), "--overwrite"}, "is one of the inputs"},
        {{"--save-preset", path("out.png")}, "names an output of the run"},
        {{"--save-preset", path("in.png/p.json")}, "is not a directory"},
    };
    for (const Case& c : cases) {
        Args args = {"denoise", path("in.png"), "-o", path("out.png")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = velnor(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_TRUE(log_lines().empty()) << "rendered before failing";
    }
    EXPECT_EQ(slurp(path("p.json")), "keep");
    EXPECT_EQ(slurp(path("in.png")), slurp(sample("noisy.0000.png")));
    EXPECT_FALSE(fs::exists(path("out.png")));

    const Result replaced =
        velnor({"denoise", path("in.png"), "-o", path("out.png"), "--save-preset", path("p.json"), "--overwrite"});
    EXPECT_EQ(replaced.status, 0) << describe(replaced);
    EXPECT_TRUE(has(slurp(path("p.json")), "\"effect\": \"MKVN Velnor\""));
}

TEST_F(App, BrokenPresetsAreRefusedInOneShortLine)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"deep", "{\"parameters\": {\"21\": " + deep + "}}", "nests its values more than 32 deep"},
        {"deep_in_a_string_is_text", "{\"parameters\": {\"21\": \"" + std::string(1000, '[') + "\"}}",
         "is not a number"},
        {"long_value", "{\"parameters\": {\"21\": \"" + std::string(200000, '7') + "\"}}", "(id 21)"},
        {"long_array", "{\"parameters\": {\"21\": [1" + repeated(",1", 49999) + "]}}",
         "the value an array of 50000 values does not fit"},
        {"largest_whole_number", R"({"parameters": {"101": 18446744073709551615}})",
         "there is no choice 18446744073709551615"},
        {"negative_choice", R"({"parameters": {"101": -1}})", "there is no choice -1"},
        {"colour_wraps_not", R"({"parameters": {"15": [18446744073709551615, 0, 0]}})",
         "\"18446744073709551615,0,0\" is not a colour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("p.json"), std::ios::trunc) << c.text;
        const Result r = velnor({"denoise", sample("noisy.0000.png"), "-o", path("o.png"), "--preset", path("p.json")});
        EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
        EXPECT_TRUE(has(r.err, c.message)) << r.err.substr(0, 300);
        EXPECT_EQ(lines(r.err), 1);
        EXPECT_LT(r.err.size(), 400u);
    }
    EXPECT_FALSE(fs::exists(path("o.png")));
}

// --- Parameters ----------------------------------------------------------------------

// Every slider's listed minimum and maximum, and every popup's first and
// last choice, are accepted through --set (the check and the listing agree,
// 0.1 included).
TEST_F(App, EveryListedLimitIsAccepted)
{
    const Result list = velnor({"params"});
    ASSERT_EQ(list.status, 0);
    const std::regex slider(R"(^(\d+)\s.*\bslider\s+\S+\s+(-?[0-9.]+) to (-?[0-9.]+))");
    const std::regex popup(R"(^(\d+)\s.*\bpopup\s.*\s(\d+) "[^"]*"$)");
    Args low, high;
    std::istringstream rows(list.out);
    int sliders = 0, popups = 0;
    for (std::string row; std::getline(rows, row);) {
        std::smatch m;
        if (std::regex_search(row, m, slider)) {
            low.insert(low.end(), {"--set", m[1].str() + "=" + m[2].str()});
            high.insert(high.end(), {"--set", m[1].str() + "=" + m[3].str()});
            ++sliders;
        } else if (std::regex_search(row, m, popup)) {
            low.insert(low.end(), {"--set", m[1].str() + "=1"});
            high.insert(high.end(), {"--set", m[1].str() + "=" + m[2].str()});
            ++popups;
        }
    }
    EXPECT_GT(sliders, 20);
    EXPECT_GT(popups, 5);
    write_pixels(path("in.png"), 24, 16, 3, OIIO::TypeDesc::UINT8, grainy(24, 16, 3, 5));
    for (const Args* sets : {&low, &high}) {
        Args args = {"denoise", path("in.png"), "-o", path(sets == &low ? "low.png" : "high.png"), "--quiet"};
        args.insert(args.end(), sets->begin(), sets->end());
        const Result r = velnor(args);
        EXPECT_EQ(r.status, 0) << describe(r);
    }
    const Result radius = velnor({"denoise", path("in.png"), "-o", path("r.png"), "--set", "Radius=0.1", "--quiet"});
    EXPECT_EQ(radius.status, 0) << describe(radius);
}

// --- Sequence patterns and file names -------------------------------------------------

TEST_F(App, SequencePatternsAndLiteralNames)
{
    // A 40-digit field writes distinct files and reads back as a sequence.
    ASSERT_EQ(velnor({"denoise", sample("noisy.%04d.png"), "-o", path("w.%040d.png"), "--frames", "1-2",
                      "--set", "Noise Reduction=0", "--quiet"})
                  .status,
              0);
    const std::string zeros(39, '0');
    EXPECT_EQ(files(), (std::vector<std::string>{"w." + zeros + "1.png", "w." + zeros + "2.png"}));
    const Result back = velnor({"denoise", path("w.%040d.png"), "-o", path("b.%d.png"), "--quiet"});
    EXPECT_EQ(back.status, 0) << describe(back);
    EXPECT_TRUE(fs::exists(path("b.1.png")) && fs::exists(path("b.2.png")));

    const Result wide =
        velnor({"denoise", sample("noisy.%04d.png"), "-o", path("x.%099999999999999999999d.png"), "--quiet"});
    EXPECT_EQ(wide.status, 2);
    EXPECT_TRUE(has(wide.err, "digits wide")) << wide.err;

    // Names with '#' and '%' that exist are files; a still keeps its output
    // name as given.
    fs::copy_file(sample("noisy.0000.png"), path("in#1.png"));
    fs::copy_file(sample("noisy.0001.png"), path("50%d.png"));
    EXPECT_EQ(velnor({"denoise", path("in#1.png"), "-o", path("out#.png"), "--quiet"}).status, 0);
    EXPECT_EQ(velnor({"denoise", path("50%d.png"), "-o", path("o%04d.png"), "--quiet"}).status, 0);
    EXPECT_TRUE(fs::exists(path("out#.png")));
    EXPECT_TRUE(fs::exists(path("o%04d.png")));
    EXPECT_FALSE(fs::exists(path("out0.png")));
    EXPECT_FALSE(fs::exists(path("o0000.png")));

    // A sparse sequence is listed once: frames 1 and 999999999 alone.
    fs::copy_file(sample("noisy.0000.png"), path("sp.1.png"));
    fs::copy_file(sample("noisy.0001.png"), path("sp.999999999.png"));
    const Result one = velnor({"denoise", path("sp.%d.png"), "-o", path("so.%d.png"), "--frames", "1-1", "--quiet"});
    EXPECT_EQ(one.status, 0) << describe(one);
    EXPECT_TRUE(fs::exists(path("so.1.png")));
    const Result both = velnor({"denoise", path("sp.%d.png"), "-o", path("sa.%d.png")});
    EXPECT_EQ(both.status, 0) << describe(both);
    EXPECT_TRUE(has(both.err, "lacks 999999997 of the frames")) << both.err;
    EXPECT_TRUE(fs::exists(path("sa.1.png")) && fs::exists(path("sa.999999999.png")));
}

// --- Inputs that lie or are damaged --------------------------------------------------

TEST_F(App, DamagedAndImplausibleInputsAreRefused)
{
    // A header that declares 40000 x 30000 in a few dozen bytes is refused
    // before anything is allocated for it.
    write_png_header_only(path("huge.png"), 40000, 30000);
    const Result huge = velnor({"denoise", path("huge.png"), "-o", path("o.png")});
    EXPECT_EQ(huge.status, 1);
    EXPECT_TRUE(has(huge.err, "declares 40000x30000 pixels (1200.0 megapixels), more than the limit of 256.0"))
        << huge.err;
    EXPECT_TRUE(has(huge.err, "--max-megapixels")) << huge.err;
    const Result lowered =
        velnor({"denoise", sample("noisy.0000.png"), "-o", path("o.png"), "--max-megapixels", "1", "--quiet"});
    EXPECT_EQ(lowered.status, 0) << describe(lowered);
    EXPECT_EQ(velnor({"denoise", sample("noisy.0000.png"), "-o", path("p.png"), "--max-megapixels", "0"}).status, 2);

    // A truncated file is an error unless the user accepts it: a JPEG, and
    // a 10-bit DPX, whose reader reads the missing part without a word (the
    // size its header declares tells). An 8-bit DPX cut short cannot be read
    // at all, accepted or not, and says so.
    struct Cut {
        const char* ext;
        int bits;
        int acceptedStatus;
        const char* acceptedSays;
    };
    for (const Cut& c : {Cut{".jpg", 8, 0, "warning"}, Cut{".dpx", 10, 0, "warning"},
                         Cut{".dpx", 8, 1, "its pixels cannot be read"}}) {
        const std::string whole = path(std::string("whole") + c.ext), cut = path(std::string("cut") + c.ext);
        const Pixels s = read_pixels(sample("noisy.0000.png"));
        auto out = OIIO::ImageOutput::create(whole);
        OIIO::ImageSpec spec(s.width, s.height, 3, c.bits > 8 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
        spec.attribute("oiio:BitsPerSample", c.bits);
        ASSERT_TRUE(out->open(whole, spec) && out->write_image(OIIO::TypeDesc::FLOAT, s.v.data()) && out->close());
        const std::string bytes = slurp(whole);
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        const std::string what = std::string(c.ext) + " " + std::to_string(c.bits);
        const Result refused = velnor({"denoise", cut, "-o", path("c.png")});
        EXPECT_EQ(refused.status, 1) << what;
        EXPECT_TRUE(has(refused.err, "cut" + std::string(c.ext)) && has(refused.err, "--accept-corrupt"))
            << what << ": " << refused.err;
        EXPECT_FALSE(fs::exists(path("c.png"))) << what;
        const Result accepted = velnor({"denoise", cut, "-o", path("c.png"), "--accept-corrupt"});
        EXPECT_EQ(accepted.status, c.acceptedStatus) << what << ": " << describe(accepted);
        EXPECT_TRUE(has(accepted.err, c.acceptedSays)) << what << ": " << accepted.err;
        EXPECT_EQ(fs::exists(path("c.png")), c.acceptedStatus == 0) << what;
        fs::remove(path("c.png"));
    }

    // Channels are taken by name: layouts that would be relabelled are
    // refused; grey and alpha pass.
    struct Layout {
        std::vector<std::string> names;
        int alpha;
        bool ok;
    };
    for (const Layout& l : {Layout{{"R", "G", "B", "A", "Z"}, 3, false}, Layout{{"R", "G"}, -1, false},
                            Layout{{"Y", "A"}, 1, true}, Layout{{"X", "Y", "Z"}, -1, false}}) {
        const int n = (int)l.names.size();
        auto out = OIIO::ImageOutput::create(path("c.exr"));
        OIIO::ImageSpec spec(16, 12, n, OIIO::TypeDesc::HALF);
        spec.channelnames = l.names;
        spec.alpha_channel = l.alpha;
        const std::vector<float> v = grainy(16, 12, n, 9);
        ASSERT_TRUE(out->open(path("c.exr"), spec) && out->write_image(OIIO::TypeDesc::FLOAT, v.data()) &&
                    out->close());
        fs::remove(path("c_out.exr"));
        const Result r = velnor({"denoise", path("c.exr"), "-o", path("c_out.exr"), "--quiet"});
        if (l.ok) {
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_EQ(read_pixels(path("c_out.exr")).channels, n);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(has(r.err, "its channels are " + l.names[0])) << r.err;
        }
    }
}

// --- Movies --------------------------------------------------------------------------

// Frames at 0, 40, 80, 200, 240, 250 and 400 ms: each comes out once, in
// order, unchanged.
TEST_F(App, VariableFrameRateMoviesGiveEveryFrameOnce)
{
    const int w = 48, h = 32;
    ASSERT_TRUE(write_movie(path("vfr.mkv"), w, h, {0, 40, 80, 200, 240, 250, 400}));
    const Result r =
        velnor({"denoise", path("vfr.mkv"), "-o", path("f.%04d.png"), "--set", "Noise Reduction=0", "--quiet"});
    ASSERT_EQ(r.status, 0) << describe(r);
    for (int k = 0; k < 7; ++k) {
        const Pixels p = read_pixels(path(frame_name("f.%04d.png", k)));
        ASSERT_EQ(p.width, w) << k;
        const std::vector<std::uint8_t> expect = movie_frame(w, h, k);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), p.raw.begin())) << "frame " << k;
    }
    EXPECT_FALSE(fs::exists(path("f.0007.png")));
}

// Readers and writers that fail to start say why and free what they made
// (the sanitizer build of scripts/test runs this with leak checks).
TEST_F(App, MoviesThatFailToStartSayWhy)
{
    ASSERT_TRUE(write_movie(path("audio.mkv"), 0, 0, {}));
    struct Case {
        Args args;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"denoise", path("audio.mkv"), "-o", path("a.png")}, 1, "no video stream"},
        {{"denoise", sample("noisy.%04d.png"), "-o", path("x.mp4"), "--codec", "ffv1"},
         2,
         "the mp4 container cannot hold ffv1 video"},
        {{"denoise", sample("noisy.%04d.png"), "-o", path("x.avi"), "--codec", "h263"},
         2,
         "the h263 encoder refused 480x270"},
        {{"denoise", sample("noisy.%04d.png"), "-o", path("x.mxf"), "--codec", "ffv1"},
         2,
         "the mxf container refused the ffv1 stream"},
    };
    for (const Case& c : cases) {
        const Result r = velnor(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
    }
    EXPECT_TRUE(temporaries(dir).empty());
    EXPECT_EQ(files(), std::vector<std::string>{"audio.mkv"});
}

} // namespace
