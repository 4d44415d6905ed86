#include "app/layer.h"

#include <algorithm>
#include <cstring>

namespace velnor {

namespace {

// Two independent 64-bit hashes of the visible bytes of every row, with the
// size folded in; the row padding is not content.
Digest hash_world(const PF_EffectWorld& w, PF_PixelFormat format)
{
    std::uint64_t a = 0x9e3779b97f4a7c15ull ^ (std::uint64_t)w.width << 32 ^ (std::uint64_t)w.height;
    std::uint64_t b = 0xcbf29ce484222325ull ^ (std::uint64_t)format;
    const std::size_t len = (std::size_t)w.width * world_pixel_bytes(format);
    for (int y = 0; y < w.height; ++y) {
        const std::uint8_t* row = static_cast<const std::uint8_t*>(w.data) + (std::size_t)w.rowbytes * y;
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, row + i, 8);
            a = (a ^ mix64(v + 0x632be59bd9b4e019ull)) * 0x9e3779b97f4a7c15ull;
            b = (b ^ v) * 0x100000001b3ull;
        }
        for (; i < len; ++i) b = (b ^ row[i]) * 0x100000001b3ull;
    }
    return {mix64(a), mix64(b ^ a)};
}

} // namespace

Layer::Layer(std::unique_ptr<FrameSource> source, PF_PixelFormat format, void* hostRef, int cacheFrames)
    : source_(std::move(source)), format_(format), hostRef_(hostRef), capacity_((std::size_t)std::max(cacheFrames, 1))
{
}

bool Layer::has(int index) const
{
    if (still()) return true;
    return index >= 0 && index < info().frameCount && source_->has_frame(index);
}

std::shared_ptr<const HostWorld> Layer::frame(int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = clamp_index(index);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first != i) continue;
        cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().second;
    }
    const Image img = source_->read(i);
    auto w = make_world(img.width, img.height, format_, hostRef_);
    image_to_world(img, format_, *w);
    if (!digests_.count(i)) digests_[i] = hash_world(w->world, format_);
    cache_.emplace_front(i, w);
    if (cache_.size() > capacity_) cache_.pop_back();
    return w;
}

Digest Layer::digest(int index)
{
    const int i = clamp_index(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = digests_.find(i);
        if (it != digests_.end()) return it->second;
    }
    frame(i);
    std::lock_guard<std::mutex> lock(mutex_);
    return digests_[i];
}

} // namespace velnor
