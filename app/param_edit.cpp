/*
 * Translates between the text a user types or reads and the effect's parameters. A key is first
 * resolved to a parameter index, by number or by path; the value text is then parsed according to
 * the parameter's type, checked, stored and announced to the host. The reverse direction prints
 * current values, defaults and permitted ranges, and builds the parameter table from them. Bad
 * input ends in a usage error that names the parameter where one is known. Popup choices count
 * from 1 throughout, and points exist in two forms, percent or layer pixels, with a flag telling
 * which one is meant.
 */
#include "app/param_edit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <vector>

#include "app/app_error.h"

namespace velnor {

namespace {

std::string lower(std::string s)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

std::string trim(const std::string& s)
{
    const std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    const std::size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Empty parts are kept, so n separators give n + 1 parts and an empty text gives one. The callers'
// count checks rely on it: "1,2,3," has four parts and is no colour.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool parse_number(const std::string& text, double& v)
{
    const std::string t = trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    // The whole text must be used up, so "12px" fails, and isfinite turns away "nan", "inf" and
    // overflow such as "1e400".
    return end && *end == 0 && std::isfinite(v);
}

bool parse_int(const std::string& text, long& v)
{
    const std::string t = trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    // Base 10 stops "0x10" at the x and "2.5" at the point, and both fail the end check. A number
    // too large for long comes back as the nearest limit and still succeeds, so callers check the
    // range.
    v = std::strtol(t.c_str(), &end, 10);
    return end && *end == 0;
}

std::string number_text(double v, int decimals = 6)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // Zeros are stripped only behind a decimal point, or "100" printed without decimals would
    // shrink to "1". 2.500000 becomes "2.5" and 3.000000 becomes "3".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A tiny negative such as -0.0000001 prints as "-0.000000" and is stripped to "-0".
    return s == "-0" ? "0" : s;
}

bool is_percent(const HostParam& p)
{
    return p.def.param_type == PF_Param_FLOAT_SLIDER && (p.def.u.fs.display_flags & PF_ValueDisplayFlag_PERCENT);
}

// At most 60 characters of a value, as messages show it.
std::string clipped(const std::string& value) { return value.size() <= 60 ? value : value.substr(0, 60) + "..."; }

std::string quoted(const std::string& value) { return "\"" + clipped(value) + "\""; }

// Never returns. set_param_text counts on that: the code after a failed parse would otherwise use
// a variable that was not set.
[[noreturn]] void bad_value(const HostParam& p, const std::string& origin, const std::string& what)
{
    throw usage_error(origin + ": " + param_label(p) + ": " + what + "; valid: " + valid_values(p));
}

// Path components must match the end of the parameter's path, whole
// components, letter case ignored.
bool path_matches(const HostParam& p, const std::vector<std::string>& parts)
{
    // Both lists are walked from their last component backwards. For the path "a/b/c" the keys
    // "c", "B/C" and "a/b/c" match, while "a/c" does not, since its second component from the end
    // meets "b".
    std::vector<std::string> full = split(p.path(), '/');
    if (parts.size() > full.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (lower(trim(parts[parts.size() - 1 - i])) != lower(full[full.size() - 1 - i])) return false;
    return true;
}

} // namespace

std::string param_label(const HostParam& p) { return "\"" + p.path() + "\" (id " + std::to_string(p.def.uu.id) + ")"; }

const char* type_name(const HostParam& p)
{
    switch (p.def.param_type) {
    case PF_Param_LAYER: return "layer";
    case PF_Param_FLOAT_SLIDER: return "slider";
    case PF_Param_POPUP: return "popup";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_COLOR: return "colour";
    case PF_Param_POINT: return "point";
    case PF_Param_GROUP_START: return "group";
    case PF_Param_GROUP_END: return "group end";
    default: return "other";
    }
}

bool is_frame_number(const HostParam& p)
{
    return p.def.param_type == PF_Param_FLOAT_SLIDER && p.name() == "Source Frame";
}

bool differs_from_default(const HostParam& p)
{
    const PF_ParamDef& d = p.def;
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: return d.u.fs.value != d.u.fs.default_value;
    case PF_Param_POPUP: return d.u.popup.value != d.u.popup.default_value;
    // Compared as truth values, so two different nonzero numbers both count as on.
    case PF_Param_CHECKBOX: return (d.u.checkbox.value != 0) != (d.u.checkbox.default_value != 0);
    case PF_Param_COLOR: {
        const PF_Pixel a = d.u.color.value, b = d.u.color.default_value;
        return a.alpha != b.alpha || a.red != b.red || a.green != b.green || a.blue != b.blue;
    }
    case PF_Param_POINT:
        // The default is held as a percentage in 16.16 fixed point (3276800 is 50%). A point given
        // in pixels therefore counts as changed, wherever it lies.
        return !p.pointPercent || p.pointX != d.u.point.x_default / 65536.0 ||
               p.pointY != d.u.point.y_default / 65536.0;
    default: return false;
    }
}

std::string valid_values(const HostParam& p)
{
    const PF_ParamDef& d = p.def;
    if (is_frame_number(p)) return "-1 (every frame measures itself) or a frame number of the input";
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER:
        return number_text(d.u.fs.valid_min) + " to " + number_text(d.u.fs.valid_max) + (is_percent(p) ? " (%)" : "");
    case PF_Param_POPUP: {
        std::string s;
        const std::vector<std::string> list = p.choice_list();
        // Numbered from 1, matching what set_param_text accepts as a choice number.
        for (std::size_t i = 0; i < list.size(); ++i)
            s += (i ? ", " : "") + std::to_string(i + 1) + " \"" + list[i] + "\"";
        return s;
    }
    case PF_Param_CHECKBOX: return "on or off";
    case PF_Param_COLOR: return "#RRGGBB or r,g,b in 0..255";
    case PF_Param_POINT: return "x,y in layer pixels or x%,y%";
    default: return "no value";
    }
}

// Returns the index of the one parameter a key means, or throws a usage error when it is empty,
// unknown or ambiguous. noise_model uses it too, with fixed names, so its lookups fail the same
// way if a name is missing or shared.
int resolve_key(const EffectHost& host, const std::string& keyText)
{
    const std::string key = trim(keyText);
    const auto& params = host.params();
    if (key.empty()) throw usage_error("--set: empty parameter name");
    long id;
    // A key that is a whole number is taken as an id and never tried as a name. The id is the one
    // the parameter table prints, not the index returned here.
    if (parse_int(key, id)) {
        for (const HostParam& p : params)
            if (p.index > 0 && p.def.uu.id == id) return p.index;
        throw usage_error("unknown parameter id " + key + " (velnor params lists them)");
    }
    const std::vector<std::string> parts = split(key, '/');
    std::vector<int> found;
    for (const HostParam& p : params)
        if (p.index > 0 && p.def.param_type != PF_Param_GROUP_END && path_matches(p, parts)) found.push_back(p.index);
    // A group and a parameter of the same name: the parameter is meant.
    if (found.size() > 1) {
        std::vector<int> values;
        // Indexing params with i relies on each parameter's index being its position in the host's
        // list.
        for (int i : found)
            if (params[i].def.param_type != PF_Param_GROUP_START) values.push_back(i);
        // With no value parameter or several among the matches, found stays as it was, so the
        // message below names every match, groups included.
        if (values.size() == 1) found = values;
    }
    if (found.empty()) throw usage_error("unknown parameter \"" + key + "\" (velnor params lists them)");
    if (found.size() > 1) {
        std::string names;
        for (int i : found) names += (names.empty() ? "" : ", ") + std::string("\"") + params[i].path() + "\"";
        throw usage_error("\"" + key + "\" is ambiguous: it could be " + names);
    }
    return found.front();
}

// Each case finishes its checks before it stores anything, so a rejected text leaves the parameter
// as it was and the host is not notified. The origin is the prefix of the error messages.
void set_param_text(EffectHost& host, int index, const std::string& valueText, const std::string& origin)
{
    HostParam& p = host.params().at(index);
    PF_ParamDef& d = p.def;
    const std::string value = trim(valueText);
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: {
        std::string t = value;
        // One percent sign may follow the number on a percent slider, and the number itself is
        // stored unscaled: "50%" gives 50. On other sliders the sign stays and the parse fails.
        if (!t.empty() && t.back() == '%' && is_percent(p)) t.pop_back();
        double v;
        if (!parse_number(t, v)) bad_value(p, origin, quoted(value) + " is not a number");
        // The limits are single precision (0.1 is 0.1000000015): a value is
        // in range when it rounds to one that is, and is then kept within
        // the limits as the effect stores them.
        const double lo = d.u.fs.valid_min, hi = d.u.fs.valid_max;
        // Bounded first because converting a double beyond float's range is undefined; 1e30 still
        // fits.
        const float vf = (float)std::max(std::min(v, 1e30), -1e30);
        if (vf < d.u.fs.valid_min || vf > d.u.fs.valid_max) bad_value(p, origin, number_text(v) + " is out of range");
        // With a lower limit of 0.1 in single precision, a typed 0.1 lies just below it as a
        // double. It passes the rounded test above and is raised here to 0.1000000015.
        d.u.fs.value = std::min(std::max(v, lo), hi);
        break;
    }
    case PF_Param_POPUP: {
        const std::vector<std::string> list = p.choice_list();
        long n;
        int chosen = 0;
        // A number is read as a position before names are tried, so a choice whose own name is a
        // number cannot be reached by that name unless it stands at that position.
        if (parse_int(value, n)) {
            // Checked while still a long, before the narrowing to int could wrap a huge number
            // into the valid range.
            if (n < 1 || n > (long)list.size()) bad_value(p, origin, "there is no choice " + clipped(value));
            chosen = (int)n;
        } else {
            // Should two names differ only in letter case, the later one wins. 0 is free to mean
            // no match, as choices start at 1.
            for (std::size_t i = 0; i < list.size(); ++i)
                if (lower(list[i]) == lower(value)) chosen = (int)i + 1;
            if (!chosen) bad_value(p, origin, quoted(value) + " is not one of the choices");
        }
        d.u.popup.value = chosen;
        break;
    }
    case PF_Param_CHECKBOX: {
        const std::string v = lower(value);
        if (v == "on" || v == "true" || v == "yes" || v == "1")
            d.u.checkbox.value = 1;
        else if (v == "off" || v == "false" || v == "no" || v == "0")
            d.u.checkbox.value = 0;
        else
            bad_value(p, origin, quoted(value) + " is neither on nor off");
        break;
    }
    case PF_Param_COLOR: {
        int rgb[3];
        if (value.size() == 7 && value[0] == '#') {
            for (int c = 0; c < 3; ++c) {
                const std::string hex = value.substr(1 + 2 * c, 2);
                // strtol alone would let a sign or a blank through, as in "+1", so both characters
                // are tested. "#FF8000" gives 255, 128 and 0.
                if (!std::isxdigit((unsigned char)hex[0]) || !std::isxdigit((unsigned char)hex[1]))
                    bad_value(p, origin, quoted(value) + " is not a colour");
                rgb[c] = (int)std::strtol(hex.c_str(), nullptr, 16);
            }
        } else {
            const std::vector<std::string> parts = split(value, ',');
            if (parts.size() != 3) bad_value(p, origin, quoted(value) + " is not a colour");
            for (int c = 0; c < 3; ++c) {
                long v;
                // The parts are trimmed while parsing, so "255, 128, 0" works. The range test
                // keeps the later cast to 8 bits from wrapping.
                if (!parse_int(parts[c], v) || v < 0 || v > 255)
                    bad_value(p, origin, quoted(value) + " is not a colour");
                rgb[c] = (int)v;
            }
        }
        // Alpha comes first and is set to 255, as the text carries no alpha.
        d.u.color.value = PF_Pixel{255, (std::uint8_t)rgb[0], (std::uint8_t)rgb[1], (std::uint8_t)rgb[2]};
        break;
    }
    case PF_Param_POINT: {
        const std::vector<std::string> parts = split(value, ',');
        if (parts.size() != 2) bad_value(p, origin, quoted(value) + " is not a point");
        double xy[2];
        bool pct[2];
        for (int i = 0; i < 2; ++i) {
            std::string t = trim(parts[i]);
            pct[i] = !t.empty() && t.back() == '%';
            if (pct[i]) t.pop_back();
            if (!parse_number(t, xy[i])) bad_value(p, origin, quoted(value) + " is not a point");
        }
        // One flag describes both coordinates, so a mixed pair could not be stored.
        if (pct[0] != pct[1]) bad_value(p, origin, "give both coordinates in pixels or both in percent");
        // 16.16 fixed point holds layer positions up to 32767 pixels.
        const double limit = pct[0] ? 1000.0 : 32767.0;
        if (std::fabs(xy[0]) > limit || std::fabs(xy[1]) > limit)
            bad_value(p, origin, quoted(value) + " is too far out");
        p.pointPercent = pct[0];
        p.pointX = xy[0];
        p.pointY = xy[1];
        // The fixed-point fields are written for pixel points only: 1.5 becomes 98304. For a
        // percent point they keep their earlier contents, so readers must look at pointPercent
        // first, as value_text does.
        if (!pct[0]) {
            d.u.point.x_value = (PF_Fixed)std::llround(xy[0] * 65536.0);
            d.u.point.y_value = (PF_Fixed)std::llround(xy[1] * 65536.0);
        }
        break;
    }
    case PF_Param_LAYER: throw usage_error(origin + ": " + param_label(p) + " is a layer: give it with --mask FILE");
    default: throw usage_error(origin + ": " + param_label(p) + " is a group and has no value");
    }
    // Comes last, once the new value is in place for the host to see.
    host.param_changed(index);
}

std::string value_text(const HostParam& p)
{
    const PF_ParamDef& d = p.def;
    char buf[64];
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: return number_text(d.u.fs.value);
    case PF_Param_POPUP: {
        const std::vector<std::string> list = p.choice_list();
        const int v = d.u.popup.value;
        // A value outside the list is shown as its bare number instead of indexing past the end.
        return v >= 1 && v <= (int)list.size() ? list[v - 1] : std::to_string(v);
    }
    case PF_Param_CHECKBOX: return d.u.checkbox.value ? "on" : "off";
    case PF_Param_COLOR:
        std::snprintf(buf, sizeof buf, "#%02X%02X%02X", d.u.color.value.red, d.u.color.value.green,
                      d.u.color.value.blue);
        return buf;
    case PF_Param_POINT:
        // Percent points print the numbers as given. Pixel points print what the fixed-point
        // fields hold, so they show the value after rounding to 1/65536.
        if (p.pointPercent) return number_text(p.pointX) + "%," + number_text(p.pointY) + "%";
        return number_text(d.u.point.x_value / 65536.0) + "," + number_text(d.u.point.y_value / 65536.0);
    default: return std::string();
    }
}

std::string default_text(const HostParam& p)
{
    const PF_ParamDef& d = p.def;
    char buf[64];
    // Has to come before the switch, where a frame number would print as the ordinary slider it
    // also is.
    if (is_frame_number(p) && d.u.fs.default_value == 0.0) return "the first frame";
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: return number_text(d.u.fs.default_value) + (is_percent(p) ? "%" : "");
    case PF_Param_POPUP: {
        const std::vector<std::string> list = p.choice_list();
        const int v = d.u.popup.default_value;
        return std::to_string(v) + (v >= 1 && v <= (int)list.size() ? " \"" + list[v - 1] + "\"" : "");
    }
    case PF_Param_CHECKBOX: return d.u.checkbox.default_value ? "on" : "off";
    case PF_Param_COLOR:
        std::snprintf(buf, sizeof buf, "#%02X%02X%02X", d.u.color.default_value.red, d.u.color.default_value.green,
                      d.u.color.default_value.blue);
        return buf;
    case PF_Param_POINT:
        // The percent signs do not depend on pointPercent, because the default stays a percentage
        // even when the current value is in pixels.
        return number_text(d.u.point.x_default / 65536.0) + "%," + number_text(d.u.point.y_default / 65536.0) + "%";
    case PF_Param_LAYER: return "none";
    default: return std::string();
    }
}

// Works in two passes: the cells are collected first, as column widths are known only when the
// last row is in. The headings are a row like the others, so they count towards the widths.
void list_params(const EffectHost& host, std::ostream& out)
{
    constexpr int kColumns = 6;
    struct Row {
        std::string cells[kColumns];
    };
    std::vector<Row> rows;
    rows.push_back({{"id", "group", "name", "type", "default", "valid values"}});
    for (const HostParam& p : host.params()) {
        // Index 0 is skipped here just as resolve_key skips it, so the table does not offer a
        // parameter that cannot be set by key.
        if (p.index == 0 || p.def.param_type == PF_Param_GROUP_END) continue;
        const std::string valid = p.has_value()                        ? valid_values(p)
                                  : p.def.param_type == PF_Param_LAYER ? "a file given with --mask"
                                                                       : "";
        rows.push_back({{std::to_string(p.def.uu.id), p.group, p.name(), type_name(p), default_text(p), valid}});
    }
    std::size_t width[kColumns] = {};
    for (const Row& r : rows)
        for (int c = 0; c < kColumns - 1; ++c) width[c] = std::max(width[c], r.cells[c].size());
    for (const Row& r : rows) {
        std::string line;
        for (int c = 0; c < kColumns; ++c) {
            line += r.cells[c];
            // Pads to the widest cell plus two: in a column 5 wide, a cell of 3 gets 4 blanks. The
            // size counts bytes, so a multibyte character takes more than one place.
            if (c < kColumns - 1) line.append(width[c] + 2 - r.cells[c].size(), ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << "\n";
    }
}

} // namespace velnor
