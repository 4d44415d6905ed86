/*
 * Carries effect parameters to JSON and back. Reading limits the file's size and nesting before
 * parsing, resolves each key to a parameter and turns its value into the text form that --set
 * takes; the first problem throws, so the caller gets the complete list or none of it. Writing
 * goes the other way: the chosen parameters become one JSON object, which is turned into text in
 * full before the output file is opened.
 */
#include "app/presets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app_error.h"
#include "app/files.h"
#include "app/param_edit.h"

namespace velnor {

using json = nlohmann::ordered_json;

namespace {

// Seventeen significant digits are enough for a double to read back as the same value; 0.1 becomes
// 0.10000000000000001.
std::string number_text(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Presets are small: a file or a nesting deeper than these is no preset.
constexpr std::size_t kMaxPresetBytes = 16u << 20;
constexpr int kMaxDepth = 32;

// At most n characters of a text for a message.
std::string clipped(const std::string& s, std::size_t n = 60)
{
    return s.size() <= n ? s : s.substr(0, n) + "...";
}

// A value as messages show it: numbers exactly as written (whole numbers
// of any size, never wrapped), strings clipped, large arrays and objects
// by their size only.
std::string shown(const json& v)
{
    if (v.is_object()) return "an object of " + std::to_string(v.size()) + " entries";
    if (v.is_array() && v.size() > 4) return "an array of " + std::to_string(v.size()) + " values";
    // A short array is printed in full only if it holds plain values; one nested array or object
    // inside could be of any length.
    if (v.is_array())
        for (const json& e : v)
            if (e.is_structured()) return "an array of " + std::to_string(v.size()) + " values";
    return clipped(v.dump());
}

// How deep arrays and objects nest in a JSON text, strings skipped; the
// parser is never handed a nesting deeper than kMaxDepth.
int nesting(const std::string& text)
{
    // For {"a":[1]} the depth reaches 2. Brackets are not matched by kind, and a stray closing one
    // may take the depth below zero; the parser refuses such text later.
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and expose the brackets in it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // One level too many settles the answer, so the rest of the text is not scanned.
            if (deepest > kMaxDepth) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// A JSON value as the text --set takes for the parameter. Whole numbers go
// over as written, so a value out of range is reported as given.
std::string as_text(const HostParam& p, const json& v, const std::string& origin)
{
    // Always throws; the string return type only lets the cases below write "return bad()".
    auto bad = [&]() -> std::string {
        throw usage_error(origin + ": " + param_label(p) + ": the value " + shown(v) + " does not fit; valid: " +
                          valid_values(p));
    };
    switch (p.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
        if (v.is_number()) return number_text(v.get<double>());
        if (v.is_string()) return v.get<std::string>();
        return bad();
    case PF_Param_POPUP:
        // A whole number is the choice's number. 2.0 is not an integer to the JSON library and is
        // refused.
        if (v.is_number_integer()) return v.dump();
        if (v.is_string()) return v.get<std::string>();
        return bad();
    case PF_Param_CHECKBOX:
        if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
        // Any whole number other than 0 counts as on.
        if (v.is_number_integer()) return v.dump() == "0" ? "off" : "on";
        if (v.is_string()) return v.get<std::string>();
        return bad();
    case PF_Param_COLOR:
        if (v.is_string()) return v.get<std::string>();
        // [255, 128, 0] becomes "255,128,0". Only the shape is checked here, not the range of the
        // numbers.
        if (v.is_array() && v.size() == 3 && v[0].is_number_integer() && v[1].is_number_integer() &&
            v[2].is_number_integer())
            return v[0].dump() + "," + v[1].dump() + "," + v[2].dump();
        return bad();
    case PF_Param_POINT: {
        if (v.is_string()) return v.get<std::string>();
        if (!v.is_array() || v.size() != 2) return bad();
        std::string xy[2];
        for (int i = 0; i < 2; ++i) {
            // The two coordinates are converted separately, so the forms may be mixed: ["50%",
            // 120] becomes "50%,120".
            if (v[i].is_number())
                xy[i] = number_text(v[i].get<double>());
            else if (v[i].is_string())
                xy[i] = v[i].get<std::string>();
            else
                return bad();
        }
        return xy[0] + "," + xy[1];
    }
    default: return bad();
    }
}

json as_json(const EffectHost& host, const HostParam& p)
{
    const PF_ParamDef& d = p.def;
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER:
        // The slider holds a frame index, while a preset records the number the user reads; a
        // negative value is no index and is written unchanged.
        if (is_frame_number(p)) {
            const long v = std::lround(d.u.fs.value);
            return v < 0 ? v : (long)host.frame_number((int)v);
        }
        return d.u.fs.value;
    case PF_Param_POPUP:
    case PF_Param_COLOR: return value_text(p);
    case PF_Param_CHECKBOX: return d.u.checkbox.value != 0;
    case PF_Param_POINT:
        // A point given in percent is saved in percent, so it keeps its relative place in a layer
        // of another size.
        if (p.pointPercent) return json::array({number_text(p.pointX) + "%", number_text(p.pointY) + "%"});
        // Coordinates are 16.16 fixed point: 98304 is written as 1.5.
        return json::array({d.u.point.x_value / 65536.0, d.u.point.y_value / 65536.0});
    default: return nullptr;
    }
}

// The parameter a preset's key names: an id, or a name or group path as
// --set takes it.
int key_index(const EffectHost& host, const std::string& path, const std::string& key)
{
    // Digits alone mean an id. This only selects the error message; the lookup is the same for
    // both kinds of key.
    const bool id = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
    try {
        return resolve_key(host, key);
    } catch (const AppError& e) {
        if (id) throw usage_error("the preset " + path + ": the effect has no parameter with the id " + clipped(key));
        throw usage_error("the preset " + path + ": " + clipped(e.what(), 200));
    }
}

} // namespace

std::vector<PresetValue> read_preset(const EffectHost& host, const std::string& path, const std::string& matchName)
{
    std::string text;
    try {
        text = read_regular_file(path, kMaxPresetBytes);
    } catch (const AppError& e) {
        throw usage_error(std::string("the preset: ") + e.what());
    }
    if (nesting(text) > kMaxDepth)
        throw usage_error("the preset " + path + " nests its values more than " + std::to_string(kMaxDepth) +
                          " deep; it is no preset");
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        throw usage_error("the preset " + path + " is not valid JSON: " + clipped(e.what(), 200));
    }
    // The tests run in this order because operator[] on a non-const object would add a missing
    // key.
    if (!doc.is_object() || !doc.contains("parameters") || !doc["parameters"].is_object())
        throw usage_error("the preset " + path + " has no \"parameters\" object");
    // The effect's name is optional: when it is missing or not a string, the preset is accepted
    // without this test.
    if (doc.contains("effect") && doc["effect"].is_string()) {
        const std::string effect = doc["effect"].get<std::string>();
        if (effect != matchName)
            throw usage_error("the preset " + path + " is for the effect \"" + clipped(effect) + "\", not \"" +
                              matchName + "\"");
    }
    std::vector<PresetValue> values;
    for (const auto& item : doc["parameters"].items()) {
        const std::string& key = item.key();
        const int index = key_index(host, path, key);
        const HostParam& p = host.params()[index];
        const json& entry = item.value();
        // A name beside the key must lead to the same parameter: an entry
        // edited by hand whose id and name disagree is refused, not taken
        // by either.
        if (entry.is_object() && entry.contains("name")) {
            const json& name = entry["name"];
            // Stays -1 when the name is not a string or resolves to nothing, so both cases count
            // as a disagreement below.
            int named = -1;
            if (name.is_string()) {
                try {
                    named = resolve_key(host, name.get<std::string>());
                } catch (const AppError&) {
                }
            }
            if (named != index)
                throw usage_error("the preset " + path + ": \"" + clipped(key) + "\" is " + param_label(p) +
                                  ", but its name says " + shown(name));
        }
        // Two different keys can lead to one parameter, such as its id and its name; the JSON
        // object alone would not show that as a duplicate.
        for (const PresetValue& v : values)
            if (v.index == index) throw usage_error("the preset " + path + " gives " + param_label(p) + " twice");
        // An object without "value" is passed on whole, and as_text refuses it, since no parameter
        // type accepts an object.
        const json& v = entry.is_object() && entry.contains("value") ? entry["value"] : entry;
        values.push_back({index, as_text(p, v, "preset " + path)});
    }
    return values;
}

json preset_parameters(const EffectHost& host, bool all)
{
    json params = json::object();
    for (const HostParam& p : host.params()) {
        // The all flag lifts only the test against the default; index 0 and parameters without a
        // value are left out either way.
        if (p.index == 0 || !p.has_value() || (!all && !differs_from_default(p))) continue;
        // The id as key and the full path as name are the pair that read_preset checks against
        // each other.
        params[std::to_string(p.def.uu.id)] = json{{"name", p.path()}, {"value", as_json(host, p)}};
    }
    return params;
}

void save_preset(const EffectHost& host, const std::string& path, bool overwrite, const std::string& matchName,
                 const std::string& version, bool all)
{
    json doc = json::object();
    doc["effect"] = matchName;
    doc["version"] = version;
    doc["parameters"] = preset_parameters(host, all);
    // The text is complete before the output file is created, so an error while building it does
    // not touch the file.
    const std::string text = doc.dump(2) + "\n";
    OutputFile file(path, overwrite);
    file.write(text.data(), text.size());
    file.commit();
}

} // namespace velnor
