// Content digests of frames: the state a layer reports for its frames, by
// which the effect keys what it keeps between renders.
#pragma once

#include <cstdint>

#include "app/media.h"
#include "host/host_sdk.h"

namespace velnor {

struct Digest {
    std::uint64_t a = 0, b = 0;
};

// A 64-bit finaliser that spreads every input bit over the whole word; the
// digests are built from it.
inline std::uint64_t mix64(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Two independent 64-bit hashes of an image's samples, with its size,
// sample type and a world format folded in.
Digest frame_digest(const Image& img, PF_PixelFormat format);

// The digest of a world's pixels: frame_digest of an image holding each
// row's pixels (not the padding after them) with the world's own sample
// type, 8-bit, 16-bit or float. Equal digests mean equal worlds.
Digest world_digest(const PF_EffectWorld& world, PF_PixelFormat format);

} // namespace velnor
