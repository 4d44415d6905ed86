/*
 * Converts frame rates and SMPTE timecodes between text, reduced fractions and binary-coded words.
 * Text passes through parse_digits, for timecodes by way of split_timecode, before any arithmetic
 * is done on it. Input that does not qualify is reported by false or an empty string, and output
 * parameters are then left as they were. Counting frames onto a timecode is left to FFmpeg's
 * timecode functions.
 */
#include "app/metadata.h"

extern "C" {
#include <libavutil/timecode.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace velnor {

namespace {

// Whole digits only, at most 9 of them.
bool parse_digits(const std::string& s, long& v)
{
    // Nine digits stay below 2^31, so the value fits even where long has 32 bits.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    v = std::strtol(s.c_str(), nullptr, 10);
    return true;
}

struct Fields {
    int h = 0, m = 0, s = 0, f = 0;
    bool drop = false;
};

bool split_timecode(const std::string& tc, Fields& out)
{
    if (tc.size() != 11 || tc[2] != ':' || tc[5] != ':' || (tc[8] != ':' && tc[8] != ';' && tc[8] != '.')) return false;
    long v[4];
    // The pairs start at offsets 0, 3, 6 and 9, hence i * 3.
    for (int i = 0; i < 4; ++i)
        if (!parse_digits(tc.substr((std::size_t)i * 3, 2), v[i])) return false;
    // Frames are limited to 59 only, because the rate is not known here.
    if (v[0] > 23 || v[1] > 59 || v[2] > 59 || v[3] > 59) return false;
    out = {(int)v[0], (int)v[1], (int)v[2], (int)v[3], tc[8] != ':'};
    return true;
}

} // namespace

bool parse_rate(const std::string& text, Rate& rate)
{
    const std::size_t slash = text.find('/');
    long num = 0, den = 1;
    if (slash != std::string::npos) {
        if (!parse_digits(text.substr(0, slash), num) || !parse_digits(text.substr(slash + 1), den) || den == 0)
            return false;
    } else {
        const std::size_t dot = text.find('.');
        long whole = 0, frac = 0;
        const std::string fracText = dot == std::string::npos ? "" : text.substr(dot + 1);
        if (!parse_digits(text.substr(0, dot), whole) || fracText.size() > 3 ||
            (!fracText.empty() && !parse_digits(fracText, frac)))
            return false;
        long scale = 1;
        for (std::size_t i = 0; i < fracText.size(); ++i) scale *= 10;
        num = whole * scale + frac;
        den = scale;
        // 23.976 and its kin: n x 1000/1001 written to two or three
        // decimals.
        const long n = std::lround((double)num / (double)den * 1001.0 / 1000.0);
        // "23.976" arrives as 23976/1000 with n = 24; 24000/1001 rounded to three decimals is
        // 23.976 again, so the rate becomes 24000/1001. "25.00" gives n = 25, but 25000/1001
        // rounds to 24.98, so it stays 25.
        if (fracText.size() >= 2 && n > 0 && std::llround(n * 1000.0 / 1001.0 * (double)scale) == num) {
            num = n * 1000;
            den = 1001;
        }
    }
    if (num <= 0 || num > 1000L * den) return false;
    const long g = std::gcd(num, den);
    rate = {(int)(num / g), (int)(den / g)};
    return true;
}

// Expects a reduced rate, as parse_rate gives: 50/2 would print as "50/2", not "25".
std::string rate_text(const Rate& rate)
{
    return rate.den == 1 ? std::to_string(rate.num) : std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

std::string timecode_plus(const std::string& timecode, std::int64_t frames, const Rate& rate)
{
    Fields f;
    if (!split_timecode(timecode, f) || rate.num <= 0 || rate.den <= 0) return std::string();
    AVTimecode tc;
    std::string text = timecode;
    // split_timecode also takes '.' as the drop-frame mark; it is rewritten to ';' so that FFmpeg
    // sees one form.
    text[8] = f.drop ? ';' : ':';
    if (av_timecode_init_from_string(&tc, AVRational{rate.num, rate.den}, text.c_str(), nullptr) < 0)
        return std::string();
    // The upper bound keeps the cast to int below from overflowing.
    if (frames < 0 || frames > 1000000000) return std::string();
    // Wraps at midnight: at 25 fps, one frame after "23:59:59:24" is "00:00:00:00".
    tc.flags |= AV_TIMECODE_FLAG_24HOURSMAX;
    char buf[AV_TIMECODE_STR_SIZE];
    av_timecode_make_string(&tc, buf, (int)frames);
    return buf;
}

// Hours, minutes, seconds and frames as two BCD digits each; the frame byte
// carries the drop-frame flag in its bit 6.
bool timecode_to_bcd(const std::string& timecode, std::uint32_t& bcd)
{
    Fields f;
    if (!split_timecode(timecode, f)) return false;
    auto two = [](int v) { return (std::uint32_t)((v / 10) << 4 | (v % 10)); };
    // "01:02:03;12" becomes 0x01020352: the frame byte 0x12 with the flag 0x40 added.
    bcd = two(f.h) << 24 | two(f.m) << 16 | two(f.s) << 8 | two(f.f) | (f.drop ? 0x40u : 0u);
    return true;
}

std::string timecode_from_bcd(std::uint32_t bcd)
{
    // The mask strips flag bits that share a byte with the tens digit, so frame byte 0x52 reads as
    // 12. A units digit above 9 is not BCD and yields -1; tens that are too large fail the range
    // check below.
    auto digits = [&](int shift, unsigned tensMask) {
        const unsigned units = (bcd >> shift) & 0xF, tens = (bcd >> (shift + 4)) & tensMask;
        return units > 9 ? -1 : (int)(tens * 10 + units);
    };
    const int h = digits(24, 0x3), m = digits(16, 0x7), s = digits(8, 0x7), fr = digits(0, 0x3);
    if (h < 0 || m < 0 || s < 0 || fr < 0 || h > 23 || m > 59 || s > 59) return std::string();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%c%02d", h, m, s, (bcd & 0x40u) ? ';' : ':', fr);
    return buf;
}

} // namespace velnor
