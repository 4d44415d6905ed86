// The effect's parameter list, described once: registration, reading into
// RenderSettings, the UI enabling rules and the command-line program's
// parameter listing all derive from this table. It needs no host interface.
//
// Index: the position in the host's parameter array (0 is the input layer,
// which the host supplies). Id: the number under which projects store the
// value; ids are a stored format and are never renumbered, those of the group
// ends included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

namespace vn::params {

enum class Type : std::uint8_t { Layer, FloatSlider, Popup, Checkbox, Color, Point, GroupStart, GroupEnd };

// How a parameter's value reaches the settings.
enum class Read : std::uint8_t {
    None,       // groups and the mask layer: nothing to read
    PopupIndex, // popup value - 1, int32
    PopupIs2,   // popup value is the second entry, byte
    Float,      // slider value as is, float
    Percent,    // slider value / 100, float
    Rounded,    // slider value rounded to nearest, halves away from zero, int32
    ScaledX,    // slider value x horizontal downsample factor, float
    ScaledY,    // slider value x vertical downsample factor, float
    Checkbox,   // value not 0, byte
    Color,      // red, green, blue / 255, three floats
    Point,      // x, y (16.16 layer pixels) / 65536, two floats
};

// Where read values land: the render settings and the three values that the
// pre-render keeps for itself.
struct ParamValues {
    RenderSettings settings;
    std::int32_t sourceFrame = 0;    // "Source Frame", rounded
    std::uint8_t fourNeighbours = 0; // "Temporal Frames" is "2 Before and 2 After"
    std::uint8_t cpuOnly = 0;        // "Renderer" is "CPU only"
};

struct ParamSpec {
    std::int32_t index;
    std::int32_t id;
    Type type;
    const char* name;
    // Float slider: value and default; popup: 1-based entry; checkbox: 0 or 1.
    double defaultValue;
    double validMin, validMax;
    double sliderMin, sliderMax;
    std::int16_t precision; // decimals shown: 0, 1 or 3
    bool percent;           // shown as a percentage
    bool supervised;        // other parameters' enabled state depends on it
    bool startOpen;         // a group that starts unfolded
    const char* choices;    // popup entries separated by '|'
    float pointX, pointY;   // point default in percent of the layer size
    Read read;
    std::size_t field; // byte offset of the destination in ParamValues
};

constexpr std::int32_t kParamCount = 77; // with the input layer
constexpr std::int32_t kAddedParams = 76;

// Indices the render entry refers to by name.
enum : std::int32_t {
    kInputLayer = 0,
    kViewingMode = 1,
    kSourceFrame = 36,
    kSamplingProcess = 40,
    kFirstSamplePoint = 42,
    kMaskLayer = 66,
    kTemporalFrames = 73,
    kRenderer = 74,
};

#define VN_AT(member) offsetof(::vn::params::ParamValues, member)
#define VN_GROUP(i, id, nm, open) {i, id, Type::GroupStart, nm, 0, 0, 0, 0, 0, 0, false, false, open, nullptr, 0, 0, Read::None, 0}
#define VN_END(i, id) {i, id, Type::GroupEnd, "", 0, 0, 0, 0, 0, 0, false, false, false, nullptr, 0, 0, Read::None, 0}
#define VN_SLIDER(i, id, nm, def, vmin, vmax, smin, smax, prec, pct, rd, fld) \
    {i, id, Type::FloatSlider, nm, def, vmin, vmax, smin, smax, prec, pct, false, false, nullptr, 0, 0, rd, VN_AT(fld)}
#define VN_POPUP(i, id, nm, def, sup, ch, rd, fld) \
    {i, id, Type::Popup, nm, def, 0, 0, 0, 0, 0, false, sup, false, ch, 0, 0, rd, VN_AT(fld)}
#define VN_CHECK(i, id, nm, def, sup, fld) \
    {i, id, Type::Checkbox, nm, def, 0, 0, 0, 0, 0, false, sup, false, nullptr, 0, 0, Read::Checkbox, VN_AT(fld)}
#define VN_COLOR(i, id, nm, fld) \
    {i, id, Type::Color, nm, 0, 0, 0, 0, 0, 0, false, false, false, nullptr, 0, 0, Read::Color, VN_AT(fld)}
#define VN_POINT(i, id, nm, px, py, fld) \
    {i, id, Type::Point, nm, 0, 0, 0, 0, 0, 0, false, false, false, nullptr, px, py, Read::Point, VN_AT(fld)}

inline constexpr ParamSpec kParams[kAddedParams] = {
    VN_POPUP(1, 1, "Viewing Mode", 4, true, "Preview|Noise Samples|Blending Matte|Final Output|Removed Noise",
             Read::PopupIndex, settings.viewMode),
    VN_GROUP(2, 10, "Preview Region", false),
    VN_POINT(3, 11, "Center", 50, 50, settings.previewCenter),
    VN_SLIDER(4, 12, "Width", 200, 1, 10000, 1, 1000, 0, false, Read::ScaledX, settings.previewWidth),
    VN_SLIDER(5, 13, "Height", 200, 1, 10000, 1, 1000, 0, false, Read::ScaledY, settings.previewHeight),
    VN_CHECK(6, 14, "Show Box", 1, false, settings.showBox),
    VN_COLOR(7, 15, "Box Color", settings.boxColor),
    VN_END(8, 16),
    VN_GROUP(9, 20, "Noise Reduction Settings", true),
    VN_SLIDER(10, 21, "Noise Reduction", 1, 0, 5, 0, 2, 3, false, Read::Float, settings.noiseReduction),
    VN_SLIDER(11, 22, "Passes", 1, 1, 6, 1, 4, 0, false, Read::Rounded, settings.passes),
    VN_POPUP(12, 23, "Mode", 1, true, "Multichannel|Single Channel", Read::PopupIs2, settings.singleChannel),
    VN_GROUP(13, 24, "Channel Noise Reduction", false),
    VN_SLIDER(14, 25, "Red Noise Reduction", 1, 0, 5, 0, 2, 3, false, Read::Float, settings.channelNoiseReduction[0]),
    VN_SLIDER(15, 26, "Green Noise Reduction", 1, 0, 5, 0, 2, 3, false, Read::Float,
              settings.channelNoiseReduction[1]),
    VN_SLIDER(16, 27, "Blue Noise Reduction", 1, 0, 5, 0, 2, 3, false, Read::Float,
              settings.channelNoiseReduction[2]),
    VN_END(17, 28),
    VN_END(18, 29),
    VN_GROUP(19, 30, "Fine Tuning", false),
    VN_SLIDER(20, 31, "Chroma Suppression", 0, 0, 5, 0, 2, 3, false, Read::Float, settings.chromaSuppression),
    VN_SLIDER(21, 32, "Texture", 0, 0, 1, 0, 1, 3, false, Read::Float, settings.texture),
    VN_SLIDER(22, 33, "Noise Size Bias", 0, -1, 1, -1, 1, 3, false, Read::Float, settings.noiseSizeBias),
    VN_SLIDER(23, 34, "Clean Solid Areas", 0, 0, 1, 0, 1, 3, false, Read::Float, settings.cleanSolidAreas),
    VN_END(24, 35),
    VN_GROUP(25, 40, "Temporal Filtering", false),
    VN_CHECK(26, 41, "Enabled", 0, true, settings.temporalEnabled),
    VN_SLIDER(27, 42, "Amount", 100, 0, 100, 0, 100, 1, true, Read::Percent, settings.temporalAmount),
    VN_SLIDER(28, 43, "Motion Sensitivity", 0.5, 0, 1, 0, 1, 3, false, Read::Float, settings.motionSensitivity),
    VN_END(29, 44),
    VN_GROUP(30, 50, "Unsharp Mask", false),
    VN_SLIDER(31, 51, "Amount", 0, 0, 500, 0, 200, 1, false, Read::Float, settings.usmAmount),
    VN_SLIDER(32, 52, "Radius", 1, 0.1, 100, 0.1, 10, 1, false, Read::Float, settings.usmRadius),
    VN_SLIDER(33, 53, "Threshold", 0, 0, 255, 0, 255, 0, false, Read::Float, settings.usmThreshold),
    VN_END(34, 54),
    VN_GROUP(35, 60, "Sampling", false),
    VN_SLIDER(36, 61, "Source Frame", 0, -1, 100000, -1, 300, 0, false, Read::Rounded, sourceFrame),
    VN_SLIDER(37, 62, "Number of Samples", 80, 1, 500, 1, 200, 0, false, Read::Rounded, settings.sampleCount),
    VN_SLIDER(38, 63, "Sample Size", 24, 8, 128, 8, 64, 0, false, Read::Float, settings.sampleSize),
    VN_COLOR(39, 64, "Sample Box Color", settings.sampleBoxColor),
    VN_POPUP(40, 65, "Sampling Process", 1, true, "Automatic|Manual", Read::PopupIs2, settings.manualSampling),
    VN_GROUP(41, 66, "Noise Sample Points", false),
    VN_POINT(42, 67, "1", 15, 30, settings.samplePoints[0]),
    VN_POINT(43, 68, "2", 33, 30, settings.samplePoints[1]),
    VN_POINT(44, 69, "3", 50, 30, settings.samplePoints[2]),
    VN_POINT(45, 70, "4", 68, 30, settings.samplePoints[3]),
    VN_POINT(46, 71, "5", 85, 30, settings.samplePoints[4]),
    VN_POINT(47, 72, "6", 15, 70, settings.samplePoints[5]),
    VN_POINT(48, 73, "7", 33, 70, settings.samplePoints[6]),
    VN_POINT(49, 74, "8", 50, 70, settings.samplePoints[7]),
    VN_POINT(50, 75, "9", 68, 70, settings.samplePoints[8]),
    VN_POINT(51, 76, "10", 85, 70, settings.samplePoints[9]),
    VN_END(52, 77),
    VN_END(53, 78),
    VN_GROUP(54, 80, "Blend with Original", false),
    VN_SLIDER(55, 81, "Amount", 0, 0, 100, 0, 100, 1, true, Read::Percent, settings.blendAmount),
    VN_POPUP(56, 82, "Combine Match and Mask Using", 1, false, "Screen|Multiply", Read::PopupIndex,
             settings.combineMode),
    VN_SLIDER(57, 83, "Blur Matte", 0, 0, 1000, 0, 100, 1, false, Read::Float, settings.blurMatte),
    VN_GROUP(58, 84, "Color Matching", false),
    VN_POPUP(59, 85, "Match Color Using", 1, false, "RGB|Hue|Chroma", Read::PopupIndex, settings.matchColorUsing),
    VN_COLOR(60, 86, "Matching Color", settings.matchingColor),
    VN_SLIDER(61, 87, "Matching Tolerance", 0, 0, 100, 0, 100, 1, true, Read::Percent, settings.matchingTolerance),
    VN_SLIDER(62, 88, "Matching Softness", 0, 0, 100, 0, 100, 1, true, Read::Percent, settings.matchingSoftness),
    VN_CHECK(63, 89, "Invert Match", 0, false, settings.invertMatch),
    VN_END(64, 90),
    VN_GROUP(65, 91, "Masking Layer", false),
    {66, 92, Type::Layer, "Mask Layer", 0, 0, 0, 0, 0, 0, false, false, false, nullptr, 0, 0, Read::None, 0},
    VN_POPUP(67, 93, "Masking Mode", 1, false, "Luminance|Inverted Luminance|Alpha|Inverted Alpha",
             Read::PopupIndex, settings.maskingMode),
    VN_POPUP(68, 94, "If Mask Size Differs", 1, false, "Center|Stretch to Fit", Read::PopupIndex,
             settings.maskSizeMode),
    VN_END(69, 95),
    VN_END(70, 96),
    VN_GROUP(71, 100, "Velnor", false),
    VN_POPUP(72, 101, "Quality", 2, false, "Fast|Balanced|Best", Read::PopupIndex, settings.quality),
    VN_POPUP(73, 102, "Temporal Frames", 1, false, "Previous and Next|2 Before and 2 After", Read::PopupIs2,
             fourNeighbours),
    VN_POPUP(74, 103, "Renderer", 1, false, "GPU when available|CPU only", Read::PopupIs2, cpuOnly),
    VN_END(75, 104),
    // Appended after the original list, so that every earlier index and id
    // stays where stored projects expect it.
    VN_POPUP(76, 105, "Noise Estimate", 1, false, "Standard|Robust", Read::PopupIndex, settings.noiseEstimate),
};

#undef VN_GROUP
#undef VN_END
#undef VN_SLIDER
#undef VN_POPUP
#undef VN_CHECK
#undef VN_COLOR
#undef VN_POINT
#undef VN_AT

// The row of a parameter index (1 to kAddedParams), or null.
constexpr const ParamSpec* param_at(std::int32_t index)
{
    return index >= 1 && index <= kAddedParams ? &kParams[index - 1] : nullptr;
}

// Number of popup entries: one more than the separators.
constexpr std::int32_t choice_count(const char* choices)
{
    std::int32_t n = 1;
    for (const char* c = choices; *c; ++c)
        if (*c == '|') ++n;
    return n;
}

// Enabling rules: a dependent parameter is enabled when its supervisor's
// value (popup entry, or checkbox 0/1) equals, or differs from, a value.
// Rules are applied in this order.
enum class When : std::uint8_t { Equals, Differs };

struct EnableRule {
    std::int32_t dependent;
    std::int32_t supervisor;
    When when;
    std::int32_t value;
};

inline constexpr EnableRule kEnableRules[] = {
    // The preview region applies only in the Preview view.
    {3, 1, When::Equals, 1}, {4, 1, When::Equals, 1}, {5, 1, When::Equals, 1}, {6, 1, When::Equals, 1},
    {7, 1, When::Equals, 1},
    // Chroma suppression needs the opponent channels.
    {20, 12, When::Differs, 2},
    // Temporal settings while temporal filtering is on.
    {27, 26, When::Differs, 0}, {28, 26, When::Differs, 0}, {73, 26, When::Differs, 0},
    // Sample points are used in manual sampling only.
    {42, 40, When::Equals, 2}, {43, 40, When::Equals, 2}, {44, 40, When::Equals, 2}, {45, 40, When::Equals, 2},
    {46, 40, When::Equals, 2}, {47, 40, When::Equals, 2}, {48, 40, When::Equals, 2}, {49, 40, When::Equals, 2},
    {50, 40, When::Equals, 2}, {51, 40, When::Equals, 2},
    // The sample box colour shows only in the Noise Samples view.
    {39, 1, When::Equals, 2},
};

constexpr bool rule_enables(const EnableRule& rule, std::int32_t supervisorValue)
{
    return rule.when == When::Equals ? supervisorValue == rule.value : supervisorValue != rule.value;
}

// Static checks of the table's shape: rows in index order, popups with
// their defaults among the choices, group starts and ends balanced.
constexpr bool table_is_consistent()
{
    std::int32_t depth = 0;
    for (std::int32_t i = 0; i < kAddedParams; ++i) {
        const ParamSpec& p = kParams[i];
        if (p.index != i + 1) return false;
        if (p.type == Type::Popup &&
            (p.choices == nullptr || p.defaultValue < 1 || p.defaultValue > choice_count(p.choices)))
            return false;
        if (p.type == Type::GroupStart) ++depth;
        if (p.type == Type::GroupEnd && --depth < 0) return false;
    }
    return depth == 0;
}
static_assert(table_is_consistent(), "parameter table out of order or unbalanced");

} // namespace vn::params
