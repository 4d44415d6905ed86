// The headers of image files velnor reads or writes itself: fields of
// either byte order, and files opened for reading.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace velnor {

// Unsigned fields of a header in memory, big- or little-endian.
struct Fields {
    const std::uint8_t* p;
    bool big;
    std::uint32_t u32(std::size_t at) const
    {
        return big ? (std::uint32_t)p[at] << 24 | (std::uint32_t)p[at + 1] << 16 | (std::uint32_t)p[at + 2] << 8 |
                         p[at + 3]
                   : (std::uint32_t)p[at + 3] << 24 | (std::uint32_t)p[at + 2] << 16 | (std::uint32_t)p[at + 1] << 8 |
                         p[at];
    }
    std::uint32_t u16(std::size_t at) const
    {
        return big ? (std::uint32_t)p[at] << 8 | p[at + 1] : (std::uint32_t)p[at + 1] << 8 | p[at];
    }
};

// Unsigned fields written in either byte order.
inline void put_u16(std::uint8_t* p, bool big, std::uint32_t v)
{
    for (int i = 0; i < 2; ++i) p[big ? 1 - i : i] = (std::uint8_t)(v >> (8 * i));
}
inline void put_u32(std::uint8_t* p, bool big, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = (std::uint8_t)(v >> (8 * i));
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

inline File open_file(const std::string& path) { return File(std::fopen(path.c_str(), "rb"), &std::fclose); }

// The length of an open file in bytes, -1 if it cannot be told.
inline long length_of(std::FILE* f) { return std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1; }

} // namespace velnor
