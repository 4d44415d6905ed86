// The effect plug-in as the host sees it: a shared library found beside the
// program (or named on the command line), its registration data read from
// the file's ".pipl" section and checked, its entry point looked up under
// the name that data gives, and the registration callback's answer.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_sdk.h"

namespace velnor {

// The PiPL property list, decoded.
struct Pipl {
    std::uint32_t kind = 0;
    std::string name, category, entryPoint, matchName, supportUrl;
    std::uint32_t piplVersion = 0; // major << 16 | minor
    std::uint32_t specVersion = 0; // major << 16 | minor
    std::uint32_t effectVersion = 0;
    std::uint32_t infoFlags = 0;
    std::uint32_t outFlags = 0;
    std::uint32_t outFlags2 = 0;
    std::uint32_t reservedInfo = 0;
    int properties = 0;
};

// What PluginDataEntryFunction2 reported through the callback.
struct Registration {
    std::string name, matchName, category, entryPoint, supportUrl;
    std::uint32_t kind = 0;
    std::int32_t specMajor = 0, specMinor = 0, reservedInfo = 0;
    int calls = 0;
};

class PluginLibrary {
public:
    // Loads and registers the plug-in; throws AppError naming what is wrong.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }
    const Pipl& pipl() const { return pipl_; }
    const Registration& registration() const { return reg_; }
    PF_EffectMainPtr entry() const { return entry_; }

private:
    std::string path_;
    void* library_ = nullptr;
    Pipl pipl_;
    Registration reg_;
    PF_EffectMainPtr entry_ = nullptr;
};

// libvelnor.so in the directory of the running program.
std::string default_plugin_path();

// "1.1.0 release build 1" from a version word.
std::string version_text(std::uint32_t word);

} // namespace velnor
