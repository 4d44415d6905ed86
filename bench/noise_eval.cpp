// Evaluation of the blind noise estimates on noisy photographs with known
// clean originals (the shared data folder: NAME.png and noisy/NAME__MODEL.png,
// with the reference figures in MANIFEST.md).
//
// For every noisy file it renders, at Balanced defaults, blind with each
// noise estimate at Passes 1 and 2, and once more with the true-noise profile:
// the boxes of the Standard measurement, whose AC powers are measured on the
// known noise field (noisy minus clean, through the same sampling pyramid)
// while the brightness of each box stays that of the noisy frame. That render
// shows how far a perfect measurement would take the filter. It prints PSNR
// (over every RGB value, clipped to 0..1) and the measured sigma per channel
// beside the reference figures, averages per noise model, and how each file
// stands against the goals of the Robust estimate.
//
// With --synthesize, every clean photograph in DATA_DIR that has no noisy
// versions gets the four noise models of MANIFEST.md added here (seeded),
// so that photographs beyond the shared set can be checked the same way;
// their true-spectra figures are computed, not read.
//
//   noise_eval DATA_DIR [--only SUBSTR[,SUBSTR...]] [--passes 1,2]
//              [--estimates standard,robust] [--no-true] [--quality 0|1|2]
//              [--synthesize] [--single-channel] [--nlf] [--true-robust]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backends/cpu/cpu_backend.h"
#include "engine/context.h"
#include "engine/engine.h"
#include "engine/measurement.h"
#include "engine/profile.h"
#include "tools/noise_models.h"
#include "tools/png_io.h"
#include "tools/render_fixture.h"

namespace {

double gTrueScale = 1.0;
unsigned gTrueLevels = ~0u;
int gTrueEstimate = VN_ESTIMATE_STANDARD;
bool gShowNlf = false;

// The noise level function (16 bins per channel) and the level-0 spectrum
// (A of level 0, relative to the NLF) that the profile of m holds.
void profileOf(const VNNoiseSample& m, const RenderSettings& s, float nlf[3][16], float a0[3][64])
{
    std::vector<float> prof(VN_PROF_SIZE, 0.0f);
    makeNoiseProfile(m.spectra.data(), m.boxCount, m.levelCount, 1, 1, s, prof.data(), nullptr);
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 16; ++k) nlf[c][k] = prof[VN_PROF_G + 16 * c + k];
        for (int f = 0; f < 64; ++f) a0[c][f] = prof[VN_PROF_A + c * VN_MAX_LEVELS * 64 + f];
    }
}

// Per channel: the blind NLF over the true one, bin by bin, and the blind
// level-0 noise power over the true one in bands of u + v.
void printNlfComparison(const std::string& name, const VNNoiseSample& blind, const VNNoiseSample& truth,
                        const RenderSettings& s)
{
    float nb[3][16], nt[3][16], ab[3][64], at[3][64];
    profileOf(blind, s, nb, ab);
    profileOf(truth, s, nt, at);
    static const int kBandEnd[] = {2, 4, 6, 8, 10, 14};
    for (int c = 0; c < 3; ++c) {
        std::printf("  %-20s c%d NLF:", name.c_str(), c);
        for (int k = 0; k < 16; ++k) std::printf(" %5.2f", nb[c][k] / nt[c][k]);
        std::printf("  power by u+v:");
        int lo = 1;
        for (int hi : kBandEnd) {
            double sb = 0, st = 0;
            for (int f = 1; f < 64; ++f)
                if (f / 8 + f % 8 >= lo && f / 8 + f % 8 <= hi) {
                    sb += ab[c][f] * nb[c][8];
                    st += at[c][f] * nt[c][8];
                }
            std::printf(" %5.2f", sb / st);
            lo = hi + 1;
        }
        std::printf("\n");
    }
}

// One row of the MANIFEST table; NaN where a figure is missing.
struct Reference {
    double noisy = NAN, balanced = NAN, passes2 = NAN, trueP1 = NAN, trueP2 = NAN;
    double sigma[3] = {NAN, NAN, NAN};
};

std::vector<std::string> splitCells(const std::string& line)
{
    std::vector<std::string> cells;
    std::string cur;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            const std::size_t a = cur.find_first_not_of(' '), b = cur.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : cur.substr(a, b - a + 1));
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    return cells;
}

double number(const std::string& s)
{
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() ? NAN : v;
}

// The figures table of MANIFEST.md: file | noisy | Fast | Balanced | Best |
// Balanced, Passes 2 | sigma Y, C1, C2 | true spectra | true spectra, Passes 2.
std::map<std::string, Reference> readManifest(const std::string& path)
{
    std::map<std::string, Reference> refs;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> c = splitCells(line);
        if (c.size() < 9 || c[0].find("__") == std::string::npos) continue;
        Reference r;
        r.noisy = number(c[1]);
        r.balanced = number(c[3]);
        r.passes2 = number(c[5]);
        std::replace(c[6].begin(), c[6].end(), ',', ' ');
        std::istringstream sig(c[6]);
        for (double& s : r.sigma) sig >> s;
        r.trueP1 = number(c[7]);
        r.trueP2 = number(c[8]);
        refs[c[0]] = r;
    }
    return refs;
}

FloatFrame toFrame(const PngImage& img)
{
    FloatFrame f(img.width, img.height);
    for (std::size_t p = 0; p < (std::size_t)img.width * img.height; ++p)
        for (int c = 0; c < 3; ++c) f.argb[4 * p + 1 + c] = img.rgb[3 * p + c];
    return f;
}

// noisy - clean in R, G, B, alpha 1: the true noise field.
FloatFrame noiseField(const FloatFrame& noisy, const FloatFrame& clean)
{
    FloatFrame f(noisy.width, noisy.height);
    for (std::size_t i = 0; i < f.argb.size(); ++i)
        if (i % 4) f.argb[i] = noisy.argb[i] - clean.argb[i];
    return f;
}

// The measurement with every box's AC powers and cross terms replaced by
// those of the noise field through the same boxes; positions, plane means
// and brightness stay those of the noisy frame.
bool trueMeasurement(const VNNoiseSample& m, const FloatFrame& field, const RenderSettings& s, VNNoiseSample& out)
{
    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    RenderContext ctx;
    ctx.backend = backend.get();
    VNNoiseSample nf;
    const float S = std::max(s.sampleSize / std::max(s.divisor, 1.0f), 4.0f);
    const bool ok = measureFrameSpectra(ctx, field.host(), m.boxes, S, m.levelCount, s.singleChannel != 0, nf);
    poolReleaseAll(ctx);
    if (!ok || nf.levelCount != m.levelCount || nf.spectra.size() != m.spectra.size()) return false;
    out = m;
    for (std::size_t r = 0; r < out.spectra.size() / VN_SPEC_STRIDE; ++r)
        for (int k = 1; k < 195; ++k)
            if (gTrueLevels & (1u << (r % (std::size_t)m.levelCount)))
            out.spectra[r * VN_SPEC_STRIDE + k] = nf.spectra[r * VN_SPEC_STRIDE + k] * (float)gTrueScale;
    return true;
}

struct Run {
    double psnr = NAN;
    float sigma[3] = {NAN, NAN, NAN};
    VNNoiseSample measurement;
};

Run renderOnce(const RenderSettings& s, const FloatFrame& noisy, const FloatFrame& clean,
               const VNNoiseSample* kept = nullptr)
{
    Run run;
    FloatFrame out(noisy.width, noisy.height);
    HostFrames fr;
    fr.input = noisy.host();
    fr.output = out.hostOutput();
    fr.layerWidth = noisy.width;
    fr.layerHeight = noisy.height;
    fr.keptSample = kept;
    RenderResult result;
    std::unique_ptr<VNBackend> backend(make_cpu_backend(nullptr, nullptr, 0));
    if (!renderFrame(backend.get(), s, fr, &result)) {
        std::fprintf(stderr, "render failed: %s\n", backend->error.c_str());
        return run;
    }
    run.psnr = frame_psnr(out, clean);
    for (int c = 0; c < 3; ++c) run.sigma[c] = result.noiseSigma[c] * 255.0f;
    run.measurement = std::move(result.measurement);
    return run;
}

// The sigma at mid brightness of each noise model (of 255, Y, C1, C2).
bool trueSigma(const std::string& model, double out[3])
{
    static const struct {
        const char* model;
        double sigma[3];
    } kTruth[] = {{"awgn10", {10, 10, 10}}, {"awgn25", {25, 25, 25}}, {"pg", {14.9, 14.9, 14.9}},
                  {"grain", {22, 9.5, 9.5}}};
    for (const auto& t : kTruth)
        if (model == t.model) {
            std::copy(t.sigma, t.sigma + 3, out);
            return true;
        }
    return false;
}

std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> v;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty()) v.push_back(item);
    return v;
}

void usage()
{
    std::fprintf(stderr, "usage: noise_eval DATA_DIR [--only SUBSTR[,SUBSTR...]] [--passes 1,2]\n"
                         "                  [--estimates standard,robust] [--no-true] [--quality 0|1|2]\n"
                         "                  [--synthesize] [--single-channel] [--nlf] [--true-robust]\n"
                         "                  [--true-scale F] [--true-levels L,...]\n");
}

std::string fmt(double v, const char* f = "%6.2f")
{
    if (std::isnan(v)) return "     -";
    char buf[32];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

struct FileResult {
    std::string name, model;
    Reference ref;
    Run est[2][2];   // estimate x passes index
    Run truth[2];    // passes index
    bool hasEst[2][2] = {};
    bool hasTruth[2] = {};
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::string> only;
    std::vector<int> passes = {1, 2};
    bool doEst[2] = {true, true};
    bool doTrue = true;
    bool synth = false;
    bool single = false;
    int quality = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--only" && more) {
            only = splitList(argv[++i]);
        } else if (a == "--passes" && more) {
            passes.clear();
            for (const std::string& p : splitList(argv[++i])) passes.push_back(std::atoi(p.c_str()));
        } else if (a == "--estimates" && more) {
            const std::string e = argv[++i];
            doEst[0] = e.find("standard") != std::string::npos;
            doEst[1] = e.find("robust") != std::string::npos;
        } else if (a == "--true-scale" && more) {
            gTrueScale = std::atof(argv[++i]);
        } else if (a == "--true-levels" && more) {
            gTrueLevels = 0;
            for (const std::string& l : splitList(argv[++i])) gTrueLevels |= 1u << std::atoi(l.c_str());
        } else if (a == "--nlf") {
            gShowNlf = true;
        } else if (a == "--true-robust") {
            gTrueEstimate = VN_ESTIMATE_ROBUST;
        } else if (a == "--single-channel") {
            single = true;
        } else if (a == "--synthesize") {
            synth = true;
        } else if (a == "--no-true") {
            doTrue = false;
        } else if (a == "--quality" && more) {
            quality = std::atoi(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    for (int p : passes)
        if (p != 1 && p != 2) {
            std::fprintf(stderr, "noise_eval: passes are 1 and 2\n");
            return 2;
        }

    const std::map<std::string, Reference> refs = readManifest(dir + "/MANIFEST.md");
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/noisy", ec)) {
        const std::string n = e.path().stem().string();
        if (e.path().extension() != ".png" || n.find("__") == std::string::npos) continue;
        bool wanted = only.empty();
        for (const std::string& o : only) wanted = wanted || n.find(o) != std::string::npos;
        if (wanted) names.push_back(n);
    }
    if (synth) {
        // Clean photographs without noisy versions, each with the four models.
        std::vector<std::string> bases;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string n = e.path().stem().string();
            if (e.path().extension() != ".png") continue;
            bool has = false;
            for (const std::string& m : names) has = has || m.rfind(n + "__", 0) == 0;
            if (!has) bases.push_back(n);
        }
        for (const std::string& b : bases)
            for (const char* m : {"awgn10", "awgn25", "pg", "grain"}) {
                const std::string n = b + "__" + m;
                bool wanted = only.empty();
                for (const std::string& o : only) wanted = wanted || n.find(o) != std::string::npos;
                if (wanted) names.push_back(n);
            }
    }
    if (ec || names.empty()) {
        std::fprintf(stderr, "noise_eval: no noisy files under %s/noisy\n", dir.c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());

    std::vector<FileResult> results;
    for (const std::string& name : names) {
        PngImage noisyPng, cleanPng;
        std::string err;
        const std::string base = name.substr(0, name.find("__"));
        const std::string noisyPath = dir + "/noisy/" + name + ".png";
        const bool synthetic = !std::filesystem::exists(noisyPath, ec);
        if ((!synthetic && !read_png(noisyPath, noisyPng, &err)) || !read_png(dir + "/" + base + ".png", cleanPng, &err) ||
            (!synthetic && (noisyPng.width != cleanPng.width || noisyPng.height != cleanPng.height))) {
            std::fprintf(stderr, "noise_eval: %s: %s\n", name.c_str(), err.empty() ? "size differs" : err.c_str());
            continue;
        }
        if (synthetic) {
            noisyPng = cleanPng;
            noisyPng.rgb = add_noise(cleanPng.rgb, cleanPng.width, cleanPng.height,
                                     name.substr(name.find("__") + 2), std::hash<std::string>()(name));
        }
        const FloatFrame clean = toFrame(cleanPng), noisy = toFrame(noisyPng);
        FileResult fr;
        fr.name = name;
        fr.model = name.substr(name.find("__") + 2);
        const auto it = refs.find(name);
        if (it != refs.end()) fr.ref = it->second;

        for (int p : passes) {
            const int pi = p - 1;
            RenderSettings s;
            s.quality = quality;
            s.passes = p;
            s.singleChannel = single ? 1 : 0;
            for (int e = 0; e < 2; ++e) {
                if (!doEst[e] && !(e == 0 && doTrue)) continue;
                s.noiseEstimate = e == 0 ? VN_ESTIMATE_STANDARD : VN_ESTIMATE_ROBUST;
                fr.est[e][pi] = renderOnce(s, noisy, clean);
                fr.hasEst[e][pi] = doEst[e];
            }
            if (doTrue) {
                s.noiseEstimate = gTrueEstimate;
                VNNoiseSample truth;
                const FloatFrame field = noiseField(noisy, clean);
                const int boxesFrom = gTrueEstimate == VN_ESTIMATE_ROBUST && doEst[1] ? 1 : 0;
                if (trueMeasurement(fr.est[boxesFrom][pi].measurement, field, s, truth)) {
                    fr.truth[pi] = renderOnce(s, noisy, clean, &truth);
                    fr.hasTruth[pi] = true;
                    if (gShowNlf && pi == passes.front() - 1)
                        printNlfComparison(name, fr.est[boxesFrom][pi].measurement, truth, s);
                }
            }
        }
        // One line per file as soon as it is done.
        std::printf("%-22s", name.c_str());
        for (int p : passes) {
            const int pi = p - 1;
            const double ref = pi == 0 ? fr.ref.balanced : fr.ref.passes2;
            const double tref = pi == 0 ? fr.ref.trueP1 : fr.ref.trueP2;
            std::printf("  P%d", p);
            if (fr.hasEst[0][pi])
                std::printf(" std %s(%s)", fmt(fr.est[0][pi].psnr).c_str(), fmt(ref, "%5.2f").c_str());
            if (fr.hasEst[1][pi]) std::printf(" rob %s", fmt(fr.est[1][pi].psnr).c_str());
            if (fr.hasTruth[pi])
                std::printf(" true %s(%s)", fmt(fr.truth[pi].psnr).c_str(), fmt(tref, "%5.2f").c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
        results.push_back(std::move(fr));
    }

    // Sigmas at Passes 1 (or the first passes run).
    const int ps = passes.front() - 1;
    std::printf("\nsigma at mid brightness, Y C1 C2 of 255 (Passes %d)\n", ps + 1);
    std::printf("%-22s %-17s %-17s %-17s %-17s %-17s\n", "file", "truth", "reference", "standard", "robust",
                "true spectra");
    for (const FileResult& fr : results) {
        double t[3] = {NAN, NAN, NAN};
        trueSigma(fr.model, t);
        auto three = [](const double* v) {
            return fmt(v[0], "%5.1f") + fmt(v[1], "%5.1f") + fmt(v[2], "%5.1f");
        };
        auto threef = [&](const float* v, bool has) {
            const double d[3] = {has ? v[0] : NAN, has ? v[1] : NAN, has ? v[2] : NAN};
            return three(d);
        };
        std::printf("%-22s %-17s %-17s %-17s %-17s %-17s\n", fr.name.c_str(), three(t).c_str(),
                    three(fr.ref.sigma).c_str(), threef(fr.est[0][ps].sigma, fr.hasEst[0][ps]).c_str(),
                    threef(fr.est[1][ps].sigma, fr.hasEst[1][ps]).c_str(),
                    threef(fr.truth[ps].sigma, fr.hasTruth[ps]).c_str());
    }

    // Averages per noise model.
    std::printf("\naverage PSNR per noise model\n%-8s", "model");
    for (int p : passes) std::printf("   std P%d  rob P%d true P%d (ref)", p, p, p);
    std::printf("\n");
    std::map<std::string, std::vector<const FileResult*>> byModel;
    for (const FileResult& fr : results) byModel[fr.model].push_back(&fr);
    for (const auto& [model, list] : byModel) {
        std::printf("%-8s", model.c_str());
        for (int p : passes) {
            const int pi = p - 1;
            double sum[4] = {};
            for (const FileResult* fr : list) {
                sum[0] += fr->est[0][pi].psnr;
                sum[1] += fr->est[1][pi].psnr;
                sum[2] += fr->truth[pi].psnr;
                sum[3] += pi == 0 ? fr->ref.trueP1 : fr->ref.trueP2;
            }
            const double n = (double)list.size();
            std::printf("  %s  %s  %s (%s)", fmt(sum[0] / n).c_str(), fmt(sum[1] / n).c_str(),
                        fmt(sum[2] / n).c_str(), fmt(sum[3] / n, "%5.2f").c_str());
        }
        std::printf("\n");
    }

    // The goals of the Robust estimate, file by file.
    if (!doEst[1]) return 0;
    std::printf("\ngoals: robust - true reference >= -0.3, robust - standard >= -0.1, sigma within 5 %% "
                "(grain 10 %%), Passes 2 >= Passes 1\n");
    int misses = 0;
    for (const FileResult& fr : results) {
        std::string notes;
        char buf[160];
        for (int p : passes) {
            const int pi = p - 1;
            const double rob = fr.est[1][pi].psnr;
            double tref = pi == 0 ? fr.ref.trueP1 : fr.ref.trueP2;
            if (std::isnan(tref) && fr.hasTruth[pi]) tref = fr.truth[pi].psnr;
            if (!std::isnan(tref) && rob - tref < -0.3) {
                std::snprintf(buf, sizeof buf, " P%d %+.2f from true;", p, rob - tref);
                notes += buf;
            }
            if (fr.hasEst[0][pi] && rob - fr.est[0][pi].psnr < -0.1) {
                std::snprintf(buf, sizeof buf, " P%d %+.2f from standard;", p, rob - fr.est[0][pi].psnr);
                notes += buf;
            }
        }
        if (fr.hasEst[1][0] && fr.hasEst[1][1] && fr.est[1][1].psnr < fr.est[1][0].psnr) {
            std::snprintf(buf, sizeof buf, " Passes 2 %+.2f;", fr.est[1][1].psnr - fr.est[1][0].psnr);
            notes += buf;
        }
        double t[3];
        if (trueSigma(fr.model, t)) {
            const double tol = fr.model == "grain" ? 0.10 : 0.05;
            for (int c = 0; c < 3; ++c) {
                const double e = fr.est[1][ps].sigma[c] / t[c] - 1.0;
                if (std::fabs(e) > tol) {
                    std::snprintf(buf, sizeof buf, " sigma %s %+.0f %%;", c == 0 ? "Y" : c == 1 ? "C1" : "C2",
                                  e * 100.0);
                    notes += buf;
                }
            }
        }
        if (!notes.empty()) ++misses;
        std::printf("%-22s %s\n", fr.name.c_str(), notes.empty() ? "met" : notes.c_str());
    }
    std::printf("%d of %zu files miss a goal\n", misses, results.size());
    return 0;
}
