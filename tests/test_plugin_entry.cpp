// The plug-in as a host first meets it: its exported symbols, registration,
// the PiPL list in the file, the command switch, the parameter list and the
// rules that grey parameters out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "elf_file.h"
#include "host/pipl.h"
#include "plugin_host.h"

using testhost::Host;
using testhost::Plugin;

namespace {

// Packs four characters with the first in the top byte, so "eFKT" becomes 0x65464B54. It reads
// s[0] to s[3] without looking at the length, so the string needs at least four characters.
std::uint32_t fourcc(const char* s)
{
    // The cast to unsigned char comes first because plain char may be signed: a byte above 0x7F
    // would otherwise widen to a negative value and fill the higher bits.
    return ((std::uint32_t)(unsigned char)s[0] << 24) | ((std::uint32_t)(unsigned char)s[1] << 16) |
           ((std::uint32_t)(unsigned char)s[2] << 8) | (std::uint32_t)(unsigned char)s[3];
}

} // namespace

TEST(PluginLibrary, ExportsExactlyTheTwoEntryPoints)
{
    ElfFile elf(VN_PLUGIN_PATH);
    ASSERT_TRUE(elf.valid());
    std::vector<std::string> names = elf.exported_symbols();
    // Sorted because the order of the symbol table carries no meaning. Comparing whole vectors
    // then makes an extra, missing or repeated name fail alike.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"EffectMain", "PluginDataEntryFunction2"}));

    // The engine inside is out of the host's reach.
    Plugin& p = Plugin::get();
    EXPECT_NE(p.effectMain, nullptr);
    EXPECT_NE(p.dataEntry, nullptr);
    // These are mangled C++ names, which encode the parameter types. When the signature of either
    // function changes, the string has to change with it, or the lookup returns null merely
    // because no such name exists.
    EXPECT_EQ(dlsym(p.library, "_Z11renderFrameP9VNBackendRK14RenderSettingsRK10HostFramesP12RenderResult"), nullptr);
    EXPECT_EQ(dlsym(p.library, "_Z16make_cpu_backendPFvPviPFvS_iES_ES_i"), nullptr);
}

namespace {

// What the plug-in passed to the callback. The strings are copies, so they can be compared after
// the call whatever the lifetime of the plug-in's own text.
struct Registration {
    int calls = 0;
    void* data = nullptr;
    std::string name, matchName, category, entry, url;
    std::uint32_t kind = 0;
    std::int32_t major = 0, minor = 0, reserved = 0;
};

// The callback has no state of its own: the data pointer must be the Registration handed to
// dataEntry. The text arguments must not be null, since each is assigned to a std::string.
PF_Err record_registration(void* data, const char* name, const char* matchName, const char* category,
                           const char* entry, std::uint32_t kind, std::int32_t major, std::int32_t minor,
                           std::int32_t reserved, const char* url)
{
    Registration* r = static_cast<Registration*>(data);
    ++r->calls;
    r->data = data;
    r->name = name;
    r->matchName = matchName;
    r->category = category;
    r->entry = entry;
    r->kind = kind;
    r->major = major;
    r->minor = minor;
    r->reserved = reserved;
    r->url = url;
    return 77; // handed back unchanged
}

} // namespace

TEST(PluginLibrary, RegistersTheEffectThroughTheCallback)
{
    Registration r;
    // The callback returns 77, a value that neither a plain success nor a default result would
    // give, so getting it here shows that dataEntry passes on the callback's own result.
    EXPECT_EQ(Plugin::get().dataEntry(&r, record_registration, nullptr, "test host", "1.0"), 77);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.data, &r);
    EXPECT_EQ(r.name, "Velnor");
    EXPECT_EQ(r.matchName, "MKVN Velnor");
    EXPECT_EQ(r.category, "Marrowick");
    EXPECT_EQ(r.entry, "EffectMain");
    EXPECT_EQ(r.kind, fourcc("eFKT"));
    EXPECT_EQ(r.major, 13);
    EXPECT_EQ(r.minor, 28);
    EXPECT_EQ(r.reserved, 8);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The rest of the address is left open.
    EXPECT_EQ(r.url.rfind("https://", 0), 0u);
}

namespace {

// Reads the property list the way a host would, word by word.
struct PiplReader {
    // A reference, not a copy: the vector must outlive the reader.
    const std::vector<unsigned char>& b;
    std::size_t at = 0;
    // Once false it stays false, so a caller can read the whole list and look at this once at the
    // end.
    bool ok = true;

    // Joins four bytes, lowest first, and moves on by four. The key "PiPL" is 0x5069504C as a
    // number and so lies in the file as 4C 50 69 50. With fewer than four bytes left it returns 0
    // and does not move.
    std::uint32_t word()
    {
        if (at + 4 > b.size()) {
            ok = false;
            return 0;
        }
        // Bytes are promoted to int before the shift. The top one is widened to unsigned first,
        // because a byte of 0x80 or more shifted by 24 does not fit a signed int.
        const std::uint32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((std::uint32_t)b[at + 3] << 24);
        at += 4;
        return v;
    }
    // Takes a payload of the given length and steps over its padding, which is checked but not
    // returned.
    std::vector<unsigned char> data(std::uint32_t length)
    {
        // Rounds up to a multiple of four: 7 becomes 8, 8 stays 8 and 0 stays 0.
        const std::size_t padded = (length + 3u) & ~3u;
        if (at + padded > b.size()) {
            ok = false;
            return {};
        }
        std::vector<unsigned char> d(b.begin() + (long)at, b.begin() + (long)(at + length));
        for (std::size_t i = at + length; i < at + padded; ++i)
            if (b[i] != 0) ok = false; // padding is zero
        // Moves past the padding even if it was not zero, so that the next property is still read
        // from its proper place and only the flag records the problem.
        at += padded;
        return d;
    }
};

// The inverse of PiplReader::word: 0x000D001C gives the bytes 1C 00 0D 00.
std::vector<unsigned char> word_bytes(std::uint32_t v)
{
    return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
}
// A string with its length in front and no terminator: "Velnor" gives 7 bytes, a 6 and then the
// letters. One byte holds the length, so the text may have at most 255 characters.
std::vector<unsigned char> counted(const std::string& s)
{
    // Every byte is first filled with the length; the copy below then overwrites all but the
    // first.
    std::vector<unsigned char> d(s.size() + 1, (unsigned char)s.size());
    std::copy(s.begin(), s.end(), d.begin() + 1);
    return d;
}

} // namespace

TEST(PluginLibrary, CarriesThePiplListInItsSection)
{
    ElfFile elf(VN_PLUGIN_PATH);
    const std::vector<unsigned char> bytes = elf.section(".pipl");
    ASSERT_FALSE(bytes.empty());
    PiplReader r{bytes};
    EXPECT_EQ(r.word(), fourcc("PiPL"));
    EXPECT_EQ(r.word(), 16000u);
    EXPECT_EQ(r.word(), 1033u);
    EXPECT_EQ(r.word(), 1u);  // list version
    // Fatal on a mismatch, because the loop below reads exactly 13 properties and would run past
    // the list or stop short of its end.
    ASSERT_EQ(r.word(), 13u); // properties

    const std::string entry = "EffectMain";
    std::vector<unsigned char> zeroTerminated(entry.begin(), entry.end());
    // The entry point's name is stored with a closing zero instead of a length in front: 10
    // letters and the zero make 11 bytes, padded to 12 in the file.
    zeroTerminated.push_back(0);
    struct Expected {
        const char* key;
        std::vector<unsigned char> data;
    };
    // The order is checked too, as the list is read once from front to back. The values of eVER,
    // eGLO and eGL2 are the ones the global setup test expects at run time, and kind, names and
    // eSVR agree with the registration test, so a change to one belongs in both places. The empty
    // eURL entry is never compared; the loop checks that property by its form.
    const Expected expected[13] = {
        {"kind", word_bytes(fourcc("eFKT"))},
        {"name", counted("Velnor")},
        {"catg", counted("Marrowick")},
        {"8664", zeroTerminated},
        {"ePVR", word_bytes(0x00020000)}, // 2, 0
        {"eSVR", word_bytes(0x000D001C)}, // 13, 28
        {"eVER", word_bytes(0x00088601)},
        {"eINF", word_bytes(0)},
        {"eGLO", word_bytes(0x06000002)},
        {"eGL2", word_bytes(0x0A021408)},
        {"eMNA", counted("MKVN Velnor")},
        {"aeFL", word_bytes(0)},
        {"eURL", {}},
    };
    for (const Expected& e : expected) {
        // Each property is five reads in a fixed order: signature, key, id, length, payload. Every
        // read moves the position, so none can be left out or swapped.
        EXPECT_EQ(r.word(), fourcc("8BIM")) << e.key;
        EXPECT_EQ(r.word(), fourcc(e.key));
        EXPECT_EQ(r.word(), 0u) << e.key; // id
        const std::uint32_t length = r.word();
        const std::vector<unsigned char> data = r.data(length);
        if (std::string(e.key) == "eURL") {
            ASSERT_FALSE(data.empty());
            EXPECT_EQ(data[0] + 1u, data.size()); // a length-prefixed web address
            EXPECT_EQ(std::string(data.begin() + 1, data.end()).rfind("https://", 0), 0u);
        } else {
            EXPECT_EQ(data, e.data) << e.key;
        }
    }
    // Covers all the reads above at once: a list that ended too early or padding that was not
    // zero.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.at, bytes.size()) << "nothing follows the last property";
}

// --- The command switch ---------------------------------------------------------

TEST(PluginCommands, GlobalSetupDeclaresVersionAndFlags)
{
    Host host;
    PF_OutData out = {};
    // Bit 0 is clear in both expected values, so flags merged with |= would come out as 0x06000003
    // and 0x0A021409 and fail below.
    out.out_flags = out.out_flags2 = 0x1; // assigned, not added to
    ASSERT_EQ(host.command(PF_Cmd_GLOBAL_SETUP, &host, &out, nullptr), PF_Err_NONE);
    EXPECT_EQ(out.my_version, 0x00088601u);
    EXPECT_EQ(out.out_flags, 0x06000002);
    EXPECT_EQ(out.out_flags2, 0x0A021408);
}

TEST(PluginCommands, AboutTextNamesTheEffectOnCarriageReturnLines)
{
    Host host;
    PF_OutData out = {};
    ASSERT_EQ(host.command(PF_Cmd_ABOUT, &host, &out, nullptr), PF_Err_NONE);
    const std::string text = out.return_msg;
    EXPECT_EQ(text.rfind("Velnor 1.1.0\r", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // One carriage return ends the version line, so at least one more line break must follow it.
    EXPECT_GE(std::count(text.begin(), text.end(), '\r'), 2);
}

TEST(PluginCommands, OtherCommandsChangeNothing)
{
    Host host;
    for (PF_Cmd cmd : std::vector<PF_Cmd>{PF_Cmd_GLOBAL_SETDOWN, PF_Cmd_RENDER, 2, 5, 34, 99, -1}) {
        PF_OutData out;
        // A pattern other than zero, so that a command which merely clears a field is noticed as
        // well.
        std::memset(&out, 0x5A, sizeof out);
        PF_OutData before = out;
        EXPECT_EQ(host.command(cmd, &host, &out, nullptr), PF_Err_NONE) << cmd;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << cmd;
    }
    // One host serves all the commands in the loop, so this single count speaks for every one of
    // them.
    EXPECT_EQ(host.acquired.load(), 0);
}

TEST(PluginCommands, UserChangedParamOnlyAsksForARefresh)
{
    Host host;
    PF_OutData out = {};
    out.out_flags = PF_OutFlag_DEEP_COLOR_AWARE;
    ASSERT_EQ(host.command(PF_Cmd_USER_CHANGED_PARAM, &host, &out, nullptr), PF_Err_NONE);
    // The flag that was already set must survive: here the refresh request is added, whereas
    // global setup assigns its flags.
    EXPECT_EQ(out.out_flags, PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_REFRESH_UI);
    EXPECT_TRUE(host.uiUpdates.empty());
}

// --- Parameters -----------------------------------------------------------------

// The stored ids of the original 75 parameters keep their indices; "Noise
// Estimate" comes after them with an id of its own.
TEST(PluginParams, SetupAddsTheParametersWithTheirStoredIds)
{
    Host host;
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    // One more than the 76 added, because parameter 0 is the effect's input layer, which the host
    // supplies itself.
    EXPECT_EQ(host.numParams, 77);
    ASSERT_EQ(host.added.size(), 76u);
    // Entry i belongs to parameter i + 1, so ids[26] = 42 is the id of parameter 27. Saved
    // projects find their values by id, so existing entries must not be renumbered.
    const std::int32_t ids[76] = {1,  10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23, 24, 25,  26,  27,  28,  29,  30,
                                  31, 32, 33, 34, 35, 40, 41, 42, 43, 44, 50, 51, 52, 53,  54,  60,  61,  62,  63,
                                  64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77,  78,  80,  81,  82,  83,
                                  84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 100, 101, 102, 103, 104, 105};
    std::set<int> supervised;
    int depth = 0;
    for (int i = 0; i < 76; ++i) {
        const PF_ParamDef& d = host.added[i];
        EXPECT_EQ(host.addIndices[i], -1) << "appended";
        EXPECT_EQ(d.uu.id, ids[i]) << "index " << i + 1;
        EXPECT_EQ(d.ui_flags, 0);
        EXPECT_LT(std::strlen(d.name), 32u);
        if (d.flags & PF_ParamFlag_SUPERVISE) supervised.insert(i + 1);
        if (d.param_type == PF_Param_FLOAT_SLIDER) {
            // An exact comparison, so no slider may carry the supervise flag either.
            EXPECT_EQ(d.flags, PF_ParamFlag_COLLAPSE_TWIRLY) << d.name;
            EXPECT_FLOAT_EQ(d.u.fs.curve_tolerance, 0.05f);
            EXPECT_EQ(d.u.fs.value, d.u.fs.default_value);
            EXPECT_EQ(d.u.fs.phase, 0.0);
            EXPECT_EQ(d.u.fs.use_exponent, 0);
            EXPECT_STREQ(d.u.fs.value_desc, "");
        }
        if (d.param_type == PF_Param_GROUP_START) {
            ++depth;
            const bool open = std::string(d.name) == "Noise Reduction Settings";
            EXPECT_EQ(d.flags, open ? 0 : PF_ParamFlag_START_COLLAPSED) << d.name;
        }
        if (d.param_type == PF_Param_GROUP_END) {
            // Compares before it decrements, so a group end without an open group fails here. A
            // group that is never closed leaves depth above 0 and fails after the loop.
            EXPECT_GT(depth--, 0) << "index " << i + 1;
            EXPECT_EQ(d.flags, 0);
        }
        if (d.param_type == PF_Param_COLOR) {
            const PF_Pixel& c = d.u.color.default_value;
            EXPECT_TRUE(c.alpha == 255 && c.red == 255 && c.green == 255 && c.blue == 255) << d.name;
        }
        if (d.param_type == PF_Param_CHECKBOX) {
            EXPECT_STREQ(d.u.checkbox.label, "");
        }
    }
    EXPECT_EQ(depth, 0);
    // The same four parameters that the enabling rules test changes: the ones whose value decides
    // what is greyed out.
    EXPECT_EQ(supervised, (std::set<int>{1, 12, 26, 40}));
}

TEST(PluginParams, SampleRowsCarryTheirTypesRangesAndDefaults)
{
    Host host;
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    // The index counts from 1, as the host does, while host.added starts at 0. The range ends are
    // float because 0.1f and the double 0.1 are unequal and EXPECT_EQ allows no tolerance.
    struct Slider {
        int index;
        const char* name;
        double def;
        float vmin, vmax, smin, smax;
        int precision;
        bool percent;
    };
    const Slider sliders[] = {
        {4, "Width", 200, 1, 10000, 1, 1000, 0, false},
        {10, "Noise Reduction", 1, 0, 5, 0, 2, 3, false},
        {11, "Passes", 1, 1, 6, 1, 4, 0, false},
        {22, "Noise Size Bias", 0, -1, 1, -1, 1, 3, false},
        {27, "Amount", 100, 0, 100, 0, 100, 1, true},
        {28, "Motion Sensitivity", 0.5, 0, 1, 0, 1, 3, false},
        {32, "Radius", 1, 0.1f, 100, 0.1f, 10, 1, false},
        {33, "Threshold", 0, 0, 255, 0, 255, 0, false},
        {36, "Source Frame", 0, -1, 100000, -1, 300, 0, false},
        {37, "Number of Samples", 80, 1, 500, 1, 200, 0, false},
        {57, "Blur Matte", 0, 0, 1000, 0, 100, 1, false},
        {62, "Matching Softness", 0, 0, 100, 0, 100, 1, true},
    };
    for (const Slider& s : sliders) {
        const PF_ParamDef& d = host.added[s.index - 1];
        ASSERT_EQ(d.param_type, PF_Param_FLOAT_SLIDER) << s.name;
        EXPECT_STREQ(d.name, s.name);
        EXPECT_EQ(d.u.fs.default_value, s.def) << s.name;
        EXPECT_EQ(d.u.fs.valid_min, s.vmin) << s.name;
        EXPECT_EQ(d.u.fs.valid_max, s.vmax) << s.name;
        EXPECT_EQ(d.u.fs.slider_min, s.smin) << s.name;
        EXPECT_EQ(d.u.fs.slider_max, s.smax) << s.name;
        EXPECT_EQ(d.u.fs.precision, s.precision) << s.name;
        EXPECT_EQ(d.u.fs.display_flags, s.percent ? PF_ValueDisplayFlag_PERCENT : 0) << s.name;
    }

    struct Popup {
        int index;
        const char* name;
        int def, count;
        const char* choices;
    };
    // Popup values count from 1: the default 4 of "Viewing Mode" is its fourth choice, "Final
    // Output". The count must match the parts between the bars, here five names and four bars.
    const Popup popups[] = {
        {1, "Viewing Mode", 4, 5, "Preview|Noise Samples|Blending Matte|Final Output|Removed Noise"},
        {12, "Mode", 1, 2, "Multichannel|Single Channel"},
        {67, "Masking Mode", 1, 4, "Luminance|Inverted Luminance|Alpha|Inverted Alpha"},
        {72, "Quality", 2, 3, "Fast|Balanced|Best"},
        {73, "Temporal Frames", 1, 2, "Previous and Next|2 Before and 2 After"},
        {74, "Renderer", 1, 2, "GPU when available|CPU only"},
        {76, "Noise Estimate", 1, 2, "Standard|Robust"},
    };
    for (const Popup& p : popups) {
        const PF_ParamDef& d = host.added[p.index - 1];
        ASSERT_EQ(d.param_type, PF_Param_POPUP) << p.name;
        EXPECT_STREQ(d.name, p.name);
        EXPECT_EQ(d.u.popup.default_value, p.def) << p.name;
        EXPECT_EQ(d.u.popup.value, p.def) << p.name;
        EXPECT_EQ(d.u.popup.num_choices, p.count) << p.name;
        EXPECT_STREQ(d.u.popup.choices, p.choices);
    }

    // Points: default percentages of the layer, bounds not restricted.
    struct Point {
        int index;
        const char* name;
        int x, y;
    };
    const Point points[] = {{3, "Center", 50, 50}, {42, "1", 15, 30}, {45, "4", 68, 30},
                            {47, "6", 15, 70}, {49, "8", 50, 70}, {51, "10", 85, 70}};
    for (const Point& p : points) {
        const PF_ParamDef& d = host.added[p.index - 1];
        ASSERT_EQ(d.param_type, PF_Param_POINT) << p.name;
        EXPECT_STREQ(d.name, p.name);
        // Percentages in 16.16 fixed point: 50 is stored as 50 * 65536 = 3276800.
        EXPECT_EQ(d.u.point.x_default, p.x << 16) << p.name;
        EXPECT_EQ(d.u.point.y_default, p.y << 16) << p.name;
        EXPECT_EQ(d.u.point.restrict_bounds, 0);
    }

    // Positions in host.added are one below the parameter index: 5 is parameter 6, 25 is 26, 65 is
    // 66 and 70 is 71.
    EXPECT_EQ(host.added[5].param_type, PF_Param_CHECKBOX);
    EXPECT_EQ(host.added[5].u.checkbox.default_value, 1); // "Show Box" on
    EXPECT_EQ(host.added[25].u.checkbox.default_value, 0); // temporal "Enabled" off
    EXPECT_EQ(host.added[65].param_type, PF_Param_LAYER);
    EXPECT_STREQ(host.added[65].name, "Mask Layer");
    EXPECT_EQ(host.added[65].u.layer.default_value, PF_LayerDefault_NONE);
    EXPECT_EQ(host.added[70].param_type, PF_Param_GROUP_START);
    EXPECT_STREQ(host.added[70].name, "Velnor");
}

TEST(PluginParams, AHostErrorEndsTheSetupUnchanged)
{
    Host host;
    host.failAddParamAt = 4;
    PF_OutData out = {};
    EXPECT_EQ(host.command(PF_Cmd_PARAMS_SETUP, &host, &out, nullptr), PF_Err_OUT_OF_MEMORY);
    // Four parameters went in before the call that failed, and none was tried successfully after
    // it. The parameter count below stays at 0, so a partial list is not announced.
    EXPECT_EQ(host.added.size(), 4u);
    EXPECT_EQ(out.num_params, 0);
}

TEST(PluginParams, ExceptionsFromTheHostStopAtTheEntryPoint)
{
    Host host;
    host.throwInAddParam = true;
    PF_OutData out = {};
    // An exception must not cross into the host through the entry point, so it arrives as an error
    // code.
    EXPECT_EQ(host.command(PF_Cmd_PARAMS_SETUP, &host, &out, nullptr), PF_Err_INTERNAL_STRUCT_DAMAGED);
}

namespace {

// Reduces each recorded update to its index and whether it greys the parameter out. Other UI flags
// are masked off, while order and repeats are kept.
std::vector<std::pair<int, bool>> updates_of(const Host& host)
{
    std::vector<std::pair<int, bool>> v;
    for (const testhost::UiUpdate& u : host.uiUpdates) v.push_back({u.index, (u.def.ui_flags & PF_PUI_DISABLED) != 0});
    return v;
}

// Both ends are included: range(3, 7, true) gives five pairs, and equal ends give one.
std::vector<std::pair<int, bool>> range(int first, int last, bool disabled)
{
    std::vector<std::pair<int, bool>> v;
    for (int i = first; i <= last; ++i) v.push_back({i, disabled});
    return v;
}

std::vector<std::pair<int, bool>> join(std::initializer_list<std::vector<std::pair<int, bool>>> parts)
{
    std::vector<std::pair<int, bool>> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

} // namespace

TEST(PluginParams, EnablingRulesCallTheHostOnlyOnAChange)
{
    Host host;
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    host.params[27].ui_flags = 0x1; // a flag the plug-in does not own stays as it is

    // Everything starts enabled; the defaults grey out the preview region,
    // the temporal settings, the sample points and the sample box colour.
    ASSERT_EQ(host.update_ui(), PF_Err_NONE);
    // The order matters, since whole vectors are compared: 39 is expected last, after 42 to 51.
    EXPECT_EQ(updates_of(host), join({range(3, 7, true), range(27, 28, true), range(73, 73, true),
                                      range(42, 51, true), range(39, 39, true)}));
    EXPECT_EQ(host.params[27].ui_flags, 0x1 | PF_PUI_DISABLED);
    // Entries 0 to 4 are parameters 3 to 7, so entry 5 is parameter 27. The id and name show that
    // the host receives the full definition, not just the changed flag.
    EXPECT_EQ(host.uiUpdates[5].def.uu.id, 42); // the copy of parameter 27
    EXPECT_STREQ(host.uiUpdates[5].def.name, "Amount");

    host.uiUpdates.clear();
    ASSERT_EQ(host.update_ui(), PF_Err_NONE);
    EXPECT_TRUE(host.uiUpdates.empty()) << "nothing changed";

    struct Case {
        const char* what;
        int index, value;
        std::vector<std::pair<int, bool>> expected;
    };
    // The cases build on each other and cannot be reordered: "Preview view" greys out 39 only
    // because the case before it enabled 39, and the last case leaves 39 out because it is already
    // grey.
    const Case cases[] = {
        {"Noise Samples view", 1, 2, range(39, 39, false)},
        {"Preview view", 1, 1, join({range(3, 7, false), range(39, 39, true)})},
        {"Single Channel", 12, 2, range(20, 20, true)},
        {"Multichannel", 12, 1, range(20, 20, false)},
        {"temporal on", 26, 1, join({range(27, 28, false), range(73, 73, false)})},
        {"manual sampling", 40, 2, range(42, 51, false)},
        {"Final Output view", 1, 4, range(3, 7, true)},
    };
    for (const Case& c : cases) {
        host.uiUpdates.clear();
        if (c.index == 26)
            host.set_checkbox(c.index, c.value);
        else
            host.set_popup(c.index, c.value);
        ASSERT_EQ(host.update_ui(), PF_Err_NONE);
        EXPECT_EQ(updates_of(host), c.expected) << c.what;
    }
    // Parameter 27 was greyed out and then enabled again by "temporal on"; only the disabled bit
    // may have changed on the way.
    EXPECT_EQ(host.params[27].ui_flags, 0x1);
    EXPECT_TRUE(host.suites_balanced());
}

TEST(PluginParams, EnablingRulesNeedTheParamUtilsSuite)
{
    Host host;
    ASSERT_EQ(host.setup(), PF_Err_NONE);
    // Withdrawn only after setup, so the parameters exist. Without the suite the update reports
    // success and leaves every parameter as it was.
    host.offerParamUtils = false;
    EXPECT_EQ(host.update_ui(), PF_Err_NONE);
    EXPECT_TRUE(host.uiUpdates.empty());
}
