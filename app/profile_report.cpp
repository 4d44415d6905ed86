// velnor profile: the noise measurement of one frame, made by the effect
// itself in its Noise Samples view, and shown.
//
// The effect renders the frame with its sample boxes drawn in; the raw box
// spectra of that render come out through the engine's spectrum dump
// (VN_DUMP_SPEC) into a file in memory, and the noise model is then built from them by the
// engine's own profile construction, linked into this program, so that the
// noise level function and the per-level spectra shown are the ones a render
// denoises with.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "app/app_error.h"
#include "app/commands.h"
#include "app/param_edit.h"
#include "app/session.h"
#include "app/files.h"
#include "engine/profile.h"

namespace velnor {

namespace {

// --- Drawing on an 8-bit RGBA canvas ---------------------------------------

struct Rgb {
    std::uint8_t r, g, b;
};

class Canvas {
public:
    Canvas(int w, int h, Rgb bg)
    {
        img.allocate(w, h, SampleType::U8);
        fill(0, 0, w, h, bg);
    }
    void put(int x, int y, Rgb c)
    {
        if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
        std::uint8_t* p = img.pixels.data() + ((std::size_t)y * img.width + x) * 4;
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
    void fill(int x0, int y0, int w, int h, Rgb c)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) put(x, y, c);
    }
    void line(int x0, int y0, int x1, int y1, Rgb c)
    {
        const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        for (;;) {
            put(x0, y0, c);
            if (x0 == x1 && y0 == y1) return;
            const int e2 = 2 * err;
            if (e2 >= dy) err += dy, x0 += sx;
            if (e2 <= dx) err += dx, y0 += sy;
        }
    }
    void text(int x, int y, const std::string& s, Rgb c, int scale = 1);

    Image img;
};

// A 5x7 font for the report's labels: digits, capitals and a little
// punctuation; small letters are drawn as capitals.
struct Glyph {
    char ch;
    std::uint8_t rows[7];
};

const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0, 0, 0, 0, 0, 0x0C, 0x0C}},
    {':', {0, 0x0C, 0x0C, 0, 0x0C, 0x0C, 0}},
    {'-', {0, 0, 0, 0x1F, 0, 0, 0}},
    {'/', {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'=', {0, 0, 0x1F, 0, 0x1F, 0, 0}},
    {',', {0, 0, 0, 0, 0x0C, 0x04, 0x08}},
};

void Canvas::text(int x, int y, const std::string& s, Rgb c, int scale)
{
    for (char ch : s) {
        const char up = (char)std::toupper((unsigned char)ch);
        for (const Glyph& g : kFont) {
            if (g.ch != up) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (g.rows[row] & (0x10 >> col)) fill(x + col * scale, y + row * scale, scale, scale, c);
        }
        x += 6 * scale;
    }
}

std::string fixed(double v, int decimals)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Black through purple and orange to pale yellow.
Rgb heat(double t)
{
    t = std::min(std::max(t, 0.0), 1.0);
    static const double stops[5][3] = {{0, 0, 0}, {80, 18, 123}, {182, 54, 121}, {251, 136, 97}, {252, 253, 191}};
    const double p = t * 4.0;
    const int i = std::min((int)p, 3);
    const double f = p - i;
    Rgb c;
    c.r = (std::uint8_t)(stops[i][0] + (stops[i + 1][0] - stops[i][0]) * f);
    c.g = (std::uint8_t)(stops[i][1] + (stops[i + 1][1] - stops[i][1]) * f);
    c.b = (std::uint8_t)(stops[i][2] + (stops[i + 1][2] - stops[i][2]) * f);
    return c;
}

// Area-average downscale (or nearest upscale) of an 8-bit image into a box.
void blit_scaled(Canvas& cv, const Image& src, int x0, int y0, int w, int h)
{
    for (int y = 0; y < h; ++y) {
        const int sy0 = y * src.height / h, sy1 = std::max(sy0 + 1, (y + 1) * src.height / h);
        for (int x = 0; x < w; ++x) {
            const int sx0 = x * src.width / w, sx1 = std::max(sx0 + 1, (x + 1) * src.width / w);
            unsigned sum[3] = {0, 0, 0}, n = 0;
            for (int sy = sy0; sy < sy1; ++sy)
                for (int sx = sx0; sx < sx1; ++sx, ++n) {
                    const std::uint8_t* p = src.pixels.data() + ((std::size_t)sy * src.width + sx) * 4;
                    sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
                }
            cv.put(x0 + x, y0 + y,
                   Rgb{(std::uint8_t)(sum[0] / n), (std::uint8_t)(sum[1] / n), (std::uint8_t)(sum[2] / n)});
        }
    }
}

struct Measurement {
    int boxCount = 0, levelCount = 0;
    std::vector<float> spectra;
    const float* record(int box, int level) const
    {
        return spectra.data() + ((std::size_t)box * levelCount + level) * VN_SPEC_STRIDE;
    }
};

// The dump: two counts, then boxCount x levelCount spectrum records.
bool parse_dump(const std::string& bytes, Measurement& m)
{
    std::int32_t counts[2];
    if (bytes.size() < sizeof counts) return false;
    std::memcpy(counts, bytes.data(), sizeof counts);
    m.boxCount = counts[0];
    m.levelCount = counts[1];
    if (m.boxCount <= 0 || m.levelCount <= 0 || m.boxCount > 100000 || m.levelCount > 64) return false;
    m.spectra.resize((std::size_t)m.boxCount * m.levelCount * VN_SPEC_STRIDE);
    const std::size_t need = m.spectra.size() * sizeof(float);
    if (bytes.size() < sizeof counts + need) return false;
    std::memcpy(m.spectra.data(), bytes.data() + sizeof counts, need);
    return true;
}

// Sets VN_DUMP_SPEC for one render and clears it on every way out.
struct DumpTo {
    explicit DumpTo(const std::string& path) { setenv("VN_DUMP_SPEC", path.c_str(), 1); }
    ~DumpTo() { unsetenv("VN_DUMP_SPEC"); }
};

// The level-0 noise of a box in one channel: the mean power of the 63 AC
// coefficients, as a standard deviation on the 0..255 scale.
double box_sigma(const float* r, int c)
{
    double s = 0.0;
    for (int f = 1; f < 64; ++f) s += r[64 * c + f];
    return std::sqrt(std::max(s / 63.0, 0.0)) * 255.0;
}

const Rgb kChannel[3] = {{235, 235, 235}, {90, 200, 250}, {250, 120, 90}};
const Rgb kChannelRgb[3] = {{250, 90, 90}, {90, 220, 90}, {100, 140, 255}};

Image make_report(const Session& s, const Image& frame, const Measurement& m, const std::vector<float>& profile,
                  const float sigma[3], const char* const names[3], bool rgb, int frameNumber)
{
    const int W = 960;
    const int frameW = W - 20;
    const int frameH = std::max(1, std::min(540, frame.height * frameW / std::max(frame.width, 1)));
    const int frameShownW = std::min(frameW, frame.width * frameH / std::max(frame.height, 1));
    const int H = 40 + 330 + 30 + frameH + 10;
    Canvas cv(W, H, Rgb{24, 24, 28});
    const Rgb fg{220, 220, 220}, dim{90, 90, 100};
    const Rgb* colours = rgb ? kChannelRgb : kChannel;

    cv.text(10, 10,
            "VELNOR NOISE PROFILE  " + std::to_string(s.info.width) + "X" + std::to_string(s.info.height) + "  FRAME " +
                std::to_string(frameNumber) + "  " + std::to_string(m.boxCount) + " BOXES  " +
                std::to_string(m.levelCount) + " LEVELS",
            fg, 2);

    // Noise level function: sigma against brightness, with every box's own
    // level-0 measurement as a dot.
    const int px = 50, py = 50, pw = 400, ph = 280;
    double ymax = 0.0;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < VN_NLF_BINS; ++k)
            ymax = std::max(ymax, std::sqrt(std::max((double)profile[VN_PROF_G + VN_NLF_BINS * c + k], 0.0)) * 255.0);
    for (int b = 0; b < m.boxCount; ++b)
        for (int c = 0; c < 3; ++c) ymax = std::max(ymax, std::min(box_sigma(m.record(b, 0), c), ymax * 3.0 + 1e-9));
    ymax = ymax > 0.0 ? ymax * 1.1 : 1.0;
    cv.fill(px, py, pw, ph, Rgb{12, 12, 16});
    for (int i = 0; i <= 4; ++i) {
        const int gx = px + pw * i / 4, gy = py + ph - ph * i / 4;
        cv.line(gx, py, gx, py + ph, dim);
        cv.line(px, gy, px + pw, gy, dim);
        cv.text(gx - 9, py + ph + 6, fixed(i * 0.25, 2), fg);
        cv.text(px - 40, gy - 3, fixed(ymax * i / 4, 1), fg);
    }
    cv.text(px + pw / 2 - 30, py + ph + 18, "BRIGHTNESS", fg);
    cv.text(px, py - 12, "NOISE SIGMA (OF 255) BY BRIGHTNESS", fg);
    auto to_screen = [&](double bright, double sig, int& x, int& y) {
        x = px + (int)std::lround(bright * pw);
        y = py + ph - (int)std::lround(std::min(sig / ymax, 1.0) * ph);
    };
    for (int b = 0; b < m.boxCount; ++b) {
        const float* r = m.record(b, 0);
        if (!(r[198] > 0.0f)) continue;
        for (int c = 0; c < 3; ++c) {
            int x, y;
            to_screen(std::min(std::max((double)r[199], 0.0), 1.0), box_sigma(r, c), x, y);
            const Rgb d{(std::uint8_t)(colours[c].r / 2), (std::uint8_t)(colours[c].g / 2),
                        (std::uint8_t)(colours[c].b / 2)};
            cv.fill(x - 1, y - 1, 3, 3, d);
        }
    }
    for (int c = 0; c < 3; ++c) {
        int lx = 0, ly = 0;
        for (int k = 0; k < VN_NLF_BINS; ++k) {
            int x, y;
            to_screen(k / 15.0, std::sqrt(std::max((double)profile[VN_PROF_G + VN_NLF_BINS * c + k], 0.0)) * 255.0, x,
                      y);
            if (k) {
                cv.line(lx, ly, x, y, colours[c]);
                cv.line(lx, ly + 1, x, y + 1, colours[c]);
            }
            lx = x, ly = y;
        }
        cv.fill(px + 10, py + 10 + 12 * c, 10, 7, colours[c]);
        cv.text(px + 24, py + 10 + 12 * c, std::string(names[c]) + " " + fixed(sigma[c] * 255.0, 2), colours[c]);
    }

    // Per-level 8x8 noise spectra, each tile scaled to its own largest AC
    // power (DC top left shows the AC mean).
    const int sx = 520, sy = 50, cell = 6, tile = 8 * cell, gap = 6;
    cv.text(sx - 30, py - 12, "NOISE SPECTRA BY LEVEL (8X8 DCT)", fg);
    const int levels = std::min(m.levelCount, VN_MAX_LEVELS);
    for (int l = 0; l < levels; ++l) cv.text(sx + l * (tile + gap) + tile / 2 - 6, sy + 2, "L" + std::to_string(l), fg);
    for (int c = 0; c < 3; ++c) {
        const int ty = sy + 14 + c * (tile + gap + 10);
        cv.text(sx - 30, ty + tile / 2 - 3, names[c], colours[c]);
        for (int l = 0; l < levels; ++l) {
            const float* a = profile.data() + VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64;
            double peak = 0.0;
            for (int f = 1; f < 64; ++f) peak = std::max(peak, (double)a[f]);
            for (int f = 0; f < 64; ++f) {
                const double t = peak > 0.0 ? std::sqrt(std::max((double)a[f], 0.0) / peak) : 0.0;
                cv.fill(sx + l * (tile + gap) + (f % 8) * cell, ty + (f / 8) * cell, cell, cell, heat(t));
            }
        }
    }

    // The frame as the effect showed it, with its sample boxes.
    const int fy = 40 + 330 + 20;
    cv.text(10, fy - 12, "SAMPLE BOXES (NOISE SAMPLES VIEW)", fg);
    blit_scaled(cv, frame, 10, fy, frameShownW, frameH);
    return cv.img;
}

} // namespace

int run_profile(const Options& o)
{
    Session session(o);
    session.apply_parameters();
    session.set_view("Noise Samples");
    session.open_layers();
    const int index = o.frame >= 0 ? session.index_of_number(o.frame, "--frame") : 0;
    const int number = session.info.still ? 0 : session.info.firstNumber + index;
    if (!session.input->has(index)) throw AppError("the input has no frame " + std::to_string(number));

    if (!o.output.empty()) {
        check_output_names(o, {o.output}, session);
        check_image_format(o.output);
    }

    // The spectra of this render come out through the dump.
    MemoryFile dump;
    std::shared_ptr<HostWorld> out;
    {
        DumpTo to(dump.path());
        out = session.host.render(index);
    }
    Measurement m;
    if (!parse_dump(dump.contents((std::size_t)1 << 30), m))
        throw AppError("the effect found no noise to measure in frame " + std::to_string(number) +
                       " (no flat areas for sample boxes?)");

    const bool rgb = session.host.params()[resolve_key(session.host, "Mode")].def.u.popup.value == 2;
    static const char* const kOpponent[3] = {"Y", "C1", "C2"};
    static const char* const kRgb[3] = {"R", "G", "B"};
    const char* const* names = rgb ? kRgb : kOpponent;
    RenderSettings settings;
    settings.singleChannel = rgb ? 1 : 0;
    // The measurement is the one the chosen estimate takes, and so is the fit.
    settings.noiseEstimate = session.host.params()[resolve_key(session.host, "Noise Estimate")].def.u.popup.value == 2
                                 ? VN_ESTIMATE_ROBUST
                                 : VN_ESTIMATE_STANDARD;
    std::vector<float> profile(VN_PROF_SIZE, 0.0f);
    float sigma[3] = {0, 0, 0};
    makeNoiseProfile(m.spectra.data(), m.boxCount, m.levelCount, m.levelCount, m.levelCount, settings, profile.data(),
                     sigma);

    std::printf("%s, frame %d: %d sample boxes, %d levels\n", o.input.c_str(), number, m.boxCount, m.levelCount);
    // On a clip the effect measures on its "Source Frame" unless that is -1.
    const HostParam& source = session.host.params()[resolve_key(session.host, "Source Frame")];
    const long sourceIndex = std::lround(source.def.u.fs.value);
    if (!session.info.still && sourceIndex >= 0 && sourceIndex != index)
        std::printf("measured on frame %ld as \"Source Frame\" %ld says; --set \"Source Frame=-1\" measures frame %d "
                    "itself\n",
                    session.info.firstNumber + sourceIndex, sourceIndex, number);
    std::printf("noise sigma at mid brightness (of 255):");
    for (int c = 0; c < 3; ++c) std::printf("  %s %.2f", names[c], sigma[c] * 255.0);
    std::printf("\n");
    if (!o.output.empty()) {
        const Image frame = world_to_image(out->world, session.host.format(), SampleType::U8);
        const Image report = make_report(session, frame, m, profile, sigma, names, rgb, number);
        write_image(o.output, report, 3, SampleType::U8, o.overwrite);
        if (!o.quiet) std::fprintf(stderr, "velnor: wrote %s\n", o.output.c_str());
    }
    return 0;
}

} // namespace velnor
