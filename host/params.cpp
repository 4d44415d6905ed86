// Registration, enabling rules and reading of the effect's parameters, all
// driven by the parameter table.
#include "host/params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/suites.h"

namespace vn::host {

using namespace vn::params;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Type grows; the return after it only covers a value outside the enumeration.
std::int32_t param_type_of(Type t)
{
    switch (t) {
    case Type::Layer: return PF_Param_LAYER;
    case Type::FloatSlider: return PF_Param_FLOAT_SLIDER;
    case Type::Popup: return PF_Param_POPUP;
    case Type::Checkbox: return PF_Param_CHECKBOX;
    case Type::Color: return PF_Param_COLOR;
    case Type::Point: return PF_Param_POINT;
    case Type::GroupStart: return PF_Param_GROUP_START;
    case Type::GroupEnd: return PF_Param_GROUP_END;
    }
    return PF_Param_GROUP_END;
}

// Percent with 16 fraction bits; the table's percentages are small and
// whole, so the product is exact.
PF_Fixed percent_fixed(float percent) { return (PF_Fixed)(percent * 65536.0f); }

// Nearest integer with halves away from zero, saturated to the int32 range;
// a NaN gives 0.
std::int32_t rounded(double v)
{
    // A NaN is the only value that differs from itself. It has to go first, because both range
    // tests below are false for it and the cast would then be undefined.
    if (!(v == v)) return 0;
    const double r = std::round(v);
    // Saturation comes before the cast, since converting a double outside the int32 range is
    // undefined. Both limits are exact as doubles.
    if (r <= (double)std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (r >= (double)std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return (std::int32_t)r;
}

// A slider value as the effect may use it: inside the parameter's valid
// range (a sound host never hands over anything else), the default for a
// NaN.
double slider_value(const ParamSpec& spec, double v)
{
    // Without this test a NaN would pass through std::max and std::min unchanged, as every
    // comparison with it is false.
    if (!(v == v)) return spec.defaultValue;
    return std::min(std::max(v, spec.validMin), spec.validMax);
}

// A popup entry outside the choices counts as the default entry.
std::int32_t popup_value(const ParamSpec& spec, std::int32_t v)
{
    // Entries count from 1: with three choices, 1 to 3 are kept, while 0 and 4 give the default.
    return v >= 1 && v <= choice_count(spec.choices) ? v : (std::int32_t)spec.defaultValue;
}

// Writes raw bytes at a byte offset into values. Nothing checks the type, so T and count must
// match the field that the offset names.
template <class T>
void store(ParamValues& values, std::size_t offset, const T* v, int count = 1)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&values) + offset, v, sizeof(T) * (std::size_t)count);
}

// Callers name T explicitly so that the field's width decides how much is written. Deduced from an
// expression such as popup == 2 ? 1 : 0, T would be int and overwrite the bytes after a one-byte
// field.
template <class T>
void store_one(ParamValues& values, std::size_t offset, T v)
{
    store(values, offset, &v);
}

// spec.read picks the conversion and spec.field the destination. The type and the read mode must
// agree in the table: a slider read mode on a parameter that is no slider would store 0.
void convert(const ParamSpec& spec, const PF_ParamDef& def, double dsx, double dsy, ParamValues& values)
{
    const std::size_t at = spec.field;
    // Only the value types that this parameter has are read.
    const double slider = spec.type == Type::FloatSlider ? slider_value(spec, def.u.fs.value) : 0.0;
    const std::int32_t popup = spec.type == Type::Popup ? popup_value(spec, def.u.popup.value) : 0;
    switch (spec.read) {
    case Read::None: break;
    // The host counts entries from 1 and the stored index from 0, so entry 3 becomes 2.
    case Read::PopupIndex: store_one<std::int32_t>(values, at, popup - 1); break;
    case Read::PopupIs2: store_one<std::uint8_t>(values, at, popup == 2 ? 1 : 0); break;
    case Read::Float: store_one<float>(values, at, (float)slider); break;
    case Read::Percent: store_one<float>(values, at, (float)(slider / 100.0)); break;
    case Read::Rounded: store_one<std::int32_t>(values, at, rounded(slider)); break;
    // A length set for the full-size frame shrinks with the downsampled one: 10 at a factor of 0.5
    // becomes 5.
    case Read::ScaledX: store_one<float>(values, at, (float)(slider * dsx)); break;
    case Read::ScaledY: store_one<float>(values, at, (float)(slider * dsy)); break;
    case Read::Checkbox: store_one<std::uint8_t>(values, at, def.u.checkbox.value != 0 ? 1 : 0); break;
    case Read::Color: {
        const PF_Pixel& c = def.u.color.value;
        // Channels of 0 to 255 become 0 to 1; alpha is dropped.
        const float rgb[3] = {c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
        store(values, at, rgb, 3);
        break;
    }
    case Read::Point: {
        // Coordinates are fixed point with 16 fraction bits: 98304 gives 1.5. The downsample
        // factors are not applied here.
        const float xy[2] = {(float)(def.u.point.x_value / 65536.0), (float)(def.u.point.y_value / 65536.0)};
        store(values, at, xy, 2);
        break;
    }
    }
}

// The value a rule compares: a popup's entry or a checkbox's state.
std::int32_t supervisor_value(const PF_ParamDef& def)
{
    return def.param_type == PF_Param_CHECKBOX ? (def.u.checkbox.value != 0 ? 1 : 0) : def.u.popup.value;
}

} // namespace

PF_ParamDef make_param_def(const ParamSpec& spec)
{
    PF_ParamDef def;
    // Everything not set below relies on this zeroing: the flags that are only OR-ed in, the
    // unused union members and the end of the name.
    std::memset(&def, 0, sizeof def);
    def.param_type = param_type_of(spec.type);
    // Copies at most one byte less than the array holds, so the last byte stays zero and a longer
    // name is cut but still terminated.
    std::strncpy(def.name, spec.name, sizeof def.name - 1);
    def.uu.id = spec.id;
    if (spec.supervised) def.flags |= PF_ParamFlag_SUPERVISE;

    switch (spec.type) {
    case Type::GroupStart:
        if (!spec.startOpen) def.flags |= PF_ParamFlag_START_COLLAPSED;
        break;
    case Type::FloatSlider: {
        def.flags |= PF_ParamFlag_COLLAPSE_TWIRLY;
        PF_FloatSliderDef& fs = def.u.fs;
        fs.value = fs.default_value = spec.defaultValue;
        fs.valid_min = (float)spec.validMin;
        fs.valid_max = (float)spec.validMax;
        fs.slider_min = (float)spec.sliderMin;
        fs.slider_max = (float)spec.sliderMax;
        fs.precision = spec.precision;
        fs.display_flags = spec.percent ? PF_ValueDisplayFlag_PERCENT : PF_ValueDisplayFlag_NONE;
        fs.curve_tolerance = 0.05f;
        break;
    }
    case Type::Popup:
        def.u.popup.value = def.u.popup.default_value = (std::int32_t)spec.defaultValue;
        def.u.popup.num_choices = choice_count(spec.choices);
        // Only the pointer is stored, so the table's string has to outlive the definition.
        def.u.popup.choices = spec.choices;
        break;
    case Type::Checkbox:
        def.u.checkbox.value = def.u.checkbox.default_value = (std::int32_t)spec.defaultValue;
        def.u.checkbox.label = "";
        break;
    case Type::Color:
        def.u.color.value = def.u.color.default_value = PF_Pixel{255, 255, 255, 255};
        break;
    case Type::Point:
        // A position of 50 percent becomes 50 * 65536 = 3276800.
        def.u.point.x_value = def.u.point.x_default = percent_fixed(spec.pointX);
        def.u.point.y_value = def.u.point.y_default = percent_fixed(spec.pointY);
        def.u.point.restrict_bounds = 0;
        break;
    case Type::Layer: def.u.layer.default_value = PF_LayerDefault_NONE; break;
    case Type::GroupEnd: break;
    }
    return def;
}

PF_Err params_setup(PF_InData* in_data, PF_OutData* out_data)
{
    if (!in_data->add_param) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    for (const ParamSpec& spec : kParams) {
        PF_ParamDef def = make_param_def(spec);
        // Index -1 appends, so the order of the table becomes the order of the host's parameter
        // indices, which update_params_ui and read_params later use.
        const PF_Err err = in_data->add_param(in_data->effect_ref, -1, &def);
        if (err != PF_Err_NONE) return err;
    }
    out_data->num_params = kParamCount;
    return PF_Err_NONE;
}

PF_Err update_params_ui(PF_InData* in_data, PF_ParamDef* params[])
{
    SuiteRef<PF_ParamUtilsSuite3> suite(in_data->pica_basicP, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    // Greying out is only a display matter, so a missing suite or parameter array counts as
    // success.
    if (!suite || !suite->PF_UpdateParamUI || !params) return PF_Err_NONE;
    for (const EnableRule& rule : kEnableRules) {
        const PF_ParamDef* supervisor = params[rule.supervisor];
        const PF_ParamDef* dependent = params[rule.dependent];
        if (!supervisor || !dependent) continue;
        const bool enable = rule_enables(rule, supervisor_value(*supervisor));
        const bool disabled = (dependent->ui_flags & PF_PUI_DISABLED) != 0;
        // The two flags are opposites, so unequal means the state is already right: an enabled
        // parameter that should be enabled has disabled = false and enable = true, and is skipped.
        if (disabled != enable) continue;
        // The change goes into a copy, and the host learns of it through the suite call; the entry
        // in params stays as it was.
        PF_ParamDef copy = *dependent;
        if (enable)
            copy.ui_flags &= ~PF_PUI_DISABLED;
        else
            copy.ui_flags |= PF_PUI_DISABLED;
        suite->PF_UpdateParamUI(in_data->effect_ref, rule.dependent, &copy);
    }
    return PF_Err_NONE;
}

PF_Err read_params(PF_InData* in_data, double dsx, double dsy, ParamValues& values)
{
    if (!in_data->checkout_param || !in_data->checkin_param) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    for (const ParamSpec& spec : kParams) {
        if (spec.read == Read::None) continue;
        PF_ParamDef def;
        std::memset(&def, 0, sizeof def);
        PF_Err err = in_data->checkout_param(in_data->effect_ref, spec.index, in_data->current_time,
                                             in_data->time_step, in_data->time_scale, &def);
        if (err != PF_Err_NONE) return err;
        // The value is copied out before the check-in below, while the definition is still checked
        // out. After an error, values keeps what earlier parameters stored.
        convert(spec, def, dsx, dsy, values);
        err = in_data->checkin_param(in_data->effect_ref, &def);
        if (err != PF_Err_NONE) return err;
    }
    return PF_Err_NONE;
}

} // namespace vn::host
