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
#include "app/noise_measure.h"
#include "app/param_edit.h"
#include "app/report.h"
#include "app/session.h"
#include "app/files.h"
#include "engine/profile.h"

namespace velnor {

namespace {

// --- Drawing on an 8-bit RGBA canvas ---------------------------------------

struct Rgb {
    std::uint8_t r, g, b;
};

// Coordinates start at the top left and grow right and down. All drawing ends in put, which drops
// pixels outside the image, so callers may let shapes and labels run over the edge.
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
        // The cast makes the whole index calculation run in size_t, so a large canvas does not
        // overflow an int.
        std::uint8_t* p = img.pixels.data() + ((std::size_t)y * img.width + x) * 4;
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
    // A width or height of zero or less draws nothing.
    void fill(int x0, int y0, int w, int h, Rgb c)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) put(x, y, c);
    }
    // Bresenham's algorithm: integers only, with both end points drawn. From (0,0) to (3,1) it
    // sets (0,0), (1,0), (2,1) and (3,1).
    void line(int x0, int y0, int x1, int y1, Rgb c)
    {
        // dy is kept negative, so that err = dx + dy weighs the two directions against each other
        // and one variable decides both steps.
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

// One byte per row from the top, with the low five bits as columns and 0x10 leftmost: 0x11 lights
// the two outer columns.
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
    {'+', {0, 0x04, 0x04, 0x1F, 0x04, 0x04, 0}},
    {'"', {0x0A, 0x0A, 0, 0, 0, 0, 0}},
    {';', {0, 0x0C, 0x0C, 0, 0x0C, 0x04, 0x08}},
};

// Each character advances by six columns times scale: five for the glyph and one as a gap. A space
// or a character that the font lacks draws nothing but still advances, so callers can work out a
// label's width from its length.
void Canvas::text(int x, int y, const std::string& s, Rgb c, int scale)
{
    for (char ch : s) {
        // Passing a negative char to toupper is undefined, hence the cast to unsigned char first.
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

// Rounds to the given number of decimals; a result longer than 31 characters is cut to fit the
// buffer.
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
    // The five stops bound four segments. At t = 1 the position is 4, and the limit of 3 keeps i +
    // 1 inside the table, with f = 1 giving the last stop. At t = 0.5, i is 2 and f is 0, which
    // gives (182, 54, 121).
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
        // The source rows that fall on this target row. From 100 rows to 40, row 0 averages rows 0
        // to 1 and row 1 averages rows 2 to 4, so the blocks meet without overlap. When enlarging,
        // the lower bound of one row repeats the nearest source row and keeps n above zero in the
        // division below.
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

// Indexed by channel in the order of ReportText::names; the first set is for the luma and
// colour-difference channels, the second for red, green and blue.
const Rgb kChannel[3] = {{235, 235, 235}, {90, 200, 250}, {250, 120, 90}};
const Rgb kChannelRgb[3] = {{250, 90, 90}, {90, 220, 90}, {100, 140, 255}};
const Rgb kForeground{220, 220, 220}, kDim{90, 90, 100}, kWarning{255, 170, 60};

// The factor must lie in 0..1, or the products may leave the range of a byte.
Rgb scaled(Rgb c, double f)
{
    return Rgb{(std::uint8_t)(c.r * f), (std::uint8_t)(c.g * f), (std::uint8_t)(c.b * f)};
}

// Text cut into lines of at most width characters at spaces.
std::vector<std::string> wrapped(const std::string& text, std::size_t width)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 is the space that would join the word to the line. A word longer than width is not
        // cut; it gets a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the space; after the last word this is past the text's end and stops the
        // loop.
        start = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// What the report shows beside the measurement itself.
struct ReportText {
    // frameNumber is the frame the user asked for and measuredOn the one the noise was taken from;
    // the report adds explanations where they differ. names is not owned and must point to three
    // channel names before anything is drawn.
    int width = 0, height = 0;
    int frameNumber = 0, measuredOn = 0;
    bool rgb = false;
    const char* const* names = nullptr;
    std::vector<std::string> warnings;
};

// The brightness range of the boxes that were measured on level 0; the
// noise level function is extrapolated outside it.
void measured_range(const Measurement& m, double& lo, double& hi)
{
    // The range starts inverted and stays so when no box was measured; draw_nlf then shades no
    // band and draws its curves dashed throughout.
    lo = 1.0, hi = 0.0;
    for (int b = 0; b < m.boxCount; ++b) {
        const float* r = m.record(b, 0);
        // Written as a negated comparison so that a NaN is skipped along with zero and negative
        // values.
        if (!(r[198] > 0.0f)) continue;
        const double v = std::min(std::max((double)r[199], 0.0), 1.0);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
}

// Noise sigma against brightness: a curve per channel from the noise level
// function, solid over the brightness range the boxes measured and dashed
// beyond it, where the effect extrapolates; every box's own level-0
// measurement as a dot; the legend under the plot, clear of the curves.
void draw_nlf(Canvas& cv, int px, int py, const Measurement& m, const std::vector<float>& profile,
              const float sigma[3], const ReportText& t)
{
    // The plot's size. make_report places the frame below it by the same height of 250, so the two
    // must change together.
    const int pw = 400, ph = 250;
    const Rgb* colours = t.rgb ? kChannelRgb : kChannel;
    // Interpolates linearly between the bins of a channel and turns the variance into a sigma on
    // the 255 scale: a variance of 0.0001 gives 0.01 * 255 = 2.55.
    auto nlf_sigma = [&](int c, double bright) {
        const float* g = profile.data() + VN_PROF_G + VN_NLF_BINS * c;
        const double pos = std::min(std::max(bright, 0.0), 1.0) * (VN_NLF_BINS - 1);
        // Without this limit, brightness 1 would pick the last bin and read g[i + 1] beyond the
        // channel's values.
        const int i = std::min((int)pos, VN_NLF_BINS - 2);
        const double v = g[i] + (g[i + 1] - (double)g[i]) * (pos - i);
        return std::sqrt(std::max(v, 0.0)) * 255.0;
    };
    double ymax = 0.0;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < VN_NLF_BINS; ++k) ymax = std::max(ymax, nlf_sigma(c, k / (double)(VN_NLF_BINS - 1)));
    // One box can raise the axis to about three times its height so far at most, so a single
    // outlier does not press the curves flat against the bottom.
    for (int b = 0; b < m.boxCount; ++b)
        for (int c = 0; c < 3; ++c) ymax = std::max(ymax, std::min(box_sigma(m.record(b, 0), c), ymax * 3.0 + 1e-9));
    // A tenth of headroom above the highest value; the fallback of 1 keeps to_y from dividing by
    // zero when there is no noise at all.
    ymax = ymax > 0.0 ? ymax * 1.1 : 1.0;
    double lo, hi;
    measured_range(m, lo, hi);
    const int xlo = px + (int)std::lround(std::max(lo, 0.0) * pw), xhi = px + (int)std::lround(std::min(hi, 1.0) * pw);

    cv.text(px, py - 12, "NOISE SIGMA (OF 255) BY BRIGHTNESS", kForeground);
    cv.fill(px, py, pw, ph, Rgb{30, 30, 38});
    // Drawn before the grid and curves, which would otherwise be covered. At least one column is
    // shaded, so a range made of a single brightness still shows.
    if (hi >= lo) cv.fill(xlo, py, std::max(xhi - xlo, 1), ph, Rgb{12, 12, 16});
    for (int i = 0; i <= 4; ++i) {
        // Screen rows grow downwards, so the vertical position is subtracted from the bottom edge;
        // i = 0 is the lower left corner.
        const int gx = px + pw * i / 4, gy = py + ph - ph * i / 4;
        cv.line(gx, py, gx, py + ph, kDim);
        cv.line(px, gy, px + pw, gy, kDim);
        cv.text(gx - 9, py + ph + 6, fixed(i * 0.25, 2), kForeground);
        cv.text(px - 40, gy - 3, fixed(ymax * i / 4, 1), kForeground);
    }
    cv.text(px + pw / 2 - 66, py + ph + 18, "BRIGHTNESS (R+G+B)/3", kForeground);
    // With ymax 10, a sigma of 2.5 lies 63 rows above the bottom, at py + 187. Values above ymax
    // are held at the top edge.
    auto to_y = [&](double sig) { return py + ph - (int)std::lround(std::min(sig / ymax, 1.0) * ph); };

    for (int b = 0; b < m.boxCount; ++b) {
        const float* r = m.record(b, 0);
        if (!(r[198] > 0.0f)) continue;
        const int x = px + (int)std::lround(std::min(std::max((double)r[199], 0.0), 1.0) * pw);
        // A 3x3 dot centred on the measurement, at half brightness and drawn ahead of the curves
        // so that they stay readable on top.
        for (int c = 0; c < 3; ++c) cv.fill(x - 1, to_y(box_sigma(r, c)) - 1, 3, 3, scaled(colours[c], 0.5));
    }
    for (int c = 0; c < 3; ++c) {
        // The curve is built one pixel column at a time, each segment joining the previous
        // column's height to the new one.
        int lastY = to_y(nlf_sigma(c, 0.0));
        for (int x = 1; x <= pw; ++x) {
            const double bright = x / (double)pw;
            const int y = to_y(nlf_sigma(c, bright));
            const bool measured = bright >= lo && bright <= hi;
            // Outside the measured range, runs of five columns alternate: 10 to 14 are drawn, 15
            // to 19 left out, and so on.
            if (measured || (x / 5) % 2 == 0) {
                const Rgb col = measured ? colours[c] : scaled(colours[c], 0.7);
                cv.line(px + x - 1, lastY, px + x, y, col);
                // A second line one row lower makes the measured part thicker.
                if (measured) cv.line(px + x - 1, lastY + 1, px + x, y + 1, col);
            }
            // Updated in the gaps too, so the next dash starts on the curve and not at the end of
            // the previous dash.
            lastY = y;
        }
    }

    // The legend.
    int ly = py + ph + 34;
    int lx = px;
    for (int c = 0; c < 3; ++c) {
        cv.fill(lx, ly + 2, 14, 2, colours[c]);
        const std::string label = std::string(t.names[c]) + " " + fixed(sigma[c] * 255.0, 2);
        cv.text(lx + 18, ly, label, colours[c]);
        // 18 pixels for the colour swatch, six per character, then 18 as a gap: a label of six
        // characters moves the next entry by 72.
        lx += 18 + 6 * (int)label.size() + 18;
    }
    cv.text(lx, ly, "(SIGMA AT 0.5)", kForeground);
    ly += 14;
    for (int x = 0; x < 14; x += 5) cv.fill(px + x, ly + 2, 3, 2, kForeground);
    cv.text(px + 18, ly, "EXTRAPOLATED: NO SAMPLE BOX THAT BRIGHT OR DARK", kForeground);
    ly += 14;
    cv.fill(px + 5, ly + 1, 3, 3, kForeground);
    cv.text(px + 18, ly, "ONE SAMPLE BOX (LEVEL 0)", kForeground);
}

// The noise model's 8x8 DCT spectrum per channel and pyramid level. Each
// tile is scaled to its own largest AC amplitude, which is written under
// it; a colour bar explains the scale.
void draw_spectra(Canvas& cv, int sx, int sy, const Measurement& m, const std::vector<float>& profile,
                  const ReportText& t)
{
    // A tile is 48 pixels square, and a row is 70 high, which leaves 22 for the number under the
    // tile and the spacing.
    const int cell = 6, tile = 8 * cell, gap = 6, row = tile + 22;
    const Rgb* colours = t.rgb ? kChannelRgb : kChannel;
    // A coefficient's noise variance is its spectrum entry times the noise
    // level function at the block's brightness; the numbers are taken at
    // mid brightness.
    double mid[3];
    for (int c = 0; c < 3; ++c) {
        const float* g = profile.data() + VN_PROF_G + VN_NLF_BINS * c;
        // Halfway between bins 7 and 8 of the noise level function; a negative result counts as no
        // noise, because a square root is taken of it later.
        mid[c] = std::max((double)g[7] + ((double)g[8] - (double)g[7]) * 0.5, 0.0);
    }
    cv.text(sx - 30, sy - 12, "NOISE SPECTRA BY LEVEL (8X8 DCT)", kForeground);
    // The profile has room for VN_MAX_LEVELS levels per channel, so further levels are not drawn.
    const int levels = std::min(m.levelCount, VN_MAX_LEVELS);
    for (int l = 0; l < levels; ++l) cv.text(sx + l * (tile + gap) + tile / 2 - 6, sy + 2, "L" + std::to_string(l), kForeground);
    for (int c = 0; c < 3; ++c) {
        const int ty = sy + 14 + c * row;
        cv.text(sx - 30, ty + tile / 2 - 3, t.names[c], colours[c]);
        for (int l = 0; l < levels; ++l) {
            // The spectra are stored by channel, then by level, with 64 coefficients each.
            const float* a = profile.data() + VN_PROF_A + (c * VN_MAX_LEVELS + l) * 64;
            double peak = 0.0;
            // Starts at 1 to leave out the DC term, which must not set the tile's scale.
            for (int f = 1; f < 64; ++f) peak = std::max(peak, (double)a[f]);
            for (int f = 0; f < 64; ++f) {
                // The root turns power into amplitude: a coefficient with a quarter of the peak's
                // power is shown at 0.5. A tile without a positive peak stays black, and a DC term
                // above the peak is clamped by heat.
                const double v = peak > 0.0 ? std::sqrt(std::max((double)a[f], 0.0) / peak) : 0.0;
                cv.fill(sx + l * (tile + gap) + (f % 8) * cell, ty + (f / 8) * cell, cell, cell, heat(v));
            }
            // Spectrum entry times variance is the coefficient's variance: a peak of 4 with a mid
            // value of 0.0001 gives a sigma of 0.02, printed as 5.1.
            cv.text(sx + l * (tile + gap), ty + tile + 4, fixed(std::sqrt(peak * mid[c]) * 255.0, 1), kDim);
        }
    }
    const int by = sy + 14 + 3 * row + 4, bw = 160;
    // Divided by bw - 1 so that the last column reaches exactly 1, the colour of the peak.
    for (int x = 0; x < bw; ++x) cv.fill(sx + x, by, 1, 10, heat(x / (double)(bw - 1)));
    cv.text(sx - 6, by + 14, "0", kForeground);
    cv.text(sx + bw - 12, by + 14, "PEAK", kForeground);
    const char* notes[] = {"COLOUR: NOISE AMPLITUDE (SQUARE ROOT OF POWER) AS A SHARE OF THE TILE PEAK",
                           "UNDER A TILE: ITS PEAK, A SIGMA (OF 255) AT BRIGHTNESS 0.5",
                           "DC TOP LEFT (SHOWN AS THE AC MEAN); FREQUENCY RISES RIGHT AND DOWN"};
    for (int i = 0; i < 3; ++i) cv.text(sx - 30, by + 30 + 12 * i, notes[i], kForeground);
}

Image make_report(const Image& frame, const Measurement& m, const std::vector<float>& profile, const float sigma[3],
                  const ReportText& t)
{
    const int W = 960;
    // Characters of six pixels that fit between margins of ten: 940 / 6 gives 156 per line.
    constexpr std::size_t kColumns = (W - 20) / 6;
    std::vector<std::string> warningLines;
    for (const std::string& w : t.warnings)
        for (const std::string& line : wrapped("WARNING: " + w, kColumns)) warningLines.push_back(line);
    const int frameW = W - 20;
    // Fits the frame into 940 by 540 with its proportions kept: 1920x1080 is shown as 938x528,
    // while 1080x1920 is limited by height and becomes 303x540. The lower bounds of 1 prevent a
    // division by zero.
    const int frameH = std::max(1, std::min(540, (int)((double)frame.height * frameW / std::max(frame.width, 1))));
    const int frameShownW = std::min(frameW, (int)((double)frame.width * frameH / std::max(frame.height, 1)));
    // The header grows by 12 pixels per warning line, the same step used to draw them below; the
    // final 20 leave space for the headings just above the plots.
    const int top = 52 + 12 * (int)warningLines.size() + 20;
    // 250 is the plot's height in draw_nlf. The legend ends 69 pixels below the plot and the
    // frame's caption starts at 78, so a further legend line needs a larger value than 90.
    const int fy = top + 250 + 90;
    const int H = fy + frameH + 10;
    Canvas cv(W, H, Rgb{24, 24, 28});

    std::string title = "VELNOR NOISE PROFILE  FRAME " + std::to_string(t.frameNumber);
    if (t.measuredOn != t.frameNumber) title += "  MEASURED ON FRAME " + std::to_string(t.measuredOn);
    cv.text(10, 10, title, kForeground, 2);
    const std::string channels = t.rgb ? "CHANNELS: R, G, B = RED, GREEN, BLUE (SINGLE CHANNEL MODE)"
                                       : "CHANNELS: Y = LUMA (R+G+B), C1 = RED - BLUE, C2 = RED + BLUE - 2 GREEN "
                                         "(OPPONENT COLOUR)";
    cv.text(10, 34, std::to_string(t.width) + "X" + std::to_string(t.height) + "  " + std::to_string(m.boxCount) +
                        " SAMPLE BOXES  " + std::to_string(m.levelCount) + " LEVELS  " + channels,
            kForeground);
    for (std::size_t i = 0; i < warningLines.size(); ++i) cv.text(10, 52 + 12 * (int)i, warningLines[i], kWarning);

    // The plot spans columns 50 to 450 and its axis labels start at 10; the spectra's channel
    // names start 30 pixels left of 520, clear of it.
    draw_nlf(cv, 50, top, m, profile, sigma, t);
    draw_spectra(cv, 520, top, m, profile, t);

    // The Noise Samples view shows the frame the noise was measured on,
    // with its sample boxes.
    const std::string caption = "THE NOISE SAMPLES VIEW: FRAME " + std::to_string(t.measuredOn) +
                                (t.measuredOn != t.frameNumber ? ", WHERE THE NOISE WAS MEASURED," : "") +
                                " WITH ITS SAMPLE BOXES";
    cv.text(10, fy - 12, caption, kForeground);
    blit_scaled(cv, frame, 10, fy, frameShownW, frameH);
    return cv.img;
}

// The warning when most sample boxes look textured, empty otherwise.
std::string texture_warning(const Measurement& m)
{
    int counted = 0;
    for (int b = 0; b < m.boxCount; ++b) counted += m.record(b, 0)[198] > 0.0f ? 1 : 0;
    const int textured = textured_boxes(m);
    // Warns only when more than half of the measured boxes look textured: of 10, five stay silent
    // and six do not.
    if (counted == 0 || textured * 2 <= counted) return std::string();
    return std::to_string(textured) + " of the " + std::to_string(counted) +
           " sample boxes look textured: their spectra fall off with frequency as texture does and noise does not, "
           "so the noise is overestimated; measure where the picture is flat (another frame, or \"Sampling "
           "Process=Manual\" with the \"Noise Sample Points\" on flat areas)";
}

} // namespace

int run_profile(const Options& o)
{
    Session session(o);
    session.apply_parameters();
    session.set_view("Noise Samples");
    session.open_layers();
    // Without a frame option the first frame, index 0, is taken. The index addresses the input;
    // the number is what the user reads in messages and in the report.
    const int index = o.frame >= 0 ? session.index_of_number(o.frame, "--frame") : 0;
    const int number = session.host.frame_number(index);
    if (!session.input->has(index)) throw AppError("the input has no frame " + std::to_string(number));

    // Checked ahead of the render, so an unusable output name is reported before any time is spent
    // measuring.
    if (!o.output.empty()) {
        check_output_names(o, {o.output}, session);
        check_image_format(o.output);
    }

    // The spectra of this render come out through the dump.
    RunReport run(session, false);
    const std::shared_ptr<HostWorld> out = run.render(index);
    const RunReport::Frame& rendered = run.frames().back();
    const Measurement* m = run.measurement();
    // The message names the frame that was measured, which may not be the one requested, so the
    // user looks for flat areas in the right picture.
    if (!m)
        throw AppError("the effect found no noise to measure in frame " + std::to_string(rendered.measuredOn) +
                       " (no flat areas for sample boxes?)");
    ReportText t;
    t.width = session.info.width;
    t.height = session.info.height;
    t.frameNumber = number;
    t.measuredOn = rendered.measuredOn;
    t.rgb = rgb_channels(session.host);
    t.names = channel_names(t.rgb);
    const NoiseModel model = noise_model(*m, session.host);
    // Either text may be empty and is then dropped; those left appear both in the report image and
    // as warnings of the session.
    for (const std::string& w : {run.warning(), texture_warning(*m)})
        if (!w.empty()) t.warnings.push_back(w);

    std::printf("%s, frame %d: %d sample boxes, %d levels\n", o.input.c_str(), number, m->boxCount, m->levelCount);
    if (t.measuredOn != number)
        std::printf("the noise was measured on frame %d, as \"Source Frame\" says; --set \"Source Frame=-1\" measures "
                    "frame %d itself\n",
                    t.measuredOn, number);
    std::printf("noise sigma at mid brightness (of 255):");
    // The model's sigmas are fractions of full scale: 0.01 is printed as 2.55.
    for (int c = 0; c < 3; ++c) std::printf("  %s %.2f", t.names[c], model.sigma[c] * 255.0);
    std::printf("\n");
    for (const std::string& w : t.warnings) session.warn(w);
    if (!o.output.empty()) {
        // Converted to 8 bits whatever the project's depth, because blit_scaled reads four bytes
        // per pixel. The picture is drawn from the same model as the figures printed above, so the
        // two agree.
        const Image frame = world_to_image(out->world, session.host.format(), SampleType::U8);
        const Image report = make_report(frame, *m, model.profile, model.sigma, t);
        write_image(o.output, report, 3, SampleType::U8, o.overwrite);
        // Goes to stderr, which keeps the measurement alone on stdout for use in a pipe.
        if (!o.quiet) std::fprintf(stderr, "velnor: wrote %s\n", o.output.c_str());
    }
    return 0;
}

} // namespace velnor
