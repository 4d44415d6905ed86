/*
 * Finds truncation from a TIFF file's directory alone, without reading pixel data.
 * tiff_data_within goes from the header to the first directory and picks out two entries, the
 * offsets and the byte counts of the strips or tiles. values_of expands each into a list, and each
 * offset and count pair is then compared with the file's length.
 */
#include "app/tiff_layout.h"

#include <cstring>
#include <vector>

#include "app/byte_fields.h"

namespace velnor {

namespace {

constexpr std::uint32_t kStripOffsets = 273, kStripByteCounts = 279, kTileOffsets = 324, kTileByteCounts = 325;
constexpr std::uint32_t kShort = 3, kLong = 4;

struct Entry {
    std::uint32_t type = 0, count = 0, value = 0; // value: the field itself, or the offset of its values
    bool found = false;
};

// The values of an entry of SHORT or LONG numbers; false when they do not
// all lie within the file.
bool values_of(std::FILE* f, long size, bool big, const Entry& e, std::vector<std::uint32_t>& out)
{
    const std::size_t width = e.type == kShort ? 2 : 4;
    const std::uint64_t bytes = (std::uint64_t)e.count * width;
    std::vector<std::uint8_t> raw((std::size_t)bytes);
    // A big-endian SHORT of 8 is stored as 00 08 00 00 and arrives here as 0x00080000; shifts by
    // 24 and 16 give back 00 08, which u16 reads as 8.
    if (bytes <= 4) {
        // In the entry itself, in the file's byte order from its first byte.
        for (std::size_t i = 0; i < bytes; ++i) raw[i] = (std::uint8_t)(big ? e.value >> (24 - 8 * i) : e.value >> (8 * i));
    } else {
        // Summed in 64 bits, so an offset near 4 GiB cannot wrap round and pass.
        if ((std::uint64_t)e.value + bytes > (std::uint64_t)size || std::fseek(f, (long)e.value, SEEK_SET) != 0 ||
            std::fread(raw.data(), 1, raw.size(), f) != raw.size())
            return false;
    }
    const Fields fields{raw.data(), big};
    out.resize(e.count);
    for (std::uint32_t i = 0; i < e.count; ++i) out[i] = width == 2 ? fields.u16(2 * i) : fields.u32(4 * i);
    return true;
}

} // namespace

int tiff_data_within(const std::string& path)
{
    const File f = open_file(path);
    if (!f) return -1;
    std::uint8_t head[8];
    // Comes before the signature test, so a file under 8 bytes counts as cut short whatever it
    // holds.
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return 0;
    const bool big = std::memcmp(head, "MM", 2) == 0;
    if (!big && std::memcmp(head, "II", 2) != 0) return -1;
    const Fields h{head, big};
    if (h.u16(2) != 42) return -1; // BigTIFF among others
    const long size = length_of(f.get());
    const std::uint32_t ifd = h.u32(4);
    if (size < 0) return -1;
    if ((std::uint64_t)ifd + 2 > (std::uint64_t)size) return 0;
    std::uint8_t countBytes[2];
    if (std::fseek(f.get(), (long)ifd, SEEK_SET) != 0 || std::fread(countBytes, 1, 2, f.get()) != 2) return 0;
    const std::uint32_t count = Fields{countBytes, big}.u16(0);
    // The 4 bytes after the 12-byte entries hold the next directory's offset, which must be
    // present but is not followed.
    if ((std::uint64_t)ifd + 2 + 12 * (std::uint64_t)count + 4 > (std::uint64_t)size) return 0;
    std::vector<std::uint8_t> entries(12 * (std::size_t)count);
    if (std::fread(entries.data(), 1, entries.size(), f.get()) != entries.size()) return 0;
    Entry offsets, counts;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Fields e{entries.data() + 12 * i, big};
        const std::uint32_t tag = e.u16(0);
        Entry* which = tag == kStripOffsets || tag == kTileOffsets       ? &offsets
                       : tag == kStripByteCounts || tag == kTileByteCounts ? &counts
                                                                          : nullptr;
        if (!which) continue;
        if (which->found) return -1; // both strips and tiles
        which->found = true;
        which->type = e.u16(2);
        which->count = e.u32(4);
        which->value = e.u32(8);
    }
    if (!offsets.found || !counts.found || offsets.count != counts.count || offsets.count == 0) return -1;
    // Must precede values_of, which takes any type but SHORT as four bytes wide.
    for (const Entry* e : {&offsets, &counts})
        if (e->type != kShort && e->type != kLong) return -1;
    std::vector<std::uint32_t> at, bytes;
    if (!values_of(f.get(), size, big, offsets, at) || !values_of(f.get(), size, big, counts, bytes)) return 0;
    // Data may end exactly at the file's end: in a file of 100 bytes, offset 8 with 92 bytes
    // passes and with 93 fails.
    for (std::size_t i = 0; i < at.size(); ++i)
        if ((std::uint64_t)at[i] + bytes[i] > (std::uint64_t)size) return 0;
    return 1;
}

} // namespace velnor
