// Presets: JSON files of parameter values. A preset written here keeps the
// values that differ from the effect's defaults (with --all every value),
// by id, the number under which the effect's values are stored, with the
// parameter's name beside it:
//
//   {
//     "effect": "MKVN Velnor",
//     "version": "1.1.0",
//     "parameters": {
//       "21":  {"name": "Noise Reduction Settings/Noise Reduction", "value": 1.25},
//       "101": {"name": "Velnor/Quality", "value": "Best"},
//       "41":  {"name": "Temporal Filtering/Enabled", "value": true},
//       "15":  {"name": "Preview Region/Box Color", "value": "#FFFFFF"},
//       "11":  {"name": "Preview Region/Center", "value": ["50%", "50%"]},
//       "61":  {"name": "Sampling/Source Frame", "value": 1012}
//     }
//   }
//
// Slider values are numbers, popups their choice by name (or its 1-based
// number), checkboxes true or false, colours "#RRGGBB" (or [r, g, b]),
// points [x, y] in layer pixels or percentages as strings, "Source Frame"
// a frame number of the input as the user reads it (or -1). On reading, a
// key is an id or a name as --set takes it ("Noise Reduction",
// "Unsharp Mask/Amount"); a value may stand alone instead of in an object
// with "value"; a "name" beside an id must name the parameter of that id.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/effect_host.h"

namespace velnor {

// One value of a preset: the parameter's index and the value as --set
// takes it.
struct PresetValue {
    int index = 0;
    std::string text;
};

// Reads a preset made for the effect of that match name; throws a usage
// error naming the file and parameter. Nothing is set yet: the caller
// applies the values (frame numbers need the input).
std::vector<PresetValue> read_preset(const EffectHost& host, const std::string& path, const std::string& matchName);

// The parameters as a preset records them: the values that differ from
// the defaults, or every value with all, by id in the effect's order.
nlohmann::ordered_json preset_parameters(const EffectHost& host, bool all);

// Writes the values through the checked output path (the name was checked
// with the outputs); throws AppError.
void save_preset(const EffectHost& host, const std::string& path, bool overwrite, const std::string& matchName,
                 const std::string& version, bool all);

} // namespace velnor
