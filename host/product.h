// The effect's identity, shared by registration, the PiPL property list, the
// About text and the log prefix.
#pragma once

#include <cstdint>

#include "host/host_sdk.h"

namespace vn::product {

constexpr const char* kName = "Velnor";
constexpr const char* kMatchName = "MKVN Velnor";
constexpr const char* kCategory = "Marrowick";
constexpr const char* kEntryPoint = "EffectMain";
constexpr const char* kVersionText = "1.1.0";
constexpr const char* kSupportUrl = "https://www.marrowick.com/velnor";
constexpr const char* kDescription = "Removes sensor noise and film grain from footage.";

constexpr std::uint32_t kVersionWord = PF_VERSION(1, 1, 0, PF_Stage_RELEASE, 1);
static_assert(kVersionWord == 0x00088601, "version word of 1.1.0, release build 1");

// The host interface version the effect is written against, and the registration's
// reserved info word.
constexpr std::int32_t kSpecVersionMajor = 13;
constexpr std::int32_t kSpecVersionMinor = 28;
constexpr std::int32_t kReservedInfo = 8;

constexpr std::int32_t kOutFlags =
    PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
constexpr std::int32_t kOutFlags2 = PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
                                    PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
                                    PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT |
                                    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 |
                                    PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
static_assert(kOutFlags == 0x06000002, "global out flags");
static_assert(kOutFlags2 == 0x0A021408, "global out flags 2");

} // namespace vn::product
