// The PiPL property list: the effect's registration data in binary form.
//
// The build composes it at compile time and places it, alone, in the ELF
// section ".pipl" of the plug-in, so that a host can read and check it from
// the file before (or without) loading the library. Nothing else refers to
// the section; it adds no exported symbol.
//
// Layout, every word 32-bit little-endian:
//   resource header: type 'PiPL', id 16000, language 1033;
//   list header: version 1, property count 13;
//   each property: vendor '8BIM', key, id 0, data length in bytes (without
//   padding), then the data padded with zero bytes to a multiple of 4.
// Strings are length-prefixed (one length byte, then the characters), except
// the code entry point, which is zero-terminated. A version pair is one word
// with the major number in the high half and the minor in the low half.
// Four-character codes are words made by PF_FourCC.
#pragma once

#include <cstdint>

#include "host/host_sdk.h"

namespace vn::pipl {

constexpr const char* kSectionName = ".pipl";

constexpr std::uint32_t kResourceType = PF_FourCC("PiPL");
constexpr std::uint32_t kResourceId = 16000;
constexpr std::uint32_t kResourceLanguage = 1033;
constexpr std::uint32_t kListVersion = 1;
constexpr std::uint32_t kPropertyCount = 13;
constexpr std::uint32_t kVendor = PF_FourCC("8BIM");

// Property keys, in the order the list carries them.
constexpr std::uint32_t kKind = PF_FourCC("kind");
constexpr std::uint32_t kName = PF_FourCC("name");
constexpr std::uint32_t kCategory = PF_FourCC("catg");
constexpr std::uint32_t kCodeWin64X86 = PF_FourCC("8664");
constexpr std::uint32_t kPiPLVersion = PF_FourCC("ePVR");
constexpr std::uint32_t kSpecVersion = PF_FourCC("eSVR");
constexpr std::uint32_t kEffectVersion = PF_FourCC("eVER");
constexpr std::uint32_t kInfoFlags = PF_FourCC("eINF");
constexpr std::uint32_t kGlobalOutFlags = PF_FourCC("eGLO");
constexpr std::uint32_t kGlobalOutFlags2 = PF_FourCC("eGL2");
constexpr std::uint32_t kMatchName = PF_FourCC("eMNA");
constexpr std::uint32_t kReservedInfo = PF_FourCC("aeFL");
constexpr std::uint32_t kSupportUrl = PF_FourCC("eURL");

} // namespace vn::pipl
