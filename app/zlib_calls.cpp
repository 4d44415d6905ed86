/*
 * Tries coders in turn until one delivers a complete result. Compression at level 1 starts with
 * the run coder, then libdeflate, then zlib; levels -1, 0 and 2 to 9 start with libdeflate, and
 * other levels go straight to zlib. A coder that gives up leaves *destLen alone, so the next one
 * still sees the full capacity.
 */
#include "app/zlib_calls.h"

#include <libdeflate.h>

#include <memory>

#include "app/deflate_runs.h"
#include "platform/platform.h"

namespace velnor::zlib {

namespace {

// One compressor per level and one decompressor per thread: they are not
// safe to share, and OpenEXR codes blocks on several threads at once.
struct Coders {
    struct FreeCompressor {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    struct FreeDecompressor {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    // Indexed by level, 0 to 9; a slot stays null until its thread first needs that level.
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressors[10];
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor;
};

Coders& coders()
{
    thread_local Coders c;
    return c;
}

using Compress2 = int (*)(Byte*, Size*, const Byte*, Size, int);
using Uncompress = int (*)(Byte*, Size*, const Byte*, Size);

// The lookup must skip this program's exported functions of the same names: they lead back here,
// and the fallback would recurse without end.
template <class F> F next(const char* name) { return reinterpret_cast<F>(vn::platform::next_symbol(name)); }

} // namespace

int zlib_compress2(Byte* dest, Size* destLen, const Byte* source, Size sourceLen, int level)
{
    // Looked up once, on the first fallback; a null result is kept too.
    static const Compress2 f = next<Compress2>("compress2");
    return f ? f(dest, destLen, source, sourceLen, level) : kStreamError;
}

int zlib_uncompress(Byte* dest, Size* destLen, const Byte* source, Size sourceLen)
{
    static const Uncompress f = next<Uncompress>("uncompress");
    return f ? f(dest, destLen, source, sourceLen) : kStreamError;
}

int compress2(Byte* dest, Size* destLen, const Byte* source, Size sourceLen, int level)
{
    if (level == 1 && destLen) {
        const std::size_t n = compress_runs(source, sourceLen, dest, *destLen);
        if (n != 0) {
            *destLen = (Size)n;
            return kOk;
        }
    }
    // The range check also keeps the index inside the array: -1 becomes 6, while 10 goes to zlib.
    if (level >= kDefaultCompression && level <= 9 && destLen) {
        const int l = level == kDefaultCompression ? 6 : level;
        auto& c = coders().compressors[l];
        if (!c) c.reset(libdeflate_alloc_compressor(l));
        const std::size_t n = c ? libdeflate_zlib_compress(c.get(), source, sourceLen, dest, *destLen) : 0;
        if (n != 0) {
            *destLen = (Size)n;
            return kOk;
        }
    }
    return zlib_compress2(dest, destLen, source, sourceLen, level);
}

int uncompress(Byte* dest, Size* destLen, const Byte* source, Size sourceLen)
{
    if (destLen) {
        auto& d = coders().decompressor;
        if (!d) d.reset(libdeflate_alloc_decompressor());
        std::size_t in = 0, out = 0;
        // Passing &out lets a stream shorter than the capacity succeed.
        if (d && libdeflate_zlib_decompress_ex(d.get(), source, sourceLen, dest, *destLen, &in, &out) ==
                     LIBDEFLATE_SUCCESS) {
            *destLen = (Size)out;
            return kOk;
        }
    }
    return zlib_uncompress(dest, destLen, source, sourceLen);
}

} // namespace velnor::zlib
