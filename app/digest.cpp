#include "app/digest.h"

#include <cstring>

namespace velnor {

// Each step of a lane is a bijection of its state for a given word (so
// frames that differ in one word never share a digest), and the two hashes
// multiply by different constants, one rotating as well. Four lanes each,
// eight bytes per lane and step, so that a step's multiplications do not
// wait for each other.
Digest frame_digest(const Image& img, PF_PixelFormat format)
{
    std::uint64_t a[4], b[4];
    for (int k = 0; k < 4; ++k) {
        a[k] =
            0x9e3779b97f4a7c15ull * (std::uint64_t)(k + 1) ^ (std::uint64_t)img.width << 32 ^ (std::uint64_t)img.height;
        b[k] = 0xcbf29ce484222325ull ^ (std::uint64_t)format << 8 ^ (std::uint64_t)img.type << 4 ^ (std::uint64_t)k;
    }
    const std::uint8_t* p = img.pixels.data();
    const std::size_t n = img.pixels.size();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) {
            std::uint64_t v;
            std::memcpy(&v, p + i + 8 * k, 8);
            a[k] = a[k] ^ v;
            a[k] = (a[k] * 0x9e3779b97f4a7c15ull) << 31 | (a[k] * 0x9e3779b97f4a7c15ull) >> 33;
            b[k] = (b[k] ^ v) * 0x100000001b3ull;
        }
    for (; i < n; ++i) b[0] = (b[0] ^ p[i]) * 0x100000001b3ull;
    std::uint64_t ha = a[0], hb = b[0];
    for (int k = 1; k < 4; ++k) {
        ha = mix64(ha ^ a[k]);
        hb = mix64(hb ^ b[k]);
    }
    return {mix64(ha ^ (std::uint64_t)n), mix64(hb ^ ha)};
}

} // namespace velnor
