// zlib's one-shot calls, compress2 and uncompress, done by libdeflate: the
// same contract (arguments, results, the zlib format), at two to three
// times zlib's speed; the fastest level, 1, by velnor's run coder
// (deflate_runs.h), three to four times faster again. OpenEXR codes its
// ZIP, ZIPS and PXR24 blocks with these calls, which in velnor take most of
// the time of writing and reading such files; velnor puts these functions
// in place of zlib's for every library in the process (zlib_exports.cpp).
// Whatever these coders do not complete (a destination too small for their
// output, a stream libdeflate refuses) is handed to zlib itself, so every
// failure is zlib's own, with zlib's result and output.
#pragma once

namespace velnor::zlib {

// zlib's types and results, without zlib's header (whose declarations of
// the same names the exported replacements would clash with).
using Byte = unsigned char;
using Size = unsigned long;
constexpr int kOk = 0;
constexpr int kStreamError = -2;
constexpr int kDefaultCompression = -1;

int compress2(Byte* dest, Size* destLen, const Byte* source, Size sourceLen, int level);
int uncompress(Byte* dest, Size* destLen, const Byte* source, Size sourceLen);

// zlib's own functions, which the two above fall back to.
int zlib_compress2(Byte* dest, Size* destLen, const Byte* source, Size sourceLen, int level);
int zlib_uncompress(Byte* dest, Size* destLen, const Byte* source, Size sourceLen);

} // namespace velnor::zlib
