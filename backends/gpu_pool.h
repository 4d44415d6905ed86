// Device buffers released by a GPU device's backends, kept for reuse by the
// next allocation of about the same size, and given back to the driver when
// the device has been idle for a while.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class GpuBufferPool {
public:
    // Frees one device buffer for good; called outside the pool's lock, also
    // from the trim thread.
    typedef void (*Release)(void* context, std::uint64_t handle);

    static constexpr double kIdleSeconds = 3.0;
    static constexpr std::uint64_t kCapacity = 0xC0000000ull; // 3 GiB

    GpuBufferPool(Release release, void* release_ctx, double idle_seconds = kIdleSeconds,
                  std::uint64_t capacity = kCapacity);
    // Stops and joins the trim thread, then releases every pooled buffer.
    ~GpuBufferPool();
    GpuBufferPool(const GpuBufferPool&) = delete;
    GpuBufferPool& operator=(const GpuBufferPool&) = delete;

    // The smallest pooled buffer of n to n + n/4 + 4096 bytes (the oldest
    // among equal sizes), taken out of the pool: its handle, with its size
    // in *size; 0 when none fits.
    std::uint64_t pool_take(std::uint64_t n, std::uint64_t* size);
    // Keeps a buffer for reuse; false (the caller frees it) when the pool is
    // stopping or would hold more than its capacity. The first buffer kept
    // starts the trim thread.
    bool pool_give(std::uint64_t handle, std::uint64_t size);
    // Releases every pooled buffer now.
    void pool_flush();

    // A backend of the device came or went; while any is alive, the trim
    // thread keeps the buffers.
    void add_user();
    void drop_user();

    std::uint64_t pooled_bytes();
    std::size_t pooled_count();
    int users();

private:
    struct Entry {
        std::uint64_t handle;
        std::uint64_t size;
    };
    void trim_loop();
    // Empties the list under the lock; the caller releases them unlocked.
    std::vector<Entry> take_all_locked();
    void release_all(const std::vector<Entry>& entries);

    Release release_;
    void* release_ctx_;
    double idle_seconds_;
    std::uint64_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> entries_; // oldest first
    std::uint64_t bytes_ = 0;
    int users_ = 0;
    std::int64_t last_use_ = 0; // monotonic nanoseconds
    std::thread trim_thread_;
    bool thread_started_ = false;
    bool stopping_ = false;
};
