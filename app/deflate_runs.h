// A zlib stream coded for speed: runs of a repeated byte (three to 258 of
// the byte before them) and literals, with Huffman codes made for each
// block of at most 32 KiB, or the block stored where its codes would not
// make it smaller. No other matches are searched, which makes it several
// times faster than the fastest level of a searching coder, and on the
// samples of images (the rows of halves OpenEXR's ZIP codes, after its
// byte reordering and differences) about as small or smaller; data that
// repeats longer strings codes larger than with a search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velnor::zlib {

// The stream's length, or 0 when it does not fit in capacity (which must
// leave 8 bytes beyond the stream).
std::size_t compress_runs(const std::uint8_t* source, std::size_t n, std::uint8_t* dest, std::size_t capacity);

} // namespace velnor::zlib
