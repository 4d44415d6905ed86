#include "app/digest.h"

#include <cstring>

#include "app/pixels.h"

namespace velnor {

namespace {

// Each step of a lane is a bijection of its state for a given word (so
// frames that differ in one word never share a digest), and the two hashes
// multiply by different constants, one rotating as well. Four lanes each,
// eight bytes per lane and step, so that a step's multiplications do not
// wait for each other. Bytes may come in pieces (a world's rows without
// their padding): the hash is that of the pieces one after another.
class Hasher {
public:
    Hasher(int width, int height, SampleType type, PF_PixelFormat format)
    {
        for (int k = 0; k < 4; ++k) {
            a_[k] = 0x9e3779b97f4a7c15ull * (std::uint64_t)(k + 1) ^ (std::uint64_t)width << 32 ^ (std::uint64_t)height;
            b_[k] = 0xcbf29ce484222325ull ^ (std::uint64_t)format << 8 ^ (std::uint64_t)type << 4 ^ (std::uint64_t)k;
        }
    }

    void add(const std::uint8_t* p, std::size_t n)
    {
        total_ += n;
        if (pending_ > 0) {
            const std::size_t take = n < kStep - pending_ ? n : kStep - pending_;
            std::memcpy(buffer_ + pending_, p, take);
            pending_ += take;
            p += take;
            n -= take;
            if (pending_ < kStep) return;
            step(buffer_);
            pending_ = 0;
        }
        for (; n >= kStep; p += kStep, n -= kStep) step(p);
        std::memcpy(buffer_, p, n);
        pending_ = n;
    }

    Digest finish()
    {
        for (std::size_t i = 0; i < pending_; ++i) b_[0] = (b_[0] ^ buffer_[i]) * 0x100000001b3ull;
        std::uint64_t ha = a_[0], hb = b_[0];
        for (int k = 1; k < 4; ++k) {
            ha = mix64(ha ^ a_[k]);
            hb = mix64(hb ^ b_[k]);
        }
        return {mix64(ha ^ (std::uint64_t)total_), mix64(hb ^ ha)};
    }

private:
    static constexpr std::size_t kStep = 32;

    void step(const std::uint8_t* p)
    {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t v;
            std::memcpy(&v, p + 8 * k, 8);
            a_[k] = a_[k] ^ v;
            a_[k] = (a_[k] * 0x9e3779b97f4a7c15ull) << 31 | (a_[k] * 0x9e3779b97f4a7c15ull) >> 33;
            b_[k] = (b_[k] ^ v) * 0x100000001b3ull;
        }
    }

    std::uint64_t a_[4], b_[4];
    std::uint8_t buffer_[kStep];
    std::size_t pending_ = 0, total_ = 0;
};

} // namespace

Digest frame_digest(const Image& img, PF_PixelFormat format)
{
    Hasher h(img.width, img.height, img.type, format);
    h.add(img.pixels.data(), img.pixels.size());
    return h.finish();
}

Digest world_digest(const PF_EffectWorld& world, PF_PixelFormat format)
{
    const SampleType type = format == PF_PixelFormat_ARGB32   ? SampleType::U8
                            : format == PF_PixelFormat_ARGB64 ? SampleType::U16
                                                              : SampleType::Float;
    Hasher h(world.width, world.height, type, format);
    const std::size_t bytes = (std::size_t)world.width * (std::size_t)world_pixel_bytes(format);
    for (int y = 0; y < world.height; ++y)
        h.add(static_cast<const std::uint8_t*>(world.data) + (std::ptrdiff_t)y * world.rowbytes, bytes);
    return h.finish();
}

} // namespace velnor
