// A layer the effect can check out: the frames of a clip by index, converted
// to the run's world format, with a small cache of recent frames and a
// content digest per frame for PF_GetCurrentState.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/media.h"
#include "app/pixels.h"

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

class Layer {
public:
    // cacheFrames: how many converted frames are kept (at least 1).
    Layer(std::unique_ptr<FrameSource> source, PF_PixelFormat format, void* hostRef, int cacheFrames);

    const ClipInfo& info() const { return source_->info(); }
    bool still() const { return info().still; }
    int width() const { return info().width; }
    int height() const { return info().height; }

    // Whether the layer has a frame at index; a still has one everywhere.
    bool has(int index) const;
    // The indices of the existing frames from first to last (a still: 0).
    std::vector<int> present(int first, int last) const
    {
        return still() ? std::vector<int>{0} : source_->present(first, last);
    }
    // The frame at index (a still's only frame at any index); throws AppError.
    std::shared_ptr<const HostWorld> frame(int index);
    // The digest of the frame's pixels, computed once per frame.
    Digest digest(int index);
    // What an output keeps of the frame besides its pixels; may be called
    // from another thread while frames are read.
    FrameMeta metadata(int index) const { return source_->metadata(clamp_index(index)); }
    // Streams read once: frames before index are no longer needed, except
    // the one kept.
    void release_before(int index) { source_->release_before(index); }
    void keep(int index) { source_->keep(index); }

private:
    int clamp_index(int index) const { return still() ? 0 : index; }

    std::unique_ptr<FrameSource> source_;
    PF_PixelFormat format_;
    void* hostRef_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::list<std::pair<int, std::shared_ptr<const HostWorld>>> cache_; // most recent first
    std::map<int, Digest> digests_;
};

} // namespace velnor
