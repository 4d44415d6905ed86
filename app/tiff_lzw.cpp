#include "app/tiff_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/byte_fields.h"
#include "app/library_file.h"

namespace velnor {

namespace {

constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258;
constexpr unsigned kFull = 4094; // the library clears when its next code would be this
constexpr int kMinBits = 9;

// The strings of the table, (prefix code << 8 | byte) -> code. Strings of
// two bytes, the most of them, are found directly, by their two bytes, in
// `pairs`, whose entries carry the table's generation, so that clearing the
// table is counting one more generation. Longer ones are hashed with open
// addressing into `slots`: key << 12 | code, 0 for an empty slot (no
// string has a code below 258), four slots for each of the at most 3836
// strings, cleared with a memset. A 1080p frame of 16-bit differences
// codes in 62 ms; with all strings in the slots, two for each, it took 93.
struct Table {
    static constexpr int kBits = 14;
    static constexpr unsigned kSlots = 1u << kBits;
    std::uint32_t slots[kSlots];
    std::uint32_t pairs[1u << 16]; // generation << 16 | code
    std::uint32_t generation = 0;

    static unsigned hash(std::uint32_t key) { return (key * 2654435761u) >> (32 - kBits); }
    void clear()
    {
        std::memset(slots, 0, sizeof slots);
        if (++generation == 0x10000) {
            std::memset(pairs, 0, sizeof pairs);
            generation = 1;
        }
    }
};

// Each coding thread's table, made on its first use: a static table would
// be in every thread of the program.
Table& thread_table()
{
    thread_local std::unique_ptr<Table> table;
    if (!table) table = std::make_unique<Table>();
    return *table;
}

// Codes most significant bit first into whole bytes, four at a time; the
// output has room for three more.
struct Codes {
    std::uint8_t* out;
    std::uint64_t data = 0;
    int bits = 0;

    void put(unsigned code, int width)
    {
        data = data << width | code;
        bits += width;
        if (bits >= 32) {
            const std::uint32_t w = (std::uint32_t)(data >> (bits - 32));
            const std::uint8_t be[4] = {(std::uint8_t)(w >> 24), (std::uint8_t)(w >> 16), (std::uint8_t)(w >> 8),
                                        (std::uint8_t)w};
            std::memcpy(out, be, 4);
            out += 4;
            bits -= 32;
        }
    }
    void finish()
    {
        for (; bits >= 8; bits -= 8) *out++ = (std::uint8_t)(data >> (bits - 8));
        if (bits > 0) *out++ = (std::uint8_t)(data << (8 - bits));
        bits = 0;
    }
};

struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::uint8_t value[4];
};

Entry long_entry(std::uint16_t tag, std::uint32_t count, std::uint32_t value)
{
    Entry e{tag, 4, count, {}};
    put_u32(e.value, false, value);
    return e;
}

// A size as a SHORT where the library wrote one and it fits, else a LONG.
Entry size_entry(std::uint16_t tag, std::uint16_t type, std::uint32_t value)
{
    if (type != 3 || value > 0xffff) return long_entry(tag, 1, value);
    Entry e{tag, 3, 1, {}};
    put_u16(e.value, false, value);
    return e;
}

// A field's first value, of a SHORT or LONG held in its entry.
std::uint32_t first_value(const Entry& e)
{
    const Fields le{e.value, false};
    return e.type == 3 ? le.u16(0) : e.type == 4 ? le.u32(0) : 0xffffffffu;
}

} // namespace

std::size_t lzw_bound(std::size_t n) { return n + n / 2 + n / 1024 + 32; }

std::size_t lzw_encode(const std::uint8_t* source, std::size_t n, std::uint8_t* dest)
{
    Table& t = thread_table();
    t.clear();
    Codes out{dest};
    int width = kMinBits;
    unsigned maxCode = (1u << width) - 1, next = kFirst;
    out.put(kClear, width);
    if (n == 0) {
        out.put(kEnd, width);
        out.finish();
        return (std::size_t)(out.out - dest);
    }
    unsigned prefix = source[0];
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t key = prefix << 8 | source[i];
        bool found = false;
        unsigned h = 0;
        if (prefix < 256) {
            const std::uint32_t e = t.pairs[key];
            if (e >> 16 == t.generation) {
                prefix = e & 0xffff;
                found = true;
            }
        } else {
            for (h = Table::hash(key); t.slots[h] != 0; h = (h + 1) & (Table::kSlots - 1))
                if (t.slots[h] >> 12 == key) {
                    prefix = t.slots[h] & 0xfff;
                    found = true;
                    break;
                }
        }
        if (found) continue;
        out.put(prefix, width);
        if (prefix < 256)
            t.pairs[key] = t.generation << 16 | next;
        else
            t.slots[h] = key << 12 | next;
        ++next;
        prefix = source[i];
        if (next == kFull) {
            out.put(kClear, width);
            t.clear();
            width = kMinBits;
            maxCode = (1u << width) - 1;
            next = kFirst;
        } else if (next > maxCode) {
            ++width;
            maxCode = (1u << width) - 1;
        }
    }
    // The last string, then the end code at the width the table would have
    // after one more string.
    out.put(prefix, width);
    if (++next == kFull) {
        out.put(kClear, width);
        width = kMinBits;
    } else if (next > maxCode) {
        ++width;
    }
    out.put(kEnd, width);
    out.finish();
    return (std::size_t)(out.out - dest);
}

bool encode_tiff_lzw(const std::string& path, const OIIO::ImageSpec& desc, int width, int height,
                     const RgbaRows& rows, FrameBytes& file)
{
    file.clear();
    const int channels = desc.nchannels;
    const int bytes = desc.format == OIIO::TypeDesc::UINT16 ? 2 : desc.format == OIIO::TypeDesc::UINT8 ? 1 : 0;
    if (bytes == 0 || (channels != 3 && channels != 4) || width < 1 || height < 1) return false;
    // The library names the full size in fields of their own where it is not
    // the image's: the one pixel's file has them where the frame's has.
    OIIO::ImageSpec one = desc;
    if (desc.full_width == width && desc.full_height == height) one.full_width = one.full_height = 1;
    std::vector<unsigned char> small;
    if (!one_pixel_file(path, one, small) || small.size() < 8 || small.size() > 0x7fffffff) return false;
    // A classic little-endian file with one directory of fields whose
    // values lie within the file.
    const Fields le{small.data(), false};
    if (small[0] != 'I' || small[1] != 'I' || le.u16(2) != 42) return false;
    const std::uint32_t dir = le.u32(4);
    if (dir % 2 || dir + 2u > small.size()) return false;
    const unsigned count = le.u16(dir);
    if (dir + 2u + 12u * count + 4u > small.size() || le.u32(dir + 2 + 12 * count) != 0) return false;
    // Whether a field of SHORT values, in its entry at `at` or where it
    // points within the file, holds `want` in each.
    auto all_shorts = [&](std::size_t at, const Entry& e, std::uint32_t want) {
        if (e.type != 3) return false;
        const std::size_t values = e.count * 2 <= 4 ? at + 8 : le.u32(at + 8);
        if (values + 2 * (std::size_t)e.count > small.size()) return false;
        for (std::uint32_t c = 0; c < e.count; ++c)
            if (le.u16(values + 2 * c) != want) return false;
        return true;
    };
    std::vector<Entry> entries;
    std::uint16_t sizeType[3] = {4, 4, 4}; // of the width, height and rows per strip: SHORT or LONG
    bool lzw = false, layout = true;
    int predictor = 1;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t at = dir + 2 + 12 * i;
        Entry e{(std::uint16_t)le.u16(at), (std::uint16_t)le.u16(at + 2), le.u32(at + 4), {}};
        std::memcpy(e.value, small.data() + at + 8, 4);
        const std::uint32_t v = first_value(e);
        switch (e.tag) {
        case 256: case 257: case 278:
            sizeType[e.tag == 256 ? 0 : e.tag == 257 ? 1 : 2] = e.type;
            continue; // the frame's own, below
        case 273: case 279:
            continue;
        case 258: // bits per sample: the file's own for every sample
            layout = layout && e.count == (std::uint32_t)channels && all_shorts(at, e, 8u * bytes);
            break;
        case 259: lzw = v == 5; break;
        case 277: layout = layout && v == (std::uint32_t)channels; break;
        case 284: layout = layout && v == 1; break; // samples of a pixel together
        case 317: predictor = (int)v; break;
        case 322: case 323: case 324: case 325: layout = false; break; // tiles
        case 339: // sample format: unsigned integers
            layout = layout && all_shorts(at, e, 1);
            break;
        default: break;
        }
        entries.push_back(e);
    }
    if (!lzw || !layout || (predictor != 1 && predictor != 2)) return false;

    // Strips of 32 rows, as the library writes them (and says, also for
    // fewer rows).
    const int perStrip = 32;
    const int strips = (height + perStrip - 1) / perStrip;
    const std::size_t rowSamples = (std::size_t)width * channels, rowBytes = rowSamples * bytes;
    const std::size_t stripBytes = rowBytes * std::min(perStrip, height);
    const std::size_t start = (small.size() + 1) & ~(std::size_t)1;
    const std::size_t bound = start + (std::size_t)strips * lzw_bound(stripBytes) + 8u * strips + 12u * (count + 6) + 64;
    file.resize(bound);
    std::memcpy(file.data(), small.data(), small.size());
    file[small.size()] = 0;
    std::vector<std::uint32_t> offsets(strips), sizes(strips);
    std::vector<std::uint8_t> rgba((std::size_t)width * 4 * bytes * std::min(perStrip, height)), packed(stripBytes);
    std::size_t at = start;
    for (int s = 0; s < strips; ++s) {
        const int y = s * perStrip, n = std::min(perStrip, height - y);
        rows(y, n, rgba.data(), (std::size_t)width * 4 * bytes);
        // The file's samples of each row, as differences from the pixel
        // before where the predictor says so.
        for (int r = 0; r < n; ++r) {
            if (bytes == 2) {
                const auto* src = reinterpret_cast<const std::uint16_t*>(rgba.data()) + (std::size_t)r * width * 4;
                std::uint16_t prev[4] = {0, 0, 0, 0};
                std::uint8_t* dst = packed.data() + r * rowBytes;
                for (int x = 0; x < width; ++x, src += 4, dst += 2 * channels)
                    for (int c = 0; c < channels; ++c) {
                        const std::uint16_t v = predictor == 2 ? (std::uint16_t)(src[c] - prev[c]) : src[c];
                        prev[c] = src[c];
                        dst[2 * c] = (std::uint8_t)v;
                        dst[2 * c + 1] = (std::uint8_t)(v >> 8);
                    }
            } else {
                const std::uint8_t* src = rgba.data() + (std::size_t)r * width * 4;
                std::uint8_t prev[4] = {0, 0, 0, 0};
                std::uint8_t* dst = packed.data() + r * rowBytes;
                for (int x = 0; x < width; ++x, src += 4, dst += channels)
                    for (int c = 0; c < channels; ++c) {
                        dst[c] = predictor == 2 ? (std::uint8_t)(src[c] - prev[c]) : src[c];
                        prev[c] = src[c];
                    }
            }
        }
        offsets[s] = (std::uint32_t)at;
        const std::size_t coded = lzw_encode(packed.data(), rowBytes * n, file.data() + at);
        sizes[s] = (std::uint32_t)coded;
        at += coded;
        if (at > 0xffff0000u) {
            file.clear();
            return false; // past what a classic file can address
        }
    }
    // The strips' offsets and lengths, then the directory.
    at = (at + 1) & ~(std::size_t)1;
    std::uint32_t offsetsAt = offsets[0], sizesAt = sizes[0];
    if (strips > 1) {
        offsetsAt = (std::uint32_t)at;
        for (int s = 0; s < strips; ++s, at += 4) put_u32(file.data() + at, false, offsets[s]);
        sizesAt = (std::uint32_t)at;
        for (int s = 0; s < strips; ++s, at += 4) put_u32(file.data() + at, false, sizes[s]);
    }
    entries.push_back(size_entry(256, sizeType[0], (std::uint32_t)width));
    entries.push_back(size_entry(257, sizeType[1], (std::uint32_t)height));
    entries.push_back(long_entry(273, (std::uint32_t)strips, offsetsAt));
    entries.push_back(size_entry(278, sizeType[2], (std::uint32_t)perStrip));
    entries.push_back(long_entry(279, (std::uint32_t)strips, sizesAt));
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    put_u32(file.data() + 4, false, (std::uint32_t)at);
    put_u16(file.data() + at, false, (std::uint32_t)entries.size());
    at += 2;
    for (const Entry& e : entries) {
        put_u16(file.data() + at, false, e.tag);
        put_u16(file.data() + at + 2, false, e.type);
        put_u32(file.data() + at + 4, false, e.count);
        std::memcpy(file.data() + at + 8, e.value, 4);
        at += 12;
    }
    put_u32(file.data() + at, false, 0);
    at += 4;
    file.resize(at);
    return true;
}

} // namespace velnor
