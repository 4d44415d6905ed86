// Parameters by key and value as a user types them: the key is an id, a
// name, or a group path ending in the name where a name is ambiguous; the
// value is checked against what the effect declared for the parameter.
// Everything here works from the host's parameter store, that is, from what
// the effect handed over at setup.
#pragma once

#include <ostream>
#include <string>

#include "app/effect_host.h"

namespace velnor {

// The index of the parameter a key names; throws a usage error.
int resolve_key(const EffectHost& host, const std::string& key);

// Sets a parameter from text; origin prefixes messages ("--set", a preset
// file). Throws a usage error naming the parameter and its valid values.
void set_param_text(EffectHost& host, int index, const std::string& value, const std::string& origin);

// Whether velnor shows and takes the parameter's value as a frame number of
// the input: "Source Frame", which the effect stores as the 0-based index
// of a frame (or -1, every frame measures itself). The session maps the
// numbers once the input is open.
bool is_frame_number(const HostParam& p);

// Whether the value differs from the effect's default.
bool differs_from_default(const HostParam& p);

// How a parameter is named in messages: "Temporal Filtering/Amount" (id 42).
std::string param_label(const HostParam& p);

// The valid values of a parameter as text ("0 to 5", "on or off", ...).
std::string valid_values(const HostParam& p);

// The current value as text in the form set_param_text accepts.
std::string value_text(const HostParam& p);
std::string default_text(const HostParam& p);
const char* type_name(const HostParam& p);

// The parameter list as the host shows it: ids (what --set and presets
// take), groups, names, types, defaults and valid values.
void list_params(const EffectHost& host, std::ostream& out);

} // namespace velnor
