/*
 * Writes and reads RGB and RGBA PNG images of 8 or 16 bits directly, handling whole frames in
 * memory. The writer has the image library produce a one-pixel file, keeps its chunks as a
 * template, and swaps in the real size and pixel stream. The reader walks the chunks, joins the
 * IDAT data, inflates it and undoes the row filters into a four-channel frame. Both answer false
 * for whatever they do not handle, and both rely on the same layout of a filter byte followed by
 * the row's bytes.
 */
#include "app/png.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/byte_fields.h"
#include "app/library_file.h"
#include "app/zlib_calls.h"

namespace velnor {

namespace {

const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// IDAT chunks of at most this many bytes of the zlib stream.
constexpr std::size_t kIdatBytes = std::size_t(1) << 20;

// A chunk of the library's file: where its type starts and its data's length.
struct Chunk {
    // Offset of the four type letters, so the length field is at at - 4 and the data at at + 4.
    std::size_t at;
    std::uint32_t length;
    bool is(const std::vector<unsigned char>& f, const char* type) const { return std::memcmp(&f[at], type, 4) == 0; }
};

// Grows the buffer by the 12 fixed bytes (length, type, checksum) plus the data. The data must not
// lie inside out, since the resize may move its memory.
void append_chunk(FrameBytes& out, const char* type, const std::uint8_t* data, std::size_t length)
{
    const std::size_t at = out.size();
    out.resize(at + 12 + length);
    std::uint8_t* p = out.data() + at;
    put_u32(p, true, (std::uint32_t)length);
    std::memcpy(p + 4, type, 4);
    if (length) std::memcpy(p + 8, data, length);
    // The checksum covers type and data but not the length field, hence the start at p + 4.
    put_u32(p + 8 + length, true, (std::uint32_t)libdeflate_crc32(0, p + 4, 4 + length));
}

// Row y of the frame as the file's bytes: its channels, 16-bit samples
// big-endian.
void file_row(const Image& frame, int y, int channels, std::uint8_t* row)
{
    const std::size_t width = (std::size_t)frame.width;
    if (frame.type == SampleType::U8) {
        const std::uint8_t* s = frame.pixels.data() + frame.row_bytes() * y;
        if (channels == 4) {
            std::memcpy(row, s, width * 4);
        } else {
            // The frame holds four samples per pixel, so the source steps by 4 while the row steps
            // by 3 and alpha is dropped.
            for (std::size_t x = 0; x < width; ++x, s += 4, row += 3) {
                row[0] = s[0];
                row[1] = s[1];
                row[2] = s[2];
            }
        }
        return;
    }
    const auto* s = reinterpret_cast<const std::uint16_t*>(frame.pixels.data() + frame.row_bytes() * y);
    for (std::size_t x = 0; x < width; ++x, s += 4)
        for (int c = 0; c < channels; ++c, row += 2) {
            // High byte first by shifting, whatever the machine's byte order: 0x1234 is written as
            // 0x12, 0x34.
            row[0] = (std::uint8_t)(s[c] >> 8);
            row[1] = (std::uint8_t)s[c];
        }
}

// The Paeth predictor of a byte from the ones left, above and above left.
inline std::uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Ties go to left, then above, then above left, an order the format fixes. With a = 8, b = 11,
    // c = 10, p is 9 and the distances are 1, 2, 1, so a wins over c.
    return (std::uint8_t)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes a row's filter in place; bpp bytes to a pixel, above the previous
// row's bytes (zeros for the first). False for an unknown filter type.
bool unfilter(int type, std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp)
{
    switch (type) {
    case 0: return true;
    case 1:
        // Runs forward so that row[i - bpp] is already restored. The first pixel has no left
        // neighbour and stays as it is.
        for (std::size_t i = bpp; i < n; ++i) row[i] = (std::uint8_t)(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (std::size_t i = 0; i < n; ++i) row[i] = (std::uint8_t)(row[i] + above[i]);
        return true;
    case 3:
        // The sum is taken as an int before halving, so it does not wrap: 200 and 101 give 150.
        for (std::size_t i = 0; i < n; ++i)
            row[i] = (std::uint8_t)(row[i] + (((i >= bpp ? row[i - bpp] : 0) + above[i]) >> 1));
        return true;
    case 4:
        // In the first pixel, left and above left count as 0, and the predictor then reduces to
        // the byte above.
        for (std::size_t i = 0; i < n; ++i)
            row[i] = (std::uint8_t)(row[i] + (i >= bpp ? paeth(row[i - bpp], above[i], above[i - bpp]) : above[i]));
        return true;
    default: return false;
    }
}

} // namespace

// Fills file with the complete PNG and returns true. Each false return comes before file is
// touched, so the caller's buffer is then unchanged.
bool encode_png(const std::string& path, const OIIO::ImageSpec& desc, const Image& frame, int level, FrameBytes& file)
{
    const int channels = desc.nchannels;
    const int bytes = frame.type == SampleType::U8 ? 1 : frame.type == SampleType::U16 ? 2 : 0;
    if ((channels != 3 && channels != 4) || bytes == 0 || (int)desc.format.size() != bytes ||
        desc.width != frame.width || desc.height != frame.height || frame.width < 1 || frame.height < 1 ||
        level < 1 || level > 9)
        return false;
    std::vector<unsigned char> small;
    if (!one_pixel_file(path, desc, small)) return false;
    // Its chunks: the header first, the IDAT chunks together, IEND last.
    if (small.size() < 8 || std::memcmp(small.data(), kSignature, 8) != 0) return false;
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at < small.size();) {
        // Checking for 12 bytes first keeps the subtraction in the next length test from wrapping
        // below zero.
        if (small.size() - at < 12) return false;
        const std::uint32_t length = Fields{&small[at], true}.u32(0);
        if (length > small.size() - at - 12) return false;
        chunks.push_back({at + 4, length});
        at += 12 + (std::size_t)length;
    }
    if (chunks.size() < 3 || !chunks.front().is(small, "IHDR") || chunks.front().length != 13 ||
        !chunks.back().is(small, "IEND"))
        return false;
    const std::uint8_t* ihdr = &small[chunks.front().at + 4];
    // The template must really be 1 x 1 with the expected depth, colour type 2 (RGB) or 6 (RGBA),
    // and no interlacing, because all but its size is reused for the full image.
    if (Fields{ihdr, true}.u32(0) != 1 || Fields{ihdr, true}.u32(4) != 1 || ihdr[8] != 8 * bytes ||
        ihdr[9] != (channels == 3 ? 2 : 6) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return false;
    std::size_t firstIdat = 0, idats = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!chunks[i].is(small, "IDAT")) continue;
        if (idats == 0) firstIdat = i;
        // IDAT chunks must be consecutive: with them at 3, 4 and 6, the third is compared with 3 +
        // 2 = 5 and refused.
        if (i != firstIdat + idats) return false;
        ++idats;
    }
    if (idats == 0) return false;

    // Every row with the "up" filter: each byte less the byte above it.
    const std::size_t rowBytes = (std::size_t)frame.width * channels * bytes;
    const std::size_t filteredBytes = (rowBytes + 1) * frame.height;
    FrameBytes filtered(filteredBytes);
    // Two row buffers, zeroed so that the first row is filtered against zeros as the format
    // requires.
    std::vector<std::uint8_t> rows(2 * rowBytes, 0);
    std::uint8_t *above = rows.data(), *row = rows.data() + rowBytes;
    for (int y = 0; y < frame.height; ++y) {
        file_row(frame, y, channels, row);
        std::uint8_t* f = filtered.data() + (rowBytes + 1) * y;
        f[0] = 2;
        // Differences wrap modulo 256: 5 below 10 is stored as 251, and adding 10 back gives 261,
        // which is 5 again in a byte.
        for (std::size_t i = 0; i < rowBytes; ++i) f[1 + i] = (std::uint8_t)(row[i] - above[i]);
        // The row just packed becomes the reference for the next one, and the older buffer is
        // reused.
        std::swap(above, row);
    }
    // zlib's bound of the stream's size.
    zlib::Size streamBytes = (zlib::Size)(filteredBytes + (filteredBytes >> 12) + (filteredBytes >> 14) +
                                          (filteredBytes >> 25) + 13);
    FrameBytes stream(streamBytes);
    // streamBytes goes in as the buffer's capacity and comes back as the stream's actual length,
    // which the code below uses.
    if (zlib::compress2(stream.data(), &streamBytes, filtered.data(), (zlib::Size)filteredBytes, level) != zlib::kOk)
        return false;

    file.clear();
    file.reserve(8 + streamBytes + small.size() + 12 * (streamBytes / kIdatBytes + 1));
    file.insert(file.end(), kSignature, kSignature + 8);
    std::uint8_t header[13];
    // Depth, colour type and the method bytes come from the template. Width and height are
    // overwritten, and append_chunk computes a new checksum.
    std::memcpy(header, ihdr, 13);
    put_u32(header, true, (std::uint32_t)frame.width);
    put_u32(header + 4, true, (std::uint32_t)frame.height);
    append_chunk(file, "IHDR", header, 13);
    // Copies length, type, data and checksum as they are; the checksum still holds because no byte
    // changes.
    auto copy_chunk = [&](const Chunk& c) {
        file.insert(file.end(), &small[c.at - 4], &small[c.at - 4] + 12 + (std::size_t)c.length);
    };
    // Chunks that stood before the pixel data stay before it, and those after it stay after. Index
    // 0 is the header already written.
    for (std::size_t i = 1; i < firstIdat; ++i) copy_chunk(chunks[i]);
    // A stream of 2.5 MiB becomes chunks of 1, 1 and 0.5 MiB; readers join them again.
    for (std::size_t at = 0; at < streamBytes; at += kIdatBytes)
        append_chunk(file, "IDAT", stream.data() + at, std::min<std::size_t>(kIdatBytes, streamBytes - at));
    for (std::size_t i = firstIdat + idats; i < chunks.size(); ++i) copy_chunk(chunks[i]);
    return true;
}

// Reads a PNG whose size and depth match what the caller states. A false return after the
// allocation, from an unknown filter type, leaves frame resized and partly written.
bool read_png(const std::string& path, int width, int height, SampleType samples, Image& frame)
{
    if (width < 1 || height < 1 || (samples != SampleType::U8 && samples != SampleType::U16)) return false;
    const File f = open_file(path);
    if (!f) return false;
    const long size = length_of(f.get());
    // A stream of the frame's bytes is hardly larger than they are; a file
    // far larger than that (chunks of anything else) is the library's to
    // read, as it reads a chunk at a time.
    const std::uint64_t frameBytes = ((std::uint64_t)width * 8 + 1) * (std::uint64_t)height;
    // The minimum of 45 bytes is the signature, a whole header chunk (12 + 13) and an empty IEND.
    // The upper limit adds a sixteenth and 64 MiB to the largest raw size, 8 bytes a pixel.
    if (size < 8 + 25 + 12 || (std::uint64_t)size > frameBytes + frameBytes / 16 + (64u << 20) ||
        std::fseek(f.get(), 0, SEEK_SET) != 0)
        return false;
    std::vector<std::uint8_t> bytes((std::size_t)size);
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
    if (std::memcmp(bytes.data(), kSignature, 8) != 0) return false;
    // The chunks, every checksum checked: the header first, the IDAT
    // chunks together, IEND last.
    int channels = 0, depth = 0;
    std::vector<std::uint8_t> stream;
    bool idatsDone = false, ended = false;
    // Stops at IEND, so bytes after it are ignored.
    for (std::size_t at = 8; at < bytes.size() && !ended;) {
        if (bytes.size() - at < 12) return false;
        const std::uint32_t length = Fields{&bytes[at], true}.u32(0);
        if (length > bytes.size() - at - 12) return false;
        const std::uint8_t* type = &bytes[at + 4];
        const std::uint8_t* data = type + 4;
        if (Fields{data + length, true}.u32(0) != (std::uint32_t)libdeflate_crc32(0, type, 4 + (std::size_t)length))
            return false;
        const bool first = at == 8;
        auto is = [&](const char* t) { return std::memcmp(type, t, 4) == 0; };
        // Refuses both a first chunk that is not the header and a second header later on.
        if (first != is("IHDR")) return false;
        if (first) {
            if (length != 13 || Fields{data, true}.u32(0) != (std::uint32_t)width ||
                Fields{data, true}.u32(4) != (std::uint32_t)height || (data[8] != 8 && data[8] != 16) ||
                (data[9] != 2 && data[9] != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return false;
            depth = data[8];
            channels = data[9] == 2 ? 3 : 4;
            // No depth conversion is done here: a 16-bit file asked for as U8 is refused.
            if (depth != (samples == SampleType::U8 ? 8 : 16)) return false;
        } else if (is("IDAT")) {
            if (idatsDone) return false;
            stream.insert(stream.end(), data, data + length);
        } else {
            // Another chunk type after pixel data closes the IDAT run, and a later IDAT is then
            // refused.
            if (!stream.empty()) idatsDone = true;
            // A palette, a transparent colour, or significant bits that a
            // reader might scale by: the library's to read.
            if (is("PLTE") || is("tRNS") || is("sBIT")) return false;
            ended = is("IEND");
        }
        at += 12 + (std::size_t)length;
    }
    if (!ended || stream.empty()) return false;
    // The filters work on whole pixels in bytes: 3 for 8-bit RGB, 8 for 16-bit RGBA.
    const std::size_t bytesPerSample = depth / 8, bpp = channels * bytesPerSample;
    const std::size_t rowBytes = (std::size_t)width * bpp;
    const std::size_t filteredBytes = (rowBytes + 1) * height;
    FrameBytes filtered(filteredBytes);
    zlib::Size got = (zlib::Size)filteredBytes;
    // The stream must inflate to exactly one filter byte plus rowBytes for each row, or the row
    // offsets below would not fit the data.
    if (zlib::uncompress(filtered.data(), &got, stream.data(), (zlib::Size)stream.size()) != zlib::kOk ||
        got != filteredBytes)
        return false;
    frame.allocate(width, height, depth == 8 ? SampleType::U8 : SampleType::U16);
    const std::vector<std::uint8_t> zeros(rowBytes, 0);
    const std::uint8_t* above = zeros.data();
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = filtered.data() + (rowBytes + 1) * y;
        // Rows must go top to bottom, since each is restored in place and then serves as above for
        // the next.
        if (!unfilter(row[0], row + 1, above, rowBytes, bpp)) return false;
        above = row + 1;
        const std::uint8_t* s = row + 1;
        if (depth == 8) {
            std::uint8_t* d = frame.pixels.data() + frame.row_bytes() * y;
            for (int x = 0; x < width; ++x, s += channels, d += 4) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                // Files without alpha get a fully opaque one, here 255 and in the 16-bit branch
                // 65535.
                d[3] = channels == 4 ? s[3] : 255;
            }
        } else {
            auto* d = reinterpret_cast<std::uint16_t*>(frame.pixels.data() + frame.row_bytes() * y);
            for (int x = 0; x < width; ++x, s += 2 * channels, d += 4)
                for (int c = 0; c < 4; ++c)
                    d[c] = c < channels ? (std::uint16_t)(s[2 * c] << 8 | s[2 * c + 1]) : 65535;
        }
    }
    return true;
}

} // namespace velnor
