// The PiPL property list, composed at compile time from the product identity
// and placed in the ".pipl" section (layout in host/pipl.h).
#include "host/pipl.h"

#include <array>
#include <cstddef>
#include <utility>

#include "host/product.h"

namespace {

using namespace vn::pipl;

constexpr std::size_t text_length(const char* s)
{
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

struct ListBuilder {
    unsigned char bytes[512] = {};
    std::size_t size = 0;

    constexpr void word(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) bytes[size++] = (unsigned char)(v >> (8 * i));
    }
    constexpr void pad()
    {
        while (size % 4) bytes[size++] = 0;
    }
    constexpr void header(std::uint32_t key, std::uint32_t length)
    {
        word(kVendor);
        word(key);
        word(0);
        word(length);
    }
    constexpr void word_property(std::uint32_t key, std::uint32_t v)
    {
        header(key, 4);
        word(v);
    }
    constexpr void pair_property(std::uint32_t key, std::uint32_t major, std::uint32_t minor)
    {
        word_property(key, (major << 16) | (minor & 0xFFFFu));
    }
    // Length-prefixed: a string of more than 255 bytes cannot be carried, and
    // the constant evaluation stops on the throw below.
    constexpr void counted_string_property(std::uint32_t key, const char* s)
    {
        const std::size_t n = text_length(s);
        if (n > 255) throw "string too long for a length byte";
        header(key, (std::uint32_t)(n + 1));
        bytes[size++] = (unsigned char)n;
        for (std::size_t i = 0; i < n; ++i) bytes[size++] = (unsigned char)s[i];
        pad();
    }
    constexpr void zero_terminated_property(std::uint32_t key, const char* s)
    {
        const std::size_t n = text_length(s);
        header(key, (std::uint32_t)(n + 1));
        for (std::size_t i = 0; i < n; ++i) bytes[size++] = (unsigned char)s[i];
        bytes[size++] = 0;
        pad();
    }
};

constexpr ListBuilder build_list()
{
    namespace p = vn::product;
    ListBuilder b;
    b.word(kResourceType);
    b.word(kResourceId);
    b.word(kResourceLanguage);
    b.word(kListVersion);
    b.word(kPropertyCount);
    b.word_property(kKind, PF_Kind_AEEffect);
    b.counted_string_property(kName, p::kName);
    b.counted_string_property(kCategory, p::kCategory);
    b.zero_terminated_property(kCodeWin64X86, p::kEntryPoint);
    b.pair_property(kPiPLVersion, 2, 0);
    b.pair_property(kSpecVersion, (std::uint32_t)p::kSpecVersionMajor, (std::uint32_t)p::kSpecVersionMinor);
    b.word_property(kEffectVersion, p::kVersionWord);
    b.word_property(kInfoFlags, 0);
    b.word_property(kGlobalOutFlags, (std::uint32_t)p::kOutFlags);
    b.word_property(kGlobalOutFlags2, (std::uint32_t)p::kOutFlags2);
    b.counted_string_property(kMatchName, p::kMatchName);
    b.word_property(kReservedInfo, 0);
    b.counted_string_property(kSupportUrl, p::kSupportUrl);
    return b;
}

constexpr ListBuilder kList = build_list();

template <std::size_t... I>
constexpr std::array<unsigned char, sizeof...(I)> exact_bytes(std::index_sequence<I...>)
{
    return {{kList.bytes[I]...}};
}

// "used" keeps the otherwise unreferenced object through compilation; the
// link keeps every section it is given, so the list reaches the file.
__attribute__((section(".pipl"), used)) const std::array<unsigned char, kList.size> kPiplSection =
    exact_bytes(std::make_index_sequence<kList.size>{});

} // namespace
