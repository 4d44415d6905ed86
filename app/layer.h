// A layer the effect can check out: the frames of a clip by index, converted
// to the run's world format, with a small cache of recent frames and a
// content digest per frame for PF_GetCurrentState.
//
// Frames may be read ahead on another thread (prefetch) while the effect
// renders: each frame is read once, by whichever thread asks first, and a
// thread that asks for a frame being read waits for that read. The source
// is read by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "app/digest.h"
#include "app/media.h"
#include "app/pixels.h"

namespace velnor {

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
    // Reads the frame into the cache ahead of its use, unless it is there
    // or being read, or wanted (when given) answers false as the read would
    // begin. A failure is kept, and frame() throws it when the frame is
    // asked for.
    void prefetch(int index, const std::function<bool()>& wanted = nullptr);
    bool cached(int index) const;
    std::size_t capacity() const;
    // Keeps at most frames converted frames from now on (at least 1, at
    // most the number the layer was made with); the least recently used
    // go first.
    void limit_cache(std::size_t frames);
    // The indices frame() was asked for since the last call, in order of
    // first use; what prefetch reads is not among them.
    std::vector<int> take_used();
    // The digest of the frame's world (world_digest), computed the first
    // time it is asked for.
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
    // Finds or reads frame i. ahead: a read for later, which keeps a
    // failure instead of throwing it and returns null then, as it does
    // when wanted answers false (asked with mutex_ held).
    std::shared_ptr<const HostWorld> load(int i, bool ahead, const std::function<bool()>& wanted = nullptr);
    std::shared_ptr<const HostWorld> find_cached(int i); // with mutex_ held

    std::unique_ptr<FrameSource> source_;
    PF_PixelFormat format_;
    void* hostRef_;
    const std::size_t maxCapacity_;
    std::size_t capacity_; // with mutex_
    std::mutex sourceMutex_; // one read of the source at a time
    mutable std::mutex mutex_; // the members below
    std::condition_variable readDone_;
    std::list<std::pair<int, std::shared_ptr<const HostWorld>>> cache_; // most recent first
    std::map<int, Digest> digests_;
    std::set<int> reading_;                    // frames being read now
    std::map<int, std::exception_ptr> failed_; // reads ahead that failed
    std::vector<int> used_;
};

} // namespace velnor
