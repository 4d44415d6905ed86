// Presets: JSON files that keep parameter values by id, the number under
// which the effect's values are stored. A preset written here lists every
// parameter that has a value:
//
//   {
//     "effect": "MKVN Velnor",
//     "version": "1.1.0",
//     "parameters": {
//       "1":  {"name": "Viewing Mode", "value": 4},
//       "21": {"name": "Noise Reduction Settings/Noise Reduction", "value": 1.25},
//       "41": {"name": "Temporal Filtering/Enabled", "value": true},
//       "15": {"name": "Preview Region/Box Color", "value": "#FFFFFF"},
//       "11": {"name": "Preview Region/Center", "value": ["50%", "50%"]}
//     }
//   }
//
// Slider values are numbers, popups their 1-based choice number (or the
// choice text), checkboxes true or false, colours "#RRGGBB" (or [r, g, b]),
// points [x, y] in layer pixels or percentages as strings. On reading, a
// value may also stand alone instead of in an object with "value"; names
// are for the reader and are not used.
#pragma once

#include <string>

#include "app/effect_host.h"

namespace velnor {

// Applies a preset made for the effect of that match name; throws a usage
// error naming the file and parameter.
void load_preset(EffectHost& host, const std::string& path, const std::string& matchName);

// Writes every value through the checked output path (the name was checked
// with the outputs); throws AppError.
void save_preset(const EffectHost& host, const std::string& path, bool overwrite, const std::string& matchName,
                 const std::string& version);

} // namespace velnor
