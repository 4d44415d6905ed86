#include "app/presets.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/app_error.h"
#include "app/param_edit.h"
#include "app/temp_files.h"

namespace velnor {

using json = nlohmann::ordered_json;

namespace {

std::string number_text(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A JSON value as the text --set takes for the parameter.
std::string as_text(const HostParam& p, const json& v, const std::string& origin)
{
    auto bad = [&]() -> std::string {
        throw usage_error(origin + ": " + param_label(p) + ": the value " + v.dump() +
                          " does not fit; valid: " + valid_values(p));
    };
    switch (p.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
        if (v.is_number()) return number_text(v.get<double>());
        if (v.is_string()) return v.get<std::string>();
        return bad();
    case PF_Param_POPUP:
        if (v.is_number_integer()) return std::to_string(v.get<long long>());
        if (v.is_string()) return v.get<std::string>();
        return bad();
    case PF_Param_CHECKBOX:
        if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
        if (v.is_number_integer()) return v.get<long long>() ? "on" : "off";
        if (v.is_string()) return v.get<std::string>();
        return bad();
    case PF_Param_COLOR:
        if (v.is_string()) return v.get<std::string>();
        if (v.is_array() && v.size() == 3 && v[0].is_number_integer() && v[1].is_number_integer() &&
            v[2].is_number_integer())
            return std::to_string(v[0].get<long long>()) + "," + std::to_string(v[1].get<long long>()) + "," +
                   std::to_string(v[2].get<long long>());
        return bad();
    case PF_Param_POINT: {
        if (v.is_string()) return v.get<std::string>();
        if (!v.is_array() || v.size() != 2) return bad();
        std::string xy[2];
        for (int i = 0; i < 2; ++i) {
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

json as_json(const HostParam& p)
{
    const PF_ParamDef& d = p.def;
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: return d.u.fs.value;
    case PF_Param_POPUP: return d.u.popup.value;
    case PF_Param_CHECKBOX: return d.u.checkbox.value != 0;
    case PF_Param_COLOR: return value_text(p);
    case PF_Param_POINT:
        if (p.pointPercent) return json::array({number_text(p.pointX) + "%", number_text(p.pointY) + "%"});
        return json::array({d.u.point.x_value / 65536.0, d.u.point.y_value / 65536.0});
    default: return nullptr;
    }
}

} // namespace

void load_preset(EffectHost& host, const std::string& path, const std::string& matchName)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw usage_error("cannot read the preset " + path);
    json doc;
    try {
        doc = json::parse(f);
    } catch (const json::exception& e) {
        throw usage_error("the preset " + path + " is not valid JSON: " + e.what());
    }
    if (!doc.is_object() || !doc.contains("parameters") || !doc["parameters"].is_object())
        throw usage_error("the preset " + path + " has no \"parameters\" object");
    if (doc.contains("effect") && doc["effect"].is_string()) {
        const std::string effect = doc["effect"].get<std::string>();
        if (effect != matchName)
            throw usage_error("the preset " + path + " is for the effect \"" + effect + "\", not \"" + matchName +
                              "\"");
    }
    for (const auto& item : doc["parameters"].items()) {
        const std::string& key = item.key();
        if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos)
            throw usage_error("the preset " + path + ": \"" + key + "\" is not a parameter id");
        int index = 0;
        try {
            index = resolve_key(host, key);
        } catch (const AppError&) {
            throw usage_error("the preset " + path + ": the effect has no parameter with the id " + key);
        }
        const HostParam& p = host.params()[index];
        const json& entry = item.value();
        const json& v = entry.is_object() && entry.contains("value") ? entry["value"] : entry;
        set_param_text(host, index, as_text(p, v, "preset " + path), "preset " + path);
    }
}

void save_preset(const EffectHost& host, const std::string& path, const std::string& matchName,
                 const std::string& version)
{
    json params = json::object();
    for (const HostParam& p : host.params()) {
        if (p.index == 0 || !p.has_value()) continue;
        params[std::to_string(p.def.uu.id)] = json{{"name", p.path()}, {"value", as_json(p)}};
    }
    json doc = json::object();
    doc["effect"] = matchName;
    doc["version"] = version;
    doc["parameters"] = params;
    TempFile temp(path);
    {
        std::ofstream out(temp.path(), std::ios::binary);
        out << doc.dump(2) << "\n";
        out.close();
        if (!out) throw AppError("cannot write the preset " + path);
    }
    temp.commit();
}

} // namespace velnor
