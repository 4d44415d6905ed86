/*
 * Reads frames from a source, converts them to host worlds and keeps the most recently used ones
 * in a list, newest first. Callers that need a frame now and callers that read ahead both go
 * through load(), which lets one thread read a given frame while others asking for it wait. mutex_
 * guards the bookkeeping and sourceMutex_ the source reads; a read runs with mutex_ released, so
 * cached frames stay reachable meanwhile.
 */
#include "app/layer.h"

#include <algorithm>

namespace velnor {


// capacity_ is initialised from maxCapacity_, so the class must declare maxCapacity_ first.
Layer::Layer(std::unique_ptr<FrameSource> source, PF_PixelFormat format, void* hostRef, int cacheFrames)
    : source_(std::move(source)), format_(format), hostRef_(hostRef),
      maxCapacity_((std::size_t)std::max(cacheFrames, 1)), capacity_(maxCapacity_)
{
}

std::size_t Layer::capacity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

void Layer::limit_cache(std::size_t frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With a maximum of 8, a request for 0 gives 1 and a request for 20 gives 8.
    capacity_ = std::min(std::max<std::size_t>(frames, 1), maxCapacity_);
    while (cache_.size() > capacity_) cache_.pop_back();
}

bool Layer::has(int index) const
{
    if (still()) return true;
    return index >= 0 && index < info().frameCount && source_->has_frame(index);
}

// Call with mutex_ held. A hit moves to the front, which makes the back of the list the next to be
// evicted.
std::shared_ptr<const HostWorld> Layer::find_cached(int i)
{
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first != i) continue;
        cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().second;
    }
    return nullptr;
}

// With ahead set, a failure is stored and null returned; the next call without ahead throws it
// once and forgets it, so the call after that reads again.
std::shared_ptr<const HostWorld> Layer::load(int i, bool ahead, const std::function<bool()>& wanted)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (std::shared_ptr<const HostWorld> hit = find_cached(i)) return hit;
        auto failure = failed_.find(i);
        if (failure != failed_.end()) {
            if (ahead) return nullptr;
            const std::exception_ptr error = failure->second;
            failed_.erase(failure);
            std::rethrow_exception(error);
        }
        if (!reading_.count(i)) break;
        // After waking, everything is checked again: the other read may have failed, or its frame
        // may already be evicted, and then this thread reads it itself.
        readDone_.wait(lock);
    }
    // wanted runs with mutex_ held, so it must not call methods of this layer that lock it.
    if (ahead && wanted && !wanted()) return nullptr;
    reading_.insert(i);
    lock.unlock();

    // Read and converted without the cache lock, so that frames already
    // read stay available meanwhile.
    std::shared_ptr<HostWorld> w;
    std::exception_ptr error;
    try {
        std::unique_lock<std::mutex> source(sourceMutex_);
        // Converted a band of rows at a time where the source hands them
        // over so, else from the whole image.
        bool banded = false;
        auto band = [&](int y, int rows, SampleType type, const void* rgba) {
            if (!w) w = make_world(info().width, info().height, format_, hostRef_, false);
            rows_to_world(type, rgba, y, rows, format_, *w);
        };
        const Image img = source_->read_into(i, band, banded);
        source.unlock();
        if (!banded) {
            // A world left from bands is reused only if its size matches the image.
            if (!w || w->world.width != img.width || w->world.height != img.height)
                w = make_world(img.width, img.height, format_, hostRef_, false);
            image_to_world(img, format_, *w);
        }
    } catch (...) {
        error = std::current_exception();
    }

    lock.lock();
    // Done on failure too, or waiting threads would never get past this index.
    reading_.erase(i);
    readDone_.notify_all();
    if (error) {
        if (!ahead) std::rethrow_exception(error);
        failed_[i] = error;
        return nullptr;
    }
    cache_.emplace_front(i, w);
    while (cache_.size() > capacity_) cache_.pop_back();
    return w;
}

std::shared_ptr<const HostWorld> Layer::frame(int index)
{
    const int i = clamp_index(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before loading, so a frame that fails to load still counts as used; prefetch()
        // records nothing.
        if (std::find(used_.begin(), used_.end(), i) == used_.end()) used_.push_back(i);
    }
    return load(i, false);
}

void Layer::prefetch(int index, const std::function<bool()>& wanted) { load(clamp_index(index), true, wanted); }

bool Layer::cached(int index) const
{
    const int i = clamp_index(index);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : cache_)
        if (entry.first == i) return true;
    return false;
}

std::vector<int> Layer::take_used()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> used;
    used.swap(used_);
    return used;
}

Digest Layer::digest(int index)
{
    const int i = clamp_index(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = digests_.find(i);
        if (it != digests_.end()) return it->second;
    }
    // Hashed when first asked for, not as every frame is read: a run asks
    // for the frame its noise is measured on, again and again, and for no
    // other.
    const Digest d = world_digest(frame(i)->world, format_);
    // The lock is not held while hashing, since frame() takes it. If two threads hash the same
    // frame, emplace keeps the first digest.
    std::lock_guard<std::mutex> lock(mutex_);
    return digests_.emplace(i, d).first->second;
}

} // namespace velnor
