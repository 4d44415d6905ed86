#include "app/dpx.h"

#include <smmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/byte_fields.h"
#include "app/library_file.h"

namespace velnor {

namespace {

// Fields of the file header and of the first image element.
constexpr std::size_t kImageOffset = 4;   // u32, the generic header's offset to the pixels
constexpr std::size_t kFileSize = 16;     // u32
constexpr std::size_t kElements = 770;    // u16
constexpr std::size_t kWidth = 772;       // u32 pixels per line
constexpr std::size_t kHeight = 776;      // u32 lines per element
constexpr std::size_t kSign = 780;        // u32, 0 unsigned
constexpr std::size_t kDescriptor = 800;  // u8, 50 RGB
constexpr std::size_t kBitSize = 803;     // u8
constexpr std::size_t kPacking = 804;     // u16, 1 filled to words, method A
constexpr std::size_t kEncoding = 806;    // u16, 0 no run-length coding
constexpr std::size_t kDataOffset = 808;  // u32, the element's offset to its pixels
constexpr std::size_t kLinePadding = 812; // u32
constexpr std::size_t kHeaderEnd = 820;
constexpr std::uint32_t kUndefined = 0xffffffffu;

// The byte order of a header, false if it is not a DPX header.
bool byte_order(const std::uint8_t* head, bool& big)
{
    // `big` is written even when the result is false, so a false `big` means little-endian only
    // together with a true result.
    big = std::memcmp(head, "SDPX", 4) == 0;
    return big || std::memcmp(head, "XPDS", 4) == 0;
}

// Whether a header describes one element of unsigned 10-bit RGB filled to
// words by method A, without run-length coding or line padding, with its
// pixels where the file header says they are. Gives that offset.
bool rgb10_layout(const Fields& f, std::uint32_t& offset)
{
    // Set before the tests, so the caller must not use the offset when the result is false.
    offset = f.u32(kDataOffset);
    const std::uint32_t padding = f.u32(kLinePadding);
    return f.u16(kElements) == 1 && f.u32(kSign) == 0 && f.p[kDescriptor] == 50 && f.p[kBitSize] == 10 &&
           f.u16(kPacking) == 1 && f.u16(kEncoding) == 0 && (padding == 0 || padding == kUndefined) &&
           offset == f.u32(kImageOffset) && offset >= kHeaderEnd && offset != kUndefined;
}

// The 16-bit value of a 10-bit sample and the 10-bit sample of a 16-bit
// value, as the image library converts them.
inline std::uint16_t widen(std::uint32_t v) { return (std::uint16_t)(v << 6 | v >> 4); }
// Drops the low 6 bits without rounding, which undoes widen exactly: 512 widens to 32768 | 32 =
// 32800, and 32800 >> 6 is 512 again.
inline std::uint32_t narrow(std::uint16_t v) { return (std::uint32_t)v >> 6; }

inline std::uint32_t load_word(const std::uint8_t* p, bool big) { return Fields{p, big}.u32(0); }

// Reverses the bytes inside each 32-bit lane. The shuffle is its own inverse, so unpacking and
// packing share it.
const __m128i kSwap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);

} // namespace

namespace detail {

void unpack_rgb10(const std::uint8_t* words, bool big, std::size_t pixels, std::uint16_t* rgba)
{
    // The alpha of 65535 sits in the upper half of each lane, above blue.
    const __m128i ten = _mm_set1_epi32(1023), opaque = _mm_set1_epi32((int)0xffff0000u);
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4, words += 16, rgba += 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
        if (big) w = _mm_shuffle_epi8(w, kSwap);
        // Red fills the top 10 bits, so the shift alone isolates it; green and blue have other
        // samples above them and need the mask.
        __m128i r = _mm_srli_epi32(w, 22);
        __m128i g = _mm_and_si128(_mm_srli_epi32(w, 12), ten);
        __m128i b = _mm_and_si128(_mm_srli_epi32(w, 2), ten);
        // The same arithmetic as widen, per lane. The result is at most 65535, so it stays in the
        // lower half and leaves room for the second sample.
        r = _mm_or_si128(_mm_slli_epi32(r, 6), _mm_srli_epi32(r, 4));
        g = _mm_or_si128(_mm_slli_epi32(g, 6), _mm_srli_epi32(g, 4));
        b = _mm_or_si128(_mm_slli_epi32(b, 6), _mm_srli_epi32(b, 4));
        const __m128i rg = _mm_or_si128(r, _mm_slli_epi32(g, 16));
        const __m128i ba = _mm_or_si128(b, opaque);
        // Interleaving the lanes gives rg0 ba0 rg1 ba1, which in memory is R G B A of pixels 0 and
        // 1; the high halves give pixels 2 and 3.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba), _mm_unpacklo_epi32(rg, ba));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 8), _mm_unpackhi_epi32(rg, ba));
    }
    // The up to three pixels left over. It must give the same values as the vector loop, or the
    // last columns would differ.
    for (; i < pixels; ++i, words += 4, rgba += 4) {
        const std::uint32_t w = load_word(words, big);
        rgba[0] = widen(w >> 22);
        rgba[1] = widen(w >> 12 & 1023);
        rgba[2] = widen(w >> 2 & 1023);
        rgba[3] = 65535;
    }
}

void pack_rgb10(const std::uint16_t* rgba, bool big, std::size_t pixels, std::uint8_t* words)
{
    // With the samples cut to 10 bits, one multiply-add of each pixel's
    // halves gives R << 10 | G and B << 2 (alpha times 0).
    const __m128i weights = _mm_setr_epi16(1024, 1, 4, 0, 1024, 1, 4, 0);
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4, rgba += 16, words += 16) {
        // Besides cutting the samples, the shift keeps them at 1023 or less, so the signed 16-bit
        // multiply below never sees a negative number.
        const __m128i p01 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba)), 6);
        const __m128i p23 = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 8)), 6);
        const __m128 s01 = _mm_castsi128_ps(_mm_madd_epi16(p01, weights));
        const __m128 s23 = _mm_castsi128_ps(_mm_madd_epi16(p23, weights));
        // Each pixel's two sums lie side by side; the even lanes collect the red-green sums of
        // four pixels, the odd lanes the blue ones.
        const __m128i rg = _mm_castps_si128(_mm_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i b = _mm_castps_si128(_mm_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
        // For samples 1, 2, 3 the sums are 1026 and 12, and 1026 << 12 | 12 = 4202508, the same as
        // 1 << 22 | 2 << 12 | 3 << 2. The low two bits stay zero.
        __m128i w = _mm_or_si128(_mm_slli_epi32(rg, 12), b);
        if (big) w = _mm_shuffle_epi8(w, kSwap);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words), w);
    }
    for (; i < pixels; ++i, rgba += 4, words += 4)
        put_u32(words, big, narrow(rgba[0]) << 22 | narrow(rgba[1]) << 12 | narrow(rgba[2]) << 2);
}

} // namespace detail

std::string dpx_cut_short(const std::string& path)
{
    const File f = open_file(path);
    if (!f) return std::string();
    // Just enough bytes to reach the end of the total size field.
    std::uint8_t head[kFileSize + 4];
    bool big = false;
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head || !byte_order(head, big)) return std::string();
    const long actual = length_of(f.get());
    const std::uint32_t declared = Fields{head, big}.u32(kFileSize);
    // A file longer than declared counts as whole. With 2048 declared and 1000 present the text
    // names both numbers.
    if (actual < 0 || declared == 0 || declared == kUndefined || (unsigned long)actual >= declared)
        return std::string();
    return "the file ends after " + std::to_string(actual) + " of the " + std::to_string(declared) +
           " bytes its header declares";
}

namespace {

// Bands of about 256 KiB of a file's words, unpacked or packed while they
// are in the cache.
int band_rows(int width) { return std::max(1, (int)((256u << 10) / ((std::size_t)width * 4))); }

// Reads the pixels band by band: each is unpacked into where(y, rows,
// scratch), then handed to done(y, rows, that).
template <class Where, class Done>
bool read_rgb10(const std::string& path, int width, int height, Where where, Done done)
{
    if (width < 1 || height < 1) return false;
    const File f = open_file(path);
    if (!f) return false;
    std::uint8_t head[kHeaderEnd];
    bool big = false;
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head || !byte_order(head, big)) return false;
    const Fields fields{head, big};
    std::uint32_t offset = 0;
    if (!rgb10_layout(fields, offset) || fields.u32(kWidth) != (std::uint32_t)width ||
        fields.u32(kHeight) != (std::uint32_t)height)
        return false;
    const std::size_t rowBytes = (std::size_t)width * 4;
    const long size = length_of(f.get());
    if (size < 0 || (std::uint64_t)size < (std::uint64_t)offset + rowBytes * (std::uint64_t)height) return false;
    if (std::fseek(f.get(), (long)offset, SEEK_SET) != 0) return false;
    const int rowsPerBand = std::min(band_rows(width), height);
    std::vector<std::uint8_t> words(rowBytes * (std::size_t)rowsPerBand);
    std::vector<std::uint16_t> scratch;
    for (int y = 0; y < height; y += rowsPerBand) {
        const int rows = std::min(rowsPerBand, height - y);
        if (std::fread(words.data(), rowBytes, (std::size_t)rows, f.get()) != (std::size_t)rows) return false;
        std::uint16_t* rgba = where(y, rows, scratch);
        detail::unpack_rgb10(words.data(), big, (std::size_t)width * rows, rgba);
        done(y, rows, rgba);
    }
    return true;
}

} // namespace

bool read_dpx_rgb10(const std::string& path, int width, int height, const FrameBand& band)
{
    return read_rgb10(
        path, width, height,
        [&](int, int rows, std::vector<std::uint16_t>& scratch) {
            scratch.resize(std::max(scratch.size(), (std::size_t)width * 4 * rows));
            return scratch.data();
        },
        [&](int y, int rows, const std::uint16_t* rgba) { band(y, rows, SampleType::U16, rgba); });
}

bool read_dpx_rgb10(const std::string& path, int width, int height, Image& frame)
{
    return read_rgb10(
        path, width, height,
        [&](int y, int, std::vector<std::uint16_t>&) {
            if (y == 0) frame.allocate(width, height, SampleType::U16);
            return reinterpret_cast<std::uint16_t*>(frame.pixels.data() + frame.row_bytes() * y);
        },
        [](int, int, const std::uint16_t*) {});
}

bool encode_dpx_rgb10(const std::string& path, const OIIO::ImageSpec& desc, int width, int height,
                      const Rgba16Rows& rows, FrameBytes& file)
{
    if (desc.nchannels != 3 || desc.format != OIIO::TypeDesc::UINT16 ||
        desc.get_int_attribute("oiio:BitsPerSample") != 10 || desc.width != width || desc.height != height ||
        width < 1 || height < 1)
        return false;
    // The library's header for the same description and one pixel.
    std::vector<unsigned char> small;
    if (!one_pixel_file(path, desc, small)) return false;
    bool big = false;
    if (small.size() < kHeaderEnd || !byte_order(small.data(), big)) return false;
    const Fields fields{small.data(), big};
    std::uint32_t offset = 0;
    if (!rgb10_layout(fields, offset) || fields.u32(kWidth) != 1 || fields.u32(kHeight) != 1 ||
        fields.u32(kFileSize) != (std::uint64_t)offset + 4 || small.size() != (std::size_t)offset + 4)
        return false;
    const std::uint64_t total = (std::uint64_t)offset + 4 * (std::uint64_t)width * height;
    if (total >= kUndefined) return false;
    file.resize((std::size_t)total);
    std::memcpy(file.data(), small.data(), offset);
    put_u32(file.data() + kFileSize, big, (std::uint32_t)total);
    put_u32(file.data() + kWidth, big, (std::uint32_t)width);
    put_u32(file.data() + kHeight, big, (std::uint32_t)height);
    const int rowsPerBand = std::min(band_rows(width), height);
    std::vector<std::uint16_t> scratch((std::size_t)width * 4 * rowsPerBand);
    for (int y = 0; y < height; y += rowsPerBand) {
        const int n = std::min(rowsPerBand, height - y);
        detail::pack_rgb10(rows(y, n, scratch.data()), big, (std::size_t)width * n,
                           file.data() + offset + 4 * (std::size_t)width * y);
    }
    return true;
}

bool encode_dpx_rgb10(const std::string& path, const OIIO::ImageSpec& desc, const Image& frame, FrameBytes& file)
{
    if (frame.type != SampleType::U16) return false;
    const std::uint16_t* pixels = reinterpret_cast<const std::uint16_t*>(frame.pixels.data());
    return encode_dpx_rgb10(path, desc, frame.width, frame.height,
                            [&](int y, int, std::uint16_t*) { return pixels + (std::size_t)frame.width * 4 * y; },
                            file);
}

} // namespace velnor
