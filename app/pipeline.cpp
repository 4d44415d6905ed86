#include "app/pipeline.h"

#include <algorithm>

namespace velnor {

AsyncWriter::AsyncWriter(FrameSink& sink, PF_PixelFormat format, SampleType type, std::function<void(int)> written)
    : sink_(sink), format_(format), type_(type), written_(std::move(written)), thread_([this] { loop(); })
{
}

AsyncWriter::~AsyncWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AsyncWriter::push(int number, std::shared_ptr<HostWorld> world)
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return queue_.size() < kQueued || error_; });
    rethrow();
    queue_.emplace_back(number, std::move(world));
    cv_.notify_all();
}

void AsyncWriter::check()
{
    std::lock_guard<std::mutex> lock(mutex_);
    rethrow();
}

void AsyncWriter::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || error_; });
    rethrow();
}

void AsyncWriter::rethrow()
{
    if (error_) std::rethrow_exception(error_);
}

void AsyncWriter::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        auto item = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::exception_ptr err;
        try {
            const PF_EffectWorld& world = item.second->world;
            FrameRows rows;
            rows.width = world.width;
            rows.height = world.height;
            rows.type = type_;
            rows.convert = [&](int y, int n, std::uint8_t* dst, std::size_t rowBytes) {
                world_rows(world, format_, type_, y, n, dst, rowBytes);
            };
            if (!sink_.write_rows(item.first, rows)) sink_.write(item.first, world_to_image(world, format_, type_));
        } catch (...) {
            err = std::current_exception();
        }
        item.second.reset();
        if (!err && written_) written_(++count_);
        lock.lock();
        busy_ = false;
        if (err && !error_) error_ = err;
        if (error_) queue_.clear();
        cv_.notify_all();
    }
}

namespace {

// How far from its own frame a render's frames count as its neighbourhood;
// wider than any temporal window of the effect.
constexpr int kReach = 8;

} // namespace

std::vector<int> frames_ahead(const Layer& layer, const std::vector<int>& offsets, int next)
{
    std::vector<int> frames;
    for (int d : offsets) {
        if (d < -kReach || d > kReach) continue;
        const long long f = (long long)next + d;
        if (f < 0 || f > (long long)layer.info().frameCount - 1 || !layer.has((int)f)) continue;
        frames.push_back((int)f);
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

FramePrefetcher::FramePrefetcher(std::vector<Layer*> layers)
    : layers_(std::move(layers)), offsets_(layers_.size()), cacheNeed_(layers_.size(), 0), thread_([this] { loop(); })
{
}

FramePrefetcher::~FramePrefetcher()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FramePrefetcher::rendering(int index, int next)
{
    const std::uint64_t round = ++round_;
    std::deque<Request> ahead;
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        Layer& layer = *layers_[l];
        // The frames the last render used, as offsets from its index. A
        // frame that keeps its offset over two renders belongs to the
        // neighbourhood; one that does not (a fixed frame the noise is
        // measured on) is left out once a second render has shown it.
        std::vector<int> offsets;
        const std::vector<int> used = layer.take_used();
        for (int u : used)
            if (previous_ >= 0 && u - previous_ >= -kReach && u - previous_ <= kReach) offsets.push_back(u - previous_);
        // Once a render has shown what it uses, the cache keeps as many
        // frames as the most any render has used, the frame read ahead of
        // them and one more: frames beyond that would only take memory,
        // fresh memory for every frame until the cache is full.
        if (previous_ >= 0) {
            cacheNeed_[l] = std::max(cacheNeed_[l], used.size() + 2);
            layer.limit_cache(cacheNeed_[l]);
        }
        std::sort(offsets.begin(), offsets.end());
        std::vector<int> window;
        if (offsets_[l].empty())
            window = offsets;
        else
            std::set_intersection(offsets.begin(), offsets.end(), offsets_[l].begin(), offsets_[l].end(),
                                  std::back_inserter(window));
        offsets_[l] = offsets;
        if (window.empty()) window = {0};
        // Reading ahead must not push out of the cache what the next
        // render uses. Nothing is read ahead of the first render, which has
        // not read its own frames yet: a movie decodes in order, and a later
        // frame read first would make it seek back (and take the decoder's
        // messages about a damaged start with it).
        if (next < 0 || previous_ < 0 || window.size() + 1 > layer.capacity()) continue;
        for (int f : frames_ahead(layer, window, next))
            if (!layer.cached(f)) ahead.push_back({&layer, f, round});
    }
    previous_ = index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.swap(ahead);
    }
    cv_.notify_all();
}

void FramePrefetcher::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return !pending_.empty() || closing_; });
        if (closing_) return;
        const Request r = pending_.front();
        pending_.pop_front();
        lock.unlock();
        try {
            r.layer->prefetch(r.index, [&] { return round_.load() == r.round; });
        } catch (...) {
            // Read later by the render that needs it, if any does.
        }
        lock.lock();
    }
}

} // namespace velnor
