#include "backends/gpu_pool.h"

#include <chrono>
#include <system_error>

#include "platform/platform.h"

namespace {

std::int64_t now_ns() { return (std::int64_t)vn::platform::steady_ns(); }

// How often the trim thread looks at the pool.
constexpr std::chrono::milliseconds kTrimTick(500);

} // namespace

GpuBufferPool::GpuBufferPool(Release release, void* release_ctx, double idle_seconds, std::uint64_t capacity)
    : release_(release), release_ctx_(release_ctx), idle_seconds_(idle_seconds), capacity_(capacity),
      last_use_(now_ns())
{
}

GpuBufferPool::~GpuBufferPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_started_) trim_thread_.join();
    std::vector<Entry> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = take_all_locked();
    }
    release_all(left);
}

std::uint64_t GpuBufferPool::pool_take(std::uint64_t n, std::uint64_t* size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_use_ = now_ns();
    // A buffer at most a quarter plus 4 KiB larger than asked for; the
    // limit is formed without overflow for any n.
    const std::uint64_t slack = n / 4 + 4096;
    const std::uint64_t limit = n > UINT64_MAX - slack ? UINT64_MAX : n + slack;
    std::size_t best = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::uint64_t s = entries_[i].size;
        if (s < n || s > limit) continue;
        if (best == entries_.size() || s < entries_[best].size) best = i;
    }
    if (best == entries_.size()) return 0;
    const Entry e = entries_[best];
    entries_.erase(entries_.begin() + (std::ptrdiff_t)best);
    bytes_ -= e.size;
    if (size) *size = e.size;
    return e.handle;
}

bool GpuBufferPool::pool_give(std::uint64_t handle, std::uint64_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || size > capacity_ || bytes_ > capacity_ - size) return false;
    entries_.push_back({handle, size});
    bytes_ += size;
    last_use_ = now_ns();
    if (!thread_started_) {
        try {
            trim_thread_ = std::thread([this] { trim_loop(); });
            thread_started_ = true;
        } catch (const std::system_error&) {
            // No thread now: the next buffer kept tries again, and flush or
            // destruction releases what stays meanwhile.
        }
    }
    return true;
}

void GpuBufferPool::pool_flush()
{
    std::vector<Entry> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = take_all_locked();
    }
    release_all(all);
}

void GpuBufferPool::add_user()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++users_;
}

void GpuBufferPool::drop_user()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (users_ > 0) --users_;
    last_use_ = now_ns();
}

std::uint64_t GpuBufferPool::pooled_bytes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t GpuBufferPool::pooled_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

int GpuBufferPool::users()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return users_;
}

std::vector<GpuBufferPool::Entry> GpuBufferPool::take_all_locked()
{
    std::vector<Entry> all;
    all.swap(entries_);
    bytes_ = 0;
    return all;
}

void GpuBufferPool::release_all(const std::vector<Entry>& entries)
{
    for (const Entry& e : entries) release_(release_ctx_, e.handle);
}

// Every half second: when no backend of the device is alive and the pool
// has not been used for idle_seconds, everything goes back to the driver.
void GpuBufferPool::trim_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kTrimTick, [this] { return stopping_; });
        if (stopping_) break;
        if (entries_.empty() || users_ > 0 || (double)(now_ns() - last_use_) / 1e9 < idle_seconds_) continue;
        std::vector<Entry> all = take_all_locked();
        lock.unlock();
        release_all(all);
        lock.lock();
    }
}
