// zlib's one-shot calls replaced for the whole process: the program's own
// definitions come first in the dynamic loader's search order, so the
// libraries it loads (OpenEXR among them) call these instead of zlib's. The
// link exports them (see CMakeLists.txt).
#include "app/zlib_calls.h"

using velnor::zlib::Byte;
using velnor::zlib::Size;

extern "C" {

__attribute__((visibility("default"))) int compress2(Byte* dest, Size* destLen, const Byte* source, Size sourceLen,
                                                     int level)
{
    return velnor::zlib::compress2(dest, destLen, source, sourceLen, level);
}

__attribute__((visibility("default"))) int compress(Byte* dest, Size* destLen, const Byte* source, Size sourceLen)
{
    return velnor::zlib::compress2(dest, destLen, source, sourceLen, velnor::zlib::kDefaultCompression);
}

__attribute__((visibility("default"))) int uncompress(Byte* dest, Size* destLen, const Byte* source, Size sourceLen)
{
    return velnor::zlib::uncompress(dest, destLen, source, sourceLen);
}

} // extern "C"
